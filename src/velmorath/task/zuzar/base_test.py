"""The in-process command task over a recording command group: the command line it builds, the
task-id record read back from the output, its log lines, and a failed command."""
from __future__ import annotations

import inspect
import logging

import pytest

import velmorath.task.zuzar as package
from velmorath.task.zuzar import base


def test_package_entry():
    assert package.RunTask is base.RunTask
    assert package.RunFunctionTask.__module__ == "velmorath.task.zuzar.base_v2"
    # besides its submodules, the package binds the two task classes and nothing else
    own = sorted(n for n, v in vars(package).items() if not n.startswith("__") and not inspect.ismodule(v))
    assert own == ["RunFunctionTask", "RunTask"]


@pytest.mark.parametrize("call, argv", [
    ((), ["run", "templates/S21_template.py", "-p"]),
    (("t.py", False), ["run", "t.py"]),
    (("t.py", 1, "--x", "k=v"), ["run", "t.py", "-p", "--x", "k=v"]),
    (("t.py", True), ["run", "t.py", "-p"]),
])
def test_command_line(command, call, argv):
    base.RunTask().run_template(*call)
    assert command["argv"] == argv


def test_keywords_follow_positionals_in_call_order(command):
    base.RunTask().run_template("t.py", False, "a=1", sample_num=101, qubits=["Q0", "Q1"], f=40000000.0, n=None)
    assert command["argv"] == ["run", "t.py", "a=1", "sample_num=101", "qubits=['Q0', 'Q1']", "f=40000000.0",
                               "n=None"]


PARSE = "解析tid字典时出错: "
MISSING = "未在输出中找到tid值"


@pytest.mark.parametrize("output, record, warning", [
    ("noise\n{'tid': 123}\nmore", {"tid": 123}, None),
    ("{'tid': 1}\n{'tid': 2}\n", {"tid": 1}, None),
    ("{'tid': 'x', 'n': 1}", {"tid": "x", "n": 1}, None),
    ("{\n'tid': 5}", None, MISSING),
    ('{"tid": 5}', None, MISSING),
    ("{'a': 1} {'tid': 5}", None, PARSE),
    ("{'job': {'tid': 7}}", None, PARSE),
    ("nothing here", None, MISSING),
])
def test_task_id_record(command, caplog, output, record, warning):
    command["output"] = output
    with caplog.at_level(logging.INFO):
        assert base.RunTask().run_template("t.py") == record
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert messages[:2] == [("INFO", "exit_code:0"), ("INFO", "log:" + output)]
    if warning is None:
        assert messages[2:] == [("INFO", "找到的tid字符串: " + str(record)), ("INFO", "解析后的tid字典: " + str(record))]
    elif warning == MISSING:
        assert messages[2:] == [("WARNING", MISSING)]
    else:
        assert messages[-1][0] == "WARNING" and messages[-1][1].startswith(PARSE)


def test_a_failed_command_is_an_error_carrying_its_output(command):
    command["output"] = "{'tid': 9}\nboom"
    command["code"] = 2
    with pytest.raises(RuntimeError) as info:
        base.RunTask().run_template("t.py", False)
    assert "failed with exit code 2" in str(info.value) and str(info.value).endswith("{'tid': 9}\nboom")
    command["code"] = 0
    command["raise"] = KeyError("inside")
    with pytest.raises(RuntimeError) as info:
        base.call_interface("t.py")
    assert isinstance(info.value.__cause__, KeyError)


def test_call_interface(command):
    command["output"] = "{'tid': 42}"
    assert base.call_interface(workflow="t.py", plot=False, qubits=["Q0"]) == 42
    assert command["argv"] == ["run", "t.py", "qubits=['Q0']"]
    command["output"] = "{'a': 'tid', 'b': 1}"
    assert base.call_interface("t.py") is None
    command["output"] = "no record"
    with pytest.raises(LookupError, match="no task id in the output of the workflow t.py"):
        base.call_interface("t.py")


def test_run_entry(command):
    command["output"] = "{'tid': 3}"
    assert base.RunTask().run_entry() == {"tid": 3}
    assert command["argv"] == ["run", "entries/S21.py"]
    base.RunTask().run_entry("e.py", code="c", data="d", api="m", plot=True, no_dependents=True, retry=3,
                             freeze=True, fail_fast=True, veryfy_source_code=False, debug=True, quiet=True)
    assert command["argv"] == ["run", "e.py", "--code", "c", "--data", "d", "--api", "m", "-p", "--no-dependents",
                               "--retry", "3", "--freeze", "--fail-fast", "--no-veryfy-source-code", "--debug",
                               "--quiet"]


def test_text_that_is_no_valid_utf8(command):
    # undecodable file names come back as surrogate escapes: they are text like any other
    command["output"] = "{'tid': 4}"
    assert base.call_interface("\udcff.py", False, path="/lab/\udcff") == 4
    assert command["argv"] == ["run", "\udcff.py", "path=/lab/\udcff"]
    command["output"] = "none"
    with pytest.raises(LookupError, match="no task id in the output of the workflow \udcff.py"):
        base.call_interface("\udcff.py")
