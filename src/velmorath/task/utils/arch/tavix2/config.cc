// Configuration of the tavix2 architecture: the same classes as tavix's, made anew for this module.
#include "velmorath/task/utils/arch/config.h"

namespace vm::mod::task::utils::arch::tavix2::config {

void exec(py::module_& m) { tavix::config::build(m, tavix::config::Family::Tavix); }

}  // namespace vm::mod::task::utils::arch::tavix2::config
