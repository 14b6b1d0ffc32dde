/*
 * Provides a Python callable type whose calls bind positional and keyword arguments to one slot
 * per parameter, as CPython binds them, and then run a C++ body. make_function validates a
 * parameter list, fills a heap Data with counts and interned names, and attaches globals and a
 * `__dict__` holding the name, qualified name, module and doc; def also stores the result on a
 * module. Each call goes from vectorcall_entry to call, which fills the slots, raises
 * CPython-worded TypeErrors and applies defaults, and then to run, which calls the body and turns
 * C++ exceptions into Python errors. Signature, annotations and defaults are derived from Data
 * when the attribute is read. make_function calls init_function_type first, so the type is ready
 * before any object exists.
 */
#include "support/function.h"

#include <pybind11/detail/exception_translation.h>

#include <memory>
#include <string_view>

namespace vm {
namespace {

// Binding tables built once by make_function and read on every call; params must hold the
// positional-only entries, then the positional-or-keyword entries, before any other kind, or
// make_function throws.
struct Data {
    std::vector<Param> params;
    std::vector<py::object> names;  // interned parameter names
    Impl impl;
    py::object returns;
    std::size_t n_positional = 0;  // positional-only + positional-or-keyword
    std::size_t n_posonly = 0;
    // The leading positionals without a default; since a default may not be followed by a
    // non-default, these are exactly the first slots, e.g. (a, b, c=1) gives 3 positionals and 2
    // required.
    std::size_t n_required_positional = 0;
    // Slot index of the *args parameter, or -1 when there is none; var_kw is the same for
    // **kwargs.
    long var_pos = -1;
    long var_kw = -1;
};

// Instance layout: the offsets of vectorcall, dict and weakreflist are registered with the type,
// signature is a cache built on first read, and data is owned and deleted in dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* globals;
    PyObject* signature;
    Data* data;
};

// Zero-filled until init_function_type sets its slots and readies it.
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Borrowed reference; falls back to None when there is no dict or no `__qualname__` in it.
PyObject* qualname_of(FunctionObject* f) {
    PyObject* q = f->dict ? PyDict_GetItemString(f->dict, "__qualname__") : nullptr;
    return q ? q : Py_None;
}

// CPython's "'a', 'b', and 'c'" list of names.
std::string format_names(const std::vector<std::string>& names) {
    // E.g. ["a","b"] gives "'a' and 'b'", ["a","b","c"] gives "'a', 'b', and 'c'", and a single
    // name is only quoted.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2)
                out += " and ";
            else if (i + 1 == names.size())
                out += ", and ";
            else
                out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

void set_type_error(FunctionObject* f, const std::string& rest) {
    // Every message starts with the qualified name and "()", so `rest` begins with a space.
    PyErr_Format(PyExc_TypeError, "%U()%s", qualname_of(f), rest.c_str());
}

// E.g. (a, b, c=1) given 4 gives "f() takes from 2 to 3 positional arguments but 4 were given";
// (a, b, *, k) given 3 with k gives "takes 2 positional arguments but 3 positional arguments (and
// 1 keyword-only argument) were given".
void too_many_positional(FunctionObject* f, std::size_t given, PyObject* const* slots) {
    const Data& d = *f->data;
    std::size_t with_defaults = 0;
    for (std::size_t i = 0; i < d.n_positional; ++i)
        if (d.params[i].dflt) ++with_defaults;
    // call reports this only after binding keywords, so filled keyword-only slots are the keywords
    // actually passed.
    std::size_t kwonly_given = 0;
    for (std::size_t i = 0; i < d.params.size(); ++i)
        if (d.params[i].kind == ParamKind::KeywordOnly && slots[i]) ++kwonly_given;
    std::string sig;
    bool plural;
    if (with_defaults) {
        sig = "from " + std::to_string(d.n_positional - with_defaults) + " to " + std::to_string(d.n_positional);
        plural = true;
    } else {
        sig = std::to_string(d.n_positional);
        plural = d.n_positional != 1;
    }
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    set_type_error(f, " takes " + sig + " positional argument" + (plural ? "s" : "") + " but " + std::to_string(given) +
                          kwonly_sig + " " + (given == 1 && !kwonly_given ? "was" : "were") + " given");
}

// `kind` is "positional" or "keyword-only", e.g. "f() missing 2 required positional arguments: 'a'
// and 'b'".
void missing(FunctionObject* f, const std::vector<std::string>& names, const char* kind) {
    set_type_error(f, " missing " + std::to_string(names.size()) + " required " + kind + " argument" +
                          (names.size() != 1 ? "s" : "") + ": " + format_names(names));
}

// Identity settles interned names at once; otherwise the texts are compared.
bool same_name(PyObject* a, PyObject* b) {
    if (a == b) return true;
    return PyUnicode_Compare(a, b) == 0;
}

// The Python type named in a failed conversion's message ("... instance of type <class 'str'> ...").
std::string cast_type_name(const char* what) {
    // Returns empty when there is no "<class '" marker or no closing quote; "... <class 'str'>
    // ..." yields "str".
    std::string_view text(what);
    constexpr std::string_view open = "<class '";
    auto at = text.find(open);
    if (at == std::string_view::npos) return {};
    auto start = at + open.size();
    auto end = text.find('\'', start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

// Looks through an argument (and the items of plain containers in it, a few levels and items deep)
// for what makes a conversion fail although the type is right: a text holding a lone surrogate,
// which has no UTF-8 form, or an int beyond 64 bits.  Sets the error Python gives for it.
bool explain_by_value(PyObject* obj, bool text, bool integer, int depth, std::size_t& budget) {
    // One budget covers the whole walk (run gives 10000), counting each object visited, so a huge
    // container ends the search instead of being scanned in full.
    if (budget == 0) return false;
    --budget;
    if (text && PyUnicode_Check(obj)) {
        PyObject* bytes = PyUnicode_AsUTF8String(obj);
        if (bytes) {
            Py_DECREF(bytes);
            return false;
        }
        // The UnicodeEncodeError stays set as the error to raise; any other failure is cleared and
        // explains nothing.
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return true;
        PyErr_Clear();
        return false;
    }
    // bool is an int subtype but always fits, so it is skipped.
    if (integer && PyLong_Check(obj) && !PyBool_Check(obj)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (PyErr_Occurred()) PyErr_Clear();
        if (overflow) {
            // Replaces whatever the conversion attempt left with the OverflowError text Python
            // uses for such an int.
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
            return true;
        }
        return false;
    }
    // Scalars are checked at any depth, but containers are entered only while depth remains: from
    // run's 3, items three containers down are checked and nothing deeper.
    if (depth == 0) return false;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Exact types only: their items are read without calling anything that could resize them.
        Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n && budget; ++i)
            if (explain_by_value(PySequence_Fast_GET_ITEM(obj, i), text, integer, depth - 1, budget)) return true;
    } else if (PyDict_CheckExact(obj)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (budget && PyDict_Next(obj, &pos, &k, &v))
            if (explain_by_value(k, text, integer, depth - 1, budget) ||
                explain_by_value(v, text, integer, depth - 1, budget))
                return true;
    }
    return false;
}

// Runs the body on bound arguments, turning C++ exceptions into Python errors.
PyObject* run(FunctionObject* f, PyObject* const* slots, std::size_t nparams) {
    try {
        // The body sees the slots through Args together with the globals; an empty result object
        // is answered with None.
        py::object result = f->data->impl(Args(slots, nparams, f->globals));
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        // The Python error raised inside the body is put back as the pending error, and nullptr is
        // returned below.
        e.restore();
    } catch (py::cast_error& e) {
        // A value pybind11 could not make into an object because memory ran out: MemoryError.
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return nullptr;
        // An argument the body could not convert.  A right type with an unconvertible value gets
        // Python's own error for the value; anything else is the caller's wrong type.
        std::string type = cast_type_name(e.what());
        // A failed list or tuple conversion may be due to any item, so both checks run; a dict
        // gets the text check on its keys and values.
        bool sequence = type == "list" || type == "tuple";
        bool text = type == "str" || sequence || type == "dict", integer = type == "int" || sequence;
        std::size_t budget = 10000;
        if (text || integer)
            for (std::size_t i = 0; i < nparams; ++i)
                if (slots[i] && explain_by_value(slots[i], text, integer, 3, budget)) return nullptr;
        // No value explains the failure, so it is a wrong type: TypeError naming the function and
        // the type.
        detail::set_cast_error(e, qualname_of(f));
    } catch (...) {
        // Other C++ exceptions go through pybind11's translators, including the one registered in
        // init_function_type.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// Each slot holds a borrowed pointer from args or a default, or nullptr while unbound; errors are
// raised in CPython's order: keywords, then too many positionals, then missing arguments.
PyObject* call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    const Data& d = *f->data;
    const std::size_t nargs = PyVectorcall_NARGS(nargsf);
    const std::size_t nparams = d.params.size();

    // Every parameter given by position and nothing else: the arguments are the slots.
    if (!kwnames && nargs == nparams && d.n_positional == nparams) return run(f, args, nparams);

    // Up to 16 parameters use the stack array; more use a heap array that unique_ptr frees on
    // every return path.
    PyObject* small[16];
    std::unique_ptr<PyObject*[]> big;
    PyObject** slots = small;
    if (nparams > 16) {
        big.reset(new PyObject*[nparams]);
        slots = big.get();
    }
    for (std::size_t i = 0; i < nparams; ++i) slots[i] = nullptr;

    py::object varargs, varkw;
    // Made only for a **kwargs parameter; whether it exists later decides whether unknown keywords
    // are collected or refused.
    if (d.var_kw >= 0) varkw = py::reinterpret_steal<py::object>(PyDict_New());

    // Positionals past n_positional are not placed in slots: they go to *args or make a too-many
    // error.
    const std::size_t ncopy = nargs < d.n_positional ? nargs : d.n_positional;
    for (std::size_t i = 0; i < ncopy; ++i) slots[i] = args[i];
    if (d.var_pos >= 0) {
        if (nargs > d.n_positional) {
            // New references for the extras, e.g. 5 given with 2 positionals gives a tuple of
            // args[2] to args[4].
            varargs = py::reinterpret_steal<py::object>(PyTuple_New(Py_ssize_t(nargs - d.n_positional)));
            for (std::size_t i = d.n_positional; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(varargs.ptr(), Py_ssize_t(i - d.n_positional), args[i]);
            }
        } else {
            varargs = py::reinterpret_steal<py::object>(PyTuple_New(0));
        }
    }

    if (kwnames) {
        // Keyword values follow the positionals in args: value j is at args[nargs + j].
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        std::vector<std::string> posonly_as_kw;
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + std::size_t(j)];
            if (!PyUnicode_Check(key)) {
                set_type_error(f, " keywords must be strings");
                return nullptr;
            }
            long found = -1;
            // Pointer comparison first: keyword names are interned, so this is the common case.
            for (std::size_t i = d.n_posonly; i < nparams; ++i) {
                ParamKind k = d.params[i].kind;
                if ((k == ParamKind::PositionalOrKeyword || k == ParamKind::KeywordOnly) && d.names[i].ptr() == key) {
                    found = long(i);
                    break;
                }
            }
            // Equal text in a different object, such as a key built at run time, is matched here.
            if (found < 0) {
                for (std::size_t i = d.n_posonly; i < nparams; ++i) {
                    ParamKind k = d.params[i].kind;
                    if ((k == ParamKind::PositionalOrKeyword || k == ParamKind::KeywordOnly) &&
                        same_name(d.names[i].ptr(), key)) {
                        found = long(i);
                        break;
                    }
                }
            }
            // An unknown name goes into **kwargs when there is one, even when it names a
            // positional-only parameter, as in Python; otherwise positional-only names are
            // gathered to report together, and any other name is refused.
            if (found < 0) {
                if (varkw) {
                    if (PyDict_SetItem(varkw.ptr(), key, value) < 0) return nullptr;
                    continue;
                }
                bool posonly = false;
                for (std::size_t i = 0; i < d.n_posonly; ++i)
                    if (same_name(d.names[i].ptr(), key)) posonly = true;
                if (posonly) {
                    posonly_as_kw.push_back(PyUnicode_AsUTF8(key));
                    continue;
                }
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname_of(f), key);
                return nullptr;
            }
            // Already filled by position or by an earlier keyword.
            if (slots[found]) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname_of(f), key);
                return nullptr;
            }
            slots[found] = value;
        }
        // E.g. a and b both passed by keyword gives "... passed as keyword arguments: 'a, b'".
        if (!posonly_as_kw.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < posonly_as_kw.size(); ++i) joined += (i ? ", " : "") + posonly_as_kw[i];
            set_type_error(f, " got some positional-only arguments passed as keyword arguments: '" + joined + "'");
            return nullptr;
        }
    }

    // Checked after the keywords so the message can count the keyword-only arguments given.
    if (nargs > d.n_positional && d.var_pos < 0) {
        too_many_positional(f, nargs, slots);
        return nullptr;
    }
    // Only slots past the given positionals can be unbound; (a, b, c=1) called with f(1) reports
    // "missing 1 required positional argument: 'b'", and c takes its default.
    if (nargs < d.n_positional) {
        std::vector<std::string> absent;
        for (std::size_t i = nargs; i < d.n_required_positional; ++i)
            if (!slots[i]) absent.push_back(d.params[i].name);
        if (!absent.empty()) {
            missing(f, absent, "positional");
            return nullptr;
        }
        for (std::size_t i = nargs; i < d.n_positional; ++i)
            if (!slots[i]) slots[i] = d.params[i].dflt.ptr();
    }
    std::vector<std::string> absent_kw;
    for (std::size_t i = d.n_positional; i < nparams; ++i) {
        if (d.params[i].kind != ParamKind::KeywordOnly || slots[i]) continue;
        if (d.params[i].dflt)
            slots[i] = d.params[i].dflt.ptr();
        else
            absent_kw.push_back(d.params[i].name);
    }
    if (!absent_kw.empty()) {
        missing(f, absent_kw, "keyword-only");
        return nullptr;
    }
    // The tuple and dict stay owned by varargs and varkw until run returns, so borrowed slots
    // remain valid.
    if (d.var_pos >= 0) slots[d.var_pos] = varargs.ptr();
    if (d.var_kw >= 0) slots[d.var_kw] = varkw.ptr();

    return run(f, slots, nparams);
}

