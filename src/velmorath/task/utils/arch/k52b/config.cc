// Configuration of the k52b architecture: the same classes as tavix's, made anew for this module.
#include "velmorath/task/utils/arch/config.h"

namespace vm::mod::task::utils::arch::k52b::config {

void exec(py::module_& m) { tavix::config::build(m, tavix::config::Family::K); }

}  // namespace vm::mod::task::utils::arch::k52b::config
