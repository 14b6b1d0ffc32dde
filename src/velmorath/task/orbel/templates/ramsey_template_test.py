"""Ramsey template: the delay axis, the phase of the second pulse, the run through the simulated server."""
import importlib
import inspect
import sys

import numpy as np
import pytest

import orbel.app

MOD = "velmorath.task.orbel.templates.ramsey_template"
PARAMS = ("qubits", "stage", "delta", "delay", "scale")


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("ramsey_template")
    for name in PARAMS:
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "ramsey_template", getattr(pkg, "ramsey_template", None), raising=False)
    return importlib.import_module(MOD)


@pytest.fixture
def submitted(tpl, monkeypatch):
    """The keywords of every submission; the submission itself goes on to the server."""
    calls = []
    real = tpl.submit

    def submit(recipe, **kw):
        calls.append((recipe, kw))
        return real(recipe, **kw)

    monkeypatch.setattr(tpl, "submit", submit)
    return calls


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def test_import(lab, monkeypatch, capsys):
    monkeypatch.setattr(sys, "path", [str(lab), "/somewhere"] + sys.path)
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == "ramsey 1\n"
    assert sys.path[:3] == [str(lab), str(lab), "/somewhere"]
    assert mod.__doc__ == "\n用Ramsey校准比特频率f01\n"
    assert not hasattr(mod, "kernel") and not hasattr(mod, "login")
    assert (mod.input, mod.__timeout__, mod.name) == ({}, 0, "Ramsey")
    assert [getattr(mod, n) for n in PARAMS] == [None, 1, None, None, 10]
    order = ["plt", "np", "logger", "Recipe", "submit", "os", "sys", "init_bias", "readout", "init_hardware_state",
             "input", "VAR", "__timeout__", "qubits", "stage", "delta", "delay", "scale", "depends",
             "circuit_ramsey", "name", "calibrate", "analyze"]
    assert [n for n in vars(mod) if n in order] == order
    assert str(inspect.signature(mod.circuit_ramsey)) == "(qubits, delay, qubits_read, delta=0, phi=0, ctx=None)"
    assert str(inspect.signature(mod.calibrate)) == "()"
    assert str(inspect.signature(mod.analyze)) == "(rid)"


def test_depends_names_the_single_shot_run_with_the_current_variables(tpl):
    tpl.qubits, tpl.stage = ["Q0", "Q2"], 1
    first = tpl.depends()
    assert first == [("templates/singleshot_template.py", {"qubits": ["Q0", "Q2"], "stage": 1})]
    assert list(first[0][1]) == ["qubits", "stage"]
    assert first[0][1]["qubits"] is tpl.qubits
    first[0][1]["stage"] = 9
    assert tpl.depends()[0][1]["stage"] == 1


@pytest.mark.parametrize(
    "delta, delay, phi, phase",
    [
        (2e7, 5e-09, 0, np.pi / 5),
        (-2e7, 5e-09, 0, -np.pi / 5),
        (2e7, 0.0, 0.5, 0.5),
        (0, 1e-06, 0, 0.0),
    ],
)
def test_circuit(tpl, fake_circuits, delta, delay, phi, phase):
    fake = fake_circuits(tpl)
    qubits = ("Q0", "Q1")
    circ = tpl.circuit_ramsey(qubits, delay, qubits, delta=delta, phi=phi, ctx="ctx")
    exact = delta * delay * 2 * np.pi + phi
    assert exact == pytest.approx(phase)
    assert circ == [
        ("INIT", qubits, {}),
        (("R", 0), "Q0"),
        (("R", 0), "Q1"),
        ("Barrier", qubits),
        (("Delay", delay), "Q0"),
        ("Barrier", qubits),
        (("R", exact), "Q0"),
        (("R", exact), "Q1"),
        ("Barrier", qubits),
        ("READ", qubits, {}),
    ]
    assert fake.calls == [("init_bias", "ctx", list(qubits), {}), ("readout", "ctx", qubits, {})]


def test_circuit_barriers(tpl, fake_circuits):
    fake = fake_circuits(tpl)
    qubits = ["Q2", "Q0"]
    circ = tpl.circuit_ramsey(qubits, 1e-08, ["Q2"], ctx=None)
    assert circ[3] == ("Barrier", ("Q2", "Q0")) and circ[5] == ("Barrier", ("Q2", "Q0"))
    assert circ[4] == (("Delay", 1e-08), "Q2")
    assert circ[8][1] is qubits
    assert fake.calls[-1] == ("readout", None, ("Q2",), {})


def test_circuit_needs_a_qubit_for_the_delay(tpl, fake_circuits):
    fake_circuits(tpl)
    with pytest.raises(IndexError):
        tpl.circuit_ramsey((), 1e-08, (), ctx=None)


