import inspect
import itertools
import random

import numpy as np
import pytest
from qlisp import seq2mat
from qlisp.matricies import NAMED

import velmorath.task.utils.one_qubit_rb as rb


def u3(theta, phi, lam):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]])


def same_up_to_phase(a, b, tol=1e-9):
    k = np.argmax(np.abs(b))
    phase = a.flat[k] / b.flat[k]
    return abs(abs(phase) - 1) < tol and np.allclose(a, phase * b, atol=tol)


def identity_up_to_phase(u):
    return same_up_to_phase(u, np.eye(u.shape[0]))


MATS = [u3(*e[1:]) for e in rb.one_qubit_clifford_seq]


def test_tables_are_the_clifford_group_and_follow_their_rule():
    seq = rb.one_qubit_clifford_seq
    assert seq[0] == ("u3", 0.0, 0.0, 0.0)
    assert seq[1][2] == -3.141592653589793 and seq[11][2] == 3.141592653589793
    assert seq[4] == ("u3", 1.5707963267948966, -1.5707963267948966, 0.0)
    assert [type(x) for x in seq[4]] == [str, float, float, float]
    # 24 distinct elements up to phase
    for i, j in itertools.combinations(range(24), 2):
        assert not same_up_to_phase(MATS[i], MATS[j])
    table = rb.one_qubit_clifford_mul_table
    assert table.dtype == np.int8 and table.shape == (24, 24)
    for i in range(24):
        for j in range(24):
            assert same_up_to_phase(MATS[table[i, j]], MATS[j] @ MATS[i]), (i, j)
    # the pulse table names the same elements, first pulse first in time
    for k, pulses in enumerate(rb.one_qubit_clifford_seq_2):
        m = np.eye(2)
        for name in pulses:
            m = NAMED[name] @ m
        assert same_up_to_phase(m, MATS[k]), k
    assert rb.one_qubit_clifford_seq_2[4] == ("Y/2", "-S") and rb.one_qubit_clifford_seq_2[12] == ("X/2",)


@pytest.mark.parametrize("row, values", [
    (1, "1 0 3 2 6 7 4 5 11 10 9 8 13 12 18 19 22 23 14 15 21 20 16 17"),
    (14, "14 19 15 18 22 16 23 17 20 21 12 13 8 9 2 0 6 4 1 3 10 11 7 5"),
    (16, "16 23 22 17 12 21 20 13 19 14 15 18 5 6 8 11 3 0 10 9 7 4 1 2"),
])
def test_multiplication_table_rows(row, values):
    assert rb.one_qubit_clifford_mul_table[row].tolist() == [int(v) for v in values.split()]
    inverses = [int(np.nonzero(r == 0)[0][0]) for r in rb.one_qubit_clifford_mul_table]
    assert inverses == [0, 1, 2, 3, 11, 9, 10, 8, 7, 5, 6, 4, 13, 12, 15, 14, 17, 16, 18, 19, 20, 21, 22, 23]


def test_surface(surface):
    s = surface(rb)
    assert s["_one_qubit_rb_circuit"][1] == "(cycles: int, seed: int | None = None) -> list"
    assert s["circuit_one_qubit_rb"][1] == "(qubits, cycle, seeds, all_qubits=None)"
    assert s["mapping_qubits"][1] == "(seq, qubits)" and s["connect"][1] == "(circ, part)"
    assert rb.random is random and rb.pi == np.pi
    names = list(vars(rb))
    order = ["random", "np", "pi", "one_qubit_clifford_seq", "one_qubit_clifford_mul_table",
             "one_qubit_clifford_seq_2", "mapping_qubits", "connect", "_one_qubit_rb_circuit",
             "circuit_one_qubit_rb"]
    assert [n for n in names if n in order] == order


def python_draws(cycles, seed):
    r = random.Random()
    if seed is not None:
        r.seed(int(seed))
    return [r.choice(rb.one_qubit_clifford_seq) for _ in range(cycles)]


@pytest.mark.parametrize("cycles, seed", [(0, 1), (1, 0), (3, 5), (3, 5.9), (40, 123456789), (200, 2**70 + 3),
                                          (25, -17), (30, 2**40 + 5), (30, 2**64 - 1), (30, 2**64), (30, True)])
