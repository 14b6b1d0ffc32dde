// The registry-based circuit helpers again, as a module of this package with its own registry
// object `reg`: the same code as velmorath.task.utils.circuits.base.
#include "support/module.h"

namespace vm::mod::task::utils::circuits::base {
void exec(py::module_& m);
}

namespace vm::mod::task::utils::circuits_k52b::base {

void exec(py::module_& m) { circuits::base::exec(m); }

}  // namespace vm::mod::task::utils::circuits_k52b::base
