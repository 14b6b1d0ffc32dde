#include "support/module.h"

namespace vm::mod::task::orbel::tools::t1 {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::tools::t1
