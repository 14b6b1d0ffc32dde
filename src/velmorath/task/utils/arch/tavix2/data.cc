// The result module of the multi-trigger architecture tavix2.  Each acquisition channel comes back
// as one array of shots x sub-triggers (shot-major) by demodulation entries; the data map says for
// every classical bit which sub-trigger and which entry hold it.  The bits are cut out per
// register and classified with the single-trigger classification, register by register.
#include "support/gil.h"
#include "support/module.h"
#include "support/pyops.h"
#include "velmorath/task/utils/arch/result_assembly.h"
#include "velmorath/task/utils/arch/tavix2/sub_triggers.h"

#include <pybind11/numpy.h>

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace vm::mod::task::utils::arch::tavix2::data {

using namespace vm::pyops;

namespace {

struct Names {
    py::str cbits, signal, classify, params, result, reshape, shape, T, IQ, TraceIQ, underscore;
    py::object np, Ellipsis, full;
    Names() {
        cbits = interned("cbits"), signal = interned("signal"), classify = interned("classify");
        params = interned("params"), result = interned("result"), reshape = interned("reshape");
        shape = interned("shape"), T = interned("T"), IQ = interned(".IQ");
        TraceIQ = interned(".TraceIQ"), underscore = interned("_");
        np = py::module_::import("numpy");
        Ellipsis = borrow(Py_Ellipsis);
        full = steal(PySlice_New(nullptr, nullptr, nullptr));
    }
};

const Names& names() {
    static const Names* n = new Names();
    return *n;
}

// a, b, c, d, e, f = entry
std::array<py::object, 6> unpack6(py::handle entry) {
    py::object it = steal(PyObject_GetIter(entry.ptr()));
    std::array<py::object, 6> out;
    for (int i = 0; i < 6; ++i) {
        PyObject* x = PyIter_Next(it.ptr());
        if (!x) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 6, got %d)", i);
            throw py::error_already_set();
        }
        out[std::size_t(i)] = steal(x);
    }
    if (PyObject* extra = PyIter_Next(it.ptr())) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 6)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object larger(py::handle current, py::handle candidate) { return lt(current, candidate) ? borrow(candidate) : borrow(current); }

[[noreturn]] void error_on_ad(py::handle value) {
    py::object args = tup({py::str("error on ad").ptr(), steal(PyObject_Str(value.ptr())).ptr()});
    PyErr_SetObject(PyExc_ValueError, args.ptr());
    throw py::error_already_set();
}

// One bit of a register, read straight from its channel's IQ buffer: the value of shot t is
// element (t * S + sub) * F + demod of the buffer's two axes taken in row-major order.
struct Source {
    const char *re, *im;  // im: the quadrature array of a pair; for complex data re + 8 bytes
    Py_ssize_t rs_re, cs_re, rs_im, cs_im, cols;
    Py_ssize_t sub, demod, S, F, shots;
    bool pair;
};

