/*
 * Turns a table of experiment specifications into Python tool functions that each call a workflow
 * template. `setup` gives a tool module numpy, the templates folder and `call_interface`, and must
 * run before `def_tool`, whose function reads `TEMPLATES_DIR` and `call_interface` from the module
 * at call time. `tool_spec` picks a spec factory by name. `def_tool` compiles that spec into a
 * plan of parameter slots. On each call, the plan turns the sweep parameters into comma-joined
 * float texts, builds the template path, and passes `workflow`, `plot` and the spec's keywords to
 * `call_interface`.
 */
#include "velmorath/task/zuzar/tools/tool_common.h"
#include "velmorath/task/zuzar/text.h"

#include "support/pyops.h"

#include <memory>

namespace vm::mod::task::zuzar::tools::common {
namespace {

// Borrows a static type object as a Python object.
py::object type_object(PyTypeObject* t) { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)); }

// A number that float() takes as a number (not a text or bytes that float() would parse).
bool is_number(PyObject* x) {
    // Text and bytes are refused even though float() parses them, so "1.5" in a sweep is an error
    // rather than 1.5. Anything with float or index conversion counts as a number, bool included,
    // so True becomes 1.0.
    if (PyUnicode_Check(x) || PyBytes_Check(x) || PyByteArray_Check(x)) return false;
    PyNumberMethods* nb = Py_TYPE(x)->tp_as_number;
    return nb && (nb->nb_float || nb->nb_index);
}

py::object bool_t() { return type_object(&PyBool_Type); }
py::object int_t() { return type_object(&PyLong_Type); }
py::object float_t() { return type_object(&PyFloat_Type); }

}  // namespace

void setup(py::module_& m) {
    m.attr("np") = import("numpy");
    m.attr("os") = import("os");
    py::object path = m.attr("os").attr("path");
    // The package folder of these modules (they are served from the extension, without a file of
    // their own): <package folder>/task/zuzar/tools.
    py::object pkgdir = py::list(import("velmorath").attr("__path__"))[0];
    m.attr("THIS_SCRIPT_DIR") = path.attr("join")(path.attr("abspath")(pkgdir), "task", "zuzar", "tools");
    m.attr("TEMPLATES_DIR") = path.attr("join")(m.attr("THIS_SCRIPT_DIR"), "templates");
    // When the package has no templates folder, the fallback is <working directory>/templates,
    // taken when setup runs, so a later change of directory does not move it. `CURRENT_WORK_DIR`
    // is set only in this case.
    if (!path.attr("exists")(m.attr("TEMPLATES_DIR")).cast<bool>()) {
        m.attr("CURRENT_WORK_DIR") = m.attr("os").attr("getcwd")();
        m.attr("TEMPLATES_DIR") = path.attr("join")(m.attr("CURRENT_WORK_DIR"), "templates");
    }
    m.attr("call_interface") = import_from("velmorath.task.zuzar.base", "call_interface");
}

// Joins the values as float repr texts, with commas. For example, [1, 2.5, 1e-5] gives
// "1.0,2.5,1e-05", and an empty sequence gives "".
py::str sweep_text(py::handle values) {
    std::string out;
    bool first = true;
    // The caller's values, which may never end: Ctrl+C is answered on the way.
    pyops::for_each(values, [&](py::object x) {
        py::object as_float;
        if (PyFloat_CheckExact(x.ptr())) {
            as_float = x;
        } else if (is_number(x.ptr())) {
            as_float = py::reinterpret_steal<py::object>(PyNumber_Float(x.ptr()));
            if (!as_float) throw py::error_already_set();
        } else {
            // Not a number: the error a number format gives for it (ValueError for text,
            // TypeError for None and other objects).
            builtin("format")(x, ".2e");
            PyErr_Format(PyExc_TypeError, "sweep values must be numbers, not %s", Py_TYPE(x.ptr())->tp_name);
            throw py::error_already_set();
        }
        // float repr: the shortest text that reads back as the same float
        std::unique_ptr<char, void (*)(void*)> text(
            PyOS_double_to_string(PyFloat_AS_DOUBLE(as_float.ptr()), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr), PyMem_Free);
        if (!text) throw py::error_already_set();
        if (!first) out += ',';
        out += text.get();  // running out of memory here is MemoryError, the text freed
        first = false;
    });
    return py::str(out);
}

