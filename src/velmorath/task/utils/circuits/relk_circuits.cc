// Chip-level circuit pieces of the main chip family: the head of every experiment circuit (directives,
// isolation and idle biases, reset, settle wait), the readout with its amplification, the bias-state
// builders and the neighbour isolation moves.  Everything is read from the compile context; the
// answers of the qubit list, coupler list, layout and neighbour queries are cached per context.
#include "velmorath/task/utils/circuits/chip.h"

namespace vm::mod::task::utils::circuits::relk_circuits {
namespace {

using namespace chip;

// The module's own functions, so that a call through the module variable that still holds one of
// them can skip the Python call.
struct Own {
    BiasQueries bias;
    OwnFn set_iso_bias, amplify;
};

py::object all_qubits_of(const Args& a, const Ctx& ctx, const Words& w) {
    return call(global(a, w.f_query_all_qubits), {ctx.ptr()});
}

py::object all_couplers_of(const Args& a, const Ctx& ctx, const Words& w) {
    return call(global(a, w.f_query_all_couplers), {ctx.ptr()});
}

// tuple(ctx.query('<coupler>.qubits')): how a coupler is addressed.
py::tuple pair_of(const Ctx& ctx, py::handle coupler, const Words& w) {
    return as_tuple(query(ctx, element_key(coupler, w.s_qubits), w));
}

// kw[name] when the caller gave one, else what `fallback` answers.
template <class F>
py::object override_or(py::handle kw, py::handle name, F&& fallback) {
    // dict_has is checked first, so PyDict_GetItem never sees a missing key; its borrowed result
    // is then borrowed again into an owned object. The fallback runs only when there is no
    // override, so overridden elements trigger no bias query.
    if (dict_has(kw, name)) return borrow(PyDict_GetItem(kw.ptr(), name.ptr()));
    return fallback();
}

// Builds the isolation block: a delaycali Delay on every qubit, a barrier over all of them, then
// setBias with the isolation bias for each coupler and each qubit not listed in couplers_del or
// qubits_del. Couplers come first, then qubits. Qubits come from the module's query function,
// couplers from the context's all_couplers answer. For example, with qubits Q1..Q3 and qubits_del
// [Q2], only Q1 and Q3 get a setBias here, but Q2 still gets the Delay.
py::object set_iso_bias(const Args& a, const Own& own, const Words& w, const Ctx& ctx, py::handle qubits_del,
                        py::handle couplers_del, py::handle delaycali, py::handle kw) {
    py::list qubits_iso, couplers_iso;
    // The deletion lists are only tested for membership, so the default empty lists isolate every
    // qubit and coupler.
    for (auto q : all_qubits_of(a, ctx, w))
        if (!contains(qubits_del, q)) append(qubits_iso, q);
    for (auto c : query(ctx, w.all_couplers, w))
        if (!contains(couplers_del, c)) append(couplers_iso, c);

    py::list circ;
    py::tuple delay = tup({w.Delay.ptr(), delaycali.ptr()});
    // The Delay goes on every qubit, deleted ones included, before any bias changes. delaycali
    // defaults to -3e-07 in the registered signature.
    for (auto q : all_qubits_of(a, ctx, w)) emit(circ, delay, q);
    emit(circ, w.Barrier, as_tuple(all_qubits_of(a, ctx, w)));
    for (auto c : couplers_iso) {
        py::object bias = override_or(kw, c, [&] { return own.bias.iso_bias(a, ctx, c, w); });
        // A coupler is addressed through its qubit tuple. w.zero fills the last slot, where
        // init_bias puts edge.
        emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), w.zero.ptr()}), pair_of(ctx, c, w));
    }
    for (auto q : qubits_iso) {
        py::object bias = override_or(kw, q, [&] { return own.bias.iso_bias(a, ctx, q, w); });
        emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias.ptr(), w.zero.ptr()}), q);
    }
    return circ;
}

