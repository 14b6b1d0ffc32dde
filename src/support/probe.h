// Probes for an attribute (Python's `hasattr(obj, name)` and `getattr(obj, name, default)`):
// only an AttributeError of the read means "not there".  Every other exception it raises passes
// on to the caller: a KeyboardInterrupt or MemoryError raised inside a lazy attribute (a module's
// `__getattr__`, a property) is never taken for a missing name.  pybind11's `hasattr` and
// `getattr(obj, name, default)` swallow them all, so the package's C++ probes go through these.
#pragma once

#include <pybind11/pybind11.h>

namespace vm {
namespace py = pybind11;

// obj.<name>, or an empty object when reading it raises AttributeError.
inline py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
    if (found < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

inline py::object optional_attr(py::handle obj, const char* name) {
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) throw py::error_already_set();
    return optional_attr(obj, py::reinterpret_steal<py::object>(key));
}

// hasattr(obj, name)
template <class Name>
bool has_attr(py::handle obj, Name&& name) {
    return bool(optional_attr(obj, std::forward<Name>(name)));
}

// getattr(obj, name, dflt)
template <class Name>
py::object attr_or(py::handle obj, Name&& name, py::handle dflt) {
    py::object value = optional_attr(obj, std::forward<Name>(name));
    return value ? value : py::reinterpret_borrow<py::object>(dflt);
}

}  // namespace vm
