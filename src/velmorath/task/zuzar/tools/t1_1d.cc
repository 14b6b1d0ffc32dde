// Energy relaxation (T1) as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::t1_1d {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "t1_1d"));
}

}  // namespace vm::mod::task::zuzar::tools::t1_1d
