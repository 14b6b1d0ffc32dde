/*
 * Registers an architecture's `assembly_code` on a Python module and builds, from a compiled
 * program, the command list and data map it returns. `exec_code_module` binds the variant's
 * imports, makes the ADTask class, defines the two acquisition helpers and the wave helpers, and
 * keeps them in a shared Helpers that the `assembly_code` closure holds with the variant.
 * `assembly_code` writes the simplified waveform table and resolves acquisition info through those
 * helpers. It then emits each channel's amplifier, trigger, shot, coefficient and trigger-delay
 * writes, followed by a capture section ordered as all modes, all starts, then the reads.
 */
#include "velmorath/task/utils/arch/command_assembly.h"

#include "support/pyops.h"
#include "velmorath/task/utils/arch/readout_windows.h"
#include "velmorath/task/utils/arch/waveform_table.h"

#include <cmath>
#include <memory>
#include <string>
#include <tuple>

namespace vm::arch {

using namespace vm::pyops;

namespace {

// Interned strings for every attribute and key the assembly looks up; note that `amp`, `freq`,
// `before`, `after` and `bias` hold the "JPA_pump_…" and "JPA_bias" keys, not their field names.
struct CommandNames {
    PyObject *waveforms, *measures, *signal, *shots, *value, *items, *start, *stop, *triggerDelay, *probe_cfg,
        *trigger, *triggerDration, *triggerDelayAddress, *coef_info, *wList, *get, *setting, *probe, *channel,
        *JPAPUMP, *amp, *freq, *before, *after, *bias, *debug, *warn, *randint, *trace, *remote_count;
    CommandNames() {
        auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
        waveforms = s("waveforms"), measures = s("measures"), signal = s("signal"), shots = s("shots");
        value = s("value"), items = s("items"), start = s("start"), stop = s("stop");
        triggerDelay = s("triggerDelay"), probe_cfg = s("probe_cfg"), trigger = s("trigger");
        triggerDration = s("triggerDration"), triggerDelayAddress = s("triggerDelayAddress");
        coef_info = s("coef_info"), wList = s("wList"), get = s("get"), setting = s("setting"), probe = s("probe");
        channel = s("channel"), JPAPUMP = s("JPAPUMP"), amp = s("JPA_pump_amp"), freq = s("JPA_pump_freq");
        before = s("JPA_pump_before"), after = s("JPA_pump_after"), bias = s("JPA_bias"), debug = s("debug");
        warn = s("warn"), randint = s("randint"), trace = s("trace"), remote_count = s("remote_count");
    }
};

const CommandNames& command_names() {
    // Built on the first call and never deleted, so the interned strings stay alive until the
    // process ends.
    static const CommandNames* n = new CommandNames();
    return *n;
}

// Joins by Python addition, so a channel "AD1" gives "AD1.Shot".
py::object suffixed(py::handle base, const char* suffix) { return add(base, py::str(suffix)); }

// Same as Python's format(o) with an empty spec.
py::object text(py::handle o) { return steal(PyObject_Format(o.ptr(), nullptr)); }

// Divides the seconds by 1e-06 and formats the quotient; used only for log and warning text.
py::object micro(py::handle seconds) { return text(div(seconds, py::float_(1e-06))); }

// A plain finite number that the waveform algebra takes as it is.
bool finite_number(py::handle o, double* out) {
    // Bools are int subclasses and are refused here, as is every other type.
    if (PyFloat_Check(o.ptr())) {
        *out = PyFloat_AS_DOUBLE(o.ptr());
    } else if (PyLong_Check(o.ptr()) && !PyBool_Check(o.ptr())) {
        *out = PyLong_AsDouble(o.ptr());
        // An int too large for a double reports -1.0 with an error set; the error is cleared so
        // the value counts as not plain instead of raising.
        if (*out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    // NaN and infinities are not plain.
    return std::isfinite(*out);
}

// The amplifier (JPA) waveforms of one channel and their writes.  The waveforms are built for
// every channel, probe or not, so that settings the algebra refuses fail alike on every channel;
// without a probe nothing is written, so plain finite settings (which the algebra always takes)
// need no waveform at all.
void amplifier(py::list& cmds, py::handle write, py::handle probe_cfg, py::handle start, py::handle stop) {
    const CommandNames& n = command_names();
    py::dict empty_setting;
    py::object setting = get(probe_cfg, n.setting, empty_setting);
    py::int_ zero(0);
    // Each missing setting defaults to integer 0; a missing `setting` dict behaves like an empty
    // one.
    py::object amp = get(setting, n.amp, zero), freq = get(setting, n.freq, zero);
    py::object before = get(setting, n.before, zero), after = get(setting, n.after, zero);
    py::object bias = get(setting, n.bias, zero);
    py::object probe = get(probe_cfg, n.probe, py::none());
    bool has_probe = truthy(probe);
    // The amplifier window opens `before` ahead of the capture start and closes `after` past its
    // stop.
    py::object open = sub(start, before), close = add(stop, after);
    if (!has_probe) {
        double x;
        bool plain = true;
        for (py::handle v : {amp, freq, before, after, bias, open, close}) plain = plain && finite_number(v, &x);
        // 2·π·freq is checked too because a huge finite frequency can overflow to infinity inside
        // the carrier. Only when every value passes is the algebra skipped.
        if (plain && finite_number(freq, &x) && std::isfinite(2 * M_PI * x)) return;
    }
    py::module_ wf = py::module_::import("waveforms");
    py::object step = wf.attr("step"), cos = wf.attr("cos"), pi = wf.attr("pi");
    // A unit step moved to `open` minus one moved to `close` is 1 between them and 0 elsewhere.
    py::object window = steal(PyNumber_Rshift(call(step, {zero.ptr()}).ptr(), open.ptr()));
    window = sub(window, steal(PyNumber_Rshift(call(step, {zero.ptr()}).ptr(), close.ptr())));
    py::object carrier = call(cos, {mul(mul(py::int_(2), pi), freq).ptr()});
    py::object pump = mul(mul(amp, window), carrier);
    py::object z = mul(bias, window);
    // Reaching here without a probe means the waveforms were built only so the algebra could
    // refuse bad settings; nothing is written.
    if (!has_probe) return;
    py::object prefix = text(probe);
    append(cmds, call(write, {suffixed(prefix, ".waveform.JPABIAS").ptr(), z.ptr()}));
    // Shifts the pump back by `open` so it begins at time 0; for open 1e-6 and close 3e-6 the
    // written span is start 0, stop 2e-6.
    pump = steal(PyNumber_InPlaceLshift(pump.ptr(), open.ptr()));
    set_attr(pump, n.start, py::int_(0));
    set_attr(pump, n.stop, sub(close, open));
    append(cmds, call(write, {suffixed(prefix, ".waveform.JPAPUMP").ptr(), pump.ptr()}));
    py::dict empty_channel;
    py::object outputs = get(probe_cfg, n.channel, empty_channel);
    // The pump delay is written only when the channel map has a non-None JPAPUMP entry, and its
    // value is `open`.
    if (contains(outputs, n.JPAPUMP)) {
        py::object ch = item(outputs, n.JPAPUMP);
        if (!ch.is_none()) append(cmds, call(write, {suffixed(ch, ".Delay").ptr(), open.ptr()}));
    }
}

// The module's own helper functions, as defined at its execution: while the module still holds
// them, their work runs here directly; a replaced one is called instead.
struct Helpers {
    // The functions as the module first defined them, compared against the module's current
    // attributes to spot a replacement.
    py::object get_ad_info, get_w_and_data_maps;
    std::shared_ptr<const WaveHelpers> waves;
};

py::object assembly_code(const Args& a, const CodeVariant& v, const Helpers& h) {
    const CommandNames& n = command_names();
    py::object code = a[0];
    py::object write = a.global("WRITE"), read = a.global("READ"), signal_type = a.global("Signal");
    py::list cmds;

    py::object waveforms = attr(code, n.waveforms);
    // Simplifies the table in place before any entry is written.
    simplify_table(a, *h.waves, waveforms);
    {
        py::object items = call_method(waveforms, n.items, {});
        py::object it = steal(PyObject_GetIter(items.ptr()));
        while (PyObject* kv = PyIter_Next(it.ptr())) {
            py::object pair = steal(kv);
            auto [key, wav] = unpack2(pair);
            append(cmds, call(write, {key.ptr(), wav.ptr()}));
        }
        // PyIter_Next returns null both at the end and on error; this separates the two.
        if (PyErr_Occurred()) throw py::error_already_set();
    }

    py::object measures = attr(code, n.measures);
    py::object ad_info, data_map;
    if (py::object f = replaced_helper(a, "_getADInfo", h.get_ad_info)) ad_info = call(f, {measures.ptr()});
    else ad_info = get_ad_info(measures, a.global("ADTask"));
    // A replaced helper returns a pair that also replaces `ad_info`; the direct path keeps
    // `ad_info` and takes only the second map.
    if (py::object f = replaced_helper(a, "_get_w_and_data_maps", h.get_w_and_data_maps))
        std::tie(ad_info, data_map) = unpack2(call(f, {ad_info.ptr()}));
    else data_map = get_w_and_data_maps(ad_info)[1];
    py::object signal = attr(code, n.signal);
    set_item(data_map, py::str("signal"), attr(signal, n.value));
    set_item(data_map, py::str("arch"), py::str(v.tag));

    // Each entry is also used as a key into `ad_info` below.
    py::list channels = as_list(ad_info);
    if (!v.capture_list.empty()) {
        // Only the fixed channels are armed and read: a capture on any other channel would be
        // set up but never acquired, and its bits would find no result.
        py::list fixed;
        for (const char* name : v.capture_list) append(fixed, py::str(name));
        // Checked before any channel command is emitted, so a refused program yields no partial
        // commands.
        for (py::handle ch : channels)
            if (!contains(fixed, ch))
                throw py::value_error("capture on acquisition channel " + repr_text(ch) +
                                      ", which this architecture does not acquire (its channels: " +
                                      repr_text(fixed) + ")");
    }

    py::object shots = attr(code, n.shots);
    // Looked up only when the variant uses them; `warnings` is used only when `debug_line` is also
    // set.
    py::object logger = v.debug_line ? a.global("logger") : py::object();
    py::object warnings = v.long_window_warning ? a.global("warnings") : py::object();
    for (py::handle channel : channels) {
        py::object task = item(ad_info, channel);
        py::object start = attr(task, n.start), stop = attr(task, n.stop);
        // Trigger delay is the capture start plus the task's own delay.
        py::object delay = add(start, attr(task, n.triggerDelay));
        amplifier(cmds, write, attr(task, n.probe_cfg), start, stop);
        py::object trigger = attr(task, n.trigger);
        if (truthy(trigger)) {
            py::object width = attr(task, n.triggerDration);
            py::object pulse = call(a.global("square"), {width.ptr()});
            // The square pulse is shifted right by half its width.
            pulse = steal(PyNumber_Rshift(pulse.ptr(), div(width, py::int_(2)).ptr()));
            append(cmds, call(write, {trigger.ptr(), pulse.ptr()}));
        }
        append(cmds, call(write, {suffixed(channel, ".Shot").ptr(), shots.ptr()}));
        py::object coef = attr(task, n.coef_info);
        append(cmds, call(write, {suffixed(channel, ".Coefficient").ptr(), coef.ptr()}));
        if (v.debug_line) {
            py::object c_start = item(coef, n.start), c_stop = item(coef, n.stop);
            Py_ssize_t entries = PyObject_Length(item(coef, n.wList).ptr());
            if (entries < 0) throw py::error_already_set();
            py::str line = py::str("channel=") + py::repr(channel) + py::str(" start=") + micro(c_start) +
                           py::str(" us stop=") + micro(c_stop) + py::str(" us len(wList)=") +
                           py::str(std::to_string(entries));
            call_method(logger, n.debug, {line.ptr()});
            if (v.long_window_warning) {
                py::object read_len = sub(c_stop, c_start);
                // Warns when the readout window stop − start is at least 5e-05 s, i.e. 50 µs; a
                // failed comparison raises.
                int too_long = PyObject_RichCompareBool(read_len.ptr(), py::float_(5e-05).ptr(), Py_GE);
                if (too_long < 0) throw py::error_already_set();
                if (too_long) {
                    py::str message = py::str("channel=") + py::repr(channel) + py::str(" readout too long ") +
                                      micro(read_len) + py::str(" us");
                    call_method(warnings, n.warn, {message.ptr()});
                }
            }
        }
        py::object address = attr(task, n.triggerDelayAddress);
        // A None or empty address falls back to the channel's own TriggerDelay.
        bool own = address.is_none() || eq(address, py::str(""));
        append(cmds, call(write, {suffixed(own ? py::handle(channel) : py::handle(address), ".TriggerDelay").ptr(),
                                  delay.ptr()}));
    }
    if (v.sync_shot) append(cmds, call(write, {py::str(v.sync_shot).ptr(), shots.ptr()}));

    // Capture section: all ".CaptureMode" writes, then all ".StartCapture" writes, then the reads.
    bool trace = truthy(steal(PyNumber_And(signal.ptr(), attr(signal_type, n.trace).ptr())));
    py::object remote_flag = attr(signal_type, n.remote_count);
    // Remote counting needs every bit of the `remote_count` flag set in the signal, while trace
    // needs any shared bit.
    bool remote = eq(steal(PyNumber_And(signal.ptr(), remote_flag.ptr())), remote_flag);
    py::list section;
    if (v.capture_list.empty()) {
        section = channels;
    } else {
        for (const char* name : v.capture_list) append(section, py::str(name));
    }
    // Both insert points begin at the end of the list built so far. For channels A and B the
    // section ends as modeA, modeB, startA, startB, readA, readB: each mode insert also moves the
    // start insert point.
    Py_ssize_t mode_pointer = PyList_GET_SIZE(cmds.ptr()), capture_pointer = mode_pointer;
    py::object randint = attr(a.global("random"), n.randint);
    py::int_ lo(0), hi(65535);
    py::str raw("raw"), alg("alg");
    for (py::handle channel : section) {
        append(cmds, call(read, {suffixed(channel, trace ? ".TraceIQ" : ".IQ").ptr()}));
        py::object mode = call(write, {suffixed(channel, ".CaptureMode").ptr(), (trace ? raw : alg).ptr()});
        if (PyList_Insert(cmds.ptr(), mode_pointer, mode.ptr()) < 0) throw py::error_already_set();
        mode_pointer += 1;
        capture_pointer += 1;
        // random.randint includes both ends, so each capture is tagged with 0 to 65535.
        py::object number = call(randint, {lo.ptr(), hi.ptr()});
        py::object arm = call(write, {suffixed(channel, ".StartCapture").ptr(), number.ptr()});
        if (PyList_Insert(cmds.ptr(), capture_pointer, arm.ptr()) < 0) throw py::error_already_set();
        capture_pointer += 1;
        // Per-channel counts are appended right after that channel's read.
        if (remote && v.counts_per_channel) append(cmds, call(read, {suffixed(channel, ".Counts").ptr()}));
    }
    if (remote && !v.counts_per_channel) {
        // The instrument counts the joint outcomes of all channels on the channel read last.
        Py_ssize_t k = PyList_GET_SIZE(section.ptr());
        // With no channel to read, the joint count has nowhere to go.
        if (k == 0)
            throw py::value_error("remote counting needs at least one capture, and the program has none");
        append(cmds, call(read, {suffixed(PyList_GET_ITEM(section.ptr(), k - 1), ".Counts").ptr()}));
    }
    return tup({cmds.ptr(), data_map.ptr()});
}

// Builds `int | str` style unions for annotations.
py::object annotation_union(py::handle a, py::handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }

// Each group binds its names straight into the module namespace, in the variant's listed order.
void bind_imports(py::module_& m, const CodeVariant& v) {
    auto from = [&](const char* module, std::initializer_list<const char*> names) {
        for (const char* name : names) m.attr(name) = import_from(module, name);
    };
    for (ImportGroup g : v.imports) {
        switch (g) {
            case ImportGroup::Copy: m.attr("copy") = import("copy"); break;
            case ImportGroup::Random: m.attr("random") = import("random"); break;
            case ImportGroup::Warnings: m.attr("warnings") = import("warnings"); break;
            case ImportGroup::Dataclass: from("dataclasses", {"dataclass", "field"}); break;
            case ImportGroup::Cast: from("typing", {"cast"}); break;
            case ImportGroup::Logger: from("loguru", {"logger"}); break;
            case ImportGroup::Numpy: m.attr("np") = import("numpy"); break;
            case ImportGroup::Waveform: from("waveforms.waveform", {"Waveform", "WaveVStack", "square"}); break;
            case ImportGroup::Parser: from("waveforms.waveform_parser", {"wave_eval"}); break;
            case ImportGroup::Base: from("radeva.base", {"Capture", "RAdevAode", "Signal"}); break;
            case ImportGroup::BaseRecords:
                from("radeva.base", {"ADChannel", "Capture", "MultADChannel", "RAdevAode", "Signal"});
                break;
            case ImportGroup::Commands:
                from("radeva.commands",
                     {"COMMAND", "READ", "SYNC", "TRIG", "WRITE", "CommandList", "DataMap", "RawData", "Result"});
                break;
        }
    }
}

}  // namespace

void exec_code_module(py::module_& m, const CodeVariant& v) {
    bind_imports(m, v);
    py::object b = py::module_::import("builtins");
    py::object str = b.attr("str"), int_ = b.attr("int"), dict = b.attr("dict");
    // Requires `Capture` already bound, so the variant's imports must include a group that imports
    // it.
    py::object adtask = make_adtask_class(m, m.attr("Capture"));
    m.attr("ADTask") = adtask;

    // Shared between the closure and nothing else; it keeps the helper objects alive as long as
    // `assembly_code` exists.
    auto h = std::make_shared<Helpers>();
    h->get_ad_info = def(m,
        {"_getADInfo",
         {p("measures").a(dict[py::make_tuple(annotation_union(int_, str), m.attr("Capture"))])},
         nullptr, "", dict[py::make_tuple(str, adtask)]},
        [](const Args& a) { return get_ad_info(a[0], a.global("ADTask")); });
    h->get_w_and_data_maps = def(m, {"_get_w_and_data_maps", {p("AD_tasks").a(dict[py::make_tuple(str, adtask)])}},
        [](const Args& a) -> py::object { return get_w_and_data_maps(a[0]); });
    h->waves = def_wave_helpers(m);
    py::object returns = b.attr("tuple")[py::make_tuple(m.attr("CommandList"), m.attr("DataMap"))];
    // The closure holds `v` by reference, so the CodeVariant must outlive the module's function.
    def(m, {"assembly_code", {p("code").a(m.attr("RAdevAode")), p("context").d(py::none())}, nullptr, "", returns},
        [&v, h](const Args& a) { return assembly_code(a, v, *h); });
}

}  // namespace vm::arch
