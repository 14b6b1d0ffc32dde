"""The direct-run task over a recording `run`: the fixed argument list, the plot flag, extras and
keyword options in order, the code folder of the import, and what propagates."""
from __future__ import annotations

import asyncio
import os

import numpy as np
import pytest

from velmorath.task.zuzar import base_v2


@pytest.fixture
def runs(monkeypatch):
    got = []

    async def run(*args, **kwargs):
        got.append((args, kwargs))

    monkeypatch.setattr(base_v2, "run", run)
    return got


def fixed(work, plot):
    return (work, os.path.join(work, "tmp/maintain_logs"), "utils.config_api", plot, "", 1, "", True, True)


def test_default_call(runs):
    assert base_v2.RunFunctionTask().run_template() is None
    [(args, kwargs)] = runs
    assert args == ("templates/S21_template.py",) + fixed(base_v2.WORK_DIR, True) and kwargs == {}
    assert type(args[4]) is bool


@pytest.mark.parametrize("plot, passed", [(None, False), (0, False), ("no", True), (2, True), ([], False)])
def test_plot_flag(runs, plot, passed):
    base_v2.RunFunctionTask().run_template("w.py", plot)
    assert runs[0][0][4] is passed


def test_extras_and_keywords_follow_in_order(runs):
    base_v2.RunFunctionTask().run_template("w.py", False, "stage=1", qubits=["Q0", "Q1"], delay=0.5, retry=3)
    assert runs[0][0][10:] == ("stage=1", "qubits=['Q0', 'Q1']", "delay=0.5", "retry=3")
    assert runs[0][0][6] == 1  # a keyword named like an option changes no option


def test_option_texts_of_text_that_is_no_valid_utf8(runs):
    # undecodable file names come back as surrogate escapes: they are text like any other
    base_v2.RunFunctionTask().run_template("w.py", False, path="/lab/\udcff")
    assert runs[0][0][10:] == ("path=/lab/\udcff",)


def test_code_folder_is_fixed_at_import_until_reassigned(runs, monkeypatch, tmp_path):
    before = base_v2.WORK_DIR
    monkeypatch.chdir(tmp_path)
    base_v2.RunFunctionTask().run_template("w.py")
    assert runs[-1][0][1] == before
    monkeypatch.setattr(base_v2, "WORK_DIR", "/lab/code")
    base_v2.call_interface("w.py", None)
    assert runs[-1][0][1:5] == ("/lab/code", "/lab/code/tmp/maintain_logs", "utils.config_api", False)


def test_failures_propagate(runs):
    with pytest.raises(ValueError):
        base_v2.RunFunctionTask().run_template("w.py", np.array([1, 2]))
    assert runs == []

    async def inside():
        base_v2.RunFunctionTask().run_template("w.py")

    with pytest.raises(RuntimeError, match="cannot be called from a running event loop"):
        asyncio.run(inside())
    assert runs == []


def test_option_texts_are_checked_by_the_run(monkeypatch, tmp_path):
    # the real run (with the workflow tree's configuration API) refuses a bad option text before it
    # loads anything
    import sys
    from pathlib import Path

    from zuzar.executor import registry

    workflows = Path(__file__).resolve().parents[4] / "standins" / "workflows"
    monkeypatch.setattr(sys, "path", [str(workflows)] + sys.path)
    for name in ("query_config", "update_config", "delete_config", "export_config", "clear_config"):
        monkeypatch.setattr(registry, name, getattr(registry, name))
    monkeypatch.setattr(base_v2, "WORK_DIR", str(tmp_path))
    with pytest.raises(ValueError, match="Invalid argument format: empty=. Expected format is key=value."):
        base_v2.call_interface("w.py", False, empty="")
    with pytest.raises(TypeError):
        base_v2.call_interface("w.py", False, 5)


def test_call_interface_answers_the_task_id_the_run_printed(monkeypatch, capsys):
    printed = {"text": ""}

    async def run(*args):
        print(printed["text"])
        if "boom" in printed["text"]:
            raise KeyError("boom")

    monkeypatch.setattr(base_v2, "run", run)
    import sys

    stdout = sys.stdout
    printed["text"] = "{'tid': 1}\nnoise {'tid': 2, 'n': 3}"
    assert base_v2.call_interface("w.py") == 2
    assert capsys.readouterr().out == printed["text"] + "\n"  # the output still reaches the console
    printed["text"] = "nothing"
    assert base_v2.call_interface("w.py") is None
    printed["text"] = "{'tid': 5} boom"
    with pytest.raises(KeyError):
        base_v2.call_interface("w.py")
    assert sys.stdout is stdout


def test_overlapping_calls_keep_their_own_task_ids_and_restore_the_stream(monkeypatch):
    import sys
    import threading

    # A starts, B starts, A ends, B ends: the calls overlap without nesting.
    a_started, b_started, a_done = threading.Event(), threading.Event(), threading.Event()

    async def run(workflow, *args):
        if workflow == "a.py":
            print("{'tid': 1}")
            a_started.set()
            b_started.wait()
        else:
            a_started.wait()
            print("{'tid': 2}")
            b_started.set()
            a_done.wait()

    monkeypatch.setattr(base_v2, "run", run)
    stream = sys.stdout
    answers = {}

    def call(workflow, then=None):
        answers[workflow] = base_v2.call_interface(workflow)
        if then:
            then.set()

    threads = [threading.Thread(target=call, args=("a.py", a_done)), threading.Thread(target=call, args=("b.py",))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == {"a.py": 1, "b.py": 2}
    assert sys.stdout is stream  # nothing of later output is kept anywhere


@pytest.mark.parametrize("use", [lambda tee: tee.write("x"), lambda tee: tee.flush])
def test_a_tee_made_without_init_refuses_plainly(use):
    with pytest.raises(AttributeError, match="target"):
        use(base_v2._Tee.__new__(base_v2._Tee))


def test_a_tee_copies():
    import copy
    import io

    stream = io.StringIO()
    copied = copy.copy(base_v2._Tee(stream))
    assert copied.target is stream and copied.getvalue() == ""


def test_a_write_the_stream_refuses_is_not_kept(monkeypatch):
    import sys

    async def run(*args):
        print("{'tid': 3}")
        with pytest.raises(TypeError):
            sys.stdout.write(5)

    monkeypatch.setattr(base_v2, "run", run)
    assert base_v2.call_interface("w.py") == 3
