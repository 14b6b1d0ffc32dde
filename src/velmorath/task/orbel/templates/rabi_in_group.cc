#include "support/module.h"

namespace vm::mod::task::orbel::templates::rabi_in_group {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::rabi_in_group
