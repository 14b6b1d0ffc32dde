// Normalising a compiled program's waveform table before it is written to the instruments:
// small stacked waveforms are added up, every waveform's bounds are rounded to 18 decimals (so
// times that went through shifts and sums compare equal on the instruments' side), and
// expression text is parsed.  Shared by every command module that writes a waveform table.
#pragma once

#include "support/pyops.h"

namespace vm::arch {
namespace py = pybind11;

// The waveform algebra's names, as the calling module bound them.
struct WaveNames {
    py::object Waveform, WaveVStack, wave_eval;
};

// A stack of fewer parts than this is added up into one waveform.
inline constexpr Py_ssize_t kSimplifyBelow = 50;

// tuple(numpy.round(bounds, 18))
py::object round_bounds(py::handle bounds);

bool should_be_simplified(const WaveNames& w, py::handle wav);
// The normalised value of one table entry (the object itself, changed in place, or a new one).
py::object simplify(const WaveNames& w, py::handle wav);
// Normalises every entry in place; values are stored only once every entry is done, so a
// failure leaves the table's values as they were.
void simplify_waveforms(const WaveNames& w, py::handle table);

}  // namespace vm::arch