// Assembles the experiment head in a fixed order: path and arch directives, import directive,
// isolation block, idle biases on the selected couplers and then qubits, settle Delay, barrier,
// measure resets, optional iSWAP reset passes, and finally a 1e-06 wait and a barrier.
py::object init_bias(const Args& a, const Own& own, const Words& w) {
    Ctx ctx(a[0]);
    py::object qubits = a[1], couplers = a[2], delaycali = a[3], kw = a[4];
    py::list circ;
    append(circ, w.d_path);
    // The arch value comes from get_config_value, not from the context, with w.o_arch_default as
    // the default and the keyword names taken from w.kw_default.
    py::object arch = call_kw(global(a, w.f_get_config_value), {w.o_arch.ptr(), w.o_arch_default.ptr()}, w.kw_default);
    append(circ, tup({w.arch.ptr(), arch.ptr()}));
    append(circ, w.d_import);

    py::object iso_fn = global(a, w.f_set_iso_bias);
    // If the module's set_iso_bias still holds this module's own function, the C++ version runs
    // directly with an empty kw, so no overrides apply. Otherwise the replacement is called
    // through Python with keyword arguments. init_bias's own kw is never passed on to isolation.
    py::object iso = own.set_iso_bias.is(iso_fn)
                         ? set_iso_bias(a, own, w, ctx, qubits, couplers, delaycali, py::dict())
                         : iso_fn(ctx.handle(), py::arg("qubits_del") = qubits, py::arg("couplers_del") = couplers,
                                  py::arg("delaycali") = delaycali);
    // In-place add extends circ with whatever iterable the isolation step returned. The returned
    // reference is stolen back into circ.
    circ = py::reinterpret_steal<py::list>(steal(PyNumber_InPlaceAdd(circ.ptr(), iso.ptr())).release());

    py::object reset_meas = query(ctx, w.reset_meas, w);
    py::object reset_data = query(ctx, w.reset_data, w);
    // An empty qubits or couplers argument falls back to the whole chip. The settle delays and
    // barriers use all_qubits regardless of this selection.
    py::object qubits_use = length(qubits) > 0 ? qubits : query(ctx, w.all_qubits, w);
    py::tuple all_qubits = as_tuple(query(ctx, w.all_qubits, w));
    py::object couplers_use = length(couplers) > 0 ? couplers : query(ctx, w.all_couplers, w);
    py::object delaybeforerun = query(ctx, w.delaybeforerun, w);
    py::object edge = query(ctx, w.edge, w);

    for (auto c : couplers_use) {
        signal_tick();  // the caller's iterables
        py::object bias = override_or(kw, c, [&] { return own.bias.idle_bias(a, ctx, c, w); });
        emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), edge.ptr()}), pair_of(ctx, c, w));
    }
    // After both loops, carrier holds the last qubit of all_qubits, or the last of qubits_use when
    // the chip list is empty.
    py::object carrier;  // the qubit that carries the closing wait
    for (auto q : qubits_use) {
        signal_tick();
        py::object bias = override_or(kw, q, [&] { return own.bias.idle_bias(a, ctx, q, w); });
        emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias.ptr(), edge.ptr()}), q);
        carrier = borrow(q);
    }
    // Each qubit has already received delaycali in the isolation block, so delaycali plus this
    // Delay totals delaybeforerun. For example, 1e-4 minus -3e-7 gives a settle Delay of 1.003e-4.
    py::tuple settle = tup({w.Delay.ptr(), sub(delaybeforerun, delaycali).ptr()});
    for (auto q : all_qubits) {
        emit(circ, settle, q);
        carrier = borrow(q);
    }
    emit(circ, w.Barrier, all_qubits);
    // Emits Reset_qc on every qubit of reset_meas. It is reused after each iSWAP layer below.
    auto resets = [&] {
        for (auto q : reset_meas) emit(circ, w.Reset_qc, q);
    };
    resets();
    emit(circ, w.Barrier, all_qubits);
    // reset_data is a sequence of groups, each a sequence of qubit pairs. Each of the 4 passes
    // applies every group's iSWAPs followed by a barrier-wrapped reset. For example, 2 groups give
    // 8 iSWAP layers and 8 reset blocks.
    if (truthy(reset_data)) {
        for (int pass = 0; pass < 4; ++pass)
            for (auto group : reset_data) {
                for (auto pair : group) emit(circ, w.iSWAP, as_tuple(pair));
                emit(circ, w.Barrier, all_qubits);
                resets();
                emit(circ, w.Barrier, all_qubits);
            }
    }
    if (!carrier)
        throw py::value_error(
            "init_bias: no qubit to carry the closing wait (measure.all_qubits and qubits are both empty)");
    // The fixed 1e-06 wait goes on one qubit only; the barrier after it makes the others wait too.
    emit(circ, tup({w.Delay.ptr(), py::float_(1e-06).ptr()}), carrier);
    emit(circ, w.Barrier, all_qubits);
    return circ;
}

