// Tool function `drag`: the DRAG coefficient scan.  Without a pulse pair it sweeps both block
// forms, [0, 1], as a list of its own on every call (the template may keep what it is given).
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::drag {

void exec(py::module_& m) {
    layer::import_template(m, "allxy_drag", "allxy_drag");
    def(m,
        {"drag",
         {p("qubits").a(layer::list_of("str")), p("lamb"), p("stage").a(builtin("int")).d(py::int_(1)),
          p("N_repeat").a(builtin("int")).d(py::int_(1)), p("pulsePair").a(builtin("list")).d(py::none()),
          p("plot").a(builtin("bool")).d(py::bool_(true))}},
        [](const Args& a) {
            py::object pulse_pair = a[4];
            if (pulse_pair.is_none()) {
                py::list fresh;
                fresh.append(py::int_(0));
                fresh.append(py::int_(1));
                pulse_pair = fresh;
            }
            py::dict kw;
            kw["qubits"] = a[0];
            kw["stage"] = a[2];
            kw["N_repeat"] = a[3];
            kw["pulsePair"] = pulse_pair;
            kw["lamb"] = a[1];
            return layer::forward(a, "allxy_drag", kw);
        });
}

}  // namespace vm::mod::task::orbel::tools::drag
