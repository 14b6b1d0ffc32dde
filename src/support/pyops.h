// Small operations on Python objects with the runtime's own semantics and messages, for module code
// that works through the C API.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vm {
namespace py = pybind11;

// A new reference from the C API, or the pending Python error.
inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// obj[key]
inline py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline py::object getitem(py::handle obj, const char* key) { return getitem(obj, py::str(key)); }

// seq[i] through the sequence protocol (negative i counts from the end).
inline py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

// float(x) as a C double.
inline double to_double(py::handle o) {
    double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// len(obj)
inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

// `a, b, ... = x` for exactly n items: the runtime's ValueError messages when x holds more or fewer.
inline std::vector<py::object> unpack(py::handle x, std::size_t n) {
    std::vector<py::object> out;
    py::object it = steal(PyObject_GetIter(x.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        if (out.size() == n) {
            Py_DECREF(next);
            throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(next));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

}  // namespace vm