@pytest.mark.parametrize(
    "delta, delay, scale, points, last",
    [
        (2e7, 1e-05, 10, 2001, 1e-05),
        (2e7, 5e-07, 10, 100, 4.95e-07),
        (-2e7, 5e-07, 10, 100, 4.95e-07),
        (1e6, 3e-06, 2, 6, 2.5e-06),
    ],
)
def test_delay_axis(tpl, submitted, delta, delay, scale, points, last):
    rid = run(tpl, qubits=["Q0"], stage=1, delta=delta, delay=delay, scale=scale)
    axis = orbel.app.get_data_by_rid(rid)["meta"]["axis"]["delay"]["def"]
    np.testing.assert_array_equal(axis, np.arange(0, delay, 1 / abs(delta) / scale))
    assert len(axis) == points and axis[0] == 0
    assert axis[-1] == pytest.approx(last, rel=1e-9)


@pytest.mark.parametrize(
    "delta, delay, scale", [(2e7, 0, 10), (2e7, -1e-06, 10), (-2e7, 0.0, 10), (2e7, 1e-06, -10)]
)
def test_empty_delay_axis_is_refused_before_submission(tpl, submitted, delta, delay, scale):
    with pytest.raises(ValueError, match="delay axis is empty"):
        run(tpl, qubits=["Q0"], stage=1, delta=delta, delay=delay, scale=scale)
    assert submitted == []


@pytest.mark.parametrize("delta, scale, name", [(0, 10, "delta"), (0.0, 10, "delta"), (-0.0, 10, "delta"),
                                               (2e7, 0, "scale"), (0, 0, "delta")])
def test_zero_detuning_or_scale_is_refused_before_submission(tpl, submitted, delta, scale, name):
    with pytest.raises(ValueError, match=rf"^{name}: must not be 0; the delays are spaced by 1 / \(\|delta\| \* scale\)$"):
        run(tpl, qubits=["Q0"], stage=1, delta=delta, delay=1e-06, scale=scale)
    assert submitted == []
    assert submitted == []


def test_run_through_the_server(tpl, submitted, replay, capsys):
    qubits = ["Q0", "Q2"]
    rid = run(tpl, qubits=qubits, stage=1, delta=2e7, delay=5e-08, scale=10)
    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    meta = record["meta"]
    assert out.startswith("Ramsey ['Q0', 'Q2']\n")
    assert out.endswith(f"{{'tid': {meta['tid']}}}\n")
    assert (meta["name"], meta["signal"], meta["shots"]) == ("Ramsey", "population", 1024)
    assert meta["other"] == {"qubits": ("Q0", "Q2"), "qubits_read": ("Q0", "Q2"), "delta": 2e7,
                             "signal": "population"}
    assert list(meta["axis"]) == ["delay"]
    ((_, kw),) = submitted
    assert kw == {"block": True, "preview": ["Q0", "Q2"], "plot": True}
    assert kw["preview"] is not qubits

    points = meta["axis"]["delay"]["def"]
    assert len(record["circuits"]) == len(points) == 10
    assert record["circuits"] == replay(record, tpl.circuit_ramsey)
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert all((("Delay", d), "Q0") in c for d, c in zip(points, record["circuits"]))
    assert tpl.analyze(rid) is None


def test_failing_circuit_is_an_error_not_a_record(tpl, monkeypatch):
    def broken(ctx, *qubits, **kw):
        raise RuntimeError("no readout line")

    monkeypatch.setattr(tpl, "readout", broken)
    with pytest.raises(orbel.app.TaskFailed) as info:
        run(tpl, qubits=["Q0"], stage=1, delta=2e7, delay=2e-08, scale=10)
    assert isinstance(info.value.__cause__, RuntimeError)


def test_unset_parameters(tpl):
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.calibrate()
    tpl.qubits, tpl.delta = ["Q0"], None
    with pytest.raises(TypeError):
        tpl.calibrate()


def record(signal="population"):
    return {
        "meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",), "delta": 2e7, "signal": signal},
                 "axis": {"delay": {"def": [0.0, 5e-09]}}},
        "data": {signal: [[0.1], [0.2]]},
    }


@pytest.mark.parametrize(
    "rec, error",
    [
        (record("population"), None),
        (record("iq_avg"), None),
        (record("state"), IndexError),
        ({"meta": {"other": {"qubits_read": ()}}, "data": {}}, KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, rec, error):
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: rec)
    if error is None:
        assert tpl.analyze(7) is None
    else:
        with pytest.raises(error):
            tpl.analyze(7)
