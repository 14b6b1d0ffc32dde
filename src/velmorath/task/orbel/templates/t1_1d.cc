#include "support/module.h"

namespace vm::mod::task::orbel::templates::t1_1d {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::t1_1d