def test_one_qubit_sequence_draws_like_random_and_inverts(cycles, seed):
    seq = rb._one_qubit_rb_circuit(cycles, seed)
    assert len(seq) == 2 * cycles + 1
    drawn = python_draws(cycles, seed)
    assert seq[0:-1:2] == [(("U",) + e[1:], 0) for e in drawn]
    assert seq[1:-1:2] == [(("Delay", 8e-08), 0)] * cycles
    assert seq[-1][0][0] == "U" and seq[-1][1] == 0
    assert identity_up_to_phase(seq2mat(seq))


def test_sequences_multiply_to_identity_for_many_seeds():
    for seed in range(300):
        assert identity_up_to_phase(seq2mat(rb._one_qubit_rb_circuit(seed % 17 + 1, seed)))


def test_unseeded_draws_and_odd_generators(monkeypatch):
    # Without a seed each call draws afresh; any generator with `choice` still gives an inverted sequence.
    assert identity_up_to_phase(seq2mat(rb._one_qubit_rb_circuit(30)))

    class Fixed(random.Random):
        def choice(self, seq):
            return seq[12]

    monkeypatch.setattr(rb.random, "Random", Fixed)
    seq = rb._one_qubit_rb_circuit(3, 1)
    assert seq[0:-1:2] == [(("U",) + rb.one_qubit_clifford_seq[12][1:], 0)] * 3
    assert identity_up_to_phase(seq2mat(seq))


# Other self-consistent conventions qlisp could keep: (seq2mat, Unitary2Angles) pairs built on the
# stand-in's, each closing gate inverting its sequence under its own convention only.
def conjugated(seq2mat, to_angles):
    return (lambda c: np.conj(seq2mat(c))), (lambda u: to_angles(np.conj(u)))


def transposed(seq2mat, to_angles):
    # row vectors: the later gate's matrix multiplies on the right
    return (lambda c: seq2mat(c).T), (lambda u: to_angles(np.asarray(u).T))


def swapped_phases(seq2mat, to_angles):
    # ("U", theta, phi, lambda) read with phi and lambda exchanged
    def swap(c):
        return [((g[0], g[1], g[3], g[2]), t) if isinstance(g, tuple) and g[0] == "U" else (g, t) for g, t in c]

    def angles(u):
        theta, phi, lam, *rest = to_angles(u)
        return (theta, lam, phi, *rest)

    return (lambda c: seq2mat(swap(c))), angles


@pytest.fixture
def convention(monkeypatch):
    import qlisp
    import qlisp.matricies

    def use(make):
        s, a = make(qlisp.seq2mat, qlisp.matricies.Unitary2Angles)
        monkeypatch.setattr(qlisp, "seq2mat", s)
        monkeypatch.setattr(qlisp.matricies, "Unitary2Angles", a)
        return s

    return use


@pytest.mark.parametrize("make", [conjugated, transposed, swapped_phases])
def test_sequences_close_under_qlisps_own_convention(convention, make):
    rb._one_qubit_rb_circuit(5, 1)  # matrices of the stand-in's own convention are kept first
    to_matrix = convention(make)
    for seed in range(200):
        seq = rb._one_qubit_rb_circuit(seed % 17 + 1, seed)
        assert identity_up_to_phase(to_matrix(seq)), seed
    assert identity_up_to_phase(to_matrix(rb._one_qubit_rb_circuit(0)))


def test_gate_matrices_are_asked_for_once_per_seq2mat(convention):
    calls = []

    def counted(seq2mat, to_angles):
        def s(c):
            calls.append(len(c))
            return seq2mat(c)
        return s, to_angles

    to_matrix = convention(counted)
    first = rb._one_qubit_rb_circuit(60, 3)
    assert calls and identity_up_to_phase(to_matrix(first))
    calls.clear()
    assert rb._one_qubit_rb_circuit(60, 3) == first and calls == []
    # a replaced seq2mat is asked afresh
    to_matrix = convention(conjugated)
    assert identity_up_to_phase(to_matrix(rb._one_qubit_rb_circuit(60, 3)))


def test_a_seq2mat_that_only_takes_whole_sequences(convention):
    # one-gate circuits give no matrix of their own: the whole sequence is handed over, as it is
    def whole_only(seq2mat, to_angles):
        def s(c):
            if len(c) == 1:
                return np.eye(4)
            return seq2mat(c)
        return s, to_angles

    convention(whole_only)
    for seed in range(20):
        assert identity_up_to_phase(seq2mat(rb._one_qubit_rb_circuit(seed % 5 + 1, seed)))


