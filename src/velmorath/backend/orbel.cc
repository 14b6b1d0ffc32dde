// The driver system of the measurement server: every operation goes to the client package's one
// process-wide client object, so all instances share its connection and hold none of their own.
// The client object and `get_data_by_rid` are read from this module when a call is made, so a
// script that replaces either here redirects the calls that follow.
#include "support/module.h"

namespace vm::mod::backend::orbel {

py::object construct(const Args& a) {
    py::object self = a[0];
    py::object base = a.global("DriverSystem");
    py::tuple head = py::make_tuple(self, a[1], a[2], a[3]);
    py::object init = base.attr("__init__");
    py::object args = py::reinterpret_steal<py::object>(PySequence_Concat(head.ptr(), a.raw(4)));
    if (!args) throw py::error_already_set();
    if (!PyObject_Call(init.ptr(), args.ptr(), a.raw(5))) throw py::error_already_set();
    // Set only now: the `init` hook runs before the client object is attached.
    self.attr("connet_super") = a.global("s");
    return py::none();
}

void exec(py::module_& m) {
    m.attr("DriverSystem") = import_from("velmorath.backend.base", "DriverSystem");
    m.attr("s") = import_from("orbel.app", "s");
    m.attr("get_data_by_rid") = import_from("orbel.app", "get_data_by_rid");

    py::object str = builtin("str");
    m.attr("OrbelDriverSystem") =
        new_class(m, "OrbelDriverSystem", py::make_tuple(m.attr("DriverSystem")), [&](ClassBody& c) {
            c.def({"__init__",
                   {p("self"), p("user_name").a(str).d("tavix"), p("password").a(str).d(py::none()),
                    p("system_name").a(str).d("Orbel"), var_args("args"), var_kwargs("kwargs")}},
                  construct);
            c.def({"login", {p("self")}}, [](const Args& a) {
                a[0].attr("connet_super").attr("login")(a[0].attr("user_name"));
                return py::none();
            });
            c.def({"open", {p("self")}}, [](const Args& a) {
                a[0].attr("connet_super").attr("start")();
                return py::none();
            });
            c.def({"start", {p("self")}}, [](const Args& a) {
                a[0].attr("login")();
                a[0].attr("open")();
                return py::none();
            });
            c.def({"read", {p("self"), p("name").a(str)}},
                  [](const Args& a) { return a[0].attr("connet_super").attr("read")(a[1]); });
            c.def({"write", {p("self"), p("name").a(str), p("value")}},
                  [](const Args& a) { return a[0].attr("connet_super").attr("write")(a[1], a[2]); });
            c.def({"query", {p("self"), p("name").a(str)}},
                  [](const Args& a) { return a[0].attr("connet_super").attr("query")(a[1]); });
            c.def({"update", {p("self"), p("name").a(str), p("value")}},
                  [](const Args& a) { return a[0].attr("connet_super").attr("update")(a[1], a[2]); });
            c.def({"get_data_by_rid", {p("self"), p("rid")}},
                  [](const Args& a) { return a.global("get_data_by_rid")(a[1]); });
        });
}

}  // namespace vm::mod::backend::orbel
