"""Workflow executor stand-in: layouts and neighbours, registry, VAR, option lookup."""

import importlib.util
import os
import sys
import tempfile
import types
from pathlib import Path

import pytest

import zuzar
from waveforms import freeze
from zuzar import VAR, Registry, manual_analysis, set_config_api
from zuzar.cli import config
from zuzar.cli.config import find_config_file, get_config_value
from zuzar.executor import registry
from zuzar.visualization.plot_layout import complete_layout, draw, fill_layout, get_neighbours

os.environ.setdefault("MPLCONFIGDIR", tempfile.mkdtemp(prefix="mpl-"))


# -- layouts --------------------------------------------------------------------------

def lattice():
    """The staggered 3 x 3 lattice (type A) before completion:

        Q0    Q1    Q2
           Q3    Q4    Q5
        Q6    Q7    Q8
    """
    pos = {"Q0": [0, 0], "Q1": [2, 0], "Q2": [4, 0], "Q3": [1, 1], "Q4": [3, 1], "Q5": [5, 1],
           "Q6": [0, 2], "Q7": [2, 2], "Q8": [4, 2]}
    pairs = [("Q0", "Q3"), ("Q1", "Q3"), ("Q1", "Q4"), ("Q2", "Q4"), ("Q2", "Q5"),
             ("Q3", "Q6"), ("Q3", "Q7"), ("Q4", "Q7"), ("Q4", "Q8"), ("Q5", "Q8")]
    return {
        "qubits": {q: {"pos": p, "couplers": [], "feedline": f"T{int(q[1:]) // 3}"} for q, p in pos.items()},
        "couplers": {f"C{i}": {"qubits": list(pair)} for i, pair in enumerate(pairs)},
        "feedlines": {f"T{r}": {"qubits": [f"Q{3 * r + j}" for j in range(3)]} for r in range(3)},
    }


def test_complete_layout_lists_each_qubits_couplers():
    record = lattice()
    done = complete_layout(record)
    assert done["qubits"]["Q3"]["couplers"] == ["C0", "C1", "C5", "C6"]
    assert done["qubits"]["Q0"]["couplers"] == ["C0"]
    assert done["qubits"]["Q8"]["couplers"] == ["C8", "C9"]
    assert record["qubits"]["Q3"]["couplers"] == []  # the argument is left alone
    # every key and value is kept
    assert done["couplers"] == record["couplers"] and done["feedlines"] == record["feedlines"]
    assert done["qubits"]["Q4"]["pos"] == [3, 1] and done["qubits"]["Q4"]["feedline"] == "T1"


def test_complete_layout_of_sparse_and_read_only_records():
    record = {"qubits": {"Q0": {}, "Q1": {"pos": (0, 1, 1), "couplers": ["C9"]}},
              "couplers": {"C0": {"qubits": ("Q0", "Q1")}}, "pads": {}}
    done = complete_layout(freeze(record))
    assert done["qubits"]["Q0"] == {"couplers": ["C0"]}
    assert done["qubits"]["Q1"] == {"pos": (0, 1, 1), "couplers": ["C9", "C0"]}
    assert done["feedlines"] == {} and done["pads"] == {}
    assert complete_layout({}) == {"qubits": {}, "couplers": {}, "feedlines": {}}


