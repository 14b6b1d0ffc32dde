#include "support/module.h"

namespace vm::mod::task::orbel::templates::ramsey_template {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::ramsey_template
