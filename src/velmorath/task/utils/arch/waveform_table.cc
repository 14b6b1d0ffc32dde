/*
 * Normalises a waveform table in place so that small stacks are collapsed, bounds are rounded and
 * text is parsed. simplify_waveforms walks the table's items and hands each entry to simplify, or
 * to a replaced Python `_simplify`. simplify in turn asks should_be_simplified, or a replaced
 * `_should_be_simplified`, then rounds bounds through round_bounds. def_wave_helpers registers the
 * three module functions, and each call re-reads the module globals through wave_names, so a
 * helper rebound later is still used. simplify_table runs the same work for C++ callers.
 */
#include "velmorath/task/utils/arch/waveform_table.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

namespace vm::arch {

using namespace vm::pyops;

namespace {

// numpy.float64(value), made as numpy makes its scalars (the type's own allocation, the value
// set in place): a float64 scalar has the memory layout of a Python float.
py::object numpy_float(double value) {
    // Resolved once; the released reference is kept by the static for the life of the process.
    static PyTypeObject* type = [] {
        py::object t = py::module_::import("numpy").attr("float64");
        return reinterpret_cast<PyTypeObject*>(t.release().ptr());
    }();
    // The scalar is filled directly only when float64 is a float subtype of exactly a float's
    // size; otherwise numpy.float64(value) is called.
    static const bool float_layout = type->tp_basicsize == Py_ssize_t(sizeof(PyFloatObject)) &&
                                     PyType_IsSubtype(type, &PyFloat_Type);
    if (float_layout) {
        PyObject* o = type->tp_alloc(type, 0);
        if (!o) throw py::error_already_set();
        reinterpret_cast<PyFloatObject*>(o)->ob_fval = value;
        return steal(o);
    }
    return call(reinterpret_cast<PyObject*>(type), {py::float_(value).ptr()});
}

}  // namespace

py::object round_bounds(py::handle bounds) {
    // Bounds held as Python floats (what the algebra keeps) are rounded here with numpy's own
    // formula, rint(x * 10**18) / 10**18 (10**18 is exact in double precision); anything else
    // goes through numpy.
    PyObject* b = bounds.ptr();
    // A single non-float item sends the whole bounds through numpy.round instead.
    if (PyTuple_Check(b) || PyList_Check(b)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(b);
        PyObject** items = PySequence_Fast_ITEMS(b);
        bool floats = true;
        for (Py_ssize_t i = 0; i < n && floats; ++i) floats = PyFloat_Check(items[i]);
        if (floats) {
            // nearbyint rounds halves to even, as numpy's rint does: a product of 2.5 becomes 2,
            // giving 2e-18.
            const double f = 1e18;
            // PyTuple_SET_ITEM steals a reference, so each release() hands ownership of the scalar
            // to the tuple.
            py::tuple out = py::reinterpret_steal<py::tuple>(steal(PyTuple_New(n)).release());
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(out.ptr(), i, numpy_float(std::nearbyint(PyFloat_AS_DOUBLE(items[i]) * f) / f).release().ptr());
            return out;
        }
    }
    static PyObject* np_round = py::object(py::module_::import("numpy").attr("round")).release().ptr();
    py::object r = call(np_round, {bounds.ptr(), py::int_(18).ptr()});
    return steal(PySequence_Tuple(r.ptr()));
}

namespace {

// Two tuples of the same length whose items are all floats of equal values.
bool same_floats(py::handle a, py::handle b) {
    // Both arguments must be tuples, since their sizes are read unchecked; the caller checks the
    // first, and round_bounds always returns a tuple.
    Py_ssize_t n = PyTuple_GET_SIZE(a.ptr());
    if (PyTuple_GET_SIZE(b.ptr()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = PyTuple_GET_ITEM(a.ptr(), i), *y = PyTuple_GET_ITEM(b.ptr(), i);
        // A NaN bound never equals itself, so such bounds are always reassigned.
        if (!PyFloat_Check(x) || !PyFloat_Check(y) || PyFloat_AS_DOUBLE(x) != PyFloat_AS_DOUBLE(y)) return false;
    }
    return true;
}

}  // namespace

bool should_be_simplified(const WaveNames& w, py::handle wav) {
    if (!is_instance(wav, w.WaveVStack)) return false;
    static PyObject* wlist = PyUnicode_InternFromString("wlist");
    // PyObject_Length returns -1 on failure with the error set.
    Py_ssize_t n = PyObject_Length(attr(wav, wlist).ptr());
    if (n < 0) throw py::error_already_set();
    // Example: a stack of 49 parts is collapsed, one of 50 is kept as it is.
    return n < kSimplifyBelow;
}

py::object simplify(const WaveNames& w, py::handle key, py::handle value) {
    static PyObject* wlist_name = PyUnicode_InternFromString("wlist");
    static PyObject* bounds_name = PyUnicode_InternFromString("bounds");
    static PyObject* simplify_name = PyUnicode_InternFromString("simplify");
    py::object wav = borrow(value);
    // A replaced helper's result counts by its Python truth value.
    bool small = w.should_be_simplified ? truthy(call(w.should_be_simplified, {key.ptr(), wav.ptr()}))
                                        : should_be_simplified(w, wav);
    if (small) wav = call_method(wav, simplify_name, {});
    // The type is checked on what simplification returned, not on the original value.
    if (is_instance(wav, w.WaveVStack)) {
        py::object parts = attr(wav, wlist_name);
        py::list rounded;
        py::object it = steal(PyObject_GetIter(parts.ptr()));
        // PyIter_Next returns null both at the end and on error; the check after the loop tells
        // the two apart.
        while (PyObject* part = PyIter_Next(it.ptr())) {
            py::object p = steal(part);
            auto [bounds, piece] = unpack2(p);
            append(rounded, tup({round_bounds(bounds).ptr(), piece.ptr()}));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        // The stack is changed in place: its wlist becomes a new list of (rounded bounds, part)
        // tuples.
        set_attr(wav, wlist_name, rounded);
        return wav;
    }
    if (is_instance(wav, w.Waveform)) {
        py::object bounds = attr(wav, bounds_name);
        py::object rounded = round_bounds(bounds);
        // Bounds that are already a tuple of these very numbers need no new assignment: the
        // waveform would be set to what it holds.
        if (!(PyTuple_CheckExact(bounds.ptr()) && same_floats(bounds, rounded))) set_attr(wav, bounds_name, rounded);
        return wav;
    }
    // Text is parsed by wave_eval; any other value is returned unchanged.
    if (PyUnicode_Check(wav.ptr())) return call(w.wave_eval, {wav.ptr()});
    return wav;
}

void simplify_waveforms(const WaveNames& w, py::handle table) {
    static PyObject* items_name = PyUnicode_InternFromString("items");
    // Buffering the results also keeps the table from being written while its items view is still
    // being walked.
    std::vector<std::pair<py::object, py::object>> done;
    py::object items = call_method(table, items_name, {});
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [key, value] = unpack2(pair);
        done.emplace_back(key, w.simplify ? call(w.simplify, {key.ptr(), value.ptr()}) : simplify(w, key, value));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    for (auto& [key, value] : done) set_item(table, key, value);
}

namespace {

// Looked up on every call, so names the module rebinds are honoured.
WaveNames wave_names(const Args& a, const WaveHelpers& h) {
    return {a.global("Waveform"), a.global("WaveVStack"), a.global("wave_eval"),
            replaced_helper(a, "_should_be_simplified", h.should_be_simplified),
            replaced_helper(a, "_simplify", h.simplify)};
}

}  // namespace

std::shared_ptr<const WaveHelpers> def_wave_helpers(py::module_& m) {
    auto h = std::make_shared<WaveHelpers>();
    py::object b = py::module_::import("builtins");
    py::object str = b.attr("str"), dict = b.attr("dict");
    // Waveform | str, the annotation of the `wav` parameters.
    py::object wave_or_text = steal(PyNumber_Or(m.attr("Waveform").ptr(), str.ptr()));
    py::object table = dict[py::make_tuple(str, wave_or_text)];
    // The functions keep `h` and `h` keeps them: both live as long as the module.
    h->should_be_simplified =
        def(m, {"_should_be_simplified", {p("key").a(str), p("wav").a(wave_or_text)}, nullptr, "", b.attr("bool")},
            [h](const Args& a) -> py::object { return py::bool_(should_be_simplified(wave_names(a, *h), a[1])); });
    h->simplify = def(m, {"_simplify", {p("key").a(str), p("wav").a(wave_or_text)}, nullptr, "", m.attr("Waveform")},
                      [h](const Args& a) { return simplify(wave_names(a, *h), a[0], a[1]); });
    h->simplify_waveforms = def(m, {"_simplify_waveforms", {p("wavforms").a(table)}, nullptr, "", table},
                                [h](const Args& a) {
                                    simplify_waveforms(wave_names(a, *h), a[0]);
                                    // The table is changed in place and returned to the caller.
                                    return a[0];
                                });
    return h;
}

void simplify_table(const Args& a, const WaveHelpers& h, py::handle table) {
    // A replaced helper's return value is discarded; only its changes to `table` count.
    if (py::object f = replaced_helper(a, "_simplify_waveforms", h.simplify_waveforms)) (void)call(f, {table.ptr()});
    else simplify_waveforms(wave_names(a, h), table);
}

}  // namespace vm::arch
