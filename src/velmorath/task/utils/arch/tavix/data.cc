// The result module of the tavix architecture: the single-trigger result assembly.
#include "velmorath/task/utils/arch/result_assembly.h"

namespace vm::mod::task::utils::arch::tavix::data {

void exec(py::module_& m) { vm::arch::exec_data_module(m); }

}  // namespace vm::mod::task::utils::arch::tavix::data
