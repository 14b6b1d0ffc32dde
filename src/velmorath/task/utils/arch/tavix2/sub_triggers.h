// The time grid of the multi-trigger acquisition: every capture group of an acquisition channel
// is one sub-trigger of the same acquisition, the sub-triggers fire on an 800 ns grid and the
// acquisition starts on a 16 ns grid.  All of it is reckoned in whole nanoseconds.  Also the
// walk over a mapping that the command and the result module share.
#pragma once

#include "support/pyops.h"

#include <cmath>
#include <cstdint>

namespace vm::mod::task::utils::arch::tavix2 {
namespace py = pybind11;

inline constexpr std::int64_t kTriggerGridNs = 800;
inline constexpr std::int64_t kStartGridNs = 16;

// Floor division and the modulo with the divisor's sign, as Python's // and %.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
inline std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// round(seconds * 1e9): the product in double precision, halves to the even integer; a value
// that is no finite number fails as Python's round does.
inline std::int64_t to_ns(py::handle seconds) {
    double s = PyFloat_AsDouble(seconds.ptr());
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    double x = std::nearbyint(s * 1e9);
    if (std::isnan(x)) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float NaN to integer");
        throw py::error_already_set();
    }
    if (!(std::fabs(x) < 9.2e18)) {
        PyErr_SetString(PyExc_OverflowError, std::isinf(x) ? "cannot convert float infinity to integer"
                                                           : "time too large for the acquisition's nanosecond grid");
        throw py::error_already_set();
    }
    return std::int64_t(x);
}

// f(key, value) for the pairs of a mapping, in its order.
template <class F>
void for_items(py::handle mapping, F&& f) {
    static PyObject* items_name = PyUnicode_InternFromString("items");
    pyops::for_each(pyops::call_method(mapping, items_name, {}), [&](py::object pair) {
        auto [key, value] = pyops::unpack2(pair);
        f(key, value);
    });
}

// Nanoseconds back to seconds: the product with 1e-9 (not a division by 1e9).
inline double ns_to_s(std::int64_t ns) { return double(ns) * 1e-9; }

// The trigger on the grid at or before an absolute time.
inline std::int64_t grid_trigger(std::int64_t ns) { return floor_div(ns, kTriggerGridNs) * kTriggerGridNs; }

}  // namespace vm::mod::task::utils::arch::tavix2
