// A chip layout from three workbooks that describe the chip by its pads: the qubit workbook (qubit
// name, ..., pad name in the fifth column), the coupler workbook (coupler name, ..., pad name in the
// fourth column) and the pad workbook (pad name, ..., pad expression in the third column).  A pad
// expression is a literal dict that says what the pad belongs to: {'style': 'Q', 'qb': position},
// {'style': 'C', 'cpl': [position, position]} (or 'qb'), {'style': 'TL', 'tl': label}.
//
// Pad expressions are read as literals only (numbers, texts, tuples, lists, dicts, sets, None and
// the truth values): a workbook is data, and evaluating it as code would run whatever a cell says.
// A workbook whose sheet is missing, or a cell that cannot be used, is a `WorkbookError` that names
// the workbook, the sheet, the row and the column, so the cell can be found and mended.
#include "support/module.h"

namespace vm::mod::task::utils::layouts::load {
namespace {

constexpr const char* kReadDoc = R"(
    读取 .xlsx 文件，将第 key_col 列和第 value_col 列的值分别作为 key、value，返回一个字典。

    :param filepath: Excel 文件路径
    :param key_col: 用作字典键的列索引（0 表示第一列）
    :param value_col: 用作字典值的列索引（0 表示第一列）
    :param sheet_name: 要读取的 sheet 名称或索引，默认第一个 sheet
    :return: { key: value, ... } 形式的字典
    )";

constexpr const char* kLoadDoc = R"(
    从 .xlsx 文件中加载布局信息。

    :param qubit_info: 量子比特信息文件路径
    :param coupler_info: 耦合器信息文件路径
    :param pad_info: 垫片信息文件路径
    :return: 布局信息
    )";

constexpr const char* kErrorDoc = R"(A layout workbook that cannot be used: a missing sheet or column, or a cell that does not
hold what the layout needs.  `workbook`, `sheet`, `row` (as the spreadsheet numbers it; the title
row is 1) and `column` (its letter) say where; the last two are None when the fault is not in one
cell.)";

// "A", ..., "Z", "AA", ... for a zero-based column.
std::string column_letter(long index) {
    std::string out;
    for (long n = index + 1; n > 0; n = (n - 1) / 26) out.insert(out.begin(), char('A' + (n - 1) % 26));
    return out;
}

// Where a fault lies: the workbook, its sheet, and the cell when there is one.
struct Place {
    py::object workbook, sheet;
    long row = 0;        // 0: not one row
    long column = -1;    // -1: not one column
};

[[noreturn]] void fail(const Args& a, const Place& at, const std::string& problem, py::object cause = {}) {
    std::string where = py::str(at.workbook).cast<std::string>() + ", sheet " + py::repr(at.sheet).cast<std::string>();
    if (at.row) where += ", row " + std::to_string(at.row);
    if (at.column >= 0) where += ", column " + column_letter(at.column);
    py::object error = a.global("WorkbookError")(py::str(where + ": " + problem));
    error.attr("workbook") = at.workbook;
    error.attr("sheet") = at.sheet;
    error.attr("row") = at.row ? py::object(py::int_(at.row)) : py::object(py::none());
    error.attr("column") = at.column >= 0 ? py::object(py::str(column_letter(at.column))) : py::object(py::none());
    if (cause) error.attr("__cause__") = cause;
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    throw py::error_already_set();
}

// The sheet's title for messages: a name as given, an index looked up in the workbook.
py::object sheet_title(const Args& a, py::handle path, py::handle sheet) {
    if (PyUnicode_Check(sheet.ptr())) return py::reinterpret_borrow<py::object>(sheet);
    try {
        py::list names = a.global("pd").attr("ExcelFile")(path).attr("sheet_names");
        return names[sheet];
    } catch (py::error_already_set&) {
        return py::reinterpret_borrow<py::object>(sheet);
    }
}

// Two columns of one sheet: the dict (a repeated key keeps its last row's value and its first
// place) and, per key, the spreadsheet row its value came from.
struct Sheet {
    py::dict values;
    std::vector<long> rows;  // in the order of `values`
    py::object title;
    py::object path;
};

