// Readout power shift as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::powershift {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "powershift"));
}

}  // namespace vm::mod::task::zuzar::tools::powershift
