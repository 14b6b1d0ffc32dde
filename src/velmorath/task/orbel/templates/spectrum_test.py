"""Qubit spectroscopy template: dependencies, the drive override, the run through the simulated server."""
import importlib
import inspect
import sys

import pytest

import orbel.app

MOD = "velmorath.task.orbel.templates.spectrum"
PARAMS = ("qubits", "build_dependencies", "drive_amp", "duration", "freq", "from_idle", "absolute", "signal")
ALL = ("Q0", "Q1", "Q2", "Q3")  # the chip of the fake circuit builders


@pytest.fixture
def tpl(lab, load, monkeypatch):
    mod = load("spectrum")
    for name in PARAMS:
        monkeypatch.setattr(mod, name, getattr(mod, name))
    return mod


def fresh_import(monkeypatch):
    """Import the module anew (its import-time effects run again); the old one comes back after."""
    import velmorath.task.orbel.templates as pkg

    monkeypatch.delitem(sys.modules, MOD, raising=False)
    monkeypatch.setattr(pkg, "spectrum", getattr(pkg, "spectrum", None), raising=False)
    return importlib.import_module(MOD)


@pytest.fixture
def pieces(tpl, fake_circuits):
    return fake_circuits(tpl)


TREE = {
    "Q0.biaslst.idle_bias": 0.2,
    "Q1.biaslst.idle_bias": -0.1,
    "gate.R.Q0.params.frequency": 4.5e9,
    "gate.R.Q1.params.frequency": 4.6e9,
}


def override(duration, amp, frequency=None):
    head = ("with", ("param:plateau", duration), ("param:amp", amp))
    tail = (("param:delta", 0), ("param:beta", 0))
    return head + tail if frequency is None else head + (("param:frequency", frequency),) + tail


def run(tpl, **kw):
    from velmorath.task.orbel.base import call_interface

    return call_interface(workflow=tpl, **kw)


def tool_keywords(**kw):
    """The keywords that the spectrum tool passes, with its defaults."""
    base = dict(qubits=["Q0", "Q1"], freq=[4.5e9, 4.6e9], drive_amp=0.5, duration=1e-07, from_idle=True,
                absolute=True, signal="population", build_dependencies=False)
    base.update(kw)
    return base


def test_import(lab, monkeypatch, capsys):
    mod = fresh_import(monkeypatch)
    assert capsys.readouterr().out == ""
    assert sys.path[0] == str(lab)
    assert mod.__doc__ == "\n测能谱f01\n"
    assert mod.scipy is sys.modules["scipy"]
    assert [getattr(mod, n) for n in PARAMS] == [None] * len(PARAMS)
    assert (mod.input, mod.name, mod.__timeout__) == ({}, "Spectrum", 0)
    order = ["plt", "np", "scipy", "logger", "Recipe", "submit", "os", "sys", "init_bias", "query_all_qubits",
             "readout", "init_hardware_state", "input", "VAR", *PARAMS, "name", "__timeout__", "depends",
             "circuit_spectrum", "calibrate", "analyze"]
    assert [n for n in vars(mod) if n in order] == order
    assert str(inspect.signature(mod.circuit_spectrum)) == (
        "(qubits, duration, drive_amp, freq=None, bias=0, absolute=True, qubits_read=(), from_idle=True, ctx=None)"
    )


@pytest.mark.parametrize("flag", [False, None, 0, ""])
def test_depends_without_dependencies(tpl, flag):
    tpl.build_dependencies, tpl.qubits = flag, None
    assert tpl.depends() == []


def test_depends_with_dependencies(tpl):
    tpl.build_dependencies, tpl.qubits = True, ["Q0", "Q1"]
    items = tpl.depends()
    assert items == [
        "cfg:Q0.biaslst.idle_bias", "cfg:Q1.biaslst.idle_bias",
        "cfg:Q0.biaslst.iso_bias", "cfg:Q1.biaslst.iso_bias",
        "cfg:Q0.channel.DDS", "cfg:Q0.channel.Z", "cfg:Q1.channel.DDS", "cfg:Q1.channel.Z",
        "templates/initialization.py",
        ("templates/S21_template.py", {"qubits_use": ["Q0", "Q1"]}),
    ]
    assert items[-1][1]["qubits_use"] is tpl.qubits
    tpl.qubits = None
    with pytest.raises(TypeError):
        tpl.depends()


@pytest.mark.parametrize(
    "kw, drive_bias, freqs",
    [
        ({}, [0.2, -0.1], [None, None]),
        ({"freq": 4.55e9}, [0.2, -0.1], [4.55e9, 4.55e9]),
        ({"freq": 2e6, "absolute": False}, [0.2, -0.1], [4.5e9 + 2e6, 4.6e9 + 2e6]),
        ({"freq": 4.55e9, "from_idle": False}, [0, 0], [4.55e9, 4.55e9]),
        ({"bias": 0.05}, [0.05 + 0.2, 0.05 - 0.1], [None, None]),
        ({"bias": 0.05, "from_idle": False}, [0.05, 0.05], [None, None]),
    ],
)
def test_circuit(tpl, pieces, fake_ctx, capsys, kw, drive_bias, freqs):
    ctx = fake_ctx(TREE)
    qubits = ["Q0", "Q1"]
    circ = tpl.circuit_spectrum(qubits, 1e-06, 0.3, qubits_read=("Q1",), ctx=ctx, **kw)
    wait = [("Barrier", ALL), (("Delay", 2e-07), "Q0"), ("Barrier", ALL)]
    assert circ == [
        ("INIT", ("Q0", "Q1"), {}),
        (("setBias", "Z", drive_bias[0]), "Q0"),
        (("setBias", "Z", drive_bias[1]), "Q1"),
        *wait,
        (("R", 0, override(1e-06, 0.3, freqs[0])), "Q0"),
        (("R", 0, override(1e-06, 0.3, freqs[1])), "Q1"),
        *wait,
        (("setBias", "Z", 0.2), "Q0"),
        (("setBias", "Z", -0.1), "Q1"),
        ("READ", ("Q1",), {}),
    ]
    assert pieces.calls[0] == ("init_bias", ctx, qubits, {})
    assert pieces.calls[-1] == ("readout", ctx, ("Q1",), {})
    # The barriers ask for the chip's qubits anew each time.
    assert [c[0] for c in pieces.calls].count("query_all_qubits") == 4
    # The stored drive frequency is read for every qubit, whether it is used or not.
    assert ctx.queries.count("gate.R.Q0.params.frequency") == 1
    assert ctx.queries.count("gate.R.Q1.params.frequency") == 1
    assert capsys.readouterr().out == ""


