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
// that catches those keeps working.  A workbook is read under bounds of memory and time (below), so
// no workbook can cost more than those bounds, whatever it holds.
#include "support/module.h"
#include "support/bounded_child.h"
#include "support/probe.h"
#include "support/signals.h"
#include "support/xml_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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
what the layout needs, a workbook whose reading goes beyond its bounds of memory or time, or an
error of the spreadsheet reader.  `workbook`, `sheet`, `row` (as the
spreadsheet numbers it; the title row is 1) and `column` (its letter) say where; the last two are
None when the fault is not in one cell.  Each failure is also of the kind a plain reading would
raise: `WorkbookKeyError` is a `KeyError`, `WorkbookTypeError` a `TypeError`, and so on; a reading
refused at its bound of memory is a `WorkbookMemoryError`, both a `WorkbookValueError` and a
`MemoryError`.)";

// A workbook is read in a worker process under bounds of memory and processor time
// (support/bounded_child.h), as pandas reads it (an ExcelFile, then its sheet parsed), so an
// ordinary workbook gives exactly the table a plain reading gives, and whatever a workbook makes
// the reader do (lay out a table of 16384 x 1048576 cells, parse a sheet's head again for each of
// ten thousand listings, build millions of styles or rich-text runs) costs the caller at most
// those bounds and ends as a WorkbookValueError that names the workbook.  A source that is a URL is
// fetched by the same worker, under the same bounds.  Besides the bounds, a part the reader opens is
// refused before it is parsed when it declares a document type (a workbook carries none, and
// entities make much of little) or declares to unpack to more than any workbook needs; parts the
// reader never opens (pictures, say) are never looked at.  These bounds lie far above any chip's
// workbook (a few thousand cells, well under a megabyte, read in a fraction of a second).
constexpr long long kMaxPartBytes = 16LL << 20;     // one part the reader opens, unpacked
constexpr long long kMaxOpenedBytes = 64LL << 20;   // all its openings together (a part opened again counts again)
constexpr long long kMaxFileBytes = 64LL << 20;     // a workbook handed over as an open file, copied to the worker
constexpr long long kMaxAnswerBytes = 256LL << 20;  // the table read, pickled
constexpr long kDefaultMemoryMiB = 1024;            // what a reading may take: VELMORATH_WORKBOOK_MEMORY_MIB
constexpr long kDefaultCpuSeconds = 20;             // and its processor time: VELMORATH_WORKBOOK_CPU_SECONDS
constexpr long kMostMemoryMiB = 1L << 30;           // the settings' largest values: a pebibyte,
constexpr long kMostCpuSeconds = bounded::kLongestBound;  // and what the clocks hold with room
constexpr long long kHuge = 1LL << 62;              // saturation of sums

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

// The kinds of failure, each a class "Workbook<Kind>" of the module; Memory: the bound of memory
// (a WorkbookValueError and a MemoryError); Any: the base alone (an error of the reader of none of
// those kinds, which could not be handed over as it was).
enum class Kind { Key, Type, Attribute, Index, Value, Memory, Any };
constexpr const char* kKindClass[] = {"WorkbookKeyError",   "WorkbookTypeError",  "WorkbookAttributeError",
                                      "WorkbookIndexError", "WorkbookValueError", "WorkbookMemoryError",
                                      "WorkbookError"};

// obj.<method>(args...) read as a truth value.
template <class... A>
bool truthy_call(py::handle obj, const char* method, A&&... args) {
    py::object r = obj.attr(method)(std::forward<A>(args)...);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t;
}

std::string with_commas(long long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        if (k && (digits.size() - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return out;
}

// A workbook as its errors name it: a path or URL as it is, a file as it shows itself, and bytes
// by their type and size (their text would be the whole workbook).
py::str workbook_name(py::handle source) {
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()))
        return py::str("a {} object of {} bytes")
            .format(py::type::handle_of(source).attr("__name__"), with_commas(PyObject_Length(source.ptr())));
    return py::str(source);
}

