// The command module of the k67 architecture: a debug line per acquisition channel, the shot
// count written to the trigger-sync module, and a capture section over the twelve channels of
// its three acquisition instruments, with the count reads of every channel inside it.
#include "velmorath/task/utils/arch/command_assembly.h"

namespace vm::mod::task::utils::arch::k67::code {
namespace {

using vm::arch::ImportGroup;
using enum ImportGroup;

constexpr ImportGroup kImports[] = {Copy,   Random,      Dataclass, Cast,     Numpy,
                                    Logger, BaseRecords, Commands,  Waveform, Parser};

constexpr const char* kCaptureChannels[] = {
    "NS_MC_XYZ1.CH1", "NS_MC_XYZ1.CH2", "NS_MC_XYZ1.CH3", "NS_MC_XYZ1.CH4",
    "NS_MC_XYZ2.CH1", "NS_MC_XYZ2.CH2", "NS_MC_XYZ2.CH3", "NS_MC_XYZ2.CH4",
    "NS_MC_XYZ3.CH1", "NS_MC_XYZ3.CH2", "NS_MC_XYZ3.CH3", "NS_MC_XYZ3.CH4",
};

const vm::arch::CodeVariant kVariant{
    .tag = "utils.arch:k67",
    .imports = kImports,
    .debug_line = true,
    .sync_shot = "NS_MC_QSYNC1.CH1.Shot",
    .capture_list = kCaptureChannels,
    .counts_per_channel = true,
};

}  // namespace

void exec(py::module_& m) { vm::arch::exec_code_module(m, kVariant); }

}  // namespace vm::mod::task::utils::arch::k67::code
