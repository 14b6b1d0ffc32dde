// S21 transmission scans of one network-analyser channel, submitted to the measurement server as the
// recipe "NAS21": a frequency sweep at one power level, or at every level of a power sweep.
#include "support/module.h"

namespace vm::mod::task::orbel::experiments::network_analysis {
namespace {

// Formats the channel name as format() would, then appends the suffix: "NA.CH1" with ".Power"
// gives "NA.CH1.Power".
py::object channel_key(py::handle ch_name, const char* suffix) {
    py::object text = py::reinterpret_steal<py::object>(PyObject_Format(ch_name.ptr(), nullptr));
    if (!text) throw py::error_already_set();
    return text + py::str(suffix);
}

py::object network_analysis(const Args& a) {
    py::object frequency_start = a[0], frequency_stop = a[1], number_of_points = a[2], power = a[3],
               band_width = a[4], signal = a[5], ch_name = a[6];
    // The recipe keeps the signal it was given, and the circuit below reads it back from the
    // recipe.
    py::object rcp = a.global("Recipe")("NAS21", py::arg("signal") = signal);
    py::list circuit, inner;
    // The circuit is a single step holding a single GET of that signal on the channel.
    inner.append(py::make_tuple(py::make_tuple("GET", rcp.attr("signal")), ch_name));
    circuit.append(inner);
    rcp.attr("circuit") = circuit;
    rcp[channel_key(ch_name, ".FrequencyStart")] = frequency_start;
    rcp[channel_key(ch_name, ".FrequencyStop")] = frequency_stop;
    rcp[channel_key(ch_name, ".NumberOfPoints")] = number_of_points;
    rcp[channel_key(ch_name, ".Bandwidth")] = band_width;
    rcp["power"] = power;
    // The channel's power is read back from the recipe's "power" entry, not taken from the
    // argument, so it gets whatever the recipe stored there.
    rcp[channel_key(ch_name, ".Power")] = py::object(rcp["power"]);
    py::object tt = a.global("submit")(rcp.attr("export")(), py::arg("block") = true, py::arg("preview") = py::list());
    tt.attr("bar")(py::arg("interval") = 0.1);
    return tt.attr("rid");
}

py::object network_analysis_2d(const Args& a) {
    // Defaults of -30 to -10 over 21 points give 1 dB steps. This array is passed as the power of
    // a single network_analysis call.
    py::object power_list = a.global("np").attr("linspace")(a[3], a[4], a[5]);
    // Goes through the module attribute, so a replaced network_analysis is the one used. a[6],
    // a[7] and a[8] are band_width, signal and ch_name.
    return a.global("network_analysis")(a[0], a[1], a[2], power_list, a[6], a[7], a[8]);
}

}  // namespace

void exec(py::module_& m) {
    // Both functions look these names up with a.global at call time, so they must be module
    // attributes.
    m.attr("np") = import("numpy");
    m.attr("Recipe") = import_from("orbel.app", "Recipe");
    m.attr("submit") = import_from("orbel.app", "submit");

    def(m,
        {"network_analysis",
         {p("frequency_start").d(3000000000.0), p("frequency_stop").d(7300000000.0), p("number_of_points").d(1001),
          p("power").d(-30), p("band_width").d(300), p("signal").d("S"), p("ch_name").d("NA.CH1")},
         "\n    网分扫描S21实验\n    参数：\n    frequency_start:起始频率\n    frequency_stop:结束频率\n"
         "    number_of_points:扫描点数\n    power:功率,float或者一维数组np.linspace(a, b, N)\n    band_width:带宽\n"
         "    signal:信号，一般不改变\n    ch_name:通道名称，与设备驱动有关，一般不改变\n    "},
        network_analysis);
    def(m,
        {"network_analysis_2d",
         {p("frequency_start").d(3000000000.0), p("frequency_stop").d(7300000000.0),
          p("number_of_freq_points").d(1001), p("power_start").d(-30), p("power_stop").d(-10),
          p("power_points").d(21), p("band_width").d(300), p("signal").d("S"), p("ch_name").d("NA.CH1")}},
        network_analysis_2d);

    // Run as a script, it performs one scan with every default.
    if (py::str(m.attr("__name__")).equal(py::str("__main__"))) m.attr("network_analysis")();
}

}  // namespace vm::mod::task::orbel::experiments::network_analysis
