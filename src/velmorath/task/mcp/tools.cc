// The MCP face of the package: the service object `mcp`, built from "tools.yaml", with `info`
// and one tool per experiment.  An experiment tool silences standard output, runs its tool
// function and answers the record id as text.  Served over HTTP by `velmorath mcp`; run as the
// main program it serves over standard input/output and logs to "mcp_server.log".
//
// Experiment tools run one at a time: the framework runs each call in a worker thread, and a
// call replaces process-wide state (sys.stdout, the template's module variables, the restore
// lists of the client's Recipe class), so overlapping calls would silence each other's output
// for good and submit each other's parameters.  One lock per service covers silencing and call.
// A call waits for that lock in its worker thread, where the client's cancellation cannot reach
// it; so it waits in short steps and gives up, before any task or configuration write, once the
// framework's flag says its client cancelled.  A call that holds the lock runs to its end.
//
// The tools are the service's door to the lab, so every call's parameters are checked before the
// tool function runs, that is before any task or configuration write: qubit names must be elements
// of the chip, lists non-empty, frequencies, durations and amplitudes finite numbers (durations not
// negative), and the size of the work (sweep points x qubits x repeats) within the option
// `work_limit`.  A refusal is a ValueError that names the parameter; the service goes on.
#include "support/generator.h"

#include <climits>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vm::mod::task::mcp::tools {

// suppress_stdout's body: the null device is standard output while the `with` block runs.  The
// file opened here is the one closed afterwards, whatever sys.stdout has become meanwhile, and
// the kept object is put back even when the block raised.
PyGen<> suppress_stdout_body() {
    py::object sys = import("sys");
    py::object kept = sys.attr("stdout");
    py::object devnull = builtin("open")(import("os").attr("devnull"), "w");
    sys.attr("stdout") = devnull;
    try {
        co_yield py::none();
    } catch (py::error_already_set&) {
        sys.attr("stdout") = kept;
        devnull.attr("close")();
        throw;
    }
    sys.attr("stdout") = kept;
    devnull.attr("close")();
}

// `with cm: return body()`, with the statement's semantics: __exit__ sees the error and may
// swallow it (the answer is then None).
py::object run_with(const py::object& cm, const std::function<py::object()>& body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        py::object swallowed = exit(e.type(), e.value(), trace);
        if (!py::bool_(swallowed)) throw;
        return py::none();
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// How long a call waits for the experiment lock before it looks at its cancellation flag again.
constexpr double kCancelPoll = 0.05;

// Takes `lock` unless `cancelled` is set first (also when both happen at once); answers whether
// the lock is held.
bool acquire_unless_cancelled(const py::object& lock, const py::object& cancelled) {
    py::object acquire = lock.attr("acquire"), is_set = cancelled.attr("is_set");
    while (!acquire(true, kCancelPoll).cast<bool>())
        if (is_set().cast<bool>()) return false;
    if (!is_set().cast<bool>()) return true;
    lock.attr("release")();
    return false;
}

// `body()` with `lock` held, unless the client of the running tool call cancels it while it waits.
py::object run_locked(const py::object& lock, const std::function<py::object()>& body) {
    py::object cancelled = import_from("kelvamcp", "cancel_event")();
    if (!acquire_unless_cancelled(lock, cancelled))
        throw std::runtime_error("the call was cancelled by its client before it started");
    py::object result;
    try {
        result = body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Checks of a call's parameters

constexpr long long kDefaultWorkLimit = 100000;
constexpr std::size_t kShownLength = 40;

// A value as a message shows it: repr, cut short when it is long.
std::string shown(py::handle value) {
    std::string text = py::repr(value).cast<std::string>();
    if (text.size() > kShownLength) text = text.substr(0, kShownLength) + "...";
    return text;
}

[[noreturn]] void refuse(const std::string& param, const std::string& message) {
    throw py::value_error(param + ": " + message);
}

// An integer parameter, clamped to the range of long long (the schema gives Python ints).
long long as_count(py::handle value) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return n;
}

enum class Sign { Any, NotNegative, Positive, NonZero };

// A real number that must be finite (and of the sign asked for); `what` says what it is.
double check_number(const std::string& param, py::handle value, const char* what, Sign sign = Sign::Any) {
    double x = PyFloat_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        x = NAN;
    }
    const char* rule = nullptr;
    if (!std::isfinite(x)) rule = "a finite number";
    else if (sign == Sign::NotNegative && x < 0) rule = "a number not below 0";
    else if (sign == Sign::Positive && !(x > 0)) rule = "a number above 0";
    else if (sign == Sign::NonZero && x == 0) rule = "a number other than 0";
    if (rule) refuse(param, std::string(what) + " must be " + rule + ", not " + shown(value));
    return x;
}

// A non-empty list of numbers, each checked like check_number; answers its length.  `item` names
// one element ("amplitude").
long long check_points(const std::string& param, py::handle values, const std::string& item, Sign sign = Sign::Any) {
    if (!PyList_Check(values.ptr())) refuse(param, "must be a list of numbers");
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n == 0) refuse(param, "must list at least one " + item);
    std::string what = (std::string("aeiou").find(item[0]) != std::string::npos ? "an " : "a ") + item;
    for (Py_ssize_t i = 0; i < n; ++i)
        check_number(param + "[" + std::to_string(i) + "]", PyList_GET_ITEM(values.ptr(), i), what.c_str(), sign);
    return n;
}

