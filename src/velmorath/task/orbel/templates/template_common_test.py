"""What every template shares: the module layout, VAR, import-time effects, the road of calibrate()
and the record loading of analyze(), checked on the six resonator and gate templates."""
import importlib
import inspect
import os
import sys

import numpy as np
import pytest

SIX = ["S21_template", "S21vsflux_scan", "powershift", "allxy_drag", "opt_pipulse", "opt_delta"]

# name, recipe name, parameters (value after import), logs in, puts cwd on sys.path, import line
LAYOUT = [
    ("S21_template", "s21", {"qubits_use": None, "frequency_start": None, "frequency_end": None, "sample_num": None},
     True, True, None),
    ("S21vsflux_scan", "s21vsqflux",
     {"qubits": None, "qubits_read": None, "qubits_scan": None, "freq": None, "read_bias": None}, True, True, None),
    ("powershift", "powershift", {"qubits": None, "power": None, "freq": None}, True, True, None),
    ("allxy_drag", "allxy_drag", {"qubits": None, "stage": 1, "N_repeat": 1, "pulsePair": [0, 1], "lamb": None},
     False, True, "drag 1"),
    ("opt_pipulse", "Opt_pi", {"qubits": None, "stage": 1}, False, True, "pipulse 1"),
    ("opt_delta", "Opt_delta", {"qubits": None, "stage": 1}, False, False, "delta 1"),
]


@pytest.fixture
def fresh(load, monkeypatch):
    """reload(name): the template's module body run once more, its variables restored afterwards."""

    def run(name):
        mod = load(name)
        for key, value in list(vars(mod).items()):
            monkeypatch.setattr(mod, key, value)
        return importlib.reload(mod)

    return run


@pytest.mark.parametrize("name, recipe_name, params, logs_in, inserts_cwd, line", LAYOUT)
def test_module_layout_after_import(fresh, name, recipe_name, params, logs_in, inserts_cwd, line):
    mod = fresh(name)
    assert mod.name == recipe_name
    assert mod.__timeout__ == 604800
    assert mod.input == {}
    for param, value in params.items():
        assert getattr(mod, param) == value, param
    assert mod.depends.__module__ == mod.__name__
    assert str(inspect.signature(mod.VAR)) == "(name, default=None)"
    for entry in ("depends", "calibrate"):
        assert str(inspect.signature(getattr(mod, entry))) == "()"
    assert str(inspect.signature(mod.analyze)) == "(rid)"
    import orbel.app

    assert (getattr(mod, "kernel", None) is orbel.app.s) == logs_in
    assert hasattr(mod, "kernel") == logs_in


RESONATOR_IMPORTS = ["plt", "np", "scipy", "logger", "Recipe", "login", "submit", "os", "sys", "init_bias",
                     "query_all_qubits", "readout", "init_hardware_state"]
GATE_IMPORTS = ["plt", "np", "logger", "Recipe", "submit", "os", "sys", "init_bias", "readout", "init_hardware_state"]


@pytest.mark.parametrize("name, order", [
    ("S21vsflux_scan", RESONATOR_IMPORTS + [
        "kernel", "__timeout__", "input", "VAR", "qubits", "qubits_read", "qubits_scan", "freq", "read_bias",
        "depends", "circuit_readfreq", "name", "calibrate", "analyze"]),
    ("powershift", RESONATOR_IMPORTS + [
        "kernel", "input", "VAR", "__timeout__", "qubits", "power", "freq", "depends", "circuit_readfreq", "name",
        "calibrate", "analyze"]),
    ("allxy_drag", GATE_IMPORTS + [
        "input", "VAR", "__timeout__", "qubits", "stage", "p", "N_repeat", "pulsePair", "lamb", "depends",
        "circuit_drag", "name", "calibrate", "analyze"]),
    ("opt_pipulse", GATE_IMPORTS + [
        "input", "VAR", "__timeout__", "qubits", "stage", "depends", "circuit_opt_pi", "name", "calibrate",
        "analyze"]),
    # zuzar's VAR is bound with the imports; the module's own VAR later takes its place.
    ("opt_delta", ["plt", "np", "logger", "Recipe", "submit", "afl", "VAR", "manual_analysis", "get_config_value",
                   "init_bias", "readout", "init_hardware_state", "__timeout__", "input", "qubits", "stage",
                   "depends", "circuit_opt_delta", "name", "calibrate", "analyze"]),
])
def test_module_binds_its_names_in_order(load, name, order):
    mod = load(name)
    bound = [k for k in vars(mod) if not k.startswith("__") or k == "__timeout__"]
    assert bound == order


