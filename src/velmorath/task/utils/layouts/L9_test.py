import networkx as nx
import numpy as np
import pytest

from velmorath.task.utils.layouts import L9, square_lattice as sl


def test_record_is_the_12_by_6_lattice_with_paired_feedlines(handed):
    seen = handed(L9)
    r = L9.layout()
    assert seen == [r] and list(r) == ["qubits", "couplers", "feedlines", "pads"] and r["pads"] == {}
    lattice = sl.square_lattice(12, 6, "A")
    assert {q: e["pos"] for q, e in r["qubits"].items()} == {q: e["pos"] for q, e in lattice["qubits"].items()}
    assert r["couplers"] == lattice["couplers"] and len(r["couplers"]) == 121
    for i in range(121):  # the closed form of the coupler numbering
        R, c = divmod(i, 11)
        k = 6 * R + c // 2
        pair = [k, k + 6] if c % 2 == 0 else [k + 1, k + 6] if R % 2 == 0 else [k, k + 7]
        assert r["couplers"][f"C{i}"]["qubits"] == [f"Q{n}" for n in pair]
    assert r["feedlines"] == {f"T{k}": {"qubits": [f"Q{n}" for n in range(12 * k, 12 * k + 12)]} for k in range(6)}
    assert [(r["qubits"][q]["pos"], r["qubits"][q]["feedline"]) for q in ("Q7", "Q12", "Q71")] == [
        ([3, 1], "T0"), ([0, 2], "T1"), ([11, 11], "T5")]


def test_addressing():
    assert [L9.qubit(0, 0), L9.qubit(11, 5), L9.qubit(1, 0), L9.qubit(0, 6), L9.qubit(12, 0)] == [
        "Q0", "Q71", "Q6", "Q6", "Q72"]
    assert [L9.coupler(0, 0, 1, 0), L9.coupler(1, 0, 0, 1), L9.coupler(1, 0, 2, 0)] == ["C0", "C1", "C11"]
    with pytest.raises(KeyError):
        L9.coupler(0, 0, 0, 1)  # Q0 and Q1 share no coupler
    with pytest.raises(KeyError):
        L9.get_shared_coupler("Q0", "Q99")
    assert L9.get_shared_coupler("Q6", "Q6") in {"C0", "C1", "C11", "C12"}
    assert L9.get_all_couplers() == [f"C{i}" for i in range(121)]
    assert list(L9.get_neighbours("Q7")) == ["Q1", "Q2", "Q13", "Q14"]
    degrees = [len(e["couplers"]) for e in L9._lyt["qubits"].values()]
    assert (degrees.count(1), degrees.count(2), degrees.count(4)) == (2, 20, 50)


