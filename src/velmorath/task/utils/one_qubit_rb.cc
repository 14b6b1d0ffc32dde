// Randomized-benchmarking circuits from the single-qubit Clifford group: the three tables of the 24
// Cliffords (u3 angles, pulse names, multiplication table), seeded one-qubit sequences closed by
// the gate that inverts them, parallel layouts for several qubits, and two-qubit index sequences
// (single-qubit Clifford layers with a CZ between consecutive layers).
//
// The products of the sequences are taken in C++ on 2 x 2 and 4 x 4 matrices, and seeded draws
// run Python's Mersenne Twister in C++ from the state of the `random.Random` made for the call, so
// that a seed picks exactly the gates that `random.Random(seed).choice` picks.
#include "support/fits.h"
#include "support/gil.h"
#include "support/module.h"
#include "support/pyops.h"
#include "support/signals.h"
#include "velmorath/task/utils/one_qubit_rb.kernel.h"

#include <climits>
#include <memory>
#include <numbers>
#include <optional>
#include <unordered_map>

namespace vm::mod::task::utils::one_qubit_rb {
namespace {

// What the sequences cost in memory, for refusing at once a count of cycles beyond memory, before
// anything is drawn; measured and rounded down.  A one-qubit cycle: its entry and its place among
// the drawn, and its two slots (gate and delay) in the answer (32 bytes measured).  A two-qubit
// cycle: its draw; and a layer of the answer: an index on each qubit in C++ and a slot in each of
// the two lists.  A uniform draw of the group adds one and a half layers on average, at least five
// in four over any long run (fewer over n draws has a chance below exp(-n / 72), by Hoeffding's
// bound on draws that add 0 to 3 layers each: nothing at the counts where a check could refuse, a
// million draws and more); a generator of the caller's may draw anything, and its draws are
// counted once drawn.
// A placed instruction of a parallel circuit: its slot in the answer and in the qubit's mapped
// sequence, and the mapped instruction (a new pair of gate and qubit name, 56 bytes).
constexpr std::size_t kBytesPerOneQubitCycle = 8 + 8 + 16, kBytesPerDraw = 4, kBytesPerLayer = 2 * (1 + 8),
                      kBytesPerPlacedInstruction = 8 + 8 + 56;

using pyexpr::getitem;
using pyexpr::steal;
using pyexpr::to_double;
using pyexpr::unpack;
using pyops::length;

// The standard library's own random.Random as the module found it at import, with the methods
// a draw goes through: a subclass, a stand-in put in its place or a method patched onto the class
// is asked itself, draw by draw.
struct PlainRandom {
    py::object cls;
    std::vector<std::pair<py::str, py::object>> methods;
};

PlainRandom plain_random() {
    PlainRandom r;
    r.cls = import_from("random", "Random");
    for (const char* name : {"__init__", "seed", "getstate", "choice", "_randbelow", "randrange", "getrandbits"})
        r.methods.emplace_back(py::str(name), r.cls.attr(name));
    return r;
}

bool is_plain_random(const PlainRandom& p, py::handle cls) {
    if (!cls.is(p.cls)) return false;
    for (const auto& [name, method] : p.methods)
        if (!pyexpr::attr_of(cls, name).is(method)) return false;
    return true;
}

// What the call draws from: `random.Random()` of the module's `random`, seeded with `int(seed)`.
// The standard generator runs in C++ (seeded like random.seed, or from the state of a fresh
// generator when there is no seed or a seed beyond 64 bits); any other is asked once per draw.
struct Draws {
    std::optional<rb::PyMersenne> twister;
    py::object rng;

