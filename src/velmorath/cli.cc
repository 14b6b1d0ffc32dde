// The command entry: `velmorath mcp [--host H] [--port P] [--path /p]` serves the MCP tools over
// HTTP; any other task name greets.
#include "support/module.h"

namespace vm::mod::cli {

constexpr const char* kNoWorkflowTree =
    "velmorath: the workflow tree (package 'utils') is not on the module search path; set the option "
    "`code` (environment variable ZUZAR_CODE, or `code` in zuzar.ini) to the folder that holds it";

// The tool service; a missing workflow tree, the one start-up failure a new user meets first, is
// said in one line with the option that mends it, and the command ends with status 1.
py::object import_service(const py::object& sys) {
    try {
        return import_from("velmorath.task.mcp.tools", "mcp");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object name = e.value().attr("name");
        bool tree = PyUnicode_Check(name.ptr()) &&
                    (name.equal(py::str("utils")) || py::bool_(name.attr("startswith")("utils.")));
        if (!tree) throw;
        pyprint(kNoWorkflowTree, py::arg("file") = sys.attr("stderr"));
        sys.attr("exit")(1);
        throw;
    }
}

// Web pages may drive the service only from loopback origins, and from those the option
// `allowed_origins` lists (separated by commas or blanks).
void allow_origins(const py::object& mcp) {
    py::object get_config_value = import_from("velmorath.task.orbel.lib.config", "get_config_value");
    py::object listed = get_config_value("allowed_origins", builtin("str"), "mcp");
    if (listed.is_none()) return;
    py::list origins = listed.attr("replace")(",", " ").attr("split")();
    py::list allowed = py::hasattr(mcp, "allowed_origins") ? py::list(mcp.attr("allowed_origins")) : py::list();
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
            return parser.attr("parse_args")(a[0]);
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
            py::object mcp = import_service(sys);
            allow_origins(mcp);
            mcp.attr("run")(py::arg("transport") = "http", py::arg("show_banner") = false,
                            py::arg("host") = config.attr("host"), py::arg("port") = config.attr("port"),
                            py::arg("path") = config.attr("path"));
            return py::none();
        }
        pyprint("Welcome to Velmorath!");
        return py::none();
    });
}

}  // namespace vm::mod::cli
