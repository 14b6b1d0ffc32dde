// Tool function `opt_pipulse`: the pi-pulse amplitude optimisation.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::opt_pipulse {

void exec(py::module_& m) {
    // Binds call_interface and the template `opt_pipulse` as `opt_pipulse_template`; both are
    // looked up again on every call, so rebinding either changes what runs.
    layer::import_template(m, "opt_pipulse", "opt_pipulse_template");
    // Only qubits and stage reach call_interface; plot is accepted but not forwarded.
    layer::def_tool(m, "opt_pipulse",
                    {p("qubits").a(layer::list_of("str")), p("stage").a(builtin("int")).d(py::int_(1)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "opt_pipulse_template", {"qubits", "stage"});
}

}  // namespace vm::mod::task::orbel::tools::opt_pipulse
