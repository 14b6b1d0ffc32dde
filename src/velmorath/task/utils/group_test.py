import importlib
import sys

import matplotlib.pyplot as plt
import numpy as np
import pytest
from zuzar.executor import registry

from velmorath.task.utils.layouts import L9

QUBITS = [f"Q{n}" for n in range(72)]
COUPLERS = [f"C{n}" for n in range(121)]
PAIRS = {c: list(e["qubits"]) for c, e in L9.layout()["couplers"].items()}


@pytest.fixture
def chip(monkeypatch, capsys):
    """The L9 chip in the registry; load(**measure) imports the module afresh over it."""
    monkeypatch.setattr(registry, "_store", {})
    registry.update_config({f"{c}.qubits": pair for c, pair in PAIRS.items()})
    registry.update_config({"measure.all_qubits": QUBITS, "measure.all_couplers": COUPLERS})

    def load(**measure):
        registry.update_config({f"measure.{k}": v for k, v in measure.items()})
        sys.modules.pop("velmorath.task.utils.group", None)
        return importlib.import_module("velmorath.task.utils.group")

    yield load
    sys.modules.pop("velmorath.task.utils.group", None)


@pytest.fixture
def group(chip):
    return chip(qubits_use=QUBITS, couplers_use=COUPLERS)


def test_popfromx(group):
    assert group.popfromx(12, 3) == [[0, 3, 6, 9], [1, 4, 7, 10], [2, 5, 8, 11]]
    assert group.popfromx(6, 2) == [[0, 2, 4], [1, 3, 5]]
    assert group.popfromx([0, 1, 2, 3, 4], 2) == [[0, 2, 4], [1, 3]]
    assert group.popfromx(2, 3) == [[0], [1], []]
    assert group.popfromx(5, 0) == []
    assert [list(p) for p in group.popfromx(np.arange(4), 2)] == [[0, 2], [1, 3]]


@pytest.mark.parametrize("x, step, expected", [
    (range(6), 2, [[0, 2, 4], [1, 3, 5]]),
    (np.arange(4), 2, [[0, 2], [1, 3]]),
    ((0, 1, 2), 2, [[0, 2], [1]]),
    ("abc", 2, [["a", "c"], ["b"]]),
])
def test_popfromx_answers_lists_of_any_sequence(group, x, step, expected):
    shares = group.popfromx(x, step)
    assert shares == expected and all(type(share) is list for share in shares)


def qs(*numbers):
    return [f"Q{n}" for n in numbers]


def test_group_qubit(group):
    assert group.group_qubit() == {
        0: qs(0, 2, 4, 18, 20, 22, 36, 38, 40, 54, 56, 58), 1: qs(6, 8, 10, 24, 26, 28, 42, 44, 46, 60, 62, 64),
        2: qs(12, 14, 16, 30, 32, 34, 48, 50, 52, 66, 68, 70), 3: qs(1, 3, 5, 19, 21, 23, 37, 39, 41, 55, 57, 59),
        4: qs(7, 9, 11, 25, 27, 29, 43, 45, 47, 61, 63, 65), 5: qs(13, 15, 17, 31, 33, 35, 49, 51, 53, 67, 69, 71)}
    assert group.group_qubit(lines=4, qinlines=3, step_t=1, step_v=2, q_del=["Q0"]) == {
        0: qs(1, 2, 12, 13, 14), 1: qs(6, 7, 8, 18, 19, 20)}
    eight = group.group_qubit(lines=2, qinlines=8, step_t=4, step_v=2)
    assert len(eight) == 8 and eight[1] == qs(6, 10) and eight[4] == qs(2, 6)


def test_create_all_couplers(group):
    assert group.createAllcouplers() == COUPLERS
    assert group.createAllcouplers(["C3", "C0"]) == [c for c in COUPLERS if c not in ("C0", "C3")]
    with pytest.raises(ValueError):
        group.createAllcouplers(["C0", "C0"])
    with pytest.raises(ValueError):
        group.createAllcouplers(["C121"])


EXAMPLE = {0: ["Q39", "Q38"], 1: ["Q32", "Q43"], 2: ["Q44"]}


def test_worked_example(group):
    assert group.group_couplers(EXAMPLE) == {
        0: ["Q39", "C71", "Q38", "C69"], 1: ["Q32", "C59", "Q43", "C79"], 2: ["Q44", "C81"],
        3: ["Q39", "C72", "Q38", "C70"], 4: ["Q32", "C60", "Q43", "C80"], 5: ["Q44", "C82"]}
    assert group.group_couplers(EXAMPLE, connectq="bottom") == {
        0: ["Q39", "C60", "Q38", "C58"], 1: ["Q32", "C48", "Q43", "C68"], 2: ["Q44", "C70"],
        3: ["Q39", "C61", "Q38", "C59"], 4: ["Q32", "C49", "Q43", "C69"], 5: ["Q44", "C71"]}
    assert group.group_couplers_2qubits(EXAMPLE) == {
        0: {"C71": ["Q39", "Q44"], "C69": ["Q38", "Q43"]}, 1: {"C59": ["Q32", "Q38"], "C79": ["Q43", "Q49"]},
        2: {"C81": ["Q44", "Q50"]}, 3: {"C72": ["Q39", "Q45"], "C70": ["Q38", "Q44"]},
        4: {"C60": ["Q32", "Q39"], "C80": ["Q43", "Q50"]}, 5: {"C82": ["Q44", "Q51"]}}
    # what loading precomputed for the same groups
    assert (group.qc_group, group.qc_group_b, group.qcq_group) == (
        group.group_couplers(EXAMPLE), group.group_couplers(EXAMPLE, connectq="bottom"),
        group.group_couplers_2qubits(EXAMPLE))


