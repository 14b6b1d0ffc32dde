// The k52b architecture as one object of the compiler.
#include "velmorath/task/utils/arch/package.h"

namespace vm::mod::task::utils::arch::k52b {

void exec(py::module_& m) { tavix::build_package(m, {"k52b", true, false}); }

}  // namespace vm::mod::task::utils::arch::k52b
