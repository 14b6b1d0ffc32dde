"""S21 scan: the readout-frequency circuit (state preparation and Measure overrides) and the scan
over the stored readout frequency, end to end through the simulated server."""
import inspect

import numpy as np
import pytest

DARK = ("R", 0, ("with", ("param:amp", 1e-12)))


@pytest.fixture
def s21(load):
    return load("S21_template")


def stored(*qubits, freq=6.5e9, amp=0.1, rua=0.2, rut=5e-08, bias=0.05):
    values = {}
    for q in qubits:
        values.update({f"gate.Measure.{q}.params.frequency": freq, f"gate.Measure.{q}.params.amp": amp,
                       f"gate.Measure.{q}.params.ring_up_amp": rua, f"gate.Measure.{q}.params.ring_up_time": rut,
                       f"gate.Measure.{q}.params.bias": bias})
    return values


def full(freq, amp=0.1, rua=0.2, rut=5e-08):
    return ("with", ("param:frequency", freq), ("param:amp", amp), ("param:ring_up_amp", rua),
            ("param:ring_up_time", rut))


def test_signature(s21):
    assert str(inspect.signature(s21.circuit_readfreq)) == (
        "(qubits, freq, state, power=None, read_bias=None, qubits_read=(), absolute=False, ex_nobias=False, "
        "delay=0, ring_up_amp=None, ring_up_time=None, ctx=None)")


@pytest.mark.parametrize("state, gates", [
    (0, [DARK, DARK]),
    (1, [("R", 0), ("R", 0)]),
    (2, [("R", 0), ("R", 0), ("R12", 0), ("R12", 0)]),
    (3, []),
    (-1, []),
])
def test_circuit_layout_by_state(s21, fake_ctx, fake_circuits, capsys, state, gates):
    fake = fake_circuits(s21)
    ctx = fake_ctx(stored("Q0", "Q1"))
    circ = s21.circuit_readfreq(["Q0", "Q1"], -2e6, state, qubits_read=("Q0", "Q1"), ctx=ctx)
    everyone = tuple(fake.all_qubits)
    expected = [("INIT", ("Q0", "Q1"), {}), ("Barrier", everyone), (("Delay", 0), "Q0"), ("Barrier", everyone)]
    expected += [(g, "Q0") for g in gates] + [(g, "Q1") for g in gates]
    overrides = {"Q0": full(6.498e9), "Q1": full(6.498e9)}
    expected.append(("READ", ("Q0", "Q1"), overrides))
    assert circ == expected
    assert [c[0] for c in fake.calls] == ["init_bias", "query_all_qubits", "query_all_qubits", "readout"]
    assert fake.calls[0][1] is ctx and fake.calls[0][2] == ["Q0", "Q1"] and fake.calls[0][3] == {}
    # The S21 builder shows each point's circuit.
    assert capsys.readouterr().out == repr(circ) + "\n"


def test_jpa_names_are_never_prepared(s21, fake_ctx, fake_circuits):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0", "Q_JPA_T0"))
    circ = s21.circuit_readfreq(["Q_JPA_T0", "Q0"], 0.0, 1, qubits_read=("Q0",), ctx=ctx)
    assert [ins for ins in circ if ins[0] == ("R", 0)] == [(("R", 0), "Q0")] * 2


def test_ex_nobias_prepares_the_read_qubits(s21, fake_ctx, fake_circuits):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0", "Q1"))
    circ = s21.circuit_readfreq(["Q0"], 0.0, 1, qubits_read=("Q1",), ex_nobias=True, ctx=ctx)
    assert circ[4:6] == [(("R", 0), "Q1")] * 2 and len(circ) == 7
    assert circ[2] == (("Delay", 0), "Q1")
    # Q0 has the full override (not used by the readout of Q1), Q1 frequency and amplitude only.
    assert circ[-1] == ("READ", ("Q1",), {"Q0": full(6.5e9), "Q1": ("with", ("param:frequency", 6.5e9),
                                                                       ("param:amp", 0.1))})


