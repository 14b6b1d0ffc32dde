// Energy relaxation (T1): each qubit is put in state 1 by two R pulses, waits a swept time while a
// square Z pulse plays on it, and is read out; populations recorded.  The recipe sets no Z
// amplitude, so on the tool road the pulse is flat at 0; the builder can also take a bias, an
// offset from the idle bias, or a target frequency through a stored spectroscopy record.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::t1_1d {

// "<q>.<suffix>" with the printed form of the element name.
py::object element_key(py::handle q, const char* suffix) { return py::str(q) + py::str(suffix); }

py::object circuit_t1_pulse(const Args& a) {
    py::object qubits = a[0], delay = a[1], qubits_read = a[2], bias = a[3], result_t1 = a[4], edge = a[5];
    py::object from_idle = a[6], qubits_bias = a[7], ctx = a[8];

    int no_bias_list = PyObject_RichCompareBool(qubits_bias.ptr(), Py_None, Py_EQ);
    if (no_bias_list < 0) throw py::error_already_set();
    py::object biased = no_bias_list ? qubits : qubits_bias;

    py::object circ = common::init_circuit(a, ctx, qubits);
    py::tuple r0 = py::make_tuple("R", 0);
    py::tuple settle = py::make_tuple("Delay", 3e-07);
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        circ.attr("append")(py::make_tuple(r0, q));
        circ.attr("append")(py::make_tuple(r0, q));
        circ.attr("append")(py::make_tuple(settle, q));
    }
    circ.attr("append")(py::make_tuple("Barrier", pyops::as_tuple(qubits)));

    py::object query = ctx.attr("query");
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        if (!pyops::contains(biased, q)) continue;
        py::object b0 = query(element_key(q, ".biaslst.idle_bias"));
        py::object amp;
        if (!result_t1.is_none()) {
            // A target frequency: the bias that moves the qubit there, from the flux model that the
            // spectroscopy record holds for it.
            py::object specparams = common::field(result_t1, {"meta", "config"})[py::str(q)][py::str("specparams")];
            py::object f0 = query(common::gate_key("R", q, py::str("frequency"))) / py::float_(1e9);
            py::object freq2flux = import_from("rezoz.dataTools", "freq2flux");
            py::object moved = freq2flux(bias, f0, b0, py::list(specparams.attr("values")()));
            PyObject* as_float = PyNumber_Float(moved.ptr());
            if (!as_float) throw py::error_already_set();
            amp = py::reinterpret_steal<py::object>(as_float);
        } else {
            amp = py::bool_(from_idle) ? bias : bias - b0;
        }
        py::object square = import_from("waveforms", "square");
        py::dict square_kw;
        square_kw["edge"] = edge;
        py::object shape = common::call(square, py::make_tuple(delay), square_kw);
        py::object pulse = (amp * shape) >> (delay / py::int_(2));
        circ.attr("append")(py::make_tuple(py::make_tuple("Pulse", "Z", pulse), q));
        circ.attr("append")(py::make_tuple(py::make_tuple("Delay", delay), q));
    }
    circ.attr("append")(py::make_tuple("Barrier", pyops::as_tuple(qubits)));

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
    common::set_var(m, "delay");

    common::def_empty_depends(m);
    def(m, {"circuit_t1_pulse",
            {p("qubits"), p("delay"), p("qubits_read"), p("bias").d(0), p("result_t1").d(py::none()), p("edge").d(0),
             p("from_idle").d(true), p("qubits_bias").d(py::none()), p("ctx").d(py::none())}},
        circuit_t1_pulse);
    m.attr("name") = "t1_1d";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        // The recipe carries the experiment's own name, not the module's.
        py::object rcp = a.global("Recipe")("T1", py::arg("signal") = "population", py::arg("shots") = 1024);
        rcp.attr("circuit") = a.global("circuit_t1_pulse");
        py::object qubits = a.global("qubits");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        rcp["delay"] = a.global("delay");
        return common::submit_recipe(a, rcp, qubits, [] {
            py::list names;
            for (const char* n : {"Q11", "Q13", "Q15", "Q24", "Q26", "Q28", "Q30", "M0", "M1", "M2", "M3"})
                names.append(py::str(n));
            return py::object(names);
        });
    });

    common::def_analyze(m, [](const Args& a, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        common::field(record, {"meta", "axis", "delay", "def"});
        py::object signal = common::recorded_signal(record);
        a.global("np").attr("array")(record[py::str("data")][signal]);
    });
}

}  // namespace vm::mod::task::orbel::templates::t1_1d
