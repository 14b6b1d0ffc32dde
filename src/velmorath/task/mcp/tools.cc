// The MCP face of the package: the service object `mcp`, built from "tools.yaml", with `info`
// and one tool per experiment.  An experiment tool silences standard output, runs its tool
// function and answers the record id as text.  Served over HTTP by `velmorath mcp`; run as the
// main program it serves over standard input/output and logs to "mcp_server.log".
//
// Experiment tools run one at a time: the framework runs each call in a worker thread, and a
// call replaces process-wide state (sys.stdout, the template's module variables, the restore
// lists of the client's Recipe class), so overlapping calls would silence each other's output
// for good and submit each other's parameters.  One lock per service covers silencing and call.
// A call waits for that lock in its worker thread, where the client's cancellation cannot reach
// it; so it waits in short steps and gives up, before any task or configuration write, once the
// framework's flag says its client cancelled, or once the service's stop is asked (Ctrl+C or
// SIGTERM: the experiment under way is the last).  A call that holds the lock runs to its end.
//
// The tools are the service's door to the lab, so every call's parameters are checked before the
// tool function runs, that is before any task or configuration write: qubit names must name the
// chip's qubits, lists non-empty, frequencies, durations and amplitudes finite numbers (durations
// not negative, drive amplitudes within full scale; True and False are no numbers), no qubit
// named twice in one list, DRAG's repetitions not negative and its pulse-pair forms numbers equal
// to 0 or 1, the size of the work (sweep points x qubits x repeats) within the option `work_limit`
// and the waveform samples that the call's pulses make the lab play at one sweep point within the
// option `sample_limit`.  A refusal is a ValueError that names the parameter (marked as a refusal
// for the framework: one line in the log, no traceback); the service goes on.
#include "support/generator.h"
#include "support/pyexpr.h"
#include "velmorath/task/mcp/service.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vm::mod::task::mcp::tools {

// suppress_stdout's body: the null device is standard output while the `with` block runs.  The
// file opened here is the one closed afterwards, whatever sys.stdout has become meanwhile, and
// the kept object is put back even when the block raised.
PyGen<> suppress_stdout_body() {
    py::object sys = import("sys");
    py::object kept = sys.attr("stdout");
    py::object devnull = builtin("open")(import("os").attr("devnull"), "w");
    sys.attr("stdout") = devnull;
    try {
        co_yield py::none();
    } catch (py::error_already_set&) {
        sys.attr("stdout") = kept;
        devnull.attr("close")();
        throw;
    }
    sys.attr("stdout") = kept;
    devnull.attr("close")();
}

using service::run_with;

// How long a call waits for the experiment lock before it looks again at its cancellation flag
// and at the service's stopping.
constexpr double kCancelPoll = 0.05;

// Python's truth of `value` (the flag may come from a patched framework).
bool truth(const py::object& value) {
    int answer = PyObject_IsTrue(value.ptr());
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// Why a call that waited for the experiment lock did not start.
enum class GaveUp { no, cancelled, stopping };

// Takes `lock` unless, first, the call's client cancels it (`cancelled` is set) or the service's
// stop is asked (`ending`), also when either happens as the lock comes; answers why the lock is
// not held.  While it waits, the call is not among those the stop counts as running, and once the
// stop is asked it does not begin (unless it was counted among them when the stop was asked, before
// it began to wait: what the service said then named it).
GaveUp acquire_or_give_up(const py::object& lock, const py::object& cancelled, const py::object& ending) {
    py::object acquire = lock.attr("acquire"), is_set = cancelled.attr("is_set");
    auto why = [&] {
        if (truth(is_set())) return GaveUp::cancelled;
        if (!truth(ending.attr("may_begin")())) return GaveUp::stopping;
        return GaveUp::no;
    };
    ending.attr("waits")();
    while (!truth(acquire(true, kCancelPoll))) {
        GaveUp reason = why();
        if (reason != GaveUp::no) return reason;
    }
    GaveUp reason = truth(is_set()) ? GaveUp::cancelled : GaveUp::no;
    // The stop's own answer, given with its count of the calls that will run.
    if (reason == GaveUp::no && !truth(ending.attr("begins")())) reason = GaveUp::stopping;
    if (reason != GaveUp::no) lock.attr("release")();
    return reason;
}

// `body()` with `lock` held, unless the call's client cancels it while it waits, or the stop of
// the service `service` is asked (Ctrl+C, SIGTERM) before the call starts: the experiment under
// way then is the last one, and a call that waited for it answers that it was not run, in one
// line of the log.
py::object run_locked(const py::object& lock, const py::object& service, const std::function<py::object()>& body) {
    py::object cancelled = import_from("kelvamcp", "cancel_event")();
    py::object ending = service.attr("ending");
    switch (acquire_or_give_up(lock, cancelled, ending)) {
        case GaveUp::cancelled:
            throw std::runtime_error("the call was cancelled by its client before it started");
        case GaveUp::stopping: {
            py::object refused = ending.attr("not_run")();
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refused.ptr())), refused.ptr());
            throw py::error_already_set();
        }
        case GaveUp::no:
            break;
    }
    py::object result;
    try {
        result = body();
    } catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return result;
}

