// Tool function `t1`: the energy-relaxation delay scan.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::t1 {

void exec(py::module_& m) {
    // Imports the template `t1_1d` bound as `t1_1d_template`, which forward reads on every call.
    layer::import_template(m, "t1_1d", "t1_1d_template");
    // Only qubits and delay are forwarded; plot defaults to true and stays here.
    layer::def_tool(m, "t1",
                    {p("qubits").a(layer::list_of("str")), p("delay"),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "t1_1d_template", {"qubits", "delay"});
}

}  // namespace vm::mod::task::orbel::tools::t1
