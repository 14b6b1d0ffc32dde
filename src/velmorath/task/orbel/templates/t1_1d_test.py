"""T1 template: the Z pulse during the wait, recipe, the run through the simulated server."""
import importlib
import inspect
import sys

import pytest
from waveforms import square

import orbel.app

MOD = "velmorath.task.orbel.templates.t1_1d"
PREVIEW = ["Q11", "Q13", "Q15", "Q24", "Q26", "Q28", "Q30", "M0", "M1", "M2", "M3"]
R0 = ("R", 0)


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("t1_1d")
    for name in ("qubits", "delay"):
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "t1_1d", getattr(pkg, "t1_1d", None), raising=False)
    return importlib.import_module(MOD)


@pytest.fixture
def pieces(tpl, fake_circuits):
    return fake_circuits(tpl)


IDLE = {"Q0.biaslst.idle_bias": 0.2, "Q1.biaslst.idle_bias": -0.1}


def pulse(amp, delay, edge=0):
    return (("Pulse", "Z", (amp * square(delay, edge=edge)) >> (delay / 2)))


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def test_import(lab, monkeypatch, capsys):
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == ""
    assert sys.path[0] == str(lab)
    assert mod.__doc__ is None
    assert (mod.input, mod.__timeout__, mod.name, mod.qubits, mod.delay) == ({}, 604800, "t1_1d", None, None)
    order = ["plt", "np", "logger", "Recipe", "submit", "os", "sys", "init_bias", "readout", "init_hardware_state",
             "input", "VAR", "__timeout__", "qubits", "delay", "depends", "circuit_t1_pulse", "name",
             "calibrate", "analyze"]
    assert [n for n in vars(mod) if n in order] == order
    assert str(inspect.signature(mod.circuit_t1_pulse)) == (
        "(qubits, delay, qubits_read, bias=0, result_t1=None, edge=0, from_idle=True, qubits_bias=None, ctx=None)"
    )
    assert mod.depends() == []


def test_circuit_on_the_tool_road(tpl, pieces, fake_ctx, monkeypatch):
    monkeypatch.delitem(sys.modules, "rezoz.dataTools", raising=False)
    ctx = fake_ctx(IDLE)
    circ = tpl.circuit_t1_pulse(("Q0", "Q1"), 2e-06, ("Q0", "Q1"), ctx=ctx)
    assert circ == [
        ("INIT", ("Q0", "Q1"), {}),
        (R0, "Q0"), (R0, "Q0"), (("Delay", 3e-07), "Q0"),
        (R0, "Q1"), (R0, "Q1"), (("Delay", 3e-07), "Q1"),
        ("Barrier", ("Q0", "Q1")),
        (pulse(0, 2e-06), "Q0"), (("Delay", 2e-06), "Q0"),
        (pulse(0, 2e-06), "Q1"), (("Delay", 2e-06), "Q1"),
        ("Barrier", ("Q0", "Q1")),
        ("READ", ("Q0", "Q1"), {}),
    ]
    assert pieces.calls == [("init_bias", ctx, ["Q0", "Q1"], {}), ("readout", ctx, ("Q0", "Q1"), {})]
    # The idle bias is read though unused; the drive frequency and the fitting package are not needed.
    assert ctx.queries == ["Q0.biaslst.idle_bias", "Q1.biaslst.idle_bias"]
    assert "rezoz.dataTools" not in sys.modules


@pytest.mark.parametrize(
    "kw, amps",
    [
        ({"bias": 0.05}, {"Q0": 0.05, "Q1": 0.05}),
        ({"bias": 0.05, "from_idle": False}, {"Q0": 0.05 - 0.2, "Q1": 0.05 + 0.1}),
        ({"bias": 0.05, "from_idle": 0}, {"Q0": 0.05 - 0.2, "Q1": 0.05 + 0.1}),
        ({"bias": 0.1, "qubits_bias": ["Q1"]}, {"Q1": 0.1}),
        ({"bias": 0.1, "qubits_bias": ()}, {}),
        ({"bias": 0.3, "edge": 1e-08}, {"Q0": 0.3, "Q1": 0.3}),
    ],
)
def test_z_pulse(tpl, pieces, fake_ctx, kw, amps):
    delay = 1e-06
    circ = tpl.circuit_t1_pulse(["Q0", "Q1"], delay, [], ctx=fake_ctx(IDLE), **kw)
    body = circ[circ.index(("Barrier", ("Q0", "Q1"))) + 1:]
    expected = []
    for q, a in amps.items():
        expected += [(pulse(a, delay, kw.get("edge", 0)), q), (("Delay", delay), q)]
    assert body == expected + [("Barrier", ("Q0", "Q1")), ("READ", (), {})]