// The function stored in each object's vectorcall field.
PyObject* vectorcall_entry(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return call(self, args, nargsf, kwnames);
}

// Weak references are cleared before the fields they might observe; Data, with its defaults and
// body, is freed last.
void dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->signature);
    delete f->data;
    Py_TYPE(self)->tp_free(self);
}

// As a Python function does: read from a class, where obj is null or None, it returns itself, and
// read from an instance it returns a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", qualname_of(reinterpret_cast<FunctionObject*>(self)), self);
}

// Each parameter becomes an inspect.Parameter of the matching kind, and an absent default or
// annotation becomes Parameter.empty.
py::object build_signature(const Data& d) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list params;
    for (const Param& p : d.params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case ParamKind::PositionalOnly: kind = "POSITIONAL_ONLY"; break;
            case ParamKind::PositionalOrKeyword: kind = "POSITIONAL_OR_KEYWORD"; break;
            case ParamKind::VarPositional: kind = "VAR_POSITIONAL"; break;
            case ParamKind::KeywordOnly: kind = "KEYWORD_ONLY"; break;
            case ParamKind::VarKeyword: kind = "VAR_KEYWORD"; break;
        }
        py::dict kw;
        kw["default"] = p.dflt ? p.dflt : empty;
        kw["annotation"] = p.annotation ? p.annotation : empty;
        params.append(Parameter(p.name, Parameter.attr(kind), **kw));
    }
    py::dict kw;
    kw["return_annotation"] = d.returns ? d.returns : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(params, **kw);
}

PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Built on first read and kept; set_signature can replace or clear it.
    if (!f->signature) {
        try {
            f->signature = build_signature(*f->data).release().ptr();
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

// Deletion passes a null value, which clears the cache so the next read rebuilds from Data.
int set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_XINCREF(value);
    Py_XSETREF(f->signature, value);
    return 0;
}

// A new dict on each read; parameters without an annotation are left out, and the return
// annotation sits under "return".
PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject* out = PyDict_New();
    if (!out) return nullptr;
    for (const Param& p : f->data->params)
        if (p.annotation && PyDict_SetItemString(out, p.name.c_str(), p.annotation.ptr()) < 0) {
            Py_DECREF(out);
            return nullptr;
        }
    if (f->data->returns && PyDict_SetItemString(out, "return", f->data->returns.ptr()) < 0) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

// A function made without globals answers a new empty dict each time.
PyObject* get_globals(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->globals) return Py_NewRef(f->globals);
    return PyDict_New();
}

// As Python reports them: the positional defaults in order, or None when there are none.
PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    py::list out;
    for (std::size_t i = 0; i < f->data->n_positional; ++i)
        if (f->data->params[i].dflt) out.append(f->data->params[i].dflt);
    if (out.empty()) Py_RETURN_NONE;
    return py::tuple(out).release().ptr();
}