    Draws(const Args& a, py::handle seed, const PlainRandom& plain) {
        py::object cls = a.global("random").attr("Random");
        py::object n = seed.is_none() ? py::object() : builtin("int")(seed);
        if (n && is_plain_random(plain, cls)) {
            py::object magnitude = steal(PyNumber_Absolute(n.ptr()));
            unsigned long long v = PyLong_AsUnsignedLongLong(magnitude.ptr());
            if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                std::vector<std::uint32_t> key{static_cast<std::uint32_t>(v)};
                if (v >> 32) key.push_back(static_cast<std::uint32_t>(v >> 32));
                twister.emplace(key);
                return;
            }
            PyErr_Clear();
        }
        rng = cls();
        if (n) rng.attr("seed")(n);
        if (is_plain_random(plain, py::type::handle_of(rng))) {
            py::tuple state = rng.attr("getstate")();
            py::tuple words = py::reinterpret_borrow<py::tuple>(state[1]);
            if (py::len(words) == 625) {
                std::array<std::uint32_t, 625> mt;
                for (std::size_t i = 0; i < 625; ++i) {
                    unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(words.ptr(), i));
                    if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
                    mt[i] = static_cast<std::uint32_t>(w);
                }
                twister.emplace(std::span<const std::uint32_t, 624>(mt.data(), 624), mt[624]);
            }
        }
    }

    // random.Random.choice(seq) as an index into seq (length m), n times.
    std::vector<std::uint32_t> below(Py_ssize_t n, Py_ssize_t m) {
        std::vector<std::uint32_t> out;
        if (n <= 0) return out;
        if (m == 0) throw py::index_error("Cannot choose from an empty sequence");
        out.reserve(static_cast<std::size_t>(n));
        if (twister && m <= 0xffffffffLL) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                check_signals(i);  // n is the caller's count of draws
                out.push_back(twister->randbelow(static_cast<std::uint32_t>(m)));
            }
            return out;
        }
        if (!rng) throw py::value_error("too many choices");
        py::object randrange = rng.attr("randrange");
        for (Py_ssize_t i = 0; i < n; ++i) {
            check_signals(i);
            // Used as a list index: negative ones count from the end.
            Py_ssize_t k = PyNumber_AsSsize_t(randrange(m).ptr(), PyExc_IndexError);
            if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (k < 0) k += m;
            if (k < 0 || k >= m) throw py::index_error("list index out of range");
            out.push_back(static_cast<std::uint32_t>(k));
        }
        return out;
    }
};

py::object complex_array(const rb::M2& m) {
    py::array_t<std::complex<double>> out({2, 2});
    auto w = out.mutable_unchecked<2>();
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) w(i, j) = m[i * 2 + j];
    return out;
}

// What qlisp's `seq2mat` makes of one-qubit gates, learnt from the function itself so that the
// closing gate inverts a sequence in whatever convention qlisp keeps: each gate's matrix is asked
// for once and kept while `qlisp.seq2mat` is the same function, and the order in which it composes
// a circuit is read off one product of two gates. The sequence's product then runs in C++.
struct Convention {
    enum Order { kUnknown, kLaterLeft, kLaterRight, kWholeCircuit };
    py::object seq2mat;  // the function the matrices below came from
    Order order = kUnknown;
    py::dict index;  // gate -> its matrix in `mats`
    std::vector<rb::M2> mats;
};

// The module's convention, learnt anew when `seq2mat` is another function than the one it was
// learnt from.
Convention& convention_of(Convention& c, py::handle seq2mat) {
    if (!c.seq2mat || !c.seq2mat.is(seq2mat)) {
        c.seq2mat = py::reinterpret_borrow<py::object>(seq2mat);
        c.order = Convention::kUnknown;
        c.index = py::dict();
        c.mats.clear();
    }
    return c;
}

// What the module's functions keep between calls: the standard generator they may run in C++, and
// the matrices of qlisp's convention.
struct State {
    PlainRandom plain;
    Convention convention;
    py::weakref one_qubit_circuit;  // the module's own _one_qubit_rb_circuit
};

// The 2 x 2 matrix of `seq2mat` for a circuit, or nothing when its answer is no 2 x 2 matrix.
std::optional<rb::M2> matrix_of(py::handle seq2mat, const py::list& circuit) {
    py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast> m(seq2mat(circuit));
    if (m.ndim() != 2 || m.shape(0) != 2 || m.shape(1) != 2) return std::nullopt;
    const auto* d = m.data();
    return rb::M2{d[0], d[1], d[2], d[3]};
}