bool plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0 || n > 64) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// A non-empty list of names of the chip's elements (top-level entries of the measurement server's
// configuration that have channels); answers its length.
long long check_qubits(const std::string& param, py::handle names) {
    if (!PyList_Check(names.ptr())) refuse(param, "must be a list of qubit names");
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    if (n == 0) refuse(param, "must name at least one qubit");
    py::object client = import_from("orbel.app", "login")();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle name = PyList_GET_ITEM(names.ptr(), i);
        bool known = false;
        if (plain_name(name)) {
            py::object entry = client.attr("query")(name);
            known = PyDict_Check(entry.ptr()) && entry.contains("channel");
        }
        if (!known) refuse(param, shown(name) + " is not an element of the chip");
    }
    return n;
}

// The work of a call: sweep points x qubits x repeats, against the option `work_limit`.  Counted
// in Python integers, so no count is too large to say.
void check_work(const std::string& param, py::object points, long long qubits, long long repeats = 1) {
    py::object get_config_value = import_from("velmorath.task.orbel.lib.config", "get_config_value");
    py::object configured = get_config_value("work_limit", builtin("int"), "mcp");
    py::object limit = configured.is_none() ? py::int_(kDefaultWorkLimit) : configured;
    py::object work = points * py::int_(qubits) * py::int_(std::max(1LL, repeats));
    if (!work.attr("__gt__")(limit).cast<bool>()) return;
    refuse(param, "this call would build " + py::str(work).cast<std::string>() +
                      " units of work (sweep points x qubits x repeats), above the limit of " +
                      py::str(limit).cast<std::string>() + " (option work_limit)");
}

py::object count(long long n) { return py::int_(n); }

using Check = std::function<void(const Args&)>;

// Checks of each experiment tool, by the positions of its parameters.
Check check_for(const std::string& tool) {
    if (tool == "s21")
        return [](const Args& a) {
            long long q = check_qubits("qubits_use", a[0]);
            check_number("frequency_start", a[1], "a frequency");
            check_number("frequency_end", a[2], "a frequency");
            long long n = as_count(a[3]);
            if (n < 1) refuse("frequency_sample_num", "must be at least 1, not " + shown(a[3]));
            check_work("frequency_sample_num", py::reinterpret_borrow<py::object>(a[3]), q);
        };
    if (tool == "rabi")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            long long n = check_points("drive_amp", a[1], "amplitude");
            check_number("width", a[2], "a width", Sign::NotNegative);
            check_work("drive_amp", count(n), q);
        };
    if (tool == "ramsey")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            double delta = check_number("delta", a[1], "a detuning", Sign::NonZero);
            double delay = check_number("delay", a[2], "a duration", Sign::Positive);
            long long scale = as_count(a[4]);
            if (scale < 1) refuse("scale", "must be at least 1, not " + shown(a[4]));
            // The delays run from 0 to `delay` in steps of 1 / (|delta| * scale).
            double points = std::ceil(delay * std::fabs(delta) * double(scale));
            if (!std::isfinite(points)) refuse("delay", "this call would build more units of work than can be counted");
            check_work("delay", py::reinterpret_steal<py::object>(PyLong_FromDouble(points)), q);
        };
    if (tool == "t1")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            long long n = check_points("delay", a[1], "duration", Sign::NotNegative);
            check_work("delay", count(n), q);
        };
    if (tool == "spectrum")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            long long n = check_points("freq", a[1], "frequency");
            check_number("drive_amp", a[2], "an amplitude");
            check_number("duration", a[3], "a duration", Sign::NotNegative);
            check_work("freq", count(n), q);
        };
    if (tool == "spectrum_2d")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            check_number("drive_amp", a[1], "an amplitude");
            check_number("duration", a[2], "a duration", Sign::NotNegative);
            long long nf = check_points("freq", a[3], "frequency");
            long long nb = check_points("bias", a[4], "bias");
            check_work("freq", count(nf) * count(nb), q);
        };
    if (tool == "s21vsflux")
        return [](const Args& a) {
            long long q = check_qubits("qubits_scan", a[0]);
            if (!a[1].is_none()) q = std::max(q, check_qubits("qubits_read", a[1]));
            // Without frequencies the template itself refuses the call, before any task.
            long long nf = a[2].is_none() ? 1 : check_points("freq", a[2], "frequency");
            long long nb = a[3].is_none() ? 1 : check_points("read_bias", a[3], "bias");
            check_work("freq", count(nf) * count(nb), q);
        };
    if (tool == "drag")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            long long nl = check_points("lamb", a[1], "DRAG coefficient offset");
            long long repeats = as_count(a[3]);
            if (!PyList_Check(a[4].ptr()) || PyList_GET_SIZE(a[4].ptr()) == 0)
                refuse("pulsePair", "must list at least one pulse-pair form");
            long long pairs = PyList_GET_SIZE(a[4].ptr());
            check_work("N_repeat", count(nl) * count(pairs), q, repeats);
        };
    if (tool == "powershift")
        return [](const Args& a) {
            long long q = check_qubits("qubits", a[0]);
            long long np_ = check_points("power", a[1], "amplitude");
            long long nf = check_points("freq", a[2], "frequency");
            check_work("freq", count(np_) * count(nf), q);
        };
    // singleshot, opt_pipulse, delta: fixed sweeps; only the qubits are the caller's.
    return [](const Args& a) { check_qubits("qubits", a[0]); };
}

