// A small extension module that exercises the toolkit from Python; built only for the tests.
#include "support/module.h"

void add_generator_examples(pybind11::module_& m);  // generators.cc

namespace {
using namespace vm;

// Answers the bound arguments as a dict, so tests can compare binding with a Python function.
py::object echo(const Args& a, const std::vector<std::string>& names) {
    py::dict out;
    for (std::size_t i = 0; i < a.size(); ++i) out[py::str(names[i])] = a[i];
    return out;
}

// The names are copied out before `params` is moved into the spec, and the lambda captures that
// copy by value, so it lasts as long as the function does.
void def_echo(py::module_& m, const std::string& name, std::vector<Param> params, const char* doc = nullptr) {
    std::vector<std::string> names;
    for (const Param& prm : params) names.push_back(prm.name);
    def(m, {name, std::move(params), doc}, [names](const Args& a) { return echo(a, names); });
}

// Runs as the module's exec slot on the already-created module object: 0 means ready, and -1 must
// leave a Python exception set, which the catch below does by restoring it.
int exec_selftest(PyObject* module) {
    try {
        py::module_ m = py::reinterpret_borrow<py::module_>(module);
        // `list_t[str_t]` subscripts the built-in list, giving the annotation `list[str]` used by
        // `full`.
        py::object list_t = builtin("list"), str_t = builtin("str"), int_t = builtin("int");
        def_echo(m, "plain", {p("a"), p("b")});
        def_echo(m, "defaults", {p("a"), p("b").d(1), p("c").d(py::none())});
        def_echo(m, "full",
                 {pos_only("x"), p("a").a(int_t), p("b").d(2).a(list_t[str_t]), var_args(), kw_only("c"),
                  kw_only("d").d("dee"), var_kwargs("kw")},
                 "A docstring.");
        def_echo(m, "kwonly", {kw_only("k")});
        def_echo(m, "nothing", {});
        def_echo(m, "one", {p("a")});
        // The cheapest useful body: for measuring the call itself.
        def(m, {"first", {p("a"), p("b").d(py::none()), kw_only("c").d(1)}}, [](const Args& a) { return a[0]; });
        // Each `kind` leaves Python with a different error, so tests can see how every C++ throw
        // becomes a Python exception. `alloc` and `alloc_cast` set MemoryError first, while
        // `alloc_unset` leaves nothing pending. Any other kind answers None.
        def(m, {"fails", {p("kind")}}, [](const Args& a) -> py::object {
            std::string kind = a[0].cast<std::string>();
            if (kind == "value") throw py::value_error("bad value");
            if (kind == "key") throw py::key_error("missing");
            if (kind == "std") throw std::runtime_error("plain C++ error");
            if (kind == "bad_alloc") throw std::bad_alloc();  // C++ memory ran out
            // pybind11's answer when CPython could not allocate an object (MemoryError pending)
            if (kind == "alloc") {
                PyErr_NoMemory();
                py::pybind11_fail("Could not allocate int object!");
            }
            if (kind == "alloc_unset") py::pybind11_fail("Could not allocate tuple object!");
            if (kind == "alloc_cast") {
                PyErr_NoMemory();
                throw py::cast_error("Unable to convert call argument to Python object");
            }
            if (kind == "python") {
                // `int("not a number")` raises ValueError inside Python, and it comes back here as
                // error_already_set.
                builtin("int")("not a number");
            }
            return py::none();
        });
        // A value that cast<long> cannot convert raises during the call body, not while the
        // arguments are bound.
        def(m, {"as_long", {p("value")}}, [](const Args& a) { return py::int_(a[0].cast<long>() + 1); });
        def(m, {"first_name", {p("names")}}, [](const Args& a) {
            // `at(0)` throws std::out_of_range for an empty sequence, where `[0]` would read past
            // the end.
            return py::str(a[0].cast<std::vector<std::string>>().at(0));
        });
        def(m, {"read_global", {p("name")}}, [](const Args& a) { return a.global(a[0].cast<std::string>().c_str()); });
        // The attribute probes, beside Python's own hasattr / getattr / from-import.
        def(m, {"has_attr", {p("obj"), p("name")}}, [](const Args& a) { return py::bool_(has_attr(a[0], a[1])); });
        def(m, {"attr_or", {p("obj"), p("name"), p("default")}},
            [](const Args& a) { return attr_or(a[0], a[1], a[2]); });
        def(m, {"import_from", {p("module"), p("name")}}, [](const Args& a) {
            return import_from(a[0].cast<std::string>().c_str(), a[1].cast<std::string>().c_str());
        });
        def(m, {"warn_here", {p("message")}}, [](const Args& a) {
            warn(PyExc_UserWarning, a[0].cast<std::string>(), 1);
            return py::none();
        });
        def(m, {"say", {var_args()}}, [](const Args& a) {
            // `a[0]` is the tuple that `var_args()` collected, and `*` spreads it so each
            // positional argument is passed on.
            pyprint(*py::reinterpret_borrow<py::tuple>(a[0]));
            return py::none();
        });
        // A function made at call time under the given qualified name, as a closure or a lambda is:
        // not reachable by that name from its module.
        def(m, {"make_local", {p("qualname")}}, [](const Args& a) {
            // The function is named "inner" but carries the caller's qualified name, which is the
            // name a test would look up.
            return make_function({"inner", {}, nullptr, a[0].cast<std::string>()},
                                 [](const Args&) { return py::none(); }, a.globals());
        });
        py::object Base = py::module_::import("collections").attr("UserDict");
        m.attr("Box") = new_class(m, "Box", py::make_tuple(Base), [](ClassBody& c) {
            c.ns["kind"] = py::str("box");
            c.def({"double", {p("self"), p("key")}},
                  [](const Args& a) { return a[0].attr("__getitem__")(a[1]) * py::int_(2); });
            // `make` is registered with def_static and answers its argument; `name` is registered
            // with def_class and answers the class's `__name__`.
            c.def_static({"make", {p("value")}}, [](const Args& a) { return a[0]; });
            c.def_class({"name", {p("cls")}}, [](const Args& a) { return a[0].attr("__name__"); });
        });
        add_generator_examples(m);
        return 0;
    } catch (py::error_already_set& e) {
        // The exception is handed back to Python as the pending error so the -1 below is valid.
        e.restore();
    }
    return -1;
}

// The {0, nullptr} entry ends the slot list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_selftest)}, {0, nullptr}};
// With size 0 the module keeps no per-module state, and all setup happens in the exec slot.
PyModuleDef def_ = {PyModuleDef_HEAD_INIT, "_velmorath_selftest", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
}  // namespace

// The symbol must be PyInit_ followed by the module name given in def_. PyModuleDef_Init hands
// back the definition itself, and Python then creates the module and runs the exec slot on it.
extern "C" PYBIND11_EXPORT PyObject* PyInit__velmorath_selftest() { return PyModuleDef_Init(&def_); }
