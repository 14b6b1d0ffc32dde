#include "support/module.h"

namespace vm::mod::task::orbel::templates::singleshot_template {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::singleshot_template
