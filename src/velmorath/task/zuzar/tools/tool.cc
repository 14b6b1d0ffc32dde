// Second definitions of the S21 scan and the spectroscopy tools, the same as those of the modules
// `s21` and `spectrum`.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::tool {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "s21"));
    common::def_tool(m, common::tool_spec(m, "spectrum"));
}

}  // namespace vm::mod::task::zuzar::tools::tool
