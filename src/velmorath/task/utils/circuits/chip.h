// What the circuit builders of the main chip family and of chip k52b share: the words their
// instructions are made of, the eight chip queries (each module defines its own copies, with caches
// of its own), the amplification block, and the numbering of recorded measurements.
//
// Builders run once per sweep point and their floor is a Python loop that makes the same tuples,
// so the pieces below call the compile context and the module's functions through vectorcall with
// interned names, and build tuples directly.
#pragma once

#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"

#include <initializer_list>
#include <memory>
#include <string>

namespace vm::mod::task::utils::circuits::chip {

using pyexpr::add;
using pyexpr::call;
using pyexpr::call_kw;
using pyexpr::contains;
using pyexpr::div;
using pyexpr::mul;
using pyexpr::neg;
using pyexpr::steal;
using pyexpr::sub;
using pyexpr::truthy;
using pyexpr::tup;

using pyops::as_list;
using pyops::as_tuple;
using pyops::borrow;
using pyops::dict_has;
using pyops::interned;
using pyops::length;
using pyops::unpack2;

using pyops::append;

inline bool equals(py::handle a, py::handle b) { return pyexpr::eq(a, b); }

// One instruction: (gate, target).
inline void emit(py::list& circ, py::handle gate, py::handle target) {
    PyObject* t = PyTuple_Pack(2, gate.ptr(), target.ptr());
    if (!t) throw py::error_already_set();
    int rc = PyList_Append(circ.ptr(), t);
    Py_DECREF(t);
    if (rc < 0) throw py::error_already_set();
}

// Names each taken once, in the order of their first appearance (the builders' "sets").
class Distinct {
public:
    Distinct() : seen_(steal(PySet_New(nullptr))) {}
    void add(py::handle name) {
        int r = PySet_Contains(seen_.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) return;
        if (PySet_Add(seen_.ptr(), name.ptr()) < 0) throw py::error_already_set();
        append(items, name);
    }
    void add_all(py::handle iterable) {
        py::object it = steal(PyObject_GetIter(iterable.ptr()));
        while (PyObject* x = PyIter_Next(it.ptr())) {
            py::object item = steal(x);
            signal_tick();  // the caller's iterable, which may repeat one name without end
            add(item);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    bool has(py::handle name) const {
        int r = PySet_Contains(seen_.ptr(), name.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    py::list items;

private:
    py::object seen_;
};

// How the runtime names a callable in its argument errors: "module.qualname()".
inline py::object function_str(py::handle fn) {
    py::object qualname = optional_attr(fn, "__qualname__");
    if (!qualname) return py::str(fn);
    py::object module = attr_or(fn, "__module__", py::none());
    if (!module.is_none() && !equals(module, py::str("builtins")))
        return steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
    return steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// fn(*args, **fixed, **extra): a name of `extra` that is also a fixed keyword is the runtime's
// "got multiple values" error, raised before the call.
inline py::object call_merged(py::handle fn, py::tuple args, py::dict fixed, py::handle extra) {
    py::dict kwargs = fixed;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        if (dict_has(kwargs, item.first)) {
            py::object where = function_str(fn);
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'", where.ptr(),
                         item.first.ptr());
            throw py::error_already_set();
        }
        kwargs[item.first] = item.second;
    }
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// The end of an element's configuration key, with the keys already made from it.  Builders ask for
// the same few hundred keys on every call; handing the context the same key object each time spares
// making and hashing the text again, and lets dict lookups compare by identity.
struct Suffix {
    explicit Suffix(const char* t) : text(interned(t)) {}
    py::str text;
    mutable py::dict made;  // element name -> key
};

// The fixed texts of instructions, directives and configuration keys, made once per module.
struct Words {
    py::str query = interned("query");
    // gates and channels
    py::str Delay = interned("Delay"), Barrier = interned("Barrier"), setBias = interned("setBias"), Z = interned("Z"),
            coupler_Z = interned("coupler.Z"), Measure = interned("Measure"), Amplify = interned("Amplify"),
            Reset_qc = interned("Reset_qc"), iSWAP = interned("iSWAP"), Pulse = interned("Pulse"), ON = interned("ON");
    // directives
    py::tuple d_path = tup({interned("!path").ptr(), interned("~/workflows").ptr()});
    py::tuple d_import = tup({interned("!import").ptr(), interned("utils.libs.u3").ptr(), interned("lib").ptr()});
    py::str arch = interned("!arch");
    // ('with', ('param:amp', 0)): an amplifier played at amplitude 0
    py::tuple amp_zero;
    // configuration keys
    py::str all_qubits = interned("measure.all_qubits"), all_couplers = interned("measure.all_couplers"),
            space = interned("measure.space"), jpa_use = interned("measure.jpa_use"),
            qubits_other = interned("measure.qubits_other"), jpa_on = interned("measure.jpa_on"),
            delaybeforeread = interned("measure.delaybeforeread"), delaybeforerun = interned("measure.delaybeforerun"),
            delayafterread = interned("measure.delayafterread"), duration = interned("measure.duration"),
            buffer = interned("measure.buffer"), rsing_edge_time = interned("measure.rsing_edge_time"),
            ring_up_time = interned("measure.ring_up_time"), edge = interned("measure.edge"),
            reset_meas = interned("measure.reset_meas"), reset_data = interned("measure.reset_data");
    // key suffixes
    Suffix s_qubits{".qubits"}, s_couplers{".couplers"}, s_output{".setting.OUTPUT"}, s_idle{".biaslst.idle_bias"},
        s_iso{".biaslst.iso_bias"}, s_read{".biaslst.read_bias"}, s_rest{".biaslst.rest_bias"};
    // module-level names the builders call
    py::str f_query_all_qubits = interned("query_all_qubits"), f_query_all_couplers = interned("query_all_couplers"),
            f_get_layout = interned("get_layout"), f_query_neighbours = interned("query_neighbours"),
            f_query_idle_bias = interned("query_idle_bias"), f_query_iso_bias = interned("query_iso_bias"),
            f_query_read_bias = interned("query_read_bias"), f_query_rest_bias = interned("query_rest_bias"),
            f_freeze = interned("freeze"), f_get_config_value = interned("get_config_value"),
            f_set_iso_bias = interned("set_iso_bias"), f_amplify = interned("amplify"),
            f_get_idle_bias = interned("get_idle_bias"), f_get_iso_bias = interned("get_iso_bias"),
            f_get_read_bias = interned("get_read_bias"), f_read_bias_c = interned("read_bias_c");
    // the architecture option
    py::str o_arch = interned("arch"), o_arch_default = interned("utils.arch:tavix"), k52b = interned("utils.arch:k52b");
    // keyword names
    py::tuple kw_distance = tup({interned("distance").ptr()});
    py::tuple kw_distance_type = tup({interned("distance").ptr(), interned("type").ptr()});
    py::tuple kw_ctx = tup({interned("ctx").ptr()});
    py::tuple kw_default = tup({interned("default").ptr()});
    py::str coupler = interned("coupler");
    py::int_ zero{0}, minus_one{-1};

    Words() { amp_zero = tup({interned("with").ptr(), tup({interned("param:amp").ptr(), zero.ptr()}).ptr()}); }
};
using WordsPtr = std::shared_ptr<const Words>;

// A module variable as the module's own code sees it now (then a builtin, else NameError).
inline py::object global(const Args& a, const py::str& name) {
    py::dict g = a.globals();
    PyObject* v = PyDict_GetItemWithError(g.ptr(), name.ptr());
    if (v) return borrow(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return a.global(name.cast<std::string>().c_str());
}

// <name><suffix>, the name as an f-string renders it.
inline py::object element_key(py::handle name, const Suffix& suffix) {
    if (!PyUnicode_CheckExact(name.ptr())) {
        py::object text = steal(PyObject_Format(name.ptr(), nullptr));
        return steal(PyUnicode_Concat(text.ptr(), suffix.text.ptr()));
    }
    PyObject* made = suffix.made.ptr();
    if (PyObject* hit = PyDict_GetItemWithError(made, name.ptr())) return borrow(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object key = steal(PyUnicode_Concat(name.ptr(), suffix.text.ptr()));
    if (PyDict_GET_SIZE(made) >= 100000) PyDict_Clear(made);  // names are chip elements: this stays small
    if (PyDict_SetItem(made, name.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return key;
}

// The compile context of one builder call.  Its `query` method is looked up once per call, not
// once per key: a circuit asks it hundreds of times.
class Ctx {
public:
    explicit Ctx(py::handle obj) : obj_(obj) {}
    PyObject* ptr() const { return obj_.ptr(); }
    py::handle handle() const { return obj_; }
    // ctx.query(key)
    py::object query(py::handle key, const Words& w) const {
        if (!bound_) bound_ = steal(PyObject_GetAttr(obj_.ptr(), w.query.ptr()));
        PyObject* buf[2] = {nullptr, key.ptr()};
        return steal(PyObject_Vectorcall(bound_.ptr(), buf + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    py::handle obj_;
    mutable py::object bound_;
};

inline py::object query(const Ctx& ctx, py::handle key, const Words& w) { return ctx.query(key, w); }

inline bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A stored bias when it is an int or a float (bool included), else 0.0.
inline py::object bias_query(const Ctx& ctx, py::handle name, const Suffix& suffix, const Words& w) {
    py::object v = query(ctx, element_key(name, suffix), w);
    if (is_number(v)) return v;
    return py::float_(0.0);
}

// The isolation bias parks elements that take no part: an unreadable value parks them at 0.
inline py::object iso_bias_query(const Ctx& ctx, py::handle name, const Words& w) {
    py::object v;
    try {
        v = query(ctx, element_key(name, w.s_iso), w);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::int_(0);
    }
    if (is_number(v)) return v;
    return py::int_(0);
}

// Remembers one of the module's own functions without keeping it alive (the functions' bodies hold
// these, and a strong reference would make a cycle that the collector cannot see).
class OwnFn {
public:
    OwnFn() = default;
    explicit OwnFn(py::handle fn) : ref_(steal(PyWeakref_NewRef(fn.ptr(), nullptr))) {}
    // True while `fn` is still that very function.
    bool is(py::handle fn) const {
        if (!ref_) return false;
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* target = nullptr;
        if (PyWeakref_GetRef(ref_.ptr(), &target) < 0) throw py::error_already_set();
        Py_XDECREF(target);
        return target != nullptr && target == fn.ptr();
#else
        return PyWeakref_GET_OBJECT(ref_.ptr()) == fn.ptr();
#endif
    }

private:
    py::object ref_;
};

// The bias queries as the builders reach them: through the module variable, so a replaced query
// is honoured; while it is still this module's own, the C++ query runs without a Python call.
struct BiasQueries {
    OwnFn idle, iso, read, rest;

    py::object idle_bias(const Args& a, const Ctx& ctx, py::handle name, const Words& w) const {
        return pick(a, w.f_query_idle_bias, idle, ctx, name, w, [&] { return bias_query(ctx, name, w.s_idle, w); });
    }
    py::object iso_bias(const Args& a, const Ctx& ctx, py::handle name, const Words& w) const {
        return pick(a, w.f_query_iso_bias, iso, ctx, name, w, [&] { return iso_bias_query(ctx, name, w); });
    }
    py::object read_bias(const Args& a, const Ctx& ctx, py::handle name, const Words& w) const {
        return pick(a, w.f_query_read_bias, read, ctx, name, w, [&] { return bias_query(ctx, name, w.s_read, w); });
    }
    py::object rest_bias(const Args& a, const Ctx& ctx, py::handle name, const Words& w) const {
        return pick(a, w.f_query_rest_bias, rest, ctx, name, w, [&] { return bias_query(ctx, name, w.s_rest, w); });
    }

private:
    template <class F>
    static py::object pick(const Args& a, const py::str& fname, const OwnFn& own, const Ctx& ctx, py::handle name,
                           const Words& w, F&& direct) {
        py::object fn = global(a, fname);
        if (own.is(fn)) return direct();
        return call(fn, {ctx.ptr(), name.ptr()});
    }
};

// Defines the eight chip queries on `m`, in their order, and answers the four bias queries.
// `m` must already hold `functools`, `freeze` and `MappingProxyType`.
inline BiasQueries def_queries(py::module_& m, const WordsPtr& words) {
    py::object g = m.attr("__dict__");
    py::object lru_cache = m.attr("functools").attr("lru_cache");
    auto cached = [&](py::object fn, py::object maxsize) { return lru_cache(py::arg("maxsize") = maxsize)(fn); };
    auto w = words;

    m.attr("query_all_qubits") = cached(
        make_function({"query_all_qubits", {p("ctx")}}, [w](const Args& a) { return query(Ctx(a[0]), w->all_qubits, *w); }, g),
        py::int_(1));
    m.attr("query_all_couplers") = cached(
        make_function({"query_all_couplers", {p("ctx")}},
                      [w](const Args& a) { return query(Ctx(a[0]), w->all_couplers, *w); }, g),
        py::int_(1));
    m.attr("get_layout") = cached(
        make_function({"get_layout", {p("ctx")}, nullptr, "", m.attr("MappingProxyType")},
                      [w](const Args& a) {
                          Ctx ctx(a[0]);
                          py::object complete_layout = import_from("zuzar.visualization.plot_layout", "complete_layout");
                          py::object qubits = call(global(a, w->f_query_all_qubits), {ctx.ptr()});
                          py::object couplers = call(global(a, w->f_query_all_couplers), {ctx.ptr()});
                          py::dict record, qtable, ctable;
                          record["qubits"] = qtable;
                          record["couplers"] = ctable;
                          for (auto q : qubits) qtable[q] = py::dict();
                          for (auto c : couplers) {
                              py::dict entry;
                              entry["qubits"] = query(ctx, element_key(c, w->s_qubits), *w);
                              ctable[c] = entry;
                          }
                          return call(global(a, w->f_freeze), {call(complete_layout, {record.ptr()}).ptr()});
                      },
                      g),
        py::int_(1));
    m.attr("query_neighbours") = cached(
        make_function({"query_neighbours",
                       {p("ctx"), p("qubit"), p("distance").d(1), p("type").d("qubit"), p("inrange").d(false)}},
                      [w](const Args& a) {
                          py::object get_neighbours = import_from("zuzar.visualization.plot_layout", "get_neighbours");
                          py::object layout = call(global(a, w->f_get_layout), {a.raw(0)});
                          py::object found = call(get_neighbours, {layout.ptr(), a.raw(1), a.raw(2), a.raw(3), a.raw(4)});
                          return call(global(a, w->f_freeze), {found.ptr()});
                      },
                      g),
        py::int_(128));

    BiasQueries q;
    q.idle = OwnFn(def(m, {"query_idle_bias", {p("ctx"), p("qubit_or_coupler")}},
                 [w](const Args& a) { return bias_query(Ctx(a[0]), a[1], w->s_idle, *w); }));
    q.iso = OwnFn(def(m, {"query_iso_bias", {p("ctx"), p("qubit_or_coupler")}},
                [w](const Args& a) { return iso_bias_query(Ctx(a[0]), a[1], *w); }));
    q.read = OwnFn(def(m, {"query_read_bias", {p("ctx"), p("coupler")}},
                 [w](const Args& a) { return bias_query(Ctx(a[0]), a[1], w->s_read, *w); }));
    q.rest = OwnFn(def(m, {"query_rest_bias", {p("ctx"), p("qubit_or_coupler")}},
                 [w](const Args& a) { return bias_query(Ctx(a[0]), a[1], w->s_rest, *w); }));
    return q;
}

// Recorded measurements: bit i (or index[i]) for the i-th qubit, its override last when given.
inline void measures(py::list& circ, py::handle qubits, py::handle index, py::handle with_args, const Words& w) {
    Py_ssize_t n = PyTuple_GET_SIZE(qubits.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle q = PyTuple_GET_ITEM(qubits.ptr(), i);
        py::object pos = steal(PyLong_FromSsize_t(i));
        py::object bit = index.is_none() ? pos : steal(PyObject_GetItem(index.ptr(), pos.ptr()));
        if (dict_has(with_args, q))
            emit(circ, tup({w.Measure.ptr(), bit.ptr(), PyDict_GetItem(with_args.ptr(), q.ptr())}), q);
        else
            emit(circ, tup({w.Measure.ptr(), bit.ptr()}), q);
    }
}

// The amplification block: a barrier over the chip's qubits and the amplifiers, half of
// measure.space on each amplifier, then each amplifier pumped (amplitude 0 when its output is off).
inline py::list amplify(const Ctx& ctx, py::handle jpas, py::handle with_args, const Words& w) {
    py::object all_qubits = query(ctx, w.all_qubits, w);
    py::object space = query(ctx, w.space, w);
    py::object jpa_use = PyTuple_GET_SIZE(jpas.ptr()) > 0 ? borrow(jpas) : query(ctx, w.jpa_use, w);
    py::list names = as_list(all_qubits);
    py::list jl = as_list(jpa_use);
    names = py::reinterpret_steal<py::list>(steal(PyNumber_InPlaceAdd(names.ptr(), jl.ptr())).release());

    py::list circ;
    emit(circ, w.Barrier, as_tuple(names));
    py::int_ two(2);
    for (auto jpa : jl) emit(circ, tup({w.Delay.ptr(), div(space, two).ptr()}), jpa);
    for (auto jpa : jl) {
        py::object output = query(ctx, element_key(jpa, w.s_output), w);
        if (!equals(output, w.ON))
            emit(circ, tup({w.Amplify.ptr(), w.amp_zero.ptr()}), jpa);
        else if (dict_has(with_args, jpa))
            emit(circ, tup({w.Amplify.ptr(), PyDict_GetItem(with_args.ptr(), jpa.ptr())}), jpa);
        else
            emit(circ, w.Amplify, jpa);
    }
    return circ;
}

}  // namespace vm::mod::task::utils::circuits::chip
