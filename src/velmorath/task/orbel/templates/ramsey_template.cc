// Ramsey measurement of the qubit frequency with a virtual detuning: R, a swept wait, and a second
// R whose phase advances with the wait at the detuning frequency `delta`; populations recorded.
// The wait runs from 0 in steps of one `scale`-th of the detuning period.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::ramsey_template {

// "templates/<name>.py": the workflow file of a template, as the workflow executor names it.
py::object template_path(const char* name) {
    py::object suffix = import("importlib.machinery").attr("SOURCE_SUFFIXES")[py::int_(0)];
    return py::str("templates/") + py::str(name) + suffix;
}

py::object circuit_ramsey(const Args& a) {
    py::object qubits = a[0], delay = a[1], qubits_read = a[2], delta = a[3], phi = a[4], ctx = a[5];
    py::object circ = common::init_circuit(a, ctx, qubits);
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        circ.attr("append")(py::make_tuple(py::make_tuple("R", 0), q));
    }
    // The whole group waits: the delay on the first qubit between two barriers over all of them.
    circ.attr("append")(py::make_tuple("Barrier", pyops::as_tuple(qubits)));
    circ.attr("append")(py::make_tuple(py::make_tuple("Delay", delay), qubits[py::int_(0)]));
    circ.attr("append")(py::make_tuple("Barrier", pyops::as_tuple(qubits)));
    py::object pi = a.global("np").attr("pi");
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        py::object phase = delta * delay * py::int_(2) * pi + phi;
        circ.attr("append")(py::make_tuple(py::make_tuple("R", phase), q));
    }
    circ.attr("append")(py::make_tuple("Barrier", qubits));
    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n用Ramsey校准比特频率f01\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});

    common::def_var(m);
    m.attr("__timeout__") = 0;
    common::set_var(m, "qubits");
    py::object stage = common::set_var(m, "stage", py::int_(1));
    common::set_var(m, "delta");
    common::set_var(m, "delay");
    common::set_var(m, "scale", py::int_(10));
    pyprint("ramsey", stage);

    def(m, {"depends", {}}, [](const Args& a) -> py::object {
        py::dict params;
        params["qubits"] = a.global("qubits");
        params["stage"] = a.global("stage");
        py::list items;
        items.append(py::make_tuple(template_path("singleshot_template"), params));
        return items;
    });
    def(m, {"circuit_ramsey",
            {p("qubits"), p("delay"), p("qubits_read"), p("delta").d(0), p("phi").d(0), p("ctx").d(py::none())}},
        circuit_ramsey);
    m.attr("name") = "Ramsey";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        // The delay step divides by both: a zero leaves no step to sweep with.
        for (const char* name : {"delta", "scale"}) {
            py::object value = a.global(name);
            if (value.equal(py::int_(0)))
                throw py::value_error(std::string(name) + ": must not be 0; the delays are spaced by 1 / (|delta| "
                                      "* scale)");
        }
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "population", 1024, "circuit_ramsey");
        py::object qubits = a.global("qubits");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        rcp["delta"] = a.global("delta");
        // The step is one scale-th of the detuning period whatever the sign of the detuning: the
        // sign belongs to the phase of the second pulse, not to the direction of the sweep.
        py::object delta = rcp["delta"];
        PyObject* magnitude = PyNumber_Absolute(delta.ptr());
        if (!magnitude) throw py::error_already_set();
        py::object step = py::int_(1) / py::reinterpret_steal<py::object>(magnitude) / a.global("scale");
        py::object delay = a.global("delay");
        py::object axis = a.global("np").attr("arange")(0, delay, step);
        if (py::len(axis) == 0)
            throw py::value_error("the delay axis is empty: delay " + py::repr(delay).cast<std::string>() +
                                  " leaves no point from 0 in steps of " + py::repr(step).cast<std::string>() +
                                  " s");
        rcp["delay"] = axis;
        return common::submit_recipe(a, rcp, qubits, [&] { return common::new_list(a.global("qubits")); });
    });

    common::def_analyze(m, [](const Args& a, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        common::field(record, {"meta", "other", "delta"});
        common::field(record, {"meta", "axis", "delay", "def"});
        py::object signal = common::recorded_signal(record);
        a.global("np").attr("array")(record[py::str("data")][signal]);
    });
}

}  // namespace vm::mod::task::orbel::templates::ramsey_template