// Waits delaybeforeread on every qubit in use, then amplifies or places a barrier, measures the
// requested qubits, and measures the other qubits without recording them.
py::object readout(const Args& a, const Own& own, const Words& w) {
    Ctx ctx(a[0]);
    py::object qubits = a[1], index = a[2], jpalst = a[3], with_args = a[4];
    py::object qubits_other = query(ctx, w.qubits_other, w);
    py::object jpa_on = query(ctx, w.jpa_on, w);
    query(ctx, w.jpa_use, w);
    // Requested qubits come first, then qubits_other, each kept once, so a qubit in both lists is
    // waited on and measured only once.
    Distinct use;
    use.add_all(qubits);
    use.add_all(qubits_other);
    py::object delaybeforeread = query(ctx, w.delaybeforeread, w);

    py::list circ;
    py::tuple wait = tup({w.Delay.ptr(), delaybeforeread.ptr()});
    for (auto q : use.items) emit(circ, wait, q);
    // When jpa_on equals ON, the amplify block follows the waits and no barrier is emitted here;
    // otherwise the waits are followed only by a barrier across the qubits in use.
    if (equals(jpa_on, w.ON)) {
        py::tuple jpas = as_tuple(jpalst);
        py::object amp_fn = global(a, w.f_amplify);
        // The module's own amplify gets an empty with_args. A replacement function is called with
        // ctx followed by the jpas as positional arguments and no keywords.
        py::object block = own.amplify.is(amp_fn) ? amplify(ctx, jpas, py::dict(), w)
                                                  : steal(PyObject_Call(amp_fn.ptr(), add(tup({ctx.ptr()}), jpas).ptr(), nullptr));
        circ = py::reinterpret_steal<py::list>(steal(PyNumber_InPlaceAdd(circ.ptr(), block.ptr())).release());
    } else {
        emit(circ, w.Barrier, as_tuple(use.items));
    }
    measures(circ, qubits, index, with_args, w);
    // Qubits in use that were not requested are measured with minus_one in place of an index.
    py::tuple unrecorded = tup({w.Measure.ptr(), w.minus_one.ptr()});
    for (auto q : use.items)
        if (!contains(qubits, q)) emit(circ, unrecorded, q);

    // The readout's length is not part of the circuit, but a setting that cannot take part in
    // it is an error of the configuration all the same.
    py::object duration = query(ctx, w.duration, w);
    py::object rsing = query(ctx, w.rsing_edge_time, w);
    py::object ring_up = query(ctx, w.ring_up_time, w);
    py::object space = query(ctx, w.space, w);
    py::object buffer = query(ctx, w.buffer, w);
    add(add(add(add(duration, space), buffer), rsing), ring_up);
    return circ;
}

// Emits an Amplify for each jpa, the measurements, a negative Delay on each distinct qubit, and
// then whatever the context's read_bias answers for the couplers of those qubits.
py::object readout_multi(const Args& a, const Words& w) {
    Ctx ctx(a[0]);
    py::object qubits = a[1], jpas = a[2], index = a[3], with_args = a[4];
    Distinct use;
    use.add_all(qubits);
    py::list circ;
    for (auto jpa : jpas) {
        signal_tick();  // the caller's iterable
        emit(circ, w.Amplify, jpa);
    }
    measures(circ, qubits, index, with_args, w);
    py::object duration = query(ctx, w.duration, w);
    py::object space = query(ctx, w.space, w);
    py::object buffer = query(ctx, w.buffer, w);
    // For example, duration 2e-6, space 0 and buffer 1e-6 give 2.5e-6, so each qubit gets a Delay
    // of -2.5e-6.
    py::object delay_read = add(add(duration, space), div(buffer, py::int_(2)));
    py::tuple back = tup({w.Delay.ptr(), neg(delay_read).ptr()});
    for (auto q : use.items) emit(circ, back, q);
    py::object couplers = py::list();
    for (auto q : use.items)
        couplers = steal(PyNumber_InPlaceAdd(couplers.ptr(), query(ctx, element_key(q, w.s_couplers), w).ptr()));
    Distinct distinct_couplers;
    distinct_couplers.add_all(couplers);
    py::dict fixed;
    fixed["delay"] = delay_read;
    py::object read_bias = ctx.handle().attr("read_bias");
    // This goes to the context's read_bias attribute, not to a function of this module, with delay
    // fixed to delay_read alongside the caller's with_args.
    py::object answer = call_merged(read_bias, tup({distinct_couplers.items.ptr()}), fixed, with_args);
    // The answer is copied item by item, so any iterable of instructions works.
    for (auto instruction : answer) append(circ, instruction);
    return circ;
}