// Parameters are built in spec order, so the slot of a parameter is its index into the call's
// Args. An unknown parameter name in the spec is a logic_error at definition time. The plan is
// shared with the closure so that it lives as long as the function does.
void def_tool(py::module_& m, ToolSpec spec) {
    std::vector<Param> params;
    for (const ToolParam& tp : spec.params) {
        Param param(tp.name);
        param.dflt = tp.dflt;
        param.annotation = tp.annotation;
        params.push_back(std::move(param));
    }
    // Slot of each parameter by name, for the passes.
    auto slot = [&](const std::string& name) -> std::size_t {
        for (std::size_t i = 0; i < spec.params.size(); ++i)
            if (spec.params[i].name == name) return i;
        throw std::logic_error("tool " + spec.name + " has no parameter " + name);
    };
    struct Plan {
        std::string template_file;
        std::vector<std::size_t> sweeps;
        // A slot of -1 - i means the text of sweep i. For example, for powershift, sweeps power
        // (slot 1) and frequency (slot 2) give passes qubits→0, power→-1 and freq→-2.
        std::vector<std::pair<py::object, std::ptrdiff_t>> passes;  // keyword, slot (-1 - i: sweep i)
        std::size_t plot;
    };
    auto plan = std::make_shared<Plan>();
    plan->template_file = spec.template_file;
    plan->plot = slot("plot");
    for (const std::string& s : spec.sweeps) plan->sweeps.push_back(slot(s));
    for (const Pass& pass : spec.passes) {
        // A pass with no parameter name takes the parameter that has its keyword's name.
        std::ptrdiff_t where = std::ptrdiff_t(slot(pass.param.empty() ? pass.keyword : pass.param));
        if (pass.sweep) {
            std::ptrdiff_t i = 0;
            for (; i < std::ptrdiff_t(plan->sweeps.size()); ++i)
                if (std::ptrdiff_t(plan->sweeps[i]) == where) break;
            where = -1 - i;
        }
        plan->passes.emplace_back(py::str(pass.keyword), where);
    }
    def(m, {spec.name, std::move(params), spec.doc}, [plan](const Args& a) -> py::object {
        std::vector<py::str> texts;
        // All sweep texts are built first, so a bad sweep value raises before `call_interface` is
        // reached.
        for (std::size_t s : plan->sweeps) texts.push_back(sweep_text(a[s]));
        // Each template_file begins with "/". For example, TEMPLATES_DIR "/x/templates" gives
        // "/x/templates/ramsey_template.py".
        py::str workflow = text::cat(text::format(a.global("TEMPLATES_DIR")), plan->template_file);
        py::dict kwargs;
        kwargs["workflow"] = workflow;
        kwargs["plot"] = a[plan->plot];
        for (auto& [keyword, where] : plan->passes)
            kwargs[keyword] = where >= 0 ? a[std::size_t(where)] : py::object(texts[std::size_t(-1 - where)]);
        // `workflow` and `plot` are always passed, next to the spec's keywords.
        return a.global("call_interface")(**kwargs);
    });
}

// The annotation `list[str]`.
py::object list_of_str() { return type_object(&PyList_Type)[type_object(&PyUnicode_Type)]; }

// The annotation `np.ndarray | list[float]`.
py::object array_or_floats(py::module_& m) {
    py::object floats = type_object(&PyList_Type)[type_object(&PyFloat_Type)];
    py::object u = py::reinterpret_steal<py::object>(PyNumber_Or(m.attr("np").attr("ndarray").ptr(), floats.ptr()));
    if (!u) throw py::error_already_set();
    return u;
}

namespace {

// Only the ramsey, singleshot and spin_echo specs carry a docstring.
constexpr const char* kRamseyDoc = R"(
    Ramsey experiment for qubits
    
    Args:
        qubits: List of qubits to perform ramsey experiment on
        delta: Frequency detuning (default 20 MHz)
        delay: Initial delay (default 10 us)
        scale: Scale factor (default 15)
        plot: Whether to plot the result (default True)
    )";
constexpr const char* kSingleshotDoc = R"(
    Singleshot experiment for qubits
    
    Args:
        qubits: List of qubits to perform singleshot experiment on
        stage: Stage parameter (default 1)
        plot: Whether to plot the result (default True)
    )";
constexpr const char* kSpinEchoDoc = R"(
    Spin echo experiment for qubits
    
    Args:
        qubits: List of qubits to perform spin echo experiment on
        delta: Frequency detuning (default 0.2 MHz)
        delay: Initial delay (default 40 us)
        scale: Scale factor (default 20)
        plot: Whether to plot the result (default True)
    )";

// Fields in order: name, template file, parameters (name, default, annotation), sweep parameters,
// passes (keyword, parameter, sweep flag), and an optional doc. Here `lamb` reaches the template
// as comma text.
ToolSpec allxy_drag_spec(py::module_& m) {
    return ToolSpec{"allxy_drag",
                         "/allxy_drag.py",
                         {{"qubits", {}, list_of_str()},
                          {"lamb", {}, array_or_floats(m)},
                          {"plot", py::bool_(true), bool_t()}},
                         {"lamb"},
                         {{"qubits"}, {"lamb", "lamb", true}}};
}

