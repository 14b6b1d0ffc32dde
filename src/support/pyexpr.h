// Python expressions with Python's own semantics: arithmetic and comparisons through the number
// protocol (int stays int, float stays float, waveforms use their operators, errors keep their
// types and messages), tuple building, and unpacking with the runtime's own errors.
//
// Bodies that mirror Python code line by line use these instead of chains of attribute calls:
// `add(a, b)` is `a + b`, `rsh(w, t)` is `w >> t`, `unpack<1>(qubits)` is `(q,) = qubits`.
#pragma once

#include "support/function.h"
#include "support/signals.h"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>

namespace vm::pyexpr {

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object rem(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
inline py::object absolute(py::handle a) { return steal(PyNumber_Absolute(a.ptr())); }
inline py::object rsh(py::handle a, py::handle b) { return steal(PyNumber_Rshift(a.ptr(), b.ptr())); }
inline py::object lsh(py::handle a, py::handle b) { return steal(PyNumber_Lshift(a.ptr(), b.ptr())); }

// `a <op> b` as a truth value (the result's truth, as `if a < b:` takes it).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool ne(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
inline bool lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
inline bool gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`.  A container without a test of its own (an iterator, say) is searched
// step by step as the runtime searches it, with a signal check every few thousand steps: an
// iterator without end that never yields the item is ended by Ctrl+C.
inline bool contains(py::handle container, py::handle item) {
    PySequenceMethods* sq = Py_TYPE(container.ptr())->tp_as_sequence;
    if (!sq || !sq->sq_contains) {
        PyObject* it = PyObject_GetIter(container.ptr());
        if (!it) {
            if (PyErr_ExceptionMatches(PyExc_TypeError))  // the runtime's own words for `in`
                PyErr_Format(PyExc_TypeError, "argument of type '%.200s' is not iterable", Py_TYPE(container.ptr())->tp_name);
            throw py::error_already_set();
        }
        py::object iter = py::reinterpret_steal<py::object>(it);
        for (std::size_t k = 0;; ++k) {
            check_signals(k);
            PyObject* x = PyIter_Next(it);
            if (!x) break;
            int same = PyObject_RichCompareBool(x, item.ptr(), Py_EQ);
            Py_DECREF(x);
            if (same < 0) throw py::error_already_set();
            if (same) return true;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `obj[key]`
inline py::object getitem(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline py::object getitem(py::handle obj, Py_ssize_t i) { return steal(PySequence_GetItem(obj.ptr(), i)); }

// `obj.name`
inline py::object attr_of(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// fn(*args)
inline py::object call(py::handle fn, std::initializer_list<PyObject*> args) {
    return steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size(), nullptr));
}

// fn(*positional, **dict(zip(kwnames, the last len(kwnames) arguments)))
inline py::object call_kw(py::handle fn, std::initializer_list<PyObject*> args, py::handle kwnames) {
    std::size_t nkw = std::size_t(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size() - nkw, kwnames.ptr()));
}

// (a, b, ...)
inline py::tuple tup(std::initializer_list<PyObject*> items) {
    PyObject* t = PyTuple_New(Py_ssize_t(items.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, Py_NewRef(o));
    return py::reinterpret_steal<py::tuple>(t);
}

// `for x in iterable: f(x)`, with a signal check every few thousand steps: Ctrl+C ends an
// iterator without end (one written in C runs no Python code that would look).
template <class F>
void for_each(py::handle iterable, F&& f) {
    py::object it = steal(PyObject_GetIter(iterable.ptr()));
    for (std::size_t k = 0;; ++k) {
        check_signals(k);
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) break;
        f(steal(x));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// list(iterable): always a new list.  A list or tuple is copied at once; any other iterable is
// walked as `for_each` does.
inline py::list list_of(py::handle iterable) {
    PyObject* o = iterable.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o))
        return py::reinterpret_steal<py::list>(steal(PySequence_List(o)).release());
    py::list out = py::reinterpret_steal<py::list>(steal(PyList_New(0)).release());
    for_each(iterable, [&](py::object x) {
        if (PyList_Append(out.ptr(), x.ptr()) < 0) throw py::error_already_set();
    });
    return out;
}

// tuple(iterable), checked the same way (a tuple is answered as it is, a list copied at once).
inline py::tuple tuple_of(py::handle iterable) {
    PyObject* o = iterable.ptr();
    if (PyTuple_CheckExact(o)) return py::reinterpret_borrow<py::tuple>(iterable);
    py::object items = PyList_CheckExact(o) ? py::reinterpret_borrow<py::object>(iterable) : py::object(list_of(iterable));
    return py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(items.ptr())).release());
}

// set(iterable), checked the same way (the built-in containers are bounded and taken at once).
inline py::set set_of(py::handle iterable) {
    PyObject* o = iterable.ptr();
    bool bounded = PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyAnySet_CheckExact(o) || PyDict_CheckExact(o);
    py::object items = bounded ? py::reinterpret_borrow<py::object>(iterable) : py::object(list_of(iterable));
    return py::reinterpret_steal<py::set>(steal(PySet_New(items.ptr())).release());
}

// (head, *rest): `rest` any iterable.
inline py::tuple prepend(py::handle head, py::handle rest) {
    py::object items = list_of(rest);
    if (PyList_Insert(items.ptr(), 0, head.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(steal(PyList_AsTuple(items.ptr())).release());
}

// `a, b, ... = seq` (N names) with the runtime's own errors.
// iter(seq) as unpacking takes it: a non-iterable is the runtime's unpacking TypeError.
inline py::object unpacking_iter(py::handle seq) {
    PyObject* it = PyObject_GetIter(seq.ptr());
    if (!it && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(seq.ptr())->tp_name);
    }
    return steal(it);
}

template <std::size_t N>
std::array<py::object, N> unpack(py::handle seq) {
    if (PyTuple_CheckExact(seq.ptr()) || PyList_CheckExact(seq.ptr())) {
        // the interpreter's own shortcut for the two common sequences
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (n == Py_ssize_t(N)) {
            std::array<py::object, N> got;
            PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
            for (std::size_t i = 0; i < N; ++i) got[i] = py::reinterpret_borrow<py::object>(items[i]);
            return got;
        }
        if (n < Py_ssize_t(N))
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zd)", N, n);
        else
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    py::object iter = unpacking_iter(seq);
    PyObject* it = iter.ptr();
    std::array<py::object, N> got;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", N, i);
            throw py::error_already_set();
        }
        got[i] = steal(x);
    }
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", N);
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return got;
}

// `first, *rest = seq`: the first item (the rest is dropped), with the runtime's own errors.
inline py::object unpack_first(py::handle seq) {
    py::object iter = unpacking_iter(seq);
    PyObject* x = PyIter_Next(iter.ptr());
    if (!x) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected at least 1, got 0)");
        throw py::error_already_set();
    }
    return steal(x);
}

// `float(x)` as a C double, with the runtime's own errors.
inline double to_double(py::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python text as UTF-8 for a C++ message, whatever characters it holds: a lone surrogate (an
// undecodable file name, a caller's own __repr__) is written as its backslash escape instead of
// failing the message.
inline std::string utf8_escaped(py::handle text) {
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace vm::pyexpr
