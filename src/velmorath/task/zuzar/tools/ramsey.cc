// Ramsey fringes as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::ramsey {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "ramsey"));
}

}  // namespace vm::mod::task::zuzar::tools::ramsey