_seed = random.Random.seed


@pytest.mark.parametrize("method, patch, drawn", [
    ("choice", lambda self, seq: seq[12], lambda cycles, seed: [rb.one_qubit_clifford_seq[12]] * cycles),
    ("_randbelow", lambda self, n: 5, lambda cycles, seed: [rb.one_qubit_clifford_seq[5]] * cycles),
    ("seed", lambda self, a=None, version=2: _seed(self, a if a is None else a + 1),
     lambda cycles, seed: python_draws(cycles, seed + 1)),
])
def test_methods_patched_onto_random_are_honoured(monkeypatch, method, patch, drawn):
    expected = [(("U",) + e[1:], 0) for e in drawn(4, 1)]
    monkeypatch.setattr(random.Random, method, patch)
    seq = rb._one_qubit_rb_circuit(4, 1)
    assert seq[0:-1:2] == expected
    assert identity_up_to_phase(seq2mat(seq))


@pytest.mark.parametrize("answer, error", [(10 ** 30, IndexError), (11520, IndexError), (1.5, TypeError),
                                           ("3", TypeError)])
def test_two_qubit_draws_are_list_indices(monkeypatch, answer, error):
    monkeypatch.setattr(random.Random, "randrange", lambda self, n: answer)
    with pytest.raises(error):
        rb._two_qubit_rb_sequence(2, 1)


def test_two_qubit_draws_count_from_the_end_when_negative(monkeypatch):
    monkeypatch.setattr(random.Random, "randrange", lambda self, n: -1)
    from_end = rb._two_qubit_rb_sequence(2, 1)
    monkeypatch.setattr(random.Random, "randrange", lambda self, n: n - 1)
    assert from_end == rb._two_qubit_rb_sequence(2, 1)


def test_one_qubit_sequence_errors(monkeypatch):
    with pytest.raises(ValueError):
        rb._one_qubit_rb_circuit(2, "five")
    with pytest.raises(TypeError):
        rb._one_qubit_rb_circuit(2.5)
    import qlisp.matricies
    monkeypatch.setattr(qlisp.matricies, "Unitary2Angles", lambda m: (1.0, 2.0))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected at least 3, got 2\)$"):
        rb._one_qubit_rb_circuit(2, 1)


def test_parallel_circuit_layers():
    circ = rb.circuit_one_qubit_rb(["Q1", "Q2"], 2, [7, 8])
    assert len(circ) == 15
    q1 = [(g, "Q1") for g, _ in rb._one_qubit_rb_circuit(2, 7)]
    q2 = [(g, "Q2") for g, _ in rb._one_qubit_rb_circuit(2, 8)]
    for k in range(5):
        assert circ[3 * k: 3 * k + 3] == [q1[k], q2[k], ("Barrier", ("Q1", "Q2"))]
    three = rb.circuit_one_qubit_rb(("Q1", "Q2", "Q3"), 1, [7, None, 8])
    assert len(three) == 12 and all(three[k] == ("Barrier", ("Q1", "Q2", "Q3")) for k in (3, 7, 11))
    assert [three[k][1] for k in (0, 1, 2)] == ["Q1", "Q2", "Q3"]
    assert rb.circuit_one_qubit_rb(["Q1"], 1, [3], all_qubits=["Q1", "Q9"])[1] == ("Barrier", ("Q1", "Q9"))
    assert rb.circuit_one_qubit_rb([], 3, []) == []
    # qubits and seeds given as any iterables
    assert rb.circuit_one_qubit_rb(iter(["Q1", "Q2"]), 2, (s for s in (7, 8))) == circ


@pytest.mark.parametrize("qubits, seeds", [(("Q1", "Q2", "Q3"), [7, 8]), (["Q1"], [1, 2]), ([], [1]), (["Q1"], [])])
def test_parallel_circuit_needs_one_seed_per_qubit(qubits, seeds):
    with pytest.raises(ValueError, match=f"{len(qubits)} qubits but {len(seeds)} seeds"):
        rb.circuit_one_qubit_rb(qubits, 2, seeds)


class Taken:
    """An iterable that counts the items taken from it."""

    def __init__(self, items):
        self.items, self.taken = items, 0

    def __iter__(self):
        for item in self.items:
            self.taken += 1
            yield item


