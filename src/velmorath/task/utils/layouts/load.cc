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
#include <memory>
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

// A sheet is read into a table row by row: the reader makes a cell of every element inside a row
// element, lays each row out as far as its cells reach, and pads every row up to the last one that
// holds a value to the farthest value.  What a sheet only declares (its <dimension>) and the rows
// after its last value cost nothing: the read stops at that row.  A small file can still ask for
// gigabytes: a value at XFD1 and one at A1048576 make a 16384 x 1048576 table, a few entity
// declarations multiply a few bytes into millions of cells, and a few hundred kilobytes of shared
// strings unpack to gigabytes.  These bounds lie far above any chip's workbook (a few thousand
// cells, well under a megabyte).
constexpr long long kMaxPartBytes = 16LL << 20;   // one part of the workbook, unpacked
constexpr long long kMaxBookBytes = 64LL << 20;   // all parts together, unpacked
constexpr long long kMaxCells = 1'000'000;        // cells a sheet holds, and cells reading it lays out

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

// ---- The size of a workbook: its zip directory, and the cells its sheets hold and lay out ----

constexpr long long kHuge = 1LL << 31;  // saturation: far beyond any bound, and products stay in range

// The text of a Python str (the XML parser hands over names and attribute values as str).
std::string_view text_of(py::handle s) {
    Py_ssize_t size;
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, std::size_t(size)};
}

// An element's name without its namespace ("uri}row" -> "row").
std::string_view local_name(py::handle name) {
    std::string_view s = text_of(name);
    if (std::size_t brace = s.rfind('}'); brace != std::string_view::npos) s = s.substr(brace + 1);
    return s;
}

// The value of the attribute `name` among the parser's [name, value, ...] list, if present.
py::handle attribute(py::handle attributes, std::string_view name) {
    py::list list = py::reinterpret_borrow<py::list>(attributes);
    for (std::size_t i = 0; i + 1 < list.size(); i += 2)
        if (text_of(list[i]) == name) return list[i + 1];
    return {};
}

