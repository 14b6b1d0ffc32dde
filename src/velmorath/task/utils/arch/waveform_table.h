// Normalising a compiled program's waveform table before it is written to the instruments:
// small stacked waveforms are added up, every waveform's bounds are rounded to 18 decimals (so
// times that went through shifts and sums compare equal on the instruments' side), and
// expression text is parsed.  Shared by every command module that writes a waveform table.
#pragma once

#include "support/module.h"
#include "support/pyops.h"

#include <memory>

namespace vm::arch {
namespace py = pybind11;

// The waveform algebra's names, as the calling module bound them, and the module's helpers where
// a caller has replaced them (empty while they are the module's own functions).
struct WaveNames {
    py::object Waveform, WaveVStack, wave_eval;
    py::object should_be_simplified = py::object(), simplify = py::object();
};

// The module function under `name` when a caller has replaced the module's own one `own`, to be
// called as Python calls it; empty while the module holds its own, whose work then runs directly.
// The command and the result modules call their helpers this way.
inline py::object replaced_helper(const Args& a, const char* name, const py::object& own) {
    py::object current = a.global(name);
    return current.is(own) ? py::object() : current;
}

// A stack of fewer parts than this is added up into one waveform.
inline constexpr Py_ssize_t kSimplifyBelow = 50;

// tuple(numpy.round(bounds, 18))
py::object round_bounds(py::handle bounds);

bool should_be_simplified(const WaveNames& w, py::handle wav);
// The normalised value of one table entry (the object itself, changed in place, or a new one).
py::object simplify(const WaveNames& w, py::handle key, py::handle wav);
// Normalises every entry in place; values are stored only once every entry is done, so a
// failure leaves the table's values as they were.
void simplify_waveforms(const WaveNames& w, py::handle table);

// A command module's own table helpers, as it defined them.
struct WaveHelpers {
    py::object should_be_simplified, simplify, simplify_waveforms;
};

// Defines `_should_be_simplified`, `_simplify` and `_simplify_waveforms` on `m`, in this order.  Each
// calls the one below it through the module, so one that a caller replaced is honoured.
std::shared_ptr<const WaveHelpers> def_wave_helpers(py::module_& m);

// What the module's `_simplify_waveforms` does to `table`, or the call of the one that replaced it.
void simplify_table(const Args& a, const WaveHelpers& h, py::handle table);

}  // namespace vm::arch
