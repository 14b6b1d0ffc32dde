/*
 * Implements the readout-window helpers of the single-trigger command assembly. `get_ad_info`
 * walks the captures in `visiting_order`, makes one `ADTask` per acquisition channel and widens
 * its window through `snap_to_clock`. `get_w_and_data_maps` then reads those records, filling each
 * one's fList and coef_info and building the cbits data map, so it needs the records `get_ad_info`
 * produced. Every function uses direct float arithmetic when the inputs are plain floats and falls
 * back to Python's operators otherwise. Attribute and key names come from one interned
 * `WindowNames` instance shared by all calls.
 */
#include "velmorath/task/utils/arch/readout_windows.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vm::arch {

using namespace vm::pyops;

namespace {

// WindowNames read on every capture, interned once.
struct WindowNames {
    // Interned names used as attribute names and dict keys; `one` is the default weight text
    // "one()" and `read_prefix` starts each channel's read address.
    PyObject *hardware, *IQ, *name, *time, *params, *duration, *triggerClockCycle, *commandAddresses,
        *triggerDelayAddress, *probe_cfg, *trigger, *triggerDelay, *sampleRate, *start, *stop, *tasks, *fList,
        *coef_info, *wList, *frequency, *lo_freq, *cbit, *shift, *w, *Delta, *phase, *weight, *window, *t0, *phi,
        *threshold, *cbits, *one, *read_prefix;
    // The keyword order of `adtask_kwnames` must match the order of the positional values passed
    // with it in `get_ad_info`; `window_default` is the shared (0, 1024) tuple used when a capture
    // names no window.
    py::object adtask_kwnames, window_default;
    WindowNames() {
        // Each interned string is a new reference that is never released, matching the leaked
        // instance below.
        auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
        hardware = s("hardware"), IQ = s("IQ"), name = s("name"), time = s("time"), params = s("params");
        duration = s("duration"), triggerClockCycle = s("triggerClockCycle"), commandAddresses = s("commandAddresses");
        triggerDelayAddress = s("triggerDelayAddress"), probe_cfg = s("probe_cfg"), trigger = s("trigger");
        triggerDelay = s("triggerDelay"), sampleRate = s("sampleRate"), start = s("start"), stop = s("stop");
        tasks = s("tasks"), fList = s("fList"), coef_info = s("coef_info"), wList = s("wList");
        frequency = s("frequency"), lo_freq = s("lo_freq"), cbit = s("cbit"), shift = s("shift"), w = s("w");
        Delta = s("Delta"), phase = s("phase"), weight = s("weight"), window = s("window"), t0 = s("t0");
        phi = s("phi"), threshold = s("threshold"), cbits = s("cbits"), one = s("one()"), read_prefix = s("READ.");
        adtask_kwnames = tup({trigger, triggerDelay, sampleRate, triggerClockCycle, triggerDelayAddress, probe_cfg});
        window_default = tup({py::int_(0).ptr(), py::int_(1024).ptr()});
    }
};

const WindowNames& window_names() {
    // Leaked on purpose: the interpreter may be gone when static destructors run.
    static const WindowNames* n = new WindowNames();
    return *n;
}

// Seconds times this give femtoseconds, the unit in which starts and clock periods are compared.
constexpr double kFemto = 1e15;
constexpr double kExactInt = 4611686018427387904.0;  // 2**62: beyond it, Python's own integers

// Accepts float subclasses as well as exact floats.
bool plain_float(py::handle o) { return PyFloat_Check(o.ptr()); }

// seq.append(x): a record's lists may be any sequence its caller chose.
void append_to(py::handle seq, py::handle x) {
    // Exact lists take the direct append; any other sequence gets its own `append` called and the
    // result discarded.
    if (PyList_CheckExact(seq.ptr())) return append(seq, x);
    static PyObject* name = PyUnicode_InternFromString("append");
    (void)call_method(seq, name, {x.ptr()});
}

// The builtin `round`, looked up once, rounds halves to even and returns an int, so the fallback
// rounds the same way as `nearbyint` under the default rounding mode.
py::object py_round(py::handle x) {
    static PyObject* round_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
    return call(round_fn, {x.ptr()});
}

}  // namespace