def test_partitions():
    g1 = L9.groups(1)
    assert g1 == [[f"Q{n}" for n in range(72) if (n // 6) % 2 == r] for r in (0, 1)]
    g3 = L9.groups(3)
    assert [len(g) for g in g3] == [9] * 8
    assert g3[0] == ["Q0", "Q2", "Q4", "Q24", "Q26", "Q28", "Q48", "Q50", "Q52"]
    # coupler partitions: no two couplers of a group share a qubit
    owners = {c: set(e["qubits"]) for c, e in L9._lyt["couplers"].items()}
    cg = L9.groups(1, "coupler")
    assert sorted(c for g in cg for c in g) == sorted(owners)
    assert all(not (owners[a] & owners[b]) for g in cg for a in g for b in g if a != b)


G4 = [
    [0, 2, 4, 13, 15, 17, 24, 26, 28, 37, 39, 41, 48, 50, 52, 61, 63, 65],
    [1, 3, 5, 12, 14, 16, 25, 27, 29, 36, 38, 40, 49, 51, 53, 60, 62, 64],
    [6, 8, 10, 19, 21, 23, 30, 32, 34, 43, 45, 47, 54, 56, 58, 67, 69, 71],
    [7, 9, 11, 18, 20, 22, 31, 33, 35, 42, 44, 46, 55, 57, 59, 66, 68, 70],
]


@pytest.mark.parametrize(
    "name, kwargs, expected",
    [
        *[(f"g4_{i}", {}, [f"Q{n}" for n in g]) for i, g in enumerate(G4)],
        ("g4_-1", {}, [f"Q{n}" for n in G4[3]]),
        ("g4_0", {"exclude": ["Q2"]}, [f"Q{n}" for n in G4[0] if n != 2]),
        ("g4_0", {"include": ["Q0", "Q1"]}, ["Q0"]),
        ("g8_0", {}, L9.group("d_3_0")),
        ("g2_1", {}, [f"Q{n}" for n in range(72) if (n // 6) % 2]),
        ("d_3_-1", {}, L9.groups(3)[-1]),
        ("random_72", {}, [f"Q{n}" for n in range(72)]),
        ("random_0", {}, []),
        ("All", {}, []), ("x", {}, []), ("d", {}, []),
    ],
)
def test_named_groups(name, kwargs, expected):
    assert L9.group(name, **kwargs) == expected


@pytest.mark.parametrize(
    "name, kwargs, error, message",
    [
        ("g8_8", {}, ValueError, "i must be less than 8"),
        ("g8_9", {}, ValueError, "i must be less than 8"),
        ("g8_x", {}, ValueError, "i must be less than 8"),
        ("d_3_8", {}, ValueError, "i must be less than 8"),
        ("d_1_2", {}, ValueError, "i must be less than 2"),
        ("g2_2", {}, ValueError, "i must be less than 2"),
        ("g4_4", {}, ValueError, "i must be less than 4"),
        ("g4_-5", {}, IndexError, "list index out of range"),
        ("d_3_-9", {}, IndexError, "list index out of range"),
        ("d_3", {}, ValueError, r"not enough values to unpack \(expected 3, got 2\)"),
        ("d_3_1_2", {}, ValueError, r"too many values to unpack \(expected 3\)"),
        ("random_73", {}, ValueError, "n must be less than 72"),
        ("random_63", {"exclude": [f"Q{n}" for n in range(10)]}, ValueError, "n must be less than 62"),
        ("random_-1", {}, ValueError, ""),
    ],
)
def test_group_errors(name, kwargs, error, message):
    with pytest.raises(error, match=f"^{message}" if message else None):
        L9.group(name, **kwargs)


def test_random_groups_follow_numpy_seed_and_all_qubits():
    np.random.seed(7)
    a = L9.group("random_5", exclude=["Q0"])
    np.random.seed(7)
    assert L9.group("random_5", exclude=["Q0"]) == a and len(set(a)) == 5 and "Q0" not in a
    assert a == sorted(a, key=lambda q: int(q[1:]))
    assert L9.get_all_qubits() == [f"Q{n}" for n in range(72)]
    assert L9.get_all_qubits(exclude=["Q3"], include=["Q3", "Q4", "X1"]) == ["Q4"]


def chip_graph():
    g = nx.Graph()
    g.add_edges_from(tuple(e["qubits"]) for e in L9._lyt["couplers"].values())
    return g


@pytest.mark.parametrize("q1, q2", [("Q0", "Q71"), ("Q5", "Q66"), ("Q30", "Q35"), ("Q14", "Q57"), ("Q40", "Q3"),
                                    ("Q0", "Q2"), ("Q23", "Q24")])
def test_shortest_paths_agree_with_networkx(q1, q2):
    g = chip_graph()
    ours = L9.get_shortest_path(q1, q2, lim=12)
    theirs = list(nx.all_shortest_paths(g, q1, q2))
    assert sorted(map(tuple, ours)) == sorted(map(tuple, theirs))
    assert len(ours) == len({tuple(p) for p in ours})


def test_shortest_path_order_and_limits():
    assert L9.get_shortest_path("Q0", "Q0") == [["Q0"]]
    assert L9.get_shortest_path("Q0", "Q6") == [["Q0", "Q6"]]
    assert L9.get_shortest_path("Q0", "Q1") == [["Q0", "Q6", "Q1"]]
    assert L9.get_shortest_path("Q0", "Q2") == [["Q0", "Q6", "Q1", "Q7", "Q2"], ["Q0", "Q6", "Q13", "Q7", "Q2"]]
    assert L9.get_shortest_path("Q0", "Q71") == []  # 11 couplers apart: needs lim 12
    assert L9.get_shortest_path("Q0", "Q71", 12) == [
        ["Q0", "Q6", "Q13", "Q19", "Q26", "Q32", "Q39", "Q45", "Q52", "Q58", "Q65", "Q71"]]
    assert L9.get_shortest_path("Q0", "Q0", 0) == []


@pytest.mark.parametrize(
    "q1, q2, lim, expected",
    [(5, 5, 11, [[5]]), ([1], [1], 11, [[[1]]]), ([], [], 11, [[[]]]), ("\ud800", "\ud800", 2, [["\ud800"]]),
     (5, 5.0, 1, [[5]]),
     ("Q0", "Q1", 10 ** 30, [["Q0", "Q6", "Q1"]]), ("Q0", "Q0", -(10 ** 30), [])],
)
def test_shortest_path_of_any_names_and_bounds(q1, q2, lim, expected):
    # the names are only compared and handed to the neighbour query: equal names meet at once
    assert L9.get_shortest_path(q1, q2, lim) == expected


@pytest.mark.parametrize(
    "call, error",
    [(lambda: L9.get_shortest_path("Q0", 5), KeyError), (lambda: L9.get_shortest_path("Q0", "Q1", 2.0), TypeError),
     (lambda: L9.group("random_\ud800"), ValueError), (lambda: L9.group(b"random_1"), TypeError),
     (lambda: L9.group(5), AttributeError)],
)
def test_odd_arguments_raise_what_python_raises(call, error):
    with pytest.raises(error):
        call()


def test_group_names_that_match_no_form():
    class Unnamed:
        def startswith(self, prefix):
            return False

    assert L9.group("\ud800") == [] and L9.group(Unnamed()) == []
    with pytest.raises(ValueError, match="i must be less than 8"):
        L9.group("g8_\ud800")
