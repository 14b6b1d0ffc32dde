// The workflow-executor front-end: its two task classes under the package name.
#include "support/module.h"

namespace vm::mod::task::zuzar {

void exec(py::module_& m) {
    m.attr("RunTask") = import_from("velmorath.task.zuzar.base", "RunTask");
    m.attr("RunFunctionTask") = import_from("velmorath.task.zuzar.base_v2", "RunFunctionTask");
}

}  // namespace vm::mod::task::zuzar