// Example: start 1.3e-08, clock 8e-09 gives 13000000 fs and 8000000 fs, a quotient of 1 and a
// result of 8e-09. The product uses the unscaled period `c`, so the answer stays in seconds.
py::object snap_to_clock(py::handle start, py::handle clock) {
    if (plain_float(start) && plain_float(clock)) {
        double s = PyFloat_AS_DOUBLE(start.ptr()) * kFemto, c = PyFloat_AS_DOUBLE(clock.ptr());
        double fs = std::nearbyint(s), fc = std::nearbyint(c * kFemto);
        // The fast path needs a finite start, both femtosecond counts below 2**62 so the int64
        // casts cannot overflow, and a nonzero clock.
        if (std::isfinite(s) && std::fabs(fs) < kExactInt && std::fabs(fc) < kExactInt && fc != 0) {
            auto a = std::int64_t(fs), b = std::int64_t(fc);
            std::int64_t q = a / b;
            // C++ division truncates toward zero, so a quotient with a remainder and mixed signs
            // is lowered to the floor: a=-5, b=2 gives -2, then -3.
            if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
            return steal(PyFloat_FromDouble(double(q) * c));
        }
    }
    // Anything else (other number types, infinities, a clock of zero) with Python's arithmetic
    // and its errors.
    py::float_ femto(kFemto);
    // A zero clock raises ZeroDivisionError from the floor division, and rounding an infinity
    // raises OverflowError, as in plain Python.
    py::object a = py_round(mul(start, femto)), b = py_round(mul(clock, femto));
    return mul(steal(PyNumber_FloorDivide(a.ptr(), b.ptr())), clock);
}

// Builds the `ADTask` dataclass. Start defaults to infinity and stop to 0, so the first capture
// always sets both. The list and dict fields use default factories, so each record gets its own
// containers; `coef_info` starts as {"start": 0, "stop": 1024, "wList": []}.
py::object make_adtask_class(py::module_& m, py::handle capture_type) {
    py::object dataclasses = py::module_::import("dataclasses");
    py::object field = dataclasses.attr("field"), dataclass = dataclasses.attr("dataclass");
    py::object b = py::module_::import("builtins");
    py::object f = b.attr("float"), s = b.attr("str"), l = b.attr("list"), d = b.attr("dict");
    py::object coef_factory = make_function({"<lambda>", {}}, [](const Args&) -> py::object {
        py::dict coef;
        coef["start"] = 0;
        coef["stop"] = 1024;
        coef["wList"] = py::list();
        return coef;
    }, m.attr("__dict__"));
    auto factory = [&](py::handle fn) { return field(py::arg("default_factory") = fn); };
    struct Field {
        const char* name;
        py::object annotation, dflt;
    };
    // The order of this vector is the dataclass field order and so its positional constructor
    // order; `get_ad_info` passes its values by keyword.
    std::vector<Field> fields = {
        {"start", f, py::float_(std::numeric_limits<double>::infinity())},
        {"stop", f, py::int_(0)},
        {"trigger", s, py::str("")},
        {"triggerDelay", f, py::int_(0)},
        {"sampleRate", f, py::float_(1e9)},
        {"triggerClockCycle", f, py::float_(8e-09)},
        {"triggerLevel", f, py::int_(0)},
        {"triggerSlope", s, py::str("rising")},
        {"triggerSource", s, py::str("external")},
        {"triggerDelayAddress", s, py::str("")},
        {"triggerDration", f, py::float_(1e-06)},
        {"fList", l[f], factory(l)},
        {"tasks", l[capture_type], factory(l)},
        {"wList", l, factory(l)},
        {"wList_info", l, factory(l)},
        {"coef_info", d, factory(coef_factory)},
        {"probe_cfg", d, factory(d)},
    };
    // `dataclass` only makes fields of names listed in `__annotations__`, so every default is
    // paired with an annotation here.
    py::object cls = new_class(m, "ADTask", py::tuple(), [&](ClassBody& body) {
        py::dict annotations;
        for (auto& fd : fields) {
            annotations[fd.name] = fd.annotation;
            body.ns[fd.name] = fd.dflt;
        }
        body.ns["__annotations__"] = annotations;
    });
    return dataclass(cls);
}

