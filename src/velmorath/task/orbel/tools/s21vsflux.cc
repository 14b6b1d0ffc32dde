#include "support/module.h"

namespace vm::mod::task::orbel::tools::s21vsflux {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::tools::s21vsflux
