#include "velmorath/task/utils/arch/waveform_table.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

namespace vm::arch {

using namespace vm::pyops;

py::object round_bounds(py::handle bounds) {
    // Bounds held as Python floats (what the algebra keeps) are rounded here with numpy's own
    // formula, rint(x * 10**18) / 10**18 (10**18 is exact in double precision); anything else
    // goes through numpy.
    PyObject* b = bounds.ptr();
    if (PyTuple_Check(b) || PyList_Check(b)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(b);
        PyObject** items = PySequence_Fast_ITEMS(b);
        bool floats = true;
        for (Py_ssize_t i = 0; i < n && floats; ++i) floats = PyFloat_Check(items[i]);
        if (floats) {
            py::array_t<double> out(n);
            double* d = out.mutable_data();
            const double f = 1e18;
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = std::nearbyint(PyFloat_AS_DOUBLE(items[i]) * f) / f;
            return steal(PySequence_Tuple(out.ptr()));
        }
    }
    static PyObject* np_round = py::object(py::module_::import("numpy").attr("round")).release().ptr();
    py::object r = call(np_round, {bounds.ptr(), py::int_(18).ptr()});
    return steal(PySequence_Tuple(r.ptr()));
}

bool should_be_simplified(const WaveNames& w, py::handle wav) {
    if (!is_instance(wav, w.WaveVStack)) return false;
    static PyObject* wlist = PyUnicode_InternFromString("wlist");
    Py_ssize_t n = PyObject_Length(attr(wav, wlist).ptr());
    if (n < 0) throw py::error_already_set();
    return n < kSimplifyBelow;
}

py::object simplify(const WaveNames& w, py::handle value) {
    static PyObject* wlist_name = PyUnicode_InternFromString("wlist");
    static PyObject* bounds_name = PyUnicode_InternFromString("bounds");
    static PyObject* simplify_name = PyUnicode_InternFromString("simplify");
    py::object wav = borrow(value);
    if (should_be_simplified(w, wav)) wav = call_method(wav, simplify_name, {});
    if (is_instance(wav, w.WaveVStack)) {
        py::object parts = attr(wav, wlist_name);
        py::list rounded;
        py::object it = steal(PyObject_GetIter(parts.ptr()));
        while (PyObject* part = PyIter_Next(it.ptr())) {
            py::object p = steal(part);
            auto [bounds, piece] = unpack2(p);
            append(rounded, tup({round_bounds(bounds).ptr(), piece.ptr()}));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        set_attr(wav, wlist_name, rounded);
        return wav;
    }
    if (is_instance(wav, w.Waveform)) {
        set_attr(wav, bounds_name, round_bounds(attr(wav, bounds_name)));
        return wav;
    }
    if (PyUnicode_Check(wav.ptr())) return call(w.wave_eval, {wav.ptr()});
    return wav;
}

void simplify_waveforms(const WaveNames& w, py::handle table) {
    static PyObject* items_name = PyUnicode_InternFromString("items");
    std::vector<std::pair<py::object, py::object>> done;
    py::object items = call_method(table, items_name, {});
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [key, value] = unpack2(pair);
        done.emplace_back(key, simplify(w, value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (auto& [key, value] : done) set_item(table, key, value);
}

}  // namespace vm::arch