Sheet read_sheet(const Args& a, py::handle path, py::handle key_col, py::handle value_col, py::handle sheet) {
    py::object table;
    Place at{py::reinterpret_borrow<py::object>(path), py::reinterpret_borrow<py::object>(sheet)};
    try {
        table = a.global("pd").attr("read_excel")(path, py::arg("sheet_name") = sheet);
    } catch (py::error_already_set& e) {
        // pandas says ValueError ("Worksheet named 'x' not found", "Worksheet index 2 is invalid")
        // for a sheet the workbook lacks; a file that cannot be read keeps its own error.
        if (!e.matches(PyExc_ValueError) || (!PyIndex_Check(sheet.ptr()) && !PyUnicode_Check(sheet.ptr()))) throw;
        std::string said = py::str(e.value()).cast<std::string>();
        if (said.find("orksheet") == std::string::npos) throw;
        fail(a, at, "the workbook has no such sheet (" + said + ")", e.value());
    }
    at.sheet = sheet_title(a, path, sheet);
    long width = as_index(table.attr("shape")[py::int_(1)]);
    auto column = [&](py::handle position) {
        try {
            return py::list(table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
            at.column = PyIndex_Check(position.ptr()) ? as_index(position) : -1;
            if (at.column < 0 && PyIndex_Check(position.ptr())) at.column += width;
            fail(a, at, "the sheet has no column " + py::repr(position).cast<std::string>() + " (it has " +
                            std::to_string(width) + ")", e.value());
        }
    };
    py::list keys = column(key_col), values = column(value_col);
    Sheet out{py::dict(), {}, at.sheet, py::reinterpret_borrow<py::object>(path)};
    py::dict place;  // key -> index into rows
    for (std::size_t i = 0; i < keys.size(); ++i) {
        py::object key = keys[i];
        long row = long(i) + 2;  // the title row is row 1
        try {
            if (place.contains(key)) {
                out.rows[std::size_t(as_index(place[key]))] = row;
            } else {
                place[key] = out.rows.size();
                out.rows.push_back(row);
            }
            out.values[key] = values[i];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            at.row = row;
            at.column = as_index(key_col);
            fail(a, at, "this cell cannot serve as a key", e.value());
        }
    }
    return out;
}

py::object read_xlsx_to_dict(const Args& a) { return read_sheet(a, a[0], a[1], a[2], a[3]).values; }

py::dict inverse(const py::dict& d) {
    py::dict out;
    for (auto item : d) out[item.second] = item.first;
    return out;
}

py::object load_layout(const Args& a) {
    py::dict qubits_at;  // position -> qubit name
    Sheet qubit_pad = read_sheet(a, a[0], py::int_(0), py::int_(4), py::int_(0));
    Sheet coupler_pad = read_sheet(a, a[1], py::int_(0), py::int_(3), py::int_(0));
    py::dict pads = inverse(qubit_pad.values);
    for (auto item : inverse(coupler_pad.values)) pads[item.first] = item.second;
    Sheet pad_info = read_sheet(a, a[2], py::int_(0), py::int_(2), py::int_(0));

    py::dict qubits, couplers, feedlines;
    py::object literal_eval = a.global("ast").attr("literal_eval");
    struct Pending {
        py::object coupler, positions;
        long row;
    };
    std::vector<Pending> pending;
    std::size_t index = 0;
    for (auto item : pad_info.values) {
        py::object pad = py::reinterpret_borrow<py::object>(item.first);
        py::object script = py::reinterpret_borrow<py::object>(item.second);
        Place cell{pad_info.path, pad_info.title, pad_info.rows[index++], 2};
        if (!PyUnicode_Check(script.ptr()))
            fail(a, cell, "the pad expression of pad " + py::repr(pad).cast<std::string>() + " is not text but " +
                              py::repr(script).cast<std::string>());
        py::object info;
        try {
            info = literal_eval(script.attr("strip")(" \t"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            fail(a, cell, "the pad expression " + py::repr(script).cast<std::string>() +
                              " is not a literal dict (" + py::str(e.value()).cast<std::string>() + ")", e.value());
        }
        if (!PyDict_Check(info.ptr()))
            fail(a, cell, "the pad expression " + py::repr(script).cast<std::string>() + " is not a dict");
        py::dict fields(info);
        auto need = [&](const char* key) {
            if (!fields.contains(key))
                fail(a, cell, "the pad expression " + py::repr(script).cast<std::string>() + " has no '" + key + "'");
            return py::object(fields[key]);
        };
        auto owner = [&]() {
            if (!pads.contains(pad)) {
                Place name_cell = cell;
                name_cell.column = 0;
                fail(a, name_cell, "pad " + py::repr(pad).cast<std::string>() +
                                       " is listed in neither the qubit nor the coupler workbook");
            }
            return py::object(pads[pad]);
        };
        py::object style = need("style");
        if (style.equal(py::str("Q"))) {
            py::object qubit = owner();
            py::object position = need("qb");
            py::dict entry;
            entry["pos"] = position;
            entry["pad"] = pad;
            qubits[qubit] = entry;
            if (PyObject_Hash(position.ptr()) == -1) {
                PyErr_Clear();
                fail(a, cell, "the qubit position " + py::repr(position).cast<std::string>() +
                                  " is not a tuple of coordinates (it must be usable as a key)");
            }
            qubits_at[position] = qubit;
        } else if (style.equal(py::str("C"))) {
            py::object coupler = owner();
            py::object given = fields.contains("cpl") ? py::object(fields["cpl"]) : need("qb");
            py::object positions;
            try {
                positions = builtin("tuple")(given);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TypeError)) throw;
                fail(a, cell, "the coupler's qubit positions " + py::repr(given).cast<std::string>() + " are no sequence",
                     e.value());
            }
            py::dict entry;
            entry["qubits"] = positions;
            entry["pad"] = pad;
            couplers[coupler] = entry;
            pending.push_back({coupler, positions, cell.row});
        } else if (style.equal(py::str("TL"))) {
            py::str line = py::str("T") + py::str(need("tl"));
            if (feedlines.contains(line)) {
                feedlines[line][py::str("pads")].attr("append")(pad);
            } else {
                py::dict entry;
                entry["pads"] = py::list(py::make_tuple(pad));
                feedlines[line] = entry;
            }
        }
    }
    // Couplers name their qubits by position, and a coupler's pad may come before its qubits' pads.
    for (const Pending& p : pending) {
        py::dict entry = couplers[p.coupler];
        if (!py::object(entry["qubits"]).is(p.positions)) continue;  // a later pad of the same coupler replaced it
        py::list names;
        for (py::handle position : p.positions) {
            int known = PyDict_Contains(qubits_at.ptr(), position.ptr());
            if (known < 0) PyErr_Clear();
            if (known <= 0)
                fail(a, Place{pad_info.path, pad_info.title, p.row, 2},
                     "coupler " + py::repr(p.coupler).cast<std::string>() + " joins the qubit at " +
                         py::repr(position).cast<std::string>() + ", which no qubit pad declares");
            names.append(qubits_at[position]);
        }
        entry["qubits"] = names;
    }
    py::dict record;
    record["qubits"] = qubits;
    record["couplers"] = couplers;
    record["feedlines"] = feedlines;
    return a.global("complete_layout")(record);
}

}  // namespace

void exec(py::module_& m) {
    m.attr("ast") = import("ast");
    m.attr("pd") = import("pandas");
    m.attr("complete_layout") = import_from("zuzar.visualization.plot_layout", "complete_layout");
    m.attr("WorkbookError") = new_class(m, "WorkbookError", py::make_tuple(builtin("ValueError")),
                                        [](ClassBody& c) { c.ns["__doc__"] = kErrorDoc; });
    py::object str = builtin("str"), int_ = builtin("int"), dict = builtin("dict");
    def(m,
        {"read_xlsx_to_dict",
         {p("filepath").a(str), p("key_col").a(int_).d(0), p("value_col").a(int_).d(4), p("sheet_name").a(str).d(0)},
         kReadDoc, "", dict},
        read_xlsx_to_dict);
    def(m, {"load_layout_from_xlsx", {p("qubit_info"), p("coupler_info"), p("pad_info")}, kLoadDoc},
        load_layout);
}

}  // namespace vm::mod::task::utils::layouts::load
