// Placeholder until the result assembly of k52b is built.
#include "velmorath/task/utils/arch/placeholder.h"

namespace vm::mod::task::utils::arch::k52b::data {

void exec(py::module_& m) { placeholder::define_data(m); }

}  // namespace vm::mod::task::utils::arch::k52b::data