// ---------------------------------------------------------------------------------------------
// Checks of a call's parameters
//
// A call is checked in two rounds: first what costs nothing to look at (list lengths, single
// numbers) and the size of the work they ask for, so that a huge list is refused before any of
// its elements is looked at; then every element, the qubit names against the chip's
// configuration, and the waveform samples the call's pulses would make the lab play.

using service::kDefaultSampleLimit;
using service::kDefaultWorkLimit;
using service::shown;
// The chip's waveform outputs play at this rate unless an element's record says otherwise
// (`<element>.waveform.SR`); it is the architecture's own.
constexpr double kDefaultSampleRate = 2e9;
// The largest magnitude of a drive amplitude: amplitudes are fractions of full scale.
constexpr double kFullScale = 1.0;
// The fixed sweeps of the tools whose only parameter of size is the qubit list.
constexpr long long kSingleshotPoints = 2;
constexpr long long kRepeatedPulsePoints = 3 * 101;  // opt_pipulse, delta: N over 1, 5, 15 x 101 values

[[noreturn]] void refuse(const std::string& param, const std::string& message) {
    throw py::value_error(param + ": " + message);
}

// What a number that could not be read as one raised: a wrong type or value reads as "not a
// finite number"; anything else (an interrupt, a failing __float__ of the caller's own) passes.
void clear_number_error() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw py::error_already_set();
    PyErr_Clear();
}

// An integer parameter of at least `least`, clamped to the range of long long (the schema gives
// Python ints).  True and False are not counts.
long long check_count(const std::string& param, py::handle value, long long least) {
    if (PyBool_Check(value.ptr())) refuse(param, "must be a whole number, not " + shown(value));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (n < least) refuse(param, "must be at least " + std::to_string(least) + ", not " + shown(value));
    return n;
}

enum class Sign { Any, NotNegative, Positive, NonZero };

// A real number that must be finite, of the sign asked for and at most `magnitude` away from 0;
// `what` says what it is.  True and False are not numbers.
double check_number(const std::string& param, py::handle value, const char* what, Sign sign = Sign::Any,
                    double magnitude = INFINITY) {
    double x = NAN;
    if (!PyBool_Check(value.ptr())) {
        x = PyFloat_AsDouble(value.ptr());
        if (x == -1.0 && PyErr_Occurred()) {
            clear_number_error();
            x = NAN;
        }
    }
    std::string rule;
    if (PyBool_Check(value.ptr())) rule = "a number";
    else if (!std::isfinite(x)) rule = "a finite number";
    else if (std::fabs(x) > magnitude) rule = "a number from -1 to 1 (a fraction of full scale)";
    else if (sign == Sign::NotNegative && x < 0) rule = "a number not below 0";
    else if (sign == Sign::Positive && !(x > 0)) rule = "a number above 0";
    else if (sign == Sign::NonZero && x == 0) rule = "a number other than 0";
    if (!rule.empty()) refuse(param, std::string(what) + " must be " + rule + ", not " + shown(value));
    return x;
}

