"""Pi-pulse amplitude: blocks of two R pulses at the stored amplitude times the swept factor, kept
within 0..1, repeated N times."""
import inspect
import sys

import numpy as np
import pytest


@pytest.fixture
def pi(load):
    return load("opt_pipulse")


def amps(value, *qubits):
    return {f"gate.R.{q}.params.amp": value for q in qubits or ("Q0", "Q1")}


def test_signature(pi):
    assert str(inspect.signature(pi.circuit_opt_pi)) == (
        "(amp, N_list, delay, qubits, qubits_read=(), amp_which='amp', qubits_ex=(), ctx=None)")


def test_blocks(pi, fake_ctx, fake_circuits):
    fake_circuits(pi)
    ctx = fake_ctx(amps(0.5))
    circ = pi.circuit_opt_pi(1.1, 5, 0.0, ("Q0", "Q1"), qubits_read=("Q0", "Q1"), ctx=ctx)
    with_ = ("with", ("param:amp", 0.5 * 1.1))

    def block(q):
        return [(("R", 0, with_), q), (("R", 0, with_), q), (("Delay", 0.0), q)]

    assert circ[0] == ("INIT", ("Q0", "Q1"), {}) and circ[-1] == ("READ", ("Q0", "Q1"), {})
    assert len(circ[1:-1]) == 30
    assert circ[1:-1] == block("Q0") * 5 + block("Q1") * 5
    assert ctx.queries == ["gate.R.Q0.params.amp", "gate.R.Q1.params.amp"]


@pytest.mark.parametrize("stored, factor, amplitude", [(0.9, 1.25, 1.0), (-0.2, 1.0, 0.0), (0.4, 0.75, 0.3)])
def test_amplitude_is_kept_within_full_scale(pi, fake_ctx, fake_circuits, stored, factor, amplitude):
    fake_circuits(pi)
    circ = pi.circuit_opt_pi(factor, 1, 0.0, ("Q0",), ctx=fake_ctx(amps(stored)))
    assert circ[1][0][2] == ("with", ("param:amp", pytest.approx(amplitude)))
    assert 0 <= circ[1][0][2][1][1] <= 1


@pytest.mark.parametrize("n, blocks", [(1, 1), (0, 0), (-10**30, 0), (np.int64(15), 15), (True, 1)])
def test_repetitions(pi, fake_ctx, fake_circuits, n, blocks):
    fake_circuits(pi)
    circ = pi.circuit_opt_pi(1.0, n, 0.0, ("Q0",), ctx=fake_ctx(amps(0.5)))
    assert len(circ) == 2 + 3 * blocks


def test_extra_qubits_and_parameter_name(pi, fake_ctx, fake_circuits):
    fake = fake_circuits(pi)
    ctx = fake_ctx(amps(0.9, "Q1"))
    circ = pi.circuit_opt_pi(1.25, 1, 1e-08, ("Q0", "Q1"), qubits_read=("Q0",), amp_which="amp2",
                             qubits_ex=("Q1",), ctx=ctx)
    assert fake.calls[0][2] == ["Q0", "Q1"]
    # The stored `amp` is read whatever parameter the override names.
    assert ctx.queries == ["gate.R.Q1.params.amp"]
    assert circ[1:-1] == [(("R", 0, ("with", ("param:amp2", 1.0))), "Q1")] * 2 + [(("Delay", 1e-08), "Q1")]


def test_stored_amplitude_must_be_a_number(pi, fake_ctx, fake_circuits):
    fake_circuits(pi)
    with pytest.raises(TypeError):
        pi.circuit_opt_pi(1.0, 1, 0.0, ("Q0",), ctx=fake_ctx(amps(None)))


def test_circuit_needs_the_waveform_package(pi, fake_ctx, fake_circuits, monkeypatch):
    fake_circuits(pi)
    monkeypatch.setitem(sys.modules, "waveforms", None)
    with pytest.raises(ImportError):
        pi.circuit_opt_pi(1.0, 1, 0.0, ("Q0",), ctx=fake_ctx(amps(0.5)))


def test_scan_end_to_end(pi, run, replay, capsys):
    (result, rid), record = run(pi, qubits=["Q0", "Q1"], stage=2)
    meta = record["meta"]
    assert list(meta["axis"]) == ["N_list", "amp"] and meta["shape"] == (3, 101)
    assert list(meta["axis"]["N_list"]["def"]) == [1, 5, 15]
    amp = meta["axis"]["amp"]["def"]
    assert amp[0] == 0.75 and amp[-1] == 1.25 and np.allclose(np.diff(amp), 0.005)
    assert meta["other"]["delay"] == 0.0 and meta["other"]["qubits_read"] == ("Q0", "Q1")
    assert meta["name"] == "Opt_pi" and meta["signal"] == "population" and meta["preview"] == []
    # Spot-check the replay on a few points: 303 full circuits are slow to rebuild twice.
    rebuilt = replay(record, pi.circuit_opt_pi)
    for k in (0, 150, 302):
        assert record["circuits"][k] == rebuilt[k]
    assert len(record["circuits"]) == 303
    assert pi.analyze(rid) is None
    assert "Opt_pi ['Q0', 'Q1']\n" in capsys.readouterr().out
