// The five architecture packages are one implementation: each wraps its own `code`, `config` and
// `data` modules into one `Architecture` object, its attribute `arch`.
#pragma once

#include "support/module.h"

namespace vm::mod::task::utils::arch::tavix {

struct PackageSpec {
    const char* name;           // the architecture name, the last part of the package name
    bool imports_register;      // also takes `register_arch` from the compiler (never calls it)
    bool config_first;          // imports `config` before `code` and `data`
};

void build_package(py::module_& m, const PackageSpec& spec);

}  // namespace vm::mod::task::utils::arch::tavix
