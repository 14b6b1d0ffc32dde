// The run driver: one workflow through the workflow executor, from inside this process.  It logs the
// executor command it stands for, installs a configuration API, settles the code and data folders,
// turns key=value arguments into a template mapping, loads the workflow, refuses a dependency
// cycle, and runs the workflow (alone, or maintaining its dependencies; entry by entry when it has
// entries), repeating the attempt when a calibration fails.
#include "support/generator.h"
#include "support/pyexpr.h"
#include "velmorath/task/zuzar/text.h"

namespace vm::mod::task::zuzar::run {
namespace {

// The key starts with a letter or underscore, then word characters or hyphens; the value is
// everything after the first `=` and must not be empty. For example, "freq=1e9" gives ("freq",
// "1e9"), "a==b" gives ("a", "=b"), and "x=" does not match.
constexpr const char* kOptionPattern = R"(^([a-zA-Z_][\w\-]*)=(.+)$)";

using pyexpr::truthy;
using text::cat;

// Only these two mean "not a literal"; any other error from `literal_eval` propagates to the
// caller.
bool literal_failed(py::error_already_set& e) { return e.matches(PyExc_ValueError) || e.matches(PyExc_SyntaxError); }

// A value that is a Python literal is returned evaluated, so "5" gives 5 and "[1, 2]" gives a
// list. For example, "q1,q2," is no literal because of the bare names: it splits into "q1", "q2"
// and "", the empty piece is dropped, and the result is ('q1', 'q2'). Text with no comma comes
// back unchanged.
py::object parse_value(py::handle literal_eval, py::handle value) {
    try {
        return literal_eval(value);
    } catch (py::error_already_set& e) {
        if (!literal_failed(e)) throw;
    }
    // As `"," not in value` and `value.split(",")` take any value: a value that is no text fails
    // with the runtime's own error.
    if (!pyexpr::contains(value, py::str(","))) return py::reinterpret_borrow<py::object>(value);
    py::list items;
    for (py::handle part : value.attr("split")(",")) {
        try {
            items.append(literal_eval(part));
        } catch (py::error_already_set& e) {
            if (!literal_failed(e)) throw;
            // A piece that is no literal, such as "q1", is kept as its text.
            items.append(part);
        }
    }
    // Only the last piece is dropped when it is empty, so "a,,b" keeps its middle "" and yields
    // ('a', '', 'b').
    Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n > 1) {
        py::object last = items[n - 1];
        if (PyUnicode_Check(last.ptr()) && PyUnicode_GET_LENGTH(last.ptr()) == 0)
            PyList_SetSlice(items.ptr(), n - 1, n, nullptr);
    }
    return py::tuple(items);
}

// Each argument must match the pattern, and the first one that does not raises ValueError. A key
// given twice keeps its last value, because later assignments overwrite earlier ones. `re` and
// `ast` are looked up in the module globals at call time.
py::dict parse_options(const Args& a, py::handle args) {
    py::object pattern = a.global("re").attr("compile")(kOptionPattern);
    py::object literal_eval = a.global("ast").attr("literal_eval");
    py::dict out;
    for (py::handle arg : args) {
        py::object match = pattern.attr("match")(arg);
        if (match.is_none())
            text::raise(PyExc_ValueError,
                        cat("Invalid argument format: ", text::format(arg), ". Expected format is key=value."));
        out[match.attr("group")(1)] = parse_value(literal_eval, match.attr("group")(2));
    }
    return out;
}

// Fills `graph` through `make_graph` and returns that dict, not the object `make_graph` returns. A
// cycle is logged with the workflow id and then re-raised unchanged; every other error passes
// through without this log.
py::object check_toplogy(const Args& a) {
    py::object workflow = a[0], code_path = a[1], verify = a[2];
    py::dict graph;
    py::object filled = a.global("make_graph")(workflow, graph, code_path, py::arg("veryfy_source_code") = verify);
    py::object sorter = a.global("graphlib").attr("TopologicalSorter")(filled);
    try {
        // `static_order` is lazy, and `list` drains it so that a cycle raises here rather than
        // going unnoticed.
        builtin("list")(sorter.attr("static_order")());
    } catch (py::error_already_set& e) {
        if (!e.matches(a.global("graphlib").attr("CycleError"))) throw;
        a.global("logger").attr("error")(cat("Workflow ", text::format(workflow.attr("__workflow_id__")),
                                             " has a circular dependency: ", text::str(e.value())));
        throw;
    }
    return graph;
}

// The text of the executor command that one call of `run` stands for.
py::str command_line(py::handle workflow, py::handle code, py::handle data, py::handle api, py::handle plot,
                     py::handle no_dependents, py::handle retry, py::handle freeze) {
    using text::format;
    // A flag appears only when its value is truthy. For example, plot=True, no_dependents=False
    // and retry=3 give "... --api <api> --plot --retry 3".
    return cat("[CMD]: run ", format(workflow), " --code ", format(code), " --data ", format(data), " --api ",
               format(api), truthy(plot) ? " --plot" : "", truthy(no_dependents) ? " --no-dependents" : "",
               " --retry ", format(retry), truthy(freeze) ? " --freeze " : "");
}

// Raises the given exception object itself, not a new one of its type, so its attributes and
// traceback travel with it.
[[noreturn]] void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// Holds the arguments of one `run` call. It is copied by value into each coroutine, so `attempt`
// sees the code and data paths that `run_body` resolved before it was started.
struct Run {
    py::dict g;  // the module's globals, read at call time
    py::object workflow, code, data, api, plot, no_dependents, retry, freeze, fail_fast, verify;
    py::tuple args;

