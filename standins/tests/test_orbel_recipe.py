import io
import sys
import threading

import numpy as np
import pytest

from orbel.app import Recipe, get_data_by_rid, s, submit


def _run(rcp, **kw):
    kw.setdefault("preview", [])
    kw.setdefault("plot", False)
    task = submit(rcp.export(), block=True, **kw)
    task.result()
    return task


def test_sweep_order_keywords_and_record_layout():
    calls = []
    fixed_qubits = ("Q0", "Q1")

    def circuit(qubits, freq, amp, label, flag, nothing, ctx=None):
        calls.append(dict(qubits=qubits, freq=freq, amp=amp, label=label, flag=flag, nothing=nothing, ctx=ctx))
        return [(("R", amp), q) for q in qubits] + [(("Measure", i), q) for i, q in enumerate(qubits)]

    rcp = Recipe("sweep", signal="iq_avg", shots=16)
    rcp.circuit = circuit
    rcp["qubits"] = fixed_qubits
    rcp["freq"] = np.array([1.0, 2.0, 3.0])
    rcp["label"] = "x"
    rcp["amp"] = [0.1, 0.2]
    rcp["flag"] = False
    rcp["nothing"] = None
    task = _run(rcp)

    # product of the axes in item order, the first axis slowest
    assert [(c["freq"], c["amp"]) for c in calls] == [
        (1.0, 0.1), (1.0, 0.2), (2.0, 0.1), (2.0, 0.2), (3.0, 0.1), (3.0, 0.2)
    ]
    assert all(c["qubits"] is fixed_qubits for c in calls), "fixed values reach the builder unchanged"
    assert {(c["label"], c["flag"], c["nothing"]) for c in calls} == {("x", False, None)}
    assert len({id(c["ctx"]) for c in calls}) == 1, "one compile context per task"
    assert calls[0]["ctx"].query("measure.all_qubits")[:2] == ["Q0", "Q1"]
    hash(calls[0]["ctx"])

    rec = get_data_by_rid(task.rid)
    meta = rec["meta"]
    assert list(meta["axis"]) == ["freq", "amp"]
    np.testing.assert_array_equal(meta["axis"]["freq"]["def"], [1.0, 2.0, 3.0])
    assert meta["axis"]["amp"]["def"] == [0.1, 0.2]
    assert meta["other"] == {"qubits": ("Q0", "Q1"), "label": "x", "flag": False, "nothing": None,
                             "signal": "iq_avg"}
    assert meta["signal"] == "iq_avg" and meta["shots"] == 16 and meta["simulated"] == "noise"
    assert rec["data"]["iq_avg"].shape == (3, 2, 2)
    assert rec["data"]["iq_avg"].dtype == np.complex128
    assert rec["circuits"][1] == [(("R", 0.2), "Q0"), (("R", 0.2), "Q1"), (("Measure", 0), "Q0"), (("Measure", 1), "Q1")]
    assert len(rec["circuits"]) == 6


@pytest.mark.parametrize(
    "value, swept",
    [
        ([1, 2], True),
        (np.arange(3), True),
        (["00", "11"], True),
        ((1, 2), False),
        ("ab", False),
        (5, False),
        (0.5, False),
        (True, False),
        (None, False),
        (np.zeros((2, 2)), False),
        (np.float64(2.0), False),
        (range(3), False),
    ],
)
def test_sweep_rule(value, swept):
    seen = []

    def circuit(v, ctx=None):
        seen.append(v)
        return []

    rcp = Recipe("rule", signal="population")
    rcp.circuit = circuit
    rcp["v"] = value
    assert rcp["v"] is value
    task = _run(rcp)
    meta = get_data_by_rid(task.rid)["meta"]
    if swept:
        assert "v" in meta["axis"] and "v" not in meta["other"]
        assert [type(x) for x in seen] == [type(x) for x in value]
        assert list(seen) == list(value)
    else:
        assert "v" in meta["other"] and "v" not in meta["axis"]
        assert len(seen) == 1 and seen[0] is value