// Keyword-only defaults by name, or None when there are none.
PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    py::dict out;
    for (const Param& p : f->data->params)
        if (p.kind == ParamKind::KeywordOnly && p.dflt) out[py::str(p.name)] = p.dflt;
    if (out.empty()) Py_RETURN_NONE;
    return out.release().ptr();
}

// Pickled by reference, as Python pickles a function: the answer is the qualified name, by which
// pickle finds the function again in its `__module__` (and refuses one that is not reachable there,
// a "<locals>" function say, with Python's own error), and by which copy.copy and copy.deepcopy
// answer the function itself.  Process pools and distributed engines ship functions this way.
PyObject* reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

// Both tables end with an all-null sentinel entry.
PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, "Helper for pickle."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Looks in the function's globals, then builtins, and raises NameError as Python does for an
// unbound global; the found reference is borrowed and then held by the returned object.
py::object Args::global(const char* name) const {
    PyObject* v = globals_ ? PyDict_GetItemString(globals_, name) : nullptr;
    if (!v) {
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    }
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

namespace detail {

// E.g. "f() cannot use an object of type 'str' here"; "an argument" when no type is named, and no
// "f()" prefix without a str qualname.
void set_cast_error(const py::cast_error& e, PyObject* qualname) {
    std::string type = cast_type_name(e.what());
    std::string what = type.empty() ? std::string("an argument") : "an object of type '" + type + "'";
    if (qualname && PyUnicode_Check(qualname))
        PyErr_Format(PyExc_TypeError, "%U() cannot use %s here", qualname, what.c_str());
    else
        PyErr_Format(PyExc_TypeError, "cannot use %s here", what.c_str());
}

}  // namespace detail

void init_function_type() {
    // Once the type is ready it returns at once, so later calls register nothing.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    // A conversion that fails outside a function's own call (in a generator body, say) is still the
    // caller's wrong type, never the binding layer's "Unable to cast".
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::cast_error& e) {
            // A pending MemoryError is left as the error; otherwise the message describes the
            // wrong type.
            if (!(PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError))) detail::set_cast_error(e, nullptr);
        } catch (const py::builtin_exception&) {
            throw;  // pybind11's own ValueError, IndexError, ... keep their types
        } catch (const std::bad_alloc&) {
            // C++ memory ran out: Python's own MemoryError, as a failed allocation in the runtime
            // raises it, never a message naming the C++ type.
            PyErr_NoMemory();
        } catch (const std::runtime_error& e) {
            // pybind11 answers a failed allocation of an int, str, tuple, ... with this RuntimeError
            // while the interpreter's MemoryError is pending: the caller gets the MemoryError, as
            // Python code running out of memory raises it.
            if (!std::string_view(e.what()).starts_with("Could not allocate")) throw;
            // The pending MemoryError is kept; one is set only when none is pending.
            if (!PyErr_Occurred()) PyErr_NoMemory();
        }
    });
    FunctionType.tp_name = "velmorath.function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call with the instance as first argument
    // without building a bound method, which descr_get's behaviour permits.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    // Calls made with a tuple and dict are routed to the same vectorcall binding.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_dealloc = dealloc;
    FunctionType.tp_descr_get = descr_get;
    FunctionType.tp_repr = repr;
    FunctionType.tp_methods = methods;
    FunctionType.tp_getset = getset;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_doc = "A function of the velmorath extension module.";
    if (PyType_Ready(&FunctionType) < 0) throw py::error_already_set();
}

