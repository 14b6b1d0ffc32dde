// The direct-run task: one workflow file through the front-end's own `run`, in the calling thread
// and to its end, with fixed executor options (code folder = the working directory at import, data
// in "tmp/maintain_logs" below it, the workflow tree's configuration API, dependencies maintained,
// one attempt, the first failing entry ends the run, sources verified).
#include "velmorath/task/zuzar/task_args.h"

namespace vm::mod::task::zuzar::base_v2 {
namespace {

py::object run_template(const Args& a) {
    py::object work_dir = a.global("WORK_DIR");
    int plot = PyObject_IsTrue(a.raw(2));
    if (plot < 0) throw py::error_already_set();
    py::list argv;
    argv.append(a[1]);
    argv.append(work_dir);
    argv.append(a.global("os").attr("path").attr("join")(work_dir, "tmp/maintain_logs"));
    argv.append("utils.config_api");
    argv.append(py::bool_(plot == 1));
    argv.append("");
    argv.append(1);
    argv.append("");
    argv.append(true);
    argv.append(true);
    for (py::handle extra : py::reinterpret_borrow<py::tuple>(a[3])) argv.append(extra);
    task_args::append_options(argv, a[4]);
    // Refused before the run's coroutine exists, so no unawaited coroutine is left behind.
    if (!a.global("asyncio").attr("_get_running_loop")().is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "asyncio.run() cannot be called from a running event loop");
        throw py::error_already_set();
    }
    py::object coroutine = a.global("run")(*py::tuple(argv));
    return a.global("asyncio").attr("run")(coroutine);
}

// The task id of the run: the last task-id record that the run printed (the target runs after its
// dependencies), or None.
py::object last_task_id(py::handle printed) {
    py::list found = import("re").attr("findall")(task_args::kTidPattern, printed);
    for (Py_ssize_t i = PyList_GET_SIZE(found.ptr()) - 1; i >= 0; --i) {
        try {
            py::object record = import("ast").attr("literal_eval")(found[i]);
            if (PyDict_Check(record.ptr())) return record.attr("get")("tid");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

}  // namespace

void exec(py::module_& m) {
    m.attr("asyncio") = import("asyncio");
    m.attr("os") = import("os");
    m.attr("run") = import_from("velmorath.task.zuzar.run", "run");
    m.attr("WORK_DIR") = py::str(m.attr("os").attr("getcwd")());

    py::object cls =
        new_class(m, "RunFunctionTask", py::tuple(), [&](ClassBody& c) { task_args::def_run_template(c, run_template); });
    m.attr("RunFunctionTask") = cls;

    // Standard output passes through unchanged while a copy is kept.
    m.attr("_Tee") = new_class(m, "_Tee", py::tuple(), [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("target")}}, [](const Args& a) -> py::object {
            a[0].attr("target") = a[1];
            a[0].attr("parts") = py::list();
            return py::none();
        });
        c.def({"write", {p("self"), p("text")}}, [](const Args& a) -> py::object {
            a[0].attr("parts").attr("append")(a[1]);
            return a[0].attr("target").attr("write")(a[1]);
        });
        c.def({"__getattr__", {p("self"), p("name")}},
              [](const Args& a) -> py::object { return builtin("getattr")(a[0].attr("target"), a[1]); });
    });

    // The run itself completes with None; the task id is the one the run printed (the target's
    // record, printed after those of its dependencies), None when it printed none.
    task_args::def_call_interface(m, [](const Args& a) -> py::object {
        py::module_ sys = import("sys");
        py::object tee = a.global("_Tee")(sys.attr("stdout"));
        sys.attr("stdout") = tee;
        py::object answer;
        try {
            answer = task_args::run_template(a.global("RunFunctionTask")(), a);
        } catch (...) {
            if (py::object(sys.attr("stdout")).is(tee)) sys.attr("stdout") = tee.attr("target");
            throw;
        }
        if (py::object(sys.attr("stdout")).is(tee)) sys.attr("stdout") = tee.attr("target");
        if (PyDict_Check(answer.ptr())) return answer.attr("get")("tid");
        return last_task_id(py::str("").attr("join")(tee.attr("parts")));
    });
}

}  // namespace vm::mod::task::zuzar::base_v2