class Claims(list):
    """A list whose len() claims more than it holds: its items are what it gives."""

    def __len__(self):
        return 10**6


@pytest.mark.parametrize("qubits, seeds, message", [
    (["Q1"], range(10**9), "1 qubits but 1000000000 seeds"),               # never made into a list
    (Taken(["Q1"]), itertools.count(), "1 qubits but more than 1 seeds"),  # an endless one is taken in step
    (Taken(["Q1", "Q2", "Q3"]), [7], "more than 1 qubits but 1 seeds"),
    (iter(["Q1", "Q2"]), range(5), "2 qubits but 5 seeds"),
])
def test_qubits_and_seeds_are_counted_before_anything_is_built(monkeypatch, qubits, seeds, message):
    made = []
    monkeypatch.setattr(rb, "_one_qubit_rb_circuit", lambda *a: made.append(a) or [])
    with pytest.raises(ValueError, match=message):
        rb.circuit_one_qubit_rb(qubits, 2, seeds)
    assert made == []
    if isinstance(qubits, Taken):
        assert qubits.taken <= 2  # no further than one item past the shorter side's end


def test_a_length_that_only_a_subclass_claims_decides_nothing():
    assert rb.circuit_one_qubit_rb(Claims(["Q1"]), 1, [3]) == rb.circuit_one_qubit_rb(["Q1"], 1, [3])
    with pytest.raises(ValueError, match="more than 1 qubits but 1 seeds"):
        rb.circuit_one_qubit_rb(Claims(["Q1", "Q2"]), 1, [3])


def test_a_sequence_maker_put_in_place_makes_sequences_of_its_own_size(monkeypatch):
    # the whole circuit is sized from the module's own sequences only: another maker's are its own
    monkeypatch.setattr(rb, "_one_qubit_rb_circuit", lambda cycle, seed: [(("I",), 0)])
    assert rb.circuit_one_qubit_rb(["Q1", "Q2"], 10**15, [1, 2]) == [(("I",), "Q1"), (("I",), "Q2"),
                                                                     ("Barrier", ("Q1", "Q2"))]


def test_a_cycle_count_range_refuses_is_the_sequence_maker_s_error():
    with pytest.raises(ValueError, match="invalid literal for int"):
        rb.circuit_one_qubit_rb(["Q1"], 2.5, ["five"])  # the seed's error comes first, as before
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        rb.circuit_one_qubit_rb(["Q1"], 2.5, [5])


def test_mapping_qubits_and_connect():
    seq = rb.one_qubit_clifford_seq
    assert rb.mapping_qubits([[4, 2], [0, 7]], ("Q0", "Q1")) == [
        (seq[4], "Q0"), (seq[0], "Q1"), ("CZ", ("Q0", "Q1")), (seq[2], "Q0"), (seq[7], "Q1")]
    assert rb.mapping_qubits([[5], [6]], ["a", "b"]) == [(seq[5], "a"), (seq[6], "b")]
    circ = [[1, 4], [0, 2]]
    out = rb.connect(circ, part := [[4, 3], [5, 1]])
    assert out is circ and circ == [[1, 11, 3], [0, 6, 1]] and part == [[4, 3], [5, 1]]
    assert type(circ[0][1]) is np.int8
    # the fused scalars serve as indices again
    rb.connect(circ, [[circ[0][1], 2], [circ[1][1], 0]])
    assert len(rb.mapping_qubits(circ, ("Q0", "Q1"))) == 3 * 3 + 2


@pytest.mark.parametrize("circ, part, joined", [
    ([[1, 4], [0, 2]], [[4, 3], [5]], [[1, 11, 3], [0, 6]]),      # parts of different lengths
    ([[1, 2], [3]], [[1], [2]], [[1, 3], [1]]),
    ([[1], [3]], [[1, 2], [2]], [[0, 2], [1]]),
    ([[5], [7]], ((4,), range(3, 5)), [[10], [5, 4]]),              # any sequences as the part
])
def test_connect_joins_parts_of_any_length(circ, part, joined):
    out = rb.connect(circ, part)
    assert out is circ and circ == joined


def test_connect_of_one_list_twice():
    # both items the same list: its last index fuses with the first part, the one before with the second
    x = [1, 4, 2]
    rb.connect([x, x], [[4, 3], [5]])
    table = rb.one_qubit_clifford_mul_table
    assert x == [1, table[2, 4], 3, table[4, 5]]