    // Looks the name up in the module dict on every call, so a reassigned module global takes
    // effect. A missing name raises NameError just as Python would.
    py::object global(const char* name) const {
        PyObject* v = PyDict_GetItemString(g.ptr(), name);
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }

    // One awaitable of the executor for one target.
    py::object step(py::handle target) const {
        // With `no_dependents` only the target itself runs; otherwise `maintain_workflow` brings
        // its dependencies up to date with run=True.
        if (truthy(no_dependents))
            return global("run_workflow")(target, code, data, py::arg("plot") = plot, py::arg("freeze") = freeze);
        return global("maintain_workflow")(target, code, data, py::arg("run") = true, py::arg("plot") = plot,
                                           py::arg("freeze") = freeze, py::arg("fail_fast") = fail_fast,
                                           py::arg("veryfy_source_code") = verify);
    }
};

// One attempt: the workflow itself, or each of its entries in turn.
PyCoro<> attempt(Run r, py::object wf) {
    // A workflow without `entries` is one step.
    if (!has_attr(wf, "entries")) {
        co_await await(r.step(wf));
        co_return;
    }
    py::list failures;
    py::object entries = r.global("get_entries")(wf, r.code, py::arg("veryfy_source_code") = r.verify);
    for (py::handle entry : entries) {
        py::object failed;
        try {
            co_await await(r.step(entry));
        } catch (py::error_already_set& e) {
            // Errors outside Exception, such as KeyboardInterrupt, are re-raised at once, and so
            // is every error when `fail_fast` is set. Otherwise the failure is recorded and the
            // remaining entries still run; after the loop the first recorded failure is raised.
            if (!e.matches(PyExc_Exception) || truthy(r.fail_fast)) throw;
            failed = e.value();
        }
        if (failed) failures.append(failed);
    }
    for (py::handle failure : failures)
        if (truthy(failure)) raise_instance(failures[0]);
}

PyCoro<> run_body(Run r) {
    r.global("logger").attr("info")(
        command_line(r.workflow, r.code, r.data, r.api, r.plot, r.no_dependents, r.retry, r.freeze));
    // Fewer than one attempt would load and check the workflow and then report success without
    // having run anything.
    if (PyLong_Check(r.retry.ptr()) && pyexpr::lt(r.retry, py::int_(1)))
        text::raise(PyExc_ValueError, cat("retry must be at least 1, got ", py::repr(r.retry)));
    py::object path = r.global("Path");
    py::object os_path = r.global("os").attr("path");
    // When `data` is not given it defaults to <code>/logs, built with Path's `/`. For example,
    // with code unset and the working directory /work, data becomes /work/logs.
    if (r.code.is_none()) r.code = path.attr("cwd")();
    if (r.data.is_none()) {
        PyObject* joined = PyNumber_TrueDivide(path(r.code).ptr(), py::str("logs").ptr());
        if (!joined) throw py::error_already_set();
        r.data = py::reinterpret_steal<py::object>(joined);
    }
    // Both paths are expanded after the defaults are set, so a data folder derived from "~/proj"
    // also gets its "~" resolved.
    r.code = path(os_path.attr("expanduser")(r.code));
    r.data = path(os_path.attr("expanduser")(r.data));
    if (!r.api.is_none()) {
        // The configuration API is a module of the workflow tree (its package `utils`): the code
        // folder is put on the module search path, as the working directory is for the templates,
        // so the run finds it on its own, whatever ran before it in this process.
        py::object search = r.global("sys").attr("path");
        py::object folder = os_path.attr("abspath")(r.code);
        // The folder goes in front of the search path so that it takes precedence, and only once,
        // so repeated runs do not grow `sys.path`.
        if (!pyexpr::contains(search, folder)) search.attr("insert")(0, folder);
        py::object api = r.global("importlib").attr("import_module")(r.api);
        py::object fns[5];
        const char* names[] = {"query_config", "update_config", "delete_config", "export_config", "clear_config"};
        // All five attributes are fetched before `set_config_api` is called, so a module missing
        // any of them raises AttributeError before anything is installed.
        for (int i = 0; i < 5; ++i) fns[i] = api.attr(names[i]);
        r.global("set_config_api")(fns[0], fns[1], fns[2], fns[3], fns[4]);
    }

    // An Args with no positional values, used only so that `parse_options` can reach the module
    // globals.
    Args none(nullptr, 0, r.g.ptr());
    py::dict options = parse_options(none, r.args);
    py::object workflow = r.workflow;
    if (options.size() > 0) {
        // With template options, the workflow is passed on as the pair (name, mapping); otherwise
        // it stays the plain name.
        workflow = py::make_tuple(workflow, options);
        r.global("rich").attr("print")(workflow);
    }
    py::object wf = r.global("load_workflow")(workflow, r.code, py::arg("veryfy_source_code") = r.verify);
    // Looked up as a global, so the logging wrapper that `exec` installed is used. A cycle aborts
    // the run before any attempt.
    r.global("check_toplogy")(wf, r.code, py::arg("veryfy_source_code") = r.verify);

    py::object calibration_failed = r.global("CalibrationFailedError");
    // `range` refuses a non-integer retry with TypeError.
    py::object attempts = builtin("range")(r.retry);
    Py_ssize_t total = py::len(attempts);
    // For example, with retry=3, failed calibrations in attempts one and two log "(1/3)" and
    // "(2/3)", and a failure in the third propagates. Any other error propagates at once, and a
    // successful attempt ends the run.
    for (Py_ssize_t i = 0; i < total; ++i) {
        bool failed = false;
        try {
            // Each attempt gets a fresh coroutine over its own copy of `r`.
            co_await await(make_coroutine(attempt(r, wf), "attempt"));
        } catch (py::error_already_set& e) {
            if (!e.matches(calibration_failed) || i == total - 1) throw;
            failed = true;
        }
        if (!failed) co_return;
        r.global("logger").attr("warning")(
            cat("Calibration failed, retrying (", std::to_string(i + 1), "/", text::format(r.retry), ")"));
    }
}

}  // namespace

