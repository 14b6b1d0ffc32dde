from collections import Counter

from velmorath.task.utils.layouts import N6


def test_record_as_handed_to_completion(handed):
    seen = handed(N6)
    r = N6.layout()
    assert seen == [r] and list(r) == ["qubits", "couplers", "feedlines", "pads"] and r["pads"] == {}
    assert (len(r["qubits"]), len(r["feedlines"]), len(r["couplers"])) == (84, 12, 113)
    pos = {q: e["pos"] for q, e in r["qubits"].items()}
    assert [pos[q] for q in ("Q0", "Q6", "Q7", "Q13", "Q14", "Q77", "Q83")] == [
        [0, 12], [12, 12], [1, 11], [13, 11], [0, 10], [1, 1], [13, 1]]
    pairs = {c: e["qubits"] for c, e in r["couplers"].items()}
    assert {c: pairs[c] for c in ("C0", "C1", "C2", "C12", "C13", "C19", "C20", "C111", "C112")} == {
        "C0": ["Q0", "Q7"], "C1": ["Q1", "Q7"], "C2": ["Q1", "Q8"], "C12": ["Q6", "Q13"], "C13": ["Q7", "Q14"],
        "C19": ["Q13", "Q20"], "C20": ["Q14", "Q21"], "C111": ["Q76", "Q82"], "C112": ["Q76", "Q83"]}
    assert r["feedlines"]["T11"]["qubits"] == [f"Q{k}" for k in range(77, 84)]
    for q1, q2 in pairs.values():
        assert abs(pos[q1][0] - pos[q2][0]) == 1 and abs(pos[q1][1] - pos[q2][1]) == 1
    assert ["Q7", "Q15"] not in pairs.values() and ["Q15", "Q7"] not in pairs.values()
    degree = Counter(q for pair in pairs.values() for q in pair)
    ones = {q for q in pos if degree[q] == 1}
    twos = {q for q in pos if degree[q] == 2}
    assert ones == {"Q0", "Q83"}
    assert twos == {f"Q{k}" for k in [*range(1, 7), *range(77, 83), 13, 14, 27, 28, 41, 42, 55, 56, 69, 70]}
    assert all(degree[q] == 3 for q in pos if q not in ones | twos)
