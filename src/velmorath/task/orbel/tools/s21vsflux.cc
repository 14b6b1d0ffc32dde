// Tool function `s21vsflux`: resonator transmission against readout frequency and flux bias.
// The scanned qubits are the template's `qubits` and `qubits_scan`; without readout qubits the
// scanned ones are read.
#include "velmorath/task/orbel/tools/tool_layer.h"

namespace vm::mod::task::orbel::tools::s21vsflux {

void exec(py::module_& m) {
    layer::import_template(m, "S21vsflux_scan", "S21vsflux_scan");
    def(m,
        {"s21vsflux",
         {p("qubits_scan").a(layer::list_of("str")), p("qubits_read").a(layer::list_of("str")).d(py::none()),
          p("freq").a(builtin("list")).d(py::none()), p("read_bias").a(builtin("list")).d(py::none()),
          p("plot").a(builtin("bool")).d(py::bool_(true))}},
        [](const Args& a) {
            py::object scan = a[0];
            // Nothing could stand in for the scanned qubits (they would also become the readout
            // qubits): refuse before any template variable changes.
            if (scan.is_none())
                throw py::type_error("s21vsflux() needs qubits_scan, a list of qubit names, not None");
            py::object read = a[1].is_none() ? scan : a[1];
            py::dict kw;
            kw["qubits"] = scan;
            kw["qubits_read"] = read;
            kw["qubits_scan"] = scan;
            kw["freq"] = a[2];
            kw["read_bias"] = a[3];
            return layer::forward(a, "S21vsflux_scan", kw);
        });
}

}  // namespace vm::mod::task::orbel::tools::s21vsflux
