// Python-callable functions written in C++ that look and behave like Python functions:
// a real `__signature__`, `__name__`/`__qualname__`/`__module__`/`__doc__`, binding as a method,
// and CPython's own messages for argument errors.  pybind11's cpp_function has none of this, and
// inspect-based callers (the MCP framework, the workflow executor) need it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace vm {
namespace py = pybind11;

enum class ParamKind : unsigned char { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

// One parameter of a function.  `dflt` empty means required; `annotation` empty means none.
struct Param {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    py::object dflt;
    py::object annotation;

    Param(std::string n, ParamKind k = ParamKind::PositionalOrKeyword) : name(std::move(n)), kind(k) {}
    // Default value (anything pybind11 can cast).
    template <class T>
    Param&& d(T&& value) && {
        dflt = to_object(std::forward<T>(value));
        return std::move(*this);
    }
    // Annotation (a Python object: a type, a generic alias, a string ...).
    template <class T>
    Param&& a(T&& ann) && {
        annotation = to_object(std::forward<T>(ann));
        return std::move(*this);
    }

private:
    template <class T>
    static py::object to_object(T&& v) {
        if constexpr (std::is_convertible_v<T&&, py::object>)
            return py::object(std::forward<T>(v));
        else
            return py::cast(std::forward<T>(v));
    }
};

inline Param p(std::string name) { return Param(std::move(name)); }
inline Param pos_only(std::string name) { return Param(std::move(name), ParamKind::PositionalOnly); }
inline Param kw_only(std::string name) { return Param(std::move(name), ParamKind::KeywordOnly); }
inline Param var_args(std::string name = "args") { return Param(std::move(name), ParamKind::VarPositional); }
inline Param var_kwargs(std::string name = "kwargs") { return Param(std::move(name), ParamKind::VarKeyword); }

// The bound arguments of one call: one slot per parameter, in declaration order, defaults filled
// in.  A `*args` slot holds a tuple and a `**kwargs` slot a dict (in call order).
class Args {
public:
    Args(PyObject* const* slots, std::size_t n, PyObject* globals) : slots_(slots), n_(n), globals_(globals) {}
    py::object operator[](std::size_t i) const { return py::reinterpret_borrow<py::object>(slots_[i]); }
    PyObject* raw(std::size_t i) const { return slots_[i]; }
    std::size_t size() const { return n_; }
    // The module dict the function was defined in: read module variables at call time through it.
    py::dict globals() const { return py::reinterpret_borrow<py::dict>(globals_); }
    // A module variable by name, looked up now (KeyError-free: raises NameError like Python).
    py::object global(const char* name) const;

private:
    PyObject* const* slots_;
    std::size_t n_;
    PyObject* globals_;
};

using Impl = std::function<py::object(const Args&)>;

struct FnSpec {
    std::string name;
    std::vector<Param> params;
    const char* doc = nullptr;        // nullptr: __doc__ is None
    std::string qualname;             // empty: same as name
    py::object returns;               // return annotation; empty: none
};

// Makes a function object.  `globals` is the defining module's dict (its `__module__` comes from
// it); it may be empty for free-standing helpers.
py::object make_function(FnSpec spec, Impl impl, py::object globals = {});

// Makes a function and binds it as a module attribute (qualname = name).
py::object def(py::module_& m, FnSpec spec, Impl impl);

// True if `obj` is one of our functions.
bool is_function(py::handle obj);

// Registers the function type; called once by the package entry.
void init_function_type();

namespace detail {
// A failed conversion as the caller's TypeError ("f() cannot use an object of type 'list' here");
// `qualname` may be null.
void set_cast_error(const py::cast_error& e, PyObject* qualname);
}  // namespace detail

}  // namespace vm
