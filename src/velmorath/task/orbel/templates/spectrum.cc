// Qubit spectroscopy: at every drive frequency of the sweep the chosen qubits are biased, driven by
// one plateau R pulse of the given amplitude and length, put back to their idle bias and read out.
#include "velmorath/task/orbel/templates/spectrum.h"
#include "support/signals.h"

#include "velmorath/task/orbel/templates/template_common.h"

namespace vm::mod::task::orbel::templates::spectrum {

// "<q>.<suffix>" with the plain text form of the element name.
py::object element_key(py::handle q, const char* suffix) { return py::str(q) + py::str(suffix); }

// "templates/<name>.py": the workflow file of a template, as the workflow executor names it.
py::object template_path(const char* name) {
    py::object suffix = import("importlib.machinery").attr("SOURCE_SUFFIXES")[py::int_(0)];
    return py::str("templates/") + py::str(name) + suffix;
}

py::object circuit_spectrum(const Args& a, bool verbose) {
    py::object qubits = a[0], duration = a[1], drive_amp = a[2], freq = a[3], bias = a[4], absolute = a[5];
    py::object qubits_read = a[6], from_idle = a[7], ctx = a[8];
    // Not used by the circuit, but the builder is only runnable where the waveform package is.
    import_from("waveforms", "square");
    if (verbose) pyprint("drave_amp:", drive_amp);

    py::object circ = common::init_circuit(a, ctx, qubits);
    py::object query = ctx.attr("query");
    py::object query_all_qubits = a.global("query_all_qubits");
    auto barrier = [&] { circ.attr("append")(py::make_tuple("Barrier", py::tuple(query_all_qubits(ctx)))); };
    // A wait of every qubit: the delay on the first one, carried to all by the barriers around it.
    auto global_wait = [&] {
        barrier();
        circ.attr("append")(py::make_tuple(py::make_tuple("Delay", 2e-07), qubits[py::int_(0)]));
        barrier();
    };

    bool relative_bias = py::bool_(from_idle);
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        py::object z = relative_bias ? bias + query(element_key(q, ".biaslst.idle_bias")) : bias;
        circ.attr("append")(py::make_tuple(py::make_tuple("setBias", "Z", z), q));
    }
    global_wait();

    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        py::object stored = query(common::gate_key("R", q, py::str("frequency")));
        py::tuple plateau = py::make_tuple("param:plateau", duration);
        py::tuple amp = py::make_tuple("param:amp", drive_amp);
        py::tuple no_delta = py::make_tuple("param:delta", 0);
        py::tuple no_beta = py::make_tuple("param:beta", 0);
        py::tuple w;
        if (freq.is_none()) {
            w = py::make_tuple("with", plateau, amp, no_delta, no_beta);
        } else {
            py::object f = py::bool_(absolute) ? freq : stored + freq;
            w = py::make_tuple("with", plateau, amp, py::make_tuple("param:frequency", f), no_delta, no_beta);
        }
        if (verbose) pyprint(w);
        circ.attr("append")(py::make_tuple(py::make_tuple("R", 0, w), q));
    }
    global_wait();

    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        circ.attr("append")(py::make_tuple(py::make_tuple("setBias", "Z", query(element_key(q, ".biaslst.idle_bias"))), q));
    }

    common::extend_readout(a, circ, ctx, qubits_read);
    return circ;
}

void def_circuit_spectrum(py::module_& m, bool verbose) {
    def(m, {"circuit_spectrum",
            {p("qubits"), p("duration"), p("drive_amp"), p("freq").d(py::none()), p("bias").d(0), p("absolute").d(true),
             p("qubits_read").d(py::tuple()), p("from_idle").d(true), p("ctx").d(py::none())}},
        [verbose](const Args& a) { return circuit_spectrum(a, verbose); });
}

void exec(py::module_& m) {
    m.attr("__doc__") = py::str("\n测能谱f01\n");
    m.attr("plt") = import("matplotlib.pyplot");
    m.attr("np") = import("numpy");
    m.attr("scipy") = import("scipy");
    m.attr("logger") = import_from("loguru", "logger");
    common::from_import(m, "orbel.app", {"Recipe", "submit"});
    common::insert_cwd(m);
    common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "query_all_qubits", "readout"});
    common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});

    common::def_var(m);
    for (const char* name :
         {"qubits", "build_dependencies", "drive_amp", "duration", "freq", "from_idle", "absolute", "signal"})
        common::set_var(m, name);
    m.attr("name") = "Spectrum";
    m.attr("__timeout__") = 0;

    def(m, {"depends", {}}, [](const Args& a) -> py::object {
        py::list items;
        if (!py::bool_(a.global("build_dependencies"))) return items;
        py::object qubits = a.global("qubits");
        py::str cfg("cfg:");
        for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
            signal_tick();  // the caller's iterable
            items.append(cfg + element_key(q, ".biaslst.idle_bias"));
        }
        for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
            signal_tick();  // the caller's iterable
            items.append(cfg + element_key(q, ".biaslst.iso_bias"));
        }
        for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
            signal_tick();  // the caller's iterable
            for (const char* kind : {".channel.DDS", ".channel.Z"}) items.append(cfg + element_key(q, kind));
        }
        items.append(template_path("initialization"));
        py::dict s21;
        s21["qubits_use"] = qubits;
        items.append(py::make_tuple(template_path("S21_template"), s21));
        return items;
    });
    def_circuit_spectrum(m, false);

    def(m, {"calibrate", {}}, [](const Args& a) -> py::object {
        common::log_run(a);
        common::set_restore_lists(a);
        // The signal kind is a parameter of this template (the tool passes "population").
        py::object rcp = a.global("Recipe")(a.global("name"), py::arg("signal") = a.global("signal"),
                                            py::arg("shots") = 512);
        rcp.attr("circuit") = a.global("circuit_spectrum");
        rcp.attr("syspath") = a.global("sys").attr("path");
        py::object qubits = a.global("qubits");
        rcp["qubits"] = pyops::as_tuple(qubits);
        rcp["qubits_read"] = py::object(rcp["qubits"]);
        for (const char* key : {"drive_amp", "duration", "freq", "from_idle", "absolute"}) rcp[key] = a.global(key);
        return common::submit_recipe(a, rcp, qubits, [&] { return a.global("qubits"); });
    });

    common::def_analyze(m, [](const Args&, py::object record) {
        for (const char* key : {"qubits_read", "qubits", "absolute", "signal"})
            common::field(record, {"meta", "other", key});
    });
}

}  // namespace vm::mod::task::orbel::templates::spectrum