def test_z_pulse_towards_a_frequency_from_a_spectroscopy_record(tpl, pieces, fake_ctx, monkeypatch):
    import rezoz.dataTools

    calls = []

    def freq2flux(*args):
        calls.append(args)
        return "0.125"

    monkeypatch.setattr(rezoz.dataTools, "freq2flux", freq2flux)
    result_t1 = {"meta": {"config": {"Q0": {"specparams": {"fmax": 5.2, "period": 1.0, "offset": 0.0}}}}}
    ctx = fake_ctx({**IDLE, "gate.R.Q0.params.frequency": 4.9e9})
    circ = tpl.circuit_t1_pulse(["Q0"], 4e-06, ["Q0"], bias=4.8, result_t1=result_t1, from_idle=False, ctx=ctx)
    assert calls == [(4.8, 4.9, 0.2, [5.2, 1.0, 0.0])]
    assert circ[5] == (pulse(0.125, 4e-06), "Q0")
    assert ctx.queries == ["Q0.biaslst.idle_bias", "gate.R.Q0.params.frequency"]


def test_frequency_target_with_the_fitting_package(tpl, pieces, fake_ctx):
    from rezoz.dataTools import freq2flux

    specparams = {"fmax": 5.2, "period": 1.0, "offset": 0.0, "Ec": 0.2}
    result_t1 = {"meta": {"config": {"Q1": {"specparams": specparams}}}}
    ctx = fake_ctx({**IDLE, "gate.R.Q1.params.frequency": 5.0e9})
    circ = tpl.circuit_t1_pulse(["Q1"], 1e-06, [], bias=4.7, result_t1=result_t1, ctx=ctx)
    amp = freq2flux(4.7, 5.0, -0.1, list(specparams.values()))
    assert isinstance(amp, float) and amp != 0
    assert circ[5] == (pulse(amp, 1e-06), "Q1")


@pytest.mark.parametrize(
    "result_t1, error",
    [({}, KeyError), ({"meta": {"config": {}}}, KeyError), ({"meta": {"config": {"Q0": {}}}}, KeyError)],
)
def test_incomplete_spectroscopy_record(tpl, pieces, fake_ctx, result_t1, error):
    with pytest.raises(error):
        tpl.circuit_t1_pulse(["Q0"], 1e-06, [], result_t1=result_t1, ctx=fake_ctx(IDLE))


def test_run_through_the_server(tpl, replay, capsys):
    rid = run(tpl, qubits=["Q0", "Q1"], delay=[0, 1e-4])
    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    meta = record["meta"]
    assert out.startswith("t1_1d ['Q0', 'Q1']\n")
    assert out.endswith(f"{{'tid': {meta['tid']}}}\n")
    assert (meta["name"], meta["signal"], meta["shots"]) == ("T1", "population", 1024)
    assert meta["other"] == {"qubits": ("Q0", "Q1"), "qubits_read": ("Q0", "Q1"), "signal": "population"}
    assert meta["axis"] == {"delay": {"def": [0, 1e-4]}}
    assert (meta["preview"], meta["plot"], meta["syspath"]) == (PREVIEW, True, None)

    assert record["circuits"] == replay(record, tpl.circuit_t1_pulse)
    assert len(record["circuits"]) == 2
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert tpl.analyze(rid) is None


def test_preview_is_the_same_new_list_for_any_qubits(tpl, monkeypatch):
    previews = []
    real = tpl.submit
    monkeypatch.setattr(tpl, "submit", lambda r, **kw: previews.append(kw["preview"]) or real(r, **kw))
    run(tpl, qubits=["Q4"], delay=[1e-06])
    run(tpl, qubits=["Q5", "Q2"], delay=[1e-06])
    assert previews == [PREVIEW, PREVIEW] and previews[0] is not previews[1]


def test_unset_delay_is_an_error_of_the_run(tpl):
    tpl.delay = None
    with pytest.raises(orbel.app.TaskFailed):
        run(tpl, qubits=["Q0"])
    assert len(orbel.app.s.lookup()) == 1


def test_unset_qubits(tpl):
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.calibrate()


def record(signal="population"):
    return {
        "meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",), "signal": signal},
                 "axis": {"delay": {"def": [0.0, 1e-06]}}},
        "data": {signal: [[0.9], [0.5]]},
    }


@pytest.mark.parametrize(
    "rec, error",
    [
        (record("population"), None),
        (record("iq_avg"), None),
        (record("iq"), IndexError),
        ({"meta": {"other": {"qubits_read": (), "qubits": ()}, "axis": {}}, "data": {}}, KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, rec, error):
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: rec)
    if error is None:
        assert tpl.analyze(1) is None
    else:
        with pytest.raises(error):
            tpl.analyze(1)