// Exact type check: the type does not set Py_TPFLAGS_BASETYPE, so it has no subclasses.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == &FunctionType; }

// E.g. (a, /, b=1, *args, c, **kw) gives n_posonly 1, n_positional 2, required 1, var_pos 2 and
// var_kw 4.
py::object make_function(FnSpec spec, Impl impl, py::object globals) {
    init_function_type();
    auto data = std::make_unique<Data>();
    data->impl = std::move(impl);
    data->returns = std::move(spec.returns);
    bool seen_default = false;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
        Param& p = spec.params[i];
        switch (p.kind) {
            case ParamKind::PositionalOnly:
                ++data->n_posonly;
                [[fallthrough]];
            case ParamKind::PositionalOrKeyword:
                // A positional after any other kind leaves i past n_positional.
                if (i != data->n_positional) throw std::logic_error("positional parameter after *args or keyword-only");
                ++data->n_positional;
                if (p.dflt)
                    seen_default = true;
                else if (seen_default)
                    throw std::logic_error("non-default parameter follows default parameter: " + p.name);
                else
                    ++data->n_required_positional;
                break;
            case ParamKind::VarPositional: data->var_pos = long(i); break;
            case ParamKind::KeywordOnly: break;
            case ParamKind::VarKeyword: data->var_kw = long(i); break;
        }
        py::str name(p.name);
        PyObject* raw = name.release().ptr();
        // Interned names let call match keyword names, which Python interns, by pointer.
        PyUnicode_InternInPlace(&raw);
        data->names.push_back(py::reinterpret_steal<py::object>(raw));
    }
    data->params = std::move(spec.params);

    // Data moves into the object only after allocation succeeds; if it fails, unique_ptr frees
    // Data.
    auto* f = PyObject_New(FunctionObject, &FunctionType);
    if (!f) throw py::error_already_set();
    f->vectorcall = vectorcall_entry;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->globals = globals ? globals.release().ptr() : nullptr;
    f->signature = nullptr;
    f->data = data.release();
    // From here on, dealloc cleans up if building the dict throws, since the fields are already
    // set.
    py::object obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));

    py::dict dict;
    dict["__name__"] = py::str(spec.name);
    dict["__qualname__"] = py::str(spec.qualname.empty() ? spec.name : spec.qualname);
    // `__module__` is taken from the globals' `__name__`, the module where pickle looks for the
    // qualified name.
    dict["__module__"] = f->globals ? py::reinterpret_borrow<py::dict>(f->globals).attr("get")("__name__")
                                    : py::object(py::none());
    dict["__doc__"] = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
    f->dict = dict.release().ptr();
    return obj;
}

// The module's `__dict__` serves as globals; the name is copied before spec is moved.
py::object def(py::module_& m, FnSpec spec, Impl impl) {
    std::string name = spec.name;
    py::object fn = make_function(std::move(spec), std::move(impl), m.attr("__dict__"));
    m.attr(name.c_str()) = fn;
    return fn;
}

}  // namespace vm
