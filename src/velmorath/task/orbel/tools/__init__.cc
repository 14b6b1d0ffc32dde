// The tool layer: one tool function per experiment, loaded in this order (the templates load
// with them, and their import-time effects happen in the same order).  The package exposes the
// functions, not the modules, under the modules' names.
#include "support/module.h"

namespace vm::mod::task::orbel::tools {

void exec(py::module_& m) {
    for (const char* name : {"s21", "drag", "delta", "opt_pipulse", "rabi", "ramsey", "s21vsflux", "singleshot",
                             "spectrum_2d", "spectrum", "t1", "powershift"}) {
        // from .<name> import <name>
        std::string full = std::string("velmorath.task.orbel.tools.") + name;
        py::module_ tool_module = import(full.c_str());
        m.attr(name) = tool_module.attr(name);
    }
}

}  // namespace vm::mod::task::orbel::tools
