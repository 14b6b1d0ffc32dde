// What every experiment template module shares: the pieces of its module body (imports, the
// working-directory insertion, `input`/`VAR`, parameters, the login), the road of `calibrate()`
// (log line, restore lists, recipe, submission, progress bar, task-id line, (result, rid)), the
// loading of a stored record for `analyze`, and the readout-frequency circuit of the resonator
// templates.  Not a Python module of its own: each template calls these from its `exec()`.
//
// A template's exec() reads, in the order its own statements run:
//
//     m.attr("__doc__") = ...;
//     m.attr("plt") = import("matplotlib.pyplot");
//     m.attr("np") = import("numpy");
//     m.attr("logger") = import_from("loguru", "logger");
//     common::from_import(m, "orbel.app", {"Recipe", "login", "submit"});
//     common::insert_cwd(m);                          // binds `os`, `sys`, puts cwd at sys.path[0]
//     common::from_import(m, "velmorath.task.utils.circuits", {"init_bias", "readout"});
//     common::from_import(m, "velmorath.task.utils.system_state", {"init_hardware_state"});
//     common::login(m);                               // kernel = login()
//     m.attr("__timeout__") = 604800;
//     common::def_var(m);                             // input = {}, VAR
//     common::set_var(m, "qubits");                   // qubits = VAR('qubits')
//     common::set_var(m, "stage", py::int_(1));       // stage = VAR('stage', default=1)
//     common::def_empty_depends(m);                   // or def(m, {"depends", {}}, ...)
//     def(m, {"circuit_x", {...}}, ...);
//     m.attr("name") = "X";
//     def(m, {"calibrate", {}}, [](const Args& a) {
//         common::log_run(a);
//         common::set_restore_lists(a);
//         py::object rcp = common::make_recipe(a, "population", 1024, "circuit_x");
//         rcp["qubits"] = py::tuple(a.global("qubits"));
//         rcp["qubits_read"] = py::object(rcp["qubits"]);   // the value read back
//         ...
//         return common::submit_recipe(a, rcp, a.global("qubits"),
//                                      [&] { return common::new_list(a.global("qubits")); });
//     });
//     common::def_analyze(m, [](const Args& a, py::object record) {
//         common::field(record, {"meta", "other", "qubits_read"});
//         ...
//     });
//
// Everything that the module body binds is a module attribute, and everything that calibrate(),
// analyze() and the circuit builders use is looked up in the module at call time (`Args::global`):
// the tool layer's `call_interface` and tests may replace any of them between calls.
#pragma once

#include "support/module.h"
#include "support/pyops.h"

#include <functional>
#include <initializer_list>
#include <utility>

namespace vm::mod::task::orbel::templates::common {

// ---------------------------------------------------------------------------------------------
// Module body

// `from <module> import a, b, ...`: binds each name as a module attribute, in order.  A missing
// module or name raises ImportError like the statement does.
void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names);

// `import os, sys` (bound as module attributes) and `sys.path.insert(0, os.getcwd())`: the working
// directory goes to the head of the module search path even when it is already further down.
void insert_cwd(py::module_& m);

// `kernel = login()`, with the module's `login`.
void login(py::module_& m);

// `input = {}` and `VAR(name, default=None)`: answers `default` when it is truthy, else
// `input.get(name, None)`, `input` read from the module when VAR runs.
void def_var(py::module_& m);

// `<name> = VAR('<name>'[, default=<dflt>])` through the module's own VAR; answers the value.
py::object set_var(py::module_& m, const char* name, py::object dflt = py::none());

// `if isinstance(<name>, tuple): <name> = np.array(list(<name>))`, with the module's `np`.
void tuple_to_array(py::module_& m, const char* name);

// `def depends(): return []`: a new empty list on every call.
void def_empty_depends(py::module_& m);

// `def depends(): return [('templates/ramsey_template.py', {'qubits': qubits, 'delta': 20e6,
// 'delay': 5e-7, 'stage': stage})]`: the Ramsey run that the pulse optimisations build on.
void def_ramsey_depends(py::module_& m);

// ---------------------------------------------------------------------------------------------
// calibrate(), in the order of its steps.  `a` is the Args of calibrate itself (its module's
// variables are read through it).

// logger.info("run " + __name__)
void log_run(const Args& a);

// Recipe.before_the_task = init_hardware_state(); Recipe.after_the_task = init_hardware_state()
// (two calls: each reads the parameter registry anew).
void set_restore_lists(const Args& a);

