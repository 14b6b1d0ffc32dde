#include "support/module.h"

namespace vm::mod::task::orbel::tools::powershift {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::tools::powershift
