#include "support/module.h"

namespace vm::mod::task::utils::circuits_k52b::base {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::utils::circuits_k52b::base