def test_circuit_override_values_are_integers_where_they_are_zero(tpl, pieces, fake_ctx):
    circ = tpl.circuit_spectrum(["Q0"], 1e-06, 0.3, freq=4.5e9, ctx=fake_ctx(TREE))
    (r,) = [ins for ins in circ if ins[0][:2] == ("R", 0)]
    assert [type(v) for _, v in r[0][2][-2:]] == [int, int]


def test_circuit_reads_out_the_context_alone_by_default(tpl, pieces, fake_ctx):
    ctx = fake_ctx(TREE)
    circ = tpl.circuit_spectrum(["Q0"], 1e-06, 0.3, ctx=ctx)
    assert pieces.calls[-1] == ("readout", ctx, (), {})
    assert circ[-1] == ("READ", (), {})


def test_circuit_without_qubits(tpl, pieces, fake_ctx):
    with pytest.raises(IndexError):
        tpl.circuit_spectrum([], 1e-06, 0.3, ctx=fake_ctx(TREE))


def test_circuit_needs_the_waveform_package(tpl, pieces, fake_ctx, monkeypatch):
    monkeypatch.setitem(sys.modules, "waveforms", None)
    with pytest.raises(ImportError):
        tpl.circuit_spectrum(["Q0"], 1e-06, 0.3, ctx=fake_ctx(TREE))
    assert pieces.calls == []


def test_run_through_the_server(tpl, replay, capsys):
    kw = tool_keywords()
    rid = run(tpl, **kw)
    out = capsys.readouterr().out
    record = orbel.app.get_data_by_rid(rid)
    meta = record["meta"]
    assert out.startswith("Spectrum ['Q0', 'Q1']\n")
    assert out.endswith(f"{{'tid': {meta['tid']}}}\n")
    assert (meta["name"], meta["signal"], meta["shots"]) == ("Spectrum", "population", 512)
    assert meta["other"] == {"qubits": ("Q0", "Q1"), "qubits_read": ("Q0", "Q1"), "drive_amp": 0.5,
                             "duration": 1e-07, "from_idle": True, "absolute": True, "signal": "population"}
    assert list(meta["other"])[:2] == ["qubits", "qubits_read"]
    assert meta["axis"] == {"freq": {"def": [4.5e9, 4.6e9]}}
    assert (meta["preview"], meta["plot"]) == (["Q0", "Q1"], True)
    assert meta["syspath"] == [str(p) for p in sys.path]

    assert record["circuits"] == replay(record, tpl.circuit_spectrum)
    assert len(record["circuits"]) == 2
    assert record["circuits"][0][0] == ("!path", "~/workflows")
    assert tpl.analyze(rid) is None


def test_signal_kind_is_a_parameter(tpl):
    rid = run(tpl, **tool_keywords(signal="iq_avg", qubits=["Q2"], freq=[4.7e9]))
    record = orbel.app.get_data_by_rid(rid)
    assert record["meta"]["signal"] == "iq_avg"
    assert list(record["data"]) == ["iq_avg"]


def test_preview_is_the_qubits_as_given(tpl, monkeypatch):
    previews = []
    real = tpl.submit
    monkeypatch.setattr(tpl, "submit", lambda r, **kw: previews.append(kw["preview"]) or real(r, **kw))
    qubits = ["Q1"]
    run(tpl, **tool_keywords(qubits=qubits))
    assert previews[0] is qubits


def test_failing_circuit_is_an_error_not_a_record(tpl):
    # A relative frequency needs a number to add to the stored one.
    with pytest.raises(orbel.app.TaskFailed) as info:
        run(tpl, **tool_keywords(freq=["x"], absolute=False))
    assert isinstance(info.value.__cause__, TypeError)


def test_unset_qubits(tpl):
    tpl.qubits, tpl.signal = None, "population"
    with pytest.raises(TypeError):
        tpl.calibrate()


@pytest.mark.parametrize(
    "other, error",
    [
        ({"qubits_read": (), "qubits": (), "absolute": True, "signal": "iq"}, None),
        ({"qubits_read": (), "qubits": (), "absolute": True}, KeyError),
        ({"qubits_read": (), "qubits": ()}, KeyError),
    ],
)
def test_analyze(tpl, monkeypatch, other, error):
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: {"meta": {"other": other}})
    if error is None:
        assert tpl.analyze(5) is None
    else:
        with pytest.raises(error):
            tpl.analyze(5)
