// The command module of the multi-trigger architecture tavix2.  Every acquisition channel acquires
// all its captures in one acquisition whose trigger repeats: each group of captures whose windows
// overlap in time is one sub-trigger, and the first group alone fixes the acquisition window, the
// demodulation list and the readout waveform that every sub-trigger repeats.
#include "support/module.h"
#include "support/pyops.h"
#include "velmorath/task/utils/arch/command_assembly.h"
#include "velmorath/task/utils/arch/tavix2/sub_triggers.h"
#include "velmorath/task/utils/arch/waveform_table.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vm::mod::task::utils::arch::tavix2::code {

using namespace vm::pyops;

namespace {

// Cached Python names and constants for the whole file, built once so that each attribute or key
// lookup reuses one interned string instead of making a new one per call.
struct Names {
    py::str time, params, duration, hardware, IQ, DA, name, frequency, lo_freq, triggerDelay, shift, cbit, pulse,
        weight, phi, threshold, w, Delta, phase, t0, start, stop, triggers, wList, waveform, signal, value, arch, cbits,
        simplify, waveforms, measures, shots, trace, randint, startswith, dds_prefix, read_prefix, one, tavix2;
    py::object inf, zero_int, attrgetter_time;
    // Needs a live interpreter and the GIL, since it interns strings and imports operator.
    // attrgetter_time is the sort key that orders captures by their time attribute.
    Names() {
        auto s = [](const char* t) { return interned(t); };
        time = s("time"), params = s("params"), duration = s("duration"), hardware = s("hardware"), IQ = s("IQ");
        DA = s("DA"), name = s("name"), frequency = s("frequency"), lo_freq = s("lo_freq");
        triggerDelay = s("triggerDelay"), shift = s("shift"), cbit = s("cbit"), pulse = s("pulse");
        weight = s("weight"), phi = s("phi"), threshold = s("threshold"), w = s("w"), Delta = s("Delta");
        phase = s("phase"), t0 = s("t0"), start = s("start"), stop = s("stop"), triggers = s("triggers");
        wList = s("wList"), waveform = s("waveform"), signal = s("signal"), value = s("value"), arch = s("arch");
        cbits = s("cbits"), simplify = s("simplify"), waveforms = s("waveforms"), measures = s("measures");
        shots = s("shots"), trace = s("trace"), randint = s("randint");
        // "NS_DDS2." picks out the channels that get the trigger-list handling in assembly_code.
        // "READ." is put before a channel name to form the address in each cbit entry. "one()" is
        // the default demodulation weight.
        startswith = s("startswith"), dds_prefix = s("NS_DDS2."), read_prefix = s("READ."), one = s("one()");
        tavix2 = s("tavix2");
        inf = py::float_(INFINITY);
        zero_int = py::int_(0);
        attrgetter_time = py::module_::import("operator").attr("attrgetter")(time);
    }
};

const Names& names() {
    // Built on the first call and never freed, so its Python objects are not released by a static
    // destructor; every later call returns the same instance.
    static const Names* n = new Names();
    return *n;
}

std::string rtext(py::handle o) { return vm::arch::repr_text(o); }
// Formats a time in seconds as the repr text of a Python float, for error messages.
std::string seconds(double s) { return rtext(py::float_(s)); }

// Calls the Python startswith method of name, so name must provide one, as str does.
bool has_prefix(py::handle name, py::handle prefix) {
    return truthy(call_method(name, names().startswith, {prefix.ptr()}));
}

// Applies the >> operator of the wave's type. Here it is always called with a time as the right
// operand, as in pulse >> (t - start).
py::object shifted(py::handle wave, py::handle by) { return steal(PyNumber_Rshift(wave.ptr(), by.ptr())); }

// ---- capture grouping -------------------------------------------------------------------------

py::tuple group_captures(py::handle measures) {
    // Buckets captures by acquisition channel (the hardware.IQ name), keeping first-seen order,
    // and ignores the keys of measures. da_ad maps each output (the hardware.DA name) to its
    // acquisition channel; if a DA appears again, its latest capture's channel wins.
    const Names& n = names();
    py::dict captures, da_ad;
    for_items(measures, [&](py::handle, py::handle capture) {
        py::object hardware = attr(capture, n.hardware);
        py::object channel = attr(attr(hardware, n.IQ), n.name);
        // A borrowed lookup: null with an error set is a real failure, while null alone only means
        // the channel has no list yet.
        PyObject* list = PyDict_GetItemWithError(captures.ptr(), channel.ptr());
        if (!list && PyErr_Occurred()) throw py::error_already_set();
        if (!list) {
            py::list fresh;
            set_item(captures, channel, fresh);
            list = fresh.ptr();
        }
        append(list, capture);
        set_item(da_ad, attr(attr(hardware, n.DA), n.name), attr(attr(hardware, n.IQ), n.name));
    });
    return tup({captures.ptr(), da_ad.ptr()});
}

// A capture's window ends at its time plus params['duration']; for example, a time of 2e-6 with a
// duration of 1e-6 ends at 3e-6.
py::object window_end(py::handle capture) {
    const Names& n = names();
    return add(attr(capture, n.time), item(attr(capture, n.params), n.duration));
}

py::list check_overlap(py::handle captures) {
    const Names& n = names();
    // sorted(captures, key=...): the caller's iterable taken whole first, Ctrl+C answered on the way.
    py::object ordered = as_list(captures);
    // Sorts by capture time only. Python's sort is stable, so captures with equal times keep the
    // caller's order.
    call_kw(attr(ordered, interned("sort")), {n.attrgetter_time.ptr()}, tup({interned("key").ptr()}));
    py::list groups;
    py::object group;  // the last group; none before the first capture
    // The latest window end of the last group, folded in only when a later capture is tested
    // against it: a window nobody is tested against is never read.
    py::object latest;
    // Counts the members of the current group whose window ends are already folded into latest.
    // Only members added since the last test get folded, so each window end is computed at most
    // once.
    Py_ssize_t folded = 0;
    for_each(ordered, [&](py::object capture) {
        py::object t = attr(capture, n.time);
        // The first capture always opens a group, and an empty input yields an empty list.
        if (!group) {
            group = py::list();
            append(group, capture);
            append(groups, group);
            latest = py::object();
            folded = 0;
            return;
        }
        // Trace with captures at 0 s (duration 1), 0.5 s (2), 2 s (1) and 3 s. The 0.5 s capture
        // joins since 0.5 < 1. Folding its end gives 2.5, so the 2 s capture joins. Folding that
        // end gives 3, and 3 < 3 is false, so the 3 s capture opens a new group.
        for (; folded < PyList_GET_SIZE(group.ptr()); ++folded) {
            py::object end = window_end(PyList_GET_ITEM(group.ptr(), folded));
            if (!latest || lt(latest, end)) latest = end;
        }
        // The test is strictly earlier, so a capture that starts exactly when the group's latest
        // window ends opens a new group, and with it a new sub-trigger.
        if (lt(t, latest)) {
            append(group, capture);
        } else {
            group = py::list();
            append(group, capture);
            append(groups, group);
            latest = py::object();
            folded = 0;
        }
    });
    return groups;
}

// ---- acquisition set-up -----------------------------------------------------------------------

py::object if_frequency(py::handle capture, py::handle params) {
    const Names& n = names();
    // Delta, the intermediate frequency, is params['frequency'] minus hardware.lo_freq. It is the
    // key of both freqs and pmap in collect_ad_info.
    return sub(item(params, n.frequency), attr(attr(capture, n.hardware), n.lo_freq));
}

py::dict demodulation_entry(py::handle capture, py::handle params, py::handle delta) {
    const Names& n = names();
    // The phase is -2π·Delta·shift: for example, Delta 50e6 with shift 1e-9 gives about -0.314.
    const py::float_ minus_two_pi(-2 * M_PI);
    py::dict e;
    set_item(e, n.Delta, delta);
    set_item(e, n.phase, mul(mul(minus_two_pi, delta), attr(capture, n.shift)));
    // The defaults are the "one()" weight and a phi and threshold of 0. w stays None, and t0 holds
    // the absolute capture time until align_delay subtracts the first grid trigger.
    set_item(e, n.weight, get(params, n.weight, n.one));
    set_item(e, n.t0, attr(capture, n.time));
    set_item(e, n.w, py::none());
    set_item(e, n.phi, get(params, n.phi, n.zero_int));
    set_item(e, n.threshold, get(params, n.threshold, n.zero_int));
    return e;
}

// Returns a dict with every params entry except 'pulse'. The values are the same objects, not
// copies.
py::dict parameter_copy(py::handle params) {
    const Names& n = names();
    py::dict copy;
    for_items(params, [&](py::handle k, py::handle v) {
        if (!eq(k, n.pulse)) set_item(copy, k, v);
    });
    return copy;
}

// Returns a tuple of: readout address, sub-trigger index, the wList index recorded for delta,
// delta itself, the parameter copy recorded for delta, and the capture time. Both lookups need
// delta to have been recorded by a first-group capture.
py::tuple cbit_entry(py::handle address, long sub_trigger, py::handle freqs, py::handle pmap, py::handle delta,
                     py::handle t) {
    return tup({address.ptr(), py::int_(sub_trigger).ptr(), item(freqs, delta).ptr(), delta.ptr(),
                item(pmap, delta).ptr(), t.ptr()});
}

py::tuple collect_ad_info(py::handle code, py::handle capture_groups, py::handle zero) {
    const Names& n = names();
    py::dict data_map, ad_cmds, cbits;
    // cbits is stored in data_map first and filled in place afterwards, so every channel's entries
    // end up in the returned map.
    set_item(data_map, n.signal, attr(attr(code, n.signal), n.value));
    set_item(data_map, n.arch, n.tavix2);
    set_item(data_map, n.cbits, cbits);
    for_items(capture_groups, [&](py::handle channel, py::handle groups) {
        py::dict record;
        // start begins at infinity and stop at 0, so the first group sets the earliest time and
        // the latest window end; stop never ends up below 0.
        py::object start = n.inf, stop = n.zero_int, delay = n.zero_int;
        py::list triggers, wlist;
        // Sub-trigger 0 is the first group itself, at offset 0. Each later group appends its
        // offset from start.
        append(triggers, n.zero_int);
        set_item(record, n.start, start);
        set_item(record, n.stop, stop);
        set_item(record, n.triggers, triggers);
        set_item(record, n.triggerDelay, delay);
        set_item(record, n.wList, wlist);
        set_item(record, n.waveform, call(zero, {}));
        set_item(ad_cmds, channel, record);
        py::dict freqs, pmap;
        py::object address = add(n.read_prefix, channel);

        // Only the first group sets the window, the demodulation list and the waveform. It must
        // exist and be a sequence, as check_overlap returns.
        py::object first = steal(PySequence_GetItem(groups.ptr(), 0));
        for_each(first, [&](py::object capture) {
            // Each capture overwrites triggerDelay, so the last capture of the first group decides
            // it.
            set_item(record, n.triggerDelay, attr(attr(attr(capture, n.hardware), n.IQ), n.triggerDelay));
            py::object params = attr(capture, n.params);
            py::object duration = item(params, n.duration);
            py::object t = attr(capture, n.time);
            if (lt(t, start)) start = t;
            py::object end = add(t, duration);
            if (lt(stop, end)) stop = end;
            set_item(record, n.start, start);
            set_item(record, n.stop, stop);
            py::object delta = if_frequency(capture, params);
            append(wlist, demodulation_entry(capture, params, delta));
            // freqs maps each Delta to its position in wList. When two first-group captures share
            // a Delta, both keep their wList entries, but freqs and pmap keep only the later one.
            set_item(freqs, delta, py::int_(PyList_GET_SIZE(wlist.ptr()) - 1));
            set_item(pmap, delta, parameter_copy(params));
            set_item(cbits, attr(capture, n.cbit), cbit_entry(address, 0, freqs, pmap, delta, t));
        });
        // The pulses are placed relative to the final start, so they are summed once it is known.
        py::object waveform = item(record, n.waveform);
        for_each(first, [&](py::object capture) {
            py::object pulse = get(attr(capture, n.params), n.pulse, py::none());
            // Each pulse is moved by its capture's offset from the final start; a capture at 3e-6
            // with a start of 1e-6 is shifted by 2e-6.
            py::object moved = shifted(pulse, sub(attr(capture, n.time), start));
            // The sum is stored back into the record only after this loop, and simplified.
            waveform = steal(PyNumber_InPlaceAdd(waveform.ptr(), moved.ptr()));
        });
        set_item(record, n.waveform, call_method(waveform, n.simplify, {}));

        Py_ssize_t count = length(groups);
        for (Py_ssize_t k = 1; k < count; ++k) {
            py::object group = steal(PySequence_GetItem(groups.ptr(), k));
            py::object earliest = n.inf;
            for_each(group, [&](py::object capture) {
                py::object params = attr(capture, n.params);
                (void)item(params, n.duration);
                py::object t = attr(capture, n.time);
                if (lt(t, earliest)) earliest = t;
                py::object delta = if_frequency(capture, params);
                // Later groups add no demodulation entries. Only their cbits are recorded, with
                // sub-trigger index k, and they point into the first group's wList.
                set_item(cbits, attr(capture, n.cbit), cbit_entry(address, long(k), freqs, pmap, delta, t));
            });
            // The offset is the group's earliest time minus the first group's start: groups
            // starting at 1e-6 and 5e-6 give triggers [0, 4e-6].
            append(triggers, sub(earliest, start));
        }
    });
    return tup({ad_cmds.ptr(), data_map.ptr()});
}

// ---- trigger alignment ------------------------------------------------------------------------

py::dict align_delay(py::handle record) {
    const Names& n = names();
    // Works in integer nanoseconds. pre_ns is how far start plus trigger delay lies past the start
    // grid, so start_ns + delay_ns - pre_ns is a multiple of kStartGridNs.
    const std::int64_t start_ns = to_ns(item(record, n.start));
    const std::int64_t delay_ns = to_ns(item(record, n.triggerDelay));
    const std::int64_t pre_ns = floor_mod(start_ns + delay_ns, kStartGridNs);
    py::object start = item(record, n.start);
    std::vector<std::int64_t> grid;
    // Each trigger offset is made absolute by adding start, then placed on the trigger grid by
    // grid_trigger.
    for_each(item(record, n.triggers), [&](py::object t) { grid.push_back(grid_trigger(to_ns(add(t, start)))); });
    // Raises Python's own IndexError text for an empty triggers list, which only a replaced
    // collect_ad_info could return.
    if (grid.empty()) throw py::index_error("list index out of range");
    const std::int64_t t0_ns = grid.front();
    // The first grid trigger becomes the time origin. Stop and each demodulation t0 are made
    // relative to it, while the output triggers stay absolute grid times, the first being t0
    // itself.
    py::float_ reference(ns_to_s(t0_ns));
    py::list wlist;
    for_each(item(record, n.wList), [&](py::object entry) {
        // The entry dicts change in place, so the record passed in sees the shifted t0 as well.
        set_item(entry, n.t0, sub(item(entry, n.t0), reference));
        append(wlist, entry);
    });
    py::dict out;
    // start is pulled back by pre_ns onto the start grid and counted from t0. triggerDelay below
    // also counts from t0 but is not pulled back.
    set_item(out, n.start, py::float_(ns_to_s(start_ns - pre_ns - t0_ns)));
    set_item(out, n.stop, sub(item(record, n.stop), reference));
    py::list triggers;
    for (std::int64_t g : grid) append(triggers, py::float_(ns_to_s(g)));
    set_item(out, n.triggers, triggers);
    set_item(out, n.triggerDelay, py::float_(ns_to_s(start_ns + delay_ns - t0_ns)));
    set_item(out, n.wList, wlist);
    set_item(out, n.waveform, item(record, n.waveform));
    return out;
}

// Times of an aligned record in nanoseconds, as the instruments are sent them.  Each time was
// rounded to the nanosecond on its own, so two times meant to be equal may lie one apart: times
// within kToleranceNs count as equal (give or take the floating-point noise of seconds times 1e9).
inline constexpr double kToleranceNs = 1.0 + 1e-6;

double ns_of(py::handle seconds) {
    double s = PyFloat_AsDouble(seconds.ptr());
    // PyFloat_AsDouble uses -1.0 both as a value and as its error marker, so the error state
    // decides. Any object with __float__ is accepted.
    if (s == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return s * 1e9;
}

std::vector<double> ns_list(py::handle seconds) {
    std::vector<double> out;
    for_each(seconds, [&](py::object t) { out.push_back(ns_of(t)); });
    return out;
}

// Every sub-trigger of a channel acquires its first capture group's window again, moved with its
// trigger onto the grid, so a later group off the grid is read where its trigger puts it.  What
// cannot be acquired at all is two sub-triggers whose windows coincide or run into each other:
// the second would start while the first still acquires.  Such a channel is refused, naming the
// capture groups and the windows.
void check_sub_triggers(py::handle channel, py::handle groups, py::handle aligned) {
    const Names& n = names();
    const std::vector<double> triggers = ns_list(item(aligned, n.triggers));
    // With fewer than two sub-triggers there is no pair to collide.
    if (triggers.size() < 2) return;
    // These are aligned window bounds relative to a trigger, so sub-trigger k acquires from
    // triggers[k] + start to triggers[k] + stop.
    const double start = ns_of(item(aligned, n.start)), stop = ns_of(item(aligned, n.stop));
    // A group is named by its earliest capture time, the time its sub-trigger was taken from.
    auto group_at = [&](std::size_t k) {
        py::object earliest;
        // Group k is the capture group whose earliest time gave trigger k in collect_ad_info.
        for_each(steal(PySequence_GetItem(groups.ptr(), Py_ssize_t(k))), [&](py::object capture) {
            py::object t = attr(capture, names().time);
            if (!earliest || lt(t, earliest)) earliest = t;
        });
        return rtext(earliest);
    };
    auto at = [](double ns) { return seconds(ns * 1e-9); };
    for (std::size_t k = 1; k < triggers.size(); ++k) {
        // Only neighbouring triggers are compared. Example: triggers at 0 and 1000 ns with start
        // -100 and stop 1200 ns. The first window ends at 1200, the second starts at 900, and the
        // 300 ns excess exceeds the tolerance, so the channel is refused.
        const bool coincide = triggers[k] - triggers[k - 1] <= kToleranceNs;
        const bool overlap = (triggers[k - 1] + stop) - (triggers[k] + start) > kToleranceNs;
        if (!coincide && !overlap) continue;
        const std::string pair = std::to_string(k - 1) + " and " + std::to_string(k);
        const std::string head = "channel " + rtext(channel) + ": sub-triggers " + pair;
        const std::string named = "capture groups " + pair + " (at " + group_at(k - 1) + " s and " + group_at(k) + " s)";
        // When both conditions hold, the coincidence is the one reported.
        if (coincide)
            throw py::value_error(head + " coincide: " + named + " both move to the trigger at " + at(triggers[k]) +
                                  " s on the " + std::to_string(kTriggerGridNs) + " ns grid");
        throw py::value_error(head + " overlap: " + named + " are triggered at " + at(triggers[k - 1]) + " s and " +
                              at(triggers[k]) + " s on the " + std::to_string(kTriggerGridNs) +
                              " ns grid, and the window of " + std::to_string(k - 1) + " runs from " +
                              at(triggers[k - 1] + start) + " s to " + at(triggers[k - 1] + stop) +
                              " s, past the start of the window of " + std::to_string(k) + " at " +
                              at(triggers[k] + start) + " s");
    }
}

// The sub-trigger lists agree when they have one length and their times agree within the
// tolerance.
bool same_triggers(py::handle a, py::handle b) {
    const std::vector<double> x = ns_list(a), y = ns_list(b);
    if (x.size() != y.size()) return false;
    // The negated test also counts a NaN time as a mismatch.
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(std::fabs(x[i] - y[i]) <= kToleranceNs)) return false;
    return true;
}

// ---- command assembly -------------------------------------------------------------------------

py::object suffixed(py::handle base, const char* suffix) { return add(base, py::str(suffix)); }

// The module's own functions, as defined at its execution: while the module still holds them,
// their work runs here directly; one that a caller replaced is called instead.
struct Helpers {
    // waves holds what def_wave_helpers returned. The other members are the Python function
    // objects that def returned; replaced_helper compares them with the module's current
    // attributes.
    std::shared_ptr<const vm::arch::WaveHelpers> waves;
    py::object group_captures, check_overlap, collect_ad_info, align_delay;
};

py::tuple assembly_code(const Args& a, const Helpers& h) {
    using vm::arch::replaced_helper;
    const Names& n = names();
    // a[0] is the code object. WRITE, READ, zero, Signal and random are read from the module
    // globals at call time, so globals that were reassigned take effect.
    py::object code = a[0];
    py::object write = a.global("WRITE"), read = a.global("READ");
    py::list cmds;

    py::object waveforms = attr(code, n.waveforms);
    // The waveform table is simplified before any waveform is written.
    vm::arch::simplify_table(a, *h.waves, waveforms);
    py::object measures = attr(code, n.measures);
    py::object grouping = replaced_helper(a, "group_captures", h.group_captures);
    // Each stage calls the caller's replacement when replaced_helper returns one, and otherwise
    // falls back to the C++ function.
    auto [captures, da_ad] = unpack2(grouping ? call(grouping, {measures.ptr()}) : group_captures(measures));
    py::object overlap = replaced_helper(a, "check_overlap", h.check_overlap);
    py::dict capture_groups;
    for_items(captures, [&](py::handle channel, py::handle list) {
        set_item(capture_groups, channel, overlap ? call(overlap, {list.ptr()}) : check_overlap(list));
    });

    for_items(waveforms, [&](py::handle key, py::handle wave) {
        // Outputs that feed a readout (the keys of da_ad) are skipped here; they are written later
        // with their channel's assembled waveform.
        if (!dict_has(da_ad, key)) append(cmds, call(write, {key.ptr(), wave.ptr()}));
    });

    py::object collect = replaced_helper(a, "collect_ad_info", h.collect_ad_info);
    auto [raw_cmds, data_map] = unpack2(collect ? call(collect, {code.ptr(), capture_groups.ptr()})
                                                : collect_ad_info(code, capture_groups, a.global("zero")));
    py::object align = replaced_helper(a, "align_delay", h.align_delay);
    py::dict ad_cmds;
    for_items(raw_cmds, [&](py::handle channel, py::handle record) {
        py::object aligned = align ? call(align, {record.ptr()}) : align_delay(record);
        // The sub-trigger check always runs, even with a replaced align_delay, on whatever record
        // that returned.
        check_sub_triggers(channel, item(capture_groups, channel), aligned);
        set_item(ad_cmds, channel, aligned);
    });

    py::object shots = attr(code, n.shots);
    for_items(ad_cmds, [&](py::handle channel, py::handle record) {
        py::object triggers = item(record, n.triggers);
        // Each sub-trigger is one more acquisition per shot, so a channel with 3 sub-triggers and
        // 1000 shots is sent 3000.
        append(cmds, call(write, {suffixed(channel, ".Shot").ptr(), mul(shots, py::int_(length(triggers))).ptr()}));
        py::dict coefficient;
        set_item(coefficient, n.start, n.zero_int);
        // The coefficient window is counted from its own start: start is 0 and stop is the aligned
        // window length.
        set_item(coefficient, n.stop, sub(item(record, n.stop), item(record, n.start)));
        set_item(coefficient, n.wList, item(record, n.wList));
        append(cmds, call(write, {suffixed(channel, ".Coefficient").ptr(), coefficient.ptr()}));
    });
    // The plain shot count goes to all eight trigger-sync channels, CH1 to CH8.
    for (int i = 1; i <= 8; ++i)
        append(cmds, call(write, {py::str("NS_QSYNC.CH" + std::to_string(i) + ".Shot").ptr(), shots.ptr()}));

    for_items(da_ad, [&](py::handle da, py::handle ad) {
        py::object record = item(ad_cmds, ad);
        py::object start = item(record, n.start);
        // An NS_DDS2. channel's waveform is shifted by its aligned start alone. Any other
        // channel's is shifted by its first grid trigger plus that start.
        py::object by = has_prefix(ad, n.dds_prefix) ? start : add(item(item(record, n.triggers), n.zero_int), start);
        append(cmds, call(write, {da.ptr(), shifted(item(record, n.waveform), by).ptr()}));
    });

    // Stays [0], a single trigger, when no NS_DDS2. channel exists. Otherwise the last NS_DDS2.
    // channel's list replaces it.
    py::list sent;
    append(sent, n.zero_int);
    py::object trigger_list = sent;
    for_items(ad_cmds, [&](py::handle channel, py::handle record) {
        py::object delay = item(record, n.triggerDelay);
        if (has_prefix(channel, n.dds_prefix)) {
            trigger_list = item(record, n.triggers);
        } else {
            // Other channels receive no trigger list, so their first grid trigger is added into
            // their TriggerDelay.
            delay = add(item(item(record, n.triggers), n.zero_int), delay);
        }
        append(cmds, call(write, {suffixed(channel, ".TriggerDelay").ptr(), delay.ptr()}));
    });
    // One sub-trigger list reaches the trigger-sync module, and every NS_DDS2. channel is triggered
    // by it, with its times counted from the list's first entry: an NS_DDS2. channel whose own
    // sub-triggers are others (another NS_DDS2. channel's list was sent) would acquire off its
    // windows, as often as the other list says.  Any other channel is triggered once, at its own
    // first sub-trigger, and acquires as many times as it has capture groups, whatever was sent.
    for_items(ad_cmds, [&](py::handle channel, py::handle record) {
        if (!has_prefix(channel, n.dds_prefix)) return;
        py::object triggers = item(record, n.triggers);
        if (same_triggers(triggers, trigger_list)) return;
        const Py_ssize_t count = length(triggers);
        throw py::value_error("channel " + rtext(channel) + " acquires " + std::to_string(count) +
                              (count == 1 ? " sub-trigger at " : " sub-triggers at ") + rtext(triggers) +
                              " s, but the trigger-sync module is sent the sub-trigger list " + rtext(trigger_list) +
                              " s of a later NS_DDS2. channel");
    });
    // CH1 to CH7 get a zero delay; only CH8 carries the sub-trigger count and list.
    for (int i = 1; i <= 7; ++i)
        append(cmds, call(write, {py::str("NS_QSYNC.CH" + std::to_string(i) + ".TrigDelay").ptr(), n.zero_int.ptr()}));
    append(cmds, call(write, {py::str("NS_QSYNC.CH8.SubTriggerCount").ptr(), py::int_(length(trigger_list)).ptr()}));
    append(cmds, call(write, {py::str("NS_QSYNC.CH8.TrigDelayList").ptr(), trigger_list.ptr()}));

    py::object signal = attr(code, n.signal);
    py::object trace_flag = attr(a.global("Signal"), n.trace);
    py::object randint = attr(a.global("random"), n.randint);
    py::int_ lo(0), hi(65535);
    // The two insertion points give this order: all CaptureMode writes, then all StartCapture
    // writes, then all reads, each in channel order. Channels A and B yield ModeA, ModeB, StartA,
    // StartB, ReadA, ReadB.
    Py_ssize_t mode_pointer = PyList_GET_SIZE(cmds.ptr()), capture_pointer = mode_pointer;
    for_items(ad_cmds, [&](py::handle channel, py::handle) {
        // Trace mode applies when signal & Signal.trace is truthy: raw capture with .TraceIQ
        // reads. Otherwise it is alg capture with .IQ reads.
        bool trace = truthy(steal(PyNumber_And(signal.ptr(), trace_flag.ptr())));
        append(cmds, call(read, {suffixed(channel, trace ? ".TraceIQ" : ".IQ").ptr()}));
        py::object mode = call(write, {suffixed(channel, ".CaptureMode").ptr(), py::str(trace ? "raw" : "alg").ptr()});
        if (PyList_Insert(cmds.ptr(), mode_pointer, mode.ptr()) < 0) throw py::error_already_set();
        mode_pointer += 1;
        capture_pointer += 1;
        // Each StartCapture carries a random integer from 0 to 65535, since random.randint
        // includes both ends.
        py::object arm = call(write, {suffixed(channel, ".StartCapture").ptr(), call(randint, {lo.ptr(), hi.ptr()}).ptr()});
        if (PyList_Insert(cmds.ptr(), capture_pointer, arm.ptr()) < 0) throw py::error_already_set();
        capture_pointer += 1;
    });
    return tup({cmds.ptr(), data_map.ptr()});
}

}  // namespace

