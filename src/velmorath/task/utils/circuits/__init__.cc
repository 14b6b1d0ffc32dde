// The circuit builders of the main chip family: every public name of `relk_circuits`, and
// `create_circuit` of `base`.
#include "support/module.h"

namespace vm::mod::task::utils::circuits {

// `from <module> import *` for a module without an export list: every name not beginning with "_".
void import_public_names(py::module_& m, const char* module) {
    py::dict names = import(module).attr("__dict__");
    for (auto item : names) {
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        if (name.attr("startswith")("_").cast<bool>()) continue;
        m.attr(name) = item.second;
    }
}

void exec(py::module_& m) {
    import_public_names(m, "velmorath.task.utils.circuits.relk_circuits");
    m.attr("create_circuit") = import_from("velmorath.task.utils.circuits.base", "create_circuit");
}

}  // namespace vm::mod::task::utils::circuits
