// Tool function `delta`: the detuning optimisation of the R gate.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::delta {

void exec(py::module_& m) {
    layer::import_template(m, "opt_delta", "opt_delta_template");
    layer::def_tool(m, "delta",
                    {p("qubits").a(layer::list_of("str")), p("stage").a(builtin("int")).d(py::int_(1)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "opt_delta_template", {"qubits", "stage"});
}

}  // namespace vm::mod::task::orbel::tools::delta
