// The L8 chip: the staggered lattice of 18 rows of 8 qubits.
#include "support/module.h"

namespace vm::mod::task::utils::layouts::L8 {

void exec(py::module_& m) {
    m.attr("square_lattice") = import_from("velmorath.task.utils.layouts.square_lattice", "square_lattice");
    def(m, {"layout", {}}, [](const Args& a) { return a.global("square_lattice")(18, 8, "A"); });
}

}  // namespace vm::mod::task::utils::layouts::L8
