// Command and result assembly of an architecture not built yet: the module imports, and its
// function says which module it is when called.
#pragma once

#include "support/module.h"

#include <string>

namespace vm::mod::task::utils::arch::placeholder {

inline void define_code(py::module_& m) {
    def(m, {"assembly_code", {p("code"), p("context").d(py::none())}}, [](const Args& a) -> py::object {
        std::string name = py::str(a.global("__name__")).cast<std::string>();
        PyErr_Format(PyExc_NotImplementedError, "%s.assembly_code is not built yet", name.c_str());
        throw py::error_already_set();
    });
}

inline void define_data(py::module_& m) {
    def(m, {"assembly_data", {p("raw_data"), p("dataMap")}}, [](const Args& a) -> py::object {
        std::string name = py::str(a.global("__name__")).cast<std::string>();
        PyErr_Format(PyExc_NotImplementedError, "%s.assembly_data is not built yet", name.c_str());
        throw py::error_already_set();
    });
}

}  // namespace vm::mod::task::utils::arch::placeholder
