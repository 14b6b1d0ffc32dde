// What the twelve tool modules share: their two imports and the call that hands a tool's
// parameters to `call_interface`.  Both names are module variables read at call time, so a
// replaced template module (or `call_interface`) is the one that runs.
#pragma once

#include "support/module.h"

#include <string>
#include <utility>
#include <vector>

namespace vm::mod::task::orbel::tools::layer {

// The statements every tool module begins with:
//   from velmorath.task.orbel.base import call_interface
//   from velmorath.task.orbel.templates import <template> [as <bound_as>]
inline void import_template(py::module_& m, const char* template_name, const char* bound_as) {
    m.attr("call_interface") = import_from("velmorath.task.orbel.base", "call_interface");
    m.attr(bound_as) = import_from("velmorath.task.orbel.templates", template_name);
}

// `list[<item>]`, the annotation of a list parameter.
inline py::object list_of(const char* item) { return builtin("list")[builtin(item)]; }

// call_interface(workflow=<template>, **keywords), both names looked up in the module now.
inline py::object forward(const Args& a, const char* template_var, const py::dict& keywords) {
    py::dict kwargs;
    kwargs["workflow"] = a.global(template_var);
    for (auto item : keywords) kwargs[item.first] = item.second;
    return a.global("call_interface")(**kwargs);
}

// Defines the tool function `name`: it hands the parameters named in `keywords`, in that order and
// unchanged, to `call_interface` together with the template module bound as `template_var`.
inline void def_tool(py::module_& m, const char* name, std::vector<Param> params, const char* template_var,
                     const std::vector<std::string>& keywords) {
    std::vector<std::pair<py::object, std::size_t>> slots;
    for (const std::string& kw : keywords)
        for (std::size_t i = 0; i < params.size(); ++i)
            if (params[i].name == kw) slots.emplace_back(py::str(kw), i);
    std::string var = template_var;
    def(m, {name, std::move(params)}, [slots, var](const Args& a) {
        py::dict kw;
        for (const auto& [key, index] : slots) kw[key] = a[index];
        return forward(a, var.c_str(), kw);
    });
}

}  // namespace vm::mod::task::orbel::tools::layer
