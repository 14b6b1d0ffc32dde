// Tool function `powershift`: resonator transmission against readout frequency and amplitude.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::powershift {

void exec(py::module_& m) {
    layer::import_template(m, "powershift", "powershift_template");
    layer::def_tool(m, "powershift",
                    {p("qubits").a(layer::list_of("str")), p("power"), p("freq"),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "powershift_template", {"qubits", "power", "freq"});
}

}  // namespace vm::mod::task::orbel::tools::powershift