// The same in two steps, for a template that writes configuration before it submits: the lists are
// read first (a registry that cannot be read fails before any write) and installed afterwards.
std::pair<py::object, py::object> read_restore_lists(const Args& a);
void install_restore_lists(const Args& a, const std::pair<py::object, py::object>& lists);

// rcp = Recipe(name, signal=<signal>, shots=<shots>); rcp.circuit = <module attribute `builder`>.
py::object make_recipe(const Args& a, const char* signal, int shots, const char* builder);

// The end of every calibrate():
//     print(name, printed)
//     t = submit(rcp.export(), block=True, preview=preview(), plot=plot)
//     t.bar(interval=interval)
//     print({'tid': t.tid})
//     return (t.result(), t.rid)
// `preview` is called after export(), as the argument list of the submit call evaluates it.
// A failed task raises from result(): no record id is answered for it.
py::tuple submit_recipe(const Args& a, py::object rcp, py::object printed, const std::function<py::object()>& preview,
                        bool plot = true, py::object interval = py::int_(1));

// ---------------------------------------------------------------------------------------------
// analyze(rid)

// Defines `analyze(rid)`: imports get_data_by_rid from orbel.app (at each call), loads the record,
// hands it to `read` (which reads the template's fields with `field` / `recorded_signal`) and
// answers None.
void def_analyze(py::module_& m, std::function<void(const Args&, py::object record)> read);

// record[k1][k2]...: a missing key raises the lookup error of that key.
py::object field(py::handle record, std::initializer_list<const char*> path);

// The recorded signal kind (record['meta']['other']['signal']) kept when it is "population" or
// "iq_avg"; any other value raises IndexError("list index out of range"), an unhashable one
// TypeError.
py::object recorded_signal(py::handle record);

// ---------------------------------------------------------------------------------------------
// Circuit helpers

// How many times a block repeats: `n` as an integer (its __index__; a float is a TypeError),
// 0 for a count below 1.
Py_ssize_t repeat_count(py::handle n);

// `for _ in range(n): circ.append(each item of block)`, n as repeat_count reads it: the caller's
// count, so Ctrl+C is answered on the way.
void append_repeated(py::handle circ, py::handle n, std::initializer_list<py::handle> block);

// "gate.<Gate>.<q>.params.<key>" built with Python's `+` (a name that is not text is a TypeError).
py::object gate_key(const char* gate, py::handle q, py::handle key);

// Python's list(x): always a new list (py::list(x) hands back x itself when x is a list already).
py::list new_list(py::handle x);

// fn(*args, **kwargs) with the positional arguments given as a tuple and the keywords as a dict.
py::object call(py::handle fn, py::tuple args, py::dict kwargs = py::dict());

// init_bias(ctx, qubits=<qubits>) with the module's `init_bias`: the head of every circuit.
py::object init_circuit(const Args& a, py::handle ctx, py::handle qubits);

// circ.extend(readout(ctx, *qubits_read)) with the module's `readout`: the tail of every circuit.
void extend_readout(const Args& a, py::handle circ, py::handle ctx, py::handle qubits_read);

// Names that become part of a configuration key that the system writes must be plain element
// names (letters, digits, "_", not empty): ValueError naming the first bad one, before any write.
// `names` is any iterable; `what` names them in the message ("qubit").
void check_element_names(py::handle names, const char* what = "qubit");

// ---------------------------------------------------------------------------------------------
// The readout-frequency circuit `circuit_readfreq` of the resonator templates: init_bias of
// `qubits`, a barrier over all qubits, a delay on the first qubit read, a barrier, the state
// preparation (0: two R(0) at amplitude 1e-12; 1: two R(0); 2: two R(0) and two R12(0); JPA names
// skipped), and the readout of `qubits_read` with a Measure override per qubit (frequency, amp,
// ring-up, or bias).  Uses the module's init_bias, query_all_qubits and readout.
enum class Readfreq {
    // S21 scan: `freq` is an offset from the stored readout frequency unless `absolute`; the
    // circuit is printed.
    S21,
    // Power shift: `freq` is always an offset from the stored value, used as stored; silent.
    PowerShift,
    // S21 against flux: as PowerShift, the stored frequency converted with float(); the extra
    // parameter `qubits_scan` (after `qubits_read`) puts each scanned qubit's idle bias to
    // `read_bias` in init_bias.
    FluxScan,
};

// Defines `circuit_readfreq` on the module with the signature of its flavour.
void def_circuit_readfreq(py::module_& m, Readfreq flavour);

}  // namespace vm::mod::task::orbel::templates::common
