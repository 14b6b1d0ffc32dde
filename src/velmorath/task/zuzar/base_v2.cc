// The direct-run task: one workflow file through the front-end's own `run`, in the calling thread
// and to its end, with fixed executor options (code folder = the working directory at import, data
// in "tmp/maintain_logs" below it, the workflow tree's configuration API, dependencies maintained,
// one attempt, the first failing entry ends the run, sources verified).
#include "velmorath/task/zuzar/task_args.h"

namespace vm::mod::task::zuzar::base_v2 {
namespace {

constexpr const char* kRunTemplateDoc = R"(
        执行任务
        workflow: workflow文件名
        )";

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

}  // namespace

void exec(py::module_& m) {
    m.attr("asyncio") = import("asyncio");
    m.attr("os") = import("os");
    m.attr("run") = import_from("velmorath.task.zuzar.run", "run");
    m.attr("WORK_DIR") = py::str(m.attr("os").attr("getcwd")());

    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object cls = new_class(m, "RunFunctionTask", py::tuple(), [&](ClassBody& c) {
        c.def({"__init__", {p("self")}}, [](const Args&) -> py::object { return py::none(); });
        c.def({"run_template",
               {p("self"), p("workflow").d("templates/S21_template.py").a(str_t), p("plot").d(true).a(bool_t),
                var_args("args"), var_kwargs("kwargs")},
               kRunTemplateDoc},
              run_template);
    });
    m.attr("RunFunctionTask") = cls;

    // The run completes with None: there is no task answer to read a "tid" from, so the call
    // answers None once the run has gone through (every failure has raised before).
    def(m,
        {"call_interface",
         {p("workflow").a(str_t), p("plot").d(true).a(bool_t), var_args("args"), var_kwargs("kwargs")}},
        [](const Args& a) -> py::object {
            py::object answer = task_args::run_template(a.global("RunFunctionTask")(), a);
            if (PyDict_Check(answer.ptr())) return answer.attr("get")("tid");
            return py::none();
        });
}

}  // namespace vm::mod::task::zuzar::base_v2