// The matrix of one gate on qubit 0, from the cache or asked for once.
std::optional<rb::M2> gate_matrix(Convention& c, py::handle gate) {
    if (PyObject_Hash(gate.ptr()) == -1) {
        PyErr_Clear();  // a gate that cannot be a key is simply asked for every time
        py::list one;
        one.append(py::make_tuple(gate, 0));
        return matrix_of(c.seq2mat, one);
    }
    if (PyObject* at = PyDict_GetItemWithError(c.index.ptr(), gate.ptr()))
        return c.mats[PyLong_AsSize_t(at)];
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list one;
    one.append(py::make_tuple(gate, 0));
    py::object asked = c.seq2mat;
    std::optional<rb::M2> m = matrix_of(asked, one);
    // Another thread may have put a new seq2mat in place meanwhile: its matrices are not these.
    if (m && c.seq2mat.is(asked) && c.mats.size() < 4096) {
        c.index[gate] = py::int_(c.mats.size());
        c.mats.push_back(*m);
    }
    return m;
}

// How `seq2mat` composes: the matrix of two gates against the products of their own matrices.
Convention::Order probe_order(Convention& c) {
    py::object seq2mat = c.seq2mat;
    py::tuple g1 = py::make_tuple("U", 0.3, 0.7, 1.1), g2 = py::make_tuple("U", 1.3, -0.4, 0.2);
    py::list both;
    both.append(py::make_tuple(g1, 0));
    both.append(py::make_tuple(g2, 0));
    std::optional<rb::M2> a, b, ab;
    try {
        a = gate_matrix(c, g1);
        b = gate_matrix(c, g2);
        ab = matrix_of(seq2mat, both);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return Convention::kWholeCircuit;  // a function that refuses these gates is asked for whole circuits
    }
    if (!a || !b || !ab) return Convention::kWholeCircuit;
    const rb::M2 later_left = rb::mul(*b, *a), later_right = rb::mul(*a, *b);
    if (rb::same_up_to_phase(later_left, later_right, 1e-6)) return Convention::kWholeCircuit;
    if (rb::same_up_to_phase(*ab, later_left, 1e-9)) return Convention::kLaterLeft;
    if (rb::same_up_to_phase(*ab, later_right, 1e-9)) return Convention::kLaterRight;
    return Convention::kWholeCircuit;
}

Convention::Order composition_order(Convention& c) {
    if (c.order != Convention::kUnknown) return c.order;
    py::object asked = c.seq2mat;
    const Convention::Order found = probe_order(c);
    if (c.seq2mat.is(asked)) c.order = found;
    return found;
}

