"""The run driver over a recording executor: option parsing, folders, the configuration API, the
branches of an attempt, entries with and without fail-fast, retries and the cycle check."""
from __future__ import annotations

import asyncio
import graphlib
import os
import sys
import types
from pathlib import Path

import pytest
from loguru import logger

from velmorath.task.zuzar import run as driver


@pytest.mark.parametrize("text, expected", [
    ("42", 42), ("[1, 2]", [1, 2]), ("'Q0'", "Q0"), ("Q0", "Q0"), ("1,2", (1, 2)), ("Q0,Q1", ("Q0", "Q1")),
    ("Q0,1", ("Q0", 1)), ("Q0,", ("Q0",)), (",", ("",)), ("a,,b", ("a", "", "b")), ("Q0, Q1", ("Q0", " Q1")),
    ("1.5e9", 1.5e9), ("None", None), ("__import__('os')", "__import__('os')"),
])
def test_option_values(text, expected):
    assert driver.parse_dynamic_option_value(text) == expected


@pytest.mark.parametrize("value, error, message", [
    # what `"," not in value` and `value.split(",")` raise for values that are no text
    (5, TypeError, "argument of type 'int' is not iterable"),
    (None, TypeError, "argument of type 'NoneType' is not iterable"),
    (b"1,2", TypeError, "a bytes-like object is required, not 'str'"),
    (["a", ","], AttributeError, "'list' object has no attribute 'split'"),
])
def test_option_values_that_are_no_text(value, error, message):
    with pytest.raises(error) as info:
        driver.parse_dynamic_option_value(value)
    assert type(info.value) is error and str(info.value) == message


def test_options():
    assert driver.parse_dynamic_options(["x=1", "y=a,b", "my-key=z", "x=1=2"]) == {
        "x": "1=2", "y": ("a", "b"), "my-key": "z"}
    assert driver.parse_dynamic_options(["x=1", "x=2"]) == {"x": 2}
    assert driver.parse_dynamic_options([]) == {}
    for bad in ["x=", "-x=1", "1x=2", "x"]:
        with pytest.raises(ValueError) as info:
            driver.parse_dynamic_options(["ok=1", bad, "never"])
        assert str(info.value) == f"Invalid argument format: {bad}. Expected format is key=value."
    with pytest.raises(TypeError):
        driver.parse_dynamic_options([3])


class Executor:
    """Stands for the executor's loader and scheduler; records what the driver asks of it."""

    def __init__(self, monkeypatch, entries=(), fail=None):
        self.calls = []
        self.entries = list(entries)
        self.fail = dict(fail or {})  # target id -> list of exceptions to raise, in turn
        for name in ("load_workflow", "make_graph", "get_entries", "maintain_workflow", "run_workflow",
                     "set_config_api"):
            monkeypatch.setattr(driver, name, getattr(self, name))

    def load_workflow(self, workflow, code, veryfy_source_code):
        self.calls.append(("load", workflow, code, veryfy_source_code))
        wf = types.SimpleNamespace(__workflow_id__="wf.py")
        if self.entries:
            wf.entries = self.entries
        return wf

    def make_graph(self, workflow, graph, code, veryfy_source_code=True):
        graph.update(getattr(self, "graph", {}))
        return graph

    def get_entries(self, workflow, code, veryfy_source_code):
        return [types.SimpleNamespace(__workflow_id__=e) for e in self.entries]

    async def _step(self, kind, target, kwargs):
        self.calls.append((kind, target.__workflow_id__, kwargs))
        pending = self.fail.get(target.__workflow_id__)
        if pending:
            raise pending.pop(0)

    async def maintain_workflow(self, target, code, data, **kwargs):
        await self._step("maintain", target, kwargs)

    async def run_workflow(self, target, code, data, **kwargs):
        await self._step("run", target, kwargs)

    def set_config_api(self, *fns):
        self.calls.append(("api", [f.__name__ for f in fns]))


@pytest.fixture
def lines():
    got = []
    sink = logger.add(lambda m: got.append((m.record["level"].name, m.record["message"])), level="INFO")
    yield got
    logger.remove(sink)


