// A chip layout from three workbooks that describe the chip by its pads: the qubit workbook (qubit
// name, ..., pad name in the fifth column), the coupler workbook (coupler name, ..., pad name in the
// fourth column) and the pad workbook (pad name, ..., pad expression in the third column).  A pad
// expression is a literal dict that says what the pad belongs to: {'style': 'Q', 'qb': position},
// {'style': 'C', 'cpl': [position, position]} (or 'qb'), {'style': 'TL', 'tl': label}.
//
// Pad expressions are read as literals only (numbers, texts, tuples, lists, dicts, sets, None and
// the truth values): a workbook is data, and evaluating it as code would run whatever a cell says.
// A workbook whose sheet is missing, or a cell that cannot be used, is a `WorkbookError` that names
// the workbook, the sheet, the row and the column, so the cell can be found and mended; each such
// error is also of the kind a plain reading raises (a missing key a `KeyError`, and so on), so code
// that catches those keeps working.  A workbook too large to read is refused before it is read.
#include "support/module.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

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

constexpr const char* kErrorDoc = R"(A layout workbook that cannot be used: a missing sheet or column, a cell that does not hold
what the layout needs, or a workbook too large to read.  `workbook`, `sheet`, `row` (as the
spreadsheet numbers it; the title row is 1) and `column` (its letter) say where; the last two are
None when the fault is not in one cell.  Each failure is also of the kind a plain reading would
raise: `WorkbookKeyError` is a `KeyError`, `WorkbookTypeError` a `TypeError`, and so on.)";

// Workbooks are read whole into memory (every cell of the sheet's extent, padded to its widest
// row), so a small file can ask for gigabytes: a cell at XFD1 and one at A1048576 make a
// 16384 x 1048576 table, and a few hundred kilobytes of shared strings unpack to gigabytes.  These
// bounds lie far above any chip's workbook (a few thousand cells, well under a megabyte).
constexpr long long kMaxPartBytes = 16LL << 20;   // one part of the workbook, unpacked
constexpr long long kMaxBookBytes = 64LL << 20;   // all parts together, unpacked
constexpr long long kMaxCells = 1'000'000;        // rows x columns of a sheet's extent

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

// The kinds of failure, each a class "Workbook<Kind>" of the module.
enum class Kind { Key, Type, Attribute, Index, Value };
constexpr const char* kKindClass[] = {"WorkbookKeyError", "WorkbookTypeError", "WorkbookAttributeError",
                                      "WorkbookIndexError", "WorkbookValueError"};

// obj.<method>(args...) read as a truth value.
template <class... A>
bool truthy_call(py::handle obj, const char* method, A&&... args) {
    py::object r = obj.attr(method)(std::forward<A>(args)...);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t;
}

// `problem` is Python text (names and cells may hold anything, lone surrogates included).
[[noreturn]] void fail(const Args& a, Kind kind, const Place& at, py::handle problem, py::object cause = {}) {
    py::str where = py::str("{}, sheet {!r}").format(at.workbook, at.sheet);
    if (at.row) where = py::str("{}, row {}").format(where, at.row);
    if (at.column >= 0) where = py::str("{}, column {}").format(where, column_letter(at.column));
    py::object error = a.global(kKindClass[int(kind)])(py::str("{}: {}").format(where, problem));
    error.attr("workbook") = at.workbook;
    error.attr("sheet") = at.sheet;
    error.attr("row") = at.row ? py::object(py::int_(at.row)) : py::object(py::none());
    error.attr("column") = at.column >= 0 ? py::object(py::str(column_letter(at.column))) : py::object(py::none());
    if (cause) error.attr("__cause__") = cause;
    PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
    throw py::error_already_set();
}

// The kind of a caught error among those a plain reading raises (anything else: Value).
Kind kind_of(const py::error_already_set& e) {
    if (e.matches(PyExc_KeyError)) return Kind::Key;
    if (e.matches(PyExc_TypeError)) return Kind::Type;
    if (e.matches(PyExc_AttributeError)) return Kind::Attribute;
    if (e.matches(PyExc_IndexError)) return Kind::Index;
    return Kind::Value;
}

// ---- The size of a workbook, judged from its zip directory and its sheets' cell references ----

// The rows and columns that a sheet's cells reach, read as the spreadsheet reader places them: a
// row or cell with a reference ("r") is where it says, one without follows the one before.  The
// declared dimension counts as well.
struct Extent {
    long long rows = 0, columns = 0;
    void reach(long long r, long long c) {
        rows = std::max(rows, r);
        columns = std::max(columns, c);
    }
};

constexpr long long kHuge = 1LL << 40;  // saturation: far beyond any bound, no overflow

// A cell reference "XFD1048576" (letters, then digits; "$" allowed) as (row, column); 0 when absent.
std::pair<long long, long long> cell_ref(std::string_view ref) {
    long long row = 0, col = 0;
    std::size_t i = 0;
    auto skip_dollar = [&] { if (i < ref.size() && ref[i] == '$') ++i; };
    skip_dollar();
    for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])); ++i)
        col = std::min(kHuge, col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1));
    skip_dollar();
    for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])); ++i)
        row = std::min(kHuge, row * 10 + (ref[i] - '0'));
    return {row, col};
}

