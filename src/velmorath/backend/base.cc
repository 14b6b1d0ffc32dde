// The driver-system base: an account name, a password and a system name, and three hooks that a
// concrete driver system overrides.  It declares no abstract operation, so it can be made as is.
#include "support/module.h"

namespace vm::mod::backend::base {

py::object construct(const Args& a) {
    py::object self = a[0];
    self.attr("user_name") = a[1];
    self.attr("password") = a[2];
    self.attr("system_name") = a[3];
    // Through the object, so a subclass's hook runs; further arguments are accepted and dropped.
    self.attr("init")();
    return py::none();
}

py::object hook(const Args&) { return py::none(); }

void exec(py::module_& m) {
    m.attr("ABC") = import_from("abc", "ABC");
    py::object str = builtin("str");
    m.attr("DriverSystem") = new_class(m, "DriverSystem", py::make_tuple(m.attr("ABC")), [&](ClassBody& c) {
        c.def({"__init__",
               {p("self"), p("user_name").a(str).d("tavix"), p("password").a(str).d(py::none()),
                p("system_name").a(str).d("Orbel"), var_args("args"), var_kwargs("kwargs")}},
              construct);
        c.def({"init", {p("self")}}, hook);
        c.def({"login", {p("self")}}, hook);
        c.def({"start", {p("self")}}, hook);
    });
}

}  // namespace vm::mod::backend::base
