"""Rabi template: gate writes, recipe, circuit of one point, the run through the simulated server."""
import importlib
import inspect
import sys

import numpy as np
import pytest

import orbel.app

MOD = "velmorath.task.orbel.templates.rabi_in_group"


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("rabi_in_group")
    for name in ("qubits", "drive_amp", "width", "kernel"):
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "rabi_in_group", getattr(pkg, "rabi_in_group", None), raising=False)
    return importlib.import_module(MOD)


class Kernel:
    """Records the configuration writes and passes them on to the server."""

    def __init__(self, inner):
        self.inner = inner
        self.writes = []

    def update(self, key, value):
        self.writes.append((key, value))
        self.inner.update(key, value)


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def test_import(lab, monkeypatch, capsys):
    monkeypatch.setattr(sys, "path", ["/somewhere", str(lab)] + sys.path)
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == ""
    assert mod.__doc__ == "\n校准R.amp\n"
    assert sys.path[0] == str(lab) and sys.path[1] == "/somewhere"
    assert mod.kernel is orbel.app.s
    assert (mod.Recipe, mod.submit, mod.login) == (orbel.app.Recipe, orbel.app.submit, orbel.app.login)
    assert mod.np is np and mod.os.getcwd() == str(lab)
    assert (mod.input, mod.__timeout__, mod.name) == ({}, 604800, "Rabi")
    assert (mod.qubits, mod.drive_amp, mod.width) == (None, None, None)
    order = ["plt", "np", "logger", "Recipe", "login", "submit", "os", "sys", "init_bias", "readout",
             "init_hardware_state", "kernel", "input", "VAR", "__timeout__", "qubits", "drive_amp", "width",
             "depends", "circuit_rabi", "name", "calibrate", "analyze"]
    names = [n for n in vars(mod) if n in order]
    assert names == order
    assert str(inspect.signature(mod.circuit_rabi)) == "(qubits, width, drive_amp, qubits_read=(), ctx=None)"
    assert str(inspect.signature(mod.calibrate)) == "()"
    assert str(inspect.signature(mod.analyze)) == "(rid)"
    assert str(inspect.signature(mod.VAR)) == "(name, default=None)"


def test_failing_login_fails_the_import(lab, monkeypatch):
    def login():
        raise ConnectionError("server down")

    monkeypatch.setattr(orbel.app, "login", login)
    with pytest.raises(ConnectionError, match="server down"):
        fresh_import(monkeypatch)
    # Nothing half-made is left behind: the next import runs the module body again.
    assert MOD not in sys.modules
    with pytest.raises(ConnectionError):
        importlib.import_module(MOD)


@pytest.mark.parametrize(
    "input_, args, expected",
    [
        ({}, ("x",), None),
        ({}, ("x", 1), 1),
        ({"x": 7}, ("x",), 7),
        ({"x": 7}, ("x", 5), 5),
        ({"x": 7}, ("x", 0), 7),
        ({"x": 7}, ("x", []), 7),
        ({"x": 7}, ("x", False), 7),
    ],
)
def test_var(tpl, monkeypatch, input_, args, expected):
    monkeypatch.setattr(tpl, "input", input_)
    assert tpl.VAR(*args) == expected


def test_depends(tpl):
    first = tpl.depends()
    assert first == ["templates/initialization.py"]
    first.append("x")
    assert tpl.depends() == ["templates/initialization.py"]


@pytest.mark.parametrize("qubits", [("Q0", "Q1"), ("Q3",), ()])
def test_circuit(tpl, fake_circuits, qubits):
    fake = fake_circuits(tpl)
    ctx = object()
    with_ = ("with", ("param:width", 3e-08), ("param:amp", 0.25))
    body = [(("R", 0, with_), q) for q in qubits for _ in range(2)]
    circ = tpl.circuit_rabi(qubits, 3e-08, 0.25, qubits_read=qubits, ctx=ctx)
    assert circ == [("INIT", qubits, {})] + body + [("Barrier", qubits), ("READ", qubits, {})]
    assert fake.calls == [("init_bias", ctx, list(qubits), {}), ("readout", ctx, qubits, {})]
    # Each qubit's two pulses are the same instruction: one override, the point's amplitude.
    assert all(circ[1 + 2 * k] == circ[2 + 2 * k] for k in range(len(qubits)))


