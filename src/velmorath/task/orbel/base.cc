#include "support/module.h"

namespace vm::mod::task::orbel::base {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::base
