// The k67 architecture as one object of the compiler.
#include "velmorath/task/utils/arch/package.h"

namespace vm::mod::task::utils::arch::k67 {

void exec(py::module_& m) { tavix::build_package(m, {"k67", true, false}); }

}  // namespace vm::mod::task::utils::arch::k67
