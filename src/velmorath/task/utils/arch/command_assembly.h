// The command assembly of the single-trigger architectures (tavix, k52b, k40, k67): one
// implementation, set per architecture by a `CodeVariant`.  A compiled program becomes the list
// of instrument commands (waveform writes, per acquisition channel its amplifier, trigger, shot
// count, demodulation table and trigger delay, then the capture section) and the data map with
// which the same architecture's result assembly decodes the run.
#pragma once

#include "support/module.h"
#include "support/pyexpr.h"

#include <span>
#include <string>

namespace vm::arch {

// The groups of names a command module imports, in the order the module lists them.
enum class ImportGroup {
    Copy,        // copy
    Random,      // random
    Warnings,    // warnings
    Dataclass,   // dataclass, field
    Cast,        // cast
    Logger,      // logger (loguru)
    Numpy,       // np
    Waveform,    // Waveform, WaveVStack, square (waveforms.waveform)
    Parser,      // wave_eval (waveforms.waveform_parser)
    Base,        // Capture, RAdevAode, Signal (radeva.base)
    BaseRecords, // ADChannel, Capture, MultADChannel, RAdevAode, Signal (radeva.base)
    Commands,    // COMMAND, READ, SYNC, TRIG, WRITE, CommandList, DataMap, RawData, Result
};

// The reference assembly (tavix) is the variant with every member at its default.
struct CodeVariant {
    const char* tag;                                // the data map's "arch"
    std::span<const ImportGroup> imports;
    bool debug_line = false;                        // logger.debug per channel after ".Coefficient"
    bool long_window_warning = false;               // warn for readout windows of 5e-05 s or longer
    const char* sync_shot = nullptr;                // extra write of the shot count after the set-up
    std::span<const char* const> capture_list = {}; // fixed channels of the capture section; empty:
                                                    // the channels of the readout windows
    bool counts_per_channel = false;                // ".Counts" read per channel in the capture
                                                    // section (else one, of the last channel, after it)
};

// repr(o) as UTF-8 for a message; a lone surrogate in it (a name object may answer one) is
// written as its backslash escape rather than failing the message.
inline std::string repr_text(py::handle o) { return pyexpr::utf8_escaped(py::repr(o)); }

// Executes one command module: binds its imports and defines ADTask, _getADInfo,
// _get_w_and_data_maps, _should_be_simplified, _simplify, _simplify_waveforms, assembly_code.
void exec_code_module(py::module_& m, const CodeVariant& v);

}  // namespace vm::arch
