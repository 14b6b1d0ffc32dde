// The in-process command task: one workflow file through the workflow executor's command line,
// run in this process, and the task id read back from what the command printed.
//
// A command that exits non-zero (or raises) has failed: its output is handed to the caller inside
// the error instead of being searched for a task id, so a record printed before the failure is
// never answered as if the experiment had gone through.  The runner captures only what goes to
// `sys.stdout`/`sys.stderr` while it runs; loguru writes to the stream it was given when it was set
// up, so what the workflow logs is collected beside it for the error, with the exception that ended
// the command.
#include "support/pyexpr.h"
#include "velmorath/task/zuzar/task_args.h"
#include "velmorath/task/zuzar/text.h"

namespace vm::mod::task::zuzar::base {
namespace {

constexpr const char* kRunEntryDoc = R"(
        执行任务
        workflow: workflow文件名
        code: Path containing the workflow code (default: current directory)
        data: Path for storing logs and data (default: ./logs)
        api: Module name of the API for configuration handling
        plot: Generate plots after workflow execution (default: False)
        no_dependents: Do not execute dependent tasks (default: False)
        retry: Number of retry attempts for failed calibrations (default: 1)
        freeze: Freeze the workflow after execution (default: False)
        fail_fast: Stop execution on first failure (default: False)
        veryfy_source_code: Verify source code before execution (default: True)
        debug: Enable debug mode (default: False)
        log: Path for storing logs (default: None)
        debug_log: Path for storing debug logs (default: None)
        quiet: Suppress all output (default: False)
        )";

using pyexpr::truthy;
using text::cat;

// A failed command's error carries its last lines: enough to see why, never an unbounded log.
constexpr Py_ssize_t kTailLines = 40;
constexpr Py_ssize_t kTailChars = 4000;

// What loguru writes while the command runs, kept in a text buffer of its own.
struct LogCapture {
    py::object logger, buffer, id;

