// What the two task classes of the front-end share: the option texts of keyword arguments, the
// face of `run_template` and `call_interface`, and the forwarding of a `call_interface` call to a
// task's `run_template`.
#pragma once

#include "support/module.h"
#include "velmorath/task/zuzar/text.h"

#include <utility>

namespace vm::mod::task::zuzar::task_args {

// A task-id record as a workflow prints it: {'tid': <id>, ...} on one line.
constexpr const char* kTidPattern = R"((\{.*?'tid'.*?:.*?\d+.*?\}))";

constexpr const char* kRunTemplateDoc = R"(
        执行任务
        workflow: workflow文件名
        )";

// A task class's `__init__(self)`, which keeps nothing, and its
// `run_template(self, workflow="templates/S21_template.py", plot=True, *args, **kwargs)`.
inline void def_run_template(ClassBody& c, Impl run_template) {
    c.def({"__init__", {p("self")}}, [](const Args&) -> py::object { return py::none(); });
    c.def({"run_template",
           {p("self"), p("workflow").d("templates/S21_template.py").a(builtin("str")),
            p("plot").d(true).a(builtin("bool")), var_args("args"), var_kwargs("kwargs")},
           kRunTemplateDoc},
          std::move(run_template));
}

// The module's `call_interface(workflow, plot=True, *args, **kwargs)`.
inline void def_call_interface(py::module_& m, Impl call_interface) {
    def(m,
        {"call_interface",
         {p("workflow").a(builtin("str")), p("plot").d(true).a(builtin("bool")), var_args("args"),
          var_kwargs("kwargs")}},
        std::move(call_interface));
}

// One "key=value" text per keyword, in the order of the call (str of each side).
inline void append_options(py::list& out, py::handle kwargs) {
    for (auto kv : py::reinterpret_borrow<py::dict>(kwargs))
        out.append(text::cat(text::str(kv.first), "=", text::str(kv.second)));
}

// task.run_template(workflow, plot, *args, **kwargs) for call_interface(workflow, plot, *args, **kwargs).
inline py::object run_template(py::handle task, const Args& a) {
    py::list call;
    call.append(a[0]);
    call.append(a[1]);
    for (py::handle x : py::reinterpret_borrow<py::tuple>(a[2])) call.append(x);
    return task.attr("run_template")(*py::tuple(call), **py::reinterpret_borrow<py::dict>(a[3]));
}

}  // namespace vm::mod::task::zuzar::task_args
