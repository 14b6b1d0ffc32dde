// Placeholder until the command assembly of tavix2 is built.
#include "velmorath/task/utils/arch/placeholder.h"

namespace vm::mod::task::utils::arch::tavix2::code {

void exec(py::module_& m) { placeholder::define_code(m); }

}  // namespace vm::mod::task::utils::arch::tavix2::code
