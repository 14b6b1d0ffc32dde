// Peaks of network-analyser traces: in one trace, and row by row in an image of traces.
#include "support/module.h"
#include "support/pyops.h"

namespace vm::mod::analysis::network_analysis {
namespace {

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::unpack;
using pyops::length;

py::object find_peak(const Args& a) {
    py::object signal = a[0], x_axis = a[1];
    py::object found = a.global("find_peaks")(signal, py::arg("height") = 1, py::arg("distance") = 50);
    py::object peaks = getitem(found, 0);
    return py::make_tuple(getitem(x_axis, peaks), getitem(signal, peaks));
}

py::object find_peak_2d(const Args& a) {
    py::object image = a[0], x_axis = a[1], y_axis = a[2];
    py::object np = a.global("np");
    py::object find = a.global("find_peak");
    py::list points;
    // The rows as range() counts them: a row count that is no integer is range's TypeError.
    for (py::handle i : builtin("range")(getitem(image.attr("shape"), 0))) {
        auto xv = unpack<2>(find(getitem(image, i), x_axis));
        py::object level = getitem(y_axis, i);
        // The row's level keeps its own element type: positions on an integer axis must not turn
        // a fractional level into an integer.
        py::object y = np.attr("full")(xv[0].attr("shape"), level,
                                       py::arg("dtype") = np.attr("asarray")(level).attr("dtype"));
        py::list entry;
        entry.append(xv[0]);
        entry.append(y);
        points.append(entry);
    }
    return points;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("np") = import("numpy");
    m.attr("find_peaks") = import_from("scipy.signal", "find_peaks");
    def(m, {"find_peak", {p("signal"), p("x_axis")}}, find_peak);
    def(m, {"find_peak_2d", {p("image"), p("x_axis"), p("y_axis")}}, find_peak_2d);
}

}  // namespace vm::mod::analysis::network_analysis
