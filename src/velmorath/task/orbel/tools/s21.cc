// Tool function `s21`: the resonator transmission scan.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::s21 {

void exec(py::module_& m) {
    // The template is bound under its own name, `S21_template`, which forward reads at call time.
    layer::import_template(m, "S21_template", "S21_template");
    // plot alone has a default and no annotation; the four scan parameters, qubits_use through
    // sample_num, are forwarded unchanged under their own names.
    layer::def_tool(m, "s21",
                    {p("qubits_use").a(layer::list_of("str")), p("frequency_start").a(builtin("float")),
                     p("frequency_end").a(builtin("float")), p("sample_num").a(builtin("int")),
                     p("plot").d(py::bool_(true))},
                    "S21_template", {"qubits_use", "frequency_start", "frequency_end", "sample_num"});
}

}  // namespace vm::mod::task::orbel::tools::s21