void exec(py::module_& m) {
    // Puts the Python dependencies on the module, where assembly_code and the wave helpers look
    // them up as globals.
    m.attr("random") = import("random");
    m.attr("np") = import("numpy");
    for (const char* name : {"Capture", "CommandList", "DataMap", "RAdevAode", "READ", "Signal", "WRITE"})
        m.attr(name) = import_from("radeva", name);
    for (const char* name : {"Waveform", "WaveVStack", "zero"}) m.attr(name) = import_from("waveforms.waveform", name);
    m.attr("wave_eval") = import_from("waveforms.waveform_parser", "wave_eval");

    py::object b = py::module_::import("builtins");
    py::object str = b.attr("str"), int_ = b.attr("int"), dict = b.attr("dict"), list = b.attr("list");
    // The helper table is shared with the assembly_code closure, which keeps it alive as long as
    // that function exists.
    auto h = std::make_shared<Helpers>();
    h->waves = vm::arch::def_wave_helpers(m);
    // Annotations: measures is dict[tuple[str, int], Capture], and check_overlap takes
    // list[Capture] and returns list[list[Capture]].
    py::object bit = b.attr("tuple")[py::make_tuple(str, int_)];
    h->group_captures = def(m, {"group_captures", {p("measures").a(dict[py::make_tuple(bit, m.attr("Capture"))])}},
                            [](const Args& a) -> py::object { return group_captures(a[0]); });
    py::object captures = list[m.attr("Capture")];
    h->check_overlap = def(m, {"check_overlap", {p("captures").a(captures)}, nullptr, "", list[captures]},
                           [](const Args& a) -> py::object { return check_overlap(a[0]); });
    h->collect_ad_info = def(m, {"collect_ad_info", {p("code"), p("capture_groups")}},
                             [](const Args& a) -> py::object { return collect_ad_info(a[0], a[1], a.global("zero")); });
    h->align_delay = def(m, {"align_delay", {p("ad_cmd")}}, [](const Args& a) -> py::object { return align_delay(a[0]); });
    py::object returns = b.attr("tuple")[py::make_tuple(m.attr("CommandList"), m.attr("DataMap"))];
    // context defaults to None, and the return is annotated tuple[CommandList, DataMap].
    def(m, {"assembly_code", {p("code").a(m.attr("RAdevAode")), p("context").d(py::none())}, nullptr, "", returns},
        [h](const Args& a) -> py::object { return assembly_code(a, *h); });
}

}  // namespace vm::mod::task::utils::arch::tavix2::code
