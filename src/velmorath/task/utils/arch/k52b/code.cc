// The command module of the k52b architecture: the reference assembly under its own tag.
#include "velmorath/task/utils/arch/command_assembly.h"

namespace vm::mod::task::utils::arch::k52b::code {
namespace {

using vm::arch::ImportGroup;
using enum ImportGroup;

constexpr ImportGroup kImports[] = {Copy, Random, Dataclass, Numpy, Base, Commands, Waveform, Parser};

const vm::arch::CodeVariant kVariant{
    .tag = "utils.arch:k52b",
    .imports = kImports,
};

}  // namespace

void exec(py::module_& m) { vm::arch::exec_code_module(m, kVariant); }

}  // namespace vm::mod::task::utils::arch::k52b::code