bool small_int(py::handle o, Py_ssize_t* out) {
    if (!PyLong_CheckExact(o.ptr())) return false;
    *out = PyLong_AsSsize_t(o.ptr());
    if (*out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The direct source of a bit when its channel's IQ value is a two-axis float64 pair or complex
// array that splits into whole (shots, S, F) blocks; false when numpy should take it.
bool direct_source(const vm::arch::Decoded& raw, py::handle key, py::handle sub, py::handle demod, py::handle shape,
                   Source* s) {
    Py_ssize_t S, F;
    if (!small_int(sub, &s->sub) || !small_int(demod, &s->demod)) return false;
    if (!small_int(PyList_GET_ITEM(shape.ptr(), 0), &S) || !small_int(PyList_GET_ITEM(shape.ptr(), 1), &F)) return false;
    if (s->sub < 0 || s->demod < 0 || S <= 0 || F <= 0) return false;
    static const py::dtype& f8 = *new py::dtype(py::dtype::of<double>());
    static const py::dtype& c16 = *new py::dtype(py::dtype::of<std::complex<double>>());
    py::array re, im;
    if (raw.is_lazy(key)) {
        py::object pair = item(raw.lazy, key);
        re = py::reinterpret_borrow<py::array>(PyTuple_GET_ITEM(pair.ptr(), 0));
        im = py::reinterpret_borrow<py::array>(PyTuple_GET_ITEM(pair.ptr(), 1));
        s->pair = true;
    } else {
        py::object value = item(raw.map, key);
        if (!py::isinstance<py::array>(value)) return false;
        re = py::reinterpret_borrow<py::array>(value);
        if (!re.dtype().equal(c16)) return false;
        s->pair = false;
    }
    if (re.ndim() != 2) return false;
    const Py_ssize_t total = re.shape(0) * re.shape(1);
    if (total % (S * F) != 0) return false;
    s->S = S, s->F = F, s->shots = total / (S * F), s->cols = re.shape(1);
    s->re = static_cast<const char*>(re.data());
    s->rs_re = re.strides(0), s->cs_re = re.strides(1);
    if (s->pair) {
        if (!im.dtype().equal(f8)) return false;
        s->im = static_cast<const char*>(im.data());
        s->rs_im = im.strides(0), s->cs_im = im.strides(1);
    } else {
        s->im = s->re + sizeof(double);
        s->rs_im = s->rs_re, s->cs_im = s->cs_re;
    }
    return true;
}

// The register's array (shots, bits) built from the direct sources in one pass: the layout that
// numpy's asfortranarray(columns).T gives.
py::object stack_sources(const std::vector<Source>& src) {
    const Py_ssize_t n = Py_ssize_t(src.size()), shots = src.front().shots;
    py::array_t<std::complex<double>> out({shots, n});
    auto* o = out.mutable_data();
    // Shot by shot, so that the bits of one channel are read from one block of its buffer.
    struct Walk {
        const char *re, *im;
        Py_ssize_t step_re, step_im, pos, step, cols, rs_re, cs_re, rs_im, cs_im;
        bool pair, rows;  // rows: one buffer row per acquisition (cols == F)
    };
    std::vector<Walk> walks;
    for (const Source& s : src) {
        Walk w{s.re, s.im, 0, 0, s.sub * s.F + s.demod, s.S * s.F, s.cols, s.rs_re, s.cs_re, s.rs_im, s.cs_im,
               s.pair, s.cols == s.F};
        if (w.rows) {
            w.re += s.sub * s.rs_re + s.demod * s.cs_re;
            w.im += s.sub * s.rs_im + s.demod * s.cs_im;
            w.step_re = s.S * s.rs_re, w.step_im = s.S * s.rs_im;
        }
        walks.push_back(w);
    }
    {
        vm::Unlocked unlocked;
        for (Py_ssize_t t = 0; t < shots; ++t) {
            std::complex<double>* row = o + t * n;
            for (Py_ssize_t j = 0; j < n; ++j) {
                const Walk& w = walks[std::size_t(j)];
                double re, im;
                if (w.rows) {
                    re = *reinterpret_cast<const double*>(w.re + t * w.step_re);
                    im = *reinterpret_cast<const double*>(w.im + t * w.step_im);
                } else {
                    const Py_ssize_t pos = w.pos + t * w.step, r = pos / w.cols, c = pos % w.cols;
                    re = *reinterpret_cast<const double*>(w.re + r * w.rs_re + c * w.cs_re);
                    im = *reinterpret_cast<const double*>(w.im + r * w.rs_im + c * w.cs_im);
                }
                row[j] = w.pair ? vm::arch::join(re, im) : std::complex<double>(re, im);
            }
        }
    }
    return out;
}

// A register's length as `[0] * n` takes it: any integer type, a negative one as none.
Py_ssize_t register_length(py::handle size) {
    Py_ssize_t k = PyNumber_AsSsize_t(size.ptr(), PyExc_OverflowError);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
    return k < 0 ? 0 : k;
}

struct Bit {
    py::object reg, index, address, sub, demod, params;
};

// The bit's values as numpy cuts them from its channel's result: the IQ value's last two axes
// split into (-1, S, F) and indexed by sub-trigger and demodulation entry, or, without an IQ
// value, the trace of its sub-trigger.
py::object cut(const vm::arch::Decoded& raw, const Bit& b, py::handle ad_shape) {
    const Names& n = names();
    py::object key = add(b.address, n.IQ);
    if (!raw.has(key)) {
        py::object trace = raw.at(add(b.address, n.TraceIQ));
        return item(trace, tup({n.Ellipsis.ptr(), b.sub.ptr(), n.full.ptr()}));
    }
    py::object value = raw.at(key);
    if (!py::isinstance<py::array>(value)) error_on_ad(value);
    py::object shape = item(ad_shape, b.address);
    py::tuple dims = py::reinterpret_borrow<py::tuple>(attr(value, n.shape));
    Py_ssize_t nd = PyTuple_GET_SIZE(dims.ptr());
    py::object lead = steal(PyTuple_GetSlice(dims.ptr(), 0, nd > 2 ? nd - 2 : 0));
    py::object split = add(lead, tup({py::int_(-1).ptr(), item(shape, py::int_(0)).ptr(), item(shape, py::int_(1)).ptr()}));
    py::object reshaped = call_method(value, n.reshape, {split.ptr()});
    return item(reshaped, tup({n.Ellipsis.ptr(), b.sub.ptr(), b.demod.ptr()}));
}

py::tuple sort_cbits(const vm::arch::Decoded& raw, py::handle cbits) {
    const Names& n = names();
    py::dict cbits_shape, ad_shape;
    std::vector<Bit> bits;
    py::int_ one(1), zero(0);
    for_items(cbits, [&](py::handle bit, py::handle entry) {
        auto [reg, index] = unpack2(bit);
        auto f = unpack6(entry);
        PyObject* length = PyDict_GetItemWithError(cbits_shape.ptr(), reg.ptr());
        if (!length && PyErr_Occurred()) throw py::error_already_set();
        set_item(cbits_shape, reg, larger(length ? py::handle(length) : py::handle(zero), add(index, one)));
        PyObject* shape = PyDict_GetItemWithError(ad_shape.ptr(), f[0].ptr());
        if (!shape && PyErr_Occurred()) throw py::error_already_set();
        py::handle S = shape ? PyList_GET_ITEM(shape, 0) : zero.ptr(), F = shape ? PyList_GET_ITEM(shape, 1) : zero.ptr();
        py::list grown;
        append(grown, larger(S, add(f[1], one)));
        append(grown, larger(F, add(f[2], one)));
        set_item(ad_shape, f[0], grown);
        bits.push_back({reg, index, f[0], f[1], f[2], f[4]});
    });

    py::dict ret, gate_list;
    py::dict shared_empty;
    for_items(cbits_shape, [&](py::handle reg, py::handle size) {
        Py_ssize_t k = register_length(size);
        // PyList_New, not py::list(k): a length beyond memory is the runtime's MemoryError.
        py::object values = steal(PyList_New(k)), gates = steal(PyList_New(k));
        for (Py_ssize_t i = 0; i < k; ++i) {
            PyList_SET_ITEM(values.ptr(), i, py::int_(0).release().ptr());
            PyList_SET_ITEM(gates.ptr(), i, shared_empty.inc_ref().ptr());
        }
        set_item(ret, reg, values);
        set_item(gate_list, reg, gates);
    });

    // Per register: the direct sources by bit position while every bit has one.
    struct Direct {
        std::vector<Source> src;
        std::vector<bool> filled;
        std::vector<const Bit*> bits;
        bool ok = true;
    };
    std::vector<Direct> direct;
    py::dict position;  // register -> its slot in `direct`
    for_items(cbits_shape, [&](py::handle reg, py::handle size) {
        set_item(position, reg, py::int_(Py_ssize_t(direct.size())));
        Direct d;
        Py_ssize_t k = register_length(size);
        d.src.resize(std::size_t(k));
        d.filled.assign(std::size_t(k), false);
        direct.push_back(std::move(d));
    });

    for (const Bit& b : bits) {
        set_item(item(gate_list, b.reg), b.index, b.params);
        Direct& d = direct[std::size_t(PyLong_AsSsize_t(item(position, b.reg).ptr()))];
        py::object key = add(b.address, n.IQ);
        if (raw.has(key)) {
            Source s{};
            Py_ssize_t at;
            if (d.ok && small_int(b.index, &at) && at >= 0 && at < Py_ssize_t(d.src.size()) &&
                direct_source(raw, key, b.sub, b.demod, item(ad_shape, b.address), &s)) {
                d.src[std::size_t(at)] = s;
                d.filled[std::size_t(at)] = true;
                d.bits.push_back(&b);
                continue;
            }
            d.ok = false;
        } else {
            d.ok = false;
        }
        set_item(item(ret, b.reg), b.index, cut(raw, b, ad_shape));
    }

    py::dict sorted;
    py::object asfortranarray = n.np.attr("asfortranarray");
    std::size_t slot = 0;
    for_items(ret, [&](py::handle reg, py::handle values) {
        Direct& d = direct[slot++];
        bool whole = d.ok && !d.src.empty();
        for (std::size_t i = 0; whole && i < d.filled.size(); ++i) whole = d.filled[i] && d.src[i].shots == d.src[0].shots;
        if (whole) {
            set_item(sorted, reg, stack_sources(d.src));
            return;
        }
        // Bits read directly before numpy had to take over are cut out as numpy cuts them.
        for (const Bit* b : d.bits) set_item(values, b->index, cut(raw, *b, ad_shape));
        set_item(sorted, reg, attr(call(asfortranarray, {values.ptr()}), n.T));
    });
    return tup({sorted.ptr(), gate_list.ptr()});
}

py::object assembly_data(const Args& a, const vm::arch::DataHelpers& h) {
    const Names& n = names();
    py::object raw_data = a[0], data_map = a[1];
    if (!truthy(data_map)) return raw_data;
    py::dict result;
    vm::arch::Decoded raw = vm::arch::flatten_raw(a.global("flattenDictIter"), raw_data);
    vm::arch::report(raw, data_map);
    if (!contains(data_map, n.cbits)) return result;
    py::object cbits = item(data_map, n.cbits);
    py::object sorter = vm::arch::replaced_helper(a, "_sort_cbits", h.sort_cbits);
    auto [sorted, gate_list] = unpack2(sorter ? call(sorter, {raw.plain().ptr(), cbits.ptr()}) : sort_cbits(raw, cbits));
    py::object Signal = a.global("Signal");
    for_items(sorted, [&](py::handle reg, py::handle data) {
        py::object gates = item(gate_list, reg);
        py::object name = get(item(gates, py::int_(0)), n.classify, py::none());
        py::object classify = vm::arch::classifier(a, h, name);
        py::list params;
        for (py::handle p : gates) {
            py::dict wrapped;
            set_item(wrapped, n.params, p);
            append(params, wrapped);
        }
        py::object flags = call(Signal, {item(data_map, n.signal).ptr()});
        py::object answer = vm::arch::classified(a, h, data, params, flags, classify);
        const bool plain = eq(reg, n.result);
        py::object prefix = plain ? py::object() : add(steal(PyObject_Str(reg.ptr())), n.underscore);
        for_items(answer, [&](py::handle key, py::handle value) {
            set_item(result, plain ? borrow(key) : add(prefix, key), value);
        });
    });
    return result;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("np") = import("numpy");
    for (const char* name : {"COMMAND", "READ", "SYNC", "TRIG", "WRITE", "Capture", "CommandList", "DataMap",
                             "RAdevAode", "RawData", "Result", "Signal"})
        m.attr(name) = import_from("radeva", name);
    m.attr("flattenDictIter") = import_from("radeva.tools.dicttree", "flattenDictIter");
    for (const char* name : {"classify_data", "count_state", "count_to_diag", "install_classify_method"})
        m.attr(name) = import_from("radeva.libs.readout", name);

    def(m, {"default_classify", {p("data"), p("params")}, "\n    默认的分类方法\n    "},
        [](const Args& a) { return vm::arch::default_classify(a[0], a[1]); });
    m.attr("install_classify_method")("state", m.attr("default_classify"));
    vm::arch::DataHelpers h;
    h.process_classify = def(m, {"_process_classify", {p("data"), p("gate_params_list"), p("signal"), p("classify")}},
                             [](const Args& a) { return vm::arch::process_classify(a[0], a[1], a[2], a[3], a.globals()); });
    h.get_classify_func =
        def(m, {"_get_classify_func", {p("fun_name")}}, [](const Args& a) { return vm::arch::get_classify_func(a); });
    h.sort_cbits = def(m, {"_sort_cbits", {p("raw_data"), p("dataMap")}}, [](const Args& a) -> py::object {
        return sort_cbits(vm::arch::Decoded{a[0], py::dict()}, a[1]);
    });
    def(m,
        {"assembly_data", {p("raw_data").a(m.attr("RawData")), p("dataMap").a(m.attr("DataMap"))}, nullptr, "",
         m.attr("Result")},
        [h](const Args& a) { return assembly_data(a, h); });
}

}  // namespace vm::mod::task::utils::arch::tavix2::data