py::object one_qubit_rb_circuit(const Args& a, State& st) {
    py::object cycles = a[0], seed = a[1];
    py::object seq2mat = import_from("qlisp", "seq2mat");
    py::object unitary_to_angles = import_from("qlisp.matricies", "Unitary2Angles");
    Draws draws(a, seed, st.plain);
    Py_ssize_t n = length(builtin("range")(cycles));
    ensure_fits({n}, kBytesPerOneQubitCycle, "cycles");
    py::object table = a.global("one_qubit_clifford_seq");

    std::vector<py::object> entries;
    entries.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
    if (draws.twister) {
        Py_ssize_t m = n > 0 ? length(table) : 0;
        for (std::uint32_t i : draws.below(n, m)) entries.push_back(getitem(table, i));
    } else {
        py::object choice = draws.rng.attr("choice");
        for (Py_ssize_t i = 0; i < n; ++i) {
            check_signals(i);
            entries.push_back(choice(table));
        }
    }

    // One gate and one instruction per distinct entry drawn.
    std::unordered_map<PyObject*, std::size_t> seen;
    std::vector<py::object> gates, instructions;
    std::vector<std::size_t> drawn;
    drawn.reserve(entries.size());
    py::str U("U");
    py::int_ zero(0);
    py::tuple delay_gate = py::make_tuple("Delay", 8e-08);
    py::tuple delay = py::make_tuple(delay_gate, zero);
    py::list out(2 * n + 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        check_signals(i);
        py::handle e = entries[static_cast<std::size_t>(i)];
        auto it = seen.find(e.ptr());
        if (it == seen.end()) {
            py::object rest = steal(PySequence_GetSlice(e.ptr(), 1, PY_SSIZE_T_MAX));
            gates.push_back(steal(PySequence_Concat(py::make_tuple(U).ptr(), py::tuple(rest).ptr())));
            instructions.push_back(py::make_tuple(gates.back(), zero));
            it = seen.emplace(e.ptr(), gates.size() - 1).first;
        }
        drawn.push_back(it->second);
        out[2 * i] = instructions[it->second];
        out[2 * i + 1] = delay;
    }

    // The sequence's unitary: from qlisp's matrices of its gates, multiplied here, or from qlisp
    // itself for the whole sequence when the gates' matrices do not tell.
    Convention& conv = convention_of(st.convention, seq2mat);
    std::optional<rb::M2> total;
    Convention::Order order = n > 0 ? composition_order(conv) : Convention::kWholeCircuit;
    if (order != Convention::kWholeCircuit) {
        std::vector<rb::M2> mats;
        std::optional<rb::M2> d = gate_matrix(conv, delay_gate);
        for (const py::object& g : gates) {
            std::optional<rb::M2> m = gate_matrix(conv, g);
            if (!m) break;
            mats.push_back(*m);
        }
        if (d && mats.size() == gates.size()) {
            const rb::M2 identity = rb::u3(0, 0, 0);
            const bool passive = *d == identity;
            rb::M2 t = identity;
            SignalCheck tick;
            for (std::size_t k : drawn) {
                tick();
                t = order == Convention::kLaterLeft ? rb::mul(mats[k], t) : rb::mul(t, mats[k]);
                if (!passive) t = order == Convention::kLaterLeft ? rb::mul(*d, t) : rb::mul(t, *d);
            }
            total = t;
        }
    }
    py::object inverse;
    if (total) {
        try {
            inverse = complex_array(rb::inverse(*total));
        } catch (const std::domain_error&) {
            inverse = import("numpy").attr("linalg").attr("inv")(complex_array(*total));  // numpy's own error
        }
    } else {
        py::list so_far = py::reinterpret_steal<py::list>(steal(PyList_GetSlice(out.ptr(), 0, 2 * n)).release());
        inverse = import("numpy").attr("linalg").attr("inv")(seq2mat(so_far));
    }
    py::list angles = py::reinterpret_steal<py::list>(steal(PySequence_List(unitary_to_angles(inverse).ptr())).release());
    if (py::len(angles) < 3)
        throw py::value_error("not enough values to unpack (expected at least 3, got " + std::to_string(py::len(angles)) + ")");
    out[2 * n] = py::make_tuple(py::make_tuple(U, angles[0], angles[1], angles[2]), zero);
    return out;
}

// The qubits and their seeds, paired by position; refused when they differ in number, before
// anything is built.  Where both lengths are certain they are compared at once; otherwise the two
// are taken in step, so that neither is taken beyond one item past the other's end (a range of
// 10**9 seeds for one qubit is never made into a list).
std::pair<py::list, py::list> qubits_and_seeds(py::handle qubits_given, py::handle seeds_given) {
    const long long nq = certain_length(qubits_given.ptr()), ns = certain_length(seeds_given.ptr());
    auto refuse = [](const std::string& q, const std::string& s) {
        throw py::value_error("circuit_one_qubit_rb: " + q + " qubits but " + s + " seeds; give one seed (or None) per qubit");
    };
    if (nq >= 0 && ns >= 0 && nq != ns) refuse(std::to_string(nq), std::to_string(ns));
    py::iterator qi = py::iter(qubits_given), si = py::iter(seeds_given);
    py::list qubits, seeds;
    auto next = [](py::handle it) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(item);
    };
    for (long long k = 0;; ++k) {
        check_signals(k);  // two iterators that may never end
        py::object q = next(qi), s = next(si);
        if (!q && !s) break;
        if (!q || !s) {
            // One ended at k items; the other has more: its certain length, or at least one more.
            const std::string ended = std::to_string(k), more = "more than " + std::to_string(k);
            if (!q) refuse(ended, ns >= 0 ? std::to_string(ns) : more);
            refuse(nq >= 0 ? std::to_string(nq) : more, ended);
        }
        qubits.append(q);
        seeds.append(s);
    }
    return {qubits, seeds};
}