def test_drag_pulse_pair_default_is_the_module_list(fresh):
    mod = fresh("allxy_drag")
    assert mod.pulsePair is mod.p == [0, 1]


@pytest.mark.parametrize("name", SIX)
def test_var(load, monkeypatch, name):
    mod = load(name)
    monkeypatch.setattr(mod, "input", {})
    assert mod.VAR("x") is None
    assert mod.VAR("x", default=1) == 1
    for falsy in (0, False, [], None, ""):
        assert mod.VAR("x", default=falsy) is None
    # `input` is read from the module when VAR runs, and a truthy default wins over it.
    monkeypatch.setattr(mod, "input", {"x": 7})
    assert mod.VAR("x") == 7
    assert mod.VAR("x", default=0) == 7
    assert mod.VAR("x", default=5) == 5


@pytest.mark.parametrize("name, recipe_name, params, logs_in, inserts_cwd, line", LAYOUT)
def test_import_time_effects(fresh, tmp_path, monkeypatch, capsys, name, recipe_name, params, logs_in, inserts_cwd,
                             line):
    work = str(tmp_path)
    monkeypatch.chdir(tmp_path)
    sys.path.append(work)  # already present further down: still put at the head
    capsys.readouterr()
    fresh(name)
    out = capsys.readouterr().out
    if inserts_cwd:
        assert sys.path[0] == work
        assert sys.path.count(work) == 2
    else:
        assert sys.path.count(work) == 1 and sys.path[0] != work
    assert out == ("" if line is None else line + "\n")


def test_import_line_goes_through_sys_stdout(fresh, monkeypatch):
    import io

    buf = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buf)
    fresh("allxy_drag")
    assert buf.getvalue() == "drag 1\n"


@pytest.mark.parametrize("name, doc", [
    ("S21_template", "测S21，确定腔频"),
    ("S21vsflux_scan", "\n测S21，确定腔频\n"),
    ("powershift", "\n测S21，确定腔频\n"),
    ("opt_delta", "\n校准delta\n"),
])
def test_docstrings(load, name, doc):
    assert load(name).__doc__ == doc


def test_opt_delta_needs_the_workflow_tree(load, monkeypatch):
    mod = load("opt_delta")
    for key, value in list(vars(mod).items()):
        monkeypatch.setattr(mod, key, value)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if not p.endswith(os.path.join("standins", "workflows"))
                                      and p != os.getcwd()])
    for key in [k for k in sys.modules if k == "utils" or k.startswith("utils.")]:
        monkeypatch.delitem(sys.modules, key)
    monkeypatch.chdir(os.path.dirname(__file__))
    with pytest.raises(ImportError):
        importlib.reload(mod)


# --- calibrate(): the common road, with a recording client -------------------------------------

ROAD = [
    # name, parameters set by the tool layer, printed value, items in order, signal, shots, builder,
    # preview, plot
    ("S21_template", {"qubits_use": ["Q1", "Q0"], "frequency_start": -4e7, "frequency_end": 4e7, "sample_num": 101},
     "('Q1', 'Q0')", ["qubits", "freq", "absolute", "state", "qubits_read"], "iq_avg", 1024, "circuit_readfreq",
     [], True),
    ("S21vsflux_scan", {"qubits": ["Q0", "Q1"], "qubits_read": ["Q0", "Q1"], "qubits_scan": ["Q0", "Q1"],
                        "freq": [-1e6, 0.0, 1e6], "read_bias": [0.0, 0.1]},
     "['Q0', 'Q1']", ["qubits", "read_bias", "freq", "absolute", "state", "delay", "qubits_read", "qubits_scan"],
     "iq_avg", 512, "circuit_readfreq", ["Q0", "Q1", "M0"], True),
    ("powershift", {"qubits": ["Q0", "Q1"], "power": [0.05, 0.1], "freq": [-1e6, 1e6]},
     "['Q0', 'Q1']", ["qubits", "power", "freq", "absolute", "state", "qubits_read"], "iq_avg", 1024,
     "circuit_readfreq", ["Q20", "M1"], True),
    ("allxy_drag", {"qubits": ["Q0", "Q1"], "stage": 1, "N_repeat": 1, "pulsePair": [0, 1], "lamb": [-0.5, 0.5]},
     "['Q0', 'Q1']", ["qubits", "qubits_read", "N_repeat", "pulsePair", "lamb"], "population", 1024, "circuit_drag",
     ["Q0", "Q1"], True),
    ("opt_pipulse", {"qubits": ["Q0", "Q1"], "stage": 1},
     "['Q0', 'Q1']", ["qubits", "qubits_read", "delay", "N_list", "amp"], "population", 1024, "circuit_opt_pi", [],
     True),
    ("opt_delta", {"qubits": ["Q0", "Q1"], "stage": 1},
     "['Q0', 'Q1']", ["qubits", "qubits_read", "amp_which", "delay", "N_list", "amp"], "population", 1024,
     "circuit_opt_delta", [], True),
]


