// The command entry: `velmorath mcp [--host H] [--port P] [--path /p]` serves the MCP tools over
// HTTP; any other task name greets.  A limit setting the service cannot use, a missing workflow
// tree and Ctrl+C end the service as its start-up says (velmorath/task/mcp/service.h).
#include "support/module.h"
#include "support/pyops.h"
#include "velmorath/task/mcp/service.h"

namespace vm::mod::cli {

// Web pages may drive the service only from loopback origins, and from those the option
// `allowed_origins` lists (separated by commas or blanks).
void allow_origins(const py::object& mcp) {
    py::object get_config_value = import_from("velmorath.task.orbel.lib.config", "get_config_value");
    py::object listed = get_config_value("allowed_origins", builtin("str"), "mcp");
    if (listed.is_none()) return;
    py::list origins = listed.attr("replace")(",", " ").attr("split")();
    py::object given = optional_attr(mcp, "allowed_origins");
    py::list allowed = given ? py::list(given) : py::list();
    for (py::handle o : origins) allowed.append(o);
    mcp.attr("allowed_origins") = allowed;
}

void exec(py::module_& m) {
    m.attr("argparse") = import("argparse");
    m.attr("sys") = import("sys");

    def(m, {"get_mcp_config", {p("args").a(builtin("list")).d(py::none())}, R"(解析命令行参数)"},
        [](const Args& a) {
            py::object argparse = a.global("argparse");
            py::object parser = argparse.attr("ArgumentParser")(py::arg("description") = "FastAPI MCP Composition Service");
            parser.attr("add_argument")("--host", py::arg("type") = builtin("str"), py::arg("default") = "0.0.0.0");
            parser.attr("add_argument")("--port", py::arg("type") = builtin("int"), py::arg("default") = 8008);
            parser.attr("add_argument")("--path", py::arg("type") = builtin("str"), py::arg("default") = "/mcp");
            // argparse takes list(args) in one C call, which Ctrl+C cannot stop: an endless
            // iterable is taken here step by step instead.
            py::object args = a[0].is_none() ? py::object(py::none()) : py::object(pyops::as_list(a[0]));
            return parser.attr("parse_args")(args);
        });

    def(m, {"controller_main", {}}, [](const Args& a) {
        py::object sys = a.global("sys");
        py::list args = py::list(sys.attr("argv")[py::slice(1, std::nullopt, std::nullopt)]);
        if (args.empty()) {
            // Nothing to run: say how to call the command, like argparse does for a missing argument.
            pyprint("usage: velmorath TASK [OPTIONS]\n"
                    "  velmorath mcp [--host HOST] [--port PORT] [--path PATH]   serve the MCP tools over HTTP\n"
                    "velmorath: error: a task name is required",
                    py::arg("file") = sys.attr("stderr"));
            sys.attr("exit")(2);
            return py::none();
        }
        py::object task = args[0];
        if (py::str(task).equal(py::str("mcp")) && PyUnicode_CheckExact(task.ptr())) {
            pyprint("Starting MCP service...");
            py::list rest = py::list(args[py::slice(1, std::nullopt, std::nullopt)]);
            py::object config = a.global("get_mcp_config")(rest);
            task::mcp::service::run([&] {
                py::object mcp = import_from("velmorath.task.mcp.tools", "mcp");
                allow_origins(mcp);
                py::dict options;
                options["transport"] = "http";
                options["show_banner"] = false;
                options["host"] = config.attr("host");
                options["port"] = config.attr("port");
                options["path"] = config.attr("path");
                task::mcp::service::serve(mcp, options);
            });
            return py::none();
        }
        pyprint("Welcome to Velmorath!");
        return py::none();
    });
}

}  // namespace vm::mod::cli