def go(*args, **kwargs):
    return asyncio.run(driver.run(*args, **kwargs))


FAILED = driver.CalibrationFailedError


def test_log_line_folders_and_options(monkeypatch, tmp_path, lines, capsys):
    ex = Executor(monkeypatch)
    monkeypatch.chdir(tmp_path)
    assert go("wf.py", None, None, None, True, False, 1, True, False, True, "q=Q0,Q1", extra=1) is None
    assert lines[0] == ("INFO", "[CMD]: run wf.py --code None --data None --api None --plot --retry 1 --freeze ")
    load = ex.calls[0]
    assert load == ("load", ("wf.py", {"q": ("Q0", "Q1")}), tmp_path, True)
    assert "('wf.py', {'q': ('Q0', 'Q1')})" in capsys.readouterr().out.replace("\n", "")
    assert ex.calls[1] == ("maintain", "wf.py", {"run": True, "plot": True, "freeze": True, "fail_fast": False,
                                                  "veryfy_source_code": True})

    ex.calls.clear()
    monkeypatch.setenv("HOME", str(tmp_path))
    go("wf.py", "~/code", None, None, False, True, 1, False, False, False)
    assert ex.calls[0] == ("load", "wf.py", tmp_path / "code", False)
    assert ex.calls[1] == ("run", "wf.py", {"plot": False, "freeze": False})
    assert capsys.readouterr().out == ""


def test_configuration_api(monkeypatch, tmp_path):
    ex = Executor(monkeypatch)
    names = ["query_config", "update_config", "delete_config", "export_config", "clear_config"]
    api = types.ModuleType("fake_api_mod")
    for n in names:
        setattr(api, n, types.FunctionType((lambda: None).__code__, {}, n))
    monkeypatch.setitem(sys.modules, "fake_api_mod", api)
    go("wf.py", tmp_path, None, "fake_api_mod", False, True, 1, False, False)
    assert ex.calls[0] == ("api", names)
    del api.clear_config
    ex.calls.clear()
    with pytest.raises(AttributeError):
        go("wf.py", tmp_path, None, "fake_api_mod", False, True, 1, False, False)
    assert ex.calls == []


API_MODULE = """
def query_config(key): return key
def update_config(updates): pass
def delete_config(key): pass
def export_config(): return {}
def clear_config(): pass
"""


@pytest.mark.parametrize("code", ["tree", None, "~/tree"])
def test_the_configuration_api_is_found_in_the_code_folder(monkeypatch, tmp_path, code):
    # the workflow tree is the code folder: its configuration API module is found there even when
    # nothing has put the folder on the module search path before
    ex = Executor(monkeypatch)
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "tree_api_mod.py").write_text(API_MODULE)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tree if code is None else tmp_path)
    monkeypatch.setattr(sys, "path", [p for p in sys.path if p not in ("", str(tree))])
    monkeypatch.delitem(sys.modules, "tree_api_mod", raising=False)
    go("wf.py", code, None, "tree_api_mod", False, True, 1, False, False)
    assert ex.calls[0] == ("api", ["query_config", "update_config", "delete_config", "export_config",
                                   "clear_config"])
    assert sys.path[0] == str(tree)
    go("wf.py", code, None, "tree_api_mod", False, True, 1, False, False)
    assert sys.path.count(str(tree)) == 1  # put there once


def test_retries(monkeypatch, tmp_path, lines):
    ex = Executor(monkeypatch, fail={"wf.py": [FAILED("one"), FAILED("two"), FAILED("three")]})
    with pytest.raises(FAILED, match="three"):
        go("wf.py", tmp_path, None, None, False, False, 3, False, False)
    assert [m for level, m in lines if level == "WARNING"] == [
        "Calibration failed, retrying (1/3)", "Calibration failed, retrying (2/3)"]

    lines.clear()
    ex.fail = {"wf.py": [FAILED("once")]}
    with pytest.raises(FAILED):
        go("wf.py", tmp_path, None, None, False, False, 1, False, False)
    assert [m for level, m in lines if level == "WARNING"] == []

    ex.fail = {"wf.py": [KeyError("other")]}
    ex.calls.clear()
    with pytest.raises(KeyError):
        go("wf.py", tmp_path, None, None, False, False, 3, False, False)
    assert len([c for c in ex.calls if c[0] == "maintain"]) == 1

    # no attempt would load and check the workflow and report success without running it
    ex.calls.clear()
    for retry in (0, -1):
        with pytest.raises(ValueError, match=f"retry must be at least 1, got {retry}"):
            go("wf.py", tmp_path, None, None, False, False, retry, False, False)
    assert ex.calls == []