@pytest.mark.parametrize("name, params, printed, items, signal, shots, builder, preview, plot", ROAD)
def test_calibrate_road(load, fake_client, monkeypatch, capsys, name, params, printed, items, signal, shots, builder,
                        preview, plot):
    mod = load(name)
    for key, value in params.items():
        monkeypatch.setattr(mod, key, value)
    client = fake_client(mod)
    capsys.readouterr()
    assert mod.calibrate() == ({"status": "finished"}, client.rid)
    out = capsys.readouterr().out
    assert out == f"{mod.name} {printed}\n{{'tid': 17}}\n"
    assert client.calls[:4] == [("log", "run " + mod.__name__), ("init_hardware_state",), ("init_hardware_state",),
                                ("Recipe", mod.name, signal, shots)]
    assert [c[1] for c in client.calls if c[0] == "item"] == items
    assert client.calls[-4:] == [("export",), ("submit",), ("bar", 1), ("result",)]
    (sub,) = client.submitted
    assert sub["block"] is True and sub["plot"] is plot and sub["preview"] == preview
    recipe = sub["recipe"]
    assert recipe["circuit"] is getattr(mod, builder)
    # Each restore list comes from its own call; both are set on the class before the recipe.
    assert recipe["before"] == [("Q1.waveform.DDS", "zero()")]
    assert recipe["after"] == [("Q2.waveform.DDS", "zero()")]
    assert mod.Recipe.before_the_task == [("Q1.waveform.DDS", "zero()")]
    # qubits travel as a tuple, read back as qubits_read
    got = recipe["items"]
    assert got["qubits"] == tuple(params.get("qubits") or params["qubits_use"])
    assert got["qubits_read"] == got["qubits"]


@pytest.mark.parametrize("name", SIX)
def test_preview_is_a_new_list_each_call(load, fake_client, monkeypatch, name):
    mod = load(name)
    params = {r[0]: r[1] for r in ROAD}[name]
    for key, value in params.items():
        monkeypatch.setattr(mod, key, value)
    client = fake_client(mod)
    mod.calibrate()
    mod.calibrate()
    first, second = (s["preview"] for s in client.submitted)
    assert first == second and first is not second
    qubits = params.get("qubits") or params["qubits_use"]
    assert first is not qubits
    assert client.restore_calls == 4
    assert mod.Recipe.after_the_task == [("Q4.waveform.DDS", "zero()")]


@pytest.mark.parametrize("name, unset", [
    ("S21_template", "qubits_use"), ("S21vsflux_scan", "qubits"), ("S21vsflux_scan", "qubits_read"),
    ("S21vsflux_scan", "qubits_scan"), ("powershift", "qubits"), ("allxy_drag", "qubits"), ("opt_pipulse", "qubits"),
    ("opt_delta", "qubits"),
])
def test_unset_qubits_fail_before_submission(load, fake_client, monkeypatch, name, unset):
    mod = load(name)
    for key, value in {r[0]: r[1] for r in ROAD}[name].items():
        monkeypatch.setattr(mod, key, value)
    monkeypatch.setattr(mod, unset, None)
    client = fake_client(mod)
    with pytest.raises(TypeError):
        mod.calibrate()
    assert client.submitted == []
    assert client.restore_calls == 2
    assert mod.Recipe.after_the_task == [("Q2.waveform.DDS", "zero()")]


