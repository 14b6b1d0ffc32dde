// Placeholder until the command assembly of k67 is built.
#include "velmorath/task/utils/arch/placeholder.h"

namespace vm::mod::task::utils::arch::k67::code {

void exec(py::module_& m) { placeholder::define_code(m); }

}  // namespace vm::mod::task::utils::arch::k67::code
