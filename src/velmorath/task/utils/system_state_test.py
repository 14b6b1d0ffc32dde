"""Restore command list: a zero waveform for the DDS and Z slots of every Q, C and M element."""
import importlib
import inspect
import os
import sys

import orbel
import orbel.app
import pytest

from velmorath.task.orbel.lib import config, registry
from velmorath.task.utils import system_state

FUNCTIONS = ["query_config", "update_config", "delete_config", "export_config", "clear_config"]


@pytest.fixture
def exporting(monkeypatch):
    """Install an export function that answers the given configuration."""
    def install(data):
        monkeypatch.setattr(registry, "export_config", lambda: data)
    return install


def test_surface():
    assert str(inspect.signature(system_state.init_hardware_state)) == "(shots: int = 1024) -> list"
    assert system_state.Registry is registry.Registry or system_state.Registry.__name__ == "Registry"


@pytest.mark.parametrize(
    "data,expected",
    [
        (
            {"Q0": {"waveform": {"RF": "a", "DDS": "b", "Z": "c"}}, "C1": {"waveform": {"Z": "x"}},
             "M1": {"waveform": {"RF": "y"}}, "measure": {"waveform": {"Z": "m"}}},
            [("Q0.waveform.DDS", "zero()"), ("Q0.waveform.Z", "zero()"), ("C1.waveform.Z", "zero()")],
        ),
        ({"Q0": {"waveform": {"Z": 1, "DDS": 2}}}, [("Q0.waveform.Z", "zero()"), ("Q0.waveform.DDS", "zero()")]),
        (
            {"C12": {"waveform": {"Z": 0}}, "M3": {"waveform": {"DDS": 0}}, "Q_JPA_T0": {"waveform": {"Z": 0}},
             "gate": {"waveform": {"Z": 0}}, "q0": {"waveform": {"Z": 0}}, "": {"waveform": {"Z": 0}}},
            [("C12.waveform.Z", "zero()"), ("M3.waveform.DDS", "zero()"), ("Q_JPA_T0.waveform.Z", "zero()")],
        ),
        ({"Q0": {"probe": 1}, "Q1": {"waveform": {}}, "Q2": {"waveform": {"dds": 0, "z": 0, "RF": 0}}}, []),
        ({"measure": 1, "gate": {}}, []),
        ({}, []),
    ],
    ids=["mixed", "slot order", "first letter only", "no slots", "nothing selected", "empty"],
)
def test_restore_list(exporting, data, expected):
    exporting(data)
    got = system_state.init_hardware_state()
    assert got == expected
    assert all(type(pair) is tuple for pair in got)
    assert system_state.init_hardware_state(shots=1) == expected == system_state.init_hardware_state(7)
    assert system_state.init_hardware_state() is not got


@pytest.mark.parametrize(
    "data",
    [{"Q0": 6.5e9}, {"Q0": {"waveform": "zero()"}}, {"C1": None}],
    ids=["record not a mapping", "waveform not a mapping", "record none"],
)
def test_malformed_records_fail(exporting, data):
    exporting(data)
    name = next(iter(data))
    with pytest.raises(AttributeError, match=f"element '{name}'") as err:
        system_state.init_hardware_state()
    assert isinstance(err.value.__cause__, AttributeError)


