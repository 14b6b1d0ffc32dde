// The circuit builders of chip k52b: every public name of `k52b_circuits`, and `create_circuit` of
// this package's own `base`.
#include "support/module.h"

namespace vm::mod::task::utils::circuits {
void import_public_names(py::module_& m, const char* module);
}

namespace vm::mod::task::utils::circuits_k52b {

void exec(py::module_& m) {
    circuits::import_public_names(m, "velmorath.task.utils.circuits_k52b.k52b_circuits");
    m.attr("create_circuit") = import_from("velmorath.task.utils.circuits_k52b.base", "create_circuit");
}

}  // namespace vm::mod::task::utils::circuits_k52b
