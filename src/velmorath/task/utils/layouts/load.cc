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
#include "support/xml_scan.h"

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
// gigabytes or hours: a value at XFD1 and one at A1048576 make a 16384 x 1048576 table, a few
// hundred kilobytes of shared strings unpack to gigabytes, and a document type declaration lets
// entities expand a few bytes a hundredfold.  So the reader opens the workbook once, and each part
// it opens is inspected before it parses it: no document type (a workbook carries none), and bounds
// on all it parses together, not on each part alone.  These bounds lie far above any chip's workbook
// (a few thousand cells, well under a megabyte).
constexpr long long kMaxPartBytes = 16LL << 20;   // one part of the workbook, unpacked
constexpr long long kMaxBookBytes = 64LL << 20;   // all parts together, unpacked
constexpr long long kMaxCells = 1'000'000;        // cells a sheet holds, and cells reading it lays out
constexpr long long kMaxStrings = 1'000'000;      // shared strings: the reader makes an object of each
constexpr long long kMaxElements = 4'000'000;     // XML elements in all the parts the reader opens
constexpr long long kMaxOpenings = 10'000;        // parts the reader opens: a sheet listed again is opened again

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

// ---- What the reader reads: each part it opens, inspected before it parses it ----

constexpr long long kHuge = 1LL << 31;  // saturation: far beyond any bound, and products stay in range

// The spreadsheet namespace, as the expat scanner joins it to a name.  The reader takes rows, values
// and shared strings in this namespace only; an element of another is none of those to it.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main}";

bool is_main(std::string_view name, std::string_view local) {
    return name.size() == kMain.size() + local.size() && name.starts_with(kMain) && name.ends_with(local);
}

