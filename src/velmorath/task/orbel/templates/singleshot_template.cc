// Single-shot readout: the qubits are prepared all in state 0 at one sweep point and all in state 1
// at the other, and every shot is kept (one IQ point per shot and qubit).
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::singleshot_template {

// The readout amplifiers that the barrier before the preparation always names, whatever is read.
constexpr int kAmplifiers = 11;

py::object circuit_singleshot(const Args& a) {
    py::object qubits = a[0], bitstring = a[1], qubits_read = a[2], qubits_ex = a[3], delay = a[4], ctx = a[5];
    py::object circ = common::init_circuit(a, ctx, qubits);
    py::object prepared = qubits_ex.is_none() ? qubits : qubits_ex;

    py::list fence;
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits_read)) {
        signal_tick();  // the caller's iterable
        circ.attr("append")(py::make_tuple(py::make_tuple("Delay", delay), q));
        fence.append(q);
    }
    for (int k = 0; k < kAmplifiers; ++k) fence.append(py::str("Q_JPA_T{}").format(k));
    circ.attr("append")(py::make_tuple("Barrier", pyops::as_tuple(fence)));

    // One character per prepared qubit: "0" ground (the same two pulses at a negligible amplitude,
    // so every point takes the same time), "1" first excited, "2" second excited.
    py::tuple r0 = py::make_tuple("R", 0);
    py::tuple r12 = py::make_tuple("R12", 0);
    py::tuple dark = py::make_tuple("R", 0, py::make_tuple("with", py::make_tuple("param:amp", 1e-12)));
    py::str one("1"), zero("0"), two("2");
    Py_ssize_t k = 0;
    for (py::handle q : py::reinterpret_borrow<py::iterable>(prepared)) {
        signal_tick();  // the caller's iterable
        py::object c = bitstring[py::int_(k++)];
        std::vector<py::handle> gates;
        if (c.equal(one))
            gates = {r0, r0};
        else if (c.equal(zero))
            gates = {dark, dark};
        else if (c.equal(two))
            gates = {r0, r0, r12, r12};
        for (py::handle g : gates) circ.attr("append")(py::make_tuple(g, q));
    }

    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n校准SinglShot\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});

    m.attr("__timeout__") = 0;
    common::def_var(m);
    common::set_var(m, "qubits");
    py::object stage = common::set_var(m, "stage", py::int_(1));
    pyprint("singleshot", stage);

    common::def_empty_depends(m);
    def(m, {"circuit_singleshot",
            {p("qubits"), p("bitstring"), p("qubits_read"), p("qubits_ex").d(py::none()), p("delay").d(0.0),
             p("ctx").d(py::none())}},
        circuit_singleshot);
    m.attr("name") = "SingleShot";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "iq", 3072, "circuit_singleshot");
        rcp.attr("syspath") = a.global("sys").attr("path");
        py::object qubits = a.global("qubits");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        py::object n = py::int_(py::len(rcp["qubits"]));
        py::list bitstrings;
        bitstrings.append(py::str("0") * n);
        bitstrings.append(py::str("1") * n);
        rcp["bitstring"] = bitstrings;
        return common::submit_recipe(a, rcp, qubits, [] { return py::list(); }, false, py::float_(0.1));
    });

    common::def_analyze(m, [](const Args& a, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        a.global("np").attr("array")(common::field(record, {"data", "iq"}));
    });
}

}  // namespace vm::mod::task::orbel::templates::singleshot_template
