#include "support/module.h"

namespace vm::mod::task::orbel::lib::registry {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::lib::registry
