// The direct-run task: one workflow file through the front-end's own `run`, in the calling thread
// and to its end, with fixed executor options (code folder = the working directory at import, data
// in "tmp/maintain_logs" below it, the workflow tree's configuration API, dependencies maintained,
// one attempt, the first failing entry ends the run, sources verified).
#include "support/pyops.h"
#include "velmorath/task/zuzar/task_args.h"

namespace vm::mod::task::zuzar::base_v2 {
namespace {

using pyops::steal;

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

// One call's copy of standard output, kept in its tee under the calling thread.
struct Capture {
    py::object tee, thread;
    py::list buffer;

    void begin() {
        py::object captures = tee.attr("captures");
        captures.attr("setdefault")(thread, py::list()).attr("append")(buffer);
    }

    // Drops the copy; the last capture of the tee to end takes the tee out of `sys.stdout` when
    // it is still there.
    void end(py::module_& sys) {
        py::object captures = tee.attr("captures");
        py::object buffers = pyops::get(captures, thread, py::none());
        if (!buffers.is_none()) {
            Py_ssize_t n = pyops::length(buffers);
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!pyops::item(buffers, py::int_(i)).is(buffer)) continue;
                if (PySequence_DelItem(buffers.ptr(), i) < 0) throw py::error_already_set();
                break;
            }
            if (pyops::length(buffers) == 0 && PyObject_DelItem(captures.ptr(), thread.ptr()) < 0)
                throw py::error_already_set();
        }
        if (pyops::length(captures) == 0 && py::object(sys.attr("stdout")).is(tee))
            sys.attr("stdout") = tee.attr("target");
    }
};

}  // namespace

void exec(py::module_& m) {
    m.attr("asyncio") = import("asyncio");
    m.attr("os") = import("os");
    m.attr("run") = import_from("velmorath.task.zuzar.run", "run");
    m.attr("WORK_DIR") = py::str(m.attr("os").attr("getcwd")());

    py::object cls =
        new_class(m, "RunFunctionTask", py::tuple(), [&](ClassBody& c) { task_args::def_run_template(c, run_template); });
    m.attr("RunFunctionTask") = cls;

    // Standard output passes through unchanged while each running call keeps a copy of what its
    // own thread writes (and of what threads without a call of their own write).  Calls that
    // overlap share one tee; the last of them to end puts the stream it found back.
    m.attr("_Tee") = new_class(m, "_Tee", py::tuple(), [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("target")}}, [](const Args& a) -> py::object {
            a[0].attr("target") = a[1];
            a[0].attr("captures") = py::dict();
            return py::none();
        });
        c.def({"write", {p("self"), p("text")}}, [](const Args& a) -> py::object {
            // Passed on first: what the stream refuses is not kept either.
            py::object written = a[0].attr("target").attr("write")(a[1]);
            py::object captures = a[0].attr("captures");
            py::object own = pyops::get(captures, py::int_(PyThread_get_thread_ident()), py::none());
            // Over copies of the lists: calls of other threads may begin or end meanwhile.
            if (!own.is_none()) {
                for (py::handle buffer : pyops::as_tuple(own)) buffer.attr("append")(a[1]);
            } else {
                for (py::handle buffers : pyops::as_tuple(captures.attr("values")()))
                    for (py::handle buffer : pyops::as_tuple(buffers)) buffer.attr("append")(a[1]);
            }
            return written;
        });
        // Read from the instance itself: a tee without a target (one made without __init__) has
        // nothing to pass on to.
        c.def({"__getattr__", {p("self"), p("name")}}, [](const Args& a) -> py::object {
            py::object target = steal(PyObject_GenericGetAttr(a.raw(0), py::str("target").ptr()));
            return pyops::attr(target, a[1]);
        });
    });

    // The run itself completes with None; the task id is the one the run printed (the target's
    // record, printed after those of its dependencies), None when it printed none.
    task_args::def_call_interface(m, [](const Args& a) -> py::object {
        py::module_ sys = import("sys");
        py::object tee_class = a.global("_Tee");
        py::object found = sys.attr("stdout");
        py::object tee = Py_TYPE(found.ptr()) == reinterpret_cast<PyTypeObject*>(tee_class.ptr())
                             ? found
                             : tee_class(found);
        py::list buffer;
        Capture capture{tee, py::int_(PyThread_get_thread_ident()), buffer};
        capture.begin();
        if (!tee.is(found)) sys.attr("stdout") = tee;
        py::object answer;
        try {
            answer = task_args::run_template(a.global("RunFunctionTask")(), a);
        } catch (...) {
            capture.end(sys);
            throw;
        }
        capture.end(sys);
        if (PyDict_Check(answer.ptr())) return answer.attr("get")("tid");
        return last_task_id(py::str("").attr("join")(buffer));
    });
}

}  // namespace vm::mod::task::zuzar::base_v2