// `problem` is Python text (names and cells may hold anything, lone surrogates included).
[[noreturn]] void fail(const Args& a, Kind kind, const Place& at, py::handle problem, py::object cause = {}) {
    py::str where = py::str("{}, sheet {!r}").format(workbook_name(at.workbook), at.sheet);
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

// The kind of a caught error among those a plain reading raises; -1 for any other.
int kind_of(const py::error_already_set& e) {
    PyObject* kinds[] = {PyExc_KeyError, PyExc_TypeError, PyExc_AttributeError, PyExc_IndexError, PyExc_ValueError};
    for (int k = 0; k < 5; ++k)
        if (e.matches(kinds[k])) return k;
    return -1;
}

// What is known of a workbook's reading so far.  The facts are gathered where they arise (the
// caller copies an open file and sees how the worker ended; the worker sees the reader open each
// part) and judged by verdict() alone.
struct Facts {
    long long file_bytes = 0;    // an open file handed over: its size as far as it was read
    py::object part;             // the part the reader opens now (its name), if any
    long long part_bytes = 0;    // what that part declares it unpacks to
    bool part_doctype = false;   // that part declares a document type
    long long opened_bytes = 0;  // what all the openings so far declare they unpack to
    std::optional<bounded::Outcome> ended;  // how the worker ended, under `limits`
    bounded::Limits limits{};
};

// Why a workbook is refused (text), or None: before anything more of it is parsed, or because its
// reading reached a bound.
py::object verdict(const Facts& f) {
    auto mib = [](long long bytes) { return py::int_(bytes >> 20); };
    if (f.ended) {
        const bounded::Limits& l = f.limits;
        switch (f.ended->end) {
            case bounded::End::Answered:
                break;
            case bounded::End::Memory:
                return py::str("reading the workbook takes more than {} MiB of memory; a workbook's reading may take "
                               "at most {} MiB (VELMORATH_WORKBOOK_MEMORY_MIB)")
                    .format(mib(l.memory_bytes), mib(l.memory_bytes));
            case bounded::End::Cpu:
                return py::str("reading the workbook takes more than {} s of processor time; a workbook's reading may "
                               "take at most {} s (VELMORATH_WORKBOOK_CPU_SECONDS)")
                    .format(l.cpu_seconds, l.cpu_seconds);
            case bounded::End::Wall:
                return py::str("reading the workbook gave no answer within {} s (a source that does not answer?)")
                    .format(l.wall_seconds);
            case bounded::End::TooLarge:
                return py::str("the table read from the workbook is larger than {} bytes ({} MiB) pickled")
                    .format(with_commas(l.answer_bytes), mib(l.answer_bytes));
            case bounded::End::Killed:
                return py::str("the reading of the workbook was killed (SIGKILL) after {:.1f} s of processor time, "
                               "within its bounds ({} MiB, {} s): something outside it ended it, such as the kernel's "
                               "out-of-memory killer or a memory limit of its control group below {} MiB")
                    .format(f.ended->cpu_seconds, mib(l.memory_bytes), l.cpu_seconds, mib(l.memory_bytes));
            case bounded::End::Died:
                return f.ended->detail < 0
                           ? py::str("the reading of the workbook ended by signal {} without an answer")
                                 .format(-f.ended->detail)
                           : py::str("the reading of the workbook ended without an answer (exit status {}; what it "
                                     "said went to standard error)").format(f.ended->detail);
        }
    }
    if (f.file_bytes > kMaxFileBytes)
        return py::str("the file holds more than {} bytes; a workbook may hold at most {} bytes ({} MiB)")
            .format(with_commas(kMaxFileBytes), with_commas(kMaxFileBytes), mib(kMaxFileBytes));
    if (!f.part) return py::none();
    if (f.part_doctype)
        return py::str("the part {!r} declares a document type (<!DOCTYPE ...>); a workbook carries none").format(f.part);
    if (f.part_bytes > kMaxPartBytes)
        return py::str("the part {!r} unpacks to {} bytes; a workbook part may unpack to at most {} bytes ({} MiB)")
            .format(f.part, with_commas(f.part_bytes), with_commas(kMaxPartBytes), mib(kMaxPartBytes));
    if (f.opened_bytes > kMaxOpenedBytes)
        return py::str("reading it unpacks more than {} bytes in all, as far as the part {!r} (a part opened again "
                       "counts again); a workbook's reading may unpack at most {} bytes ({} MiB)")
            .format(with_commas(kMaxOpenedBytes), f.part, with_commas(kMaxOpenedBytes), mib(kMaxOpenedBytes));
    return py::none();
}

// The kind of a refusal: the bound of memory is also a MemoryError.
Kind refusal_kind(const Facts& f) {
    return f.ended && f.ended->end == bounded::End::Memory ? Kind::Memory : Kind::Value;
}

// ---- In the worker ----

// The facts of the worker's reading, and the verdict once the workbook is refused.
struct Reading {
    Facts facts;
    py::object refusal = py::none();
};

// ZipFile.open while the worker reads: each part the reader opens is looked at (its declared size,
// its prolog) and judged before the reader gets it; once the workbook is refused nothing more opens.
// What is raised here only stops the reader, which may wrap it or drop it: the worker reports the
// verdict itself.
py::object open_judged(Reading& r, py::handle original, py::handle archive, const py::args& args,
                       const py::kwargs& kwargs) {
    if (!r.refusal.is_none()) raise(PyExc_ValueError, r.refusal);
    py::object mode = args.size() > 1 ? py::object(args[1]) : kwargs.contains("mode") ? py::object(kwargs["mode"]) : py::str("r");
    py::object info;
    if (!args.empty() && mode.equal(py::str("r"))) {
        if (py::isinstance(args[0], import("zipfile").attr("ZipInfo"))) {
            info = args[0];
        } else if (PyUnicode_Check(args[0].ptr())) {
            try {
                info = archive.attr("getinfo")(args[0]);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_KeyError)) throw;  // a missing part: the reader's own KeyError below
            }
        }
    }
    if (info) {
        Facts& f = r.facts;
        f.part = info.attr("filename");
        f.part_bytes = info.attr("file_size").cast<long long>();
        f.opened_bytes = std::min(kHuge, f.opened_bytes + std::max(0LL, f.part_bytes));
        py::object prolog = original(archive, info);
        try {
            f.part_doctype = xml::declares_doctype(prolog);
        } catch (...) {
            prolog.attr("close")();
            throw;
        }
        prolog.attr("close")();
        r.refusal = verdict(f);
        if (!r.refusal.is_none()) raise(PyExc_ValueError, r.refusal);
    }
    return original(archive, *args, **kwargs);
}