// The number the reader gives a row with this "r": int(r), else float(r) when it is integral;
// none when the reader fails on it.
std::optional<long long> row_number(py::handle r) {
    std::string_view s = text_of(r);
    if (!s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
        return std::stoll(std::string(s));
    py::object number;
    try {
        try {
            number = builtin("int")(r);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            py::object f = builtin("float")(r);
            if (!truthy_call(f, "is_integer")) return std::nullopt;
            number = builtin("int")(f);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        return std::nullopt;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow) return overflow > 0 ? kHuge : -kHuge;
    return std::clamp(n, -kHuge, kHuge);
}

// The column of a cell reference as the reader takes it ("$AB12" -> 28); 0 when it names none
// (the reader fails on such a cell).
long long column_of(std::string_view ref) {
    std::size_t i = !ref.empty() && ref[0] == '$';
    long long column = 0;
    std::size_t letters = 0;
    for (; i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z')); ++i, ++letters)
        column = column * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    return letters >= 1 && letters <= 3 ? column : 0;
}

// What one part of the workbook holds, counted as the XML parser streams through it.  The parser is
// the one the reader uses, so entities, encodings and namespaces come out as the reader sees them.
// Rows are numbered as the reader numbers them: a row with "r" is that row, one without follows the
// one before; a cell with a reference is in that column, one without follows the one before.
struct SheetCount {
    long long cells = 0;                                  // elements inside rows: cells to the reader
    bool over = false;                                    // more than kMaxCells of them; counting stopped
    bool started = false, broken = false;                 // XML that stops being XML after it began
    long long last_value_row = 0, value_column = 0;       // how far the values reach
    std::vector<std::pair<long long, long long>> widths;  // (row, column its cells reach), rows with cells

    // One entry per open element; a row's number is settled when it ends, as the reader does.
    enum Kind : char { kRow, kCell, kOther };
    struct Open {
        Kind kind;
        long long column;  // a cell's column
    };
    struct Row {
        std::optional<long long> number;  // from its "r"
        long long column = 0, width = 0, value_column = 0;
    };
    std::vector<Open> open;
    std::vector<Row> rows;  // the rows open now
    long long row = 0;      // the number of the last row ended

    void start(py::handle name, py::handle attributes) {
        started = true;
        std::string_view local = local_name(name);
        Kind parent = open.empty() ? kOther : open.back().kind;
        if (parent == kRow) {
            if (++cells > kMaxCells) {
                over = true;
                throw py::value_error("the sheet holds too many cells");  // stops the parser
            }
            Row& r = rows.back();
            py::handle ref = attribute(attributes, "r");
            long long column = ref ? column_of(text_of(ref)) : 0;
            if (!column) column = std::min(kHuge, r.column + 1);
            r.column = column;
            r.width = std::max(r.width, column);
            open.push_back({local == "row" ? kRow : kCell, column});
        } else if (parent == kCell && (local == "v" || local == "is")) {
            rows.back().value_column = std::max(rows.back().value_column, open.back().column);
            open.push_back({kOther, 0});
        } else {
            open.push_back({local == "row" ? kRow : kOther, 0});
        }
        if (open.back().kind == kRow) {
            py::handle r = attribute(attributes, "r");
            rows.push_back({r ? row_number(r) : std::nullopt});
        }
    }

    void end() {
        if (open.empty()) return;
        Kind kind = open.back().kind;
        open.pop_back();
        if (kind != kRow) return;
        Row r = rows.back();
        rows.pop_back();
        row = r.number ? *r.number : std::min(kHuge, row + 1);
        if (r.value_column) {
            last_value_row = std::max(last_value_row, row);
            value_column = std::max(value_column, r.value_column);
        }
        if (r.width) widths.emplace_back(row, r.width);
    }

    // The cells reading the sheet lays out: every row up to the last value as wide as the farthest
    // value, and any row's cells beyond that.
    long long laid_out() const {
        long long laid = last_value_row * value_column;
        for (auto [r, width] : widths)
            if (r <= last_value_row && width > value_column) laid += width - value_column;
        return laid;
    }
};

// Streams one part through the XML parser and counts what it holds.  A part that is no XML, or
// stops being XML somewhere (or cannot be unpacked), is counted up to there: the reader fails at the
// same place, or never reads the part.
SheetCount count_part(py::handle archive, py::handle info) {
    auto count = std::make_shared<SheetCount>();
    py::object parser = import("pyexpat").attr("ParserCreate")(py::none(), "}");
    parser.attr("ordered_attributes") = true;
    parser.attr("StartElementHandler") =
        py::cpp_function([count](py::handle name, py::handle attributes) { count->start(name, attributes); });
    parser.attr("EndElementHandler") = py::cpp_function([count](py::handle) { count->end(); });
    py::object stream;
    try {
        stream = archive.attr("open")(info);
        parser.attr("ParseFile")(stream);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the count's own stop is a ValueError
        count->broken = count->started && !count->over;
    }
    if (stream) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return std::move(*count);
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
// its bound, a sheet holding more than kMaxCells cells, or one whose reading lays out more.  Answers
// the last row holding a value in any sheet, when the workbook is one the spreadsheet reader reads
// as .xlsx (the read can stop there) and no part breaks off (a read that stopped before the break
// would pass a damaged sheet off as a shorter one); none otherwise.  Anything that is not a zip
// archive at a path or in a seekable file is left to the spreadsheet reader and its own errors.
std::optional<long long> check_size(const Args& a, const Place& at, py::handle source) {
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
            return std::nullopt;
        }
        if (!seekable) return std::nullopt;
    }
    py::object archive;
    try {
        archive = zipfile.attr("ZipFile")(source);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (seekable) source.attr("seek")(position);
        return std::nullopt;  // not a zip archive that can be opened: the reader says what it is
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
    bool xlsx = false;  // as the reader tells an .xlsx workbook from other zip archives
    py::list parts = archive.attr("infolist")();
    for (py::handle info : parts) {
        long long size = info.attr("file_size").cast<long long>();
        total += size;
        if (size > kMaxPartBytes)
            fail(a, Kind::Value, at,
                 py::str("the part {!r} unpacks to {} bytes; a workbook part may unpack to at most {} bytes (16 MiB)")
                     .format(info.attr("filename"), with_commas(size), with_commas(kMaxPartBytes)));
        py::object name = info.attr("filename").attr("replace")("\\", "/").attr("lower")();
        xlsx = xlsx || name.equal(py::str("xl/workbook.xml"));
    }
    if (total > kMaxBookBytes)
        fail(a, Kind::Value, at,
             py::str("the workbook unpacks to {} bytes; a workbook may unpack to at most {} bytes (64 MiB) in all")
                 .format(with_commas(total), with_commas(kMaxBookBytes)));
    long long last_value_row = 0;
    bool broken = false;
    for (py::handle info : parts) {
        SheetCount count = count_part(archive, info);
        py::object name = info.attr("filename");
        if (count.over)
            fail(a, Kind::Value, at,
                 py::str("the sheet in {!r} holds more than {} cells; a sheet may hold at most {} cells")
                     .format(name, with_commas(kMaxCells), with_commas(kMaxCells)));
        if (long long laid = count.laid_out(); laid > kMaxCells)
            fail(a, Kind::Value, at,
                 py::str("the sheet in {!r} has values as far as row {} and column {}, so reading it lays out {} "
                         "cells (rows x columns up to its last value, and the cells of those rows beyond); a sheet "
                         "may lay out at most {} cells")
                     .format(name, with_commas(count.last_value_row), with_commas(count.value_column),
                             with_commas(laid), with_commas(kMaxCells)));
        last_value_row = std::max(last_value_row, count.last_value_row);
        broken = broken || count.broken;
    }
    if (!xlsx || broken) return std::nullopt;
    return last_value_row;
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
    std::optional<long long> last_value_row = check_size(a, at, path);
    py::dict options;
    options["sheet_name"] = sheet;
    // The rows after the last value hold nothing to read, however far down they lie.
    if (last_value_row) options["nrows"] = std::max(*last_value_row - 1, 0LL);
    try {
        table = a.global("pd").attr("read_excel")(path, **options);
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
