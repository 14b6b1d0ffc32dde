// The one table of the package's modules: dotted name, kind, and the function that executes it.
#pragma once

#include "support/module.h"

#include <span>
#include <string_view>

namespace vm {

enum class ModKind : unsigned char { Package, Namespace, Module };

struct ModuleEntry {
    std::string_view name;
    ModKind kind;
    ExecFn exec;  // nullptr for namespace packages: they run nothing
};

std::span<const ModuleEntry> module_table();
const ModuleEntry* find_module(std::string_view name);

}  // namespace vm