@pytest.mark.parametrize(
    "pairs,error,message",
    [
        ([("Q0",)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ([["Q0", {"waveform": {"Z": 0}}, "extra"]], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([None], TypeError, r"^cannot unpack non-iterable NoneType object$"),
    ],
)
def test_export_items_are_unpacked_as_pairs(exporting, odd_items, pairs, error, message):
    exporting(odd_items(pairs))
    with pytest.raises(error, match=message):
        system_state.init_hardware_state()


def test_export_errors_propagate(monkeypatch):
    def down():
        raise ConnectionError("server down")

    monkeypatch.setattr(registry, "export_config", down)
    with pytest.raises(ConnectionError, match="server down"):
        system_state.init_hardware_state()


def test_uses_the_api_installed_at_the_call(exporting):
    exporting({"Q0": {"waveform": {"Z": 0}}})
    first = system_state.init_hardware_state()
    exporting({"Q1": {"waveform": {"DDS": 0}}})
    assert (first, system_state.init_hardware_state()) == ([("Q0.waveform.Z", "zero()")],
                                                           [("Q1.waveform.DDS", "zero()")])


@pytest.fixture
def lab(tmp_path, monkeypatch):
    for var in list(os.environ):
        if var.startswith("ZUZAR_"):
            monkeypatch.delenv(var)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setattr(config, "DEFAULT_CONFIG_PATH", tmp_path / ".zuzar.ini")
    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path / "orbel"))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    defaults = [getattr(registry, "_" + name) for name in FUNCTIONS]
    registry.set_config_api(*defaults)
    yield tmp_path
    with monkeypatch.context() as mp:
        for var in list(os.environ):
            if var.startswith("ZUZAR_"):
                mp.delenv(var)
        importlib.reload(registry)


def test_from_the_parameter_store(lab):
    assert system_state.init_hardware_state() == []  # no store: an empty export
    assert not (lab / "parameters.pkl").exists()
    reg = registry.Registry()
    reg.set("Q0", {"waveform": {"RF": "x", "DDS": "y", "Z": "z"}})
    reg.set("M0", {"waveform": {"RF": "x"}})
    reg.set("C0", {"waveform": {"Z": "z"}})
    reg.set("measure.delay", 1e-6)
    assert system_state.init_hardware_state() == [
        ("Q0.waveform.DDS", "zero()"), ("Q0.waveform.Z", "zero()"), ("C0.waveform.Z", "zero()")]
    # A flat key that begins like an element is taken for one, and its value is no record.
    reg.set("Q0.probe", 6.5e9)
    with pytest.raises(AttributeError, match="registry element 'Q0.probe' holds a float, not a mapping"):
        system_state.init_hardware_state()


def test_from_the_simulated_server(lab, monkeypatch):
    tree = {
        "Q0": {"waveform": {"RF": "zero()", "Z": "zero()", "DDS": "zero()"}},
        "C0": {"waveform": {"Z": "zero()"}},
        "M0": {"waveform": {"RF": "zero()"}},
        "Q_JPA_T0": {"waveform": {"Z": "zero()", "JPAPUMP": "zero()"}},
        "measure": {"all_qubits": ["Q0"]},
    }
    orbel.connect().load(tree)
    monkeypatch.setenv("ZUZAR_API", "velmorath.task.utils.config_api")
    importlib.reload(registry)
    from velmorath.task.utils import config_api

    assert registry.export_config is config_api.export_config
    # What an experiment does: both lists set on the recipe class before the task is built.
    monkeypatch.setattr(orbel.app.Recipe, "before_the_task", [])
    monkeypatch.setattr(orbel.app.Recipe, "after_the_task", [])
    rcp = orbel.app.Recipe("first", shots=1)
    rcp.circuit = lambda ctx, **kw: []
    orbel.app.submit(rcp.export(), block=True)  # the server records its configuration per task
    expected = [("Q0.waveform.Z", "zero()"), ("Q0.waveform.DDS", "zero()"), ("C0.waveform.Z", "zero()"),
                ("Q_JPA_T0.waveform.Z", "zero()")]
    orbel.app.Recipe.before_the_task = system_state.init_hardware_state()
    orbel.app.Recipe.after_the_task = system_state.init_hardware_state()
    assert orbel.app.Recipe.before_the_task == expected == orbel.app.Recipe.after_the_task
    rcp = orbel.app.Recipe("second", shots=1)
    rcp.circuit = lambda ctx, **kw: []
    task = orbel.app.submit(rcp.export(), block=True)
    meta = orbel.app.get_data_by_rid(task.rid)["meta"]
    assert [tuple(p) for p in meta["before_the_task"]] == expected
    assert [tuple(p) for p in meta["after_the_task"]] == expected
    assert not (lab / "parameters.pkl").exists()