@pytest.mark.parametrize("circ, part, error", [
    ([[], []], [[1], [2]], IndexError),
    ([[1], []], [[1], [2]], IndexError),
    ([[], [1]], [[1], [2]], IndexError),
    ([[1], [2]], [[], []], IndexError),
    ([[1], [2]], [[1], []], IndexError),
    ([[1], [2]], [[99], [0]], IndexError),
    ([[1], [2]], [[1]], IndexError),
    ([[1], [2]], [[1], 5], TypeError),
])
def test_connect_checks_before_it_changes_anything(circ, part, error):
    before = [list(circ[0]), list(circ[1])]
    with pytest.raises(error):
        rb.connect(circ, part)
    assert circ == before


@pytest.mark.parametrize("seq, error", [([[1, 2], [3]], ValueError), ([[], []], IndexError), ([[30], [1]], IndexError)])
def test_mapping_qubits_refuses_uneven_or_bad_sequences(seq, error):
    with pytest.raises(error):
        rb.mapping_qubits(seq, ("Q0", "Q1"))


def index_unitary(pair):
    return seq2mat(rb.mapping_qubits(pair, (0, 1)))


CZ = np.diag([1, 1, 1, -1]).astype(complex)


def group_unitaries(group):
    """The unitaries of index-sequence pairs, layer by layer with a CZ between layers (vectorised)."""
    mats = np.array(MATS)
    out = np.empty((len(group), 4, 4), dtype=complex)
    for layers in range(1, 5):
        idx = [i for i, (a, _) in enumerate(group) if len(a) == layers]
        if not idx:
            continue
        A = np.array([group[i][0] for i in idx])
        B = np.array([group[i][1] for i in idx])

        def layer(k):
            return np.einsum("nij,nkl->nikjl", mats[A[:, k]], mats[B[:, k]]).reshape(-1, 4, 4)

        u = layer(0)
        for k in range(1, layers):
            u = layer(k) @ (CZ @ u)
        out[idx] = u
    return out


def phase_free_keys(us):
    flat = us.reshape(len(us), -1)
    lead = flat[np.arange(len(us)), np.argmax(np.abs(flat) > 0.25, axis=1)]
    v = flat * (np.abs(lead) / lead)[:, None]
    return [tuple(row) for row in np.round(np.concatenate([v.real, v.imag], axis=1) * 1000).astype(int).tolist()]


def test_two_qubit_clifford_group_has_11520_distinct_elements_closed_under_products():
    group = rb._two_qubit_clifford_group()
    assert len(group) == 11520
    assert sorted(len(a) for a, _ in group) == [1] * 576 + [2] * 5184 + [3] * 5184 + [4] * 576
    mats = group_unitaries(group)
    rng = np.random.default_rng(7)
    for i in rng.integers(0, 11520, size=100):    # the circuits that mapping_qubits makes agree
        assert same_up_to_phase(index_unitary(group[i]), mats[i])
    keys = set(phase_free_keys(mats))
    assert len(keys) == 11520
    i, j = rng.integers(0, 11520, size=(2, 2000))
    assert set(phase_free_keys(mats[j] @ mats[i])) <= keys
    assert set(phase_free_keys(np.array([CZ, np.kron(MATS[12], MATS[3])]))) <= keys


def test_two_qubit_sequences_multiply_to_identity_and_are_seeded():
    for seed in range(120):
        pair = rb._two_qubit_rb_sequence(seed % 9, seed)
        assert len(pair[0]) == len(pair[1])
        assert identity_up_to_phase(index_unitary(pair)), seed
    assert rb._two_qubit_rb_sequence(30, 4) == rb._two_qubit_rb_sequence(30, 4.2)
    assert rb._two_qubit_rb_sequence(30, 4) != rb._two_qubit_rb_sequence(30, 5)
    # the draws are random.Random(seed).randrange(11520), element by element
    group = rb._two_qubit_clifford_group()
    r = random.Random(11)
    first = group[r.randrange(11520)]
    pair = rb._two_qubit_rb_sequence(1, 11)
    assert pair[0][: len(first[0]) - 1] == first[0][:-1] and pair[1][: len(first[1]) - 1] == first[1][:-1]