// The value of attribute `name` in the text of a start tag (after its name), if present.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    std::size_t i = 0;
    auto space = [&](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
    while (i < tag.size()) {
        while (i < tag.size() && (space(tag[i]) || tag[i] == '/')) ++i;
        std::size_t start = i;
        while (i < tag.size() && !space(tag[i]) && tag[i] != '=' && tag[i] != '/') ++i;
        std::string_view key = tag.substr(start, i - start);
        while (i < tag.size() && space(tag[i])) ++i;
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && space(tag[i])) ++i;
        if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
        char quote = tag[i++];
        std::size_t end = tag.find(quote, i);
        if (end == std::string_view::npos) return std::nullopt;
        if (key == name) return tag.substr(i, end - i);
        i = end + 1;
    }
    return std::nullopt;
}

// The extent of the sheet data in one XML part (none when the part holds no rows).
Extent sheet_extent(std::string_view xml) {
    Extent e;
    long long row = 0, col = 0;
    std::size_t i = 0;
    while ((i = xml.find('<', i)) != std::string_view::npos) {
        ++i;
        if (xml.substr(i, 3) == "!--") {
            i = xml.find("-->", i);
            continue;
        }
        if (xml.substr(i, 8) == "![CDATA[") {
            i = xml.find("]]>", i);
            continue;
        }
        if (i >= xml.size() || xml[i] == '/' || xml[i] == '?' || xml[i] == '!') continue;
        std::size_t end = xml.find('>', i);
        if (end == std::string_view::npos) break;
        std::string_view tag = xml.substr(i, end - i);
        std::size_t name_end = tag.find_first_of(" \t\r\n/");
        std::string_view name = tag.substr(0, name_end);
        if (std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
        std::string_view rest = name_end == std::string_view::npos ? std::string_view() : tag.substr(name_end);
        if (name == "row") {
            auto r = attribute(rest, "r");
            row = r ? cell_ref(*r).first : std::min(kHuge, row + 1);
            col = 0;
            e.reach(row, 0);
        } else if (name == "c") {
            auto r = attribute(rest, "r");
            if (r) {
                auto [cr, cc] = cell_ref(*r);
                if (cr) row = cr;
                col = cc ? cc : std::min(kHuge, col + 1);
            } else {
                col = std::min(kHuge, col + 1);
            }
            e.reach(row, col);
        } else if (name == "dimension") {
            if (auto ref = attribute(rest, "ref")) {
                std::string_view last = *ref;
                if (std::size_t colon = last.find(':'); colon != std::string_view::npos) last = last.substr(colon + 1);
                auto [dr, dc] = cell_ref(last);
                e.reach(dr, dc);
            }
        }
        i = end + 1;
    }
    return e;
}

std::string with_commas(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// Refuses a workbook that would not fit in memory when read: a part or the whole unpacking beyond
// its bound, or a sheet whose cells span more than kMaxCells.  Anything that is not a zip archive
// at a path or in a seekable file is left to the spreadsheet reader and its own errors.
void check_size(const Args& a, const Place& at, py::handle source) {
    py::object zipfile = import("zipfile");
    py::object os = import("os");
    bool path = PyUnicode_Check(source.ptr()) || py::isinstance(source, os.attr("PathLike"));
    bool seekable = false;
    py::object position;
    if (!path) {
        try {
            seekable = py::hasattr(source, "read") && py::hasattr(source, "seek") &&
                       truthy_call(source, "seekable");
            if (seekable) position = source.attr("tell")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return;
        }
        if (!seekable) return;
    }
    py::object archive;
    try {
        archive = zipfile.attr("ZipFile")(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (seekable) source.attr("seek")(position);
        return;  // not a zip archive that can be opened: the reader says what it is
    }
    struct Closer {
        py::object archive, source, position;
        ~Closer() {
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            PyObject* r = PyObject_CallMethod(archive.ptr(), "close", nullptr);
            Py_XDECREF(r);
            if (position) {
                r = PyObject_CallMethod(source.ptr(), "seek", "O", position.ptr());
                Py_XDECREF(r);
            }
            PyErr_Clear();
            PyErr_Restore(type, value, trace);
        }
    } closer{archive, py::reinterpret_borrow<py::object>(source), position};

    long long total = 0;
    py::list parts = archive.attr("infolist")();
    for (py::handle info : parts) {
        long long size = info.attr("file_size").cast<long long>();
        total += size;
        if (size > kMaxPartBytes)
            fail(a, Kind::Value, at,
                 py::str("the part {!r} unpacks to {} bytes; a workbook part may unpack to at most {} bytes (16 MiB)")
                     .format(info.attr("filename"), with_commas(size), with_commas(kMaxPartBytes)));
    }
    if (total > kMaxBookBytes)
        fail(a, Kind::Value, at,
             py::str("the workbook unpacks to {} bytes; a workbook may unpack to at most {} bytes (64 MiB) in all")
                 .format(with_commas(total), with_commas(kMaxBookBytes)));
    for (py::handle info : parts) {
        py::str name = info.attr("filename");
        if (!truthy_call(name.attr("lower")(), "endswith", py::str(".xml"))) continue;
        py::bytes data = archive.attr("read")(info);
        char* bytes;
        py::ssize_t length;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) < 0) throw py::error_already_set();
        Extent e = sheet_extent(std::string_view(bytes, std::size_t(length)));
        if (e.rows * e.columns > kMaxCells)
            fail(a, Kind::Value, at,
                 py::str("the sheet in {!r} reaches row {} and column {} ({} cells); a sheet may span at most {} "
                         "cells (rows x columns)")
                     .format(name, with_commas(e.rows), with_commas(e.columns), with_commas(e.rows * e.columns),
                             with_commas(kMaxCells)));
    }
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
    check_size(a, at, path);
    try {
        table = a.global("pd").attr("read_excel")(path, py::arg("sheet_name") = sheet);
    } catch (py::error_already_set& e) {
        // pandas says ValueError ("Worksheet named 'x' not found", "Worksheet index 2 is invalid")
        // for a sheet the workbook lacks; a file that cannot be read keeps its own error.
        if (!e.matches(PyExc_ValueError) || (!PyIndex_Check(sheet.ptr()) && !PyUnicode_Check(sheet.ptr()))) throw;
        py::str said = py::str(e.value());
        if (!truthy_call(said, "__contains__", py::str("orksheet"))) throw;
        fail(a, Kind::Value, at, py::str("the workbook has no such sheet ({})").format(said), e.value());
    }
    at.sheet = sheet_title(a, path, sheet);
    long width = as_index(table.attr("shape")[py::int_(1)]);
    auto column = [&](py::handle position) {
        try {
            return py::list(table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            at.column = PyIndex_Check(position.ptr()) ? as_index(position) : -1;
            if (at.column < 0 && PyIndex_Check(position.ptr())) at.column += width;
            fail(a, kind_of(e), at, py::str("the sheet has no column {!r} (it has {})").format(position, width), e.value());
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
            fail(a, Kind::Type, at, py::str("this cell cannot serve as a key"), e.value());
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
            fail(a, Kind::Attribute, cell, py::str("the pad expression of pad {!r} is not text but {!r}").format(pad, script));
        py::object info;
        try {
            info = literal_eval(script.attr("strip")(" \t"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            fail(a, Kind::Value, cell, py::str("the pad expression {!r} is not a literal dict ({})").format(script, e.value()),
                 e.value());
        }
        if (!PyDict_Check(info.ptr()))
            fail(a, Kind::Type, cell, py::str("the pad expression {!r} is not a dict").format(script));
        py::dict fields(info);
        auto need = [&](const char* key) {
            if (!fields.contains(key))
                fail(a, Kind::Key, cell, py::str("the pad expression {!r} has no {!r}").format(script, key));
            return py::object(fields[key]);
        };
        auto owner = [&]() {
            if (!pads.contains(pad)) {
                Place name_cell = cell;
                name_cell.column = 0;
                fail(a, Kind::Key, name_cell,
                     py::str("pad {!r} is listed in neither the qubit nor the coupler workbook").format(pad));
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
                fail(a, Kind::Type, cell,
                     py::str("the qubit position {!r} is not a tuple of coordinates (it must be usable as a key)")
                         .format(position));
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
                fail(a, Kind::Type, cell, py::str("the coupler's qubit positions {!r} are no sequence").format(given),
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
            Place cell{pad_info.path, pad_info.title, p.row, 2};
            if (known < 0) {
                py::error_already_set e;
                if (!e.matches(PyExc_TypeError)) throw e;
                fail(a, Kind::Type, cell,
                     py::str("coupler {!r} names the qubit position {!r}, which cannot be looked up (it must be usable "
                             "as a key)").format(p.coupler, position), e.value());
            }
            if (!known)
                fail(a, Kind::Key, cell,
                     py::str("coupler {!r} joins the qubit at {!r}, which no qubit pad declares").format(p.coupler, position));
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
    // The base keeps the plain message (KeyError alone would quote it).
    py::object base = new_class(m, "WorkbookError", py::make_tuple(builtin("Exception")), [](ClassBody& c) {
        c.ns["__doc__"] = kErrorDoc;
        c.ns["__str__"] = builtin("BaseException").attr("__str__");
    });
    m.attr("WorkbookError") = base;
    constexpr const char* kPlain[] = {"KeyError", "TypeError", "AttributeError", "IndexError", "ValueError"};
    for (int k = 0; k < 5; ++k)
        m.attr(kKindClass[k]) = new_class(m, kKindClass[k], py::make_tuple(base, builtin(kPlain[k])), [](ClassBody&) {});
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
