import pickle
import pickletools

import numpy as np
import pytest

from orbel import codec
from orbel.app import CircuitError, Recipe, TaskFailed, get_data_by_rid, s, submit


def _recipe(circuit, **items):
    rcp = Recipe("fails", signal="iq_avg", shots=4)
    rcp.circuit = circuit
    for k, v in items.items():
        rcp[k] = v
    return rcp


def _ok_circuit(x=None, ctx=None):
    return [(("Measure", 0), "Q0")]


def _nothing_stored():
    assert len(s.lookup()) == 0
    with pytest.raises(KeyError):
        get_data_by_rid(1)


def test_builder_error_fails_the_task_and_stores_no_record(monkeypatch):
    monkeypatch.setattr(Recipe, "after_the_task", [("Q0.waveform.Z", "zero()")])

    def circuit(x, ctx=None):
        if x == 3:
            raise ZeroDivisionError("point three is bad")
        return []

    task = submit(_recipe(circuit, x=[1, 2, 3, 4]).export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match="point three is bad") as info:
        task.result()
    assert isinstance(info.value.__cause__, ZeroDivisionError)
    assert task.rid is None and task.status == "failed" and task.done == 2
    row = s.task(task.tid)
    assert row["status"] == "failed" and row["rid"] is None
    assert "ZeroDivisionError: point three is bad" in row["error"]
    assert s.lookup().iloc[0]["status"] == "failed"
    with pytest.raises(KeyError):
        get_data_by_rid(1)
    assert s.read("Q0.waveform.Z") == "zero()", "the after-settings run for a failed task too"

    # the server goes on: the next task stores record 1
    good = submit(_recipe(_ok_circuit, x=[1]).export(), block=True, preview=[])
    assert good.result()["rid"] == 1 and good.tid == task.tid + 1


@pytest.mark.parametrize("answer", [None, ("Barrier", ("Q0",)), {"a": 1}, "R Q0"])
def test_builder_answer_that_is_not_a_list_fails_the_task(answer):
    task = submit(_recipe(lambda ctx=None: answer).export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match="a circuit is a list of instructions") as info:
        task.result()
    assert isinstance(info.value.__cause__, CircuitError)
    with pytest.raises(KeyError):
        get_data_by_rid(1)


def test_interrupt_in_builder_propagates_and_marks_the_task_failed():
    def circuit(ctx=None):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        submit(_recipe(circuit).export(), block=True, preview=[])
    assert s.lookup().iloc[0]["status"] == "failed"


def test_unstorable_object_in_a_circuit_fails_the_task():
    task = submit(_recipe(lambda ctx=None: [(("Pulse", "Z", object()), "Q0")]).export(), block=True)
    with pytest.raises(TaskFailed, match="cannot store"):
        task.result()


def _bad_signal():
    rcp = _recipe(_ok_circuit)
    rcp.signal = "iq_avgg"
    return rcp.export()


def _tampered_axis():
    exp = _recipe(_ok_circuit, x=[1]).export()
    exp["items"] = [("x", "axis", [])]
    return exp


@pytest.mark.parametrize(
    "make, kwargs, error, match",
    [
        (_bad_signal, {}, ValueError, "unknown signal kind 'iq_avgg'"),
        (_tampered_axis, {}, ValueError, "swept axis 'x' is empty"),
        (lambda: _recipe(None).export(), {}, ValueError, "has no circuit"),
        (lambda: _recipe(5).export(), {}, TypeError, "circuit builder or a list of circuits"),
        (lambda: _recipe([]).export(), {}, ValueError, "empty list of circuits"),
        (lambda: _recipe([[], []], x=[1, 2, 3]).export(), {}, ValueError, "2 circuits for 3 sweep points"),
        (lambda: _recipe(_ok_circuit, x=(lambda: 1)).export(), {}, TypeError, "cannot store"),
        (lambda: _recipe(_ok_circuit).export(), {"preview": "Q0"}, TypeError, "preview"),
        (lambda: _recipe(_ok_circuit).export(), {"plot": "yes"}, TypeError, "plot"),
        (lambda: _recipe(_ok_circuit).export(), {"block": 1}, TypeError, "block"),
        (lambda: {"name": "x"}, {}, TypeError, "export of a Recipe"),
    ],
)
def test_bad_submission_is_refused_before_any_task(make, kwargs, error, match):
    with pytest.raises(error, match=match):
        submit(make(), **kwargs)
    _nothing_stored()


def test_bad_restore_list_is_refused(monkeypatch):
    monkeypatch.setattr(Recipe, "before_the_task", [("Q0.waveform.DDS",)])
    with pytest.raises(ValueError, match=r"before_the_task\[0\]"):
        submit(_recipe(_ok_circuit).export())
    _nothing_stored()


