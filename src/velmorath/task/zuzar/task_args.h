// What the two task classes of the front-end share: the option texts of keyword arguments and the
// forwarding of a `call_interface` call to a task's `run_template`.
#pragma once

#include "support/module.h"

namespace vm::mod::task::zuzar::task_args {

// A task-id record as a workflow prints it: {'tid': <id>, ...} on one line.
constexpr const char* kTidPattern = R"((\{.*?'tid'.*?:.*?\d+.*?\}))";

// One "key=value" text per keyword, in the order of the call (str of each side).
inline void append_options(py::list& out, py::handle kwargs) {
    for (auto kv : py::reinterpret_borrow<py::dict>(kwargs))
        out.append(py::str(kv.first).cast<std::string>() + "=" + py::str(kv.second).cast<std::string>());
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
