// Resonator transmission scan as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::s21 {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "s21"));
}

}  // namespace vm::mod::task::zuzar::tools::s21
