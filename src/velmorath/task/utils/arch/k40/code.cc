// The command module of the k40 architecture: a debug line per acquisition channel, a warning for
// readout windows of 5e-05 s or longer, the shot count written to the trigger-sync module, and
// the count reads of every channel inside the capture section.
#include "velmorath/task/utils/arch/command_assembly.h"

namespace vm::mod::task::utils::arch::k40::code {
namespace {

using vm::arch::ImportGroup;
using enum ImportGroup;

constexpr ImportGroup kImports[] = {Copy,  Random,      Warnings, Dataclass, Cast,  Logger,
                                    Numpy, BaseRecords, Commands, Waveform,  Parser};

const vm::arch::CodeVariant kVariant{
    .tag = "utils.arch:k40",
    .imports = kImports,
    .debug_line = true,
    .long_window_warning = true,
    .sync_shot = "NS_QSYNC.CH1.Shot",
    .counts_per_channel = true,
};

}  // namespace

void exec(py::module_& m) { vm::arch::exec_code_module(m, kVariant); }

}  // namespace vm::mod::task::utils::arch::k40::code