@pytest.mark.parametrize(
    "name, distance, kind, inrange, expected",
    [
        ("Q3", 1, "qubit", False, ["Q0", "Q1", "Q6", "Q7"]),
        ("Q4", 1, "qubit", False, ["Q1", "Q2", "Q7", "Q8"]),
        ("Q0", 1, "qubit", False, ["Q3"]),
        ("Q0", 2, "qubit", False, ["Q1", "Q6", "Q7"]),
        ("Q0", 2, "qubit", True, ["Q3", "Q1", "Q6", "Q7"]),
        ("Q0", 3, "qubit", False, ["Q4"]),
        ("Q0", 4, "qubit", False, ["Q2", "Q8"]),
        ("Q0", 9, "qubit", False, []),
        ("Q3", 0, "qubit", True, []),
        ("Q0", 1, "coupler", False, ["C0"]),
        ("Q0", 2, "coupler", False, ["C1", "C5", "C6"]),
        ("Q0", 2, "coupler", True, ["C0", "C1", "C5", "C6"]),
        ("Q3", 1, "C", False, ["C0", "C1", "C5", "C6"]),
        ("C0", 1, "qubit", False, ["Q0", "Q3"]),
        ("C0", 2, "qubit", False, ["Q1", "Q6", "Q7"]),
        ("C0", 1, "coupler", False, ["C1", "C5", "C6"]),
    ],
)
def test_neighbours_in_coupler_steps(name, distance, kind, inrange, expected):
    layout = complete_layout(lattice())
    assert get_neighbours(layout, name, distance, kind, inrange) == expected
    # the same answer from a read-only layout and with inrange by keyword
    assert get_neighbours(freeze(layout), name, distance, kind, inrange=inrange) == expected


def test_neighbours_of_unknown_or_isolated_elements():
    layout = complete_layout(lattice())
    with pytest.raises(KeyError, match="Q99"):
        get_neighbours(layout, "Q99")
    layout["qubits"]["Q9"] = {"couplers": []}
    assert get_neighbours(layout, "Q9", 3, "qubit", True) == []
    assert "Q9" not in get_neighbours(layout, "Q0", 9, "qubit", True)


