// A configuration API (the registry's five functions) over the measurement server's configuration
// tree.  Naming this module in the option `api` makes every Registry work on the server.
//
// Every function logs in again before its calls: the client keeps no session that these functions
// could rely on between calls.  The client object is read from this module at call time, so a
// replaced `s` takes effect at once.
#include "support/module.h"
#include "support/pyops.h"

namespace vm::mod::task::utils::config_api {

void exec(py::module_& m) {
    m.attr("s") = import_from("orbel.app", "s");

    def(m, {"query_config", {p("name")}}, [](const Args& a) {
        py::object s = a.global("s");
        s.attr("login")();
        return s.attr("query")(a[0]);
    });

    def(m, {"update_config", {p("params")}}, [](const Args& a) {
        py::object s = a.global("s");
        s.attr("login")();
        // A dotted key lies below a top-level entry and is set in place; a plain key is a whole
        // top-level entry (a qubit's record, say) and is created as such.
        for (py::handle item : a[0].attr("items")()) {
            // `for key, value in params.items()`: an item that is no pair is the unpacking error.
            auto [key, value] = pyops::unpack2(item);
            int dotted = PySequence_Contains(key.ptr(), py::str(".").ptr());
            if (dotted < 0) throw py::error_already_set();
            if (dotted)
                s.attr("update")(key, value);
            else
                s.attr("ss")().attr("create")(key, value);
        }
        return py::none();
    });

    def(m, {"export_config", {}}, [](const Args& a) {
        py::object s = a.global("s");
        s.attr("login")();
        py::object tasks = s.attr("lookup")();
        py::object tid;
        try {
            tid = tasks.attr("iloc")[py::int_(0)][py::str("tid")];
        } catch (py::error_already_set& e) {
            // The export is the configuration recorded for the newest task: with no task there is
            // none, which deserves a plainer message than the indexer's.
            if (!e.matches(PyExc_IndexError)) throw;
            py::raise_from(e, PyExc_IndexError,
                           "the measurement server has no task yet, so it has no recorded configuration to export");
            throw py::error_already_set();
        }
        return s.attr("snapshot")(tid);
    });

    def(m, {"clear_config", {}}, [](const Args& a) {
        py::object s = a.global("s");
        s.attr("login")();
        s.attr("ss")().attr("clear")();
        return py::none();
    });

    def(m, {"delete_config", {p("name")}}, [](const Args& a) {
        py::object s = a.global("s");
        s.attr("login")();
        s.attr("delete")(a[0]);
        return py::none();
    });
}

}  // namespace vm::mod::task::utils::config_api
