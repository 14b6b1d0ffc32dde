// Resonator transmission (S21) scan: the readout frequency swept around each qubit's stored
// readout frequency, the qubits in their ground state, averaged IQ values recorded.
#include "velmorath/task/orbel/templates/template_common.h"

namespace vm::mod::task::orbel::templates::S21_template {

void exec(py::module_& m) {
    m.attr("__doc__") = py::str(R"(测S21，确定腔频)");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("scipy") = import("scipy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "login", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "query_all_qubits", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});
    common::login(m);

    m.attr("__timeout__") = 604800;
    common::def_var(m);
    common::set_var(m, "qubits_use");
    common::set_var(m, "frequency_start");
    common::set_var(m, "frequency_end");
    common::set_var(m, "sample_num");

    common::def_empty_depends(m);
    common::def_circuit_readfreq(m, common::Readfreq::S21);
    m.attr("name") = "s21";

    // calibrate builds one recipe on the "circuit_readfreq" circuit with the "iq_avg" signal. Its
    // frequency axis is np.linspace over sample_num evenly spaced points, with both ends included:
    // 6.0e9 to 6.2e9 with 5 samples gives steps of 5e7.
    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        py::object qubits = a.global("qubits_use");
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "iq_avg", 1024, "circuit_readfreq");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["freq"] = a.global("np").attr("linspace")(a.global("frequency_start"), a.global("frequency_end"),
                                                      a.global("sample_num"));
        // absolute is false here, while the flux-scan template sets it true for its own freq axis.
        rcp["absolute"] = false;
        rcp["state"] = 0;
        // qubits_read is the same tuple as qubits, so every scanned qubit is also read out.
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        py::object printed = rcp["qubits_read"];
        // The read-out qubits are the value passed for printing, and the callback hands back an
        // empty list.
        return common::submit_recipe(a, rcp, printed, [] { return py::list(); });
    });

    // The analysis takes these record paths: the averaged IQ data, the freq axis definition, and
    // the qubits_read and absolute settings.
    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"data", "iq_avg"});
        common::field(record, {"meta", "axis", "freq", "def"});
        common::field(record, {"meta", "other", "qubits_read"});
        common::field(record, {"meta", "other", "absolute"});
    });
}

}  // namespace vm::mod::task::orbel::templates::S21_template