    LogCapture() : logger(import_from("loguru", "logger")), buffer(import("io").attr("StringIO")()) {
        id = logger.attr("add")(buffer, py::arg("level") = "INFO", py::arg("format") = "{level}: {message}",
                                py::arg("colorize") = false, py::arg("backtrace") = false,
                                py::arg("diagnose") = false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        // Runs while an error may be on its way out: that error stays the one that is raised.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* removed = PyObject_CallMethod(logger.ptr(), "remove", "O", id.ptr());
        if (removed) Py_DECREF(removed);
        else PyErr_Clear();
        PyErr_Restore(type, value, tb);
    }
};

// The last lines of the output, the logged lines and the exception's own line, in that order.
py::str failure_tail(py::handle output, py::handle logged, py::handle exc) {
    py::list pieces;
    for (py::handle piece : {output, logged}) {
        py::object trimmed = piece.attr("rstrip")("\n");
        if (pyexpr::truthy(trimmed)) pieces.append(trimmed);
    }
    if (!exc.is_none()) {
        py::object lines = import("traceback").attr("format_exception_only")(exc);
        pieces.append(py::str("").attr("join")(lines).attr("rstrip")("\n"));
    }
    if (PyList_GET_SIZE(pieces.ptr()) == 0) return py::str("(the command printed nothing)");
    py::str all = py::str("\n").attr("join")(pieces);
    py::list lines = all.attr("split")("\n");
    Py_ssize_t n = PyList_GET_SIZE(lines.ptr());
    py::str tail = all;
    if (n > kTailLines) {
        py::object last = pyexpr::steal(PyList_GetSlice(lines.ptr(), n - kTailLines, n));
        tail = cat("[", std::to_string(n - kTailLines), " earlier lines left out]\n",
                   py::str("\n").attr("join")(last));
    }
    Py_ssize_t chars = PyUnicode_GET_LENGTH(tail.ptr());
    if (chars > kTailChars)
        tail = cat("[...]", pyexpr::steal(PyUnicode_Substring(tail.ptr(), chars - kTailChars, chars)));
    return tail;
}

// Runs the command line through a new CliRunner and answers the task-id record, or None.
py::object run_command(const Args& a, py::list command) {
    py::object result, logged;
    {
        LogCapture log;
        result = a.global("CliRunner")().attr("invoke")(a.global("cli"), command);
        logged = log.buffer.attr("getvalue")();
    }
    py::object logging = a.global("logging");
    py::object exit_code = result.attr("exit_code");
    py::object output = result.attr("output");
    logging.attr("info")(cat("exit_code:", text::str(exit_code)));
    logging.attr("info")(cat("log:", text::str(output)));
    if (!py::int_(exit_code).equal(py::int_(0))) {
        py::object exc = result.attr("exception");
        bool raised = !exc.is_none() && !py::isinstance(exc, py::handle(PyExc_SystemExit));
        py::str message = cat("workflow command '", text::str(builtin("repr")(command)), "' failed with exit code ",
                              text::str(exit_code), ":\n",
                              failure_tail(text::str(output), logged, raised ? exc : py::none()));
        if (raised) text::raise_from(PyExc_RuntimeError, message, exc);
        text::raise(PyExc_RuntimeError, message);
    }
    py::object match = a.global("re").attr("search")(task_args::kTidPattern, output);
    if (match.is_none()) {
        logging.attr("warning")("未在输出中找到tid值");
        return py::none();
    }
    py::object found = match.attr("group")(1);
    logging.attr("info")(cat("找到的tid字符串: ", text::str(found)));
    try {
        py::object parsed = import("ast").attr("literal_eval")(found);
        logging.attr("info")(cat("解析后的tid字典: ", text::str(parsed)));
        return parsed;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logging.attr("warning")(cat("解析tid字典时出错: ", text::str(e.value())));
        return py::none();
    }
}

py::object run_template(const Args& a) {
    py::list command;
    command.append("run");
    command.append(a[1]);
    if (truthy(a[2])) command.append("-p");
    for (py::handle extra : py::reinterpret_borrow<py::tuple>(a[3])) command.append(extra);
    task_args::append_options(command, a[4]);
    return run_command(a, command);
}

// The executor command's options for run_entry's parameters, each only where it differs from the
// command's own default, so a call with the defaults runs exactly "run <workflow>".
py::object run_entry(const Args& a) {
    py::list command;
    command.append("run");
    command.append(a[1]);
    auto value_option = [&](std::size_t i, const char* flag) {
        if (!a[i].is_none()) {
            command.append(flag);
            command.append(py::str(a[i]));
        }
    };
    value_option(2, "--code");
    value_option(3, "--data");
    value_option(4, "--api");
    if (truthy(a[5])) command.append("-p");
    if (truthy(a[6])) command.append("--no-dependents");
    if (!a[7].equal(py::int_(1))) {
        command.append("--retry");
        command.append(py::str(a[7]));
    }
    if (truthy(a[8])) command.append("--freeze");
    if (truthy(a[9])) command.append("--fail-fast");
    if (!truthy(a[10])) command.append("--no-veryfy-source-code");
    if (truthy(a[11])) command.append("--debug");
    if (truthy(a[14])) command.append("--quiet");
    return run_command(a, command);
}

}  // namespace

void exec(py::module_& m) {
    m.attr("re") = import("re");
    m.attr("logging") = import("logging");
    m.attr("CliRunner") = import_from("click.testing", "CliRunner");
    m.attr("cli") = import_from("zuzar.cli.commands", "cli");

    py::object cls = new_class(m, "RunTask", py::tuple(), [&](ClassBody& c) {
        task_args::def_run_template(c, run_template);
        c.def({"run_entry",
               {p("self"), p("workflow").d("entries/S21.py").a(builtin("str")), p("code").d(py::none()), p("data").d(py::none()),
                p("api").d(py::none()), p("plot").d(false), p("no_dependents").d(false), p("retry").d(1),
                p("freeze").d(false), p("fail_fast").d(false), p("veryfy_source_code").d(true), p("debug").d(false),
                p("log").d(py::none()), p("debug_log").d(py::none()), p("quiet").d(false),
                p("bootstrap").d(py::none())},
               kRunEntryDoc},
              run_entry);
    });
    m.attr("RunTask") = cls;

    task_args::def_call_interface(m, [](const Args& a) -> py::object {
        py::object record = task_args::run_template(a.global("RunTask")(), a);
        // No record (a warning has been logged) or a literal that is no mapping: there is no
        // task id, and the caller must not mistake that for one.
        if (!PyDict_Check(record.ptr()))
            text::raise(PyExc_LookupError, cat("no task id in the output of the workflow ", text::str(a[0])));
        return record.attr("get")("tid");
    });
}

}  // namespace vm::mod::task::zuzar::base
