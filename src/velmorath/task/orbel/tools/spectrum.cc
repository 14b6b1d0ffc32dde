// Tool function `spectrum`: qubit spectroscopy over drive frequency.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::spectrum {

void exec(py::module_& m) {
    // Imports the template `spectrum` bound as `spectrum_template`, the name forward looks up on
    // each call.
    layer::import_template(m, "spectrum", "spectrum_template");
    // Every parameter but plot is forwarded in the listed order; without caller values the
    // template gets drive_amp 0.5, duration 1e-07, from_idle and absolute true, signal
    // "population" and build_dependencies false.
    layer::def_tool(m, "spectrum",
                    {p("qubits").a(layer::list_of("str")), p("freq"),
                     p("drive_amp").a(builtin("float")).d(py::float_(0.5)),
                     p("duration").a(builtin("float")).d(py::float_(1e-07)),
                     p("from_idle").a(builtin("bool")).d(py::bool_(true)),
                     p("absolute").a(builtin("bool")).d(py::bool_(true)),
                     p("signal").a(builtin("str")).d(py::str("population")),
                     p("build_dependencies").a(builtin("bool")).d(py::bool_(false)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "spectrum_template",
                    {"qubits", "freq", "drive_amp", "duration", "from_idle", "absolute", "signal",
                     "build_dependencies"});
}

}  // namespace vm::mod::task::orbel::tools::spectrum
