// Qubit spectroscopy against drive frequency and Z bias: at every point of the two-dimensional
// sweep the qubits are biased, driven by one long plateau pulse and read out (averaged IQ values).
// The circuit is the one of the one-dimensional spectroscopy, which prints what it drives with.
#include "velmorath/task/orbel/templates/spectrum.h"

#include "velmorath/task/orbel/templates/template_common.h"

namespace vm::mod::task::orbel::templates::spectrum_2d {

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n测能谱f01\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("go") = import("plotly.graph_objects");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "query_all_qubits", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});

    common::def_var(m);
    for (const char* name : {"qubits", "drive_amp", "duration", "freq", "from_idle", "absolute", "bias"})
        common::set_var(m, name);
    m.attr("name") = "spec_2d";
    m.attr("__timeout__") = 604800;
    m.attr("signal") = "iq_avg";

    common::def_empty_depends(m);
    spectrum::def_circuit_spectrum(m, true);

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        // The recipe carries the experiment's own name, not the module's.
        py::object rcp = a.global("Recipe")("Spectrum", py::arg("signal") = a.global("signal"), py::arg("shots") = 512);
        rcp.attr("circuit") = a.global("circuit_spectrum");
        py::object qubits = a.global("qubits");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        // `bias` before `freq`: the bias is the outer (slower) axis of the sweep.
        for (const char* key : {"drive_amp", "duration", "bias", "freq", "from_idle", "absolute"})
            rcp[key] = a.global(key);
        return common::submit_recipe(a, rcp, qubits, [] {
            py::list names;
            for (const char* n : {"M0", "M1", "M2", "M3", "M4", "M5"}) names.append(py::str(n));
            for (int k = 32; k <= 40; ++k) names.append(py::str("Q{}").format(k));
            return py::object(names);
        });
    });

    common::def_analyze(m, [](const Args&, py::object record) {
        for (const char* key : {"qubits_read", "qubits", "absolute"}) common::field(record, {"meta", "other", key});
        py::object signal = common::recorded_signal(record);
        py::object data = record[py::str("data")][signal];
        common::field(record, {"meta", "axis", "freq", "def"});
        common::field(record, {"meta", "axis", "bias", "def"});
        (void)data;
    });
}

}  // namespace vm::mod::task::orbel::templates::spectrum_2d
