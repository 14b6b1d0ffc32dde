// The command module of the tavix architecture: the reference single-trigger assembly.
#include "velmorath/task/utils/arch/command_assembly.h"

namespace vm::mod::task::utils::arch::tavix::code {
namespace {

using vm::arch::ImportGroup;
using enum ImportGroup;

constexpr ImportGroup kImports[] = {Copy, Random, Dataclass, Numpy, Waveform, Parser, Base, Commands};

const vm::arch::CodeVariant kVariant{
    .tag = "tavix",
    .imports = kImports,
};

}  // namespace

void exec(py::module_& m) { vm::arch::exec_code_module(m, kVariant); }

}  // namespace vm::mod::task::utils::arch::tavix::code