py::object circuit_one_qubit_rb(const Args& a, const State& st) {
    py::object cycle = a[1], all_qubits = a[3];
    py::object mapping_qubits = import_from("qlisp.circuits.utils", "mapping_qubits");
    // Every barrier names every qubit: a qubit without a seed would be left without a sequence.
    auto [qubits, seeds] = qubits_and_seeds(a[0], a[2]);
    const long long n = static_cast<long long>(qubits.size());
    py::object make = a.global("_one_qubit_rb_circuit");
    // The whole circuit is sized before the first sequence is drawn: n sequences of 2 x cycle + 1
    // instructions, each placed once, and a barrier per layer.  A sequence maker put in the module's
    // place makes sequences of its own sizes, and a cycle count that range() refuses is the
    // maker's error to raise (after its seed's): neither is judged here.
    if (n > 0 && make.is(st.one_qubit_circuit())) {
        PyObject* cycles = PyObject_CallOneArg(builtin("range").ptr(), cycle.ptr());
        Py_ssize_t c = cycles ? PyObject_Length(cycles) : -1;
        Py_XDECREF(cycles);
        if (c < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
        } else {
            const long long layers = c < (LLONG_MAX - 1) / 2 ? 2 * c + 1 : LLONG_MAX;
            Need need;
            need.add({n, layers}, kBytesPerPlacedInstruction).add({layers}, kBytesPerSlot);
            ensure_fits(need, [&] { return counted({n, layers}, "instructions"); });
        }
    }
    std::vector<py::list> seqs;
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        py::object seq = make(cycle, seeds[i]);
        py::dict mapping;
        mapping[py::int_(0)] = qubits[i];
        seqs.push_back(py::reinterpret_steal<py::list>(steal(PySequence_List(mapping_qubits(seq, mapping).ptr())).release()));
    }
    if (all_qubits.is_none()) all_qubits = qubits;
    py::tuple barrier = py::make_tuple("Barrier", py::tuple(all_qubits));
    py::list out;
    if (seqs.empty()) return out;
    std::size_t layers = SIZE_MAX;
    for (auto& s : seqs) layers = std::min(layers, static_cast<std::size_t>(py::len(s)));
    for (std::size_t k = 0; k < layers; ++k) {
        check_signals(k);
        for (auto& s : seqs) out.append(s[k]);
        out.append(barrier);
    }
    return out;
}

// The two sequences of an index-sequence pair, checked: neither empty, both of one length.
std::pair<py::object, py::object> pair_of(py::handle seq, const char* who, const char* what) {
    py::object s0 = getitem(seq, 0), s1 = getitem(seq, 1);
    Py_ssize_t n0 = length(s0), n1 = length(s1);
    if (n0 == 0 || n1 == 0)
        throw py::index_error(std::string(who) + ": " + what + " holds an empty index sequence");
    if (n0 != n1)
        throw py::value_error(std::string(who) + ": the two index sequences of " + what + " differ in length (" +
                              std::to_string(n0) + " and " + std::to_string(n1) + ")");
    return {s0, s1};
}

py::object mapping_qubits(const Args& a) {
    py::object qubits = a[1];
    // Sequences of unequal length would silently lose Clifford layers: refused.
    auto [s0, s1] = pair_of(a[0], "mapping_qubits", "seq");
    py::object table = a.global("one_qubit_clifford_seq");
    py::object q0 = getitem(qubits, 0), q1 = getitem(qubits, 1);
    py::tuple cz = py::make_tuple("CZ", qubits);
    Py_ssize_t n = length(s0);
    // Three slots a layer (the instructions themselves are made once per table entry): a len()
    // that promises more layers than memory holds is refused before the first.
    ensure_fits({n}, 3 * kBytesPerSlot, "layers");
    // The instructions of each table entry on each qubit, made once per call: a benchmarking
    // circuit uses the same 24 entries over and over.
    Py_ssize_t size = length(table);
    std::vector<py::object> cached[2] = {std::vector<py::object>(size), std::vector<py::object>(size)};
    auto instruction = [&](int which, py::handle seq, Py_ssize_t k) -> py::object {
        py::object index = getitem(seq, k);
        py::handle q = which == 0 ? q0 : q1;
        long v = PyLong_AsLong(index.ptr());
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v >= 0 && v < size) {
            py::object& slot = cached[which][static_cast<std::size_t>(v)];
            if (!slot) slot = py::make_tuple(getitem(table, index), q);
            return slot;
        }
        return py::make_tuple(getitem(table, index), q);
    };
    py::list out;
    for (Py_ssize_t k = 0; k < n; ++k) {
        check_signals(k);  // the caller's len()
        if (k > 0) out.append(cz);
        out.append(instruction(0, s0, k));
        out.append(instruction(1, s1, k));
    }
    return out;
}

