// The configuration modules of the five architectures are one implementation: each module runs
// `build` on its own module object and so owns its classes, its `_NO_DEFAULT` sentinel and the gate
// cache of its `OrbelLocalConfig`.  The tavix family (tavix, tavix2) and the k family (k40, k52b,
// k67) differ only where their surfaces do.
#pragma once

#include "support/module.h"

namespace vm::mod::task::utils::arch::tavix::config {

enum class Family {
    // Server configuration that also makes new sections and gate records; the order flag is read
    // for any number of qubits.
    Tavix,
    // Timing instructions answer a record without reading the tree; the order flag is read for 2 to
    // 5 qubits only; `radeva.config._flattenDictIter` is taken as well.
    K,
};

void build(py::module_& m, Family family);

}  // namespace vm::mod::task::utils::arch::tavix::config
