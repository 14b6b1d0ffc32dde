#include "support/module.h"

namespace vm::mod::task::utils::config_api {

void exec(py::module_& m) {}

}  // namespace vm::mod::task::utils::config_api