py::object connect(const Args& a) {
    py::object circ = a[0], part = a[1];
    py::object c0 = getitem(circ, 0), c1 = getitem(circ, 1);
    // Everything that can fail is done before the first list is changed: the lists may differ in
    // length, but none may be empty. Two items that are one list lose its last two indices.
    const bool one_list = c0.is(c1);
    if (length(c0) < (one_list ? 2 : 1) || length(c1) == 0) throw py::index_error("pop from empty list");
    // Each index of a part takes a slot in its copy and one in the list it extends, and a range's
    // indices are made anew: a part whose length is certain is sized before it is copied.
    auto copy = [](py::object p) {
        const long long k = certain_length(p.ptr());
        Need need;
        need.add({k}, 2 * kBytesPerSlot);
        if (PyRange_Check(p.ptr())) need.add({k - kSmallInts}, kBytesPerInt);
        ensure_fits(need, [&] { return counted({k}, "indices"); });
        return py::reinterpret_steal<py::list>(steal(PySequence_List(p.ptr())).release());
    };
    py::list c = copy(getitem(part, 0));
    py::list d = copy(getitem(part, 1));
    if (c.empty() || d.empty()) throw py::index_error("list index out of range");
    py::object table = a.global("one_qubit_clifford_mul_table");
    py::object fa = getitem(table, py::make_tuple(getitem(c0, -1), c[0]));
    py::object fb = getitem(table, py::make_tuple(getitem(c1, one_list ? -2 : -1), d[0]));
    py::object pop0 = c0.attr("pop"), pop1 = c1.attr("pop");
    py::object extend0 = c0.attr("extend"), extend1 = c1.attr("extend");
    pop0();
    pop1();
    c[0] = fa;
    d[0] = fb;
    extend0(c);
    extend1(d);
    return circ;
}

py::list int_list(const std::vector<std::int8_t>& v) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = py::int_(v[i]);
    return out;
}

py::object two_qubit_rb_sequence(const Args& a, const State& st) {
    Draws source(a, a[1], st.plain);
    Py_ssize_t n = length(builtin("range")(a[0]));
    // The draws, and the layers that the standard generator's draws certainly add.
    Need need;
    need.add({n}, kBytesPerDraw).add({1}, kBytesPerLayer);
    if (source.twister) need.add({n}, kBytesPerLayer).add({n / 4}, kBytesPerLayer);
    ensure_fits(need, [&] { return counted({n}, "cycles"); });
    const auto& group = rb::TwoQubitGroup::get();
    std::vector<std::uint32_t> draws = source.below(n, static_cast<Py_ssize_t>(group.size()));
    // Once drawn, the layers are known (each Clifford's first layer fuses with the one before): a
    // count that cannot fit is refused before the sequence is composed.  At most four layers a
    // draw, so a count that fits even so is not counted.
    if (!fits(u128(n) * (kBytesPerDraw + 3 * kBytesPerLayer) + 4 * kBytesPerLayer)) {
        u128 layers = 1;
        SignalCheck tick;
        for (std::uint32_t d : draws) {
            tick();
            layers += group.element(d).layers - 1;
        }
        ensure_fits(Need().add_items(layers, kBytesPerLayer), [&] { return counted({n}, "cycles"); });
    }
    std::vector<std::int8_t> s0, s1;
    {
        vm::Unlocked unlocked;
        rb::two_qubit_rb(draws, s0, s1, check_signals_now_unlocked);
    }
    py::list out;
    out.append(int_list(s0));
    out.append(int_list(s1));
    return out;
}