// `value` pickled, or None where it does not pickle or does not unpickle again (an error whose
// constructor wants arguments its `args` lack).
py::object pickled_if_it_travels(py::handle value) {
    py::module_ pickle = import("pickle");
    try {
        py::object data = pickle.attr("dumps")(value);
        pickle.attr("loads")(data);
        return data;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return py::none();
    }
}

// An error that does not travel pickled (urllib's HTTPError holds the open response): its type (by
// reference), its args and its fields, each that travels as it is, every other as None; an OSError's
// errno, strerror and filenames too.  Pickled, or None when even its type cannot travel.
py::object portrait(py::handle error) {
    py::list args;
    for (py::handle arg : py::tuple(error.attr("args"))) {
        py::object data = pickled_if_it_travels(arg);
        args.append(data.is_none() ? py::object(py::none()) : py::reinterpret_borrow<py::object>(arg));
    }
    py::dict fields, os_fields;
    if (py::object own = optional_attr(error, "__dict__"))
        for (auto item : py::dict(own)) fields[item.first] = pickled_if_it_travels(item.second).is_none()
                                                                 ? py::object(py::none())
                                                                 : py::reinterpret_borrow<py::object>(item.second);
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_OSError))
        for (const char* name : {"errno", "strerror", "filename", "filename2"}) {
            py::object value = error.attr(name);
            os_fields[name] = pickled_if_it_travels(value).is_none() ? py::object(py::none()) : value;
        }
    return pickled_if_it_travels(py::make_tuple(py::type::of(error), py::tuple(args), fields, os_fields));
}

