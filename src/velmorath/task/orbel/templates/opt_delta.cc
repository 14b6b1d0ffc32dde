// Detuning calibration of the R gate: blocks of two R pulses at phase 0 and two at phase pi with
// the gate's `delta` swept, repeated 1, 5 and 15 times, populations recorded.  Its circuit carries
// no directives: the measurement side's own compile set-up applies.  It takes its circuit helpers
// from the workflow tree (`utils.*`), found on the module search path as it stands.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/pyops.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::opt_delta {

// The positional order is amp, N_list, delay, qubits, qubits_read, amp_which, qubits_ex, absolute,
// init_delay, ctx, which matches the signature registered in exec.
py::object circuit_opt_delta(const Args& a) {
    py::object amp = a[0], n_list = a[1], delay = a[2], qubits = a[3], qubits_read = a[4];
    py::object amp_which = a[5], qubits_ex = a[6], absolute = a[7], init_delay = a[8], ctx = a[9];

    // Instead of init_circuit, the circuit opens with a Delay of init_delay on the first qubit
    // only, then a Barrier across all qubits. An empty qubits fails at qubits[0].
    py::list circ;
    circ.append(py::make_tuple(py::make_tuple("Delay", init_delay), py::object(qubits[py::int_(0)])));
    circ.append(py::make_tuple("Barrier", pyops::as_tuple(qubits)));

    // A non-empty qubits_ex limits the pulses to those qubits. Otherwise every qubit in qubits
    // gets them.
    py::object targets = py::len(qubits_ex) >= 1 ? qubits_ex : qubits;
    py::object pi = a.global("np").attr("pi");
    for (py::handle q : py::reinterpret_borrow<py::iterable>(targets)) {
        signal_tick();  // the caller's iterable
        py::object value = amp;
        // With absolute true, which is the default, amp is the parameter value itself. With
        // absolute false, the R gate's stored amp_which value is added through ctx.query, so ctx
        // must then be given.
        if (!py::bool_(absolute)) value = amp + ctx.attr("query")(common::gate_key("R", q, amp_which));
        py::object with = py::make_tuple("with", py::make_tuple(py::str("param:") + amp_which, value));
        py::object zero = py::make_tuple(py::make_tuple("R", 0, with), q);
        py::object flip = py::make_tuple(py::make_tuple("R", pi, with), q);
        py::object wait = py::make_tuple(py::make_tuple("Delay", delay), q);
        // Each block is two R at phase 0, two R at phase pi, then a Delay of delay. It goes to
        // append_repeated with n_list.
        common::append_repeated(circ, n_list, {zero, zero, flip, flip, wait});
    }

    // Readout for qubits_read is appended only after the blocks for every target.
    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n校准delta\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    m.attr("afl") = import_from("rezoz", "auxfile");
    common::from_import(m, "zuzar", {"VAR", "manual_analysis"});
    common::from_import(m, "zuzar.cli.config", {"get_config_value"});
    common::from_import(m, "utils.circuits", {"init_bias", "readout"});
    common::from_import(m, "utils.system_state", {"init_hardware_state"});

    m.attr("__timeout__") = 604800;
    common::def_var(m);
    common::set_var(m, "qubits");
    common::set_var(m, "stage", py::int_(1));
    // Shown when the tool service loads its templates.
    pyprint("delta", m.attr("stage"));

    // This template uses def_ramsey_depends where the other templates use def_empty_depends.
    common::def_ramsey_depends(m);
    def(m,
        {"circuit_opt_delta",
         {p("amp"), p("N_list"), p("delay"), p("qubits"), p("qubits_read").d(py::tuple()), p("amp_which").d("amp"),
          p("qubits_ex").d(py::tuple()), p("absolute").d(true), p("init_delay").d(0), p("ctx").d(py::none())}},
        circuit_opt_delta);
    m.attr("name") = "Opt_delta";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "population", 1024, "circuit_opt_delta");
        py::object np = a.global("np");
        rcp["qubits"] = pyops::as_tuple(a.global("qubits"));
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        // amp_which "delta" replaces the default "amp", so the bound key becomes "param:delta".
        rcp["amp_which"] = "delta";
        rcp["delay"] = 2e-08;
        // N_list is the numpy array [1, 5, 15], one entry per repeat count.
        rcp["N_list"] = np.attr("array")(py::list(py::make_tuple(1, 5, 15)));
        // The axis has 101 points from 0 to 2.5e6, spaced 2.5e4 apart, because the linspace from 0
        // to 2.5 is scaled by 1e6.
        rcp["amp"] = np.attr("linspace")(0, 2.5, 101) * py::float_(1000000.0);
        // The callback hands back an empty list.
        return common::submit_recipe(a, rcp, a.global("qubits"), [] { return py::list(); });
    });

    // The analysis takes the population data, the amp and N_list axis definitions, and the
    // qubits_read and qubits settings.
    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"data", "population"});
        common::field(record, {"meta", "axis", "amp", "def"});
        common::field(record, {"meta", "axis", "N_list", "def"});
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
    });
}

}  // namespace vm::mod::task::orbel::templates::opt_delta
