// The tavix2 architecture as one object of the compiler.
#include "velmorath/task/utils/arch/package.h"

namespace vm::mod::task::utils::arch::tavix2 {

void exec(py::module_& m) { tavix::build_package(m, {"tavix2", false, true}); }

}  // namespace vm::mod::task::utils::arch::tavix2
