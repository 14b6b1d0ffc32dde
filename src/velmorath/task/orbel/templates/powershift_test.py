"""Readout power shift: the swept amplitude and the frequency offset from the stored readout
frequency, whatever `absolute` says."""
import inspect

import numpy as np
import pytest

DARK = ("R", 0, ("with", ("param:amp", 1e-12)))


@pytest.fixture
def ps(load):
    return load("powershift")


def stored(*qubits, freq=6.5e9):
    values = {}
    for q in qubits:
        values.update({f"gate.Measure.{q}.params.frequency": freq, f"gate.Measure.{q}.params.amp": 0.1,
                       f"gate.Measure.{q}.params.ring_up_amp": 0.2, f"gate.Measure.{q}.params.ring_up_time": 5e-08,
                       f"gate.Measure.{q}.params.bias": 0.05})
    return values


def test_signature(ps):
    assert str(inspect.signature(ps.circuit_readfreq)) == (
        "(qubits, freq, state, power=None, read_bias=None, qubits_read=(), absolute=False, ex_nobias=False, "
        "delay=0, ring_up_amp=None, ring_up_time=None, ctx=None)")


@pytest.mark.parametrize("power", [0.05, 0, np.float64(0.3)])
def test_point_of_the_scan(ps, fake_ctx, fake_circuits, capsys, power):
    fake = fake_circuits(ps)
    ctx = fake_ctx(stored("Q0"))
    circ = ps.circuit_readfreq(qubits=("Q0",), power=power, freq=-1e6, absolute=True, state=0, qubits_read=("Q0",),
                               ctx=ctx)
    everyone = tuple(fake.all_qubits)
    assert circ == [
        ("INIT", ("Q0",), {}),
        ("Barrier", everyone), (("Delay", 0), "Q0"), ("Barrier", everyone),
        (DARK, "Q0"), (DARK, "Q0"),
        ("READ", ("Q0",), {"Q0": ("with", ("param:frequency", 6.499e9), ("param:amp", power),
                                   ("param:ring_up_amp", 0.2), ("param:ring_up_time", 5e-08))}),
    ]
    # The wait keeps its integer default, the stored amplitude is never read, nothing is printed.
    assert type(circ[2][0][1]) is int
    assert "gate.Measure.Q0.params.amp" not in ctx.queries
    assert capsys.readouterr().out == ""


def test_stored_frequency_is_used_as_stored(ps, fake_ctx, fake_circuits):
    fake_circuits(ps)
    with pytest.raises(TypeError):
        ps.circuit_readfreq(("Q0",), -1e6, 0, power=0.1, absolute=True, qubits_read=("Q0",),
                            ctx=fake_ctx(stored("Q0", freq="6.5e9")))


def test_relative_bias(ps, fake_ctx, fake_circuits):
    fake_circuits(ps)
    circ = ps.circuit_readfreq(("Q0",), 1e6, 0, read_bias=0.1, qubits_read=("Q0",), ctx=fake_ctx(stored("Q0")))
    assert circ[-1][2]["Q0"] == ("with", ("param:frequency", 6.501e9), ("param:amp", 0.1), ("param:bias", 0.1 + 0.05))


def test_scan_end_to_end(ps, run, replay, capsys):
    (result, rid), record = run(ps, qubits=["Q1", "Q0"], power=[0.05, 0.1, 0.2], freq=np.linspace(-1e6, 1e6, 3))
    meta = record["meta"]
    assert list(meta["axis"]) == ["power", "freq"] and meta["shape"] == (3, 3)
    other = meta["other"]
    assert list(other) == ["qubits", "absolute", "state", "qubits_read", "signal"]
    assert other["qubits"] == other["qubits_read"] == ("Q1", "Q0")
    assert meta["name"] == "powershift" and meta["shots"] == 1024 and meta["signal"] == "iq_avg"
    assert meta["preview"] == ["Q20", "M1"]
    assert record["circuits"] == replay(record, ps.circuit_readfreq)
    # The swept amplitude reaches the readout of every qubit.
    last = record["circuits"][-1]
    amps = {ins[1]: dict(ins[0][2][1:])["param:amp"] for ins in last
            if isinstance(ins[0], tuple) and ins[0][0] == "Measure" and len(ins[0]) == 3}
    assert amps == {"Q1": 0.2, "Q0": 0.2}
    assert ps.analyze(rid) is None
    assert "powershift ['Q1', 'Q0']\n" in capsys.readouterr().out