// The selected couplers of the read-bias builders: those passed (all of the chip when none are),
// each once, and only couplers of the chip, in the chip's order.
py::list select_couplers(py::handle couplers, py::handle all_couplers) {
    // Walking all_couplers keeps the chip's order and drops unknown couplers. For example, all
    // [C1,C2,C3] with couplers [C3,C1,C9] gives [C1,C3].
    bool all = length(couplers) == 0;
    Distinct chosen;
    for (auto c : all_couplers)
        if (all || contains(couplers, c)) chosen.add(c);
    return chosen.items;
}

// Neighbour qubits (without the given ones) and, on request, neighbour couplers of the given
// qubits, up to `distance` steps away.
std::pair<Distinct, Distinct> neighbours(const Args& a, const Ctx& ctx, py::handle qubits, py::handle distance,
                                         bool with_couplers, const Words& w) {
    // upto is distance+1, so d runs from 1 to distance. Distance 2 queries distances 1 and 2;
    // distance 0 or below queries nothing.
    Py_ssize_t upto = PyNumber_AsSsize_t(add(distance, py::int_(1)).ptr(), PyExc_OverflowError);
    // -1 is also a legitimate result (distance -2), so only a pending error counts as failure.
    if (upto == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object query_neighbours = global(a, w.f_query_neighbours);
    Distinct near;
    for (auto q : qubits)
        for (Py_ssize_t d = 1; d < upto; ++d) {
            py::object dist = steal(PyLong_FromSsize_t(d));
            near.add_all(call_kw(query_neighbours, {ctx.ptr(), q.ptr(), dist.ptr()}, w.kw_distance));
        }
    Distinct kept;
    // Given qubits are dropped only after collection, since one given qubit can be another's
    // neighbour.
    for (auto n : near.items)
        if (!contains(qubits, n)) kept.add(n);
    Distinct near_couplers;
    if (with_couplers) {
        query_neighbours = global(a, w.f_query_neighbours);
        for (auto q : qubits)
            for (Py_ssize_t d = 1; d < upto; ++d) {
                py::object dist = steal(PyLong_FromSsize_t(d));
                near_couplers.add_all(
                    call_kw(query_neighbours, {ctx.ptr(), q.ptr(), dist.ptr(), w.coupler.ptr()}, w.kw_distance_type));
            }
    }
    return {kept, near_couplers};
}

enum class Move { Away, AwayIsobias, Back };

py::object move_neighbours(const Args& a, const Own& own, const Words& w, Move kind) {
    Ctx ctx(a[0]);
    py::object qubits = a[1], distance = a[2];
    bool with_couplers = truthy(a[3]);
    // For move_neighbours_back the registered signature has no fifth parameter, so this relies on
    // the size check.
    py::object extra = a.size() > 4 ? a[4] : py::none();  // delay of `away`, isobias of `away_isobias`
    auto [near, near_couplers] = neighbours(a, ctx, qubits, distance, with_couplers, w);

    // Back restores the idle bias. AwayIsobias uses the caller's isobias for every neighbour when
    // one is given. Otherwise each neighbour gets its own isolation bias.
    auto value = [&](py::handle n) -> py::object {
        if (kind == Move::Back) return own.bias.idle_bias(a, ctx, n, w);
        if (kind == Move::AwayIsobias && !extra.is_none()) return extra;
        return own.bias.iso_bias(a, ctx, n, w);
    };
    py::list circ;
    auto barrier = [&] { emit(circ, w.Barrier, as_tuple(all_qubits_of(a, ctx, w))); };
    auto biases = [&] {
        for (auto c : near_couplers.items) {
            py::object v = value(c);
            // Unlike init_bias, these setBias tuples carry no edge element.
            emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), v.ptr()}), pair_of(ctx, c, w));
        }
        for (auto q : near.items) emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), value(q).ptr()}), q);
    };
    auto wait_all = [&] {
        py::tuple wait = tup({w.Delay.ptr(), py::float_(5e-06).ptr()});
        for (auto q : all_qubits_of(a, ctx, w)) emit(circ, wait, q);
    };
    // Away: biases, a delay on the first given qubit, then barriers. AwayIsobias: biases, then a
    // 5e-06 wait on all qubits. Back: the wait comes first and the biases last, with no closing
    // barrier.
    barrier();
    switch (kind) {
        case Move::Away:
            biases();
            barrier();
            // The delay goes only on element 0 of qubits, so at least one qubit must be passed.
            emit(circ, tup({w.Delay.ptr(), extra.ptr()}), steal(PySequence_GetItem(qubits.ptr(), 0)));
            barrier();
            break;
        case Move::AwayIsobias:
            biases();
            wait_all();
            barrier();
            break;
        case Move::Back:
            wait_all();
            barrier();
            biases();
            break;
    }
    return circ;
}

}  // namespace