def test_circuit_reads_out_the_context_alone_by_default(tpl, fake_circuits):
    fake = fake_circuits(tpl)
    tpl.circuit_rabi(("Q0",), 3e-08, 0.1, ctx="ctx")
    assert fake.calls[-1] == ("readout", "ctx", (), {})


def test_circuit_barrier_target_is_the_argument_itself(tpl, fake_circuits):
    fake_circuits(tpl)
    qubits = ["Q0", "Q1"]
    circ = tpl.circuit_rabi(qubits, 3e-08, 0.1, ctx=None)
    assert circ[-2][1] is qubits


def test_circuit_with_the_real_builders(tpl, demo_ctx):
    from velmorath.task.utils.circuits import init_bias, readout

    ctx = demo_ctx()
    circ = tpl.circuit_rabi(("Q0", "Q1"), 3e-08, 0.2, qubits_read=("Q0", "Q1"), ctx=ctx)
    head = init_bias(ctx, qubits=("Q0", "Q1"))
    tail = readout(ctx, "Q0", "Q1")
    with_ = ("with", ("param:width", 3e-08), ("param:amp", 0.2))
    assert circ == head + [(("R", 0, with_), q) for q in ("Q0", "Q0", "Q1", "Q1")] + [
        ("Barrier", ("Q0", "Q1"))] + tail
    assert circ[0] == ("!path", "~/workflows")


def test_run_through_the_server(tpl, replay, capsys):
    kernel = Kernel(tpl.kernel)
    tpl.kernel = kernel
    qubits = ["Q0", "Q1"]
    rid = run(tpl, qubits=qubits, drive_amp=[0.01, 0.1], width=3e-08)

    expected_writes = []
    for q in qubits:
        expected_writes += [(f"gate.R.{q}.params.shape", "coshPulse"), (f"gate.R.{q}.params.delta", 0),
                            (f"gate.R.{q}.params.beta", 0), (f"gate.R.{q}.params.buffer", 3e-08)]
    assert kernel.writes == expected_writes
    assert all(type(v) is int for k, v in kernel.writes if k.endswith(("delta", "beta")))

    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    tid = record["meta"]["tid"]
    assert out.startswith("Rabi ['Q0', 'Q1']\n")
    assert out.endswith(f"{{'tid': {tid}}}\n")

    meta = record["meta"]
    assert (meta["name"], meta["signal"], meta["shots"]) == ("Rabi", "iq_avg", 1024)
    assert meta["other"] == {"qubits": ("Q0", "Q1"), "qubits_read": ("Q0", "Q1"), "width": 3e-08,
                             "signal": "iq_avg"}
    assert meta["axis"] == {"drive_amp": {"def": [0.01, 0.1]}}
    assert (meta["preview"], meta["plot"]) == (qubits, True)
    # The writes were in the tree when the task started.
    config = meta["config"]
    assert config["gate"]["R"]["Q1"]["params"]["shape"] == "coshPulse"
    assert config["gate"]["R"]["Q1"]["params"]["buffer"] == 3e-08

    assert record["circuits"] == replay(record, tpl.circuit_rabi)
    assert len(record["circuits"]) == 2
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert tpl.analyze(rid) is None