// One parameter of an MCP tool and the keyword under which the tool function receives it.
struct ToolParam {
    Param param;
    const char* keyword;
};

// Registers an experiment tool: `name(<params>)` calls the tool function bound as `target` with
// every parameter by keyword and plot=True, under the lock and with standard output silenced,
// and answers str() of the record id.
void def_experiment_tool(py::module_& m, const py::object& lock, const char* name, const char* target,
                         std::vector<ToolParam> tool_params) {
    std::vector<Param> params;
    std::vector<py::object> keywords;
    for (ToolParam& tp : tool_params) {
        keywords.emplace_back(py::str(tp.keyword));
        params.push_back(std::move(tp.param));
    }
    std::string target_name = target;
    Check check = check_for(name);
    Impl impl = [lock, keywords, target_name, check](const Args& a) -> py::object {
        check(a);
        py::dict kw;
        for (std::size_t i = 0; i < keywords.size(); ++i) kw[keywords[i]] = a[i];
        kw["plot"] = py::bool_(true);
        py::object tool_function = a.global(target_name.c_str());
        py::object suppress = a.global("suppress_stdout");
        py::object result =
            run_locked(lock, [&] { return run_with(suppress(), [&] { return tool_function(**kw); }); });
        return py::str(result);
    };
    py::object fn = make_function({name, std::move(params)}, std::move(impl), m.attr("__dict__"));
    m.attr(name) = m.attr("mcp").attr("tool")(fn);
}

