"""S21 against flux: the scanned qubits' idle bias and readout bias follow the swept bias, the
readout frequency is always an offset from the stored one."""
import inspect

import numpy as np
import pytest

DARK = ("R", 0, ("with", ("param:amp", 1e-12)))


@pytest.fixture
def flux(load):
    return load("S21vsflux_scan")


def stored(*qubits, freq=6.5e9, amp=0.1, bias=0.05):
    values = {}
    for q in qubits:
        values.update({f"gate.Measure.{q}.params.frequency": freq, f"gate.Measure.{q}.params.amp": amp,
                       f"gate.Measure.{q}.params.ring_up_amp": 0.2, f"gate.Measure.{q}.params.ring_up_time": 5e-08,
                       f"gate.Measure.{q}.params.bias": bias})
    return values


def test_signature(flux):
    assert str(inspect.signature(flux.circuit_readfreq)) == (
        "(qubits, freq, state, power=None, read_bias=None, qubits_read=(), qubits_scan=(), absolute=False, "
        "ex_nobias=False, delay=0, ring_up_amp=None, ring_up_time=None, ctx=None)")


def point(flux, ctx, f=-1e6, b=0.2, **kw):
    args = dict(qubits=("Q0", "Q1"), qubits_read=("Q0", "Q1"), qubits_scan=("Q0",), absolute=True, state=0,
                delay=0.0)
    args.update(kw)
    return flux.circuit_readfreq(freq=f, read_bias=b, ctx=ctx, **args)


def test_point_of_the_scan(flux, fake_ctx, fake_circuits, capsys):
    fake = fake_circuits(flux)
    circ = point(flux, fake_ctx(stored("Q0", "Q1")))
    everyone = tuple(fake.all_qubits)
    bias_override = ("with", ("param:frequency", 6.499e9), ("param:amp", 0.1), ("param:bias", 0.2))
    assert circ == [
        ("INIT", ("Q0", "Q1"), {"Q0": 0.2}),
        ("Barrier", everyone), (("Delay", 0.0), "Q0"), ("Barrier", everyone),
        (DARK, "Q0"), (DARK, "Q0"), (DARK, "Q1"), (DARK, "Q1"),
        ("READ", ("Q0", "Q1"), {"Q0": bias_override, "Q1": bias_override}),
    ]
    # Q0 gets the swept bias in the set-up; Q1 keeps its idle bias.
    assert fake.calls[0][2] == ["Q0", "Q1"] and fake.calls[0][3] == {"Q0": 0.2}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("stored_freq", [6.5e9, "6.5e9", np.float64(6.5e9)])
def test_stored_frequency_is_read_as_a_number(flux, fake_ctx, fake_circuits, stored_freq):
    fake_circuits(flux)
    circ = point(flux, fake_ctx(stored("Q0", "Q1", freq=stored_freq)), qubits=("Q0",), qubits_read=("Q0",))
    assert circ[-1][2]["Q0"] == ("with", ("param:frequency", 6.499e9), ("param:amp", 0.1), ("param:bias", 0.2))


@pytest.mark.parametrize("bad, freq, error", [("six", -1e6, ValueError), (6.5e9, None, TypeError)])
def test_values_that_are_not_numbers(flux, fake_ctx, fake_circuits, bad, freq, error):
    fake_circuits(flux)
    with pytest.raises(error):
        point(flux, fake_ctx(stored("Q0", "Q1", freq=bad)), f=freq)


def test_read_only_qubit_gets_frequency_and_amplitude(flux, fake_ctx, fake_circuits):
    fake_circuits(flux)
    circ = point(flux, fake_ctx(stored("Q0", "Q1", "Q2")), qubits_read=("Q2", "Q0"))
    assert circ[2] == (("Delay", 0.0), "Q2")
    overrides = circ[-1][2]
    assert overrides["Q2"] == ("with", ("param:frequency", 6.499e9), ("param:amp", 0.1))
    assert circ[-1][1] == ("Q2", "Q0")


def test_relative_bias_keeps_the_frequency_offset(flux, fake_ctx, fake_circuits):
    fake_circuits(flux)
    circ = point(flux, fake_ctx(stored("Q0", "Q1", bias=0.05)), absolute=False, b=0.2)
    assert circ[-1][2]["Q0"] == ("with", ("param:frequency", 6.499e9), ("param:amp", 0.1), ("param:bias", 0.25))


def test_empty_scan_list_is_a_plain_set_up(flux, fake_ctx, fake_circuits):
    fake = fake_circuits(flux)
    point(flux, fake_ctx(stored("Q0", "Q1")), qubits_scan=())
    assert fake.calls[0][3] == {}


def test_real_set_up_moves_only_the_scanned_qubit(flux, demo_ctx):
    from velmorath.task.utils.circuits import init_bias

    ctx = demo_ctx()
    circ = point(flux, ctx, b=0.2)
    assert circ[:len(init_bias(ctx, qubits=("Q0", "Q1"), Q0=0.2))] == init_bias(ctx, qubits=("Q0", "Q1"), Q0=0.2)
    z = {ins[1]: ins[0][2] for ins in circ if isinstance(ins[0], tuple) and ins[0][:2] == ("setBias", "Z")}
    assert z["Q0"] == 0.2 and z["Q1"] == ctx.query("Q1.biaslst.idle_bias")


def test_scan_end_to_end(flux, run, replay, capsys):
    (result, rid), record = run(flux, qubits=["Q0", "Q1"], qubits_read=["Q0", "Q1"], qubits_scan=["Q0", "Q1"],
                                freq=np.linspace(-2e6, 2e6, 5), read_bias=[-0.1, 0.0, 0.1])
    meta = record["meta"]
    assert list(meta["axis"]) == ["read_bias", "freq"]
    assert meta["shape"] == (3, 5)
    other = meta["other"]
    assert list(other) == ["qubits", "absolute", "state", "delay", "qubits_read", "qubits_scan", "signal"]
    assert other["absolute"] is True and other["state"] == 0
    assert other["delay"] == 0.0 and type(other["delay"]) is float
    assert other["qubits_read"] == other["qubits_scan"] == ("Q0", "Q1")
    assert meta["name"] == "s21vsqflux" and meta["shots"] == 512 and meta["signal"] == "iq_avg"
    assert meta["preview"] == ["Q0", "Q1", "M0"]
    assert record["circuits"] == replay(record, flux.circuit_readfreq)
    assert flux.analyze(rid) is None
    assert "s21vsqflux ['Q0', 'Q1']\n" in capsys.readouterr().out
