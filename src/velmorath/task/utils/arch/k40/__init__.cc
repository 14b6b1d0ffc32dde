// The k40 architecture as one object of the compiler.
#include "velmorath/task/utils/arch/package.h"

namespace vm::mod::task::utils::arch::k40 {

void exec(py::module_& m) { tavix::build_package(m, {"k40", true, false}); }

}  // namespace vm::mod::task::utils::arch::k40
