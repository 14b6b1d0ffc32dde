"""Single-shot template: preparation by bit string, recipe, the run through the simulated server."""
import importlib
import inspect
import sys

import numpy as np
import pytest

import orbel.app

MOD = "velmorath.task.orbel.templates.singleshot_template"
JPAS = tuple(f"Q_JPA_T{k}" for k in range(11))
R0 = ("R", 0)
DARK = ("R", 0, ("with", ("param:amp", 1e-12)))
R12 = ("R12", 0)


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("singleshot_template")
    for name in ("qubits", "stage"):
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "singleshot_template", getattr(pkg, "singleshot_template", None), raising=False)
    return importlib.import_module(MOD)


@pytest.fixture
def submitted(tpl, monkeypatch):
    """Every submission's recipe and keywords, and the intervals of the progress bars shown."""
    calls = {"submit": [], "bar": []}
    real = tpl.submit

    def submit(recipe, **kw):
        calls["submit"].append((recipe, kw))
        task = real(recipe, **kw)
        bar = task.bar

        def recorded_bar(**kw):
            calls["bar"].append(kw)
            return bar(**kw)

        task.bar = recorded_bar
        return task

    monkeypatch.setattr(tpl, "submit", submit)
    return calls


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def test_import(lab, monkeypatch, capsys):
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == "singleshot 1\n"
    assert sys.path[0] == str(lab)
    assert mod.__doc__ == "\n校准SinglShot\n"
    assert (mod.input, mod.__timeout__, mod.name, mod.qubits, mod.stage) == ({}, 0, "SingleShot", None, 1)
    order = ["plt", "np", "logger", "Recipe", "submit", "os", "sys", "init_bias", "readout", "init_hardware_state",
             "__timeout__", "input", "VAR", "qubits", "stage", "depends", "circuit_singleshot", "name",
             "calibrate", "analyze"]
    assert [n for n in vars(mod) if n in order] == order
    assert str(inspect.signature(mod.circuit_singleshot)) == (
        "(qubits, bitstring, qubits_read, qubits_ex=None, delay=0.0, ctx=None)"
    )
    first = mod.depends()
    assert first == [] and mod.depends() is not first


@pytest.mark.parametrize(
    "bitstring, qubits_ex, prepared",
    [
        ("00", None, [(DARK, "Q0"), (DARK, "Q0"), (DARK, "Q1"), (DARK, "Q1")]),
        ("11", None, [(R0, "Q0"), (R0, "Q0"), (R0, "Q1"), (R0, "Q1")]),
        ("2x", None, [(R0, "Q0"), (R0, "Q0"), (R12, "Q0"), (R12, "Q0")]),
        ("102", None, [(R0, "Q0"), (R0, "Q0"), (DARK, "Q1"), (DARK, "Q1")]),
        ("1", ["Q5"], [(R0, "Q5"), (R0, "Q5")]),
        ("01", ["Q1", "Q4"], [(DARK, "Q1"), (DARK, "Q1"), (R0, "Q4"), (R0, "Q4")]),
    ],
)
def test_circuit(tpl, fake_circuits, bitstring, qubits_ex, prepared):
    fake = fake_circuits(tpl)
    circ = tpl.circuit_singleshot(("Q0", "Q1"), bitstring, ("Q0", "Q1"), qubits_ex=qubits_ex, ctx="ctx")
    assert circ == [
        ("INIT", ("Q0", "Q1"), {}),
        (("Delay", 0.0), "Q0"),
        (("Delay", 0.0), "Q1"),
        ("Barrier", ("Q0", "Q1") + JPAS),
        *prepared,
        ("READ", ("Q0", "Q1"), {}),
    ]
    assert fake.calls == [("init_bias", "ctx", ["Q0", "Q1"], {}), ("readout", "ctx", ("Q0", "Q1"), {})]


def test_circuit_waits_and_reads_the_qubits_read(tpl, fake_circuits):
    fake = fake_circuits(tpl)
    circ = tpl.circuit_singleshot(["Q0", "Q1"], "11", ["Q2"], delay=1e-06, ctx=None)
    assert circ[1:3] == [(("Delay", 1e-06), "Q2"), ("Barrier", ("Q2",) + JPAS)]
    assert fake.calls[-1] == ("readout", None, ("Q2",), {})


def test_circuit_with_a_short_bitstring(tpl, fake_circuits):
    fake_circuits(tpl)
    with pytest.raises(IndexError):
        tpl.circuit_singleshot(("Q0", "Q1"), "1", ("Q0", "Q1"), ctx=None)


def test_run_through_the_server(tpl, submitted, replay, capsys):
    rid = run(tpl, qubits=["Q0", "Q1"], stage=5)
    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    meta = record["meta"]
    assert out.startswith("SingleShot ['Q0', 'Q1']\n")
    assert out.endswith(f"{{'tid': {meta['tid']}}}\n")
    assert (meta["name"], meta["signal"], meta["shots"]) == ("SingleShot", "iq", 3072)
    assert meta["other"] == {"qubits": ("Q0", "Q1"), "qubits_read": ("Q0", "Q1"), "signal": "iq"}
    assert meta["axis"] == {"bitstring": {"def": ["00", "11"]}}
    assert meta["syspath"] == [str(p) for p in sys.path]
    assert (meta["preview"], meta["plot"]) == ([], False)
    assert submitted["submit"][0][1] == {"block": True, "preview": [], "plot": False}
    assert submitted["bar"] == [{"interval": 0.1}]
    assert np.asarray(record["data"]["iq"]).shape == (2, 3072, 2)

    assert record["circuits"] == replay(record, tpl.circuit_singleshot)
    assert len(record["circuits"]) == 2
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert tpl.analyze(rid) is None


@pytest.mark.parametrize("qubits, bits", [(["Q3"], ["0", "1"]), (["Q0", "Q1", "Q2"], ["000", "111"])])
def test_bitstrings_follow_the_number_of_qubits(tpl, qubits, bits):
    rid = run(tpl, qubits=qubits, stage=1)
    assert orbel.app.get_data_by_rid(rid)["meta"]["axis"]["bitstring"]["def"] == bits


def test_unset_qubits(tpl, submitted):
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.calibrate()
    assert submitted["submit"] == []


def test_failing_circuit_is_an_error_not_a_record(tpl, monkeypatch):
    def broken(ctx, **kw):
        raise RuntimeError("no bias")

    monkeypatch.setattr(tpl, "init_bias", broken)
    with pytest.raises(orbel.app.TaskFailed) as info:
        run(tpl, qubits=["Q0"], stage=1)
    assert isinstance(info.value.__cause__, RuntimeError)


@pytest.mark.parametrize(
    "rec, error",
    [
        ({"meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",)}}, "data": {"iq": [[1j]]}}, None),
        ({"meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",)}}, "data": {}}, KeyError),
        ({"meta": {"other": {"qubits_read": ("Q0",)}}, "data": {"iq": []}}, KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, rec, error):
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: rec)
    if error is None:
        assert tpl.analyze(3) is None
    else:
        with pytest.raises(error):
            tpl.analyze(3)
