"""Server configuration API: the registry's five functions over the measurement client `s`."""
import inspect

import orbel
import orbel.app
import pandas as pd
import pytest

from velmorath.task.orbel.lib import registry
from velmorath.task.utils import config_api

FUNCTIONS = ["query_config", "update_config", "delete_config", "export_config", "clear_config"]


class Store:
    def __init__(self, log):
        self.log = log

    def create(self, key, value):
        self.log.append(("ss.create", key, value))

    def clear(self):
        self.log.append(("ss.clear",))


class FakeClient:
    """Records the client calls in order; answers are set per test."""

    def __init__(self, tasks=(7, 3)):
        self.log = []
        self.tasks = pd.DataFrame({"tid": list(tasks), "name": ["t"] * len(tasks)})
        self.answer = object()
        self.tree = {"Q0": {"waveform": {"Z": "zero()"}}}

    def login(self):
        self.log.append(("login",))
        return "session"

    def query(self, key):
        self.log.append(("query", key))
        return self.answer

    def update(self, key, value):
        self.log.append(("update", key, value))

    def delete(self, key):
        self.log.append(("delete", key))
        return "deleted"

    def ss(self):
        self.log.append(("ss",))
        return Store(self.log)

    def lookup(self):
        self.log.append(("lookup",))
        return self.tasks

    def snapshot(self, tid):
        self.log.append(("snapshot", tid))
        return self.tree


@pytest.fixture
def fake(monkeypatch):
    client = FakeClient()
    monkeypatch.setattr(config_api, "s", client)
    return client


def test_surface():
    assert config_api.s is orbel.app.s
    assert {name: str(inspect.signature(getattr(config_api, name))) for name in FUNCTIONS} == {
        "query_config": "(name)",
        "update_config": "(params)",
        "delete_config": "(name)",
        "export_config": "()",
        "clear_config": "()",
    }


@pytest.mark.parametrize(
    "call,log",
    [
        (lambda: config_api.update_config({"Q0.probe": 6.5e9, "Q1": {"probe": 1}}),
         [("login",), ("update", "Q0.probe", 6.5e9), ("ss",), ("ss.create", "Q1", {"probe": 1})]),
        (lambda: config_api.update_config({}), [("login",)]),
        (lambda: config_api.update_config({"Q0.": 1, ".x": 2, "plain": 3}),
         [("login",), ("update", "Q0.", 1), ("update", ".x", 2), ("ss",), ("ss.create", "plain", 3)]),
        (lambda: config_api.delete_config("Q0.probe"), [("login",), ("delete", "Q0.probe")]),
        (lambda: config_api.clear_config(), [("login",), ("ss",), ("ss.clear",)]),
        (lambda: config_api.query_config("Q0.probe"), [("login",), ("query", "Q0.probe")]),
        (lambda: config_api.export_config(), [("login",), ("lookup",), ("snapshot", 7)]),
    ],
)
def test_client_calls(fake, call, log):
    call()
    assert fake.log == log


def test_answers(fake):
    assert config_api.query_config("x") is fake.answer
    assert config_api.export_config() is fake.tree
    assert config_api.delete_config("x") is None
    assert config_api.update_config({"a": 1}) is None
    assert config_api.clear_config() is None
    assert fake.log.count(("login",)) == 5  # every call logs in again, queries included


def test_update_without_items_fails_after_login(fake):
    with pytest.raises(AttributeError):
        config_api.update_config([("Q0.probe", 1)])
    assert fake.log == [("login",)]


@pytest.mark.parametrize(
    "pairs,error,message,written",
    [
        # Each item is unpacked as `key, value`: the pairs before a bad one are written, the bad
        # one stops the loop with the runtime's own unpacking error.
        ([("Q0.probe", 1), ("Q1",)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$",
         [("update", "Q0.probe", 1)]),
        ([["Q0.probe", 1, "extra"]], ValueError, r"^too many values to unpack \(expected 2\)$", []),
        ([5], TypeError, r"^cannot unpack non-iterable int object$", []),
        # A list pair unpacks like a tuple.
        ([["Q0.probe", 2], ["Q1", {}]], None, None, [("update", "Q0.probe", 2), ("ss",), ("ss.create", "Q1", {})]),
    ],
)
def test_update_unpacks_each_item_as_a_pair(fake, odd_items, pairs, error, message, written):
    if error is None:
        config_api.update_config(odd_items(pairs))
    else:
        with pytest.raises(error, match=message):
            config_api.update_config(odd_items(pairs))
    assert fake.log == [("login",)] + written


def test_export_without_a_task(fake):
    fake.tasks = fake.tasks.iloc[0:0]
    with pytest.raises(IndexError) as err:
        config_api.export_config()
    assert str(err.value) == (
        "the measurement server has no task yet, so it has no recorded configuration to export"
    )
    assert fake.log == [("login",), ("lookup",)]


def test_client_errors_propagate(fake, monkeypatch):
    def refuse():
        raise ConnectionError("server down")

    monkeypatch.setattr(fake, "login", refuse)
    for name in FUNCTIONS:
        with pytest.raises(ConnectionError, match="server down"):
            getattr(config_api, name)(*(["k"] if name in ("query_config", "delete_config") else
                                        [{}] if name == "update_config" else []))


def test_registry_set_routes_by_dot(fake, monkeypatch):
    monkeypatch.setattr(registry, "update_config", config_api.update_config)
    reg = registry.Registry()
    reg.set("Q0.probe", 1)
    reg.set("Q1", {"probe": 2})
    assert fake.log == [("login",), ("update", "Q0.probe", 1), ("login",), ("ss",), ("ss.create", "Q1", {"probe": 2})]


# -- against the simulated measurement server --------------------------------------------------


@pytest.fixture
def server(tmp_path, monkeypatch):
    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path / "orbel"))
    monkeypatch.chdir(tmp_path)
    for name in FUNCTIONS:
        monkeypatch.setattr(registry, name, getattr(config_api, name))
    orbel.connect().load({"Q0": {"probe": 6.5e9, "waveform": {"Z": "zero()"}}})


def run_task():
    rcp = orbel.app.Recipe("probe", shots=1)
    rcp.circuit = lambda ctx, **kw: []
    return orbel.app.submit(rcp.export(), block=True)


def test_registry_on_the_simulated_server(server, tmp_path):
    reg = registry.Registry()
    reg.set("Q0.probe", 6.6e9)
    reg.set("Q9", {"probe": 7e9})
    reg.update({"Q9.drive": 1, "C0": {"qubits": ["Q0", "Q9"]}})
    assert reg.get("Q0.probe") == 6.6e9
    assert reg.query("Q9") == {"probe": 7e9, "drive": 1}
    reg.delete("Q9.drive")
    assert reg.query("Q9") == {"probe": 7e9}
    # The export is the configuration recorded for the newest task.
    with pytest.raises(IndexError, match="no task yet"):
        reg.export()
    run_task()
    assert reg.export() == {"Q0": {"probe": 6.6e9, "waveform": {"Z": "zero()"}}, "Q9": {"probe": 7e9},
                            "C0": {"qubits": ["Q0", "Q9"]}}
    assert reg.snapshot().query("C0.qubits") == ["Q0", "Q9"]
    reg.clear()
    assert orbel.connect().snapshot() == {}
    assert not (tmp_path / "parameters.pkl").exists()
