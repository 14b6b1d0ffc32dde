// Transmission of the readout resonators against readout frequency and flux bias: the scanned
// qubits' Z bias follows the swept bias, which is also the flux of the readout pulse.
#include "velmorath/task/orbel/templates/template_common.h"

namespace vm::mod::task::orbel::templates::S21vsflux_scan {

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
    common::login(m);

    m.attr("__timeout__") = 604800;
    common::def_var(m);
    common::set_var(m, "qubits");
    common::set_var(m, "qubits_read");
    common::set_var(m, "qubits_scan");
    common::set_var(m, "freq");
    common::set_var(m, "read_bias");
    // Both swept axes come from variables and pass through tuple_to_array, whereas the single-bias
    // S21 template builds its axis with linspace.
    common::tuple_to_array(m, "freq");
    common::tuple_to_array(m, "read_bias");

    common::def_empty_depends(m);
    common::def_circuit_readfreq(m, common::Readfreq::FluxScan);
    m.attr("name") = "s21vsqflux";

    // The None check on freq runs before set_restore_lists and before any recipe is made.
    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        // The frequencies are the scan itself: without them there is nothing to submit.
        if (a.global("freq").is_none())
            throw py::value_error("freq: the readout frequency offsets to scan are required, not None");
        common::set_restore_lists(a);
        py::object rcp = common::make_recipe(a, "iq_avg", 512, "circuit_readfreq");
        rcp["qubits"] = pyops::as_tuple(a.global("qubits"));
        rcp["read_bias"] = a.global("read_bias");
        rcp["freq"] = a.global("freq");
        // absolute is set true here, unlike the S21 template, which sets it false.
        rcp["absolute"] = true;
        rcp["state"] = 0;
        rcp["delay"] = 0.0;
        // py::tuple converts the stored values, so qubits_read and qubits_scan must be iterables.
        // A None in either raises a TypeError before submission.
        rcp["qubits_read"] = py::tuple(a.global("qubits_read"));
        rcp["qubits_scan"] = py::tuple(a.global("qubits_scan"));
        // The callback returns qubits plus ["M0"]: ["Q1", "Q2"] gives ["Q1", "Q2", "M0"]. The
        // global qubits must therefore be a list, since a tuple plus a list raises a TypeError.
        // The callback holds a by reference.
        return common::submit_recipe(a, rcp, a.global("qubits"), [&a] {
            py::list m0;
            m0.append("M0");
            return a.global("qubits") + m0;
        });
    });

    // Unlike the S21 template, the analysis also takes the read_bias axis, which is the second
    // swept dimension, and skips absolute.
    common::def_analyze(m, [](const Args&, py::object record) {
        common::field(record, {"data", "iq_avg"});
        common::field(record, {"meta", "axis", "read_bias", "def"});
        common::field(record, {"meta", "axis", "freq", "def"});
        common::field(record, {"meta", "other", "qubits_read"});
    });
}

}  // namespace vm::mod::task::orbel::templates::S21vsflux_scan
