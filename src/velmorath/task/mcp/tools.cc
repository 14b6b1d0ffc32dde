// The MCP face of the package: the service object `mcp`, built from "tools.yaml", with `info`
// and one tool per experiment.  An experiment tool silences standard output, runs its tool
// function and answers the record id as text.  Served over HTTP by `velmorath mcp`; run as the
// main program it serves over standard input/output and logs to "mcp_server.log".
//
// Experiment tools run one at a time: the framework runs each call in a worker thread, and a
// call replaces process-wide state (sys.stdout, the template's module variables, the restore
// lists of the client's Recipe class), so overlapping calls would silence each other's output
// for good and submit each other's parameters.  One lock per service covers silencing and call.
#include "support/generator.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vm::mod::task::mcp::tools {

// suppress_stdout's body: the null device is standard output while the `with` block runs.  The
// file opened here is the one closed afterwards, whatever sys.stdout has become meanwhile, and
// the kept object is put back even when the block raised.
PyGen<> suppress_stdout_body() {
    py::object sys = import("sys");
    py::object kept = sys.attr("stdout");
    py::object devnull = builtin("open")(import("os").attr("devnull"), "w");
    sys.attr("stdout") = devnull;
    try {
        co_yield py::none();
    } catch (py::error_already_set&) {
        sys.attr("stdout") = kept;
        devnull.attr("close")();
        throw;
    }
    sys.attr("stdout") = kept;
    devnull.attr("close")();
}

