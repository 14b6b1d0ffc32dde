#include "velmorath/task/mcp/service.h"

#include "support/pyexpr.h"

#include <csignal>
#include <stdexcept>
#include <utility>

namespace vm::mod::task::mcp::service {
namespace {

constexpr std::size_t kShownLength = 40;
// The exit statuses a shell gives a program that Ctrl+C (SIGINT) or SIGTERM ended.
constexpr int kSigintStatus = 130;
constexpr int kSigtermStatus = 143;

constexpr const char* kNoWorkflowTree =
    "the workflow tree (package 'utils') is not on the module search path; set the option `code` "
    "(environment variable ZUZAR_CODE, or `code` in zuzar.ini) to the folder that holds it";

// Where the option `option` of the `mcp` command is set, for a message.
std::string where_set(const std::string& option) {
    std::string upper;
    for (char c : option) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return "environment variable ZUZAR_MCP_" + upper + " or ZUZAR_" + upper + ", or `" + option + "` in zuzar.ini";
}

// Whether `e` says that the workflow tree (the package `utils`) cannot be imported.
bool workflow_tree_missing(const py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) return false;
    py::object name = e.value().attr("name");
    return PyUnicode_Check(name.ptr()) &&
           (name.equal(py::str("utils")) || py::bool_(name.attr("startswith")("utils.")));
}

// Says `message` on standard error as the command's one line and ends the process with `status`.
[[noreturn]] void leave(const std::string& message, int status) {
    py::object sys = import("sys");
    pyprint("velmorath: " + message, py::arg("file") = sys.attr("stderr"));
    sys.attr("exit")(status);
    throw std::logic_error("sys.exit returned");
}

// Ends the process now with `status`, threads and all: a call running in its worker thread
// cannot be stopped, and the interpreter's own end would wait for it.  The log's last lines are
// written and standard output and error flushed first; the exit functions do not run, and
// nothing else needs them: the lab's worker processes end when their pipes close with this one.
[[noreturn]] void end_at_once(int status) {
    try {
        import("logging").attr("shutdown")();
    } catch (py::error_already_set&) {
    }
    py::object sys = import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        // Ending at once: nothing a stream raises (an interrupt in its flush included) stops it.
        try {
            if (py::object flush = stream.is_none() ? py::object() : optional_attr(stream, "flush")) flush();
        } catch (py::error_already_set&) {
        }
    }
    import("os").attr("_exit")(status);
    throw std::logic_error("os._exit returned");
}

// The names of the tools in `running`, as a sentence lists them.
std::string listed(const py::list& running) {
    std::string names;
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (i > 0) names += i + 1 == running.size() ? " and " : ", ";
        names += py::str(running[i]).cast<std::string>();
    }
    return names;
}

// Says `line` on standard error, below Python's buffered stream: the handler that says it may run
// while the main thread is inside a write to sys.stderr (a log line), which a second write from
// the same thread would refuse as reentrant.
void say(const std::string& line) {
    try {
        import("os").attr("write")(2, py::bytes(line + "\n"));
    } catch (py::error_already_set&) {  // standard error closed: nobody to tell
    }
}

