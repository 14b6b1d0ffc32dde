// What every module of the package needs: the function type, imports, printing through Python,
// and classes built on Python base classes.
#pragma once

#include "support/function.h"
#include "support/probe.h"

#include <functional>
#include <string>

namespace vm {

// The function that executes one module of the package on its module object.
using ExecFn = void (*)(py::module_&);

// builtins.<name>, looked up now.
py::object builtin(const char* name);

inline py::module_ import(const char* name) { return py::module_::import(name); }

// `from <module> import <name>`: the attribute, else the submodule of that name imported now; a
// missing name raises ImportError like the statement does.
py::object import_from(const char* module, const char* name);

// An integer argument as range() and indexing read it (operator.index): anything else is the
// runtime's own TypeError ("'float' object cannot be interpreted as an integer").
long as_index(py::handle value);

// Raises `type` (a Python exception class) with `message`: C++ text, or a Python str kept as it
// is (a path with lone surrogates, a caller's text, which no detour through UTF-8 would survive).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// print(...) through the Python builtin, so it goes wherever sys.stdout points at the moment.
template <class... A>
void pyprint(A&&... a) {
    builtin("print")(std::forward<A>(a)...);
}

// warnings.warn(message, category, stacklevel): stacklevel 1 is the Python code that called us.
void warn(py::handle category, const std::string& message, int stacklevel = 1);

// The namespace of a class under construction.
class ClassBody {
public:
    ClassBody(py::dict ns, std::string qualname, py::object globals)
        : ns(std::move(ns)), qualname_(std::move(qualname)), globals_(std::move(globals)) {}
    // A method: a function whose qualname is "<Class>.<name>".
    py::object def(FnSpec spec, Impl impl);
    // A staticmethod / classmethod wrapping such a function.
    py::object def_static(FnSpec spec, Impl impl);
    py::object def_class(FnSpec spec, Impl impl);
    const std::string& qualname() const { return qualname_; }

    py::dict ns;

private:
    std::string qualname_;
    py::object globals_;
};

// types.new_class(name, bases, kwds) with the namespace filled by `body` from the start, so that
// metaclasses and __init_subclass__ see the methods.  The class belongs to module `m`.
py::object new_class(py::module_& m, const std::string& name, py::tuple bases,
                     const std::function<void(ClassBody&)>& body, py::dict kwds = py::dict(),
                     const std::string& qualname = "");

}  // namespace vm
