#include "support/module.h"

namespace vm::mod::task::utils::system_state {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::utils::system_state
