// Tool function `rabi`: the Rabi drive-amplitude scan.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::rabi {

void exec(py::module_& m) {
    // The template keeps its own name, `rabi_in_group`, as the module variable that forward reads
    // on each call.
    layer::import_template(m, "rabi_in_group", "rabi_in_group");
    // qubits, drive_amp and width are forwarded as keywords; width defaults to 3e-08, and plot
    // stays here.
    layer::def_tool(m, "rabi",
                    {p("qubits").a(layer::list_of("str")), p("drive_amp"),
                     p("width").a(builtin("float")).d(py::float_(3e-08)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "rabi_in_group", {"qubits", "drive_amp", "width"});
}

}  // namespace vm::mod::task::orbel::tools::rabi
