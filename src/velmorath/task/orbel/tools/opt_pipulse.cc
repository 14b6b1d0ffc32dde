#include "support/module.h"

namespace vm::mod::task::orbel::tools::opt_pipulse {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::tools::opt_pipulse