// An error made again from its portrait(), or an empty object where its type will not have it.
py::object from_portrait(py::handle data) {
    try {
        py::tuple p = import("pickle").attr("loads")(data);
        py::object type = p[0];
        py::tuple args = p[1];
        if (!PyType_Check(type.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()),
                                                            reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            return {};
        py::object error = type.attr("__new__")(type, *args);
        error.attr("args") = args;
        for (auto item : py::dict(p[3])) error.attr(item.first) = item.second;
        if (py::object own = optional_attr(error, "__dict__")) py::dict(own).attr("update")(p[2]);
        return error;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        return {};
    }
}

// What the reader raised, as the caller will need it: ("error", kind, "module.Type", its text, the
// error pickled or None where it does not travel, its portrait() where it does not).
py::object error_answer(const py::error_already_set& e) {
    py::object error = e.value();
    py::object type = py::type::of(error);
    py::str name = type.attr("__qualname__");
    py::object module = type.attr("__module__");
    if (!py::str("builtins").equal(module)) name = py::str("{}.{}").format(module, name);
    py::object text;
    try {
        text = py::str(error);
    } catch (py::error_already_set& inner) {
        if (!inner.matches(PyExc_Exception)) throw;
        text = py::str("(its text cannot be shown)");
    }
    py::object pickled = pickled_if_it_travels(error);
    return py::make_tuple("error", kind_of(e), name, text, pickled, pickled.is_none() ? portrait(error) : py::none());
}

// Set in a worker that could not go back to its working folder after a reading.
bool folder_lost = false;

// The worker's working folder, kept for the reading and restored after it: a worker may take
// another request, whose relative paths are not this one's.
struct KeepFolder {
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool restored() {
        if (fd < 0 || fchdir(fd) != 0) return false;
        close(std::exchange(fd, -1));
        return true;
    }
    ~KeepFolder() {
        if (fd >= 0) close(fd);
    }
};

// The worker's reading of a request (source kind, source, sheet, working folder), as pandas reads
// it.  Answers ("table", DataFrame, the sheet's title), ("refused", why), ("not one table", type
// name) or error_answer(...); a MemoryError goes on (the worker reports it as its memory's end).
// What it patches and the folder it moves to are put back when it is done.
py::object read_as_pandas(py::handle request) {
    py::tuple req = py::reinterpret_borrow<py::tuple>(request);
    py::object kind = req[0], source = req[1], sheet = req[2], folder = req[3];
    auto reading = std::make_shared<Reading>();
    py::object zipfile = import("zipfile").attr("ZipFile");
    py::object original = zipfile.attr("open");
    zipfile.attr("open") = py::cpp_function(
        [reading, original](py::object self, py::args args, py::kwargs kwargs) {
            return open_judged(*reading, original, self, args, kwargs);
        },
        py::is_method(zipfile));
    KeepFolder here;
    struct Unpatch {
        py::object zipfile, original;
        ~Unpatch() {
            if (PyObject_SetAttrString(zipfile.ptr(), "open", original.ptr()) < 0) PyErr_Clear();
        }
    } unpatch{zipfile, original};
    py::object table, title = sheet;
    try {
        if (!folder.is_none()) import("os").attr("chdir")(folder);  // relative paths as the caller has them
        if (kind.equal(py::str("data"))) source = import("io").attr("BytesIO")(source);
        py::object pd = import("pandas");
        py::object book = pd.attr("ExcelFile")(source);  // what read_excel makes of a source
        // and closes after it, as read_excel does with the one it makes: a worker may read again,
        // and a file left to the collector would warn during that reading.
        try {
            table = pd.attr("read_excel")(book, py::arg("sheet_name") = sheet);
            if (PyIndex_Check(sheet.ptr())) title = book.attr("sheet_names")[sheet];
        } catch (py::error_already_set&) {
            book.attr("close")();
            throw;
        }
        book.attr("close")();
    } catch (py::error_already_set& e) {
        if (!reading->refusal.is_none()) return py::make_tuple("refused", reading->refusal);
        if (!e.matches(PyExc_Exception) || bounded::caused_by_memory(e.value())) throw;
        return error_answer(e);
    }
    if (!reading->refusal.is_none()) return py::make_tuple("refused", reading->refusal);
    if (!py::isinstance(table, import("pandas").attr("DataFrame")))
        return py::make_tuple("not one table", py::type::handle_of(table).attr("__name__"));
    if (!here.restored()) folder_lost = true;  // this worker takes no other request
    return py::make_tuple("table", table, title);
}

// The worker's work: what read_as_pandas answers, and the warnings the reading gave on the way
// [(category, text, file, line), ...], which the caller gives again as a plain reading would.
py::object read_in_worker(py::handle request) {
    py::object warnings = import("warnings");
    py::object recording = warnings.attr("catch_warnings")(py::arg("record") = true);
    py::list caught = recording.attr("__enter__")();
    warnings.attr("simplefilter")("always");  // the caller's filters decide, not the worker's
    py::object answer = read_as_pandas(request);  // what it raises ends the worker
    recording.attr("__exit__")(py::none(), py::none(), py::none());
    py::list given;
    py::object pickle = import("pickle");
    for (py::handle w : caught) {
        py::object category = w.attr("category");
        try {
            pickle.attr("dumps")(category);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
            category = builtin("UserWarning");  // a class the caller could not find
        }
        given.append(py::make_tuple(category, py::str(w.attr("message")), w.attr("filename"), w.attr("lineno")));
    }
    return py::make_tuple(answer, given);
}

// A worker takes another request only after a reading that gave its table (and went back to its
// folder): any other end may have left the reader's modules in a state nobody checked.
bool read_again(py::handle answer) {
    py::object reading = py::reinterpret_borrow<py::tuple>(answer)[0];
    return !folder_lost && py::str("table").equal(py::reinterpret_borrow<py::tuple>(reading)[0]);
}

// A small workbook that every worker reads before its first request, so that what a reading
// touches is its own before a caller waits for it.  Bytes, made once in the helper.
std::string& sample_book() {
    static auto* bytes = new std::string();
    return *bytes;
}

void warm_worker() {
    py::object answer = read_in_worker(py::make_tuple("data", py::bytes(sample_book()), 0, py::none()));
    import("pickle").attr("dumps")(answer, import("pickle").attr("HIGHEST_PROTOCOL"));
}

// The helper process's loop (module function `_serve_reads`): the reader's modules are loaded and
// one small workbook read first, so a worker forked from it starts warm.
py::object serve_reads(const Args& a) {
    int fd = int(as_index(a[0]));
    py::object io = import("io");
    py::object sample = io.attr("BytesIO")();
    py::object book = import("openpyxl").attr("Workbook")();
    book.attr("active").attr("append")(py::make_tuple("k", "v"));
    book.attr("active").attr("append")(py::make_tuple("a", 1.5));
    book.attr("save")(sample);
    sample_book() = std::string(py::bytes(sample.attr("getvalue")()));
    warm_worker();
    // What is loaded now stays out of the collector's walks, so a worker's collections do not
    // touch (and copy) every page it shares with the helper.
    import("gc").attr("freeze")();
    bounded::serve(fd, {read_in_worker, warm_worker, read_again});
    return py::none();
}

// ---- In the caller ----

bounded::Helper& reader() {
    static auto* helper = new bounded::Helper("velmorath.task.utils.layouts.load", "_serve_reads");
    return *helper;
}

// A bound from the environment: a whole number from 1 to `most`, or `fallback` when unset or empty.
long setting(const char* name, long fallback, long most) {
    py::object text = import("os").attr("environ").attr("get")(name);
    if (text.is_none() || !truthy_call(text, "strip")) return fallback;
    try {
        py::object value = builtin("int")(text);
        if (value.attr("__ge__")(1).cast<bool>() && value.attr("__le__")(most).cast<bool>()) return as_index(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    raise(PyExc_ValueError,
          py::str("{} must be a whole number from 1 to {}, not {!r}").format(name, with_commas(most), text));
}

// An open file's bytes, as pandas takes them (from its start when it can seek), copied for the
// worker: no more than kMaxFileBytes of it, judged by verdict().
py::bytes copy_file(const Args& a, const Place& at, py::handle file) {
    py::object seekable = optional_attr(file, "seekable");
    if (seekable && PyObject_IsTrue(seekable().ptr()) > 0) file.attr("seek")(0);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list chunks;
    Facts facts;
    for (SignalCheck check; facts.file_bytes <= kMaxFileBytes; check()) {
        py::object chunk = file.attr("read")(1 << 20);
        if (PyByteArray_Check(chunk.ptr())) chunk = py::bytes(chunk);
        if (!PyBytes_Check(chunk.ptr()))
            fail(a, Kind::Value, at,
                 py::str("the file answers {} where a workbook's bytes are read; a workbook is read from a binary file")
                     .format(py::type::handle_of(chunk).attr("__name__")));
        Py_ssize_t size = PyBytes_GET_SIZE(chunk.ptr());
        if (size == 0) break;
        facts.file_bytes += size;
        chunks.append(chunk);
    }
    if (py::object refused = verdict(facts); !refused.is_none()) fail(a, Kind::Value, at, refused);
    return py::bytes().attr("join")(chunks);
}

// The table of one sheet and the sheet's title, read under the bounds.
struct Read {
    py::object table, title;
};

// Whether a path names one of this process's own descriptors (/dev/stdin, /dev/fd/N,
// /proc/self/fd/N, ...), or anything else of /proc, where each process sees its own: the worker
// would open its own, so the caller opens it and hands the worker its bytes.
bool names_own_files(py::handle path) {
    py::object os = import("os");
    if (truthy_call(os.attr("fsdecode")(path), "__contains__", py::str("://"))) return false;  // a URL
    py::tuple per_process = py::make_tuple("/proc/", "/dev/fd/", "/dev/stdin", "/dev/stdout", "/dev/stderr");
    for (py::object resolved : {os.attr("path").attr("abspath")(path), os.attr("path").attr("realpath")(path)}) {
        py::object text = os.attr("fsdecode")(resolved);
        if (truthy_call(text, "startswith", per_process.attr("__getitem__")(py::slice(0, 2, 1))) ||
            truthy_call(per_process.attr("__getitem__")(py::slice(2, 5, 1)), "__contains__", text))
            return true;
    }
    return false;
}

// A note that names the workbook, on an error of the reader raised as it was.
void add_place_note(py::handle error, const Place& at) {
    error.attr("add_note")(py::str("reading {}, sheet {!r}").format(workbook_name(at.workbook), at.sheet));
}

Read read_bounded(const Args& a, const Place& at, py::handle source, py::handle sheet) {
    py::object os = import("os");
    py::object folder = py::none();
    try {
        folder = os.attr("getcwd")();
    } catch (py::error_already_set& e) {  // a working folder that is gone: absolute paths still read
        if (!e.matches(PyExc_OSError)) throw;
    }
    py::tuple request;
    if (PyUnicode_Check(source.ptr()) || py::isinstance(source, os.attr("PathLike"))) {
        py::object path = os.attr("fspath")(source);
        if (PyUnicode_Check(path.ptr())) path = os.attr("path").attr("expanduser")(path);  // as pandas does, with our HOME
        if (names_own_files(path)) {
            py::object file;
            try {
                file = builtin("open")(path, "rb");
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_OSError)) add_place_note(e.value(), at);
                throw;
            }
            py::object data;
            try {
                data = copy_file(a, at, file);
            } catch (...) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            request = py::make_tuple("data", data, sheet, folder);
        } else {
            request = py::make_tuple("path", path, sheet, folder);
        }
    } else if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr())) {
        fail(a, Kind::Type, at,
             py::str("Expected file path name or file-like object, got {} type").format(py::type::handle_of(source)));
    } else {
        if (!has_attr(source, "read"))
            fail(a, Kind::Value, at,
                 py::str("Invalid file path or buffer object type: {}").format(py::type::handle_of(source)));
        request = py::make_tuple("data", copy_file(a, at, source), sheet, folder);
    }
    try {
        import("pickle").attr("dumps")(sheet);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        fail(a, Kind::Type, at, py::str("a sheet is named by its title or its position, not {!r}").format(sheet), e.value());
    }
    long memory = setting("VELMORATH_WORKBOOK_MEMORY_MIB", kDefaultMemoryMiB, kMostMemoryMiB);
    long cpu = setting("VELMORATH_WORKBOOK_CPU_SECONDS", kDefaultCpuSeconds, kMostCpuSeconds);
    // Processor time bounds the reader; the wall-clock bound is for a source that never answers,
    // wide enough for a machine shared with other work.
    bounded::Limits limits{(long long)memory << 20, cpu, std::min(3 * cpu + 30, bounded::kLongestBound), kMaxAnswerBytes};
    Facts facts;
    facts.limits = limits;
    facts.ended = reader().run(request, limits);
    if (py::object refused = verdict(facts); !refused.is_none()) fail(a, refusal_kind(facts), at, refused);
    const bounded::Outcome& out = *facts.ended;
    py::tuple answer = py::reinterpret_borrow<py::tuple>(out.answer[py::int_(0)]);
    for (py::handle w : py::list(out.answer[py::int_(1)])) {
        py::tuple given = py::reinterpret_borrow<py::tuple>(w);
        import("warnings").attr("warn_explicit")(given[1], given[0], given[2], given[3]);
    }
    std::string what = py::str(answer[0]);
    if (what == "table") return {answer[1], answer[2]};
    if (what == "refused") fail(a, Kind::Value, at, answer[1]);
    if (what == "not one table")
        fail(a, Kind::Attribute, at,
             py::str("reading sheet_name={!r} gives a {} of tables, not one table ('{}' object has no attribute 'iloc')")
                 .format(sheet, answer[1], answer[1]));
    // What the reader raised.  Its own error object comes along, as the cause: pickled, or made
    // again from its type and fields where it does not pickle.
    int kind = answer[1].cast<int>();
    py::object name = answer[2], text = answer[3], error = py::none();
    if (!answer[4].is_none()) {
        try {
            error = import("pickle").attr("loads")(answer[4]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    } else if (!answer[5].is_none()) {
        if (py::object made = from_portrait(answer[5])) error = made;
    }
    py::object cause = error.is_none() ? py::object() : error;
    // pandas says ValueError ("Worksheet named 'x' not found", "Worksheet index 2 is invalid") or,
    // for a position below the first, IndexError, for a sheet the workbook lacks.
    bool no_sheet = (kind == int(Kind::Value) && (PyIndex_Check(sheet.ptr()) || PyUnicode_Check(sheet.ptr())) &&
                     truthy_call(text, "__contains__", py::str("orksheet"))) ||
                    (kind == int(Kind::Index) && PyIndex_Check(sheet.ptr()));
    if (no_sheet) fail(a, Kind(kind), at, py::str("the workbook has no such sheet ({})").format(text), cause);
    if (kind >= 0) fail(a, Kind(kind), at, py::str("the reader failed ({}: {})").format(name, text), cause);
    // Any other kind (a missing file, a damaged archive or XML) is raised as the reader raised it,
    // with a note that names the workbook; a plain WorkbookError where it could not travel.
    if (!error.is_none()) {
        add_place_note(error, at);
        PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
        throw py::error_already_set();
    }
    fail(a, Kind::Any, at, py::str("the reader failed ({}: {})").format(name, text));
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
    Place at{py::reinterpret_borrow<py::object>(path), py::reinterpret_borrow<py::object>(sheet)};
    auto [table, title] = read_bounded(a, at, path, sheet);
    at.sheet = title;
    long width = as_index(table.attr("shape")[py::int_(1)]);
    auto column = [&](py::handle position) {
        try {
            return py::list(table.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_IndexError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            at.column = PyIndex_Check(position.ptr()) ? as_index(position) : -1;
            if (at.column < 0 && PyIndex_Check(position.ptr())) at.column += width;
            fail(a, Kind(kind_of(e)), at, py::str("the sheet has no column {!r} (it has {})").format(position, width), e.value());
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
    // The bound of memory keeps the kind a reading that runs out of memory raises.
    m.attr("WorkbookMemoryError") = new_class(
        m, "WorkbookMemoryError", py::make_tuple(m.attr("WorkbookValueError"), builtin("MemoryError")), [](ClassBody&) {});
    py::object str = builtin("str"), int_ = builtin("int"), dict = builtin("dict");
    def(m, {"_serve_reads", {p("fd")}, "The helper process's loop of bounded workbook readings (started by the module itself)."},
        serve_reads);
    def(m,
        {"read_xlsx_to_dict",
         {p("filepath").a(str), p("key_col").a(int_).d(0), p("value_col").a(int_).d(4), p("sheet_name").a(str).d(0)},
         kReadDoc, "", dict},
        read_xlsx_to_dict);
    def(m, {"load_layout_from_xlsx", {p("qubit_info"), p("coupler_info"), p("pad_info")}, kLoadDoc},
        load_layout);
}

}  // namespace vm::mod::task::utils::layouts::load
