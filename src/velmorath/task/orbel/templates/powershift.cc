// Readout power shift: transmission of the readout resonators against readout frequency and
// readout amplitude, the qubits in their ground state.
#include "velmorath/task/orbel/templates/template_common.h"

namespace vm::mod::task::orbel::templates::powershift {

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n测S21，确定腔频\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("scipy") = import("scipy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "login", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "query_all_qubits", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});
    // Logs in before any run.
    common::login(m);

    common::def_var(m);
    m.attr("__timeout__") = 604800;
    common::set_var(m, "qubits");
    common::set_var(m, "power");
    common::set_var(m, "freq");
    // Power and frequency are both set as module variables first, then turned into arrays here.
    common::tuple_to_array(m, "power");
    common::tuple_to_array(m, "freq");

    common::def_empty_depends(m);
    // The circuit comes from the shared readout-frequency builder in its power-shift form.
    common::def_circuit_readfreq(m, common::Readfreq::PowerShift);
    m.attr("name") = "powershift";

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        // Averaged IQ values, because transmission needs the complex response, not populations.
        py::object rcp = common::make_recipe(a, "iq_avg", 1024, "circuit_readfreq");
        rcp["qubits"] = pyops::as_tuple(a.global("qubits"));
        rcp["power"] = a.global("power");
        rcp["freq"] = a.global("freq");
        // Frequencies are taken as absolute values, and state 0 leaves every qubit in ground
        // during the scan.
        rcp["absolute"] = true;
        rcp["state"] = 0;
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        // The returned list of names ("Q20", "M1") is what submit_recipe receives from this
        // callable.
        return common::submit_recipe(a, rcp, a.global("qubits"), [] {
            py::list preview;
            preview.append("Q20");
            preview.append("M1");
            return preview;
        });
    });

    // Only reads the averaged IQ data, both sweep axes and the read qubits from the record.
    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"data", "iq_avg"});
        common::field(record, {"meta", "axis", "power", "def"});
        common::field(record, {"meta", "axis", "freq", "def"});
        common::field(record, {"meta", "other", "qubits_read"});
    });
}

}  // namespace vm::mod::task::orbel::templates::powershift