@pytest.mark.parametrize("absolute, frequency, queried", [(False, 6.498e9, True), (True, -2e6, False)])
def test_absolute_frequency(s21, fake_ctx, fake_circuits, absolute, frequency, queried):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0"))
    circ = s21.circuit_readfreq(["Q0"], -2e6, 0, qubits_read=("Q0",), absolute=absolute, ctx=ctx)
    assert circ[-1][2]["Q0"][1] == ("param:frequency", frequency)
    assert ("gate.Measure.Q0.params.frequency" in ctx.queries) == queried


def test_given_values_replace_the_stored_ones(s21, fake_ctx, fake_circuits):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0"))
    circ = s21.circuit_readfreq(["Q0"], 1e6, 0, power=0, ring_up_amp=0, ring_up_time=0.0, qubits_read=("Q0",),
                                ctx=ctx)
    # 0 is a value, not a missing one.
    assert circ[-1][2]["Q0"] == full(6.501e9, amp=0, rua=0, rut=0.0)
    assert ctx.queries == ["gate.Measure.Q0.params.frequency"]


def test_read_bias_override_drops_the_ring_up(s21, fake_ctx, fake_circuits):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0", bias=0.05))
    circ = s21.circuit_readfreq(["Q0"], 0.0, 0, read_bias=0, ring_up_amp=0.7, qubits_read=("Q0",), ctx=ctx)
    assert circ[-1][2]["Q0"] == ("with", ("param:frequency", 6.5e9), ("param:amp", 0.1), ("param:bias", 0.05))
    # The ring-up queries are made all the same, in the fixed order.
    assert ctx.queries == ["gate.Measure.Q0.params.frequency", "gate.Measure.Q0.params.amp",
                           "gate.Measure.Q0.params.ring_up_time", "gate.Measure.Q0.params.bias"]
    circ = s21.circuit_readfreq(["Q0"], 0.0, 0, read_bias=0.3, absolute=True, qubits_read=("Q0",), ctx=ctx)
    assert circ[-1][2]["Q0"] == ("with", ("param:frequency", 0.0), ("param:amp", 0.1), ("param:bias", 0.3))


def test_query_order_over_qubits(s21, fake_ctx, fake_circuits):
    fake_circuits(s21)
    ctx = fake_ctx(stored("Q0", "Q1", "Q2"))
    s21.circuit_readfreq(["Q1", "Q0"], 0.0, 0, qubits_read=("Q2", "Q0"), ctx=ctx)
    q = "gate.Measure.{}.params.{}".format
    assert ctx.queries == [q("Q1", "frequency"), q("Q1", "amp"), q("Q1", "ring_up_amp"), q("Q1", "ring_up_time"),
                           q("Q0", "frequency"), q("Q0", "amp"), q("Q0", "ring_up_amp"), q("Q0", "ring_up_time"),
                           q("Q2", "frequency"), q("Q2", "amp")]


def test_empty_read_list_fails_before_appending(s21, fake_ctx, fake_circuits, monkeypatch):
    fake = fake_circuits(s21)
    made = []

    def init_bias(ctx, qubits=()):
        made.append(["INIT"])
        return made[-1]

    monkeypatch.setattr(s21, "init_bias", init_bias)
    with pytest.raises(IndexError):
        s21.circuit_readfreq(["Q0"], 0.0, 0, qubits_read=(), ctx=fake_ctx(stored("Q0")))
    assert made == [["INIT"]]
    assert [c[0] for c in fake.calls] == ["query_all_qubits"]


@pytest.mark.parametrize("bad, error", [(None, TypeError), ("6.5e9", TypeError)])
def test_values_that_do_not_add(s21, fake_ctx, fake_circuits, bad, error):
    fake_circuits(s21)
    with pytest.raises(error):
        s21.circuit_readfreq(["Q0"], bad, 0, qubits_read=("Q0",), ctx=fake_ctx(stored("Q0")))


