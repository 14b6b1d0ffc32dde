// Rabi amplitude scan of a group of qubits: at every drive amplitude each qubit of the group gets
// two identical R pulses of the given width, and the group is read out (averaged IQ values).
// Before it submits, the template puts each qubit's R gate into the shape the scan needs: a cosh
// envelope without DRAG or detuning and with a 30 ns buffer.  These writes stay in the
// configuration tree afterwards.
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::rabi_in_group {

// "templates/<name>.py": the workflow file of a template, as the workflow executor names it.
py::object template_path(const char* name) {
    py::object suffix = import("importlib.machinery").attr("SOURCE_SUFFIXES")[py::int_(0)];
    return py::str("templates/") + py::str(name) + suffix;
}

// The gate parameters that every Rabi run writes for each qubit, in this order.
struct GateWrite {
    const char* key;
    py::object value;
};

std::vector<GateWrite> gate_writes() {
    return {{"shape", py::str("coshPulse")}, {"delta", py::int_(0)}, {"beta", py::int_(0)},
            {"buffer", py::float_(3e-08)}};
}

// The swept amplitudes: at least one (a sized value that is empty leaves nothing to sweep).
void check_drive_amp(py::handle drive_amp) {
    Py_ssize_t n = PyObject_Length(drive_amp.ptr());
    if (n < 0) {
        // An unsized value (a generator, say) is the server's to judge; an interrupt or any other
        // error of its __len__ goes on before anything is written.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    if (n == 0) throw py::value_error("drive_amp: at least one drive amplitude is needed, not " +
                                      py::repr(drive_amp).cast<std::string>());
}

py::object circuit_rabi(const Args& a) {
    py::object qubits = a[0], width = a[1], drive_amp = a[2], qubits_read = a[3], ctx = a[4];
    py::object circ = common::init_circuit(a, ctx, qubits);
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        py::tuple with = py::make_tuple("with", py::make_tuple("param:width", width),
                                        py::make_tuple("param:amp", drive_amp));
        py::tuple pulse = py::make_tuple(py::make_tuple("R", 0, with), q);
        circ.attr("append")(pulse);
        circ.attr("append")(pulse);
    }
    circ.attr("append")(py::make_tuple("Barrier", qubits));
    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n校准R.amp\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "login", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});
    common::login(m);

    common::def_var(m);
    m.attr("__timeout__") = 604800;
    common::set_var(m, "qubits");
    common::set_var(m, "drive_amp");
    common::set_var(m, "width");

    def(m, {"depends", {}}, [](const Args&) -> py::object {
        py::list items;
        items.append(template_path("initialization"));
        return items;
    });
    def(m, {"circuit_rabi",
            {p("qubits"), p("width"), p("drive_amp"), p("qubits_read").d(py::tuple()), p("ctx").d(py::none())}},
        circuit_rabi);
    m.attr("name") = "Rabi";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        py::object qubits = a.global("qubits");
        // Everything that can refuse the run does so before the first configuration write below:
        // the names (they become part of the keys written), the amplitudes, and the registry that
        // the restore lists are read from.
        common::check_element_names(qubits);
        check_drive_amp(a.global("drive_amp"));
        auto restore_lists = common::read_restore_lists(a);
        py::object kernel = a.global("kernel");
        for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
            signal_tick();  // the caller's iterable
            for (const GateWrite& w : gate_writes())
                kernel.attr("update")(common::gate_key("R", py::str(q), py::str(w.key)), w.value);
        }

        common::install_restore_lists(a, restore_lists);
        py::object rcp = common::make_recipe(a, "iq_avg", 1024, "circuit_rabi");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        rcp["drive_amp"] = a.global("drive_amp");
        rcp["width"] = a.global("width");
        return common::submit_recipe(a, rcp, qubits, [&] { return a.global("qubits"); });
    });

    common::def_analyze(m, [](const Args& a, py::object record) {
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "qubits"});
        common::field(record, {"meta", "other", "width"});
        common::field(record, {"meta", "axis", "drive_amp", "def"});
        py::object signal = common::recorded_signal(record);
        a.global("np").attr("array")(record[py::str("data")][signal]);
    });
}

}  // namespace vm::mod::task::orbel::templates::rabi_in_group
