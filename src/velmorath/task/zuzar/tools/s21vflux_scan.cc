// Resonator transmission against flux bias as a workflow of the executor.
#include "velmorath/task/zuzar/tools/tool_common.h"

namespace vm::mod::task::zuzar::tools::s21vflux_scan {

void exec(py::module_& m) {
    common::setup(m);
    common::def_tool(m, common::tool_spec(m, "s21vflux_scan"));
}

}  // namespace vm::mod::task::zuzar::tools::s21vflux_scan
