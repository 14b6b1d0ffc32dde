// Placeholder until the result assembly of tavix2 is built.
#include "velmorath/task/utils/arch/placeholder.h"

namespace vm::mod::task::utils::arch::tavix2::data {

void exec(py::module_& m) { placeholder::define_data(m); }

}  // namespace vm::mod::task::utils::arch::tavix2::data