// The length of a list parameter, before any element is looked at.
long long list_length(const std::string& param, py::handle values, const char* kind, const std::string& empty) {
    if (!PyList_Check(values.ptr())) refuse(param, std::string("must be a list of ") + kind);
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n == 0) refuse(param, empty);
    return n;
}

// A non-empty list of numbers, before its elements are looked at; answers its length.  `item`
// names one element ("amplitude").
long long points_length(const std::string& param, py::handle values, const std::string& item) {
    return list_length(param, values, "numbers", "must list at least one " + item);
}

// Element i of a list, held: the checks call back into Python, which may change the list.
py::object item_at(py::handle list, Py_ssize_t i) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), i));
}

// Every element of a list of numbers, checked like check_number.
void check_points(const std::string& param, py::handle values, const std::string& item, Sign sign = Sign::Any,
                  double magnitude = INFINITY) {
    std::string what = (std::string("aeiou").find(item[0]) != std::string::npos ? "an " : "a ") + item;
    for (Py_ssize_t i = 0; PyList_Check(values.ptr()) && i < PyList_GET_SIZE(values.ptr()); ++i)
        check_number(param + "[" + std::to_string(i) + "]", item_at(values, i), what.c_str(), sign, magnitude);
}

bool plain_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n == 0 || n > 64) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(name.ptr(), i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// Qubits are named "Q" and a number; couplers, readout lines and amplifiers are elements too.
bool qubit_name(const std::string& name) {
    return name.size() > 1 && name[0] == 'Q' &&
           std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A positive finite real number held in a mapping under `key`, else `fallback`.
double stored_number(py::handle mapping, const char* key, double fallback) {
    if (!PyDict_Check(mapping.ptr())) return fallback;
    PyObject* value = PyDict_GetItemString(mapping.ptr(), key);  // borrowed; no Python code runs below
    if (value == nullptr || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) return fallback;
    double x = PyFloat_AsDouble(value);
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return fallback;
    }
    return std::isfinite(x) && x >= 0 ? x : fallback;
}

// What the checks of one call learn of the chip from the measurement server's configuration,
// each thing asked once: the chip's qubits (`measure.all_qubits`) and the records of the named
// ones.
class Chip {
public:
    Chip() : client_(import_from("orbel.app", "login")()) {}

    // The configuration record of the qubit `name`; refuses a name that is no element of the
    // chip (a top-level entry with channels) or an element that is no qubit.
    py::object qubit(const std::string& param, py::handle name) {
        if (!plain_name(name)) refuse(param, shown(name) + " is not an element of the chip");
        std::string key = py::str(name).cast<std::string>();  // plain ASCII, checked above
        auto found = records_.find(key);
        if (found != records_.end()) return found->second;
        py::object entry = client_.attr("query")(key);
        if (!PyDict_Check(entry.ptr()) || !PyDict_Contains(entry.ptr(), py::str("channel").ptr()))
            refuse(param, shown(name) + " is not an element of the chip");
        if (!qubit_name(key) || !listed(key)) refuse(param, shown(name) + " is not a qubit of the chip");
        records_.emplace(key, entry);
        return entry;
    }

    // The time in seconds that the stored R gate of qubit `name` takes: width, plateau and the
    // buffer after it, all of which the lab's waveform of the point spans.
    double drive_pulse_length(const std::string& name) {
        auto found = pulse_lengths_.find(name);
        if (found != pulse_lengths_.end()) return found->second;
        py::object params = client_.attr("query")("gate.R." + name + ".params");
        double length = stored_number(params, "width", 0) + stored_number(params, "plateau", 0) +
                        stored_number(params, "buffer", 0);
        pulse_lengths_.emplace(name, length);
        return length;
    }

private:
    // Whether the chip's list of qubits names `key`; a configuration without that list leaves
    // the name's form to decide.
    bool listed(const std::string& key) {
        if (!all_qubits_) all_qubits_ = client_.attr("query")("measure.all_qubits");
        if (!PyList_Check(all_qubits_.ptr()) && !PyTuple_Check(all_qubits_.ptr())) return true;
        return all_qubits_.contains(py::str(key));
    }

    py::object client_;
    py::object all_qubits_;
    std::map<std::string, py::object> records_;
    std::map<std::string, double> pulse_lengths_;
};

// A non-empty list of qubit names, before the names are looked at; answers its length.
long long qubits_length(const std::string& param, py::handle names) {
    return list_length(param, names, "qubit names", "must name at least one qubit");
}

// A qubit a call names, with its configuration record.
struct Qubit {
    std::string name;
    py::object record;
};

// The qubits a list names, in its order.  A name listed twice is refused: the experiments would
// drive and read the qubit as two, and answer a column for each, the second one wrong.
std::vector<Qubit> check_qubits(const std::string& param, py::handle names, Chip& chip) {
    std::vector<Qubit> qubits;
    std::set<std::string> seen;
    for (Py_ssize_t i = 0; PyList_Check(names.ptr()) && i < PyList_GET_SIZE(names.ptr()); ++i) {
        py::object name = item_at(names, i);
        if (plain_name(name) && seen.count(py::str(name).cast<std::string>()))
            refuse(param, shown(name) + " is named twice; name each qubit once");
        py::object record = chip.qubit(param, name);
        qubits.push_back({py::str(name).cast<std::string>(), record});
        seen.insert(qubits.back().name);
    }
    return qubits;
}

bool above(const py::object& count, const py::object& limit) {
    int answer = PyObject_RichCompareBool(count.ptr(), limit.ptr(), Py_GT);
    if (answer < 0) throw py::error_already_set();
    return answer == 1;
}

// The work of a call: sweep points x qubits x repeats, against the option `work_limit`.  Counted
// in Python integers, so no count is too large to say.  The refusal names `param`, or the qubit
// list `qubit_param` when that alone is too long.
void check_work(const std::string& param, py::object points, const std::string& qubit_param, long long qubits,
                long long repeats = 1) {
    py::object limit = service::limit("work_limit", kDefaultWorkLimit);
    py::object work = points * py::int_(qubits) * py::int_(std::max(1LL, repeats));
    if (!above(work, limit)) return;
    refuse(above(py::int_(qubits), limit) ? qubit_param : param, "this call would build " + py::str(work).cast<std::string>() +
                      " units of work (sweep points x qubits x repeats), above the limit of " +
                      py::str(limit).cast<std::string>() + " (option work_limit)");
}

// The waveform samples that one sweep point would have the lab play, against the option
// `sample_limit`: each qubit plays `pulses` pulses of `length(qubit)` seconds, at its sample rate,
// each at least one sample.  The lab holds one point's waveforms at a time, so its memory follows
// this count; how many points a call has is the work limit's.
void check_samples(const std::string& param, const std::vector<Qubit>& qubits, double pulses,
                   const std::function<double(const Qubit&)>& length) {
    double per_point = 0;
    for (const Qubit& qubit : qubits) {
        double rate = kDefaultSampleRate;
        PyObject* waveform = PyDict_GetItemString(qubit.record.ptr(), "waveform");  // borrowed, used at once
        if (waveform != nullptr) rate = stored_number(waveform, "SR", kDefaultSampleRate);
        if (!(rate > 0)) rate = kDefaultSampleRate;
        per_point += std::max(1.0, std::ceil(length(qubit) * rate));
    }
    double samples = pulses * per_point;
    py::object limit = service::limit("sample_limit", kDefaultSampleLimit);
    if (!std::isfinite(samples))
        refuse(param, "this call would have the lab play more waveform samples at each sweep point than can be "
                      "counted, above the limit of " + py::str(limit).cast<std::string>() + " (option sample_limit)");
    py::object count = py::reinterpret_steal<py::object>(PyLong_FromDouble(samples));
    if (!above(count, limit)) return;
    refuse(param, "this call would have the lab play " + py::str(count).cast<std::string>() +
                      " waveform samples at each sweep point (qubits x pulses x samples per pulse), above the limit "
                      "of " + py::str(limit).cast<std::string>() + " (option sample_limit)");
}

py::object count(long long n) { return py::int_(n); }

// A swept list of numbers of a call, checked like check_number.
struct Sweep {
    const char* param;
    py::handle values;
    const char* item;  // what one value is ("frequency")
    Sign sign = Sign::Any;
    double magnitude = INFINITY;
};

// Sweeps whose every combination is a sweep point, for each of `qubits` qubits: their lengths,
// the work against its limit (refused naming `work_param`) and then every value.
void check_sweeps(const char* work_param, const std::vector<Sweep>& sweeps, const char* qubit_param,
                    long long qubits) {
    py::object points = py::int_(1);
    for (const Sweep& sweep : sweeps) points = points * count(points_length(sweep.param, sweep.values, sweep.item));
    check_work(work_param, points, qubit_param, qubits);
    for (const Sweep& sweep : sweeps) check_points(sweep.param, sweep.values, sweep.item, sweep.sign, sweep.magnitude);
}

// A pulse-pair form of DRAG: a number equal to 0 or 1, as the template compares it (`== 1` selects
// one block form, anything else the other, so only 0 and 1 say which).  Python's and numpy's
// integers and floats count; True and False (numpy's too) are no numbers.
bool pulse_pair_form(py::handle form) {
    PyObject* o = form.ptr();
    if (PyBool_Check(o)) return false;
    if (!PyLong_Check(o) && !PyFloat_Check(o)) {
        py::object numpy = import("numpy");
        if (!py::isinstance(form, numpy.attr("integer")) && !py::isinstance(form, numpy.attr("floating")))
            return false;
    }
    return pyexpr::eq(form, py::int_(0)) || pyexpr::eq(form, py::int_(1));
}

using Check = std::function<void(const Args&)>;

// Checks of each experiment tool, by the positions of its parameters.
Check check_for(const std::string& tool) {
    if (tool == "s21")
        return [](const Args& a) {
            long long q = qubits_length("qubits_use", a[0]);
            check_number("frequency_start", a[1], "a frequency");
            check_number("frequency_end", a[2], "a frequency");
            check_count("frequency_sample_num", a[3], 1);
            check_work("frequency_sample_num", a[3], "qubits_use", q);
            Chip chip;
            check_qubits("qubits_use", a[0], chip);
        };
    if (tool == "rabi")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            points_length("drive_amp", a[1], "amplitude");
            double width = check_number("width", a[2], "a width", Sign::NotNegative);
            check_sweeps("drive_amp", {{"drive_amp", a[1], "amplitude", Sign::Any, kFullScale}}, "qubits", q);
            Chip chip;
            auto qubits = check_qubits("qubits", a[0], chip);
            // two drive pulses per qubit and point
            check_samples("width", qubits, 2, [&](const Qubit&) { return width; });
        };
    if (tool == "ramsey")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            double delta = check_number("delta", a[1], "a detuning", Sign::NonZero);
            double delay = check_number("delay", a[2], "a duration", Sign::Positive);
            long long scale = check_count("scale", a[4], 1);
            // The delays run from 0 to `delay` in steps of 1 / (|delta| * scale).
            double points = std::ceil(delay * std::fabs(delta) * double(scale));
            if (!std::isfinite(points)) refuse("delay", "this call would build more units of work than can be counted");
            check_work("delay", py::reinterpret_steal<py::object>(PyLong_FromDouble(points)), "qubits", q);
            Chip chip;
            check_qubits("qubits", a[0], chip);
        };
    if (tool == "t1")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            check_sweeps("delay", {{"delay", a[1], "duration", Sign::NotNegative}}, "qubits", q);
            Chip chip;
            check_qubits("qubits", a[0], chip);
        };
    if (tool == "spectrum")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            points_length("freq", a[1], "frequency");
            check_number("drive_amp", a[2], "an amplitude", Sign::Any, kFullScale);
            double duration = check_number("duration", a[3], "a duration", Sign::NotNegative);
            check_sweeps("freq", {{"freq", a[1], "frequency"}}, "qubits", q);
            Chip chip;
            auto qubits = check_qubits("qubits", a[0], chip);
            check_samples("duration", qubits, 1, [&](const Qubit&) { return duration; });
        };
    if (tool == "spectrum_2d")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            check_number("drive_amp", a[1], "an amplitude", Sign::Any, kFullScale);
            double duration = check_number("duration", a[2], "a duration", Sign::NotNegative);
            check_sweeps("freq", {{"freq", a[3], "frequency"}, {"bias", a[4], "bias"}}, "qubits", q);
            Chip chip;
            auto qubits = check_qubits("qubits", a[0], chip);
            check_samples("duration", qubits, 1, [&](const Qubit&) { return duration; });
        };
    if (tool == "s21vsflux")
        return [](const Args& a) {
            long long q = qubits_length("qubits_scan", a[0]);
            const char* longest = "qubits_scan";
            if (!a[1].is_none()) {
                long long read = qubits_length("qubits_read", a[1]);
                if (read > q) q = read, longest = "qubits_read";
            }
            // Without frequencies the template itself refuses the call, before any task.
            std::vector<Sweep> sweeps;
            if (!a[2].is_none()) sweeps.push_back({"freq", a[2], "frequency"});
            if (!a[3].is_none()) sweeps.push_back({"read_bias", a[3], "bias"});
            check_sweeps("freq", sweeps, longest, q);
            Chip chip;
            check_qubits("qubits_scan", a[0], chip);
            if (!a[1].is_none()) check_qubits("qubits_read", a[1], chip);
        };
    if (tool == "drag")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            long long nl = points_length("lamb", a[1], "DRAG coefficient offset");
            long long repeats = check_count("N_repeat", a[3], 0);
            long long pairs = list_length("pulsePair", a[4], "pulse-pair forms (0 or 1)",
                                          "must list at least one pulse-pair form");
            check_work("N_repeat", count(nl) * count(pairs), "qubits", q, repeats);
            check_points("lamb", a[1], "DRAG coefficient offset");
            for (Py_ssize_t i = 0; PyList_Check(a[4].ptr()) && i < PyList_GET_SIZE(a[4].ptr()); ++i) {
                py::object form = item_at(a[4], i);
                if (!pulse_pair_form(form))
                    refuse("pulsePair[" + std::to_string(i) + "]", "a pulse-pair form must be 0 or 1, not " + shown(form));
            }
            Chip chip;
            auto qubits = check_qubits("qubits", a[0], chip);
            // a block of three stored drive pulses, N_repeat times, per qubit and point
            check_samples("N_repeat", qubits, 3.0 * double(repeats),
                          [&](const Qubit& qubit) { return chip.drive_pulse_length(qubit.name); });
        };
    if (tool == "powershift")
        return [](const Args& a) {
            long long q = qubits_length("qubits", a[0]);
            check_sweeps("freq", {{"power", a[1], "amplitude"}, {"freq", a[2], "frequency"}}, "qubits", q);
            Chip chip;
            check_qubits("qubits", a[0], chip);
        };
    // singleshot, opt_pipulse, delta: fixed sweeps; only the qubits are the caller's.
    long long points = tool == "singleshot" ? kSingleshotPoints : kRepeatedPulsePoints;
    return [points](const Args& a) {
        long long q = qubits_length("qubits", a[0]);
        check_work("qubits", count(points), "qubits", q);
        Chip chip;
        check_qubits("qubits", a[0], chip);
    };
}

