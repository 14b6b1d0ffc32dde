#include "support/module.h"

namespace vm::mod::task::utils::circuits::relk_circuits {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::utils::circuits::relk_circuits