@pytest.mark.parametrize("fail_fast, ran", [(False, ["e1", "e2", "e3"]), (True, ["e1", "e2"])])
def test_entries(monkeypatch, tmp_path, fail_fast, ran):
    ex = Executor(monkeypatch, entries=["e1", "e2", "e3"], fail={"e2": [KeyError("second")], "e3": [KeyError("third")]})
    with pytest.raises(KeyError, match="second"):
        go("wf.py", tmp_path, None, None, False, True, 1, False, fail_fast)
    assert [c[1] for c in ex.calls if c[0] == "run"] == ran


def test_entries_retried_as_a_whole(monkeypatch, tmp_path):
    ex = Executor(monkeypatch, entries=["e1", "e2"], fail={"e1": [FAILED("first")]})
    go("wf.py", tmp_path, None, None, False, False, 2, False, False)
    assert [c[1] for c in ex.calls if c[0] == "maintain"] == ["e1", "e2", "e1", "e2"]


def test_cycle(monkeypatch, tmp_path, lines):
    ex = Executor(monkeypatch)
    ex.graph = {"wf.py": ["b.py"], "b.py": ["wf.py"]}
    with pytest.raises(graphlib.CycleError):
        go("wf.py", tmp_path, None, None, False, False, 1, False, False)
    assert [m for level, m in lines if level == "ERROR"][0].startswith(
        "Workflow wf.py has a circular dependency: ('nodes are in a cycle', [")
    assert [c for c in ex.calls if c[0] != "load"] == []


def test_text_that_is_no_valid_utf8(monkeypatch, tmp_path, lines):
    # undecodable file names come back as surrogate escapes: they are text like any other
    for args in (["\udcff"], "\udcff"):
        with pytest.raises(ValueError) as info:
            driver.parse_dynamic_options(args)
        assert str(info.value) == "Invalid argument format: \udcff. Expected format is key=value."
    ex = Executor(monkeypatch)
    ex.graph = {"wf.py": ["\udcff.py"], "\udcff.py": ["wf.py"]}
    with pytest.raises(graphlib.CycleError):
        go("\udcff.py", "/lab/\udcff", None, None, False, False, 1, False, False)
    assert lines[0] == ("INFO", "[CMD]: run \udcff.py --code /lab/\udcff --data None --api None --retry 1")
    with pytest.raises(graphlib.CycleError):
        driver.check_toplogy(types.SimpleNamespace(__workflow_id__="\udcff.py"), tmp_path)

    class Shown(int):
        def __repr__(self):
            return "\udcff"

    with pytest.raises(ValueError, match="retry must be at least 1, got \udcff"):
        go("wf.py", tmp_path, None, None, False, False, Shown(0), False, False)
    assert [m for level, m in lines if level == "ERROR" and m.startswith("Workflow")][-1].startswith(
        "Workflow \udcff.py has a circular dependency: ('nodes are in a cycle'")


def test_an_entries_read_that_fails_is_no_absence(monkeypatch, tmp_path):
    class Broken:
        __workflow_id__ = "wf.py"

        @property
        def entries(self):
            raise KeyError("entries unreadable")

    ex = Executor(monkeypatch)
    monkeypatch.setattr(driver, "load_workflow", lambda *args, **kwargs: Broken())
    with pytest.raises(KeyError, match="entries unreadable"):
        go("wf.py", tmp_path, None, None, False, True, 1, False, False)
    assert [c for c in ex.calls if c[0] in ("run", "maintain")] == []
