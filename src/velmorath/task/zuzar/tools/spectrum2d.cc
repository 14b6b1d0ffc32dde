// Qubit spectroscopy against flux bias as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::spectrum2d {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "spectrum_2d"));
}

}  // namespace vm::mod::task::zuzar::tools::spectrum2d
