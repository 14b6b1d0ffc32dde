#include "support/module.h"

namespace vm::mod::task::orbel::templates::allxy_drag {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::allxy_drag