py::object two_qubit_clifford_group(const Args&) {
    const auto& group = rb::TwoQubitGroup::get();
    py::list out(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        const auto& e = group.element(i);
        std::vector<std::int8_t> s0(e.a.begin(), e.a.begin() + e.layers), s1(e.b.begin(), e.b.begin() + e.layers);
        out[i] = py::make_tuple(int_list(s0), int_list(s1));
    }
    return out;
}

}  // namespace

void exec(py::module_& m) {
    m.attr("random") = import("random");
    auto st = std::make_shared<State>();
    st->plain = plain_random();
    m.attr("np") = import("numpy");
    m.attr("pi") = import_from("numpy", "pi");

    double pi = m.attr("pi").cast<double>();
    py::list seq;
    for (const auto& angles : rb::kCliffordAnglesOverPi)
        seq.append(py::make_tuple("u3", angles[0] * pi, angles[1] * pi, angles[2] * pi));
    m.attr("one_qubit_clifford_seq") = seq;

    const rb::OneQubitGroup& group = rb::standard_one_qubit_group();
    py::list rows;
    for (const auto& row : group.mul) {
        py::list r;
        for (std::int8_t k : row) r.append(py::int_(k));
        rows.append(r);
    }
    m.attr("one_qubit_clifford_mul_table") = m.attr("np").attr("array")(rows, py::arg("dtype") = m.attr("np").attr("int8"));

    static const char* const pulses[24][2] = {
        {"I", nullptr},     {"X", nullptr},    {"Y", nullptr},     {"Z", nullptr},     {"Y/2", "-S"},
        {"-Y/2", "S"},      {"Y/2", "S"},      {"-Y/2", "-S"},     {"X/2", "S"},       {"-X/2", "-S"},
        {"X/2", "-S"},      {"-X/2", "S"},     {"X/2", nullptr},   {"-X/2", nullptr},  {"Y/2", nullptr},
        {"-Y/2", nullptr},  {"S", nullptr},    {"-S", nullptr},    {"Y/2", "Z"},       {"-Y/2", "Z"},
        {"X/2", "Z"},       {"-X/2", "Z"},     {"X", "S"},         {"Y", "S"},
    };
    py::list seq2;
    for (const auto& p : pulses) {
        if (p[1])
            seq2.append(py::make_tuple(p[0], p[1]));
        else
            seq2.append(py::make_tuple(p[0]));
    }
    m.attr("one_qubit_clifford_seq_2") = seq2;

    def(m, {"mapping_qubits", {p("seq"), p("qubits")}}, mapping_qubits);
    def(m, {"connect", {p("circ"), p("part")}}, connect);
    py::object int_ = builtin("int");
    py::object optional_int = steal(PyNumber_Or(int_.ptr(), py::type::of(py::none()).ptr()));
    def(m,
        {"_one_qubit_rb_circuit", {p("cycles").a(int_), p("seed").a(optional_int).d(py::none())}, nullptr, "",
         builtin("list")},
        [st](const Args& a) { return one_qubit_rb_circuit(a, *st); });
    st->one_qubit_circuit = py::weakref(m.attr("_one_qubit_rb_circuit"));
    def(m, {"circuit_one_qubit_rb", {p("qubits"), p("cycle"), p("seeds"), p("all_qubits").d(py::none())}},
        [st](const Args& a) { return circuit_one_qubit_rb(a, *st); });

    def(m,
        {"_two_qubit_rb_sequence", {p("cycles").a(int_), p("seed").a(optional_int).d(py::none())},
         R"(A two-qubit benchmarking sequence as an index-sequence pair for `mapping_qubits`.

`cycles` two-qubit Cliffords drawn uniformly from the 11520 elements of the group (with a
`random.Random` seeded with `int(seed)` unless `seed` is None), followed by the Clifford that inverts
them all; each Clifford is one to four layers of single-qubit Cliffords with a CZ between
consecutive layers, and the layers that meet where two Cliffords join are fused into one.)",
         "", builtin("list")},
        [st](const Args& a) { return two_qubit_rb_sequence(a, *st); });
    def(m,
        {"_two_qubit_clifford_group", {},
         R"(The 11520 two-qubit Cliffords, each as an index-sequence pair of one to four layers.)"},
        two_qubit_clifford_group);
}

}  // namespace vm::mod::task::utils::one_qubit_rb
