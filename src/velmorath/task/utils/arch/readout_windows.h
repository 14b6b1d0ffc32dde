// Readout windows, demodulation tables and the data map of the single-trigger command assembly.
//
// The captures of a compiled program are grouped by acquisition channel, in a fixed order of
// their classical bits (integer bits first): the first capture seen on a channel fixes its
// trigger settings, every capture widens the channel's readout window (start snapped down to
// the trigger clock in whole femtoseconds, stop at the latest capture end).  Each channel then
// gets one demodulation entry per capture, and every classical bit a capture tuple
// (read address, demodulation index, Delta, params, time, window start, window stop) through
// which the result assembly finds its value again.
#pragma once

#include "support/module.h"
#include "support/pyops.h"

namespace vm::arch {
namespace py = pybind11;

// The per-channel record `ADTask`, a plain data class built on the calling module.
py::object make_adtask_class(py::module_& m, py::handle capture_type);

// The classical bits of `measures` in visiting order: integers ascending, then the others in
// their natural order.
py::list visiting_order(py::handle measures);

// The window start after one capture: the floor of start over the clock period, both in whole
// femtoseconds (halves to even), times the period.
py::object snap_to_clock(py::handle start, py::handle clock);

// `_getADInfo`: channel name -> ADTask, in the order channels are first met.
py::object get_ad_info(py::handle measures, py::handle adtask_type);

// `_get_w_and_data_maps`: fills each record's fList and coef_info and answers
// (the same mapping, {"cbits": {...}}).
py::tuple get_w_and_data_maps(py::handle ad_tasks);

}  // namespace vm::arch
