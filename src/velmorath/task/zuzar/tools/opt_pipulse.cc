// Pi-pulse optimisation as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::opt_pipulse {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "opt_pipulse"));
}

}  // namespace vm::mod::task::zuzar::tools::opt_pipulse