def test_flux_scan_preview_needs_a_list_of_qubits(load, fake_client, monkeypatch):
    mod = load("S21vsflux_scan")
    for key, value in {r[0]: r[1] for r in ROAD}["S21vsflux_scan"].items():
        monkeypatch.setattr(mod, key, value)
    monkeypatch.setattr(mod, "qubits", ("Q0", "Q1"))
    client = fake_client(mod)
    with pytest.raises(TypeError):
        mod.calibrate()
    assert ("export",) in client.calls and client.submitted == []


def test_calibrate_reads_variables_when_it_runs(load, fake_client, monkeypatch):
    mod = load("S21_template")
    client = fake_client(mod)
    for n, qubits in enumerate((["Q0"], ["Q2", "Q3"])):
        monkeypatch.setattr(mod, "qubits_use", qubits)
        monkeypatch.setattr(mod, "frequency_start", 0.0)
        monkeypatch.setattr(mod, "frequency_end", 1.0)
        monkeypatch.setattr(mod, "sample_num", 3 + n)
        mod.calibrate()
    assert [s["recipe"]["items"]["qubits"] for s in client.submitted] == [("Q0",), ("Q2", "Q3")]
    assert [len(s["recipe"]["items"]["freq"]) for s in client.submitted] == [3, 4]


def test_failed_task_raises_instead_of_answering(load, fake_client, monkeypatch):
    mod = load("opt_pipulse")
    monkeypatch.setattr(mod, "qubits", ["Q0"])
    client = fake_client(mod)

    class Failed(Exception):
        pass

    def broken_submit(exported, **kw):
        class Task:
            tid, rid = 3, None

            def bar(self, interval):
                pass

            def result(self):
                raise Failed("builder failed")

        return Task()

    monkeypatch.setattr(mod, "submit", broken_submit)
    with pytest.raises(Failed):
        mod.calibrate()
    del client


# --- depends() ----------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["S21_template", "S21vsflux_scan", "powershift", "allxy_drag"])
def test_empty_depends(load, name):
    mod = load(name)
    first = mod.depends()
    assert first == []
    first.append("x")
    assert mod.depends() == []


@pytest.mark.parametrize("name", ["opt_pipulse", "opt_delta"])
def test_ramsey_dependency(load, monkeypatch, name):
    mod = load(name)
    monkeypatch.setattr(mod, "qubits", ["Q3"])
    monkeypatch.setattr(mod, "stage", 2)
    deps = mod.depends()
    assert deps == [("templates/ramsey_template.py", {"qubits": ["Q3"], "delta": 20000000.0, "delay": 5e-07,
                                                      "stage": 2})]
    assert list(deps[0][1]) == ["qubits", "delta", "delay", "stage"]
    assert deps[0][1]["qubits"] is mod.qubits
    deps[0][1]["stage"] = 9
    assert mod.depends()[0][1]["stage"] == 2


# --- analyze(rid) -------------------------------------------------------------------------------

def record(signal, axes, other, data_key=None):
    return {"meta": {"axis": {k: {"def": [0, 1]} for k in axes}, "other": dict(other, signal=signal)},
            "data": {data_key or signal: np.zeros(2)}}


FIELDS = {
    "S21_template": record("iq_avg", ["freq"], {"qubits_read": ("Q0",), "absolute": False}),
    "S21vsflux_scan": record("iq_avg", ["read_bias", "freq"], {"qubits_read": ("Q0",)}),
    "powershift": record("iq_avg", ["power", "freq"], {"qubits_read": ("Q0",)}),
    "allxy_drag": record("population", ["pulsePair", "lamb"], {"qubits_read": ("Q0",), "qubits": ("Q0",)}),
    "opt_pipulse": record("iq_avg", ["amp", "N_list"], {"qubits_read": ("Q0",), "qubits": ("Q0",)}),
    "opt_delta": record("population", ["amp", "N_list"], {"qubits_read": ("Q0",), "qubits": ("Q0",)}),
}


def strip(rec, path):
    out = {"meta": {"axis": dict(rec["meta"]["axis"]), "other": dict(rec["meta"]["other"])}, "data": dict(rec["data"])}
    node = out
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return out


def key_paths(rec):
    paths = [("data", k) for k in rec["data"]]
    paths += [("meta", "axis", k) for k in rec["meta"]["axis"]]
    paths += [("meta", "other", k) for k in rec["meta"]["other"]]
    return paths


