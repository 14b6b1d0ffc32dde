// Pi-pulse amplitude refinement: blocks of two R pulses whose amplitude is the stored one times a
// swept factor (kept within 0..1), repeated 1, 5 and 15 times, populations recorded.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::opt_pipulse {

// Builds one circuit for one sweep point: the start from common::init_circuit, then a pulse block
// for each target qubit, then the readout of qubits_read. Arguments arrive in the order declared
// by def below, with amp being one swept factor, not an absolute amplitude.
py::object circuit_opt_pi(const Args& a) {
    py::object amp = a[0], n_list = a[1], delay = a[2], qubits = a[3], qubits_read = a[4];
    py::object amp_which = a[5], qubits_ex = a[6], ctx = a[7];

    // The waveform package must be importable where the circuit is built.
    import_from("waveforms", "square");

    py::list circ = common::init_circuit(a, ctx, qubits);

    // A non-empty qubits_ex replaces qubits only as the pulsed set; the circuit start still uses
    // qubits, and the readout uses qubits_read.
    py::object targets = py::len(qubits_ex) >= 1 ? qubits_ex : qubits;
    py::object clip = a.global("np").attr("clip");
    py::object query = ctx.attr("query");
    for (py::handle q : py::reinterpret_borrow<py::iterable>(targets)) {
        signal_tick();  // the caller's iterable
        py::object stored = query(common::gate_key("R", q, py::str("amp")));
        // The stored R amplitude times the factor, clipped: stored 0.8 with factor 1.1 gives 0.88,
        // while factor 1.25 gives 1.0, not 1.0 exceeded.
        py::object value = clip(stored * amp, 0, 1);
        // The override goes to the parameter named "param:" plus amp_which, so the default "amp"
        // writes "param:amp".
        py::object with = py::make_tuple("with", py::make_tuple(py::str("param:") + amp_which, value));
        py::object pulse = py::make_tuple(py::make_tuple("R", 0, with), q);
        py::object wait = py::make_tuple(py::make_tuple("Delay", delay), q);
        // Each block is two identical pulses followed by the wait, handed over with n_list as the
        // repetition counts.
        common::append_repeated(circ, n_list, {pulse, pulse, wait});
    }

    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void exec(py::module_& m) {
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});

    common::def_var(m);
    m.attr("__timeout__") = 604800;
    common::set_var(m, "qubits");
    common::set_var(m, "stage", py::int_(1));
    // Shown when the tool service loads its templates.
    pyprint("pipulse", m.attr("stage"));

    common::def_ramsey_depends(m);
    def(m,
        {"circuit_opt_pi",
         {p("amp"), p("N_list"), p("delay"), p("qubits"), p("qubits_read").d(py::tuple()), p("amp_which").d("amp"),
          p("qubits_ex").d(py::tuple()), p("ctx").d(py::none())}},
        circuit_opt_pi);
    m.attr("name") = "Opt_pi";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        // Records populations, using circuit_opt_pi as the circuit builder.
        py::object rcp = common::make_recipe(a, "population", 1024, "circuit_opt_pi");
        py::object np = a.global("np");
        rcp["qubits"] = pyops::as_tuple(a.global("qubits"));
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        rcp["delay"] = 0.0;
        // Three repetition counts, so an amplitude error grows with the number of pulses and shows
        // more sharply at 15.
        rcp["N_list"] = np.attr("array")(py::list(py::make_tuple(1, 5, 15)));
        // 101 factors from 0.75 to 1.25, a step of 0.005, with 1.0 at the middle point.
        rcp["amp"] = np.attr("linspace")(0.75, 1.25, 101);
        return common::submit_recipe(a, rcp, a.global("qubits"), [] { return py::list(); });
    });

    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        py::object signal = common::recorded_signal(record);
        py::object data = record[py::str("data")];
        (void)py::object(data[signal]);
        common::field(record, {"meta", "axis", "amp", "def"});
        common::field(record, {"meta", "axis", "N_list", "def"});
    });
}

}  // namespace vm::mod::task::orbel::templates::opt_pipulse
