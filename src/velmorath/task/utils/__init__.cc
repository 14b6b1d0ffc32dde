#include "support/module.h"

namespace vm::mod::task::utils {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::utils
