"""Two-dimensional spectroscopy template: the printing builder, the bias-by-frequency sweep."""
import importlib
import inspect
import sys

import numpy as np
import pytest

import orbel.app

MOD = "velmorath.task.orbel.templates.spectrum_2d"
PARAMS = ("qubits", "drive_amp", "duration", "freq", "from_idle", "absolute", "bias")
PREVIEW = ["M0", "M1", "M2", "M3", "M4", "M5"] + [f"Q{n}" for n in range(32, 41)]


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("spectrum_2d")
    for name in PARAMS + ("signal",):
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "spectrum_2d", getattr(pkg, "spectrum_2d", None), raising=False)
    return importlib.import_module(MOD)


TREE = {
    "Q0.biaslst.idle_bias": 0.2,
    "Q1.biaslst.idle_bias": -0.1,
    "gate.R.Q0.params.frequency": 4.5e9,
    "gate.R.Q1.params.frequency": 4.6e9,
}


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def tool_keywords(**kw):
    base = dict(qubits=["Q0"], drive_amp=0.2, duration=2e-06, freq=[4.5e9, 4.6e9, 4.7e9], bias=[0, 0.1],
                from_idle=False, absolute=True)
    base.update(kw)
    return base


def test_import(lab, monkeypatch, capsys):
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == ""
    assert sys.path[0] == str(lab)
    assert mod.__doc__ == "\n测能谱f01\n"
    assert mod.go is sys.modules["plotly.graph_objects"]
    assert [getattr(mod, n) for n in PARAMS] == [None] * len(PARAMS)
    assert (mod.input, mod.name, mod.__timeout__, mod.signal) == ({}, "spec_2d", 604800, "iq_avg")
    order = ["plt", "np", "go", "logger", "Recipe", "submit", "os", "sys", "init_bias", "query_all_qubits", "readout",
             "init_hardware_state", "input", "VAR", *PARAMS, "name", "__timeout__", "signal", "depends",
             "circuit_spectrum", "calibrate", "analyze"]
    assert [n for n in vars(mod) if n in order] == order
    assert str(inspect.signature(mod.circuit_spectrum)) == (
        "(qubits, duration, drive_amp, freq=None, bias=0, absolute=True, qubits_read=(), from_idle=True, ctx=None)"
    )
    first = mod.depends()
    assert first == [] and mod.depends() is not first


@pytest.mark.parametrize(
    "kw",
    [{}, {"freq": 4.55e9}, {"freq": 1e6, "absolute": False}, {"bias": 0.05, "from_idle": False}],
)
def test_circuit_is_the_spectroscopy_circuit_with_printouts(tpl, load, fake_circuits, fake_ctx, capsys, kw):
    one_d = load("spectrum")
    fake_circuits(tpl)
    fake_circuits(one_d)
    args = (["Q0", "Q1"], 1e-06, 0.3)
    circ = tpl.circuit_spectrum(*args, qubits_read=["Q0"], ctx=fake_ctx(TREE), **kw)
    printed = capsys.readouterr().out
    assert circ == one_d.circuit_spectrum(*args, qubits_read=["Q0"], ctx=fake_ctx(TREE), **kw)
    assert capsys.readouterr().out == ""
    overrides = [ins[0][2] for ins in circ if ins[0][:2] == ("R", 0)]
    assert len(overrides) == 2
    assert printed == "drave_amp: 0.3\n" + "".join(f"{w}\n" for w in overrides)
    assert all(("param:frequency" in dict(w[1:])) == ("freq" in kw) for w in overrides)


def test_amplitude_line_comes_before_a_failing_circuit(tpl, fake_circuits, fake_ctx, capsys):
    fake = fake_circuits(tpl)
    with pytest.raises(IndexError):
        tpl.circuit_spectrum([], 1e-06, 0.25, ctx=fake_ctx(TREE))
    assert capsys.readouterr().out == "drave_amp: 0.25\n"
    assert fake.calls[0][0] == "init_bias"


def test_run_through_the_server(tpl, replay, capsys):
    kw = tool_keywords()
    rid = run(tpl, **kw)
    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    meta = record["meta"]
    assert out.startswith("spec_2d ['Q0']\n")
    assert out.endswith(f"{{'tid': {meta['tid']}}}\n")
    assert out.count("drave_amp: 0.2\n") == 6
    assert (meta["name"], meta["signal"], meta["shots"]) == ("Spectrum", "iq_avg", 512)
    assert meta["other"] == {"qubits": ("Q0",), "qubits_read": ("Q0",), "drive_amp": 0.2, "duration": 2e-06,
                             "from_idle": False, "absolute": True, "signal": "iq_avg"}
    # bias is the outer axis of the sweep
    assert list(meta["axis"]) == ["bias", "freq"]
    assert meta["axis"]["bias"]["def"] == [0, 0.1] and meta["axis"]["freq"]["def"] == kw["freq"]
    assert (meta["preview"], meta["plot"], meta["syspath"]) == (PREVIEW, True, None)
    assert np.asarray(record["data"]["iq_avg"]).shape == (2, 3, 1)

    assert record["circuits"] == replay(record, tpl.circuit_spectrum)
    assert len(record["circuits"]) == 6
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert tpl.analyze(rid) is None


def test_fixed_bias(tpl):
    rid = run(tpl, **tool_keywords(bias=0.1, freq=[4.5e9]))
    meta = orbel.app.get_data_by_rid(rid)["meta"]
    assert list(meta["axis"]) == ["freq"] and meta["other"]["bias"] == 0.1
    with pytest.raises(KeyError):
        tpl.analyze(rid)


def test_preview_is_the_same_for_any_qubits(tpl, monkeypatch):
    previews = []
    real = tpl.submit
    monkeypatch.setattr(tpl, "submit", lambda r, **kw: previews.append(kw["preview"]) or real(r, **kw))
    run(tpl, **tool_keywords(qubits=["Q3"], bias=[0.0], freq=[4.5e9]))
    run(tpl, **tool_keywords(qubits=["Q5", "Q1"], bias=[0.0], freq=[4.5e9]))
    assert previews == [PREVIEW, PREVIEW] and previews[0] is not previews[1]


def test_failing_circuit_is_an_error_not_a_record(tpl):
    with pytest.raises(orbel.app.TaskFailed):
        run(tpl, **tool_keywords(qubits=[], bias=[0.0], freq=[4.5e9]))


def test_unset_qubits(tpl):
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.calibrate()


def record(signal="iq_avg", axes=("freq", "bias")):
    return {
        "meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",), "absolute": True, "signal": signal},
                 "axis": {a: {"def": [0.0]} for a in axes}},
        "data": {signal: [[[1j]]]},
    }


@pytest.mark.parametrize(
    "rec, error",
    [
        (record(), None),
        (record("population"), None),
        (record("iq"), IndexError),
        (record(axes=("freq",)), KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, rec, error):
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: rec)
    if error is None:
        assert tpl.analyze(2) is None
    else:
        with pytest.raises(error):
            tpl.analyze(2)