// Puts every name that `Run::global` and the helpers look up into the module dict; they are read
// at call time.
void exec(py::module_& m) {
    for (const char* name : {"ast", "functools", "graphlib", "importlib", "os", "re", "sys"}) m.attr(name) = import(name);
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("click") = import("click");
    m.attr("rich") = import("rich");
    m.attr("logger") = import_from("loguru", "logger");
    m.attr("get_config_value") = import_from("zuzar.cli.config", "get_config_value");
    m.attr("log_options") = import_from("zuzar.cli.decorators", "log_options");
    m.attr("async_command") = import_from("zuzar.cli.decorators", "async_command");
    m.attr("combined_env") = import_from("zuzar.utils", "combined_env");
    for (const char* name : {"get_entries", "load_workflow", "make_graph"})
        m.attr(name) = import_from("zuzar.executor.load", name);
    m.attr("Registry") = import_from("zuzar.executor.registry", "Registry");
    m.attr("set_config_api") = import_from("zuzar.executor.registry", "set_config_api");
    m.attr("CalibrationFailedError") = import_from("zuzar.executor.schedule", "CalibrationFailedError");
    m.attr("maintain_workflow") = import_from("zuzar.executor.schedule", "maintain");
    m.attr("run_workflow") = import_from("zuzar.executor.schedule", "run");
    m.attr("workflow_template") = import_from("zuzar.executor.template", "workflow_template");
    m.attr("find_unreferenced_workflows") = import_from("zuzar.executor.utils", "find_unreferenced_workflows");
    m.attr("WorkflowType") = import_from("zuzar.executor.utils", "WorkflowType");

    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    // The annotation `str | Path`, built just as Python's `|` builds it.
    py::object path_ann =
        py::reinterpret_steal<py::object>(PyNumber_Or(str_t.ptr(), m.attr("Path").ptr()));
    py::object toplogy = make_function(
        {"check_toplogy",
         {p("workflow").a(m.attr("WorkflowType")), p("code_path").a(path_ann),
          p("veryfy_source_code").d(true).a(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type)))},
         nullptr,
         "",
         py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))},
        check_toplogy, m.attr("__dict__"));
    // Every exception that leaves it, the cycle error included, is also logged with its traceback.
    m.attr("check_toplogy") = m.attr("logger").attr("catch")(py::arg("reraise") = true)(toplogy);

    def(m, {"parse_dynamic_option_value", {p("value")}},
        [](const Args& a) { return parse_value(a.global("ast").attr("literal_eval"), a[0]); });
    def(m, {"parse_dynamic_options", {p("args")}}, [](const Args& a) -> py::object { return parse_options(a, a[0]); });

    py::object run = def(m,
                         {"run",
                          {p("workflow"), p("code"), p("data"), p("api"), p("plot"), p("no_dependents"), p("retry"),
                           p("freeze"), p("fail_fast"), p("veryfy_source_code").d(true), var_args("args"),
                           var_kwargs("kwargs")}},
                         [](const Args& a) {
                             // The field order of Run has to follow the parameter order: workflow
                             // to veryfy_source_code are a[0] to a[9], and the extra positional
                             // arguments are a[10].
                             Run r{a.globals(), a[0], a[1], a[2], a[3], a[4],  a[5],
                                   a[6],        a[7], a[8], a[9], py::reinterpret_borrow<py::tuple>(a[10])};
                             return make_coroutine(run_body(std::move(r)), "run");
                         });
    // The function returns a coroutine, and it is marked so that it is recognised as a coroutine
    // function.
    m.attr("run") = detail::mark_coroutine_function(run);
}

}  // namespace vm::mod::task::zuzar::run
