// Thin wrappers over the CPython API for code that runs per element on hot paths: every call
// turns a failure into the pending Python exception (error_already_set), so the error the caller
// sees is Python's own.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vm::pyops {
namespace py = pybind11;

inline py::object steal(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

inline py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

inline py::str interned(const char* text) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release());
}

inline py::object attr(py::handle o, py::handle name) { return steal(PyObject_GetAttr(o.ptr(), name.ptr())); }

inline void set_attr(py::handle o, py::handle name, py::handle value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

inline py::object item(py::handle o, py::handle key) { return steal(PyObject_GetItem(o.ptr(), key.ptr())); }

inline void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// fn(*args)
inline py::object call(py::handle fn, std::initializer_list<PyObject*> args) {
    return steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size(), nullptr));
}

// fn(*positional, **dict(zip(kwnames, the last len(kwnames) arguments)))
inline py::object call_kw(py::handle fn, std::initializer_list<PyObject*> args, py::handle kwnames) {
    std::size_t nkw = std::size_t(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size() - nkw, kwnames.ptr()));
}

// o.method(*args)
inline py::object call_method(py::handle o, py::handle name, std::initializer_list<PyObject*> args) {
    PyObject* stack[8];
    std::size_t n = 0;
    stack[n++] = o.ptr();
    for (PyObject* a : args) stack[n++] = a;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline py::tuple tup(std::initializer_list<PyObject*> items) {
    PyObject* t = PyTuple_New(Py_ssize_t(items.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, Py_NewRef(o));
    return py::reinterpret_steal<py::tuple>(t);
}

inline py::tuple as_tuple(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(seq.ptr())).release());
}

// list(iterable): one pass over whatever the caller handed in.
inline py::list as_list(py::handle iterable) {
    return py::reinterpret_steal<py::list>(steal(PySequence_List(iterable.ptr())).release());
}

inline void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

inline bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool dict_has(py::handle dict, py::handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

inline bool is_instance(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// a + b, a - b, a * b, a / b with Python's semantics (and its error messages).
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline py::object neg(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }

// mapping.get(key, dflt): a dict directly, anything else through its own `get`.
inline py::object get(py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt);
    }
    static PyObject* name = PyUnicode_InternFromString("get");
    return call_method(mapping, name, {key.ptr(), dflt.ptr()});
}

// a, b = value, with Python's errors for a value of another length or one that is not iterable.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(value.ptr(), 0)), borrow(PyTuple_GET_ITEM(value.ptr(), 1))};
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::object out[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* x = PyIter_Next(it);
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        out[i] = steal(x);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {out[0], out[1]};
}

}  // namespace vm::pyops