ToolSpec opt_pipulse_spec(py::module_& m) {
    return ToolSpec{"opt_pipulse",
                         "/opt_pipulse.py",
                         {{"qubits", {}, list_of_str()},
                          {"stage", py::int_(1), int_t()},
                          {"plot", py::bool_(true), bool_t()}},
                         {},
                         {{"qubits"}, {"stage"}}};
}

// Default power is 11 points from 0.001 to 1; default frequency is 101 points from -4e7 to 4e7,
// 8e5 apart. Both are passed as text, frequency under the keyword `freq`.
ToolSpec powershift_spec(py::module_& m) {
    py::object np = m.attr("np");
    py::object arr = array_or_floats(m);
    return ToolSpec{"powershift",
                         "/powershift.py",
                         {{"qubits", {}, list_of_str()},
                          {"power", np.attr("linspace")(0.001, 1, 11), arr},
                          {"frequency", np.attr("linspace")(-40, 40, 101) * py::float_(1000000.0), arr},
                          {"plot", py::bool_(true), bool_t()}},
                         {"power", "frequency"},
                         {{"qubits"}, {"power", "power", true}, {"freq", "frequency", true}}};
}

// Default drive_amp is 101 points from 0 to 0.5, 0.005 apart. `width` is passed as it is, not as
// text.
ToolSpec rabi_spec(py::module_& m) {
    py::object np = m.attr("np");
    return ToolSpec{"rabi",
                         "/rabi_in_group.py",
                         {{"qubits", {}, list_of_str()},
                          {"drive_amp", np.attr("linspace")(0, 0.5, 101), {}},
                          {"width", py::float_(3e-08), {}},
                          {"plot", py::bool_(true), bool_t()}},
                         {"drive_amp"},
                         {{"qubits"}, {"drive_amp", "drive_amp", true}, {"width"}}};
}

ToolSpec ramsey_spec(py::module_& m) {
    return ToolSpec{"ramsey",
                         "/ramsey_template.py",
                         {{"qubits", {}, list_of_str()},
                          {"stage", py::int_(1), int_t()},
                          {"delta", py::float_(20000000.0), float_t()},
                          {"delay", py::float_(1e-05), float_t()},
                          {"scale", py::int_(15), int_t()},
                          {"plot", py::bool_(true), bool_t()}},
                         {},
                         {{"stage"}, {"qubits"}, {"delta"}, {"delay"}, {"scale"}},
                         kRamseyDoc};
}

// `qubits_scan` is passed twice, under the keywords `qubits` and `qubits_scan`.
ToolSpec s21vflux_scan_spec(py::module_& m) {
    py::object arr = array_or_floats(m);
    return ToolSpec{"s21vflux_scan",
                         "/S21vsflux_scan.py",
                         {{"qubits_scan", {}, list_of_str()},
                          {"read_bias", {}, arr},
                          {"frequency", {}, arr},
                          {"qubits_read", {}, list_of_str()},
                          {"plot", py::bool_(true), bool_t()}},
                         {"read_bias", "frequency"},
                         {{"qubits", "qubits_scan"},
                          {"read_bias", "read_bias", true},
                          {"freq", "frequency", true},
                          {"qubits_read"},
                          {"qubits_scan", "qubits_scan"}}};
}

ToolSpec singleshot_spec(py::module_& m) {
    return ToolSpec{"singleshot",
                         "/singleshot_template.py",
                         {{"qubits", {}, list_of_str()},
                          {"stage", py::int_(1), int_t()},
                          {"plot", py::bool_(true), bool_t()}},
                         {},
                         {{"qubits"}, {"stage"}},
                         kSingleshotDoc};
}

// Default frequency is about 600 points, 2e6 apart, starting at 3.6e9; default bias is 21 points
// from -0.8 to 0.8, 0.08 apart. Only those two are turned into text.
ToolSpec spectrum_2d_spec(py::module_& m) {
    py::object np = m.attr("np");
    py::object arr = array_or_floats(m);
    return ToolSpec{"spectrum_2d",
                         "/spectrum_2d.py",
                         {{"qubits", {}, list_of_str()},
                          {"drive_amp", py::float_(0.05), {}},
                          {"duration", py::float_(4e-05), {}},
                          {"frequency", np.attr("arange")(3.6, 4.8, 0.002) * py::float_(1000000000.0), arr},
                          {"bias", np.attr("linspace")(-0.8, 0.8, 21), arr},
                          {"from_idle", py::bool_(false), {}},
                          {"absolute", py::bool_(true), {}},
                          {"plot", py::bool_(true), bool_t()}},
                         {"bias", "frequency"},
                         {{"qubits"},
                          {"drive_amp"},
                          {"bias", "bias", true},
                          {"freq", "frequency", true},
                          {"duration"},
                          {"absolute"},
                          {"from_idle"}}};
}

