// What every tool module of the executor front-end shares: the module set-up (numpy, os, the
// templates folder, `call_interface`), the sweep text of an array parameter, and one tool function
// made from a table row: its parameters, the template file it names, and the keywords it hands to
// `call_interface` in order.  Not a Python module of its own.
#pragma once

#include "support/module.h"

#include <string>
#include <vector>

namespace vm::mod::task::zuzar::tools::common {

// One parameter of a tool function; `dflt` empty means required, `annotation` empty means none.
struct ToolParam {
    std::string name;
    py::object dflt;
    py::object annotation;
};

// One keyword passed to `call_interface`: `keyword` = the parameter `param`, or its sweep text.
struct Pass {
    std::string keyword;
    std::string param;
    bool sweep = false;
};

struct ToolSpec {
    std::string name;
    std::string template_file;      // with its leading "/"
    std::vector<ToolParam> params;  // `plot` included, in signature order
    std::vector<std::string> sweeps;  // parameters turned into sweep texts first, in this order
    std::vector<Pass> passes;         // after `workflow` and `plot`
    const char* doc = nullptr;
};

// np, os, THIS_SCRIPT_DIR, TEMPLATES_DIR (CURRENT_WORK_DIR when it falls back to the working
// directory), call_interface: the module variables every tool module binds at import.
void setup(py::module_& m);

// The sweep text of an iterable of numbers: each element as the shortest text that reads back as
// the same float, joined by "," without blanks.
py::str sweep_text(py::handle values);

// Defines the tool function on the module.
void def_tool(py::module_& m, ToolSpec spec);

// Annotations used by the tools.
py::object list_of_str();
py::object array_or_floats(py::module_& m);

// The table row of the tool function `tool` (the modules `s21`/`spectrum` and `tool` share two).
ToolSpec tool_spec(py::module_& m, const std::string& tool);

}  // namespace vm::mod::task::zuzar::tools::common
