// Tool function `singleshot`: single-shot readout of states 0 and 1.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::singleshot {

void exec(py::module_& m) {
    // Binds `singleshot_template` and call_interface, both read again at call time by forward.
    layer::import_template(m, "singleshot_template", "singleshot_template");
    // qubits and stage (default 1) go to call_interface as keywords; plot is kept back.
    layer::def_tool(m, "singleshot",
                    {p("qubits").a(layer::list_of("str")), p("stage").a(builtin("int")).d(py::int_(1)),
                     p("plot").a(builtin("bool")).d(py::bool_(true))},
                    "singleshot_template", {"qubits", "stage"});
}

}  // namespace vm::mod::task::orbel::tools::singleshot