def test_rounds_running_out_and_odd_registry_values(group):
    # Q0 anchors only C0, Q6 anchors C11 and C12: the two variants differ in the empty round
    lopsided = {0: ["Q0"], 1: ["Q6"]}
    assert group.group_couplers(lopsided) == {0: ["Q0", "C0"], 1: ["Q6", "C11"], 2: [], 3: ["Q6", "C12"]}
    assert group.group_couplers_2qubits(lopsided) == {
        0: {"C0": ["Q0", "Q6"]}, 1: {"C11": ["Q6", "Q12"]}, 2: {"C12": ["Q6", "Q13"]}}
    assert group.group_couplers({}) == {}
    registry.update_config({"C70.qubits": ["Q44", "Q038"]})  # descending, with a leading zero
    assert group.group_couplers_2qubits({0: ["Q38"]})[1] == {"C70": ["Q38", "Q44"]}
    with pytest.raises(ValueError):
        group.group_couplers(EXAMPLE, c_del=COUPLERS)
    with pytest.raises(ValueError):
        group.group_couplers_2qubits(EXAMPLE, c_del=COUPLERS)
    assert group.group_4() is None


def test_loading_falls_back_to_all_keys(chip, capsys):
    registry.update_config({"measure.qubits_use": QUBITS[:70]})  # couplers_use is missing
    module = chip()
    assert capsys.readouterr().out == "Fail to query qubits_use\n"
    assert (module.qubits_use, module.couplers_use, module.q_del, module.c_del) == (QUBITS, COUPLERS, [], [])
    module = chip(qubits_use=QUBITS[2:], couplers_use=COUPLERS[:-1])
    assert capsys.readouterr().out == ""
    assert (module.q_del, module.c_del) == (["Q0", "Q1"], ["C120"])
    assert module.q_group_ == EXAMPLE and module.c_g[4] == ["C69"] and module.q_g[4] == ["Q43"]


def test_loading_fails_without_the_chip(chip, monkeypatch):
    monkeypatch.setattr(registry, "_store", {})
    with pytest.raises(KeyError):
        chip()


def edges_of(ax):
    """The drawn coupler segments per collection, as sets of end-point pairs."""
    out = []
    for c in ax.collections:
        if hasattr(c, "get_segments"):
            out.append({tuple(map(tuple, np.round(s, 3))) for s in c.get_segments()})
    return out


def test_lattice_drawing(group):
    fig, ax = plt.subplots()
    layer = group.L9map(lines=2, qinlines=2, ax=ax)
    segments = edges_of(ax)[0]
    assert segments == {((0, 0), (0.5, -1)), ((1, 0), (0.5, -1)), ((1, 0), (1.5, -1))}
    assert {t.get_text() for t in ax.texts} == {"T0Q0", "T0Q1", "T1Q0", "T1Q1"}
    assert layer is ax.collections[1]
    ax.clear()
    group.L9map(lines=2, qinlines=2, q_del=["T0Q1", "T1Q1"], ax=ax)
    assert edges_of(ax)[0] == {((0, 0), (0.5, -1))}
    ax.clear()
    group.L9map(lines=12, qinlines=6, q_label={"T0Q0": 0.5, "T0Q1": "x"}, c_label=["T4C4"], ax=ax)
    drawn = edges_of(ax)
    assert len(drawn[0]) == 121 and drawn[1] == {((2, -4), (2.5, -5))}  # C48: Q26 and Q32
    values = ax.collections[1].get_array()
    assert values[0] == 0.5 and values[1] == 0 and np.ma.getmaskarray(values)[2:].all()
    assert {t.get_text() for t in ax.texts} == {"0.5", "x"}
    with pytest.raises(KeyError):
        group.L9map(lines=2, qinlines=2, c_label=["T1C0"], ax=ax)
    with pytest.raises(KeyError):
        group.L9map(lines=2, qinlines=2, q_del=["T5Q0"], ax=ax)
    plt.close("all")


def test_plot_group(group, monkeypatch, tmp_path):
    shown = []
    monkeypatch.setattr(plt, "show", lambda: shown.append(plt.gcf()))
    group.plot_group(group.q_g, group.c_g, 4)
    fig, = shown
    ax, = fig.axes
    assert ax.get_title() == "RB_fidelity: id=12390" and not ax.axison
    assert [t.get_text() for t in ax.texts] == ["Q43"]
    drawn = edges_of(ax)
    assert len(drawn[0]) == 121 and drawn[1] == {((2, -6), (1.5, -7))}  # C69: T6Q2 and T7Q1
    fig.savefig(tmp_path / "group.png")
    assert (tmp_path / "group.png").stat().st_size > 10_000
    with pytest.raises(KeyError):
        group.plot_group(group.q_g, group.c_g, 9)
    plt.close("all")


@pytest.mark.parametrize("odd", ["\ud800", "Q0\udcff", 5, None, ("Q0",)])
def test_listings_that_name_no_qubit_take_nothing(group, odd):
    # any listing that equals no anchor is passed over, text with lone surrogates included
    lopsided = {0: [odd, "Q0"], 1: ["Q6", odd]}
    plain = {0: ["Q999", "Q0"], 1: ["Q6", "Q999"]}
    assert group.group_couplers(lopsided) == group.group_couplers(plain)
    assert group.group_couplers_2qubits(lopsided) == group.group_couplers_2qubits(plain)
