"""DRAG calibration: blocks of three R pulses with the stored coefficient plus the swept offset."""
import inspect
import math

import numpy as np
import pytest


@pytest.fixture
def drag(load):
    return load("allxy_drag")


def betas(value=0.3, *qubits, key="beta"):
    return {f"gate.R.{q}.params.{key}": value for q in qubits or ("Q0", "Q1")}


def test_signature(drag):
    assert str(inspect.signature(drag.circuit_drag)) == (
        "(qubits, lamb, N_repeat, pulsePair, beta='beta', qubits_read=(), qubits_ex=(), ctx=None)")


@pytest.mark.parametrize("pair, phases", [(1, (0, 0, math.pi / 2)), (0, (math.pi / 2, math.pi / 2, 0)),
                                          (np.int64(1), (0, 0, math.pi / 2)), (2, (math.pi / 2, math.pi / 2, 0))])
def test_blocks(drag, fake_ctx, fake_circuits, pair, phases):
    fake_circuits(drag)
    ctx = fake_ctx(betas(0.3))
    circ = drag.circuit_drag(("Q0", "Q1"), 0.1, 2, pair, qubits_read=("Q0", "Q1"), ctx=ctx)
    with_ = ("with", ("param:beta", 0.1 + 0.3))
    block = lambda q: [(("R", ph, with_), q) for ph in phases]  # noqa: E731
    assert circ == ([("INIT", ("Q0", "Q1"), {})] + block("Q0") * 2 + block("Q1") * 2
                    + [("READ", ("Q0", "Q1"), {})])
    # Phase 0 is the integer, pi/2 the float.
    assert {type(ins[0][1]) for ins in circ[1:-1]} == {int, float}
    assert ctx.queries == ["gate.R.Q0.params.beta", "gate.R.Q1.params.beta"]


@pytest.mark.parametrize("n", [0, -1, -10**30])
def test_no_repetitions(drag, fake_ctx, fake_circuits, n):
    fake_circuits(drag)
    circ = drag.circuit_drag(("Q0",), 0.1, n, 1, qubits_read=("Q0",), ctx=fake_ctx(betas(0.3)))
    assert circ == [("INIT", ("Q0",), {}), ("READ", ("Q0",), {})]


def test_count_must_be_an_integer(drag, fake_ctx, fake_circuits):
    fake_circuits(drag)
    with pytest.raises(TypeError):
        drag.circuit_drag(("Q0",), 0.1, 1.5, 1, ctx=fake_ctx(betas(0.3)))


def test_extra_qubits_and_parameter_name(drag, fake_ctx, fake_circuits):
    fake = fake_circuits(drag)
    ctx = fake_ctx(betas(0.25, "Q1", key="alpha"))
    circ = drag.circuit_drag(("Q0", "Q1"), 0, 1, 0, beta="alpha", qubits_read=("Q0",), qubits_ex=("Q1",), ctx=ctx)
    assert fake.calls[0][2] == ["Q0", "Q1"]
    assert {ins[1] for ins in circ[1:-1]} == {"Q1"}
    # Offset 0 gives the stored coefficient itself.
    assert circ[1][0][2] == ("with", ("param:alpha", 0.25))
    assert circ[-1] == ("READ", ("Q0",), {})


def test_empty_qubits(drag, fake_ctx, fake_circuits):
    fake_circuits(drag)
    assert drag.circuit_drag((), 0.1, 3, 1, ctx=fake_ctx()) == [("INIT", (), {}), ("READ", (), {})]


@pytest.mark.parametrize("lamb, stored", [(None, 0.3), (0.1, None)])
def test_offset_and_coefficient_must_add(drag, fake_ctx, fake_circuits, lamb, stored):
    fake_circuits(drag)
    with pytest.raises(TypeError):
        drag.circuit_drag(("Q0",), lamb, 1, 1, ctx=fake_ctx(betas(stored)))


def test_scan_end_to_end(drag, run, replay, capsys):
    (result, rid), record = run(drag, qubits=["Q0", "Q2"], stage=1, N_repeat=2, pulsePair=[0, 1],
                                lamb=np.linspace(-0.5, 0.5, 3))
    meta = record["meta"]
    assert list(meta["axis"]) == ["pulsePair", "lamb"] and meta["shape"] == (2, 3)
    assert meta["other"]["N_repeat"] == 2 and meta["other"]["qubits_read"] == ("Q0", "Q2")
    assert meta["name"] == "allxy_drag" and meta["signal"] == "population" and meta["preview"] == ["Q0", "Q2"]
    assert record["circuits"] == replay(record, drag.circuit_drag)
    assert drag.analyze(rid) is None
    assert "allxy_drag ['Q0', 'Q2']\n" in capsys.readouterr().out


def test_unset_offsets_fail_the_task(drag, run):
    from orbel.app import TaskFailed

    with pytest.raises(TaskFailed):
        run(drag, qubits=["Q0"], lamb=None)
