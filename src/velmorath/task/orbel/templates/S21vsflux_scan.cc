#include "support/module.h"

namespace vm::mod::task::orbel::templates::S21vsflux_scan {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::orbel::templates::S21vsflux_scan
