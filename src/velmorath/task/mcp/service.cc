#include "velmorath/task/mcp/service.h"

#include "support/pyexpr.h"

#include <memory>
#include <stdexcept>

namespace vm::mod::task::mcp::service {
namespace {

constexpr std::size_t kShownLength = 40;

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

// Ends the process now with `status`, after the exit functions (the log file's last lines, the
// lab's worker processes) and with standard output and error flushed; threads are not waited for.
[[noreturn]] void end_at_once(int status) {
    import("atexit").attr("_run_exitfuncs")();
    py::object sys = import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = sys.attr(name);
        if (!stream.is_none() && py::hasattr(stream, "flush")) {
            try {
                stream.attr("flush")();
            } catch (py::error_already_set&) {
            }
        }
    }
    import("os").attr("_exit")(status);
    throw std::logic_error("os._exit returned");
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
        try {
            limit("work_limit", kDefaultWorkLimit);
            limit("sample_limit", kDefaultSampleLimit);
        } catch (const py::value_error& e) {
            leave(e.what(), 1);
        }
        serve();
    } catch (py::error_already_set& e) {
        // The command's own end: no traceback, the status a shell gives a program Ctrl+C stopped.
        if (e.matches(PyExc_KeyboardInterrupt)) import("sys").attr("exit")(130);
        if (workflow_tree_missing(e)) leave(kNoWorkflowTree, 1);
        throw;
    }
}

void end_on_interrupt(const py::object& lock) {
    auto stopping = std::make_shared<bool>(false);
    // A second Ctrl+C runs the handler again while the first one waits for the lock.
    py::object handler = make_function({"end_on_interrupt", {var_args()}}, [lock, stopping](const Args&) -> py::object {
        if (*stopping) end_at_once(130);
        *stopping = true;
        lock.attr("acquire")();
        end_at_once(130);
    });
    py::object signal = import("signal");
    signal.attr("signal")(signal.attr("SIGINT"), handler);
}

}  // namespace vm::mod::task::mcp::service
