// Circuit builders of chip k52b: an opening block that biases every qubit and coupler in one pass,
// and a readout block that pulses the couplers to their read point while the qubits are read.
// The builders take the compile context as the keyword `ctx`; their circuits name the k52b
// architecture.  The chip queries are those of the main chip family, with caches of their own.
#include "velmorath/task/utils/circuits/chip.h"
#include "support/signals.h"

namespace vm::mod::task::utils::circuits_k52b::k52b_circuits {
namespace {

using namespace circuits::chip;

// Shared by every function that exec defines. It holds the chip's bias queries and the three
// get_*_bias function objects that exec creates, so lookup can tell whether a module variable
// still names one of them.
struct Own {
    BiasQueries bias;
    OwnFn get_idle_bias, get_iso_bias, get_read_bias;
};

// Both circuit_init_bias and readout open their circuits with these two entries: a tuple of the
// architecture word and the k52b word, then the import directive.
void k52b_directives(py::list& circ, const Words& w) {
    append(circ, tup({w.arch.ptr(), w.k52b.ptr()}));
    append(circ, w.d_import);
}

// get_<kind>_bias(name, ctx=ctx) through the module variable; the C++ lookup while it is our own.
template <class F>
py::object lookup(const Args& a, const py::str& fname, const OwnFn& own, py::handle name, const Ctx& ctx,
                  const Words& w, F&& direct) {
    // The function is read from the module at call time. While it is still the one exec defined,
    // the C++ query runs directly with no Python call. A replacement is called as fn(name,
    // ctx=ctx).
    py::object fn = global(a, fname);
    if (own.is(fn)) return direct();
    return call_kw(fn, {name.ptr(), ctx.ptr()}, w.kw_ctx);
}

// Delays every chip qubit by delaybeforerun + delaycali, sets a bias on every qubit and coupler,
// then delays every qubit by -delaycali. The net shift is therefore delaybeforerun. A barrier over
// all qubits closes the block.
py::object circuit_init_bias(const Args& a, const Own& own, const Words& w) {
    py::object qubits = a[0], couplers = a[1], delaycali = a[2], kw = a[6];
    Ctx ctx(a[5]);
    py::object all_qubits = query(ctx, w.all_qubits, w);
    py::object all_couplers = query(ctx, w.all_couplers, w);
    py::object delaybeforerun = query(ctx, w.delaybeforerun, w);
    py::object edge = query(ctx, w.edge, w);
    // An empty selection means the whole chip. Only the selected elements count as in use; the
    // others get the isolation bias.
    py::object qubits0 = length(qubits) > 0 ? qubits : all_qubits;
    py::object couplers0 = length(couplers) > 0 ? couplers : all_couplers;

    // Names passed explicitly are biased even when the chip lists do not contain them. For
    // example, all_qubits [Q1, Q2], qubits [Q1] and couplers [] give in_use = {Q1} plus every
    // coupler, so Q2 gets get_iso_bias.
    Distinct every;
    every.add_all(all_qubits);
    every.add_all(all_couplers);
    every.add_all(qubits);
    every.add_all(couplers);
    Distinct in_use;
    in_use.add_all(qubits0);
    in_use.add_all(couplers0);

    py::list circ;
    k52b_directives(circ, w);
    py::tuple before = tup({w.Delay.ptr(), add(delaybeforerun, delaycali).ptr()});
    for (auto q : all_qubits) {
        signal_tick();  // the caller's iterable
        emit(circ, before, q);
    }
    py::str C("C"), JPA("JPA");
    for (auto qc : every.items) {
        py::object bias;
        // A keyword argument named after the element overrides both queries. Without one, elements
        // outside in_use take the isolation bias and elements in use take the idle bias.
        if (dict_has(kw, qc))
            bias = borrow(PyDict_GetItem(kw.ptr(), qc.ptr()));
        else if (!in_use.has(qc))
            bias = lookup(a, w.f_get_iso_bias, own.get_iso_bias, qc, ctx, w, [&] {
                return own.bias.iso_bias(a, ctx, qc, w);
            });
        else
            bias = lookup(a, w.f_get_idle_bias, own.get_idle_bias, qc, ctx, w, [&] {
                return own.bias.idle_bias(a, ctx, qc, w);
            });
        // The "C" test comes first, so any name containing "C" is handled as a coupler: its bias
        // goes on coupler_Z over the qubit pair the chip lists for it. Other names containing
        // "JPA" get no bias instruction, and the rest are biased on Z.
        if (contains(qc, C)) {
            py::tuple pair = as_tuple(query(ctx, element_key(qc, w.s_qubits), w));
            emit(circ, tup({w.setBias.ptr(), w.coupler_Z.ptr(), bias.ptr(), edge.ptr()}), pair);
        } else if (!contains(qc, JPA)) {
            emit(circ, tup({w.setBias.ptr(), w.Z.ptr(), bias.ptr(), edge.ptr()}), qc);
        }
    }
    py::tuple after = tup({w.Delay.ptr(), neg(delaycali).ptr()});
    for (auto q : all_qubits) {
        signal_tick();
        emit(circ, after, q);
    }
    emit(circ, w.Barrier, as_tuple(all_qubits));
    return circ;
}

// Returns (circuit, qubits). readout appends the circuit and adds the qubits to its closing
// barrier.
py::object read_bias_c(const Args& a, const Own& own, const Words& w) {
    py::object couplers = a[0], duration = a[1], space = a[2], buffer = a[3], ring_up_time = a[4], kw = a[7];
    Ctx ctx(a[5]);
    py::object square = import_from("waveforms", "square");
    py::object all_couplers = query(ctx, w.all_couplers, w);
    py::object couplers_use = length(couplers) == 0 ? all_couplers : couplers;
    py::object edge = query(ctx, w.edge, w);

    // The qubits of the couplers in use and of every coupler of the chip; each answer must be a
    // list, since they are joined by list addition.
    py::object joined = py::list();
    for (py::handle group : {couplers_use.ptr(), all_couplers.ptr()})
        for (auto c : group) joined = add(joined, query(ctx, element_key(c, w.s_qubits), w));
    Distinct qubits_use;
    qubits_use.add_all(joined);

    py::list circ;
    // With no coupler qubits at all, the opening barrier is left out.
    if (PyList_GET_SIZE(qubits_use.items.ptr()) > 0) emit(circ, w.Barrier, as_tuple(qubits_use.items));
    py::int_ two(2);
    for (auto c : couplers_use) {
        signal_tick();  // the caller's iterable
        py::object bias;
        if (dict_has(kw, c))
            bias = borrow(PyDict_GetItem(kw.ptr(), c.ptr()));
        else
            bias = lookup(a, w.f_get_read_bias, own.get_read_bias, c, ctx, w, [&] { return own.bias.read_bias(a, ctx, c, w); });
        // The idle bias is always queried, even for couplers whose read bias came from a keyword.
        // Keywords override only the read bias.
        py::object b =
            lookup(a, w.f_get_idle_bias, own.get_idle_bias, c, ctx, w, [&] { return own.bias.idle_bias(a, ctx, c, w); });
        // The pulse is the read bias minus the idle bias, times a square of width duration +
        // space, shifted by (width + 2·ring_up_time + buffer)/2 through the waveform's >>
        // operator. For example, duration 2e-6, space 1e-7, ring_up_time 5e-8 and buffer 0 give
        // width 2.1e-6 and shift 1.1e-6.
        py::object width = add(duration, space);
        py::object shape = mul(sub(bias, b), call(square, {width.ptr(), edge.ptr()}));
        py::object shift = div(add(add(width, mul(ring_up_time, two)), buffer), two);
        py::object pulse = steal(PyNumber_Rshift(shape.ptr(), shift.ptr()));
        py::tuple pair = as_tuple(query(ctx, element_key(c, w.s_qubits), w));
        // The pulse goes on coupler_Z of the coupler's qubit pair, as the bias does in
        // circuit_init_bias.
        emit(circ, tup({w.Pulse.ptr(), w.coupler_Z.ptr(), pulse.ptr()}), pair);
    }
    return tup({circ.ptr(), qubits_use.items.ptr()});
}

py::object readout(const Args& a, const Words& w) {
    py::object qubits = a[0], index = a[1], jpalst = a[2], with_args = a[4];
    Ctx ctx(a[3]);
    py::object qubits_other = query(ctx, w.qubits_other, w);
    query(ctx, w.all_qubits, w);
    py::object jpa_on = query(ctx, w.jpa_on, w);
    query(ctx, w.jpa_use, w);
    // The requested qubits plus the chip's other qubits, without duplicates. Every delay and
    // barrier in the block covers this whole set.
    Distinct use;
    use.add_all(qubits);
    use.add_all(qubits_other);
    py::object delaybeforeread = query(ctx, w.delaybeforeread, w);

    py::list circ;
    k52b_directives(circ, w);
    py::tuple wait = tup({w.Delay.ptr(), delaybeforeread.ptr()});
    for (auto q : use.items) emit(circ, wait, q);
    // The amplifier instructions are added only when jpa_on equals the ON word.
    if (equals(jpa_on, w.ON)) {
        py::list block = amplify(ctx, as_tuple(jpalst), py::dict(), w);
        for (auto instruction : block) append(circ, instruction);
    }
    emit(circ, w.Barrier, as_tuple(use.items));
    // The requested qubits are measured through measures with index and the extra keywords. The
    // other qubits in the set are measured with the minus-one key.
    measures(circ, qubits, index, with_args, w);
    py::tuple unrecorded = tup({w.Measure.ptr(), w.minus_one.ptr()});
    for (auto q : use.items)
        if (!contains(qubits, q)) emit(circ, unrecorded, q);

    py::object duration = query(ctx, w.duration, w);
    py::object rsing = query(ctx, w.rsing_edge_time, w);
    py::object ring_up = query(ctx, w.ring_up_time, w);
    py::object space = query(ctx, w.space, w);
    py::object buffer = query(ctx, w.buffer, w);
    // This is the readout length duration + space + buffer + rsing_edge_time + ring_up_time. For
    // example, 2e-6 + 1e-7 + 0 + 2e-8 + 5e-8 = 2.17e-6. Each qubit is rewound by this length
    // before the coupler pulses and moved forward by the same amount after them.
    py::object delay_read = add(add(add(add(duration, space), buffer), rsing), ring_up);
    py::tuple back = tup({w.Delay.ptr(), neg(delay_read).ptr()});
    for (auto q : use.items) emit(circ, back, q);
    // Each read qubit's coupler list must be readable, though the pulses go to the couplers that
    // read_bias_c selects.
    py::object coupler_lists = py::list();
    for (auto q : use.items)
        coupler_lists = steal(PyNumber_InPlaceAdd(coupler_lists.ptr(), query(ctx, element_key(q, w.s_couplers), w).ptr()));

    py::dict fixed;
    fixed["duration"] = duration;
    fixed["space"] = space;
    fixed["buffer"] = buffer;
    fixed["ring_up_time"] = ring_up;
    fixed["ctx"] = ctx.handle();
    // read_bias_c is read from the module, so a replacement is used. It gets no positional
    // arguments, so it uses all couplers unless with_args names some. The four timing values and
    // ctx are passed as keywords.
    py::object answer = call_merged(global(a, w.f_read_bias_c), py::tuple(), fixed, with_args);
    // The answer must unpack into a circuit and the qubits it touched.
    auto [circ_c, q_c] = unpack2(answer);
    for (auto instruction : circ_c) append(circ, instruction);
    py::tuple forward = tup({w.Delay.ptr(), delay_read.ptr()});
    for (auto q : use.items) emit(circ, forward, q);
    Distinct closing;
    closing.add_all(use.items);
    closing.add_all(q_c);
    // The closing barrier joins the read qubits with the coupler qubits that read_bias_c returned.
    emit(circ, w.Barrier, as_tuple(closing.items));
    return circ;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("functools") = import("functools");
    m.attr("freeze") = import_from("waveforms.utils", "freeze");
    m.attr("Any") = import_from("typing", "Any");
    m.attr("MappingProxyType") = import_from("types", "MappingProxyType");
    m.attr("get_config_value") = import_from("zuzar.cli.config", "get_config_value");

    auto words = std::make_shared<const Words>();
    auto own = std::make_shared<Own>();
    // def_queries defines the chip queries on this module and returns the object that the bias
    // functions and lookup call directly.
    own->bias = def_queries(m, words);

    // Each OwnFn keeps the defined function so that lookup can recognise it. Reassigning the
    // module attribute routes every builder through the new function.
    own->get_idle_bias = OwnFn(def(m, {"get_idle_bias", {p("qubit_or_coupler"), p("ctx").d(py::none())}},
                                   [words, own](const Args& a) { return own->bias.idle_bias(a, Ctx(a[1]), a[0], *words); }));
    own->get_iso_bias = OwnFn(def(m, {"get_iso_bias", {p("qubit_or_coupler"), p("ctx").d(py::none())}},
                                  [words, own](const Args& a) { return own->bias.iso_bias(a, Ctx(a[1]), a[0], *words); }));
    own->get_read_bias = OwnFn(def(m, {"get_read_bias", {p("coupler"), p("ctx").d(py::none())}},
                                   [words, own](const Args& a) { return own->bias.read_bias(a, Ctx(a[1]), a[0], *words); }));

    // kw collects per-element bias overrides, keyed by qubit or coupler name.
    def(m,
        {"circuit_init_bias",
         {p("qubits").d(py::list()), p("couplers").d(py::list()), p("delaycali").d(-1), p("net_bias").d(0),
          p("net_time").d(1e-06), p("ctx").d(py::none()), var_kwargs("kw")}},
        [words, own](const Args& a) { return circuit_init_bias(a, *own, *words); });

    def(m,
        {"read_bias_c",
         {p("couplers").d(py::list()), p("duration").d(0), p("space").d(0), p("buffer").d(0), p("ring_up_time").d(0),
          p("ctx").d(py::none()), p("move_read").d(false), var_kwargs("kw")}},
        [words, own](const Args& a) { return read_bias_c(a, *own, *words); });

    // The qubits arrive as positional arguments. Leftover keywords reach both measures and
    // read_bias_c.
    def(m,
        {"readout",
         {var_args("qubits"), kw_only("index").d(py::none()), kw_only("jpalst").d(py::tuple()),
          kw_only("ctx").d(py::none()), var_kwargs("with_args")}},
        [words](const Args& a) { return readout(a, *words); });
}

}  // namespace vm::mod::task::utils::circuits_k52b::k52b_circuits
