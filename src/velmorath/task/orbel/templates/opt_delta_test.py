"""Detuning of the R gate: no directives, blocks of R(0) R(0) R(pi) R(pi) and a wait, the swept
value used as the detuning itself or as an offset from the stored one."""
import inspect
import math

import numpy as np
import pytest


@pytest.fixture
def delta(load):
    return load("opt_delta")


def test_signature(delta):
    assert str(inspect.signature(delta.circuit_opt_delta)) == (
        "(amp, N_list, delay, qubits, qubits_read=(), amp_which='amp', qubits_ex=(), absolute=True, init_delay=0, "
        "ctx=None)")


def test_helpers_come_from_the_workflow_tree(delta):
    import utils.circuits
    import utils.system_state

    assert delta.readout is utils.circuits.readout and delta.init_bias is utils.circuits.init_bias
    assert delta.init_hardware_state is utils.system_state.init_hardware_state
    # zuzar's VAR is imported and then replaced by the module's own.
    import zuzar

    assert delta.VAR is not zuzar.VAR and delta.VAR.__module__ == delta.__name__


def test_blocks(delta, fake_ctx, fake_circuits):
    fake = fake_circuits(delta)
    ctx = fake_ctx()
    circ = delta.circuit_opt_delta(2.5e4, 5, 2e-08, ("Q0", "Q1"), qubits_read=("Q0", "Q1"), amp_which="delta",
                                   ctx=ctx)
    with_ = ("with", ("param:delta", 2.5e4))

    def block(q):
        return [(("R", 0, with_), q)] * 2 + [(("R", math.pi, with_), q)] * 2 + [(("Delay", 2e-08), q)]

    assert circ[:2] == [(("Delay", 0), "Q0"), ("Barrier", ("Q0", "Q1"))]
    assert circ[2:-1] == block("Q0") * 5 + block("Q1") * 5
    assert len(circ) - 1 == 52
    assert circ[-1] == ("READ", ("Q0", "Q1"), {})
    # No directives and no bias set-up: init_bias is never called.
    assert [c[0] for c in fake.calls] == ["readout"]
    assert ctx.queries == []


@pytest.mark.parametrize("n, blocks", [(1, 1), (0, 0), (-3, 0), (-10**30, 0)])
def test_repetitions(delta, fake_ctx, fake_circuits, n, blocks):
    fake_circuits(delta)
    circ = delta.circuit_opt_delta(0.0, n, 2e-08, ("Q0",), ctx=fake_ctx())
    assert len(circ) == 3 + 5 * blocks


def test_extra_qubits_keep_the_initial_wait_on_the_first(delta, fake_ctx, fake_circuits):
    fake_circuits(delta)
    circ = delta.circuit_opt_delta(0.0, 1, 0.0, ("Q0", "Q1"), qubits_ex=("Q1",), init_delay=1e-06, ctx=fake_ctx())
    assert circ[:2] == [(("Delay", 1e-06), "Q0"), ("Barrier", ("Q0", "Q1"))]
    assert {ins[1] for ins in circ[2:-1]} == {"Q1"}


@pytest.mark.parametrize("absolute, value, queries", [
    (False, 1.025e6, ["gate.R.Q0.params.delta"]),
    (True, 2.5e4, []),
])
def test_absolute_or_offset(delta, fake_ctx, fake_circuits, absolute, value, queries):
    fake_circuits(delta)
    ctx = fake_ctx({"gate.R.Q0.params.delta": 1e6})
    circ = delta.circuit_opt_delta(2.5e4, 1, 0.0, ("Q0",), amp_which="delta", absolute=absolute, ctx=ctx)
    assert circ[2][0][2] == ("with", ("param:delta", value))
    assert ctx.queries == queries


def test_empty_qubits_fail_at_the_first_instruction(delta, fake_ctx, fake_circuits):
    fake = fake_circuits(delta)
    with pytest.raises(IndexError):
        delta.circuit_opt_delta(0.0, 1, 0.0, (), ctx=fake_ctx())
    assert fake.calls == []


def test_scan_end_to_end(delta, run, replay, capsys):
    (result, rid), record = run(delta, qubits=["Q1", "Q0"], stage=1)
    meta = record["meta"]
    assert list(meta["axis"]) == ["N_list", "amp"] and meta["shape"] == (3, 101)
    amp = meta["axis"]["amp"]["def"]
    assert amp[0] == 0 and amp[-1] == 2.5e6 and np.allclose(np.diff(amp), 25000.0)
    other = meta["other"]
    assert other["amp_which"] == "delta" and other["delay"] == 2e-08 and other["qubits_read"] == ("Q1", "Q0")
    assert meta["name"] == "Opt_delta" and meta["signal"] == "population" and meta["preview"] == []
    rebuilt = replay(record, delta.circuit_opt_delta)
    for k in (0, 101, 302):
        assert record["circuits"][k] == rebuilt[k]
    first = record["circuits"][0]
    assert first[0] == (("Delay", 0), "Q1") and not any(isinstance(i, tuple) and str(i[0]).startswith("!")
                                                       for i in first)
    assert delta.analyze(rid) is None
    assert "Opt_delta ['Q1', 'Q0']\n" in capsys.readouterr().out
