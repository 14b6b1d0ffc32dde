#include "velmorath/task/mcp/service.h"

#include "support/pyexpr.h"

#include <cmath>
#include <csignal>
#include <stdexcept>

namespace vm::mod::task::mcp::service {
namespace {

constexpr std::size_t kShownLength = 40;
// The exit statuses a shell gives a program that Ctrl+C (SIGINT), SIGTERM or SIGHUP ended.
constexpr int kSigintStatus = 130;
constexpr int kSigtermStatus = 143;
constexpr int kSighupStatus = 129;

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

int status_of(int signum) {
    return signum == SIGTERM ? kSigtermStatus : signum == SIGHUP ? kSighupStatus : kSigintStatus;
}

// How a line names the signal that asked for the stop (Ctrl+C needs no name), and what a
// second one does.
std::string named(int signum) {
    return signum == SIGTERM ? "SIGTERM: " : signum == SIGHUP ? "SIGHUP: " : "";
}
std::string second(int signum) {
    return signum == SIGINT ? "Ctrl+C again stops at once" : "a second signal stops at once";
}

// What the stop still waits for once no call runs, or "" when serving may end now.
std::string clients_awaited(const py::object& ending) {
    py::object left = ending.attr("waits_for")();
    if (left.is_none()) return "";
    auto seconds = [](const py::object& value) {
        return std::to_string(static_cast<long long>(std::ceil(value.cast<double>())));
    };
    return "stopping once the clients being served have closed their sessions or been quiet for " +
           seconds(ending.attr("QUIET")) + " s, at most " + seconds(left) + " s";
}

// The service's stop while it loads and serves (the one `serve` hands to the service), or null.
py::object* held = nullptr;

// Serves `mcp` under the held `ending` and ends the command as the signal that stopped it asks.
void serve_until_stopped(const py::object& ending, const py::object& mcp, const py::dict& options) {
    // A signal that came while the service loaded: it ends now, as an idle one would.
    if (pyexpr::truthy(ending.attr("asked"))) {
        py::object by = ending.attr("by");
        import("sys").attr("exit")(status_of(by.is_none() ? SIGINT : by.cast<int>()));
    }
    mcp.attr("ending") = ending;
    mcp.attr("run")(**options);
    py::object by = ending.attr("by");
    if (by.is_none()) return;
    if (by.cast<int>() != SIGINT) import("sys").attr("exit")(status_of(by.cast<int>()));
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// `with ending.taking_signals(...)`: the first signal asks for the stop, saying what the stop
// waits for (the calls that run on; else the clients being served; an idle service ends without
// a word, and so does one that still loads), and once those calls have answered, what it still
// waits for; a second signal ends the process at once.  The lines are said in the main thread,
// between two steps of whatever it does (the first two), or in a call's worker thread.
py::object taking_signals(const py::object& ending) {
    py::object announce = make_function({"announce", {p("signum")}}, [ending](const Args& a) -> py::object {
        int signum = a[0].cast<int>();
        py::list running = ending.attr("running")();
        std::string waits;
        if (!running.empty())
            waits = "stopping once " + listed(running) + (running.size() == 1 ? " has" : " have") + " answered";
        else
            waits = clients_awaited(ending);
        if (!waits.empty()) say("velmorath: " + named(signum) + waits + "; " + second(signum));
        return py::none();
    });
    py::object at_once = make_function({"at_once", {p("signum")}}, [ending](const Args& a) -> py::object {
        py::list running = ending.attr("running")();
        bool one = running.size() == 1;
        if (!running.empty())
            say("velmorath: stopped at once while " + listed(running) + (one ? " was" : " were") + " running; " +
                (one ? "its answer is" : "their answers are") + " lost");
        end_at_once(status_of(a[0].cast<int>()));
    });
    py::object settled = make_function({"settled", {}}, [ending](const Args&) -> py::object {
        std::string waits = clients_awaited(ending);
        py::object by = ending.attr("by");
        int signum = by.is_none() ? SIGINT : by.cast<int>();
        if (!waits.empty()) say("velmorath: the calls have answered; " + waits + "; " + second(signum));
        return py::none();
    });
    return ending.attr("taking_signals")(announce, at_once, py::arg("settled") = settled);
}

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
    try {
        // The stop is taken from the start: a signal while the tools load is noted (a
        // KeyboardInterrupt raised in the middle of the imports may meet code that swallows it,
        // and the service would then serve as if nobody had asked), a second ends at once.
        py::object ending = import_from("kelvamcp.stopping", "Stop")();
        held = &ending;
        struct Forget {
            ~Forget() { held = nullptr; }
        } forget;
        run_with(taking_signals(ending), [&] {
            try {
                limit("work_limit", kDefaultWorkLimit);
                limit("sample_limit", kDefaultSampleLimit);
            } catch (const py::value_error& e) {
                leave(e.what(), 1);
            }
            say_data_folder();
            serve();
            return py::none();
        });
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
    if (held) {
        serve_until_stopped(*held, mcp, options);
        return;
    }
    py::object ending = mcp.attr("ending");
    run_with(taking_signals(ending), [&] {
        serve_until_stopped(ending, mcp, options);
        return py::none();
    });
}

}  // namespace vm::mod::task::mcp::service
