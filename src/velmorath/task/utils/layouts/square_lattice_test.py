import pytest

from velmorath.task.utils.layouts import L8, square_lattice as sl


def pairs(record):
    return {c: e["qubits"] for c, e in record["couplers"].items()}


@pytest.mark.parametrize(
    "args, pos, couplers",
    [
        ((2, 2), {"Q0": [0, 0], "Q1": [2, 0], "Q2": [1, 1], "Q3": [3, 1]},
         {"C0": ["Q0", "Q2"], "C1": ["Q1", "Q2"], "C2": ["Q1", "Q3"]}),
        ((2, 2, "B"), {"Q0": [1, 0], "Q1": [3, 0], "Q2": [0, 1], "Q3": [2, 1]},
         {"C0": ["Q0", "Q2"], "C1": ["Q0", "Q3"], "C2": ["Q1", "Q3"]}),
        # any stagger but "A" is the second one
        ((2, 2, "C"), {"Q0": [1, 0], "Q1": [3, 0], "Q2": [0, 1], "Q3": [2, 1]},
         {"C0": ["Q0", "Q2"], "C1": ["Q0", "Q3"], "C2": ["Q1", "Q3"]}),
        ((3, 1), {"Q0": [0, 0], "Q1": [1, 1], "Q2": [0, 2]}, {"C0": ["Q0", "Q1"], "C1": ["Q1", "Q2"]}),
    ],
)
def test_small_lattices_as_handed_to_completion(handed, args, pos, couplers):
    seen = handed(sl)
    record = sl.square_lattice(*args)
    assert seen == [record] and list(record) == ["qubits", "couplers", "feedlines"]
    assert {q: e["pos"] for q, e in record["qubits"].items()} == pos
    assert pairs(record) == couplers
    assert all(e["couplers"] == [] for e in record["qubits"].values())
    n = len(pos)
    rows, cols = args[0], args[1]
    assert record["feedlines"] == {f"T{i}": {"qubits": [f"Q{i * cols + j}" for j in range(cols)]} for i in range(rows)}
    assert all(record["qubits"][f"Q{k}"]["feedline"] == f"T{k // cols}" for k in range(n))


def test_counts_and_degenerate_sizes():
    r = sl.square_lattice(3, 3)
    assert (len(r["qubits"]), len(r["feedlines"]), len(r["couplers"])) == (9, 3, 10)
    assert pairs(r)["C0"] == ["Q0", "Q3"] and pairs(r)["C9"] == ["Q5", "Q8"]
    assert sl.square_lattice(0, 5) == {"qubits": {}, "couplers": {}, "feedlines": {}}
    # rows <= 0 never looks at cols
    assert sl.square_lattice(-1, 2.0) == {"qubits": {}, "couplers": {}, "feedlines": {}}
    assert sl.square_lattice(2, 0) == {"qubits": {}, "couplers": {}, "feedlines": {"T0": {"qubits": []}, "T1": {"qubits": []}}}


@pytest.mark.parametrize("args", [(2.0, 2), (2, 2.0), ("2", 2)])
def test_non_integer_sizes_are_type_errors(args):
    with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
        sl.square_lattice(*args)


def test_completed_record_and_independent_calls():
    a, b = sl.square_lattice(2, 2), sl.square_lattice(2, 2)
    assert a["qubits"]["Q1"]["couplers"] == ["C1", "C2"]
    a["couplers"]["C0"]["qubits"].append("X")
    assert b["couplers"]["C0"]["qubits"] == ["Q0", "Q2"]


def test_l8_chip():
    r = L8.layout()
    assert (len(r["qubits"]), len(r["feedlines"]), len(r["couplers"])) == (144, 18, 255)
    assert [r["qubits"][q]["pos"] for q in ("Q8", "Q15", "Q16", "Q143")] == [[1, 1], [15, 1], [0, 2], [15, 17]]
    assert {c: pairs(r)[c] for c in ("C0", "C1", "C14", "C15", "C254")} == {
        "C0": ["Q0", "Q8"], "C1": ["Q1", "Q8"], "C14": ["Q7", "Q15"], "C15": ["Q8", "Q16"], "C254": ["Q135", "Q143"]}
    assert r["feedlines"]["T3"]["qubits"] == [f"Q{k}" for k in range(24, 32)]
    # every coupler joins diagonal neighbours
    for q1, q2 in pairs(r).values():
        (x1, y1), (x2, y2) = r["qubits"][q1]["pos"], r["qubits"][q2]["pos"]
        assert abs(x1 - x2) == 1 and y2 - y1 == 1


def test_l8_builds_through_the_square_lattice(monkeypatch):
    calls = []
    monkeypatch.setattr(L8, "square_lattice", lambda *a: calls.append(a) or "built")
    assert L8.layout() == "built" and calls == [(18, 8, "A")]