def test_restore_lists_come_from_the_parameter_store(tpl, lab):
    import pickle

    with open(lab / "parameters.pkl", "wb") as f:
        pickle.dump({"Q0": {"waveform": {"RF": "x", "DDS": "y", "Z": "z"}}, "J0": {"waveform": {"Z": "z"}}}, f)
    rid = run(tpl, qubits=["Q0"], drive_amp=[0.5], width=2e-08)
    meta = orbel.app.get_data_by_rid(rid)["meta"]
    expected = [("Q0.waveform.DDS", "zero()"), ("Q0.waveform.Z", "zero()")]
    assert meta["before_the_task"] == meta["after_the_task"] == expected
    assert tpl.Recipe.before_the_task == expected
    assert tpl.Recipe.before_the_task is not tpl.Recipe.after_the_task


@pytest.mark.parametrize("bad", ["Q0.params", "Q*", "", "Q 1", 3])
def test_names_that_would_change_other_keys_are_refused_before_any_write(tpl, bad):
    kernel = Kernel(tpl.kernel)
    tpl.kernel = kernel
    with pytest.raises(ValueError, match="plain element name"):
        run(tpl, qubits=["Q0", bad], drive_amp=[0.1], width=3e-08)
    assert kernel.writes == []
    assert len(orbel.app.s.lookup()) == 0


class InterruptedLength(list):
    """Amplitudes whose len() is interrupted (Ctrl+C while it runs)."""

    def __len__(self):
        raise KeyboardInterrupt


REFUSED_RUNS = [
    ("no amplitudes", None, dict(drive_amp=[]), ValueError, "^drive_amp: at least one drive amplitude is needed"),
    ("interrupted len()", None, dict(drive_amp=InterruptedLength([0.1])), KeyboardInterrupt, None),
    ("no amplitudes (array)", None, dict(drive_amp=np.array([])), ValueError, "^drive_amp: at least one"),
    ("corrupt parameter store", b"not a pickle", dict(drive_amp=[0.1]), Exception, "cannot read the parameter store"),
]


@pytest.mark.parametrize("store, kw, error, message", [r[1:] for r in REFUSED_RUNS], ids=[r[0] for r in REFUSED_RUNS])
def test_refused_runs_leave_the_gate_configuration_untouched(tpl, lab, store, kw, error, message):
    if store is not None:
        (lab / "parameters.pkl").write_bytes(store)
    kernel = Kernel(tpl.kernel)
    tpl.kernel = kernel
    before = orbel.app.s.query("gate.R.Q0")
    with pytest.raises(error, match=message):
        run(tpl, **{"qubits": ["Q0"], "width": 3e-08, **kw})
    assert kernel.writes == []
    assert orbel.app.s.query("gate.R.Q0") == before
    assert len(orbel.app.s.lookup()) == 0


def test_unset_qubits_fail_before_any_write(tpl):
    kernel = Kernel(tpl.kernel)
    tpl.kernel = kernel
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.calibrate()
    assert kernel.writes == []


def test_failing_circuit_is_an_error_not_a_record(tpl, monkeypatch):
    def broken(ctx, *qubits, **kw):
        raise RuntimeError("no readout line")

    monkeypatch.setattr(tpl, "readout", broken)
    with pytest.raises(orbel.app.TaskFailed) as info:
        run(tpl, qubits=["Q0"], drive_amp=[0.1], width=3e-08)
    assert isinstance(info.value.__cause__, RuntimeError)


def record(signal="iq_avg"):
    return {
        "meta": {"other": {"qubits_read": ("Q0",), "qubits": ("Q0",), "width": 3e-08, "signal": signal},
                 "axis": {"drive_amp": {"def": [0.1, 0.2]}}},
        "data": {signal: [[1 + 1j], [2 + 0j]]},
    }


@pytest.mark.parametrize(
    "rec, error",
    [
        (record("population"), None),
        (record("iq_avg"), None),
        (record("iq"), IndexError),
        ({"meta": {"other": {}}, "data": {}}, KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, rec, error):
    loaded = []
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: loaded.append(rid) or rec)
    if error is None:
        assert tpl.analyze(42) is None
    else:
        with pytest.raises(error):
            tpl.analyze(42)
    assert loaded == [42]