def test_fill_and_draw(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    layout = complete_layout(lattice())
    filled = fill_layout(layout, {"Q0": {"color": "#55CCBB", "radius": 0.15}, "C0": {"text_color": "w"}, "X": {}})
    assert filled["qubits"]["Q0"]["style"]["color"] == "#55CCBB"
    assert filled["qubits"]["Q1"]["style"]["text"] == "Q1"
    assert filled["couplers"]["C0"]["style"]["text_color"] == "w"
    assert "style" not in layout["qubits"]["Q0"]
    fig, ax = plt.subplots(1, 1)
    try:
        assert draw(filled, ax=ax, origin="upper") is ax
        assert len(ax.patches) == 9 and len(ax.lines) == 10
        assert ax.yaxis_inverted()
        # three-coordinate positions seen through a camera
        layered = {"qubits": {"Q0": {"pos": (0, 0, 0)}, "Q1": {"pos": (0, 0, 1)}},
                   "couplers": {"C0": {"qubits": ["Q0", "Q1"]}}}
        ax2 = draw(fill_layout(complete_layout(layered), {}), ax=fig.add_subplot(2, 1, 2), camera=(-50, -30, 100))
        assert len(ax2.patches) == 2
        fig.savefig(tmp_path / "chip.png")
    finally:
        plt.close(fig)


# -- registry ------------------------------------------------------------------------

@pytest.fixture
def default_api():
    registry.use_default_config_api()
    registry.clear_config()
    yield
    registry.use_default_config_api()
    registry.clear_config()


def test_default_store_is_addressed_by_dotted_keys(default_api):
    reg = Registry()
    reg.update({"Q0.probe": 6.5e9, "C0.qubits": ["Q0", "Q1"], "gate.R.Q0.params.amp": 0.5})
    reg.set("Q1", {"probe": 6.6e9})
    assert reg.get("Q0.probe") == 6.5e9
    assert reg.query("gate.R.Q0") == {"params": {"amp": 0.5}}
    assert list(reg.export()) == ["Q0", "C0", "gate", "Q1"]
    exported = reg.export()
    exported["Q0"]["probe"] = 0
    reg.get("C0.qubits").append("Q9")
    assert reg.get("Q0.probe") == 6.5e9 and reg.get("C0.qubits") == ["Q0", "Q1"]
    for missing in ("Q2", "Q0.drive", "Q0.probe.x", "gate.CZ"):
        with pytest.raises(KeyError):
            reg.get(missing)
        assert reg.get(missing, None) is None
    reg.delete("gate.R.Q0.params.amp")
    reg.delete("nothing.here")
    assert reg.get("gate.R.Q0.params") == {}
    reg.set("Q0.probe.x", 1)  # a value on the way is replaced by a level
    assert reg.get("Q0") == {"probe": {"x": 1}}
    reg.clear()
    assert reg.export() == {}


def test_switching_the_configuration_api(default_api):
    calls = []
    api = (
        lambda name: calls.append(("query", name)) or f"value of {name}",
        lambda updates: calls.append(("update", updates)),
        lambda name: calls.append(("delete", name)),
        lambda: calls.append(("export",)) or {"Q0": {}},
        lambda: calls.append(("clear",)),
    )
    before = Registry()
    assert zuzar.set_config_api is registry.set_config_api
    assert set_config_api(*api) == api
    after = Registry()
    assert after.get("Q0.probe") == "value of Q0.probe"
    after.set("Q0.probe", 1)
    after.update({"a": 1, "b.c": 2})
    after.delete("Q0")
    assert after.export() == {"Q0": {}}
    after.clear()
    assert calls == [("query", "Q0.probe"), ("update", {"Q0.probe": 1}), ("update", {"a": 1, "b.c": 2}),
                     ("delete", "Q0"), ("export",), ("clear",)]
    # an object built before the switch keeps the functions it captured
    before.set("Q5", 5)
    assert len(calls) == 6 and before.get("Q5") == 5
    # four functions: no clear
    assert set_config_api(*api[:4])[4] is None
    with pytest.raises(TypeError):
        Registry().clear()


def test_installing_a_configuration_api_module(default_api, tmp_path, monkeypatch):
    good = tmp_path / "good_api.py"
    good.write_text(
        "store = {}\n"
        "def query_config(name): return store[name]\n"
        "def update_config(params): store.update(params)\n"
        "def delete_config(name): store.pop(name, None)\n"
        "def export_config(): return dict(store)\n"
        "def clear_config(): store.clear()\n"
    )
    (tmp_path / "bad_api.py").write_text("def query_config(name): return 1\ndef update_config(p): pass\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(AttributeError, match="delete_config, export_config, clear_config"):
        registry.use_config_api("bad_api")
    assert registry.query_config is registry._query_config  # nothing was installed
    registry.use_config_api("good_api")
    Registry().set("Q0.probe", 1)
    assert sys.modules["good_api"].store == {"Q0.probe": 1}
    monkeypatch.delitem(sys.modules, "good_api")
    monkeypatch.delitem(sys.modules, "bad_api")


# -- VAR and manual_analysis -----------------------------------------------------------

TEMPLATE = """\
from zuzar import VAR
input = {}
a = VAR('a')
b = VAR('b', default=1)
c = VAR('c', default=0)
d = VAR('d', default=False)
e = VAR('e', default=[])
def later(name, default=None):
    return VAR(name, default)
"""


def _load_template(tmp_path, name="tmpl_mod", body=TEMPLATE):
    path = tmp_path / f"{name}.py"
    path.write_text(body)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_var_reads_the_calling_modules_input(tmp_path):
    m = _load_template(tmp_path)
    assert (m.a, m.b, m.c, m.d, m.e) == (None, 1, None, None, None)
    m.input.update({"a": 7, "b": 8, "c": 9, "e": [1]})
    assert m.later("a") == 7
    assert m.later("b", default=5) == 5  # a truthy default wins
    for falsy in (0, False, [], "", None):
        assert m.later("c", falsy) == 9
    assert m.later("missing") is None
    m.input = {"a": "replaced"}  # looked up at call time
    assert m.later("a") == "replaced"


def test_var_without_an_input_mapping(tmp_path):
    m = _load_template(tmp_path, "tmpl_plain", "from zuzar import VAR\nx = VAR('x')\ny = VAR('y', 3)\n")
    assert (m.x, m.y) == (None, 3)
    assert VAR("anything") is None  # this test module has no `input`


def test_manual_analysis_marks_a_result_for_review():
    answer = manual_analysis({"rid": 3}, "check the fit")
    assert (answer.state, answer.result, answer.message) == ("Manual", {"rid": 3}, "check the fit")
    assert manual_analysis().state == "Manual"


# -- option lookup ---------------------------------------------------------------------

@pytest.fixture
def clean_options(tmp_path, monkeypatch):
    for key in list(os.environ):
        if key.startswith("ZUZAR_"):
            monkeypatch.delenv(key)
    monkeypatch.setattr(config, "DEFAULT_CONFIG_PATH", tmp_path / "home" / ".zuzar.ini")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work


INI = """\
[common]
arch = utils.arch:k40
api =
shots = 12
flag = Yes
data_path = ~/data

[run]
api = utils.config_api
shots = 7
flag = off
"""


@pytest.mark.parametrize(
    "env, args, expected",
    [
        ({}, ("arch",), "utils.arch:k40"),
        ({}, ("arch", str, None, "utils.arch:tavix"), "utils.arch:k40"),
        ({"ZUZAR_ARCH": "utils.arch:k67"}, ("arch",), "utils.arch:k67"),
        ({"ZUZAR_ARCH": ""}, ("arch",), "utils.arch:k40"),
        ({}, ("missing", str, None, "d"), "d"),
        ({}, ("api",), None),  # empty in the file: the default
        ({}, ("api", str, "run"), "utils.config_api"),
        ({"ZUZAR_RUN_API": "env.api"}, ("api", str, "run"), "env.api"),
        ({}, ("api", str, "Run"), None),  # sections are named exactly
        ({"ZUZAR_API": "common.api"}, ("api", str, "Run"), "common.api"),
        ({}, ("arch", str, "run"), "utils.arch:k40"),  # falls back to the common scope
        ({}, ("arch", str, "run", "x"), "x"),  # ...but not past a default
        ({}, ("shots", int), 12),
        ({}, ("shots", int, "run"), 7),
        ({}, ("flag", bool), True),
        ({}, ("flag", bool, "run"), False),  # a false answer stops the lookup
        ({"ZUZAR_FLAG": "1"}, ("flag", bool), True),
        ({}, ("data_path",), Path.home() / "data"),
        ({"ZUZAR_WHERE": "~/x"}, ("where", Path), Path.home() / "x"),
        ({}, ("missing_path", bool, None, "~/kept"), "~/kept"),  # defaults are never converted
    ],
)
def test_get_config_value(clean_options, monkeypatch, env, args, expected):
    (clean_options / "zuzar.ini").write_text(INI)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    assert get_config_value(*args) == expected


def test_config_file_search_order(clean_options, monkeypatch, tmp_path):
    assert find_config_file() is None
    assert get_config_value("arch", default="utils.arch:tavix") == "utils.arch:tavix"
    # the nearest folder above that holds uv.lock
    project = tmp_path / "proj"
    (project / "a" / "b").mkdir(parents=True)
    (project / "uv.lock").write_text("")
    (project / "zuzar.ini").write_text("[common]\narch = from-project\n")
    monkeypatch.chdir(project / "a" / "b")
    assert find_config_file() == project / "zuzar.ini"
    assert get_config_value("arch") == "from-project"
    # one in the working directory comes first
    (project / "a" / "b" / "zuzar.ini").write_text("[common]\narch = local\n")
    assert get_config_value("arch") == "local"
    # the variable names the file even when it does not exist
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", str(tmp_path / "none.ini"))
    assert find_config_file() == tmp_path / "none.ini"
    assert get_config_value("arch", default="dflt") == "dflt"


def test_conversion_errors_propagate(clean_options):
    (clean_options / "zuzar.ini").write_text("[common]\nshots = many\n")
    with pytest.raises(ValueError):
        get_config_value("shots", int)