@pytest.mark.parametrize(
    "action, error, match",
    [
        (lambda r: Recipe("x", signal="counts"), ValueError, "unknown signal kind"),
        (lambda r: Recipe("x", shots=0), ValueError, "shots"),
        (lambda r: Recipe(""), ValueError, "recipe name"),
        (lambda r: r.__setitem__("x", []), ValueError, "swept axis 'x' is empty"),
        (lambda r: r.__setitem__("x", np.array([])), ValueError, "swept axis 'x' is empty"),
        (lambda r: r.__setitem__("ctx", 1), ValueError, "server supplies it"),
        (lambda r: r.__setitem__(3, 1), TypeError, "keys are non-empty text"),
        (lambda r: r["missing"], KeyError, "no item 'missing'"),
    ],
)
def test_recipe_refuses_bad_input(action, error, match):
    with pytest.raises(error, match=match):
        action(Recipe("ok"))


@pytest.mark.parametrize("rid, error", [(99, KeyError), ("99", KeyError), (1.0, TypeError), (None, TypeError), (True, TypeError)])
def test_get_data_by_rid_of_missing_or_bad_ids(rid, error):
    with pytest.raises(error):
        get_data_by_rid(rid)


def _strict_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_strict_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_strict_equal(a[k], b[k]) for k in a)
    if isinstance(a, float) and a != a:
        return b != b
    if isinstance(a, float):
        return repr(a) == repr(b)  # keeps -0.0 apart from 0.0
    return a == b


ROUND_TRIP = [
    [(("R", 0.5, ("with", ("param:amp", 1e-12))), "Q0"), ("Barrier", ("Q0", "Q1")), (("Measure", -1), "Q5")],
    [[1, (2, [3, (4,)])], (), []],
    [None, True, False, 0, -1, 2**80, 1e-300, -0.0, float("inf"), float("-inf"), float("nan")],
    ["text", "校准", "", "$t", "with\nnewline"],
    [complex(1, -2), np.float64(0.25), np.int32(7), np.complex64(1 + 2j), np.bool_(True)],
    {"plain": {"nested": [1, (2,)]}, "$t": "a key that looks like a tag"},
    {1: "int key", (1, 2): "tuple key", None: 0},
    [np.arange(6, dtype=np.int16).reshape(2, 3), np.array([1 + 1j, np.nan]), np.array(["a", "bc"]),
     np.array([(1, 2), "x"], dtype=object)],
    b"\x00\xffbytes",
]


@pytest.mark.parametrize("value", ROUND_TRIP)
def test_codec_round_trip_is_loss_free(value):
    assert _strict_equal(codec.loads(codec.dumps(value)), value)
    assert _strict_equal(codec.unpack(codec.pack(value)), value)


def test_codec_refuses_foreign_classes_and_loads_nothing_foreign():
    class Local:
        pass

    with pytest.raises(codec.EncodeError):
        codec.dumps(Local())
    with pytest.raises(codec.EncodeError):
        codec.pack([(("R", Local()), "Q0")])
    evil = pickle.dumps(print)  # a global outside the allowed packages
    assert any(op.name in ("STACK_GLOBAL", "GLOBAL") for op, _, _ in pickletools.genops(evil))
    with pytest.raises(pickle.UnpicklingError, match="refusing"):
        codec.unpack(evil)


def test_oversized_data_fails_the_task_instead_of_exhausting_memory():
    rcp = Recipe("huge", signal="iq", shots=1 << 20)
    rcp.circuit = lambda i, ctx=None: [(("Measure", 0), "Q0")]
    rcp["i"] = list(range(64))
    task = submit(rcp.export())
    with pytest.raises(TaskFailed, match="at most"):
        task.result()
    with pytest.raises(KeyError):
        get_data_by_rid(1)


def test_a_sweep_too_large_is_refused_before_any_task_or_circuit():
    from orbel.app import OrbelError
    from orbel.server import MAX_SWEEP_POINTS

    built = []

    def circuit(x, y, ctx=None):
        built.append((x, y))
        return []

    rows = MAX_SWEEP_POINTS // 1000 + 1
    rcp = _recipe(circuit, x=np.zeros(1000), y=np.zeros(rows))
    with pytest.raises(OrbelError, match=rf"^recipe 'fails' sweeps {1000 * rows} points .*at most "
                                         rf"{MAX_SWEEP_POINTS}$"):
        submit(rcp.export(), block=True, preview=[])
    assert built == []
    _nothing_stored()
