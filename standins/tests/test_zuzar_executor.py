"""Workflow executor stand-in: template engine, loader, scheduler hooks and the command line."""
from __future__ import annotations

import ast
import asyncio
import graphlib
import sys

import pytest
from click.testing import CliRunner

from zuzar.cli.commands import cli, parse_params
from zuzar.executor import schedule
from zuzar.executor.load import get_entries, load_workflow, make_graph
from zuzar.executor.storage import Report
from zuzar.executor.template import TemplateKeyError, TemplateTypeError, decode_mapping, inject_mapping

TEMPLATE = 'from zuzar import VAR\nqubits = VAR("qubits")\nstage = VAR(\'stage\', 1)\n'
STEP = "def calibrate():\n    return 1\n\ndef analyze(report, history):\n    report.state = 'OK'\n    return report\n"


@pytest.fixture(autouse=True)
def fresh():
    schedule.reset()
    before = set(sys.modules)
    yield
    schedule.reset()
    for name in set(sys.modules) - before:
        if name.startswith("workflows."):
            del sys.modules[name]


def test_template_engine_writes_literals():
    text, h = inject_mapping(TEMPLATE, {"qubits": ("Q0", "Q1"), "stage": 2}, "t.py")
    assert "qubits = ('Q0', 'Q1')" in text and "stage = 2" in text and len(h) == 8
    assert inject_mapping(TEMPLATE, {"qubits": ("Q0", "Q1"), "stage": 2}, "t.py")[1] == h
    assert inject_mapping(TEMPLATE, {"qubits": ["Q0"]}, "t.py")[1] != h
    # text from a caller is a string literal in the generated file, never code
    text, _ = inject_mapping(TEMPLATE, {"qubits": "x'); import os; os.system('echo')  # "}, "t.py")
    assert ast.literal_eval(text.splitlines()[1].split("= ", 1)[1]).startswith("x'); import os")
    with pytest.raises(TemplateKeyError) as info:
        inject_mapping(TEMPLATE, {"nope": 1}, "t.py")
    assert info.value.args[0] == "'nope' is not a parameter of template t.py"
    with pytest.raises(TemplateTypeError):
        inject_mapping(TEMPLATE, {"qubits": object()}, "t.py")
    assert decode_mapping("{'a': 1}") == {"a": 1}


def test_loader_graph_and_entries(tmp_path):
    (tmp_path / "a.py").write_text("def depends():\n    return ['b.py', 'cfg:Q0.f']\n" + STEP)
    (tmp_path / "b.py").write_text(STEP)
    (tmp_path / "e.py").write_text("entries = ['a.py', 'b.py']\n")
    a = load_workflow("a.py", tmp_path)
    assert make_graph(a, {}, tmp_path) == {"a.py": ["b.py", "cfg:Q0.f"]}
    assert [e.__workflow_id__ for e in get_entries(load_workflow("e.py", tmp_path), tmp_path)] == ["a.py", "b.py"]


def test_maintain_order_checks_and_injected_failures(tmp_path):
    (tmp_path / "a.py").write_text("def depends():\n    return ['b.py']\n" + STEP)
    (tmp_path / "b.py").write_text(STEP + "def check():\n    return 1\n\ndef check_analyze(report, history):\n"
                                          "    report.state = 'OK'\n    return report\n")
    a = load_workflow("a.py", tmp_path)
    asyncio.run(schedule.maintain(a, tmp_path, tmp_path / "logs", run=True))
    asyncio.run(schedule.maintain(a, tmp_path, tmp_path / "logs", run=True))
    assert schedule.calls == [("calibrate", "b.py"), ("calibrate", "a.py"), ("check", "b.py"), ("calibrate", "a.py")]
    assert isinstance(schedule.history["a.py"], Report) and schedule.history["a.py"].state == "OK"
    schedule.fail("a.py")
    with pytest.raises(schedule.CalibrationFailedError):
        asyncio.run(schedule.run(a, tmp_path, None))
    asyncio.run(schedule.run(a, tmp_path, None))
    (tmp_path / "c.py").write_text("def depends():\n    return ['d.py']\n" + STEP)
    (tmp_path / "d.py").write_text("def depends():\n    return ['c.py']\n" + STEP)
    with pytest.raises(graphlib.CycleError):
        asyncio.run(schedule.maintain(load_workflow("c.py", tmp_path), tmp_path, None))


def test_command_line_instantiates_and_retries(tmp_path, monkeypatch):
    (tmp_path / "templates").mkdir()
    (tmp_path / "templates" / "x_template.py").write_text(TEMPLATE + "def calibrate():\n    print({'tid': len(qubits)})\n"
                                                          "    return 1\n\ndef analyze(report, history):\n"
                                                          "    report.state = 'OK'\n    return report\n")
    monkeypatch.chdir(tmp_path)
    result = CliRunner().invoke(cli, ["run", "templates/x_template.py", "-p", "qubits=Q0,Q1,Q2"])
    assert result.exit_code == 0 and "{'tid': 3}" in result.output
    [generated] = (tmp_path / "run").glob("x_tmp*.py")
    schedule.fail(f"run/{generated.name}", 1)
    result = CliRunner().invoke(cli, ["run", "templates/x_template.py", "--retry", "2", "qubits=Q0,Q1,Q2"])
    assert result.exit_code == 0 and "Calibration failed, retrying (1/2)" in result.output
    assert parse_params(["a=1", "b=x,", "c=[1]"]) == {"a": 1, "b": ("x",), "c": [1]}