// `PyLong_Check` also admits bools. Example: keys {3, "a", 1} give [1, 3, "a"]. Non-integer keys
// that cannot be compared make the sort raise TypeError.
py::list visiting_order(py::handle measures) {
    py::list ints, others;
    py::object it = steal(PyObject_GetIter(measures.ptr()));
    while (PyObject* k = PyIter_Next(it.ptr())) {
        py::object key = steal(k);
        append(PyLong_Check(k) ? ints : others, key);
    }
    // `PyIter_Next` answers NULL both at the end and on error, so the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_Sort(ints.ptr()) < 0 || PyList_Sort(others.ptr()) < 0) throw py::error_already_set();
    Py_ssize_t end = PyList_GET_SIZE(ints.ptr());
    if (PyList_SetSlice(ints.ptr(), end, end, others.ptr()) < 0) throw py::error_already_set();
    return ints;
}

// `index` maps a channel name to its position in `channels`. The pointer `ch` is used only before
// the next `push_back`, so vector growth cannot leave it dangling.
py::object get_ad_info(py::handle measures, py::handle adtask_type) {
    const WindowNames& n = window_names();
    struct Channel {
        py::object record, start, stop, tasks;
    };
    std::vector<Channel> channels;
    py::dict ad_tasks, index;
    py::str empty("");
    for (py::handle bit : visiting_order(measures)) {
        py::object task = item(measures, bit);
        py::object iq = attr(attr(task, n.hardware), n.IQ);
        py::object ad = attr(iq, n.name);
        PyObject* found = PyDict_GetItemWithError(index.ptr(), ad.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        Channel* ch;
        if (!found) {
            py::object ca = attr(iq, n.commandAddresses);
            py::object mapping = call(reinterpret_cast<PyObject*>(&PyDict_Type), {ca.ptr()});
            py::object tda = get(mapping, n.triggerDelayAddress, empty);
            // A readout line whose trigger-delay output is unset (None) has none: the delay goes
            // to the channel itself, as for the empty text.
            if (tda.is_none()) tda = empty;
            py::object params = attr(task, n.params);
            // Only the first capture on a channel supplies trigger settings and probe_cfg; later
            // captures on it only widen the window and join `tasks`.
            py::object probe_cfg = contains(params, n.probe_cfg) ? item(params, n.probe_cfg) : py::dict();
            py::object record = call_kw(adtask_type,
                                        {attr(iq, n.trigger).ptr(), attr(iq, n.triggerDelay).ptr(),
                                         attr(iq, n.sampleRate).ptr(), attr(iq, n.triggerClockCycle).ptr(),
                                         tda.ptr(), probe_cfg.ptr()},
                                        n.adtask_kwnames);
            set_item(ad_tasks, ad, record);
            set_item(index, ad, py::int_(channels.size()));
            channels.push_back({record, attr(record, n.start), attr(record, n.stop), attr(record, n.tasks)});
            ch = &channels.back();
        } else {
            ch = &channels[PyLong_AsSize_t(found)];
        }
        py::object time = attr(task, n.time);
        if (lt(time, ch->start)) ch->start = time;
        // The running start is snapped after every capture using that capture's clock period, and
        // is written back to the record only after the loop.
        ch->start = snap_to_clock(ch->start, attr(iq, n.triggerClockCycle));
        // A capture ends at its time plus params["duration"]; the channel's stop is the latest
        // such end.
        py::object end = add(time, item(attr(task, n.params), n.duration));
        if (lt(ch->stop, end)) ch->stop = end;
        append_to(ch->tasks, task);
    }
    for (auto& ch : channels) {
        set_attr(ch.record, n.start, ch.start);
        set_attr(ch.record, n.stop, ch.stop);
    }
    return ad_tasks;
}

// Mutates each record in place: coef_info start and stop, fList and coef_info["wList"] grow by one
// per capture. A classical bit met twice keeps only its last tuple.
py::tuple get_w_and_data_maps(py::handle ad_tasks) {
    const WindowNames& n = window_names();
    py::dict cbits;
    py::dict data_map;
    set_item(data_map, n.cbits, cbits);
    static PyObject* items_name = PyUnicode_InternFromString("items");
    static PyObject* copy_fn = py::object(py::module_::import("copy").attr("copy")).release().ptr();
    // (-2 * pi) * Delta * shift, in that order, as a float product.
    const double minus_two_pi = -2 * M_PI;
    py::float_ minus_two_pi_obj(minus_two_pi);
    py::object items = call_method(ad_tasks, items_name, {});
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* kv = PyIter_Next(it.ptr())) {
        py::object pair = steal(kv);
        auto [channel, ad_task] = unpack2(pair);
        py::object coef = attr(ad_task, n.coef_info);
        py::object start = attr(ad_task, n.start), stop = attr(ad_task, n.stop);
        set_item(coef, n.start, start);
        set_item(coef, n.stop, stop);
        py::object read = add(n.read_prefix, channel);
        py::object flist = attr(ad_task, n.fList), wlist = item(coef, n.wList);
        py::object tasks = attr(ad_task, n.tasks);
        py::object tit = steal(PyObject_GetIter(tasks.ptr()));
        while (PyObject* t = PyIter_Next(tit.ptr())) {
            py::object task = steal(t);
            py::object params = attr(task, n.params);
            py::object freq = item(params, n.frequency);
            py::object lo = attr(attr(task, n.hardware), n.lo_freq);
            // Delta is frequency minus the line's LO frequency, as a C double for plain floats,
            // otherwise by Python subtraction.
            py::object delta = plain_float(freq) && plain_float(lo)
                                   ? steal(PyFloat_FromDouble(PyFloat_AS_DOUBLE(freq.ptr()) - PyFloat_AS_DOUBLE(lo.ptr())))
                                   : sub(freq, lo);
            append_to(flist, delta);
            // A shallow copy of params with "w" set to None goes into the cbit tuple; the
            // demodulation entry below keeps the original `w`.
            py::object copied = PyDict_CheckExact(params.ptr()) ? steal(PyDict_Copy(params.ptr())) : call(copy_fn, {params.ptr()});
            set_item(copied, n.w, py::none());
            py::object time = attr(task, n.time);
            // Index of this capture's Delta in fList, taken right after the append.
            py::object idx = steal(PyLong_FromSsize_t(length(flist) - 1));
            set_item(cbits, attr(task, n.cbit),
                     tup({read.ptr(), idx.ptr(), delta.ptr(), copied.ptr(), time.ptr(), start.ptr(), stop.ptr()}));
            py::object shift = attr(task, n.shift);
            // Example: Delta 1e6 and shift 1e-7 give a phase of about -0.628.
            py::object phase = plain_float(delta) && plain_float(shift)
                                   ? steal(PyFloat_FromDouble(minus_two_pi * PyFloat_AS_DOUBLE(delta.ptr()) * PyFloat_AS_DOUBLE(shift.ptr())))
                                   : mul(mul(minus_two_pi_obj, delta), shift);
            py::dict entry;
            py::handle none = Py_None;
            set_item(entry, n.Delta, delta);
            set_item(entry, n.phase, phase);
            // Missing keys default to the text "one()" for weight, the shared (0, 1024) tuple for
            // window, and None for w, phi and threshold.
            set_item(entry, n.weight, get(params, n.weight, n.one));
            set_item(entry, n.window, get(params, n.window, n.window_default));
            set_item(entry, n.w, get(params, n.w, none));
            set_item(entry, n.t0, time);
            set_item(entry, n.phi, get(params, n.phi, none));
            set_item(entry, n.threshold, get(params, n.threshold, none));
            append_to(wlist, entry);
        }
        // Catches an error raised while iterating one channel's tasks.
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // Answers the same mapping object it was given, not a copy.
    return tup({borrow(ad_tasks).ptr(), data_map.ptr()});
}

}  // namespace vm::arch
