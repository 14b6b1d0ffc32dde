#include "support/module.h"

namespace vm::mod::task::orbel::tools::s21 {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::tools::s21