ToolSpec spin_echo_spec(py::module_& m) {
    return ToolSpec{"spin_echo",
                         "/spin_echo.py",
                         {{"qubits", {}, list_of_str()},
                          {"stage", py::int_(1), int_t()},
                          {"delta", py::float_(200000.0), float_t()},
                          {"delay", py::float_(4e-05), float_t()},
                          {"scale", py::int_(20), int_t()},
                          {"plot", py::bool_(true), bool_t()}},
                         {},
                         {{"stage"}, {"qubits"}, {"delta"}, {"delay"}, {"scale"}},
                         kSpinEchoDoc};
}

ToolSpec t1_1d_spec(py::module_& m) {
    py::object np = m.attr("np");
    // 201 delays spaced evenly on a logarithmic scale from 1 ns to 80 us
    py::object delay = np.attr("logspace")(np.attr("log")(0.001), np.attr("log")(80), 201,
                                           py::arg("base") = np.attr("exp")(1)) *
                       py::float_(1e-06);
    return ToolSpec{"t1_1d",
                         "/t1_1d.py",
                         {{"qubits", {}, list_of_str()}, {"delay", delay, {}}, {"plot", py::bool_(true), bool_t()}},
                         {"delay"},
                         {{"qubits"}, {"delay", "delay", true}}};
}

// No sweeps: the frequency bounds and sample count are passed as they are, and `plot` has no
// annotation.
ToolSpec s21_spec(py::module_&) {
    py::object f = type_object(&PyFloat_Type), i = type_object(&PyLong_Type);
    return {"s21",
            "/S21_template.py",
            {{"qubits_use", {}, list_of_str()},
             {"frequency_start", {}, f},
             {"frequency_end", {}, f},
             {"sample_num", {}, i},
             {"plot", py::bool_(true), {}}},
            {},
            {{"qubits_use"}, {"frequency_start"}, {"frequency_end"}, {"sample_num"}}};
}

ToolSpec spectrum_spec(py::module_& m) {
    py::object np = m.attr("np");
    py::object f = type_object(&PyFloat_Type), b = type_object(&PyBool_Type), s = type_object(&PyUnicode_Type);
    // About 40 frequencies, 2e7 apart, from 3.8e9.
    py::object freq = np.attr("arange")(3.8, 4.6, 0.02) * py::float_(1000000000.0);
    return {"spectrum",
            "/spectrum.py",
            {{"qubits", {}, list_of_str()},
             {"drive_amp", py::float_(0.04), f},
             {"duration", py::float_(4e-05), f},
             {"frequency", freq, array_or_floats(m)},
             {"from_idle", py::bool_(true), b},
             {"absolute", py::bool_(true), b},
             {"build_dependencies", py::bool_(false), b},
             {"signal", py::str("iq_avg"), s},
             {"plot", py::bool_(true), b}},
            {"frequency"},
            {{"qubits"},
             {"drive_amp"},
             {"duration"},
             {"freq", "frequency", true},
             {"from_idle"},
             {"absolute"},
             {"build_dependencies"},
             {"signal"}}};
}

}  // namespace

// The table is built once; each call makes a fresh spec, with new default arrays. An unknown name
// is a logic_error.
ToolSpec tool_spec(py::module_& m, const std::string& tool) {
    using Make = ToolSpec (*)(py::module_&);
    static const std::pair<const char*, Make> kTools[] = {
        {"s21", &s21_spec},
        {"spectrum", &spectrum_spec},
        {"allxy_drag", &allxy_drag_spec},
        {"opt_pipulse", &opt_pipulse_spec},
        {"powershift", &powershift_spec},
        {"rabi", &rabi_spec},
        {"ramsey", &ramsey_spec},
        {"s21vflux_scan", &s21vflux_scan_spec},
        {"singleshot", &singleshot_spec},
        {"spectrum_2d", &spectrum_2d_spec},
        {"spin_echo", &spin_echo_spec},
        {"t1_1d", &t1_1d_spec},
    };
    for (const auto& [name, make] : kTools)
        if (tool == name) return make(m);
    throw std::logic_error("no tool named " + tool);
}

}  // namespace vm::mod::task::zuzar::tools::common
