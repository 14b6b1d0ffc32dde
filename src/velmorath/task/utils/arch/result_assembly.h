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
#include "support/pyops.h"
#include "velmorath/task/utils/arch/waveform_table.h"

#include <complex>

namespace vm::arch {
namespace py = pybind11;

// `decode`: a pair of equal-shape arrays becomes a + 1j * b; anything else stays as it is.
py::object decode(py::handle value);

// `default_classify`: 1 + (real(data * exp(-1j * phi)) > threshold).
py::object default_classify(py::handle data, py::handle params);

// `_process_classify`: the result entries that the signal flags ask for.  `globals` is the calling
// module's namespace, where `Signal`, `count_state` and `count_to_diag` are looked up.
py::object process_classify(py::handle data, py::handle gate_params_list, py::handle signal, py::handle classify,
                            py::dict globals);

// The joined value of an in-phase/quadrature pair, with numpy's arithmetic for a + 1j * b
// (b taken as complex, multiplied by 0 + 1j, then added to a): the same signs of zero and the
// same NaN where b is infinite.
inline std::complex<double> join(double a, double b) { return {a + (0.0 * b - 0.0), 0.0 + (0.0 + b)}; }

// A pair of float64 arrays of one shape: joined only where a result needs the values.
bool lazy_pair(py::handle value);

// The flat raw data after decoding.  Pairs of float64 arrays stay pairs here (`lazy`) until a
// result asks for their joined values; every other value is decoded at once.
struct Decoded {
    py::object map;  // key -> decoded value (for a lazy key: the pair itself)
    py::dict lazy;   // key -> the pair
    py::dict joined = py::dict();  // key -> the joined values of a lazy pair, once asked for

    bool has(py::handle key) const { return pyops::contains(map, key); }
    bool is_lazy(py::handle key) const { return PyDict_Contains(lazy.ptr(), key.ptr()) == 1; }
    // The decoded map as a plain dict, every pair joined: what a replaced helper is handed.
    py::dict plain() const {
        py::dict out;
        py::object keys = pyops::steal(PyObject_GetIter(map.ptr()));
        while (PyObject* k = PyIter_Next(keys.ptr())) {
            py::object key = pyops::steal(k);
            pyops::set_item(out, key, at(key));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    }
    // A pair is joined the first time it is asked for and kept: every bit of a channel then
    // indexes that one array instead of a joined copy of its own.  The pair stays in `lazy`, so
    // readers that take its halves directly keep them alive.
    py::object at(py::handle key) const {
        if (!is_lazy(key)) return pyops::item(map, key);
        if (PyObject* done = PyDict_GetItemWithError(joined.ptr(), key.ptr())) return pyops::borrow(done);
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object value = decode(pyops::item(lazy, key));
        pyops::set_item(joined, key, value);
        return value;
    }
};

// The raw data walked by the compiler's `flattenDictIter`, each value decoded, in walk order.
Decoded flatten_raw(py::handle flatten_dict_iter, py::handle raw_data);

// The raw-data report on standard output: every key with its shape and dtype (arrays) or its
// representation, then the data map's signal, between two rules of 100 "=".
void report(const Decoded& raw, py::handle data_map);

// `_get_classify_func`: the classifier a register's parameters name.
py::object get_classify_func(const Args& a);

// The helpers that `assembly_data` calls through its module, as the module defined them.
struct DataHelpers {
    py::object sort_cbits, sort_data, process_classify, get_classify_func, sort_remote_count_data;
};

// `_get_classify_func(name)` and `_process_classify(data, gate_params_list, signal, classify)` as
// `assembly_data` calls them: the module's own work, or the functions that replaced them.
py::object classifier(const Args& a, const DataHelpers& h, py::handle name);
py::object classified(const Args& a, const DataHelpers& h, py::handle data, py::handle gate_params_list,
                      py::handle signal, py::handle classify);

// Executes one data module: imports, default_classify and its registration as "state", then
// _sort_cbits, _sort_data, _process_classify, _get_classify_func, _sort_remote_count_data and
// assembly_data.
void exec_data_module(py::module_& m);

}  // namespace vm::arch
