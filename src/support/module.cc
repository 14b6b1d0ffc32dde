/*
 * Builtin lookup, `from … import`, warnings, method and class creation, and integer and error
 * helpers for the package's modules. Each failure sets a Python error and throws
 * py::error_already_set, so callers see the runtime's own exception types. Every ClassBody method
 * goes through def, which fills in the qualname and stores the function in the namespace.
 */
#include "support/module.h"

namespace vm {

py::object builtin(const char* name) {
    PyObject* builtins = PyEval_GetBuiltins();
    // PyDict_GetItemString gives a borrowed reference, hence reinterpret_borrow below; no builtins
    // dict counts as a missing name.
    PyObject* v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object import_from(const char* module, const char* name) {
    py::module_ m = py::module_::import(module);
    // Only an AttributeError means "not there": an interrupt inside a lazy attribute (a module's
    // __getattr__) is the caller's.
    if (py::object found = optional_attr(m, name)) return found;
    // As the statement does: a submodule not loaded yet is imported by its full name.
    std::string full = std::string(module) + "." + name;
    try {
        py::module_ sub = py::module_::import(full.c_str());
        py::object found = optional_attr(m, name);
        // The attribute wins over the module object: importing a submodule binds it on the parent,
        // but the parent may have bound another object under that name.
        return found ? found : py::object(sub);
    } catch (py::error_already_set& e) {
        // Only the submodule itself being absent means "no such name"; a module that it imports
        // being absent is that module's error.
        if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(e.value().attr("name")).equal(py::str(full))) throw;
    }
    // Reached only when the submodule itself is absent.
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

void warn(py::handle category, const std::string& message, int stacklevel) {
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

py::object ClassBody::def(FnSpec spec, Impl impl) {
    // Copied first because spec is moved into make_function, and ns is keyed by the bare name.
    std::string name = spec.name;
    if (spec.qualname.empty()) spec.qualname = qualname_ + "." + name;
    py::object fn = make_function(std::move(spec), std::move(impl), globals_);
    ns[py::str(name)] = fn;
    return fn;
}

py::object ClassBody::def_static(FnSpec spec, Impl impl) {
    std::string name = spec.name;
    py::object fn = def(std::move(spec), std::move(impl));
    // The entry def just stored under this name is overwritten with the staticmethod wrapper.
    py::object wrapped = builtin("staticmethod")(fn);
    ns[py::str(name)] = wrapped;
    return wrapped;
}

py::object ClassBody::def_class(FnSpec spec, Impl impl) {
    std::string name = spec.name;
    py::object fn = def(std::move(spec), std::move(impl));
    py::object wrapped = builtin("classmethod")(fn);
    ns[py::str(name)] = wrapped;
    return wrapped;
}

py::object new_class(py::module_& m, const std::string& name, py::tuple bases,
                     const std::function<void(ClassBody&)>& body, py::dict kwds, const std::string& qualname) {
    py::object globals = m.attr("__dict__");
    std::string qn = qualname.empty() ? name : qualname;
    py::object module_name = m.attr("__name__");
    // Capturing by reference holds because types.new_class calls exec_body before it returns.
    py::cpp_function exec_body([&](py::dict ns) {
        ns["__module__"] = module_name;
        ns["__qualname__"] = py::str(qn);
        ClassBody cb(ns, qn, globals);
        body(cb);
    });
    return import("types").attr("new_class")(name, bases, kwds, exec_body);
}

long as_index(py::handle value) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw py::error_already_set();
    // -1 is both a valid value and the error return, e.g. 2**100 overflows; PyErr_Occurred tells
    // them apart.
    long n = PyLong_AsLong(index);
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

}  // namespace vm
