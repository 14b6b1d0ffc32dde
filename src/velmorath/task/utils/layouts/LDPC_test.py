import subprocess
import sys

import pytest

from velmorath.task.utils.layouts import LDPC


def test_record_as_handed_to_completion(handed):
    seen = handed(LDPC)
    r = LDPC.layout()
    assert seen == [r] and list(r) == ["qubits", "couplers", "feedlines"]
    assert (len(r["qubits"]), len(r["couplers"]), len(r["feedlines"])) == (60, 128, 12)
    pairs = {c: e["qubits"] for c, e in r["couplers"].items()}
    assert {c: pairs[c] for c in ("C0", "C23", "C24", "C48", "C49", "C72", "C73", "C97", "C98", "C127")} == {
        "C0": ["Q0", "Q1"], "C23": ["Q28", "Q29"], "C24": ["Q0", "Q5"], "C48": ["Q24", "Q29"], "C49": ["Q30", "Q31"],
        "C72": ["Q58", "Q59"], "C73": ["Q30", "Q35"], "C97": ["Q54", "Q59"], "C98": ["Q0", "Q30"],
        "C127": ["Q29", "Q59"]}
    assert r["qubits"]["Q7"] == {"pos": (2, 1, 0)} and r["qubits"]["Q37"] == {"pos": (2, 1, 1)}
    assert r["feedlines"]["T1"]["qubits"] == [f"Q{k}" for k in range(30, 35)]
    assert r["feedlines"]["T10"]["qubits"] == [f"Q{k}" for k in range(25, 30)]
    # every coupler joins nearest neighbours, the lower-numbered one first
    for q1, q2 in pairs.values():
        a, b = r["qubits"][q1]["pos"], r["qubits"][q2]["pos"]
        assert sum(abs(x - y) for x, y in zip(a, b)) == 1 and int(q1[1:]) < int(q2[1:])


def test_addressing_and_caches():
    assert [LDPC.qubit(1, 0, 0), LDPC.qubit(0, 5, 4)] == ["Q30", "Q29"]
    with pytest.raises(KeyError) as e:
        LDPC.qubit(2, 0, 0)
    assert e.value.args == ((0, 0, 2),)
    assert [LDPC.coupler(0, 0, 0, 0, 0, 1), LDPC.coupler(0, 0, 1, 0, 0, 0), LDPC.coupler(0, 0, 0, 1, 0, 0)] == [
        "C0", "C0", "C98"]
    assert LDPC.coupler(0, 0, 0, 0, 1, 1) is None and LDPC.coupler(0, 0, 0, 0, 0, 0) is None
    assert len(LDPC._qubits) == 60 and len(LDPC._couplers) == 128
    assert all(isinstance(v, str) for v in [*LDPC._qubits.values(), *LDPC._couplers.values()])
    # the keys keep the order of the neighbour scan: (0,0,0)-(0,0,1) is met first
    assert next(iter(LDPC._couplers)) == ((0, 0, 0), (0, 0, 1))


G8 = [
    [0, 2, 4, 10, 12, 14, 20, 22, 24], [36, 38, 46, 48, 56, 58], [6, 8, 16, 18, 26, 28],
    [30, 32, 34, 40, 42, 44, 50, 52, 54], [1, 3, 11, 13, 21, 23], [35, 37, 39, 45, 47, 49, 55, 57, 59],
    [5, 7, 9, 15, 17, 19, 25, 27, 29], [31, 33, 41, 43, 51, 53],
]


def names(numbers):
    return [f"Q{n}" for n in numbers]


def test_qubit_groups():
    assert LDPC.qubit_groups(1) == [names(range(60))]
    assert LDPC.qubit_groups(2) == [names([*range(0, 29, 2), *range(31, 60, 2)]), names([*range(1, 30, 2), *range(30, 59, 2)])]
    assert LDPC.qubit_groups(8) == [names(g) for g in G8]
    assert LDPC.qubit_groups(4) == [names(sorted(G8[2 * k] + G8[2 * k + 1])) for k in range(4)]
    couplers = [e["qubits"] for e in LDPC.layout()["couplers"].values()]
    for n in (2, 4, 8):
        groups = LDPC.qubit_groups(n)
        assert sorted(q for g in groups for q in g) == sorted(names(range(60)))
        home = {q: k for k, g in enumerate(groups) for q in g}
        assert all(home[a] != home[b] for a, b in couplers)
    assert LDPC.qubit_groups(8, ["Q0", "Q36", "Q99"]) == [["Q0"], ["Q36"], [], [], [], [], [], []]
    assert LDPC.qubit_groups(2, []) == [[], []]
    assert LDPC.qubit_groups.__doc__.startswith("Get qubit groups for LDPC chip.")


@pytest.mark.parametrize("n, shown", [(3, "3"), (0, "0"), (16, "16"), ("2", "'2'")])
def test_qubit_group_counts_are_checked(n, shown):
    with pytest.raises(ValueError) as e:
        LDPC.qubit_groups(n)
    assert str(e.value) == f"`n` must be 1, 2, 4 or 8, but got n={shown}"


def test_drawing_script_runs_as_main(subprocess_env, tmp_path):
    env = dict(subprocess_env, MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, "-m", "velmorath.task.utils.layouts.LDPC"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert list(tmp_path.iterdir()) == []  # the script only draws


def test_coupler_colours_by_layer():
    import importlib.util

    spec = importlib.util.find_spec("velmorath.task.utils.layouts.LDPC")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    spec.loader.exec_main(spec.name, module)  # what `python -m` runs
    assert [module.c_color(c, module.lyt) for c in ("C0", "C98", "C49")] == ["#336699", "#224477", "#113366"]
    texts = {t.get_text() for t in module.ax.texts}
    assert {"Q0", "Q59", "C0", "C127"} <= texts
    module.plt.close(module.fig)
    broken = {"couplers": {"C0": {"qubits": ["Q0"]}}, "qubits": {}}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        module.c_color("C0", broken)
    with pytest.raises(KeyError):
        module.c_color("C9", broken)


def test_a_count_whose_repr_holds_any_text_is_named():
    class Odd:
        def __repr__(self):
            return "odd\ud800"

    with pytest.raises(ValueError) as e:
        LDPC.qubit_groups(Odd())
    assert str(e.value) == "`n` must be 1, 2, 4 or 8, but got n=odd\ud800"