@pytest.fixture
def records(monkeypatch):
    import orbel.app

    store = {}
    monkeypatch.setattr(orbel.app, "get_data_by_rid", lambda rid: store[rid])
    return store


@pytest.mark.parametrize("name", SIX)
def test_analyze_reads_its_fields(load, records, name):
    mod = load(name)
    full = FIELDS[name]
    records[1] = full
    assert mod.analyze(1) is None
    # Every field the template reads is required; anything else may be missing.
    for path in key_paths(full):
        records[2] = strip(full, path)
        if path == ("meta", "other", "signal") and name in ("S21_template", "S21vsflux_scan", "powershift",
                                                            "opt_delta"):
            assert mod.analyze(2) is None
            continue
        try:
            mod.analyze(2)
        except KeyError as e:
            assert e.args[0] == path[-1]
        else:
            pytest.fail(f"{name}: analyze passed without {path}")


@pytest.mark.parametrize("name", ["allxy_drag", "opt_pipulse"])
@pytest.mark.parametrize("signal, ok", [("population", True), ("iq_avg", True), ("iq", False), ("state", False)])
def test_analyze_keeps_only_known_signals(load, records, name, signal, ok):
    mod = load(name)
    rec = FIELDS[name]
    rec = {"meta": {"axis": rec["meta"]["axis"], "other": dict(rec["meta"]["other"], signal=signal)},
           "data": {signal: np.zeros(2)}}
    records[5] = rec
    if ok:
        assert mod.analyze(5) is None
    else:
        with pytest.raises(IndexError, match="list index out of range"):
            mod.analyze(5)


# --- the MCP tools' defaults, through the simulated server ----------------------------------------

MCP_DEFAULTS = [
    ("S21_template", {"qubits_use": ["Q0", "Q1"], "frequency_start": -40000000.0, "frequency_end": 40000000.0,
                      "sample_num": 101}, {"freq": 101}),
    ("S21vsflux_scan", {"qubits": ["Q0", "Q1"], "qubits_read": ["Q0", "Q1"], "qubits_scan": ["Q0", "Q1"],
                        "freq": [-1e6, 1e6], "read_bias": [0.0, 0.1]}, {"read_bias": 2, "freq": 2}),
    ("powershift", {"qubits": ["Q0", "Q1"], "power": [-20, 0], "freq": [-100000000.0, 100000000.0]},
     {"power": 2, "freq": 2}),
    ("allxy_drag", {"qubits": ["Q0", "Q1"], "lamb": [-0.5, 0.5], "stage": 1, "N_repeat": 1, "pulsePair": [0, 1]},
     {"pulsePair": 2, "lamb": 2}),
    ("opt_pipulse", {"qubits": ["Q0", "Q1"], "stage": 1}, {"N_list": 3, "amp": 101}),
    ("opt_delta", {"qubits": ["Q0", "Q1"], "stage": 1}, {"N_list": 3, "amp": 101}),
]


@pytest.mark.parametrize("name, params, axes", MCP_DEFAULTS)
def test_defaults_end_to_end(load, run, capsys, name, params, axes):
    mod = load(name)
    (result, rid), record = run(mod, **params)
    assert result["rid"] == rid and result["status"] == "finished"
    assert {k: len(v["def"]) for k, v in record["meta"]["axis"].items()} == axes
    points = int(np.prod(list(axes.values())))
    assert len(record["circuits"]) == points and all(isinstance(c, list) and c for c in record["circuits"])
    assert mod.analyze(rid) is None
    assert f"{{'tid': {result['tid']}}}\n" in capsys.readouterr().out


def test_flux_scan_without_frequencies_is_refused_before_any_task(load, run):
    # The MCP tool's defaults leave freq and read_bias None: there is nothing to scan, and the
    # caller is told so before a task exists.
    from orbel.app import s

    before = len(s.lookup())
    with pytest.raises(ValueError, match="^freq: the readout frequency offsets to scan are required, not None$"):
        run(load("S21vsflux_scan"), qubits=["Q0", "Q1"], qubits_read=["Q0", "Q1"], qubits_scan=["Q0", "Q1"],
            freq=None, read_bias=None)
    assert len(s.lookup()) == before
