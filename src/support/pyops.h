// Object-level helpers on top of pyexpr.h for code that walks Python records on hot paths:
// attribute and item access, method calls by interned name, mapping `get`, list and tuple
// building.  Every call turns a failure into the pending Python exception (error_already_set), so
// the error the caller sees is Python's own.
#pragma once

#include "support/pyexpr.h"

#include <utility>

namespace vm::pyops {
namespace py = pybind11;

using pyexpr::add;
using pyexpr::call;
using pyexpr::call_kw;
using pyexpr::contains;
using pyexpr::div;
using pyexpr::eq;
using pyexpr::for_each;
using pyexpr::lt;
using pyexpr::mul;
using pyexpr::neg;
using pyexpr::steal;
using pyexpr::sub;
using pyexpr::truthy;
using pyexpr::tup;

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

// o.method(*args), at most seven arguments
inline py::object call_method(py::handle o, py::handle name, std::initializer_list<PyObject*> args) {
    PyObject* stack[8];
    std::size_t n = 0;
    stack[n++] = o.ptr();
    for (PyObject* a : args) stack[n++] = a;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// tuple(x) and list(x): one pass over whatever the caller handed in, Ctrl+C answered on the way.
inline py::tuple as_tuple(py::handle seq) { return pyexpr::tuple_of(seq); }
inline py::list as_list(py::handle iterable) { return pyexpr::list_of(iterable); }

inline void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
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

// True while `obj.<name>` is `function` bound to `obj`: the class's own method, neither a
// subclass's nor one patched onto the class or the object.  A C++ fast path for a method that
// calls another runs only then.  An attribute lookup that fails answers false, so the slow path
// meets the same error where Python would; interrupts and exits pass.
inline bool is_own_method(py::handle obj, py::handle name, py::handle function) {
    PyObject* found = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    bool own = PyMethod_Check(found) && PyMethod_GET_FUNCTION(found) == function.ptr() &&
               PyMethod_GET_SELF(found) == obj.ptr();
    Py_DECREF(found);
    return own;
}

// `first, second = pair`, with the runtime's own unpacking errors (a pair tuple directly).
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(value.ptr(), 0)), borrow(PyTuple_GET_ITEM(value.ptr(), 1))};
    auto got = pyexpr::unpack<2>(value);
    return {got[0], got[1]};
}

}  // namespace vm::pyops