// `with cm: return body()`, with the statement's semantics: __exit__ sees the error and may
// swallow it (the answer is then None).
py::object run_with(const py::object& cm, const std::function<py::object()>& body) {
    py::object exit = cm.attr("__exit__");
    cm.attr("__enter__")();
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        py::object swallowed = exit(e.type(), e.value(), trace);
        if (!py::bool_(swallowed)) throw;
        return py::none();
    } catch (...) {
        exit(py::none(), py::none(), py::none());
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

// One parameter of an MCP tool and the keyword under which the tool function receives it.
struct ToolParam {
    Param param;
    const char* keyword;
};

// Registers an experiment tool: `name(<params>)` calls the tool function bound as `target` with
// every parameter by keyword and plot=True, under the lock and with standard output silenced,
// and answers str() of the record id.
void def_experiment_tool(py::module_& m, const py::object& lock, const char* name, const char* target,
                         std::vector<ToolParam> tool_params) {
    std::vector<Param> params;
    std::vector<py::object> keywords;
    for (ToolParam& tp : tool_params) {
        keywords.emplace_back(py::str(tp.keyword));
        params.push_back(std::move(tp.param));
    }
    std::string target_name = target;
    Impl impl = [lock, keywords, target_name](const Args& a) -> py::object {
        py::dict kw;
        for (std::size_t i = 0; i < keywords.size(); ++i) kw[keywords[i]] = a[i];
        kw["plot"] = py::bool_(true);
        py::object tool_function = a.global(target_name.c_str());
        py::object suppress = a.global("suppress_stdout");
        py::object result =
            run_with(lock, [&] { return run_with(suppress(), [&] { return tool_function(**kw); }); });
        return py::str(result);
    };
    py::object fn = make_function({name, std::move(params)}, std::move(impl), m.attr("__dict__"));
    m.attr(name) = m.attr("mcp").attr("tool")(fn);
}

void build(py::module_& m) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    m.attr("contextmanager") = import_from("contextlib", "contextmanager");
    m.attr("BaseModel") = import_from("pydantic", "BaseModel");
    m.attr("Field") = import_from("pydantic", "Field");
    m.attr("YAMLMCP") = import_from("kelvamcp", "YAMLMCP");

    // The tool layer, and with it every experiment template, loads with the first of these.
    for (const char* name : {"s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot",
                             "drag", "opt_pipulse", "powershift", "delta"}) {
        std::string bound = std::string("orbel_") + name;
        m.attr(bound.c_str()) = import_from("velmorath.task.orbel.tools", name);
    }

    m.attr("resources") = import_from("importlib", "resources");
    m.attr("yaml_path") = m.attr("resources").attr("files")("velmorath.task.mcp") / py::str("tools.yaml");
    m.attr("mcp") = m.attr("YAMLMCP")(py::arg("yaml_path") = m.attr("yaml_path"));

    def_generator(m, {"suppress_stdout", {}, R"(上下文管理器：临时抑制stdout输出)"}, suppress_stdout_body);
    m.attr("suppress_stdout") = m.attr("contextmanager")(m.attr("suppress_stdout"));

    py::object lock = import("threading").attr("Lock")();
    py::object list_ = builtin("list"), str_ = builtin("str"), float_ = builtin("float"), int_ = builtin("int"),
               bool_ = builtin("bool");
    py::object list_str = list_[str_], list_float = list_[float_], list_int = list_[int_];
    auto qubits = [&](const char* first, const char* second) {
        py::list names;
        names.append(py::str(first));
        names.append(py::str(second));
        return p("qubits").a(list_str).d(names);
    };
    auto pair = [](py::object a, py::object b) {
        py::list out;
        out.append(std::move(a));
        out.append(std::move(b));
        return out;
    };
    auto freq_range = [&] { return pair(py::float_(-100000000.0), py::float_(100000000.0)); };

    def(m, {"info", {p("name").a(str_)}, nullptr, "", str_},
        [](const Args& a) { return py::str("Hello, ") + py::str(a[0]); });
    m.attr("info") = m.attr("mcp").attr("tool")(m.attr("info"));

    {
        py::list names;
        names.append(py::str("Q0"));
        names.append(py::str("Q1"));
        def_experiment_tool(m, lock, "s21", "orbel_s21",
                            {{p("qubits_use").a(list_str).d(names), "qubits_use"},
                             {p("frequency_start").a(float_).d(py::float_(-40000000.0)), "frequency_start"},
                             {p("frequency_end").a(float_).d(py::float_(40000000.0)), "frequency_end"},
                             {p("frequency_sample_num").a(int_).d(py::int_(101)), "sample_num"}});
    }
    def_experiment_tool(m, lock, "rabi", "orbel_rabi",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(list_float).d(pair(py::float_(0.01), py::float_(0.1))), "drive_amp"},
                         {p("width").a(float_).d(py::float_(3e-08)), "width"}});
    def_experiment_tool(m, lock, "ramsey", "orbel_ramsey",
                        {{qubits("Q0", "Q2"), "qubits"},
                         {p("delta").a(float_).d(py::float_(20000000.0)), "delta"},
                         {p("delay").a(float_).d(py::float_(1e-05)), "delay"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("scale").a(int_).d(py::int_(15)), "scale"}});
    def_experiment_tool(m, lock, "t1", "orbel_t1",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("delay").a(list_float).d(pair(py::int_(0), py::float_(0.0001))), "delay"}});
    def_experiment_tool(m, lock, "spectrum", "orbel_spectrum",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("from_idle").a(bool_).d(py::bool_(true)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"},
                         {p("signal").a(str_).d(py::str("population")), "signal"},
                         {p("build_dependencies").a(bool_).d(py::bool_(false)), "build_dependencies"}});
    def_experiment_tool(m, lock, "spectrum_2d", "orbel_spectrum_2d",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("drive_amp").a(float_).d(py::float_(0.5)), "drive_amp"},
                         {p("duration").a(float_).d(py::float_(1e-07)), "duration"},
                         {p("freq").a(list_float).d(freq_range()), "freq"},
                         {p("bias").a(list_float).d(pair(py::float_(-0.1), py::float_(0.1))), "bias"},
                         {p("from_idle").a(bool_).d(py::bool_(false)), "from_idle"},
                         {p("absolute").a(bool_).d(py::bool_(true)), "absolute"}});
    {
        py::list scan;
        scan.append(py::str("Q0"));
        scan.append(py::str("Q1"));
        def_experiment_tool(m, lock, "s21vsflux", "orbel_s21vsflux",
                            {{p("qubits_scan").a(list_str).d(scan), "qubits_scan"},
                             {p("qubits_read").a(list_str).d(py::none()), "qubits_read"},
                             {p("freq").a(list_float).d(py::none()), "freq"},
                             {p("read_bias").a(list_float).d(py::none()), "read_bias"}});
    }
    def_experiment_tool(m, lock, "singleshot", "orbel_singleshot",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, "drag", "orbel_drag",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("lamb").a(list_float).d(pair(py::float_(-0.5), py::float_(0.5))), "lamb"},
                         {p("stage").a(int_).d(py::int_(1)), "stage"},
                         {p("N_repeat").a(int_).d(py::int_(1)), "N_repeat"},
                         {p("pulsePair").a(list_int).d(pair(py::int_(0), py::int_(1))), "pulsePair"}});
    def_experiment_tool(m, lock, "opt_pipulse", "orbel_opt_pipulse",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
    def_experiment_tool(m, lock, "powershift", "orbel_powershift",
                        {{qubits("Q0", "Q1"), "qubits"},
                         {p("power").a(list_float).d(pair(py::int_(-20), py::int_(0))), "power"},
                         {p("freq").a(list_float).d(freq_range()), "freq"}});
    def_experiment_tool(m, lock, "delta", "orbel_delta",
                        {{qubits("Q0", "Q1"), "qubits"}, {p("stage").a(int_).d(py::int_(1)), "stage"}});
}

void serve_stdio(py::module_& m) {
    m.attr("logging") = import("logging");
    py::object logging = m.attr("logging");
    logging.attr("basicConfig")(py::arg("filename") = "mcp_server.log", py::arg("level") = logging.attr("INFO"),
                                py::arg("format") = "%(asctime)s - %(levelname)s - %(message)s");
    logging.attr("info")("启动MCP服务...");
    m.attr("mcp").attr("run")(py::arg("transport") = "stdio");
}

void exec(py::module_& m) {
    bool as_main = py::str(m.attr("__name__")).equal(py::str("__main__"));
    if (!as_main) {
        build(m);
        return;
    }
    // On standard input/output the wire is standard output: what the templates print while they
    // load ("drag 1", ...) goes to standard error instead.
    py::object sys = import("sys");
    py::object kept = sys.attr("stdout");
    sys.attr("stdout") = sys.attr("stderr");
    try {
        build(m);
    } catch (...) {
        sys.attr("stdout") = kept;
        throw;
    }
    sys.attr("stdout") = kept;
    serve_stdio(m);
}

}  // namespace vm::mod::task::mcp::tools