// The value of the unqualified attribute `name`, as the reader asks for it; null when absent.
const char* attribute(const char** attributes, std::string_view name) {
    for (const char** at = attributes; at && at[0]; at += 2)
        if (name == at[0]) return at[1];
    return nullptr;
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

// What one part holds, as the reader will read it.  Rows are numbered as the reader numbers them: a
// row with "r" is that row, one without follows the one before; a cell with a reference is in that
// column, one without follows the one before.
struct PartRecord {
    long long elements = 0;                               // XML elements
    long long cells = 0;                                  // elements inside rows: cells to the reader
    long long strings = 0;                                // shared strings
    bool doctype = false;                                 // a document type declaration
    bool broken = false;                                  // stops being XML (or never is)
    long long last_value_row = 0, value_column = 0;       // how far the values reach
    long long last_row = 0;                               // the farthest row numbered
    std::vector<std::pair<long long, long long>> widths;  // (row, column its cells reach), rows with cells

    // The row where reading the sheet stops: its last value (the title row at least); past the last
    // row for a sheet that breaks off, whose reading goes on to the break and fails there.
    long long stop() const { return broken ? std::min(kHuge, last_row + 1) : std::max(last_value_row, 1LL); }

    // The cells a read up to stop() lays out: every row up to the last value as wide as the
    // farthest value and any row's cells beyond that; a row after the last value as far as its
    // cells reach, an empty one as one entry.
    long long laid_out() const {
        long long end = stop();
        long long laid = last_value_row * value_column + std::max(0LL, end - last_value_row);
        for (auto [r, width] : widths) {
            if (r <= last_value_row && width > value_column) laid += width - value_column;
            else if (r > last_value_row && r <= end) laid += width - 1;
            laid = std::min(laid, kHuge * kHuge);
        }
        return laid;
    }
};

// Why the inspection stopped a part before its end.
enum class Cap { None, Cells, Strings, Elements };

// Streams one part through the XML parser the reader uses and records what it holds.  A cap that is
// reached stops the parser at once: the part is refused, however much of it is left.
class PartScan final : public xml::Scan::Events {
public:
    PartScan(PartRecord& record, long long& elements_left) : record_(record), left_(elements_left), scan_(*this) {}

    void run(py::handle stream) {
        xml::scan_stream(scan_, stream);
        record_.broken = scan_.failed();
    }
    Cap cap() const { return cap_; }

    void doctype() override {
        record_.doctype = true;
        scan_.stop();
    }

    void start(std::string_view name, const char** attributes) override {
        if (--left_ < 0) return halt(Cap::Elements);
        ++record_.elements;
        if (is_main(name, "si") && ++record_.strings > kMaxStrings) return halt(Cap::Strings);
        bool row = is_main(name, "row");
        Kind parent = open_.empty() ? kOther : open_.back().kind;
        if (parent == kRow) {
            if (++record_.cells > kMaxCells) return halt(Cap::Cells);
            Row& r = rows_.back();
            const char* ref = attribute(attributes, "r");
            long long column = ref ? column_of(ref) : 0;
            if (!column) column = std::min(kHuge, r.column + 1);
            r.column = column;
            r.width = std::max(r.width, column);
            open_.push_back({row ? kRow : kCell, column});
        } else if (parent == kCell && (is_main(name, "v") || is_main(name, "is"))) {
            rows_.back().value_column = std::max(rows_.back().value_column, open_.back().column);
            open_.push_back({kOther, 0});
        } else {
            open_.push_back({row ? kRow : kOther, 0});
        }
        if (open_.back().kind == kRow) {
            const char* r = attribute(attributes, "r");
            rows_.push_back({r ? row_number(r) : std::nullopt});
        }
    }

    // A row's number is settled when it ends, as the reader does.
    void end() override {
        if (open_.empty()) return;
        Kind kind = open_.back().kind;
        open_.pop_back();
        if (kind != kRow) return;
        Row r = rows_.back();
        rows_.pop_back();
        row_ = r.number ? *r.number : std::min(kHuge, row_ + 1);
        record_.last_row = std::max(record_.last_row, row_);
        if (r.value_column) {
            record_.last_value_row = std::max(record_.last_value_row, row_);
            record_.value_column = std::max(record_.value_column, r.value_column);
        }
        if (r.width) record_.widths.emplace_back(row_, r.width);
    }

private:
    enum Kind : char { kRow, kCell, kOther };
    struct Open {
        Kind kind;
        long long column;  // a cell's column
    };
    struct Row {
        std::optional<long long> number;  // from its "r"
        long long column = 0, width = 0, value_column = 0;
    };

    void halt(Cap cap) {
        cap_ = cap;
        scan_.stop();
    }

    // The number the reader gives a row with this "r": int(r), else float(r) when it is integral;
    // none when the reader fails on it.
    static std::optional<long long> row_number(std::string_view s) {
        if (!s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return std::stoll(std::string(s));
        py::object number;
        try {
            py::str text(s.data(), s.size());
            try {
                number = builtin("int")(text);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                py::object f = builtin("float")(text);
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

    PartRecord& record_;
    long long& left_;
    xml::Scan scan_;
    Cap cap_ = Cap::None;
    std::vector<Open> open_;
    std::vector<Row> rows_;  // the rows open now
    long long row_ = 0;      // the number of the last row ended
};

std::string with_commas(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// Everything the reader has opened of one workbook, and the verdict once it is refused.  It holds no
// Python object but text, so the archive that holds its opener makes no cycle through it.
struct Inspection {
    std::map<std::string, PartRecord> parts;  // by part name, each inspected once
    long long elements_left = kMaxElements, openings = 0;
    py::object refusal;  // why the workbook is refused (str), once it is
};

// What a part is known by: its name, or for a ZipInfo its name and where its entry lies (an archive
// may hold two entries of one name, and a name opens the last).
std::string part_key(py::handle member) {
    if (PyUnicode_Check(member.ptr())) return py::bytes(member.attr("encode")("utf-8", "surrogatepass"));
    return part_key(member.attr("filename")) + "\n@" + std::string(py::str(member.attr("header_offset")));
}

// The part `member` (a name or a ZipInfo) of `archive`, inspected when the reader opens it for the
// first time.  Answers the refusal (text), or None.
py::object inspect_part(Inspection& in, py::handle archive, py::handle member) {
    if (++in.openings > kMaxOpenings)
        return py::str("reading it opens more than {} parts (a sheet listed again and again is opened each time); "
                       "a workbook's reading may open at most {}")
            .format(with_commas(kMaxOpenings), with_commas(kMaxOpenings));
    std::string key = part_key(member);
    if (in.parts.count(key)) return py::none();
    py::object name = PyUnicode_Check(member.ptr()) ? py::reinterpret_borrow<py::object>(member) : member.attr("filename");
    py::object stream = import("zipfile").attr("ZipFile").attr("open")(archive, member);  // a missing part: KeyError
    PartRecord record;
    Cap cap;
    try {
        PartScan scan(record, in.elements_left);
        scan.run(stream);
        cap = scan.cap();
    } catch (...) {
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    stream.attr("close")();
    in.parts.emplace(key, record);
    if (record.doctype)
        return py::str("the part {!r} declares a document type (<!DOCTYPE ...>); a workbook carries none").format(name);
    switch (cap) {
        case Cap::Cells:
            return py::str("the sheet in {!r} holds more than {} cells; a sheet may hold at most {} cells")
                .format(name, with_commas(kMaxCells), with_commas(kMaxCells));
        case Cap::Strings:
            return py::str("the part {!r} holds more than {} shared strings; a workbook may hold at most {}")
                .format(name, with_commas(kMaxStrings), with_commas(kMaxStrings));
        case Cap::Elements:
            return py::str("the parts its reading opens hold more than {} XML elements in all (as far as {!r}); a "
                           "workbook's reading may open at most {} elements")
                .format(with_commas(kMaxElements), name, with_commas(kMaxElements));
        case Cap::None:
            break;
    }
    return py::none();
}

// ZipFile.open for the reader: a part is inspected before the reader gets it; once the workbook is
// refused, nothing more is opened.  The verdict stays in the inspection, and the caller of the
// reader raises it: what is raised here only stops the reader, which may wrap it (openpyxl makes
// its own ValueError of one) or drop it.
py::object open_inspected(Inspection& in, py::handle archive, const py::args& args, const py::kwargs& kwargs) {
    py::object open = import("zipfile").attr("ZipFile").attr("open");
    py::object zipinfo = import("zipfile").attr("ZipInfo");
    if (!in.refusal && !args.empty() && (PyUnicode_Check(args[0].ptr()) || py::isinstance(args[0], zipinfo))) {
        py::object mode = args.size() > 1 ? py::object(args[1]) : kwargs.contains("mode") ? py::object(kwargs["mode"]) : py::str("r");
        if (mode.equal(py::str("r"))) {
            py::object refused = inspect_part(in, archive, args[0]);
            if (!refused.is_none()) in.refusal = refused;
        }
    }
    if (in.refusal) raise(PyExc_ValueError, in.refusal);
    return open(archive, *args, **kwargs);
}

// A workbook opened by the spreadsheet reader, every part it opens inspected first; what it holds
// is closed when this ends.
struct Book {
    py::object workbook;  // openpyxl's, read-only, as pandas opens it
    std::shared_ptr<Inspection> inspection;
    py::object archive, file;  // the file when we opened it

    Book() = default;
    Book(const Book&) = delete;
    Book& operator=(const Book&) = delete;
    ~Book() {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        if (archive) {
            PyObject* r = PyObject_CallMethod(archive.ptr(), "close", nullptr);
            Py_XDECREF(r);
            PyObject_SetAttrString(archive.ptr(), "open", nullptr);  // the inspecting opener goes with it
        }
        if (file) {
            PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
            Py_XDECREF(r);
        }
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
};

// Raises the workbook's refusal, if it was refused.
void raise_refusal(const Args& a, const Place& at, const Inspection& in) {
    if (in.refusal) fail(a, Kind::Value, at, in.refusal);
}

// Opens the workbook as pandas' reader does (openpyxl, read-only, values only, no external links),
// with the reader's every opening of a part inspected first, after refusing a zip directory whose
// parts unpack beyond their bounds.  False when the source is not an .xlsx workbook in a file at a
// path or in a seekable file (pandas tells them apart by the same signs): those are left to pandas
// and its own errors.
bool open_book(const Args& a, const Place& at, py::handle source, Book& book) {
    py::object os = import("os");
    py::object file;
    if (PyUnicode_Check(source.ptr()) || py::isinstance(source, os.attr("PathLike"))) {
        py::object path = os.attr("fspath")(source);
        if (!PyUnicode_Check(path.ptr())) return false;
        path = os.attr("path").attr("expanduser")(path);  // as pandas does
        try {
            book.file = file = builtin("open")(path, "rb");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            return false;  // pandas says what is wrong with it
        }
    } else {
        try {
            bool seekable = py::hasattr(source, "read") && py::hasattr(source, "seek") && truthy_call(source, "seekable");
            if (!seekable) return false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
        file = py::reinterpret_borrow<py::object>(source);
    }
    py::object reader;
    try {
        file.attr("seek")(0);  // pandas looks at the start of a file whatever its position
        py::object peek = file.attr("read")(4);
        if (!peek.equal(py::bytes("PK\x03\x04", 4))) return false;
        reader = import("openpyxl.reader.excel")
                     .attr("ExcelReader")(file, py::arg("read_only") = true, py::arg("keep_vba") = false,
                                          py::arg("data_only") = true, py::arg("keep_links") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;  // not a zip archive that can be opened: the reader says what it is
    }
    book.archive = reader.attr("archive");

    long long total = 0;
    bool xlsx = false;  // as pandas tells an .xlsx workbook from other zip archives
    for (py::handle info : py::list(book.archive.attr("infolist")())) {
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
    if (!xlsx) return false;

    auto inspection = std::make_shared<Inspection>();
    book.inspection = inspection;
    py::weakref archive_ref(book.archive);
    book.archive.attr("open") = py::cpp_function([inspection, archive_ref](py::args args, py::kwargs kwargs) {
        py::object archive = archive_ref();
        if (archive.is_none()) raise(PyExc_ValueError, "the workbook is closed");
        return open_inspected(*inspection, archive, args, kwargs);
    });
    try {
        reader.attr("read")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_refusal(a, at, *inspection);
        throw;
    }
    raise_refusal(a, at, *inspection);
    book.workbook = reader.attr("wb");
    return true;
}

// The sheet the read takes, found as pandas finds it: by its title, or by its position among the
// worksheets.  Its position is what the read is then given, so the sheet read is the sheet inspected.
struct Chosen {
    py::object position, title, part;
};

Chosen choose_sheet(const Args& a, const Place& at, py::handle workbook, py::handle sheet) {
    py::list sheets(workbook.attr("worksheets"));
    auto absent = [&](Kind kind, py::handle said, py::object cause = {}) {
        fail(a, kind, at, py::str("the workbook has no such sheet ({})").format(said), cause);
    };
    py::object chosen;
    if (PyUnicode_Check(sheet.ptr())) {
        for (py::handle ws : sheets)
            if (py::object(ws.attr("title")).equal(sheet)) {
                chosen = py::reinterpret_borrow<py::object>(ws);
                break;
            }
        if (!chosen) absent(Kind::Value, py::str("Worksheet named '{}' not found").format(sheet));
    } else if (sheet.is_none() || PyList_Check(sheet.ptr())) {
        fail(a, Kind::Type, at, py::str("a sheet is named by its title or its position, not {!r}").format(sheet));
    } else {
        py::int_ count(sheets.size());
        int beyond = PyObject_RichCompareBool(sheet.ptr(), count.ptr(), Py_GE);
        if (beyond < 0) throw py::error_already_set();
        if (beyond)
            absent(Kind::Value, py::str("Worksheet index {} is invalid, {} worksheets found").format(sheet, count));
        try {
            chosen = sheets[sheet];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError)) throw;
            absent(kind_of(e), e.value(), e.value());
        }
    }
    std::size_t k = 0;
    while (!py::object(sheets[k]).is(chosen)) ++k;
    return {py::int_(k), chosen.attr("title"), chosen.attr("_worksheet_path")};
}

// Refuses a sheet whose reading would lay out more than kMaxCells cells.
void check_sheet(const Args& a, const Place& at, py::handle part, const PartRecord& sheet) {
    if (long long laid = sheet.laid_out(); laid > kMaxCells)
        fail(a, Kind::Value, at,
             py::str("the sheet in {!r} has values as far as row {} and column {}, so reading it lays out {} "
                     "cells (rows x columns up to its last value, and the cells of those rows beyond); a sheet "
                     "may lay out at most {} cells")
                 .format(part, with_commas(sheet.last_value_row), with_commas(sheet.value_column), with_commas(laid),
                         with_commas(kMaxCells)));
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
    Book book;
    if (open_book(a, at, path, book)) {
        Chosen chosen = choose_sheet(a, at, book.workbook, sheet);
        at.sheet = chosen.title;
        // The reader opened every sheet when it opened the workbook; this one is inspected now if not.
        py::object refused = inspect_part(*book.inspection, book.archive, chosen.part);
        if (!refused.is_none()) book.inspection->refusal = refused;
        raise_refusal(a, at, *book.inspection);
        const PartRecord& record = book.inspection->parts.at(part_key(chosen.part));
        check_sheet(a, at, chosen.part, record);
        py::dict options;
        options["sheet_name"] = chosen.position;
        // The rows after the last value hold nothing to read, however far down they lie, and
        // whatever else in the workbook is damaged.  A sheet that breaks off is read up to the break,
        // where the reader reports it, rather than passed off as a shorter one.
        if (!record.broken) options["nrows"] = record.stop() - 1;
        try {
            table = a.global("pd").attr("read_excel")(book.workbook, **options);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            raise_refusal(a, at, *book.inspection);
            throw;
        }
    } else {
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
    }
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
