// Configuration of the tavix architecture, and the one implementation behind the configuration
// modules of all five architectures (see config.h).
//
// `CompileConfigMixin` answers the compiler's questions (channel records, acquisition records, gate
// parameter sets, qubit labels) from whatever tree the class it is mixed into reads: the live tree
// of the measurement server (`OrbelConfig`) or an in-memory snapshot (`OrbelLocalConfig`, whose
// gate configurations are cached per class).  Everything reads through the object's own methods,
// so a derived class can replace any of them.
//
// Where the plain reading of the design would lose or corrupt something, the sound form is built:
// a gate record of any mapping type is read through its own item access, a gate without a usable
// record falls back to the empty "default" parameter set, quietly, but a failing configuration
// source (a lost connection, a timeout) still stops the compile; a coupler
// shared by several qubits is chosen in the first qubit's own order; an unwired output never pairs
// two slots; `getGate` hands out a copy of the stored record; writes are never dropped; `load`
// checks its data (and the snapshot it would restore) before it clears anything and puts the old
// tree back when it fails half way; `reset` of a snapshot takes a plain dict as well and forgets
// the old output pairings with the old tree.
#include "velmorath/task/utils/arch/config.h"
#include "support/pyops.h"
#include "support/signals.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace vm::mod::task::utils::arch::tavix::config {
namespace {

// Builds the configuration module of one architecture family: interned names and a sentinel held
// in one shared `State`, module helpers for shared couplers and waveform keys, and three classes
// defined on the module. `CompileConfigMixin` turns channel and gate requests into records by
// calling the object's own `query`, `getQubit`, `getReadout`, `getGate` and related methods, so
// the same code serves either configuration class. `OrbelConfig` answers through its `_conn`
// connection, with a local overlay. `OrbelLocalConfig` reads a `DictDriver` snapshot, walking its
// nested dicts directly where it can, and puts `_getGateConfig` behind one class-wide LRU cache
// that `reset` empties. `build` defines the mixin before the two classes that derive from it.
py::object steal(PyObject* o) {
    // A null result from a C API call becomes the pending Python error; otherwise the returned
    // object owns the new reference.
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

py::str intern(const char* text) {
    // Each name is interned once, so every lookup made with it reuses one str object.
    return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release());
}

// The per-module state: interned names, the sentinel, the classes once they exist.
struct State {
    // Selects the family-specific paths: the K shortcut and order rule in `getGate`, and the
    // section-creating methods that only the Tavix server class gets.
    Family family;
    // A fresh `object()` made by `build`; as the default of both `get` methods it marks a call
    // with no default, since no value a caller passes can be identical to it.
    py::object sentinel;
    // Filled in once the local class exists; the cached `_getGateConfig` passes it as the first
    // argument of `super`.
    py::object local_class;   // OrbelLocalConfig
    py::object dict_driver_query;  // the compiler tree's own `query`, which the snapshot reads around
    py::object gate_cache;    // its lru_cache wrapper
    // Used by `is_mapping` for records that are not dicts.
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    py::str query = intern("query"), getQubit = intern("getQubit"), getCoupler = intern("getCoupler"),
            getReadout = intern("getReadout"), getGate = intern("getGate"), keys = intern("keys"),
            get = intern("get"), channel = intern("channel"), setting = intern("setting"), probe = intern("probe"),
            couplers = intern("couplers"), qubits = intern("qubits"), params = intern("params"),
            default_type = intern("default_type"), default_ = intern("default"), dev_channels = intern("dev_channels"),
            map_repetitive = intern("_map_repetitive_channel"), raw_channel = intern("_get_raw_AWG_channel"),
            getAWGChannel = intern("_getAWGChannel"), getGateConfig = intern("_getGateConfig"),
            cache_result = intern("_cache_result"), conn = intern("_conn"), driver = intern("_OrbelLocalConfig__driver"),
            RF = intern("RF"), DDS = intern("DDS"), I = intern("I"), Q = intern("Q"), LO = intern("LO"),
            lofreq = intern("lofreq"), lo_freq = intern("lo_freq"), ad_trigger = intern("AD.trigger"),
            readoutLine = intern("readoutLine."), coupler = intern("coupler."), readout_rf = intern("readoutLine.RF"),
            ADC = intern("ADC"), TRIG = intern("TRIG"), adcsr = intern("adcsr"), TRIGD = intern("TRIGD"),
            clock = intern("triggerClockCycle"), DATRIGD = intern("DATRIGD"), delay_address = intern("triggerDelayAddress"),
            IQ = intern("IQ"), DA = intern("DA"), dot = intern("."), underscore = intern("_"), empty = intern(""),
            record_history = intern("record_history"), dict_driver = intern("DictDriver"), dct = intern("dct"),
            split = intern("split"), startswith = intern("startswith"), keyword = intern("keyword"), type = intern("type");
    // Timing and channel instructions of the k family: answered without reading the tree.
    py::str fixed_instructions[4] = {intern("Barrier"), intern("setBias"), intern("Delay"), intern("Pulse")};
    // Keyword-name tuples for vectorcall: the values named in a tuple are passed last, in this
    // order, after the positional values.
    py::object kw_record_history = py::make_tuple(record_history);
    py::object kw_keyword = py::make_tuple(keyword);
    py::object kw_type = py::make_tuple(type);
    // `MultADChannel` gets all four of its arguments by keyword, in this order.
    py::object kw_mult_ad = py::make_tuple(IQ, LO, DA, lo_freq);
    // The clock used by `get_ad_channel` when a readout setting has no clock entry.
    py::object clock_default = py::float_(8e-09);
    // The second argument of every `AWGChannel` built here.
    py::object minus_one = py::int_(-1);
    // The answer for a missing LO frequency, sample rate or trigger delay.
    py::object zero = py::int_(0);
};
using StatePtr = std::shared_ptr<State>;

// ---- small pieces of Python behaviour -------------------------------------------------------

// self.<name>(*args), looked up on the object like any method call.
py::object callm(py::handle self, py::handle name, std::initializer_list<PyObject*> args, py::handle kwnames = {}) {
    // `self` goes first, then the positional values, then any keyword values; the buffer holds
    // eight pointers, so one call passes at most seven values besides self.
    std::array<PyObject*, 8> buf{};
    buf[0] = self.ptr();
    std::size_t n = 1;
    for (PyObject* a : args) buf[n++] = a;
    // The last `nkw` values are the ones that `kwnames` names, so they are left out of the
    // positional count; e.g. three values with a one-name tuple give self, two positional values
    // and one keyword value.
    std::size_t nkw = kwnames ? std::size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return steal(PyObject_VectorcallMethod(name.ptr(), buf.data(), n - nkw, kwnames ? kwnames.ptr() : nullptr));
}

// The same contract as `callm`, without a self: the values are passed as given, with keyword
// values last.
py::object call(py::handle fn, std::initializer_list<PyObject*> args, py::handle kwnames = {}) {
    std::size_t nkw = kwnames ? std::size_t(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    return steal(PyObject_Vectorcall(fn.ptr(), args.begin(), args.size() - nkw, kwnames ? kwnames.ptr() : nullptr));
}

// A module name looked up now, so the module's own bindings are what the code uses.
py::object global(const Args& a, const char* name) { return a.global(name); }

bool equal(py::handle x, py::handle y) {
    // Python `==`, with a failing comparison raised as a C++ exception.
    int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

using pyexpr::contains;  // `in`, Ctrl+C answered over an iterator without end

// obj.get(key, dflt): a dict is read directly, anything else through its own `get`.
py::object get(const State& s, py::handle obj, py::handle key, py::handle dflt) {
    // An exact dict is read without any method call; a dict subclass or another mapping answers
    // through its own `get`, so an overridden `get` is honoured.
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* v = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        // A missing key answers `dflt` itself.
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return callm(obj, s.get, {key.ptr(), dflt.ptr()});
}

// The two-argument form: a missing key answers None, as `dict.get` does.
py::object get(const State& s, py::handle obj, py::handle key) { return get(s, obj, key, py::none()); }

// obj[key]
py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

// f"{x}"
py::object text(py::handle x) {
    // An exact str comes back as it is; anything else, str subclasses included, goes through
    // `format(x)` as an f-string would.
    if (PyUnicode_CheckExact(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    return steal(PyObject_Format(x.ptr(), nullptr));
}

py::object waveform_key(py::handle section, const char* slot) {
    // E.g. section "Q1" and slot "TRIG" give "Q1.waveform.TRIG"; the section goes through `text`
    // first, so a label that is not a str is formatted.
    return steal(PyUnicode_FromFormat("%U.waveform.%s", text(section).ptr(), slot));
}

// "_".join(qubits), with str.join's own error for a label that is not text.
py::object join(const State& s, py::handle seq) { return steal(PyUnicode_Join(s.underscore.ptr(), seq.ptr())); }

using pyops::unpack2;

// A name that becomes one part of a tree key: text, not empty, without "." or "*" (which would
// make it a path of several parts or a pattern).
void check_name(py::handle name, const char* what) {
    // A str subclass passes the type check; the search below runs on its characters as they are.
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be text, not %.200s", what, Py_TYPE(name.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Searched in place: a name need not be encodable (a lone surrogate is still a name).
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    // E.g. "Q1" passes, while "", "Q1.x" and "Q*" raise ValueError; the final argument of each
    // search asks for a forward search.
    if (n == 0 || PyUnicode_FindChar(name.ptr(), '.', 0, n, 1) != -1 || PyUnicode_FindChar(name.ptr(), '*', 0, n, 1) != -1) {
        PyErr_Format(PyExc_ValueError, "%s %R is not a plain name (it must be non-empty, without \".\" or \"*\")",
                     what, name.ptr());
        throw py::error_already_set();
    }
}

// A new dict on every call, so each template gets objects of its own.
py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::dict d;
    for (const auto& [k, v] : items) d[k] = v;
    return d;
}

// The text stored in every idle waveform slot of a new section.
py::object zero_wave() { return py::str("zero()"); }

// Every element's waveform record: sample rate, length and idle channels (a readout line has no Z).
py::dict waveforms(bool z) {
    // Fixed default values; a fresh dict on each call, so sections created from one template never
    // share a waveform record.
    py::dict w = dict_of({{"SR", py::float_(2e9)},
                          {"LEN", py::float_(9.9e-5)},
                          {"SW", zero_wave()},
                          {"TRIG", zero_wave()},
                          {"RF", zero_wave()}});
    // Qubit and coupler templates pass true; only the readout template passes false and so has no
    // Z slot.
    if (z) w["Z"] = zero_wave();
    return w;
}

// Every channel kind starts with zero delay and zero distortion; `drange` is added only for the
// readout template.
py::dict calibrations(bool drange) {
    py::dict c;
    for (const char* k : {"I", "Q", "Z", "DDS", "TRIG"}) c[k] = dict_of({{"delay", py::int_(0)}, {"distortion", py::int_(0)}});
    if (drange) c["drange"] = py::list(py::make_tuple(100, 2000));
    return c;
}

// A fresh list per call, so no two new sections share one index list.
py::list index_pair() { return py::list(py::make_tuple(-9, -9)); }

// The record that `newQubit` writes for a new qubit; it is built anew on each call, so a later
// edit to one qubit's record touches no other.
py::dict qubit_template() {
    return dict_of({
        {"index", index_pair()},
        {"color", py::str("green")},
        {"probe", py::str("M0")},
        {"couplers", py::list()},
        {"qubit", dict_of({{"Ej", py::float_(1e10)},
                           {"Ec", py::float_(2.5e8)},
                           {"f01", py::float_(5e9)},
                           {"f12", py::float_(4.75e9)},
                           {"fr", py::float_(6e9)},
                           {"T1", py::float_(1e-5)},
                           {"Tr", py::float_(5e6)},
                           {"Te", py::float_(1.5e-5)},
                           {"test", py::int_(100)},
                           {"testdep", py::int_(200)}})},
        {"setting", dict_of({{"LO", py::float_(4.35e9)}, {"POW", py::int_(21)}, {"OFFSET", py::float_(0.0)}})},
        {"waveform", waveforms(true)},
        {"channel", dict_of({{"I", py::str("AWG23.CH1")},
                             {"Q", py::none()},
                             {"LO", py::str("PSG105.CH1")},
                             {"DDS", py::none()},
                             {"SW", py::none()},
                             {"TRIG", py::none()},
                             {"Z", py::none()}})},
        {"calibration", calibrations(false)},
    });
}

// The record that `newCoupler` writes; unlike a qubit, only its Z channel is wired by default.
py::dict coupler_template() {
    return dict_of({
        {"index", index_pair()},
        {"color", py::str("green")},
        {"qubits", py::list()},
        {"setting", dict_of({{"LO", py::int_(0)}, {"POW", py::int_(0)}, {"OFFSET", py::float_(0.0)}})},
        {"waveform", waveforms(true)},
        {"channel", dict_of({{"I", py::none()},
                             {"Q", py::none()},
                             {"LO", py::none()},
                             {"DDS", py::none()},
                             {"SW", py::none()},
                             {"TRIG", py::none()},
                             {"Z", py::str("AWG68.CH2")}})},
        {"calibration", calibrations(false)},
        {"qubit", dict_of({{"test", py::int_(100)}, {"testdep", py::int_(200)}})},
    });
}

// The record that `newReadout` writes, with ADC, trigger and a drange calibration that the other
// templates lack.
py::dict readout_template() {
    return dict_of({
        {"index", index_pair()},
        {"color", py::str("green")},
        {"qubits", py::list()},
        {"adcsr", py::float_(1e9)},
        {"setting", dict_of({{"LO", py::float_(6.75852e9)},
                             {"POW", py::int_(19)},
                             {"PNT", py::int_(4096)},
                             {"SHOT", py::int_(1024)},
                             {"TRIGD", py::float_(5e-7)}})},
        {"waveform", waveforms(false)},
        {"channel", dict_of({{"I", py::str("AWG142.CH3")},
                             {"Q", py::str("AWG142.CH4")},
                             {"LO", py::str("PSG128.CH1")},
                             {"DDS", py::none()},
                             {"SW", py::none()},
                             {"TRIG", py::str("AWG142.CH3.Marker1")},
                             {"ADC", py::str("AD3.CH1")}})},
        {"calibration", calibrations(true)},
    });
}

// ---- module functions -----------------------------------------------------------------------

py::object shared_couplers(const State& s, py::handle qubitsDict) {
    // Intersects the `couplers` lists of every qubit record, each read with an empty-list default;
    // e.g. [C1, C2] and [C2, C3] give {C2}, and a qubit without the entry makes the result empty.
    Py_ssize_t n = PyObject_Length(qubitsDict.ptr());
    if (n < 0) throw py::error_already_set();
    // No qubits answers an empty set instead of an error.
    if (n == 0) return steal(PySet_New(nullptr));
    py::object first = steal(PySequence_GetItem(qubitsDict.ptr(), 0));
    py::object shared = steal(PySet_New(get(s, first, s.couplers, py::list()).ptr()));
    for (Py_ssize_t i = 1; i < n; ++i) {
        py::object rec = steal(PySequence_GetItem(qubitsDict.ptr(), i));
        py::object other = steal(PySet_New(get(s, rec, s.couplers, py::list()).ptr()));
        // The in-place `&` keeps only couplers that this qubit also lists; the loop runs over
        // every qubit even once the set is empty.
        shared = steal(PyNumber_InPlaceAnd(shared.ptr(), other.ptr()));
    }
    return shared;
}

py::object channel_info(const State& s, py::handle section, py::handle cfgDict, py::handle name) {
    py::object channel = get(s, cfgDict, s.channel, py::dict());
    if (equal(name, s.RF)) {
        if (!get(s, channel, s.DDS).is_none()) return waveform_key(section, "DDS");
        py::dict info;
        // Only wired (non-None) channels get a key, so the dict may hold I, Q, both or neither;
        // `lofreq` is always present.
        if (!get(s, channel, s.I).is_none()) info[s.I] = waveform_key(section, "RF.I");
        if (!get(s, channel, s.Q).is_none()) info[s.Q] = waveform_key(section, "RF.Q");
        // A record with no `setting`, or a setting with no `LO`, gives an LO frequency of 0.
        info[s.lofreq] = get(s, get(s, cfgDict, s.setting, py::dict()), s.LO, s.zero);
        return info;
    }
    if (equal(name, s.ad_trigger)) return waveform_key(section, "TRIG");
    return steal(PyUnicode_FromFormat("%U.waveform.%U", text(section).ptr(), text(name).ptr()));
}

// ---- CompileConfigMixin ---------------------------------------------------------------------

// The pieces of `text.split(".")`, as a list whatever iterable a `split` of a str subclass answers.
py::list split_dots(const State& s, py::handle text) {
    // A plain list answer is used as it is; any other iterable is unpacked into a new list.
    py::object answer = callm(text, s.split, {s.dot.ptr()});
    if (PyList_CheckExact(answer.ptr())) return py::reinterpret_steal<py::list>(answer.release());
    return pyops::as_list(pyexpr::unpacking_iter(answer));
}

py::object raw_awg_channel(const State& s, py::handle self, py::handle channel) {
    py::list parts = split_dots(s, channel);
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    // A key without any dot raises the same ValueError that starred unpacking into two targets
    // would.
    if (n < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
        throw py::error_already_set();
    }
    // Only the first and last parts count: e.g. "Q1.waveform.RF.I" queries "Q1.channel.I".
    py::object key = steal(PyUnicode_FromFormat("%U.channel.%U", text(PyList_GET_ITEM(parts.ptr(), 0)).ptr(),
                                                text(PyList_GET_ITEM(parts.ptr(), n - 1)).ptr()));
    // Whatever the object's own `query` answers for that key is passed on unchanged.
    return callm(self, s.query, {key.ptr()});
}

// The output map of the object, made on first use.
py::object dev_channels(const State& s, py::handle self) {
    if (py::object map = optional_attr(self, s.dev_channels)) return map;
    py::dict fresh;
    // The dict is stored on the object, so later calls, and `reset` of a snapshot, see the same
    // pairings.
    if (PyObject_SetAttr(self.ptr(), s.dev_channels.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
    return fresh;
}

py::object map_repetitive(const State& s, py::handle self, py::handle channel) {
    // Records, for each raw output, the first waveform key that used it; a later key wired to the
    // same output gets that first key back, so both build the same `AWGChannel`, e.g.
    // Q1.waveform.RF.I and then Q2.waveform.RF.I on one output both answer the Q1 key.
    py::object map = dev_channels(s, self);
    py::object raw = callm(self, s.raw_channel, {channel.ptr()});
    // An unwired output is no output at all: pairing every unwired slot with the first one met
    // would send their waveforms to each other's key.
    if (raw.is_none() || (PyUnicode_Check(raw.ptr()) && PyUnicode_GET_LENGTH(raw.ptr()) == 0))
        return py::reinterpret_borrow<py::object>(channel);
    // Dict maps, subclasses included, take the direct lookup; any other mapping falls back to `in`
    // and item access.
    PyObject* known = PyDict_Check(map.ptr()) ? PyDict_GetItemWithError(map.ptr(), raw.ptr()) : nullptr;
    if (known) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!PyDict_Check(map.ptr()) && contains(map, raw)) return item(map, raw);
    // First use of this raw output: it is bound to the current key, which is also the answer.
    if (PyObject_SetItem(map.ptr(), raw.ptr(), channel.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(channel);
}

bool starts_with(const State& s, py::handle name, py::handle prefix) {
    if (PyUnicode_Check(name.ptr())) {
        // Direction -1 asks for a match at the start, i.e. a prefix test; objects that are not str
        // answer through their own `startswith`.
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return truthy(callm(name, s.startswith, {prefix.ptr()}));
}

py::object strip_prefix(py::handle name, py::handle prefix) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(prefix.ptr());
    // Drops as many leading characters as the prefix has, after the caller has checked the prefix:
    // e.g. "readoutLine.RF" becomes "RF".
    return steal(PySequence_GetSlice(name.ptr(), n, PY_SSIZE_T_MAX));
}

py::object awg_record(const State& s, const Args& a, py::handle self, py::handle key) {
    // The key passes through `_map_repetitive_channel` looked up on the object, so an override in
    // a subclass is the one used.
    py::object mapped = callm(self, s.map_repetitive, {key.ptr()});
    return call(global(a, "AWGChannel"), {mapped.ptr(), s.minus_one.ptr()});
}

py::object get_awg_channel(const State& s, const Args& a) {
    py::object self = a[0], name = a[1];
    py::tuple qubits = py::reinterpret_borrow<py::tuple>(a[2]);
    Py_ssize_t n = PyTuple_GET_SIZE(qubits.ptr());
    py::list qubitsDict(n);
    // Every qubit record is fetched through `getQubit` before the name is looked at; the coupler
    // branch reads all of them, the other two branches only the first.
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(qubitsDict.ptr(), i, callm(self, s.getQubit, {PyTuple_GET_ITEM(qubits.ptr(), i)}).release().ptr());

    py::object section, cfgDict;
    // A readout name is resolved on the line named by the first qubit's `probe`: e.g.
    // "readoutLine.RF" for (Q1,) reads `getReadout` of Q1's probe with the name "RF".
    if (starts_with(s, name, s.readoutLine)) {
        name = strip_prefix(name, s.readoutLine);
        // With no qubits, reading the first record raises IndexError.
        section = item(steal(PySequence_GetItem(qubitsDict.ptr(), 0)), s.probe);
        cfgDict = callm(self, s.getReadout, {section.ptr()});
    } else if (starts_with(s, name, s.coupler)) {
        name = strip_prefix(name, s.coupler);
        // A coupler name is resolved on a coupler that every given qubit lists.
        py::object shared = shared_couplers(s, qubitsDict);
        // The first shared coupler in the first qubit's own order, so one circuit compiles to the
        // same key on every run (set order depends on string hashing).
        if (PySet_GET_SIZE(shared.ptr()) > 0) {
            py::object own = get(s, PyList_GET_ITEM(qubitsDict.ptr(), 0), s.couplers, py::list());
            for (py::handle c : own) {
                int r = PySet_Contains(shared.ptr(), c.ptr());
                if (r < 0) throw py::error_already_set();
                if (r) {
                    section = py::reinterpret_borrow<py::object>(c);
                    break;
                }
            }
        }
        // No shared coupler raises the KeyError that `set.pop()` raises on an empty set.
        if (!section) raise(PyExc_KeyError, py::str("pop from an empty set"));
        cfgDict = callm(self, s.getCoupler, {section.ptr()});
    } else {
        // A plain name belongs to the first qubit; with no qubits this raises the IndexError of
        // indexing an empty tuple.
        if (n == 0) raise(PyExc_IndexError, py::str("tuple index out of range"));
        section = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(qubits.ptr(), 0));
        cfgDict = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(qubitsDict.ptr(), 0));
    }

    py::object info = channel_info(s, section, cfgDict, name);
    if (PyUnicode_Check(info.ptr())) return awg_record(s, a, self, info);
    py::object lo = item(info, s.lofreq);
    py::object I, Q;
    if (contains(info, s.I)) I = awg_record(s, a, self, item(info, s.I));
    if (contains(info, s.Q)) Q = awg_record(s, a, self, item(info, s.Q));
    py::object Mult = global(a, "MultAWGChannel");
    // Every value goes by keyword, and a key absent from the info dict is left out of the call
    // instead of being passed as None.
    if (I && Q) return call(Mult, {lo.ptr(), I.ptr(), Q.ptr()}, py::make_tuple(s.lo_freq, s.I, s.Q));
    if (I) return call(Mult, {lo.ptr(), I.ptr()}, py::make_tuple(s.lo_freq, s.I));
    if (Q) return call(Mult, {lo.ptr(), Q.ptr()}, py::make_tuple(s.lo_freq, s.Q));
    return call(Mult, {lo.ptr()}, py::make_tuple(s.lo_freq));
}

// Builds the acquisition record of a qubit from its probe's readout line: ADC input, sample rate,
// trigger key, trigger delay, clock and delay address, then joins it with the line's LO wiring,
// its RF output and its LO frequency.
py::object get_ad_channel(const State& s, const Args& a) {
    py::object self = a[0], qubit = a[1];
    py::object rl = item(callm(self, s.getQubit, {qubit.ptr()}), s.probe);
    py::object rlDict = callm(self, s.getReadout, {rl.ptr()});
    py::object channel = get(s, rlDict, s.channel, py::dict());
    py::object setting = get(s, rlDict, s.setting, py::dict());
    py::object adc = get(s, channel, s.ADC);
    py::object lo = get(s, channel, s.LO);
    py::object lofreq = get(s, setting, s.LO, s.zero);
    // A falsy TRIG wiring, None or an empty value, gives an empty trigger key instead of a
    // waveform key.
    py::object trigger = truthy(get(s, channel, s.TRIG)) ? waveform_key(rl, "TRIG") : py::object(s.empty);
    py::object rate = get(s, rlDict, s.adcsr, s.zero);
    py::object delay = get(s, setting, s.TRIGD, s.zero);
    // A setting with no `triggerClockCycle` uses the module's fixed default clock.
    py::object clock = get(s, setting, s.clock, s.clock_default);
    py::object address = get(s, channel, s.DATRIGD, s.empty);
    // A one-entry tuple of (name, address) pairs; a line with no DATRIGD wiring gets an empty
    // address.
    py::object addresses = py::make_tuple(py::make_tuple(s.delay_address, address));
    py::object iq = call(global(a, "ADChannel"),
                         {adc.ptr(), rate.ptr(), trigger.ptr(), delay.ptr(), clock.ptr(), addresses.ptr()});
    // The line's RF output comes through the object's own `_getAWGChannel`, which takes the
    // readoutLine branch with the same qubit.
    py::object da = callm(self, s.getAWGChannel, {s.readout_rf.ptr(), qubit.ptr()});
    return call(global(a, "MultADChannel"), {iq.ptr(), lo.ptr(), da.ptr(), lofreq.ptr()}, s.kw_mult_ad);
}

// True when the error, or an error it was raised from, is one of the configuration source itself
// (`OSError` and its kinds: a lost connection, a timeout).  Only explicit chaining counts: an
// implicit context may be whatever the caller happened to be handling.
bool source_failure(py::handle err) {
    // `seen` stops a cause chain that loops back on itself; e.g. a KeyError raised from a
    // TimeoutError counts as a source failure, since TimeoutError derives from OSError.
    std::vector<PyObject*> seen;
    for (PyObject* e = err.ptr(); e && e != Py_None; ) {
        if (PyObject_TypeCheck(e, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) return true;
        // The walk also ends at a cause that is not an exception instance.
        if (std::find(seen.begin(), seen.end(), e) != seen.end() || !PyExceptionInstance_Check(e)) return false;
        seen.push_back(e);
        py::object cause = py::reinterpret_steal<py::object>(PyException_GetCause(e));
        e = cause.ptr();  // still referenced by `e`'s own __cause__
    }
    return false;
}

// `key in record` and `record[key]` together: false when the record has no such key.
bool entry(py::handle record, py::handle key, py::object& out) {
    // An exact dict is read with one lookup; any other record is asked `in` first, so a key it
    // denies is never read.
    if (PyDict_CheckExact(record.ptr())) {
        PyObject* v = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        out = py::reinterpret_borrow<py::object>(v);
        return true;
    }
    if (!contains(record, key)) return false;
    out = item(record, key);
    return true;
}

// isinstance(o, collections.abc.Mapping): any mapping record is read, a dict without asking.
bool is_mapping(const State& s, py::handle o) {
    // Dicts and their subclasses count without the isinstance call; any other type must derive
    // from, or be registered with, `Mapping`.
    if (PyDict_Check(o.ptr())) return true;
    int r = PyObject_IsInstance(o.ptr(), s.mapping.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Turns `getGate`'s record into a `GateConfig`: the record's `qubits` replace the requested ones,
// and the parameters are the entry named by the requested type, or by the record's `default_type`
// (itself "default" when absent), or else the record's `params` entry.
py::object get_gate_config(const State& s, const Args& a) {
    py::object self = a[0], name = a[1], qubits = a[2], type = a[3];
    py::object params;
    // A gate without a usable record still compiles, with the empty "default" parameter set; only a
    // failing configuration source stops the compile.
    try {
        std::size_t n = PyTuple_GET_SIZE(qubits.ptr());
        std::vector<PyObject*> args;
        args.reserve(n + 2);
        args.push_back(self.ptr());
        args.push_back(name.ptr());
        for (std::size_t i = 0; i < n; ++i) args.push_back(PyTuple_GET_ITEM(qubits.ptr(), Py_ssize_t(i)));
        // The same call as `self.getGate(name, *qubits)`, looked up on the object.
        py::object gate = steal(PyObject_VectorcallMethod(s.getGate.ptr(), args.data(), args.size(), nullptr));
        py::object record_qubits;
        // A record that is not a mapping, or has no `qubits` entry, leaves `params` unset, which
        // leads to the fallback below.
        if (is_mapping(s, gate) && entry(gate, s.qubits, record_qubits)) {
            qubits = record_qubits;
            // E.g. no type and a record {"qubits": [...], "default_type": "R", "R": {...}} choose
            // "R" and read record["R"]; without an "R" entry, record["params"] is used, still
            // under type "R".
            py::object chosen = type.is_none() ? get(s, gate, s.default_type, s.default_) : type;
            if (entry(gate, chosen, params) || entry(gate, s.params, params)) type = chosen;
        }
    } catch (py::error_already_set& e) {
        // Errors outside `Exception` (interrupts, exits), and failures whose explicit cause chain
        // reaches an `OSError`, are raised again; any other error marks the record as unusable.
        if (!e.matches(PyExc_Exception) || source_failure(e.value())) throw;
        // Params read before the error are dropped; `qubits` keeps whatever it held at that point.
        params = py::object();
    }
    // The fallback: type "default" with an empty parameter dict.
    if (!params) {
        type = s.default_;
        params = py::dict();
    }
    return call(global(a, "GateConfig"), {name.ptr(), qubits.ptr(), type.ptr(), params.ptr()});
}

// ---- gate record lookup (both configuration classes) ----------------------------------------

py::object not_calibrated_error(py::handle name, py::handle qubits) {
    // The message of each lookup failure in `getGate`, with the qubits as the caller gave them.
    return py::str("gate {} of {} not calibrated.").format(name, qubits);
}

// The record answered by `query`, copied: the `qubits` entry belongs to this answer, not to the tree.
py::object answer(py::handle record, py::handle qubits) {
    // A shallow copy: only the copy gets the new `qubits`, while nested values are still the
    // answer's own.
    py::object copy = steal(PyDict_Copy(record.ptr()));
    if (PyDict_SetItemString(copy.ptr(), "qubits", qubits.ptr()) < 0) throw py::error_already_set();
    return copy;
}

py::object gate_key(const State& s, py::handle name, py::handle qubits) {
    // E.g. name "CZ" and qubits ("Q1", "Q2") give "gate.CZ.Q1_Q2"; a qubit label that is not text
    // raises str.join's TypeError.
    py::object joined = join(s, qubits);
    return steal(PyUnicode_FromFormat("gate.%U.%U", text(name).ptr(), joined.ptr()));
}

// Finds the stored record of a gate on some qubits and answers a copy whose `qubits` is the
// ordering that matched.
py::object get_gate(const State& s, const Args& a) {
    py::object self = a[0], name = a[1];
    py::tuple qubits = py::reinterpret_borrow<py::tuple>(a[2]);
    Py_ssize_t n = PyTuple_GET_SIZE(qubits.ptr());

    bool ordered;
    // In the K family, each of the fixed instructions answers a made-up record with empty params:
    // its `qubits` is the qubit itself for one qubit, otherwise a list of them.
    if (s.family == Family::K) {
        for (const py::str& fixed : s.fixed_instructions) {
            if (!equal(name, fixed)) continue;
            py::dict record;
            record[s.qubits] = n == 1 ? py::object(qubits[0]) : py::object(py::list(qubits));
            record[s.params] = py::dict();
            return record;
        }
        // The K family asks the order flag only for two to five qubits; zero qubits, or six and
        // more, go straight to the search over orderings.
        if (n > 1 && n < 6) {
            py::object flag = callm(self, s.query, {steal(PyUnicode_FromFormat("gate.%U.__order_senstive__",
                                                                              text(name).ptr())).ptr()});
            // A missing flag (None) counts as order-sensitive, so only the given order is tried.
            ordered = flag.is_none() || truthy(flag);
        } else {
            ordered = false;
        }
    } else {
        py::object flag = callm(self, s.query, {steal(PyUnicode_FromFormat("gate.%U.__order_senstive__",
                                                                          text(name).ptr())).ptr()});
        ordered = flag.is_none() || truthy(flag);
    }

    // One qubit, or an order-sensitive gate: a single exact key, and any answer that is not a
    // dict, None included, raises "not calibrated".
    if (n == 1 || ordered) {
        py::object ret = callm(self, s.query, {gate_key(s, name, qubits).ptr()});
        if (PyDict_Check(ret.ptr())) return answer(ret, qubits);
        raise(PyExc_Exception, not_calibrated_error(name, qubits));
    }

    // Every ordering, the given one first (positions in lexicographic order).
    std::vector<Py_ssize_t> order(static_cast<std::size_t>(n));
    // Starting from 0..n-1, `next_permutation` visits all n! orderings: e.g. (Q2, Q1) tries
    // "gate.CZ.Q2_Q1" and then "gate.CZ.Q1_Q2", and the first dict answer wins.
    std::iota(order.begin(), order.end(), 0);
    SignalCheck tick;  // n! orderings of the caller's qubits: Ctrl+C ends a long search
    try {
        do {
            tick();
            py::tuple ordering(n);
            for (Py_ssize_t i = 0; i < n; ++i)
                PyTuple_SET_ITEM(ordering.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(qubits.ptr(), order[std::size_t(i)])));
            py::object ret = callm(self, s.query, {gate_key(s, name, ordering).ptr()});
            // The answer's `qubits` is the ordering that matched, not the caller's order.
            if (PyDict_Check(ret.ptr())) return answer(ret, ordering);
        } while (std::next_permutation(order.begin(), order.end()));
    } catch (py::error_already_set& e) {
        // Only `Exception` subclasses are turned into "not calibrated"; other errors pass
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        // The search ends here; the error stays attached as the cause, so the caller can tell a
        // gate that is missing from one whose lookup failed.
        py::object err = steal(PyObject_CallOneArg(PyExc_Exception, not_calibrated_error(name, qubits).ptr()));
        PyException_SetCause(err.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_SetObject(PyExc_Exception, err.ptr());
        throw py::error_already_set();
    }
    // Every ordering was answered with something other than a dict.
    raise(PyExc_Exception, not_calibrated_error(name, qubits));
}

// ---- OrbelConfig ----------------------------------------------------------------------------

py::object conn_of(const State& s, py::handle self) { return steal(PyObject_GetAttr(self.ptr(), s.conn.ptr())); }

// Answers in three steps: the local `_cache` when it already holds the key; otherwise the server's
// answer, merged with an overlay built from the cache when the key is in `_cached_keys`; then that
// answer goes to `_cache_result`.
py::object server_query(const State& s, const Args& a) {
    py::object self = a[0], q = a[1];
    py::object cache = self.attr("_cache");
    if (contains(cache, q)) return item(cache, q);
    py::object overlay;
    if (contains(self.attr("_cached_keys"), q))
        overlay = call(global(a, "_foldDict"), {call(global(a, "_query"), {q.ptr(), cache.ptr()}).ptr()});
    py::object ret = callm(conn_of(s, self), s.query, {q.ptr()});
    // An empty overlay changes nothing, so the merge is made only when there is one.
    if (overlay && PyDict_Check(ret.ptr()) && truthy(overlay)) call(global(a, "_update"), {ret.ptr(), overlay.ptr()});
    // Every server answer reaches `_cache_result`, overlaid or not, and is then returned as it
    // stands after any merge.
    callm(self, s.cache_result, {q.ptr(), ret.ptr()});
    return ret;
}

// reader.query(key), with `dflt` answered for a KeyError when a default was given.
py::object get_with_default(const State& s, py::handle reader, py::handle key, py::handle dflt) {
    PyObject* r = PyObject_CallMethodOneArg(reader.ptr(), s.query.ptr(), key.ptr());
    if (r) return steal(r);
    // Only a KeyError counts as a missing key, and only when a default was given; any other error
    // from `query` propagates.
    if (!PyErr_ExceptionMatches(PyExc_KeyError) || dflt.ptr() == s.sentinel.ptr()) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(dflt);
}

// Splits a dotted pattern into a namespace and a keyword for the server's `query(ns,
// keyword=...)`: "gate.CZ*" gives ("gate", "CZ"), "Q*" gives (".", "Q"), and "gate.CZ" with no
// trailing star gives ("gate", "*").
py::object server_keys(const State& s, const Args& a) {
    py::object self = a[0], pattern = a[1];
    py::object ns, kw;
    // The whole-tree patterns go straight to the root namespace with the keyword "*".
    if (equal(pattern, py::str("*")) || equal(pattern, py::str(".*"))) {
        ns = py::str(".");
        kw = py::str("*");
    } else {
        py::list parts = split_dots(s, pattern);
        Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        if (n == 0) raise(PyExc_IndexError, py::str("list index out of range"));
        kw = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(parts.ptr(), n - 1));
        // The namespace is every part but the last, joined with "." again.
        ns = callm(s.dot, py::str("join"), {steal(PyList_GetSlice(parts.ptr(), 0, n - 1)).ptr()});
        py::object last = item(kw, py::int_(-1));
        // A last part ending in "*" loses that star; a last part without one, or a lone "*",
        // becomes "*".
        if (equal(last, py::str("*")) && !equal(kw, py::str("*")))
            kw = item(kw, steal(PySlice_New(nullptr, steal(PyLong_FromLong(-1)).ptr(), nullptr)));
        else
            kw = py::str("*");
        // An empty namespace, as for a pattern with no dot, means the root ".".
        if (!truthy(ns)) ns = py::str(".");
    }
    return callm(conn_of(s, self), s.query, {ns.ptr(), kw.ptr()}, s.kw_keyword);
}

// Creates the fixed top-level sections of a new tree on the server, with their default contents:
// dev, etc, station, tmp, apps, gate and home.
py::object init_namespace(const State& s, const Args& a) {
    py::object conn = conn_of(s, a[0]);
    auto create = [&](const char* key, py::object value) { callm(conn, py::str("create"), {py::str(key).ptr(), value.ptr()}); };
    create("dev", py::dict());
    create("etc", dict_of({{"checkpoint_path", py::str("./checkpoint.dat")},
                           {"data_path", py::str("./data")},
                           {"driver_paths", py::list()}}));
    create("station", dict_of({{"sample", py::str("Test")}, {"triggercmds", py::list()}}));
    for (const char* k : {"tmp", "apps", "gate", "home"}) create(k, py::dict());
    return py::none();
}

// Shared by `newQubit`, `newCoupler` and `newReadout`: the name is formatted to text and checked
// before the server is asked, and each call writes a freshly built template.
py::object new_section(const State& s, const Args& a, py::dict (*make)(), const char* what) {
    py::object key = text(a[1]);
    check_name(key, what);
    py::object conn = conn_of(s, a[0]);
    callm(conn, py::str("create"), {key.ptr(), make().ptr()});
    return py::none();
}

py::object new_gate(const State& s, const Args& a) {
    py::object name = text(a[1]);
    py::tuple qubits = py::reinterpret_borrow<py::tuple>(a[2]);
    // The join runs before the name checks, so a qubit label that is not text raises join's
    // TypeError first.
    py::object joined = join(s, qubits);
    check_name(name, "gate name");
    for (py::handle q : qubits) check_name(q, "qubit name");
    py::object key = steal(PyUnicode_FromFormat("gate.%U.%U", name.ptr(), joined.ptr()));
    py::object conn = conn_of(s, a[0]);
    // A new gate gets type "default" and empty params, the same shape `_getGateConfig` falls back
    // to.
    callm(conn, py::str("create"), {key.ptr(), dict_of({{"type", py::str("default")}, {"params", py::dict()}}).ptr()});
    return py::none();
}

py::object update_all(const State& s, const Args& a) {
    py::object self = a[0], data = a[1];
    // One pass over the caller's data: a generator would reach the server already exhausted.
    py::object items = PyList_CheckExact(data.ptr()) || PyTuple_CheckExact(data.ptr()) ? data : pyops::as_list(data);
    std::vector<std::pair<py::object, py::object>> pairs;
    // Every item is unpacked as a (key, value) pair before anything is written, so a malformed
    // item raises before the first write.
    for (py::handle it : items) pairs.push_back(unpack2(it));
    // Each pair goes to `_cache_result` with record_history=True, then the whole batch reaches the
    // server in one `batchup`.
    for (auto& [k, v] : pairs) callm(self, s.cache_result, {k.ptr(), v.ptr(), Py_True}, s.kw_record_history);
    callm(conn_of(s, self), py::str("batchup"), {items.ptr()});
    return py::none();
}

// The (key, value) pairs of a mapping's `items()`, each unpacked as `for key, value in ...` would.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle mapping) {
    // `items()` is listed in full before any item is unpacked; an item that is not a pair raises
    // the unpacking error.
    py::object items = pyops::as_list(callm(mapping, py::str("items"), {}));
    std::vector<std::pair<py::object, py::object>> pairs;
    for (py::handle it : items) pairs.push_back(unpack2(it));
    return pairs;
}

// Replaces the whole server tree with `data`: every top-level name is checked and the current tree
// is read into pairs, and only then is the tree cleared and rebuilt one top-level section at a
// time.
py::object load(const State& s, const Args& a) {
    py::object self = a[0], data = a[1];
    if (!is_mapping(s, data)) {
        PyErr_Format(PyExc_TypeError, "load takes a mapping of top-level names to sections, not %.200s",
                     Py_TYPE(data.ptr())->tp_name);
        throw py::error_already_set();
    }
    std::vector<std::pair<py::object, py::object>> entries = pairs_of(data);
    for (auto& [key, value] : entries) check_name(key, "top-level name");
    py::object conn = conn_of(s, self);
    // The tree as it was, taken apart before anything is erased: a snapshot that cannot be put
    // back is found out while the tree is still whole.
    std::vector<std::pair<py::object, py::object>> before = pairs_of(callm(conn, py::str("snapshot"), {}));
    callm(conn, py::str("clear"), {});
    try {
        for (auto& [key, value] : entries) callm(conn, py::str("create"), {key.ptr(), value.ptr()});
    } catch (py::error_already_set& e) {
        // Put the tree back as it was before the clear, then report the failure itself.
        try {
            // The restore clears again, since the failed rebuild may already have created some
            // sections.
            callm(conn, py::str("clear"), {});
            for (auto& [key, value] : before) callm(conn, py::str("create"), {key.ptr(), value.ptr()});
        } catch (py::error_already_set& restore) {
            py::str note = py::str("the tree could not be restored either: {!r}").format(restore.value());
            // A failed restore is attached as a note to the first error, which is still the one
            // raised.
            e.value().attr("add_note")(note);
        }
        throw;
    }
    return py::none();
}

// ---- OrbelLocalConfig -----------------------------------------------------------------------

py::object driver_of(const State& s, py::handle self) { return steal(PyObject_GetAttr(self.ptr(), s.driver.ptr())); }

// The value at a dotted key of the compiler's own tree, read straight from its nested dicts (its
// `dct`) the way its `query` reads them, or null when `query` would fail: calling back into the
// tree's Python `query` costs more than the whole walk.  Trees of any other type, subclasses
// included, are asked through their own `query`.
bool walk_dict_driver(const State& s, const Args& a, PyObject* driver, PyObject* key, py::object& out) {
    // Answers false, so the caller asks `query`, for a key that is not exactly a str, a module
    // without `DictDriver`, a tree of another type or a replaced `query`.
    if (!PyUnicode_CheckExact(key)) return false;
    PyObject* cls = PyDict_GetItemWithError(a.globals().ptr(), s.dict_driver.ptr());
    if (!cls) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (reinterpret_cast<PyObject*>(Py_TYPE(driver)) != cls) return false;
    // Only while `query` is the tree's own: a method patched on the class or the object is asked.
    if (!pyops::is_own_method(driver, s.query, s.dict_driver_query)) return false;
    PyObject* node = PyObject_GetAttr(driver, s.dct.ptr());
    if (!node) {
        // A missing `dct` answers None; errors outside `Exception` pass.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        out = py::none();
        return true;
    }
    // `holder` keeps the root alive, and the nested dicts reached below are borrowed from it.
    py::object holder = steal(node);
    // E.g. "Q1.setting.LO" reads dct["Q1"]["setting"]["LO"]; a step through anything but an exact
    // dict, or a missing part, answers None.
    py::object parts = steal(PyUnicode_Split(key, s.dot.ptr(), -1));
    Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyDict_CheckExact(node)) {
            out = py::none();
            return true;
        }
        node = PyDict_GetItemWithError(node, PyList_GET_ITEM(parts.ptr(), i));
        if (!node) {
            if (PyErr_Occurred()) throw py::error_already_set();
            out = py::none();
            return true;
        }
    }
    out = py::reinterpret_borrow<py::object>(node);
    return true;
}

py::object local_query(const State& s, const Args& a) {
    PyObject* d = PyObject_GetAttr(a[0].ptr(), s.driver.ptr());
    // With a driver, the direct walk answers first when it applies.
    if (d) {
        py::object driver = steal(d), found;
        if (walk_dict_driver(s, a, d, a.raw(1), found)) return found;
        // Ownership goes back to `d`, which is released after the query call below.
        d = driver.release().ptr();
    }
    // Without the driver attribute, `r` stays null and the pending AttributeError is cleared
    // below, so the answer is None.
    PyObject* r = d ? PyObject_CallMethodOneArg(d, s.query.ptr(), a.raw(1)) : nullptr;
    Py_XDECREF(d);
    if (r) return steal(r);
    // A snapshot answers None for anything it cannot read; interrupts and exits pass.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// isinstance, so DictDriver subclasses count here, unlike the exact type check of the direct walk.
bool is_dict_driver(const Args& a, py::handle driver) {
    int r = PyObject_IsInstance(driver.ptr(), global(a, "DictDriver").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object snapshot_driver(const Args& a, py::handle data) {
    // The data is deep-copied before it is wrapped, so later edits to the caller's dict never
    // reach the snapshot.
    return call(global(a, "DictDriver"), {call(global(a, "copy").attr("deepcopy"), {data.ptr()}).ptr()});
}

py::object local_reset(const State& s, const Args& a) {
    py::object self = a[0], snapshot = a[1];
    py::object driver;
    // A dict, subclasses included, is copied into a new DictDriver; any other object with `query`
    // becomes the tree as it is, without a copy.
    if (PyDict_Check(snapshot.ptr())) {
        driver = snapshot_driver(a, snapshot);
    } else {
        if (!has_attr(snapshot, "query")) {
            PyErr_Format(PyExc_TypeError, "reset takes a configuration tree (a dict or an object with query), not %.200s",
                         Py_TYPE(snapshot.ptr())->tp_name);
            throw py::error_already_set();
        }
        driver = snapshot;
    }
    if (PyObject_SetAttr(self.ptr(), s.driver.ptr(), driver.ptr()) < 0) throw py::error_already_set();
    // Output pairings were found on the old tree; the new one may wire its outputs differently.
    if (py::object map = optional_attr(self, s.dev_channels)) callm(map, py::str("clear"), {});
    // The LRU cache is shared by every instance of the class, so resetting one snapshot empties
    // the cached gate configurations of all of them.
    s.gate_cache.attr("cache_clear")();
    return py::none();
}

// ---- the module -----------------------------------------------------------------------------

constexpr const char* kRecordNames[] = {"ABCCompileConfigMixin", "ADChannel", "AWGChannel", "ConfigProxy",
                                        "GateConfig", "MultADChannel", "MultAWGChannel", "_flattenDictIter",
                                        "_foldDict", "_query", "_update"};

using Method = py::object (*)(const State&, const Args&);

// Each bound method holds the shared State, which then lives as long as the class keeps the
// method.
Impl bind(const StatePtr& s, Method f) {
    return [s, f](const Args& a) { return f(*s, a); };
}

void define_mixin(py::module_& m, const StatePtr& st) {
    py::object str = builtin("str");
    // The return annotations are unions of the single and multi-channel record types, built with
    // `|`.
    py::object union_awg = steal(PyNumber_Or(m.attr("AWGChannel").ptr(), m.attr("MultAWGChannel").ptr()));
    py::object union_ad = steal(PyNumber_Or(m.attr("ADChannel").ptr(), m.attr("MultADChannel").ptr()));
    py::object list_str = builtin("list")[str];
    m.attr("CompileConfigMixin") =
        new_class(m, "CompileConfigMixin", py::make_tuple(m.attr("ABCCompileConfigMixin")), [&](ClassBody& c) {
            c.def({"_get_raw_AWG_channel", {p("self"), p("channel").a(str)}},
                  [st](const Args& a) { return raw_awg_channel(*st, a[0], a[1]); });
            c.def({"_map_repetitive_channel", {p("self"), p("channel").a(str)}},
                  [st](const Args& a) { return map_repetitive(*st, a[0], a[1]); });
            c.def({"_getAWGChannel", {p("self"), p("name"), var_args("qubits")}, nullptr, "", union_awg},
                  bind(st, get_awg_channel));
            c.def({"_getADChannel", {p("self"), p("qubit")}, nullptr, "", union_ad}, bind(st, get_ad_channel));
            c.def({"_getGateConfig",
                   {p("self"), p("name"), var_args("qubits"), kw_only("type").d(py::none())},
                   nullptr,
                   "",
                   m.attr("GateConfig")},
                  bind(st, get_gate_config));
            // Qubit labels are the keys matched by "Q*", asked through the object's own `keys`.
            c.def({"_getAllQubitLabels", {p("self")}, nullptr, "", list_str},
                  [st](const Args& a) { return callm(a[0], st->keys, {py::str("Q*").ptr()}); });
        });
}

void define_server(py::module_& m, const StatePtr& st) {
    py::tuple bases = py::make_tuple(m.attr("ConfigProxy"), m.attr("CompileConfigMixin"));
    m.attr("OrbelConfig") = new_class(m, "OrbelConfig", bases, [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("host").d(py::str("127.0.0.1")), p("port").d(2088), p("server").d(py::none())}},
              [](const Args& a) {
                  py::object self = a[0];
                  self.attr("host") = a[1];
                  self.attr("port") = a[2];
                  self.attr("_cache") = py::dict();
                  self.attr("_history") = py::dict();
                  self.attr("_cached_keys") = py::set();
                  // Without a server object the instance connects by host and port; a given server
                  // object becomes the connection directly.
                  if (a[3].is_none())
                      self.attr("connect")();
                  else
                      self.attr("set_server")(a[3]);
                  return py::none();
              });
        c.def({"connect", {p("self")}, "Connect to the orbel server."}, [](const Args& a) {
            py::object connect = import_from("orbel", "connect");
            py::object self = a[0];
            // A host of None leaves the instance with no connection.
            if (self.attr("host").is_none())
                self.attr("_conn") = py::none();
            else
                self.attr("_conn") = connect("OrbelServer", py::arg("host") = self.attr("host"),
                                             py::arg("port") = self.attr("port"));
            return py::none();
        });
        c.def({"set_server", {p("self"), p("server")}}, [](const Args& a) {
            a[0].attr("_conn") = a[1];
            return py::none();
        });
        py::object getter = make_function({"conn", {p("self")}, "Return the connection to the orbel server.", "OrbelConfig.conn"},
                                          [st](const Args& a) {
                                              // Each read of `conn` warns at stack level 1, then
                                              // answers `_conn`.
                                              warn(PyExc_DeprecationWarning,
                                                   "OrbelConfig.conn is deprecated, use kernel.executor.call_api instead.", 1);
                                              return conn_of(*st, a[0]);
                                          },
                                          m.attr("__dict__"));
        // Wrapped in a property in the class namespace, so `conn` is read as an attribute.
        c.ns["conn"] = builtin("property")(getter);
        c.def({"init_namespace", {p("self")}}, bind(st, init_namespace));
        // Only the Tavix family gets the methods that create gates and sections on the server.
        if (st->family == Family::Tavix) {
            c.def({"newGate", {p("self"), p("name"), var_args("qubits")}, "Create a new gate."}, bind(st, new_gate));
            c.def({"newQubit", {p("self"), p("q")}, "Create a new qubit."},
                  [st](const Args& a) { return new_section(*st, a, qubit_template, "qubit name"); });
            c.def({"newCoupler", {p("self"), p("c")}, "Create a new coupler."},
                  [st](const Args& a) { return new_section(*st, a, coupler_template, "coupler name"); });
            c.def({"newReadout", {p("self"), p("r")}, "Create a new readout."},
                  [st](const Args& a) { return new_section(*st, a, readout_template, "readout line name"); });
        }
        // The getters go through the object's own `query`, so the server class's cache and overlay
        // apply to them.
        c.def({"getQubit", {p("self"), p("q")}, "Get a qubit."}, [st](const Args& a) { return callm(a[0], st->query, {a.raw(1)}); });
        c.def({"getCoupler", {p("self"), p("c")}, "Get a coupler."},
              [st](const Args& a) { return callm(a[0], st->query, {a.raw(1)}); });
        c.def({"getReadout", {p("self"), p("r")}, "Get a readout line."},
              [st](const Args& a) { return callm(a[0], st->query, {a.raw(1)}); });
        c.def({"getReadoutLine", {p("self"), p("r")}, "Get a readout line. (deprecated)"}, [st](const Args& a) {
            warn(PyExc_DeprecationWarning,
                 "`getReadoutLine` is no longer used and is being deprecated, use `getReadout` instead.", 1);
            return callm(a[0], st->getReadout, {a.raw(1)});
        });
        c.def({"getGate", {p("self"), p("name"), var_args("qubits")}, "Get a gate."}, bind(st, get_gate));
        c.def({"getChannel", {p("self"), p("name")}}, [](const Args&) -> py::object { return py::dict(); });
        c.def({"clear_buffer", {p("self")}, "Clear the cache."}, [](const Args& a) {
            // Each local store is emptied in place.
            for (const char* field : {"_cache", "_history", "_cached_keys"}) a[0].attr(field).attr("clear")();
            return py::none();
        });
        c.def({"commit", {p("self")}}, [](const Args&) { return py::none(); });
        c.def({"rollback", {p("self")}}, [](const Args&) { return py::none(); });
        c.def({"query", {p("self"), p("q")}, "Query the orbel server."}, bind(st, server_query));
        // The sentinel default marks a call with no default, which lets a KeyError from `query`
        // through.
        c.def({"get", {p("self"), p("key"), p("default").d(st->sentinel)}},
              [st](const Args& a) { return get_with_default(*st, a[0], a[1], a[2]); });
        c.def({"keys", {p("self"), p("pattern").d(py::str("*"))}, "Get keys."}, bind(st, server_keys));
        // Answers None and keeps nothing; `query`, `update` and `update_all` all call it through
        // the object, so a subclass's version is the one they use.
        c.def({"_cache_result", {p("self"), p("q"), p("ret"), p("record_history").d(false)}, "Cache the result."},
              [](const Args&) { return py::none(); });
        c.def({"update", {p("self"), p("q"), p("v"), p("cache").d(false)}, "Update config."}, [st](const Args& a) {
            callm(a[0], st->cache_result, {a.raw(1), a.raw(2), Py_True}, st->kw_record_history);
            // `cache` asks for nothing to be kept locally; the value is written all the same, so a
            // write is never lost without a word.
            callm(conn_of(*st, a[0]), py::str("update"), {a.raw(1), a.raw(2)});
            return py::none();
        });
        c.def({"update_all", {p("self"), p("data"), p("cache").d(false)}, "Update all config."}, bind(st, update_all));
        c.def({"checkpoint", {p("self")}, "Checkpoint."},
              [st](const Args& a) { return callm(conn_of(*st, a[0]), py::str("checkpoint"), {}); });
        c.def({"export", {p("self")}, "Export."}, [st](const Args& a) { return callm(conn_of(*st, a[0]), py::str("snapshot"), {}); });
        c.def({"load", {p("self"), p("data")}, "Load."}, bind(st, load));
    });
}

void define_local(py::module_& m, const StatePtr& st) {
    py::tuple bases = py::make_tuple(m.attr("ConfigProxy"), m.attr("CompileConfigMixin"));
    // One LRU wrapper of up to 1024 entries, made once per module build and shared by every
    // instance; its key includes `self`, so instances and all arguments must be hashable.
    py::object lru = m.attr("functools").attr("lru_cache")(py::arg("maxsize") = 1024);
    m.attr("OrbelLocalConfig") = new_class(m, "OrbelLocalConfig", bases, [&](ClassBody& c) {
        c.def({"__init__", {p("self"), p("data")}, nullptr, "", py::none()}, [st](const Args& a) {
            py::object self = a[0];
            // A snapshot's `_history` is None instead of a dict.
            self.attr("_history") = py::none();
            // Set under the name-mangled private name, the same attribute that `query`, `get`,
            // `keys`, `update`, `export` and `reset` read.
            if (PyObject_SetAttr(self.ptr(), st->driver.ptr(), snapshot_driver(a, a[1]).ptr()) < 0)
                throw py::error_already_set();
            return py::none();
        });
        c.def({"reset", {p("self"), p("snapshot")}}, bind(st, local_reset));
        c.def({"query", {p("self"), p("q")}}, bind(st, local_query));
        c.def({"get", {p("self"), p("key"), p("default").d(st->sentinel)}},
              [st](const Args& a) { return get_with_default(*st, driver_of(*st, a[0]), a[1], a[2]); });
        c.def({"keys", {p("self"), p("pattern").d(py::str("*"))}}, [st](const Args& a) {
            py::object driver = driver_of(*st, a[0]);
            // A DictDriver tree answers the pattern itself.
            if (is_dict_driver(a, driver)) return callm(driver, st->keys, {a.raw(1)});
            return py::object(a[0].attr("_keys"));
        });
        c.def({"update", {p("self"), p("q"), p("v"), p("cache").d(false)}}, [st](const Args& a) {
            py::object driver = driver_of(*st, a[0]);
            // A DictDriver is written through `update_many` with a one-entry dict; any other tree
            // through its own `update(q, v)`.
            if (is_dict_driver(a, driver)) {
                py::dict one;
                one[a[1]] = a[2];
                callm(driver, py::str("update_many"), {one.ptr()});
            } else {
                callm(driver, py::str("update"), {a.raw(1), a.raw(2)});
            }
            return py::none();
        });
        // All four getters take a name and go through the object's `query`, so on a plain snapshot
        // an unreadable name answers None.
        for (const char* getter : {"getQubit", "getCoupler", "getReadout", "getReadoutLine"})
            c.def({getter, {p("self"), p("name")}}, [st](const Args& a) { return callm(a[0], st->query, {a.raw(1)}); });
        c.def({"getGate", {p("self"), p("name"), var_args("qubits")}}, bind(st, get_gate));
        c.def({"clear_buffer", {p("self")}}, [](const Args&) { return py::none(); });
        c.def({"export", {p("self")}}, [st](const Args& a) {
            // The tree's nested dicts are deep-copied, so an exported tree shares nothing with the
            // snapshot.
            return call(global(a, "copy").attr("deepcopy"), {driver_of(*st, a[0]).attr("dct").ptr()});
        });
        py::object inner = c.def(
            {"_getGateConfig", {p("self"), p("name"), var_args("qubits"), kw_only("type").d(py::none())}, nullptr, "",
             m.attr("GateConfig")},
            [st](const Args& a) {
                // The next `_getGateConfig` after this class in the object's own order, as
                // zero-argument super() finds it.
                py::object next = builtin("super")(st->local_class, a[0]).attr("_getGateConfig");
                // Arguments in the order the next method expects: name, each qubit, then `type` as
                // the last value, passed by keyword.
                std::vector<PyObject*> args{a.raw(1)};
                for (py::handle q : py::reinterpret_borrow<py::tuple>(a[2])) args.push_back(q.ptr());
                args.push_back(a.raw(3));
                return steal(PyObject_Vectorcall(next.ptr(), args.data(), args.size() - 1, st->kw_type.ptr()));
            });
        // The wrapper, not the plain method, is stored under `_getGateConfig`, so every call goes
        // through the cache first.
        st->gate_cache = lru(inner);
        c.ns["_getGateConfig"] = st->gate_cache;
    });
    // Set right after the class is made, before any instance can call the cached method that needs
    // it for `super`.
    st->local_class = m.attr("OrbelLocalConfig");
}

}  // namespace

void build(py::module_& m, Family family) {
    m.attr("copy") = import("copy");
    m.attr("functools") = import("functools");
    m.attr("warnings") = import("warnings");
    m.attr("permutations") = import_from("itertools", "permutations");
    // Tavix leaves `_flattenDictIter` out; every other family imports all eleven names.
    for (const char* name : kRecordNames) {
        if (family == Family::Tavix && std::string_view(name) == "_flattenDictIter") continue;
        m.attr(name) = import_from("radeva.config", name);
    }
    m.attr("DictDriver") = import_from("radeva.namespace", "DictDriver");

    auto st = std::make_shared<State>();
    st->family = family;
    // One plain object per build, also exposed on the module as `_NO_DEFAULT`.
    st->sentinel = builtin("object")();
    // The raw function from the class dict, which `walk_dict_driver` compares against to tell
    // whether `query` is still DictDriver's own.
    st->dict_driver_query = m.attr("DictDriver").attr("__dict__")["query"];
    m.attr("_NO_DEFAULT") = st->sentinel;

    def(m, {"_getSharedCoupler", {p("qubitsDict").a(builtin("list")[builtin("dict")])}, nullptr, "",
            builtin("set")[builtin("str")]},
        [st](const Args& a) { return shared_couplers(*st, a[0]); });
    def(m,
        {"_makeAWGChannelInfo",
         {p("section").a(builtin("str")), p("cfgDict").a(builtin("dict")), p("name").a(builtin("str"))},
         nullptr,
         "",
         steal(PyNumber_Or(builtin("str").ptr(), builtin("dict").ptr()))},
        [st](const Args& a) { return channel_info(*st, a[0], a[1], a[2]); });

    // The mixin first: both configuration classes read it from the module as a base.
    define_mixin(m, st);
    define_server(m, st);
    define_local(m, st);
}

// The tavix module is the Tavix family build of this configuration module.
void exec(py::module_& m) { build(m, Family::Tavix); }

}  // namespace vm::mod::task::utils::arch::tavix::config