void build(py::module_& m) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("contextmanager") = import_from("contextlib", "contextmanager");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("Field") = import_from("pydantic", "Field");
    m.attr("YAMLMCP") = import_from("kelvamcp", "YAMLMCP");

    // The tool layer, and with it every experiment template, loads with the first of these.
    for (const char* name : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot",
                             "drag", "opt_pipulse", "powershift", "delta"}) {
        std::string bound = std::string("orbel_") + name;
        m.attr(bound.c_str()) = import_from("velmorath.task.orbel.tools", name);
    }

    m.attr("resources") = import_from("importlib", "resources");
    m.attr("yaml_path") = m.attr("resources").attr("files")("velmorath.task.mcp") / py::str("tools.yaml");
    m.attr("mcp") = m.attr("YAMLMCP")(py::arg("yaml_path") = m.attr("yaml_path"));

    def_generator(m, {"suppress_stdout", {}, R"(上下文管理器：临时抑制stdout输出)"}, suppress_stdout_body);
    m.attr("suppress_stdout") = m.attr("contextmanager")(m.attr("suppress_stdout"));

    py::object lock = import("threading").attr("Lock")();
    py::object list_ = builtin("list"), str_ = builtin("str"), float_ = builtin("float"), int_ = builtin("int"),
               bool_ = builtin("bool");
    py::object list_str = list_[str_], list_float = list_[float_], list_int = list_[int_];
    auto qubits = [&](const char* first, const char* second) {
        py::list names;
        names.append(py::str(first));
        names.append(py::str(second));
        return p("qubits").a(list_str).d(names);
    };
    auto pair = [](py::object a, py::object b) {
        py::list out;
        out.append(std::move(a));
        out.append(std::move(b));
        return out;
    };
    auto freq_range = [&] { return pair(py::float_(-100000000.0), py::float_(100000000.0)); };

    def(m, {"info", {p("name").a(str_)}, nullptr, "", str_},
        [](const Args& a) { return py::str("Hello, ") + py::str(a[0]); });
    m.attr("info") = m.attr("mcp").attr("tool")(m.attr("info"));

    {
        py::list names;
        names.append(py::str("Q0"));
        names.append(py::str("Q1"));
        def_experiment_tool(m, lock, "s21", "orbel_s21",
                            {{p("qubits_use").a(list_str).d(names), "qubits_use"},
                             {p("frequency_start").a(float_).d(py::float_(-40000000.0)), "frequency_start"},
                             {p("frequency_end").a(float_).d(py::float_(40000000.0)), "frequency_end"},
                             {p("frequency_sample_num").a(int_).d(py::int_(101)), "sample_num"}});
    }
    def_experiment_tool(m, lock, "rabi", "orbel_rabi",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(list_float).d(pair(py::float_(0.01), py::float_(0.1))), "drive_amp"},
                         {p("width").a(float_).d(py::float_(3e-08)), "width"}});
    def_experiment_tool(m, lock, "ramsey", "orbel_ramsey",
                        {{qubits("Q0", "Q2"), "qubits"},
                         {p("delta").a(float_).d(py::float_(20000000.0)), "delta"},
                         {p("delay").a(float_).d(py::float_(1e-05)), "delay"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("scale").a(int_).d(py::int_(15)), "scale"}});
    def_experiment_tool(m, lock, "t1", "orbel_t1",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("delay").a(list_float).d(pair(py::int_(0), py::float_(0.0001))), "delay"}});
    def_experiment_tool(m, lock, "spectrum", "orbel_spectrum",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("from_idle").a(bool_).d(py::bool_(true)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"},
                         {p("signal").a(str_).d(py::str("population")), "signal"},
                         {p("build_dependencies").a(bool_).d(py::bool_(false)), "build_dependencies"}});
    def_experiment_tool(m, lock, "spectrum_2d", "orbel_spectrum_2d",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("bias").a(list_float).d(pair(py::float_(-0.1), py::float_(0.1))), "bias"},
                         {p("from_idle").a(bool_).d(py::bool_(false)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"}});
    {
        py::list scan;
        scan.append(py::str("Q0"));
        scan.append(py::str("Q1"));
        def_experiment_tool(m, lock, "s21vsflux", "orbel_s21vsflux",
                            {{p("qubits_scan").a(list_str).d(scan), "qubits_scan"},
                             {p("qubits_read").a(list_str).d(py::none()), "qubits_read"},
                             {p("freq").a(list_float).d(py::none()), "freq"},
                             {p("read_bias").a(list_float).d(py::none()), "read_bias"}});
    }
    def_experiment_tool(m, lock, "singleshot", "orbel_singleshot",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, "drag", "orbel_drag",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("lamb").a(list_float).d(pair(py::float_(-0.5), py::float_(0.5))), "lamb"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("N_repeat").a(int_).d(py::int_(1)), "N_repeat"},
                         {p("pulsePair").a(list_int).d(pair(py::int_(0), py::int_(1))), "pulsePair"}});
    def_experiment_tool(m, lock, "opt_pipulse", "orbel_opt_pipulse",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, "powershift", "orbel_powershift",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("power").a(list_float).d(pair(py::int_(-20), py::int_(0))), "power"},
                         {p("freq").a(list_float).d(freq_range()), "freq"}});
    def_experiment_tool(m, lock, "delta", "orbel_delta",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
}

void serve_stdio(py::module_& m) {
    m.attr("logging") = import("logging");
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")(py::arg("filename") = "mcp_server.log", py::arg("level") = logging.attr("INFO"),
                                py::arg("format") = "%(asctime)s - %(levelname)s - %(message)s");
    logging.attr("info")("启动MCP服务...");
    m.attr("mcp").attr("run")(py::arg("transport") = "stdio");
}

void exec(py::module_& m) {
    bool as_main = py::str(m.attr("__name__")).equal(py::str("__main__"));
    if (!as_main) {
        build(m);
        return;
    }
    // On standard input/output the wire is standard output: what the templates print while they
    // load ("drag 1", ...) goes to standard error instead.
    py::object sys = import("sys");
    py::object kept = sys.attr("stdout");
    sys.attr("stdout") = sys.attr("stderr");
    try {
        build(m);
    } catch (...) {
        sys.attr("stdout") = kept;
        throw;
    }
    sys.attr("stdout") = kept;
    serve_stdio(m);
}

}  // namespace vm::mod::task::mcp::tools
