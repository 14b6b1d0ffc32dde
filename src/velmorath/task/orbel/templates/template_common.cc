// The shared machinery of the experiment templates (see template_common.h).
#include "velmorath/task/orbel/templates/template_common.h"
#include "support/signals.h"

namespace vm::mod::task::orbel::templates::common {

// ---------------------------------------------------------------------------------------------
// Module body

void from_import(py::module_& m, const char* module, std::initializer_list<const char*> names) {
    // Names are bound one after another, so when a later name fails to import, the earlier ones
    // stay bound on the module.
    for (const char* name : names) m.attr(name) = import_from(module, name);
}

void insert_cwd(py::module_& m) {
    m.attr("os") = import("os");
    m.attr("sys") = import("sys");
    // This runs on every exec of a template, so each run puts the current directory at index 0
    // again, and earlier insertions stay further down the path.
    m.attr("sys").attr("path").attr("insert")(0, m.attr("os").attr("getcwd")());
}

void login(py::module_& m) { m.attr("kernel") = m.attr("login")(); }

void def_var(py::module_& m) {
    m.attr("input") = py::dict();
    // The default is None, so VAR('qubits') goes straight to the input lookup.
    def(m, {"VAR", {p("name"), p("default").d(py::none())}}, [](const Args& a) -> py::object {
        py::object dflt = a[1];
        // Truthiness, not a None test, picks the branch: VAR('stage', default=0) or default=[]
        // falls through to input.get('stage', None), and a missing key then gives None.
        if (py::bool_(dflt)) return dflt;
        return a.global("input").attr("get")(a[0], py::none());
    });
}

py::object set_var(py::module_& m, const char* name, py::object dflt) {
    // A None default is not passed at all, so set_var(m, "x") and set_var(m, "x", None) make the
    // same VAR('x') call.
    py::object value = dflt.is_none() ? m.attr("VAR")(name) : m.attr("VAR")(name, py::arg("default") = dflt);
    m.attr(name) = value;
    return value;
}

void tuple_to_array(py::module_& m, const char* name) {
    py::object value = m.attr(name);
    // Only a tuple, or a subclass of one, is converted; a list or an array already bound is left
    // as it is.
    if (PyTuple_Check(value.ptr())) m.attr(name) = m.attr("np").attr("array")(py::list(value));
}

void def_empty_depends(py::module_& m) {
    // The list is built inside each call, so a caller that appends to the answer does not change
    // what the next call answers.
    def(m, {"depends", {}}, [](const Args&) -> py::object { return py::list(); });
}

void def_ramsey_depends(py::module_& m) {
    def(m, {"depends", {}}, [](const Args& a) -> py::object {
        py::dict params;
        // qubits and stage are read from the module when depends() runs, so values set after
        // def_ramsey_depends are the ones used.
        params["qubits"] = a.global("qubits");
        params["delta"] = 20000000.0;
        params["delay"] = 5e-07;
        params["stage"] = a.global("stage");
        py::list items;
        items.append(py::make_tuple("templates/ramsey_template.py", params));
        return items;
    });
}

// ---------------------------------------------------------------------------------------------
// calibrate()

void log_run(const Args& a) { a.global("logger").attr("info")(py::str("run ") + a.global("__name__")); }

void set_restore_lists(const Args& a) { install_restore_lists(a, read_restore_lists(a)); }

std::pair<py::object, py::object> read_restore_lists(const Args& a) {
    py::object restore = a.global("init_hardware_state");
    // The two calls run in this order: the first answer becomes before_the_task and the second
    // after_the_task.
    py::object before = restore();
    py::object after = restore();
    return {before, after};
}

void install_restore_lists(const Args& a, const std::pair<py::object, py::object>& lists) {
    py::object recipe = a.global("Recipe");
    // Both are set on the Recipe object bound in the module, not on a recipe made from it.
    recipe.attr("before_the_task") = lists.first;
    recipe.attr("after_the_task") = lists.second;
}

py::object make_recipe(const Args& a, const char* signal, int shots, const char* builder) {
    // The recipe's name is the module's `name` as it stands at call time, and `builder` names a
    // module attribute, so the circuit is whatever that attribute holds when calibrate runs.
    py::object rcp = a.global("Recipe")(a.global("name"), py::arg("signal") = signal, py::arg("shots") = shots);
    rcp.attr("circuit") = a.global(builder);
    return rcp;
}

py::tuple submit_recipe(const Args& a, py::object rcp, py::object printed, const std::function<py::object()>& preview,
                        bool plot, py::object interval) {
    // The print comes before export(), so the name and the printed value appear even when
    // exporting or submitting fails.
    pyprint(a.global("name"), printed);
    py::object exported = rcp.attr("export")();
    py::object names = preview();
    // The preview argument is the object that preview() answered after export; in the usual call
    // that is a new list of the qubits.
    py::object t = a.global("submit")(exported, py::arg("block") = true, py::arg("preview") = names,
                                      py::arg("plot") = plot);
    t.attr("bar")(py::arg("interval") = interval);
    py::dict tid;
    tid["tid"] = t.attr("tid");
    pyprint(tid);
    // result() is called before rid is read, so when it raises, the task id has already been
    // printed but nothing is answered.
    py::object result = t.attr("result")();
    return py::make_tuple(result, t.attr("rid"));
}

// ---------------------------------------------------------------------------------------------
// analyze(rid)

void def_analyze(py::module_& m, std::function<void(const Args&, py::object record)> read) {
    // `read` is moved into the closure and lives as long as the defined analyze function does.
    def(m, {"analyze", {p("rid")}}, [read = std::move(read)](const Args& a) -> py::object {
        py::object get_data_by_rid = import_from("orbel.app", "get_data_by_rid");
        py::object record = get_data_by_rid(a[0]);
        read(a, record);
        return py::none();
    });
}

py::object field(py::handle record, std::initializer_list<const char*> path) {
    py::object value = py::reinterpret_borrow<py::object>(record);
    // Each level is indexed with a str key, so field(r, {"meta", "other", "signal"}) is
    // r["meta"]["other"]["signal"]; an empty path answers the record itself.
    for (const char* key : path) value = value[py::str(key)];
    return value;
}

py::object recorded_signal(py::handle record) {
    py::object signal = field(record, {"meta", "other", "signal"});
    // The hash is taken first, so an unhashable value fails with TypeError before any comparison
    // is made.
    if (PyObject_Hash(signal.ptr()) == -1) throw py::error_already_set();
    for (const char* kind : {"population", "iq_avg"})
        if (signal.equal(py::str(kind))) return py::str(kind);
    throw py::index_error("list index out of range");
}

// ---------------------------------------------------------------------------------------------
// Circuit helpers

Py_ssize_t repeat_count(py::handle n) {
    // __index__ accepts ints, bools (True counts 1) and other integer types; a float or a string
    // raises TypeError here.
    PyObject* raw = PyNumber_Index(n.ptr());
    if (!raw) throw py::error_already_set();
    py::object index = py::reinterpret_steal<py::object>(raw);
    // Any count below 1, however far below, repeats nothing; only a count too large to hold is
    // an error.
    int none = PyObject_RichCompareBool(index.ptr(), py::int_(1).ptr(), Py_LT);
    if (none < 0) throw py::error_already_set();
    if (none) return 0;
    // Only counts of 1 or more reach this point: 3 gives 3, -5 was already turned into 0 above,
    // and a value past Py_ssize_t, such as 2**70, raises OverflowError.
    Py_ssize_t count = PyLong_AsSsize_t(index.ptr());
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    return count;
}

void append_repeated(py::handle circ, py::handle n, std::initializer_list<py::handle> block) {
    const Py_ssize_t count = repeat_count(n);
    for (Py_ssize_t i = 0; i < count; ++i) {
        check_signals(i);
        for (py::handle item : block)
            if (PyList_Append(circ.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
}

py::object gate_key(const char* gate, py::handle q, py::handle key) {
    // gate_key("Measure", "Q1", "frequency") gives "gate.Measure.Q1.params.frequency"; q and key
    // are joined with Python's +, so they must be str.
    py::object head = py::str("gate.") + py::str(gate) + py::str(".");
    return head + py::reinterpret_borrow<py::object>(q) + py::str(".params.") + py::reinterpret_borrow<py::object>(key);
}

py::list new_list(py::handle x) {
    // Unlike py::list(x), this always makes a new list, so the caller may change it without
    // touching x.
    PyObject* l = PySequence_List(x.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

py::object call(py::handle fn, py::tuple args, py::dict kwargs) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object init_circuit(const Args& a, py::handle ctx, py::handle qubits) {
    py::dict kw;
    kw["qubits"] = qubits;
    // ctx goes in positionally and the qubits as the `qubits` keyword; callers append to the
    // object that init_bias returns.
    return call(a.global("init_bias"), py::make_tuple(ctx), kw);
}

void extend_readout(const Args& a, py::handle circ, py::handle ctx, py::handle qubits_read) {
    py::list args;
    args.append(ctx);
    // qubits_read is iterated once, so any iterable works, a generator included; ctx always comes
    // first among the positional arguments.
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits_read)) {
        signal_tick();  // the caller's iterable
        args.append(q);
    }
    // readout gets no keywords here, unlike the readfreq circuit, which passes an override for
    // each qubit.
    circ.attr("extend")(call(a.global("readout"), py::tuple(args)));
}

void check_element_names(py::handle names, const char* what) {
    for (py::handle name : py::reinterpret_borrow<py::iterable>(names)) {
        signal_tick();  // the caller's iterable
        // A non-str or an empty str is rejected without its characters being looked at.
        bool plain = PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0;
        if (plain) {
            // The check runs on the UTF-8 bytes, so a non-ASCII letter such as é has bytes outside
            // every range and is rejected.
            for (char c : name.cast<std::string>()) {
                bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                if (!ok) {
                    plain = false;
                    break;
                }
            }
        }
        if (!plain) {
            // The exception stops the loop at the first bad name, which is shown as repr prints
            // it, e.g. 'Q 1'; later names are not checked.
            std::string shown = py::repr(name).cast<std::string>();
            throw py::value_error(std::string(what) + " name " + shown +
                                  " is not a plain element name (letters, digits and '_' only)");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The readout-frequency circuit

namespace readfreq {

// Positions of the parameters in the bound arguments; FluxScan has `qubits_scan` after
// `qubits_read`, which shifts the later ones by one.
struct Slots {
    // These six positions hold in every flavour, and all slots must follow the parameter order
    // that def_circuit_readfreq declares.
    std::size_t qubits = 0, freq = 1, state = 2, power = 3, read_bias = 4, qubits_read = 5;
    std::size_t qubits_scan = 0;  // 0: none
    std::size_t absolute, ex_nobias, delay, ring_up_amp, ring_up_time, ctx;
    explicit Slots(bool scan) {
        // For example, S21 and PowerShift give absolute 6 through ctx 11; FluxScan gives
        // qubits_scan 6, then absolute 7 through ctx 12.
        std::size_t next = 6;
        if (scan) qubits_scan = next++;
        absolute = next++;
        ex_nobias = next++;
        delay = next++;
        ring_up_amp = next++;
        ring_up_time = next++;
        ctx = next++;
    }
};

py::tuple pair(const char* key, py::object value) { return py::make_tuple(py::str(key), std::move(value)); }

py::object build(const Args& a, Readfreq flavour) {
    const Slots s(flavour == Readfreq::FluxScan);
    py::object qubits = a[s.qubits], freq = a[s.freq], state = a[s.state], power = a[s.power];
    py::object read_bias = a[s.read_bias], qubits_read = a[s.qubits_read];
    py::object absolute = a[s.absolute], ex_nobias = a[s.ex_nobias], delay = a[s.delay];
    py::object ring_up_amp = a[s.ring_up_amp], ring_up_time = a[s.ring_up_time], ctx = a[s.ctx];

    // 1. the initialisation; the scanned qubits take the point's bias as their idle bias.
    py::dict init_kw;
    init_kw["qubits"] = qubits;
    if (flavour == Readfreq::FluxScan)
        for (py::handle q : py::reinterpret_borrow<py::iterable>(a[s.qubits_scan])) {
            signal_tick();  // the caller's iterable
            // Each scanned qubit becomes a keyword argument named after itself with read_bias as
            // its value, so its name must be a str.
            init_kw[q] = read_bias;
        }
    py::list circ = call(a.global("init_bias"), py::make_tuple(ctx), init_kw);

    // 2.-3. a wait on the first qubit read, between barriers over the whole chip.  All three are
    // made before any is appended, so an empty `qubits_read` leaves the list as init_bias made it.
    py::object query_all_qubits = a.global("query_all_qubits");
    py::tuple head(3);
    // query_all_qubits(ctx) is called once for each barrier, twice in all.
    head[0] = py::make_tuple("Barrier", py::tuple(query_all_qubits(ctx)));
    head[1] = py::make_tuple(py::make_tuple("Delay", delay), qubits_read[py::int_(0)]);
    head[2] = py::make_tuple("Barrier", py::tuple(query_all_qubits(ctx)));
    for (py::handle ins : head) circ.append(ins);

    // 4. the state preparation.
    py::object prepared = py::bool_(ex_nobias) ? qubits_read : qubits;
    py::object r0 = py::make_tuple("R", 0);
    py::object r12 = py::make_tuple("R12", 0);
    // State 0 uses the same two R(0) gates as state 1, but with the amplitude overridden to 1e-12,
    // so the gate sequence matches while the drive is almost nothing.
    py::object r0_dark = py::make_tuple("R", 0, py::make_tuple("with", pair("param:amp", py::float_(1e-12))));
    for (py::handle q : py::reinterpret_borrow<py::iterable>(prepared)) {
        signal_tick();  // the caller's iterable
        // For a str name this is a substring test, so "JPA1" or "Q1_JPA" is skipped.
        int jpa = PySequence_Contains(q.ptr(), py::str("JPA").ptr());
        if (jpa < 0) throw py::error_already_set();
        if (jpa) continue;
        std::vector<py::object> gates;
        // A state other than 0, 1 or 2, such as 3, leaves gates empty and prepares nothing; True
        // equals 1 and takes the first branch.
        if (state.equal(py::int_(1))) {
            gates = {r0, r0};
        } else if (state.equal(py::int_(2))) {
            gates = {r0, r0, r12, r12};
        } else if (state.equal(py::int_(0))) {
            gates = {r0_dark, r0_dark};
        }
        for (const py::object& g : gates) circ.append(py::make_tuple(g, q));
    }

    // 5.-6. the Measure override of every qubit.
    py::object query = ctx.attr("query");
    auto stored_frequency = [&](py::handle q) -> py::object {
        // For example, freq = 1e6 over a stored 6.4e9 gives 6.401e9; with S21 and absolute, f0 is
        // 0 and a freq of 6.5e9 is used as given.
        if (flavour == Readfreq::S21 && py::bool_(absolute)) return py::int_(0);
        py::object f0 = query(gate_key("Measure", q, py::str("frequency")));
        if (flavour == Readfreq::FluxScan) {
            // Only FluxScan converts, so a stored value that float() cannot read raises an error
            // in that flavour alone.
            PyObject* f = PyNumber_Float(f0.ptr());
            if (!f) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(f);
        }
        return f0;
    };
    auto stored_or = [&](py::object given, py::handle q, const char* key) -> py::object {
        // Only None means the stored value is used; a given 0 is used as 0.
        return given.is_none() ? query(gate_key("Measure", q, py::str(key))) : given;
    };
    // This is read once, with Python's !=, so any value that compares unequal to None counts as a
    // bias.
    int has_bias = PyObject_RichCompareBool(read_bias.ptr(), Py_None, Py_NE);
    if (has_bias < 0) throw py::error_already_set();

    py::dict with_args;
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits)) {
        signal_tick();  // the caller's iterable
        py::object f0 = stored_frequency(q);
        py::object amp = stored_or(power, q, "amp");
        py::object rua = stored_or(ring_up_amp, q, "ring_up_amp");
        py::object rut = stored_or(ring_up_time, q, "ring_up_time");
        py::object frequency = freq + f0;
        with_args[q] = py::make_tuple("with", pair("param:frequency", frequency), pair("param:amp", amp),
                                      pair("param:ring_up_amp", rua), pair("param:ring_up_time", rut));
        if (has_bias) {
            // With a bias, the override is rebuilt without the ring-up entries and with bias =
            // read_bias + stored bias: 0.1 over a stored 0.05 gives 0.15, or 0.1 alone when
            // absolute is set.
            py::object b0 = py::bool_(absolute) ? py::object(py::int_(0)) : query(gate_key("Measure", q, py::str("bias")));
            with_args[q] = py::make_tuple("with", pair("param:frequency", frequency), pair("param:amp", amp),
                                          pair("param:bias", read_bias + b0));
        }
    }
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits_read)) {
        signal_tick();  // the caller's iterable
        // Qubits that are also in `qubits` keep the override built above; the rest get only
        // frequency and amp, with no bias or ring-up.
        int known = PySequence_Contains(qubits.ptr(), q.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) continue;
        py::object f0 = stored_frequency(q);
        py::object amp = stored_or(power, q, "amp");
        with_args[q] = py::make_tuple("with", pair("param:frequency", freq + f0), pair("param:amp", amp));
    }

    // 7. the readout of `qubits_read`, each qubit's override under its own name.
    py::list readout_args;
    readout_args.append(ctx);
    for (py::handle q : py::reinterpret_borrow<py::iterable>(qubits_read)) {
        signal_tick();  // the caller's iterable
        readout_args.append(q);
    }
    // with_args is passed as the keyword dict, one keyword per qubit name, including qubits in
    // `qubits` that are not read.
    py::object tail = call(a.global("readout"), py::tuple(readout_args), with_args);
    circ.attr("extend")(tail);

    if (flavour == Readfreq::S21) pyprint(circ);
    return circ;
}

}  // namespace readfreq

void def_circuit_readfreq(py::module_& m, Readfreq flavour) {
    std::vector<Param> params;
    // The order of these pushes must match the positions in readfreq::Slots, since build reads its
    // arguments by position.
    params.push_back(p("qubits"));
    params.push_back(p("freq"));
    params.push_back(p("state"));
    params.push_back(p("power").d(py::none()));
    params.push_back(p("read_bias").d(py::none()));
    params.push_back(p("qubits_read").d(py::tuple()));
    if (flavour == Readfreq::FluxScan) params.push_back(p("qubits_scan").d(py::tuple()));
    params.push_back(p("absolute").d(false));
    params.push_back(p("ex_nobias").d(false));
    params.push_back(p("delay").d(0));
    params.push_back(p("ring_up_amp").d(py::none()));
    params.push_back(p("ring_up_time").d(py::none()));
    params.push_back(p("ctx").d(py::none()));
    // The flavour is captured by value, so each defined circuit_readfreq keeps the flavour it was
    // defined with.
    def(m, {"circuit_readfreq", std::move(params)}, [flavour](const Args& a) { return readfreq::build(a, flavour); });
}

}  // namespace vm::mod::task::orbel::templates::common