@pytest.mark.parametrize(
    "signal, shots, expected_shape, dtype",
    [
        ("iq_avg", 8, (4, 3), np.complex128),
        ("population", 8, (4, 3), np.float64),
        ("iq", 8, (4, 8, 3), np.complex128),
        ("state", 8, (4, 8, 3), np.int64),
    ],
)
def test_data_shape_follows_signal_kind(signal, shots, expected_shape, dtype):
    def circuit(i, ctx=None):
        # read-outs into bits 0 and 2, plus one unrecorded drive (-1): three columns
        return [(("Measure", 0), "Q0"), (("Measure", 2), "Q1"), (("Measure", -1), "Q2")]

    rcp = Recipe("shape", signal=signal, shots=shots)
    rcp.circuit = circuit
    rcp["i"] = [0, 1, 2, 3]
    data = get_data_by_rid(_run(rcp).rid)["data"]
    assert list(data) == [signal]
    assert data[signal].shape == expected_shape and data[signal].dtype == dtype
    if signal == "state":
        assert set(np.unique(data[signal])) <= {1, 2}
    if signal == "population":
        assert ((data[signal] >= 0) & (data[signal] <= 1)).all()


@pytest.mark.parametrize("power, shape", [(-30, (11,)), (np.linspace(-30, -10, 3), (3, 11))])
def test_static_circuit_network_analyser_scan(power, shape):
    rcp = Recipe("NAS21", signal="S")
    rcp.circuit = [[(("GET", rcp.signal), "NA.CH1")]]
    rcp["NA.CH1.NumberOfPoints"] = 11
    rcp["power"] = power
    rcp["NA.CH1.Power"] = rcp["power"]
    task = submit(rcp.export(), block=True, preview=[])
    rec = get_data_by_rid(task.rid)
    assert rec["data"]["S"].shape == shape
    if len(shape) == 2:  # the channel power follows the swept power: no second dimension
        assert list(rec["meta"]["axis"]) == ["power"]
        assert rec["meta"]["follows"] == {"NA.CH1.Power": "power"}
    assert rec["circuits"] == [[(("GET", "S"), "NA.CH1")]] * (shape[0] if len(shape) == 2 else 1)


def test_before_and_after_settings_reach_the_instruments(monkeypatch):
    monkeypatch.setattr(Recipe, "before_the_task", [("Q0.waveform.DDS", "zero()")])
    monkeypatch.setattr(Recipe, "after_the_task", [("Q0.waveform.DDS", "after()"), ("C0.waveform.Z", "zero()")])
    seen = []

    def circuit(ctx=None):
        seen.append(s.read("Q0.waveform.DDS"))
        return []

    rcp = Recipe("settings")
    rcp.circuit = circuit
    task = _run(rcp)
    assert seen == ["zero()"]
    assert s.read("Q0.waveform.DDS") == "after()" and s.read("C0.waveform.Z") == "zero()"
    meta = get_data_by_rid(task.rid)["meta"]
    assert meta["before_the_task"] == [("Q0.waveform.DDS", "zero()")]


def test_bar_writes_through_the_current_stdout(monkeypatch):
    rcp = Recipe("bar")
    rcp.circuit = lambda n, ctx=None: []
    rcp["n"] = [1, 2, 3]
    task = submit(rcp.export(), block=True, preview=[], plot=True)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)  # replaced after import: must still be used
    assert task.bar(interval=1) is None
    text = out.getvalue()
    assert f"tid={task.tid}" in text and "3/3" in text and f"finished rid={task.rid}" in text
    assert isinstance(task.tid, int) and isinstance(task.rid, int)


def test_non_blocking_task_runs_in_background(monkeypatch):
    gate = threading.Event()

    def circuit(n, ctx=None):
        gate.wait(5)
        return []

    rcp = Recipe("background")
    rcp.circuit = circuit
    rcp["n"] = [1, 2]
    task = submit(rcp.export(), block=False, preview=[])
    assert task.status == "running" and task.rid is None
    with pytest.raises(TimeoutError):
        task.result(timeout=0.05)
    assert s.task(task.tid)["status"] == "running"
    gate.set()
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    task.bar(interval=0.01)
    assert task.result()["rid"] == task.rid
    assert s.task(task.tid)["status"] == "finished"
    assert out.getvalue().rstrip().endswith(f"finished rid={task.rid}")


def test_same_axis_object_follows_equal_copy_multiplies():
    seen = []

    def circuit(a, b, c, ctx=None):
        seen.append((a, b, c))
        return []

    rcp = Recipe("links")
    rcp.circuit = circuit
    rcp["a"] = [1, 2, 3]
    rcp["b"] = rcp["a"]  # the very object: follows a
    rcp["c"] = [1, 2]  # an equal-looking list would still be its own axis
    rec = get_data_by_rid(_run(rcp).rid)
    assert seen == [(1, 1, 1), (1, 1, 2), (2, 2, 1), (2, 2, 2), (3, 3, 1), (3, 3, 2)]
    assert list(rec["meta"]["axis"]) == ["a", "c"]
    assert rec["data"]["iq_avg"].shape == (3, 2, 0)