// Each registered lambda captures the shared Words and Own. Own's function fields are filled as
// registration proceeds, so they are in place before any Python call can use them.
void exec(py::module_& m) {
    m.attr("functools") = import("functools");
    m.attr("freeze") = import_from("waveforms.utils", "freeze");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("MappingProxyType") = import_from("types", "MappingProxyType");
    m.attr("get_config_value") = import_from("velmorath.task.orbel.lib.config", "get_config_value");

    auto words = std::make_shared<const Words>();
    auto own = std::make_shared<Own>();
    own->bias = def_queries(m, words);

    // Keeps the object def returns, so later identity checks can tell whether the module attribute
    // was replaced.
    own->set_iso_bias = OwnFn(def(
        m,
        {"set_iso_bias",
         {p("ctx"), p("qubits_del").d(py::list()), p("couplers_del").d(py::list()), p("delaycali").d(-3e-07),
          var_kwargs("kw")}},
        [words, own](const Args& a) { return set_iso_bias(a, *own, *words, Ctx(a[0]), a[1], a[2], a[3], a[4]); }));

    def(m,
        {"init_bias",
         {p("ctx"), p("qubits").d(py::list()), p("couplers").d(py::list()), p("delaycali").d(-3e-07), var_kwargs("kw")}},
        [words, own](const Args& a) { return init_bias(a, *own, *words); });

    // Barrier, delayafterread on every qubit, barrier, then rest biases with edge on all couplers
    // and then all qubits; kw overrides apply per element.
    def(m, {"set_rest_bias", {p("ctx"), p("buffer").d(0), var_kwargs("kw")}}, [words, own](const Args& a) {
        const Words& w = *words;
        Ctx ctx(a[0]);
        py::object kw = a[2];
        py::object all_qubits = query(ctx, w.all_qubits, w);
        py::object all_couplers = query(ctx, w.all_couplers, w);
        py::object delayafterread = query(ctx, w.delayafterread, w);
        py::object edge = query(ctx, w.edge, w);
        py::tuple A = as_tuple(all_qubits);
        py::list circ;
        emit(circ, w.Barrier, A);
        py::tuple wait = tup({w.Delay.ptr(), delayafterread.ptr()});
        for (auto q : all_qubits) emit(circ, wait, q);
        emit(circ, w.Barrier, A);
        for (auto c : all_couplers) {
            py::object bias = override_or(kw, c, [&] { return own->bias.rest_bias(a, ctx, c, w); });
            emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), edge.ptr()}), pair_of(ctx, c, w));
        }
        for (auto q : all_qubits) {
            py::object bias = override_or(kw, q, [&] { return own->bias.rest_bias(a, ctx, q, w); });
            emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias.ptr(), edge.ptr()}), q);
        }
        return py::object(circ);
    });

    def(m, {"read_bias_setbias", {p("ctx"), p("couplers").d(py::list()), p("delay").d(py::none()), var_kwargs("kw")}},
        [words, own](const Args& a) {
            const Words& w = *words;
            Ctx ctx(a[0]);
            py::object delay = a[2], kw = a[3];
            py::list chosen = select_couplers(a[1], query(ctx, w.all_couplers, w));
            py::object edge = query(ctx, w.edge, w);
            py::list circ;
            Distinct touched;
            for (auto c : chosen) {
                py::object bias = override_or(kw, c, [&] { return own->bias.read_bias(a, ctx, c, w); });
                py::tuple pair = pair_of(ctx, c, w);
                // touched collects each qubit of the chosen couplers once, so shared qubits get a
                // single wait.
                touched.add_all(pair);
                emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), edge.ptr()}), pair);
            }
            // With no delay, only read biases are set. With a delay, the couplers then return to
            // their idle bias, and kw overrides do not apply on the way back.
            if (delay.is_none()) return py::object(circ);
            py::tuple wait = tup({w.Delay.ptr(), delay.ptr()});
            for (auto q : touched.items) emit(circ, wait, q);
            for (auto c : chosen) {
                py::object bias = own->bias.idle_bias(a, ctx, c, w);
                emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), edge.ptr()}), pair_of(ctx, c, w));
            }
            return py::object(circ);
        });

    def(m,
        {"read_bias_c",
         {p("ctx"), p("couplers").d(py::list()), p("duration").d(0), p("space").d(0), p("buffer").d(0),
          p("ring_up_time").d(0), var_kwargs("kw")}},
        [words, own](const Args& a) {
            const Words& w = *words;
            Ctx ctx(a[0]);
            py::object duration = a[2], space = a[3], buffer = a[4], kw = a[6];
            py::object square = import_from("waveforms", "square");
            py::list chosen = select_couplers(a[1], query(ctx, w.all_couplers, w));
            py::object edge = query(ctx, w.edge, w);
            py::list circ;
            for (auto c : chosen) {
                py::object bias = override_or(kw, c, [&] { return own->bias.read_bias(a, ctx, c, w); });
                py::object b = own->bias.idle_bias(a, ctx, c, w);
                py::object width = add(duration, space);
                // The amplitude is read bias minus idle bias, on a square of width duration+space,
                // shifted with >> by (width+buffer)/2. For example, duration 1e-6, space 2e-7 and
                // buffer 2e-7 give width 1.2e-6 and shift 7e-7.
                py::object shape = mul(sub(bias, b), call(square, {width.ptr(), edge.ptr()}));
                py::object shift = div(add(width, buffer), py::int_(2));
                py::object pulse = steal(PyNumber_Rshift(shape.ptr(), shift.ptr()));
                emit(circ, tup({w.Pulse.ptr(), w.coupler_Z.ptr(), pulse.ptr()}), pair_of(ctx, c, w));
            }
            return py::object(circ);
        });

    def(m, {"read_bias_q", {p("ctx"), p("qubits").d(py::list()), var_kwargs("kw")}}, [words](const Args& a) {
        const Words& w = *words;
        Ctx ctx(a[0]);
        py::object kw = a[2];
        py::object edge = query(ctx, w.edge, w);
        py::str head("gate.Measure."), tail(".params.bias");
        py::list circ;
        for (auto q : a[1]) {
            signal_tick();  // the caller's iterable
            // The key is built by string concatenation, so each qubit must be a str.
            py::object bias = override_or(kw, q, [&] { return query(ctx, add(add(head, q), tail), w); });
            emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias.ptr(), edge.ptr()}), q);
        }
        return py::object(circ);
    });

    def(m,
        {"init_bias_iso",
         {p("ctx"), var_args("qubits"), kw_only("distance").d(1), kw_only("buffer").d(0),
          kw_only("to_isobias").d(false), kw_only("incluce_coupler").d(false), var_kwargs("kw")}},
        [words, own](const Args& a) {
            const Words& w = *words;
            Ctx ctx(a[0]);
            py::object qubits = a[1], buffer = a[3], kw = a[6];
            bool to_iso = truthy(a[4]);
            auto [near, near_couplers] = neighbours(a, ctx, qubits, a[2], truthy(a[5]), w);
            // kw overrides come first. Otherwise the isolation bias applies only when to_isobias
            // is set and the element is in the neighbour set; else the idle bias. With to_isobias
            // false, every element gets its idle bias.
            auto bias_of = [&](py::handle n, const Distinct& set) {
                return override_or(kw, n, [&] {
                    if (to_iso && set.has(n)) return own->bias.iso_bias(a, ctx, n, w);
                    return own->bias.idle_bias(a, ctx, n, w);
                });
            };
            py::list circ;
            for (auto c : all_couplers_of(a, ctx, w)) {
                py::object bias = bias_of(c, near_couplers);
                emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr()}), pair_of(ctx, c, w));
            }
            for (auto q : all_qubits_of(a, ctx, w))
                emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias_of(q, near).ptr()}), q);
            for (auto q : all_qubits_of(a, ctx, w))
                emit(circ, tup({w.Delay.ptr(), add(py::float_(0.0), buffer).ptr()}), q);
            return py::object(circ);
        });

    def(m,
        {"clear_bias",
         {p("ctx"), p("buffer").d(1e-07), p("couplers").d(true), p("qubits").d(true), var_kwargs("kw")}},
        [words](const Args& a) {
            const Words& w = *words;
            Ctx ctx(a[0]);
            py::tuple A = as_tuple(all_qubits_of(a, ctx, w));
            // Indexes the qubit answer with w.zero; the buffer wait goes on that one qubit and the
            // barriers spread it to all.
            py::object first = steal(PyObject_GetItem(all_qubits_of(a, ctx, w).ptr(), w.zero.ptr()));
            py::list circ;
            emit(circ, w.Barrier, A);
            // The raw buffer argument is placed in the Delay unchanged.
            emit(circ, tup({w.Delay.ptr(), a.raw(1)}), first);
            emit(circ, w.Barrier, A);
            if (truthy(a[2]))
                for (auto c : all_couplers_of(a, ctx, w))
                    emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), w.zero.ptr()}), pair_of(ctx, c, w));
            if (truthy(a[3]))
                for (auto q : all_qubits_of(a, ctx, w)) emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), w.zero.ptr()}), q);
            emit(circ, w.Barrier, A);
            return py::object(circ);
        });

    // Stored so that readout can detect whether the module's amplify was replaced.
    own->amplify = OwnFn(def(m, {"amplify", {p("ctx"), var_args("jpas"), var_kwargs("with_args")}},
                             [words](const Args& a) { return py::object(amplify(Ctx(a[0]), a[1], a[2], *words)); }));

    def(m,
        {"readout",
         {p("ctx"), var_args("qubits"), kw_only("index").d(py::none()), kw_only("jpalst").d(py::tuple()),
          var_kwargs("with_args")}},
        [words, own](const Args& a) { return readout(a, *own, *words); });

    def(m,
        {"readout_multi",
         {p("ctx"), var_args("qubits"), kw_only("jpas").d(py::list()), kw_only("index").d(py::none()),
          var_kwargs("with_args")}},
        [words](const Args& a) { return readout_multi(a, *words); });

    def(m,
        {"move_neighbours_away",
         {p("ctx"), var_args("qubits"), kw_only("distance").d(1), kw_only("incluce_coupler").d(false),
          kw_only("delay").d(5e-06)}},
        [words, own](const Args& a) { return move_neighbours(a, *own, *words, Move::Away); });
    def(m,
        {"move_neighbours_away_isobias",
         {p("ctx"), var_args("qubits"), kw_only("distance").d(1), kw_only("incluce_coupler").d(false),
          kw_only("isobias").d(py::none())}},
        [words, own](const Args& a) { return move_neighbours(a, *own, *words, Move::AwayIsobias); });
    def(m,
        {"move_neighbours_back",
         {p("ctx"), var_args("qubits"), kw_only("distance").d(1), kw_only("incluce_coupler").d(false)}},
        [words, own](const Args& a) { return move_neighbours(a, *own, *words, Move::Back); });
}

}  // namespace vm::mod::task::utils::circuits::relk_circuits
