// The result module of the k40 architecture: the single-trigger result assembly.
#include "velmorath/task/utils/arch/result_assembly.h"

namespace vm::mod::task::utils::arch::k40::data {

void exec(py::module_& m) { vm::arch::exec_data_module(m); }

}  // namespace vm::mod::task::utils::arch::k40::data
