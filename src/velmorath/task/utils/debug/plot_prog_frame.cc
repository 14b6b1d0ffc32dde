// The channel waveforms of a compiled program in one figure: one row per element, its channels
// overlaid, each channel name in one colour across the rows; the ideal line (the waveform object
// on a time grid) and the raw line (the samples the instrument plays, with the channel's delay).
#include "support/module.h"
#include "support/pyops.h"

namespace vm::mod::task::utils::debug::plot_prog_frame {
namespace {

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::unpack;
using pyops::length;

// True for any value other than None, so falsy values such as 0 or an empty list still count as
// given.
bool given(py::handle x) { return !x.is_none(); }

using pyexpr::contains;  // `in`, Ctrl+C answered over an iterator without end

py::object plot_prog_frame(const Args& a) {
    py::object cfg = a[0], cmds = a[1], start = a[2], stop = a[3], keys = a[4], sample_rate = a[5], fig = a[6],
               axis = a[7], stack_hight = a[8];
    // Each flag is set only when the truth test yields exactly 1; a failed truth test leaves the
    // flag false.
    const bool ideal = PyObject_IsTrue(a[9].ptr()) == 1, raw = PyObject_IsTrue(a[10].ptr()) == 1;
    py::object np = a.global("np"), plt = a.global("plt");
    // Times are divided by this to plot the x axis in microseconds.
    py::object micro = py::float_(1e-06);

    // ".<key with every '_' as '.'>" -> value, for the compiler's channel lookup.
    py::dict mapping;
    // The key has every '_' turned into '.' and a '.' put in front, so "a_b" maps to ".a.b".
    for (py::handle kv : cfg.attr("query")("etc.mapping").attr("items")()) {
        // `for key, value in ....items()`: an item that is no pair is the unpacking error.
        auto [key, value] = pyops::unpack2(kv);
        mapping[py::str(".") + key.attr("replace")("_", ".")] = value;
    }

    py::object waveform_type = a.global("Waveform");
    py::dict rows;
    // Builds element -> {channel -> command}, keeping only commands whose value is a Waveform.
    for (py::handle cmd : cmds) {
        py::object value = cmd.attr("value");
        int is_wave = PyObject_IsInstance(value.ptr(), waveform_type.ptr());
        if (is_wave < 0) throw py::error_already_set();
        if (!is_wave) continue;
        py::list parts = cmd.attr("address").attr("split")(".");
        // Mirrors tuple unpacking: an address with no '.' raises the same ValueError text.
        if (py::len(parts) < 2)
            throw py::value_error("not enough values to unpack (expected at least 2, got " +
                                  std::to_string(py::len(parts)) + ")");
        // The element is the first dotted part and the channel is the last, so "Q1.x.y" gives Q1
        // and y.
        py::object element = parts[0], channel = parts[py::len(parts) - 1];
        // When keys is given, elements outside it are dropped.
        if (given(keys) && !contains(keys, element)) continue;
        if (!rows.contains(element)) rows[element] = py::dict();
        py::dict row = rows[element];
        // A later command for the same element and channel replaces the earlier one.
        row[channel] = cmd;
    }

    py::object t;
    if (ideal) {
        if (start.is_none()) start = py::int_(0);
        if (stop.is_none()) stop = py::float_(9.9e-05);
        // Without a sample rate the grid has 1001 points from start to stop; with one, it steps by
        // 1/sample_rate.
        t = sample_rate.is_none() ? np.attr("linspace")(start, stop, 1001)
                                  : np.attr("arange")(start, stop, py::int_(1) / sample_rate);
    }
    if (fig.is_none()) {
        // The figure height scales with the row count: stack_hight 2 and 3 rows give round(1.5)=2,
        // then max(1+2, 2)=3.
        py::object height = builtin("round")(stack_hight * py::int_(py::len(rows)) / py::int_(4));
        height = builtin("max")(py::int_(1) + height, 2);
        fig = plt.attr("figure")(py::arg("figsize") = py::make_tuple(8, height));
    }
    if (axis.is_none()) axis = fig.attr("add_subplot")(1, 1, 1);

    py::dict colors;
    py::object offset = py::int_(0);
    py::object get_info = a.global("get_raw_channel_info"), sample = a.global("sample_waveform");
    // Elements are drawn in sorted order, and channels in the order they were first seen.
    for (py::handle element : builtin("sorted")(rows)) {
        bool drawn = false;
        py::dict row = rows[element];
        for (py::handle kv : row.attr("items")()) {
            py::object channel = getitem(kv, 0), cmd = getitem(kv, 1);
            py::object address = cmd.attr("address"), wav = cmd.attr("value");
            // Channels get colours C0 to C4 in order of first use, so a sixth channel wraps back
            // to C0.
            if (!colors.contains(channel)) colors[channel] = py::str("C") + py::str(py::int_(py::len(colors) % 5));
            py::object color = colors[channel];
            if (raw) {
                py::object info = get_info(address, mapping, cfg);
                // When get_raw_channel_info returns None, the raw line is skipped for that
                // channel.
                if (!info.is_none()) {
                    py::object calibration = getitem(info, py::str("calibration"));
                    // An explicit sample_rate overrides the rate stored with the channel.
                    py::object rate = given(sample_rate) ? sample_rate : getitem(info, py::str("sample_rate"));
                    auto xy = unpack<2>(sample(wav, calibration, rate, py::arg("start") = 0,
                                            py::arg("stop") = getitem(info, py::str("LEN")), py::arg("with_x") = true));
                    py::object x = xy[0], y = xy[1];
                    py::object first = getitem(x, 0), last_t = getitem(x, -1), last_v = getitem(y, -1);
                    py::object l = last_t - first;
                    py::object edge = py::float_(0.1) * l;
                    // Pads both ends by 10% of the span, holding the last value: samples over 0 to
                    // 1 µs get extra points at -0.1 µs and 1.1 µs.
                    x = np.attr("hstack")(py::make_tuple(py::make_tuple(first - edge), x, py::make_tuple(last_t + edge)));
                    y = np.attr("hstack")(py::make_tuple(py::make_tuple(last_v), y, py::make_tuple(last_v)));
                    // Shifts the samples back by the calibration's delay, which is 0 when absent.
                    x = x - calibration.attr("get")("delay", 0);
                    // The raw line takes the channel's colour number plus 5, so C0 becomes C5 and
                    // stays distinct from the ideal line.
                    long index = py::int_(getitem(color, py::slice(1, PY_SSIZE_T_MAX, 1))).cast<long>();
                    axis.attr("step")(x / micro, y + offset, py::arg("color") = "C" + std::to_string(index + 5),
                                      py::arg("where") = "post", py::arg("lw") = 1);
                    drawn = true;
                }
            }
            if (ideal) {
                axis.attr("plot")(t / micro, wav(t) + offset, py::arg("color") = color, py::arg("lw") = 1);
                drawn = true;
            }
        }
        // Only elements with at least one line drawn get a label and use up a row.
        if (drawn) {
            auto set = [](py::handle v) { return given(v) && PyObject_IsTrue(v.ptr()) == 1; };
            py::object s = set(start) ? start : py::object(py::int_(0));
            py::object e = set(stop) ? stop : py::object(py::float_(9.9e-05));
            // The label sits 7% of the window left of its start; with the defaults 0 and 99 µs
            // that is x = -6.93.
            py::object x0 = s / micro - py::float_(0.07) * (e - s) / micro;
            axis.attr("text")(x0, offset, element, py::arg("va") = "center");
            // Each drawn row lies stack_hight below the one before.
            offset = offset - stack_hight;
        }
    }
    // Without a start or stop, the x limits fall back to -1 and 100 µs.
    py::object left = start.is_none() ? py::object(py::int_(-1)) : start / micro;
    py::object right = stop.is_none() ? py::object(py::int_(100)) : stop / micro;
    axis.attr("set_xlim")(left, right);
    axis.attr("set_axis_off")();
    return py::none();
}

}  // namespace

// Stores the imports as module globals, which plot_prog_frame reads through a.global.
void exec(py::module_& m) {
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("COMMAND") = import_from("radeva.commands", "COMMAND");
    m.attr("get_raw_channel_info") = import_from("radeva.kernel_utils", "get_raw_channel_info");
    m.attr("sample_waveform") = import_from("radeva.kernel_utils", "sample_waveform");
    m.attr("Waveform") = import_from("waveforms", "Waveform");
    m.attr("np") = import("numpy");
    m.attr("Config") = import_from("radeva.config", "Config");

    // Builds the annotation `t | None` for optional parameters.
    auto optional = [](py::handle t) {
        PyObject* u = PyNumber_Or(t.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(Py_None)));
        if (!u) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(u);
    };
    py::object list_of = [](py::handle t) {
        return builtin("list")[t];
    }(m.attr("COMMAND"));
    py::object plt = m.attr("plt");
    py::object str_list = builtin("list")[builtin("str")];
    py::object f = builtin("float");
    // Defaults: every optional argument is None, stack_hight is 2, ideal is off and raw is on.
    def(m,
        {"plot_prog_frame",
         {p("cfg").a(m.attr("Config")), p("cmds").a(list_of), p("start").a(optional(f)).d(py::none()),
          p("stop").a(optional(f)).d(py::none()), p("keys").a(optional(str_list)).d(py::none()),
          p("sample_rate").a(optional(f)).d(py::none()), p("fig").a(optional(plt.attr("Figure"))).d(py::none()),
          p("axis").a(optional(plt.attr("Axes"))).d(py::none()), p("stack_hight").a(f).d(2),
          p("ideal").a(builtin("bool")).d(false), p("raw").a(builtin("bool")).d(true)}},
        plot_prog_frame);
}

}  // namespace vm::mod::task::utils::debug::plot_prog_frame
