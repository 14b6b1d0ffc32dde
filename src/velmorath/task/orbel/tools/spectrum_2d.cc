// Tool function `spectrum_2d`: qubit spectroscopy over drive frequency and Z bias.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::spectrum_2d {

void exec(py::module_& m) {
    // Imports the template `spectrum_2d` bound as `spectrum_2d_template`, read at call time.
    layer::import_template(m, "spectrum_2d", "spectrum_2d_template");
    // Unlike spectrum, drive_amp and duration have no default and precede freq and bias, and
    // from_idle defaults to false; all seven but plot are forwarded.
    layer::def_tool(m, "spectrum_2d",
                    {p("qubits").a(layer::list_of("str")), p("drive_amp").a(builtin("float")),
                     p("duration").a(builtin("float")), p("freq"), p("bias"),
                     p("from_idle").a(builtin("bool")).d(py::bool_(false)),
                     p("absolute").a(builtin("bool")).d(py::bool_(true)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "spectrum_2d_template",
                    {"qubits", "drive_amp", "duration", "freq", "bias", "from_idle", "absolute"});
}

}  // namespace vm::mod::task::orbel::tools::spectrum_2d
