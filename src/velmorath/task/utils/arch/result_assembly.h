// The result assembly of the single-trigger architectures (tavix, k40, k52b, k67): one data
// module in four places.  Raw acquisitions come back keyed by read address; the data map that
// the command assembly wrote says where every classical bit's value lies (channel and
// demodulation index) and with which parameters it is classified.
//
// The numeric paths work on whole buffers: an in-phase/quadrature pair is joined into complex
// values only where a result needs it, and then straight into the per-bit array (one copy of the
// data, in the layout the classifier and the averages read); the default classifier and the
// level counting of the populations run over the arrays in one pass.
#pragma once

#include "support/module.h"

namespace vm::arch {
namespace py = pybind11;

// `decode`: a pair of equal-shape arrays becomes a + 1j * b; anything else stays as it is.
py::object decode(py::handle value);

// `default_classify`: 1 + (real(data * exp(-1j * phi)) > threshold).
py::object default_classify(py::handle data, py::handle params);

// Executes one data module: imports, default_classify and its registration as "state", then
// _sort_cbits, _sort_data, _process_classify, _get_classify_func, _sort_remote_count_data and
// assembly_data.
void exec_data_module(py::module_& m);

}  // namespace vm::arch