// One parameter of an MCP tool and the keyword under which the tool function receives it.
struct ToolParam {
    Param param;
    const char* keyword;
};

// Registers an experiment tool: `name(<params>)` calls the tool function bound as `target` with
// every parameter by keyword and plot=True, under the lock and with standard output silenced,
// and answers str() of the record id.  A call that its check refuses raises ValueError, marked
// with `refusal` (kelvamcp's) as a refusal: one line in the log, not a traceback.
void def_experiment_tool(py::module_& m, const py::object& lock, const py::object& refusal, const char* name,
                         const char* target, std::vector<ToolParam> tool_params) {
    std::vector<Param> params;
    std::vector<py::object> keywords;
    for (ToolParam& tp : tool_params) {
        keywords.emplace_back(py::str(tp.keyword));
        params.push_back(std::move(tp.param));
    }
    std::string target_name = target;
    Check check = check_for(name);
    Impl impl = [lock, refusal, keywords, target_name, check](const Args& a) -> py::object {
        try {
            check(a);
        } catch (const py::value_error& e) {
            // Still the ValueError that callers catch, marked for the framework's log.
            py::object refused = refusal(builtin("ValueError")(e.what()));
            PyErr_SetObject(PyExc_ValueError, refused.ptr());
            throw py::error_already_set();
        }
        py::dict kw;
        for (std::size_t i = 0; i < keywords.size(); ++i) kw[keywords[i]] = a[i];
        kw["plot"] = py::bool_(true);
        py::object tool_function = a.global(target_name.c_str());
        py::object suppress = a.global("suppress_stdout");
        py::object result =
            run_locked(lock, a.global("mcp"), [&] { return run_with(suppress(), [&] { return tool_function(**kw); }); });
        return py::str(result);
    };
    py::object fn = make_function({name, std::move(params)}, std::move(impl), m.attr("__dict__"));
    m.attr(name) = m.attr("mcp").attr("tool")(fn);
}

