// DRAG calibration: blocks of three R pulses whose DRAG coefficient is the stored one plus a swept
// offset, for two pulse-pair forms, populations recorded.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::allxy_drag {

// The positional order is qubits, lamb, N_repeat, pulsePair, beta, qubits_read, qubits_ex, ctx,
// which matches the signature registered in exec.
py::object circuit_drag(const Args& a) {
    py::object qubits = a[0], lamb = a[1], n_repeat = a[2], pulse_pair = a[3], beta = a[4];
    py::object qubits_read = a[5], qubits_ex = a[6], ctx = a[7];

    py::list circ = common::init_circuit(a, ctx, qubits);

    // A non-empty qubits_ex limits the DRAG pulses to those qubits. Otherwise every qubit in
    // qubits gets them.
    py::object targets = py::len(qubits_ex) >= 1 ? qubits_ex : qubits;
    py::object half_pi = py::object(a.global("np").attr("pi")) / py::int_(2);
    py::object query = ctx.attr("query");
    for (py::handle q : py::reinterpret_borrow<py::iterable>(targets)) {
        signal_tick();  // the caller's iterable
        // The R gate's stored value of the parameter named by beta is looked up for this qubit,
        // and lamb is added as an offset: stored 0.5 with lamb 0.1 gives 0.6.
        py::object stored = query(common::gate_key("R", q, beta));
        py::object value = lamb + stored;
        // With beta left at its default "beta", the bound parameter key is "param:beta".
        py::object with = py::make_tuple("with", py::make_tuple(py::str("param:") + beta, value));
        // When pulse_pair equals 1, the block is R(0), R(0), R(pi/2). Any other value, such as 0,
        // gives R(pi/2), R(pi/2), R(0).
        bool first_form = pulse_pair.equal(py::int_(1));
        py::object p1 = first_form ? py::object(py::int_(0)) : half_pi;
        py::object p3 = first_form ? half_pi : py::object(py::int_(0));
        py::object g1 = py::make_tuple("R", p1, with), g3 = py::make_tuple("R", p3, with);
        py::object first = py::make_tuple(g1, q), third = py::make_tuple(g3, q);
        // The three-gate block goes to append_repeated with n_repeat, after any gates that
        // init_circuit placed.
        common::append_repeated(circ, n_repeat, {first, first, third});
    }

    // Readout for qubits_read is appended only after the pulses for every target.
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
    py::list pairs;
    pairs.append(0);
    pairs.append(1);
    // The default pulsePair is the list [0, 1], so both pulse-pair forms are scanned unless it is
    // overridden.
    m.attr("p") = pairs;
    common::set_var(m, "N_repeat", py::int_(1));
    common::set_var(m, "pulsePair", m.attr("p"));
    // lamb, unlike N_repeat and pulsePair, has no default and must be supplied.
    common::set_var(m, "lamb");
    common::tuple_to_array(m, "lamb");
    // Shown when the tool service loads its templates.
    pyprint("drag", m.attr("stage"));

    common::def_empty_depends(m);
    def(m,
        {"circuit_drag",
         {p("qubits"), p("lamb"), p("N_repeat"), p("pulsePair"), p("beta").d("beta"), p("qubits_read").d(py::tuple()),
          p("qubits_ex").d(py::tuple()), p("ctx").d(py::none())}},
        circuit_drag);
    m.attr("name") = "allxy_drag";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "population", 1024, "circuit_drag");
        rcp["qubits"] = pyops::as_tuple(a.global("qubits"));
        // qubits_read is the same tuple as qubits, so every driven qubit is read out.
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        rcp["N_repeat"] = a.global("N_repeat");
        rcp["pulsePair"] = a.global("pulsePair");
        rcp["lamb"] = a.global("lamb");
        // The callback returns common::new_list applied to the qubits global.
        return common::submit_recipe(a, rcp, a.global("qubits"), [&a] { return common::new_list(a.global("qubits")); });
    });

    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        common::field(record, {"meta", "axis", "pulsePair", "def"});
        common::field(record, {"meta", "axis", "lamb", "def"});
        // The analysis looks up data under the recorded signal name and discards the value, so a
        // record without that entry fails at this lookup.
        py::object signal = common::recorded_signal(record);
        py::object data = record[py::str("data")];
        (void)py::object(data[signal]);
    });
}

}  // namespace vm::mod::task::orbel::templates::allxy_drag
