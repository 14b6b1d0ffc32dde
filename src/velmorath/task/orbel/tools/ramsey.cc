// Tool function `ramsey`: the Ramsey measurement of the qubit frequency.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::ramsey {

void exec(py::module_& m) {
    // Binds `ramsey_template` and call_interface as module variables; forward reads both again on
    // every call.
    layer::import_template(m, "ramsey_template", "ramsey_template");
    // Keywords follow the list order, not the parameter order: qubits, stage, delta, delay, scale;
    // stage defaults to 1 and scale to 10, and plot is not forwarded.
    layer::def_tool(m, "ramsey",
                    {p("qubits").a(layer::list_of("str")), p("delta").a(builtin("float")),
                     p("delay").a(builtin("float")), p("stage").a(builtin("int")).d(py::int_(1)),
                     p("scale").a(builtin("int")).d(py::int_(10)), p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "ramsey_template", {"qubits", "stage", "delta", "delay", "scale"});
}

}  // namespace vm::mod::task::orbel::tools::ramsey
