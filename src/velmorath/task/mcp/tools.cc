#include "support/module.h"

namespace vm::mod::task::mcp::tools {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::mcp::tools