// Says where the records of the calls go: on the simulated measurement server, its data folder
// (ORBEL_DATA_DIR, read by the server at each call; the service's environment is what counts, and
// an MCP client that starts the service may not pass its own on).  A measurement client without
// a data folder of its own is not named.
void say_data_folder() {
    py::object data_dir;
    try {
        data_dir = import_from("orbel.server", "data_dir");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    py::object folder = data_dir().attr("resolve")();
    pyprint("velmorath: records are stored in the data folder " + py::str(folder).cast<std::string>() +
                " (ORBEL_DATA_DIR)",
            py::arg("file") = import("sys").attr("stderr"), py::arg("flush") = true);
}

// The signal (SIGINT or SIGTERM) that asked for the stop while the service was still loading,
// or 0.  A handler that only notes the signal cannot be lost: a KeyboardInterrupt raised in the
// middle of the imports may meet code that swallows it (the import system's own callbacks report
// it as "ignored" and go on), and the service would then start serving as if nobody had asked.
int asked_while_loading = 0;

int status_of(int signum) { return signum == SIGTERM ? kSigtermStatus : kSigintStatus; }

// Holds SIGINT and SIGTERM while the service loads (in the main thread; elsewhere it does
// nothing): the first is noted, a second ends the process at once, as it would once serving.
// Destroyed, it puts back the handlers that were there.
class HeldWhileLoading {
public:
    HeldWhileLoading() {
        asked_while_loading = 0;
        py::object threading = import("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        signal_ = import("signal");
        py::object note = make_function({"note", {p("signum"), p("frame")}}, [](const Args& a) -> py::object {
            int signum = a[0].cast<int>();
            if (asked_while_loading == 0) {
                asked_while_loading = signum;
                return py::none();
            }
            end_at_once(status_of(signum));
        });
        for (const char* name : {"SIGINT", "SIGTERM"}) {
            py::object signum = signal_.attr(name);
            kept_.append(py::make_tuple(signum, signal_.attr("signal")(signum, note)));
        }
    }
    HeldWhileLoading(const HeldWhileLoading&) = delete;
    HeldWhileLoading& operator=(const HeldWhileLoading&) = delete;
    ~HeldWhileLoading() { put_back(); }

    void put_back() {
        if (!signal_) return;
        py::error_scope keep;  // may run while an error is on its way
        for (py::handle pair : kept_) {
            if (PyObject_CallMethod(signal_.ptr(), "signal", "OO", PyTuple_GET_ITEM(pair.ptr(), 0),
                                    PyTuple_GET_ITEM(pair.ptr(), 1)) == nullptr)
                PyErr_Clear();
        }
        signal_ = py::object();
    }

private:
    py::object signal_;
    py::list kept_;
};

HeldWhileLoading* holding = nullptr;

}  // namespace

std::string shown(py::handle value) {
    std::string text = pyexpr::utf8_escaped(py::repr(value));
    if (text.size() > kShownLength) {
        std::size_t cut = kShownLength;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        text = text.substr(0, cut) + "...";
    }
    return text;
}

py::object limit(const char* option, long long fallback) {
    py::object get_config_value = import_from("velmorath.task.orbel.lib.config", "get_config_value");
    py::object text = get_config_value(option, builtin("str"), "mcp");
    if (text.is_none()) return py::int_(fallback);
    PyObject* number = PyNumber_Long(text.ptr());
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
    }
    py::object value = py::reinterpret_steal<py::object>(number);
    if (!value || pyexpr::compare(value, py::int_(1), Py_LT))
        throw py::value_error("the option `" + std::string(option) + "` (" + where_set(option) +
                              ") must be a whole number of at least 1, not " + shown(text));
    return value;
}

void run(const std::function<void()>& serve) {
    HeldWhileLoading held;
    holding = &held;
    struct Forget {
        ~Forget() { holding = nullptr; }
    } forget;
    try {
        try {
            limit("work_limit", kDefaultWorkLimit);
            limit("sample_limit", kDefaultSampleLimit);
        } catch (const py::value_error& e) {
            leave(e.what(), 1);
        }
        say_data_folder();
        serve();
    } catch (py::error_already_set& e) {
        // The command's own end: no traceback, the status a shell gives a program Ctrl+C stopped.
        if (e.matches(PyExc_KeyboardInterrupt)) import("sys").attr("exit")(kSigintStatus);
        if (workflow_tree_missing(e)) leave(kNoWorkflowTree, 1);
        throw;
    }
}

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

void serve(const py::object& mcp, const py::dict& options) {
    // The service's stop (kelvamcp's) owns what a signal asks; here only what the command says
    // and how it ends.  Both run in the main thread, between two steps of the event loop.
    // Loaded: a signal that came meanwhile ends the service now, as it would an idle one.
    if (holding) holding->put_back();
    if (asked_while_loading) import("sys").attr("exit")(status_of(std::exchange(asked_while_loading, 0)));
    py::object ending = mcp.attr("ending");
    py::object sigterm = import("signal").attr("SIGTERM");
    auto by_sigterm = [sigterm](const py::object& signum) { return signum.equal(sigterm); };
    // The service says why it does not end at once, and what a second signal would cost; an idle
    // service ends without a word.
    py::object announce = make_function({"announce", {p("signum")}}, [ending, by_sigterm](const Args& a) -> py::object {
        py::list running = ending.attr("running")();
        if (running.empty()) return py::none();
        bool one = running.size() == 1;
        bool term = by_sigterm(a[0]);
        say(std::string("velmorath: ") + (term ? "SIGTERM: " : "") + "stopping once " + listed(running) +
            (one ? " has" : " have") + " answered; " + (term ? "a second signal" : "Ctrl+C again") + " stops at once");
        return py::none();
    });
    py::object at_once = make_function({"at_once", {p("signum")}}, [ending, by_sigterm](const Args& a) -> py::object {
        py::list running = ending.attr("running")();
        bool one = running.size() == 1;
        if (!running.empty())
            say("velmorath: stopped at once while " + listed(running) + (one ? " was" : " were") + " running; " +
                (one ? "its answer is" : "their answers are") + " lost");
        end_at_once(by_sigterm(a[0]) ? kSigtermStatus : kSigintStatus);
    });
    run_with(ending.attr("taking_signals")(announce, at_once), [&] { return mcp.attr("run")(**options); });
    py::object by = ending.attr("by");
    if (by.is_none()) return;
    if (by_sigterm(by)) import("sys").attr("exit")(kSigtermStatus);
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

}  // namespace vm::mod::task::mcp::service
