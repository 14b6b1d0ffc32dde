#include "support/module.h"

namespace vm::mod::task::orbel::templates::spectrum {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::spectrum