def test_circuit_with_the_real_builders(s21, demo_ctx, capsys):
    from velmorath.task.utils.circuits import init_bias, query_all_qubits, readout

    ctx = demo_ctx()
    circ = s21.circuit_readfreq(("Q1", "Q0"), -1e6, 0, qubits_read=("Q1", "Q0"), ctx=ctx)
    everyone = tuple(query_all_qubits(ctx))
    head = init_bias(ctx, qubits=("Q1", "Q0"))
    with_args = {q: full(-1e6 + ctx.query(f"gate.Measure.{q}.params.frequency"),
                         ctx.query(f"gate.Measure.{q}.params.amp"), ctx.query(f"gate.Measure.{q}.params.ring_up_amp"),
                         ctx.query(f"gate.Measure.{q}.params.ring_up_time")) for q in ("Q1", "Q0")}
    tail = readout(ctx, "Q1", "Q0", **with_args)
    middle = [("Barrier", everyone), (("Delay", 0), "Q1"), ("Barrier", everyone)]
    middle += [(DARK, "Q1"), (DARK, "Q1"), (DARK, "Q0"), (DARK, "Q0")]
    assert circ == head + middle + tail
    # Q1 is measured first, into classical bit 0.
    measures = [ins for ins in circ if isinstance(ins[0], tuple) and ins[0][0] == "Measure" and ins[0][1] >= 0]
    assert [(ins[0][1], ins[1]) for ins in measures] == [(0, "Q1"), (1, "Q0")]


@pytest.mark.parametrize("start, end, num, first, last", [
    (-40000000.0, 40000000.0, 101, -4e7, 4e7),
    (-1e6, 1e6, 1, -1e6, -1e6),
    (2e6, -2e6, 5, 2e6, -2e6),
])
def test_scan_end_to_end(s21, run, replay, capsys, start, end, num, first, last):
    (result, rid), record = run(s21, qubits_use=["Q1", "Q0"], frequency_start=start, frequency_end=end,
                                sample_num=num)
    assert result["rid"] == rid and result["status"] == "finished"
    axis = record["meta"]["axis"]["freq"]["def"]
    assert list(record["meta"]["axis"]) == ["freq"]
    assert len(axis) == num and axis[0] == first and axis[-1] == last
    np.testing.assert_allclose(axis, np.linspace(start, end, num))
    if num == 101:
        assert axis[50] == 0 and np.allclose(np.diff(axis), 8e5)
    other = record["meta"]["other"]
    assert other["qubits"] == other["qubits_read"] == ("Q1", "Q0")
    assert other["absolute"] is False and other["state"] == 0
    assert record["meta"]["name"] == "s21" and record["meta"]["shots"] == 1024
    assert record["meta"]["preview"] == [] and record["meta"]["plot"] is True
    assert record["circuits"] == replay(record, s21.circuit_readfreq)
    assert s21.analyze(rid) is None
    out = capsys.readouterr().out
    assert "s21 ('Q1', 'Q0')\n" in out and f"{{'tid': {result['tid']}}}\n" in out


def test_restore_lists_come_from_the_parameter_store(s21, run, lab):
    import pickle

    with open(lab / "parameters.pkl", "wb") as f:
        pickle.dump({"Q0": {"waveform": {"Z": "x", "DDS": "y", "RF": "z"}}, "M0": {"waveform": {"DDS": "w"}},
                     "gate": {"waveform": {"Z": "no"}}}, f)
    _, record = run(s21, qubits_use=["Q0"], frequency_start=0.0, frequency_end=1e6, sample_num=2)
    expected = [("Q0.waveform.Z", "zero()"), ("Q0.waveform.DDS", "zero()"), ("M0.waveform.DDS", "zero()")]
    assert record["meta"]["before_the_task"] == record["meta"]["after_the_task"] == expected
    assert s21.Recipe.before_the_task == expected
    assert s21.Recipe.before_the_task is not s21.Recipe.after_the_task


def test_unset_sweep_fails_before_anything_is_submitted(s21, run):
    from orbel.app import s

    with pytest.raises(TypeError):
        run(s21, qubits_use=["Q0"], frequency_start=None, frequency_end=1.0, sample_num=3)
    assert len(s.lookup()) == 0


def test_empty_qubit_list_is_a_failed_task_not_a_record(s21, run):
    from orbel.app import TaskFailed

    with pytest.raises(TaskFailed):
        run(s21, qubits_use=[], frequency_start=0.0, frequency_end=1.0, sample_num=2)
