// Messages and command texts of the front-end, built from Python text.  The pieces stay Python
// strings, so a path or value holding any character (the surrogate escapes of an undecodable file
// name included) reaches the message as it is, where a detour through UTF-8 would fail.
#pragma once

#include "support/module.h"
#include "support/pyexpr.h"

#include <string>

namespace vm::mod::task::zuzar::text {
namespace py = pybind11;

inline py::object piece(const char* s) { return py::str(s); }
inline py::object piece(const std::string& s) { return py::str(s); }
inline py::object piece(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// "".join(pieces): C text, or Python str objects.
template <class... T>
py::str cat(const T&... parts) {
    py::list pieces;
    (pieces.append(piece(parts)), ...);
    return py::reinterpret_steal<py::str>(pyexpr::steal(PyUnicode_Join(py::str("").ptr(), pieces.ptr())).release());
}

// format(value, ""): the text form of a value in a message.
inline py::str format(py::handle value) {
    return py::reinterpret_steal<py::str>(pyexpr::steal(PyObject_Format(value.ptr(), nullptr)).release());
}

// str(value)
inline py::str str(py::handle value) {
    return py::reinterpret_steal<py::str>(pyexpr::steal(PyObject_Str(value.ptr())).release());
}

// Raises `type` (a Python exception class) with the Python text `message`.
using vm::raise;

// raise type(message) from cause
[[noreturn]] inline void raise_from(PyObject* type, py::handle message, py::handle cause) {
    py::object exc = pyexpr::steal(PyObject_CallOneArg(type, message.ptr()));
    PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

}  // namespace vm::mod::task::zuzar::text