// Builds the module.
void build(py::module_& m) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("contextmanager") = import_from("contextlib", "contextmanager");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("Field") = import_from("pydantic", "Field");
    m.attr("YAMLMCP") = import_from("kelvamcp", "YAMLMCP");

    // The tool layer, and with it every experiment template, loads with the first of these.
    for (const char* name : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot",
                             "drag", "opt_pipulse", "powershift", "delta"}) {
        std::string bound = std::string("orbel_") + name;
        m.attr(bound.c_str()) = import_from("velmorath.task.orbel.tools", name);
    }

    m.attr("resources") = import_from("importlib", "resources");
    m.attr("yaml_path") = m.attr("resources").attr("files")("velmorath.task.mcp") / py::str("tools.yaml");
    m.attr("mcp") = m.attr("YAMLMCP")(py::arg("yaml_path") = m.attr("yaml_path"));

    def_generator(m, {"suppress_stdout", {}, R"(上下文管理器：临时抑制stdout输出)"}, suppress_stdout_body);
    m.attr("suppress_stdout") = m.attr("contextmanager")(m.attr("suppress_stdout"));

    py::object lock = import("threading").attr("Lock")();
    py::object refusal = import_from("kelvamcp", "refusal");
    py::object list_ = builtin("list"), str_ = builtin("str"), float_ = builtin("float"), int_ = builtin("int"),
               bool_ = builtin("bool");
    py::object list_str = list_[str_], list_float = list_[float_], list_int = list_[int_];
    auto qubits = [&](const char* first, const char* second) {
        py::list names;
        names.append(py::str(first));
        names.append(py::str(second));
        return p("qubits").a(list_str).d(names);
    };
    auto pair = [](py::object a, py::object b) {
        py::list out;
        out.append(std::move(a));
        out.append(std::move(b));
        return out;
    };
    auto freq_range = [&] { return pair(py::float_(-100000000.0), py::float_(100000000.0)); };

    def(m, {"info", {p("name").a(str_)}, nullptr, "", str_},
        [](const Args& a) { return py::str("Hello, ") + py::str(a[0]); });
    m.attr("info") = m.attr("mcp").attr("tool")(m.attr("info"));

    {
        py::list names;
        names.append(py::str("Q0"));
        names.append(py::str("Q1"));
        def_experiment_tool(m, lock, refusal, "s21", "orbel_s21",
                            {{p("qubits_use").a(list_str).d(names), "qubits_use"},
                             {p("frequency_start").a(float_).d(py::float_(-40000000.0)), "frequency_start"},
                             {p("frequency_end").a(float_).d(py::float_(40000000.0)), "frequency_end"},
                             {p("frequency_sample_num").a(int_).d(py::int_(101)), "sample_num"}});
    }
    def_experiment_tool(m, lock, refusal, "rabi", "orbel_rabi",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(list_float).d(pair(py::float_(0.01), py::float_(0.1))), "drive_amp"},
                         {p("width").a(float_).d(py::float_(3e-08)), "width"}});
    def_experiment_tool(m, lock, refusal, "ramsey", "orbel_ramsey",
                        {{qubits("Q0", "Q2"), "qubits"},
                         {p("delta").a(float_).d(py::float_(20000000.0)), "delta"},
                         {p("delay").a(float_).d(py::float_(1e-05)), "delay"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("scale").a(int_).d(py::int_(15)), "scale"}});
    def_experiment_tool(m, lock, refusal, "t1", "orbel_t1",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("delay").a(list_float).d(pair(py::int_(0), py::float_(0.0001))), "delay"}});
    def_experiment_tool(m, lock, refusal, "spectrum", "orbel_spectrum",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("from_idle").a(bool_).d(py::bool_(true)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"},
                         {p("signal").a(str_).d(py::str("population")), "signal"},
                         {p("build_dependencies").a(bool_).d(py::bool_(false)), "build_dependencies"}});
    def_experiment_tool(m, lock, refusal, "spectrum_2d", "orbel_spectrum_2d",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("bias").a(list_float).d(pair(py::float_(-0.1), py::float_(0.1))), "bias"},
                         {p("from_idle").a(bool_).d(py::bool_(false)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"}});
    {
        py::list scan;
        scan.append(py::str("Q0"));
        scan.append(py::str("Q1"));
        def_experiment_tool(m, lock, refusal, "s21vsflux", "orbel_s21vsflux",
                            {{p("qubits_scan").a(list_str).d(scan), "qubits_scan"},
                             {p("qubits_read").a(list_str).d(py::none()), "qubits_read"},
                             {p("freq").a(list_float).d(py::none()), "freq"},
                             {p("read_bias").a(list_float).d(py::none()), "read_bias"}});
    }
    def_experiment_tool(m, lock, refusal, "singleshot", "orbel_singleshot",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, refusal, "drag", "orbel_drag",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("lamb").a(list_float).d(pair(py::float_(-0.5), py::float_(0.5))), "lamb"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("N_repeat").a(int_).d(py::int_(1)), "N_repeat"},
                         {p("pulsePair").a(list_int).d(pair(py::int_(0), py::int_(1))), "pulsePair"}});
    def_experiment_tool(m, lock, refusal, "opt_pipulse", "orbel_opt_pipulse",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, refusal, "powershift", "orbel_powershift",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("power").a(list_float).d(pair(py::int_(-20), py::int_(0))), "power"},
                         {p("freq").a(list_float).d(freq_range()), "freq"}});
    def_experiment_tool(m, lock, refusal, "delta", "orbel_delta",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
}

void serve_stdio(py::module_& m) {
    m.attr("logging") = import("logging");
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")(py::arg("filename") = "mcp_server.log", py::arg("level") = logging.attr("INFO"),
                                py::arg("format") = "%(asctime)s - %(levelname)s - %(message)s");
    logging.attr("info")("启动MCP服务...");
    py::dict options;
    options["transport"] = "stdio";
    service::serve(m.attr("mcp"), options);
}

void exec(py::module_& m) {
    bool as_main = py::str(m.attr("__name__")).equal(py::str("__main__"));
    if (!as_main) {
        build(m);
        return;
    }
    service::run([&] {
        // On standard input/output the wire is standard output: what the templates print while
        // they load ("drag 1", ...) goes to standard error instead.
        py::object sys = import("sys");
        py::object kept = sys.attr("stdout");
        sys.attr("stdout") = sys.attr("stderr");
        try {
            build(m);
        } catch (...) {
            sys.attr("stdout") = kept;
            throw;
        }
        sys.attr("stdout") = kept;
        serve_stdio(m);
    });
}

}  // namespace vm::mod::task::mcp::tools
