"""The workflow-executor front-end end to end: a workflow tree in a temporary folder whose templates
run this repository's S21 and Rabi experiment templates on the simulated measurement server.

Both roads are driven: the tool functions (through `call_interface` and the executor's command run
in-process, answering the task id printed by the experiment) and the direct-run task (through the
front-end's own `run`, with the workflow tree's configuration API installed in the executor).
"""
from __future__ import annotations

import graphlib
import sys
from pathlib import Path

import pytest
from loguru import logger

ROOT = Path(__file__).resolve().parents[1]
WORKFLOWS = ROOT / "standins" / "workflows"

# A template of the workflow tree around one experiment template of the repository: the executor
# fills the VAR(...) calls, `calibrate` hands the values to the experiment module (a sweep, which
# the command line reads back as a tuple, as an array) and runs it, `analyze` reads the stored
# record back.
WRAPPER = '''"""{name} as a workflow of the executor."""
import numpy as np
from zuzar import VAR
from velmorath.task.orbel.templates import {module} as experiment

{assignments}
PARAMETERS = {names!r}
__timeout__ = experiment.__timeout__


def depends():
    return {depends!r}


def calibrate():
    for name in PARAMETERS:
        value = globals()[name]
        setattr(experiment, name, np.array(value) if isinstance(value, tuple) else value)
    return experiment.calibrate()


def analyze(report, history):
    result, rid = report.data
    experiment.analyze(rid)
    report.state = "OK"
    report.parameters = {{"rid": rid}}
    return report
'''

READOUT_CHECK = '''"""The readout line answers: a step every experiment depends on."""


def calibrate():
    return True


def analyze(report, history):
    report.state = "OK"
    return report


def check():
    return True


def check_analyze(report, history):
    report.state = "OK"
    return report
'''


def wrapper(name, module, names, depends=()):
    assignments = "\n".join(f'{n} = VAR("{n}")' for n in names)
    return WRAPPER.format(name=name, module=module, assignments=assignments, names=tuple(names),
                          depends=list(depends))


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """The workflow tree, as the working directory, with the simulated lab's data kept beside it."""
    import orbel.app
    from zuzar.executor import registry, schedule

    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path / "orbel-data"))
    root = tmp_path / "tree"
    (root / "templates").mkdir(parents=True)
    (root / "checks").mkdir()
    (root / "templates" / "S21_template.py").write_text(
        wrapper("S21 scan", "S21_template", ["qubits_use", "frequency_start", "frequency_end", "sample_num"],
                ["checks/readout.py"]))
    (root / "templates" / "rabi_in_group.py").write_text(
        wrapper("Rabi", "rabi_in_group", ["qubits", "drive_amp", "width"], ["checks/readout.py", "cfg:Q0.probe"]))
    (root / "checks" / "readout.py").write_text(READOUT_CHECK)
    monkeypatch.chdir(root)
    monkeypatch.setattr(sys, "path", [str(WORKFLOWS)] + list(sys.path))
    for attr in ("before_the_task", "after_the_task"):
        monkeypatch.setattr(orbel.app.Recipe, attr, getattr(orbel.app.Recipe, attr))
    saved_api = (registry.query_config, registry.update_config, registry.delete_config, registry.export_config,
                 registry.clear_config)
    schedule.reset()
    yield root
    registry.set_config_api(*saved_api)
    schedule.reset()


@pytest.fixture
def log_lines():
    lines = []
    sink = logger.add(lambda message: lines.append((message.record["level"].name, message.record["message"])),
                      level="INFO")
    yield lines
    logger.remove(sink)


def test_tool_functions_run_the_templates_and_answer_the_task_id(tree, monkeypatch):
    from zuzar.executor import schedule

    import importlib

    import velmorath.task.zuzar.tools as tools

    for name in ("rabi", "s21"):
        module = importlib.import_module(f"velmorath.task.zuzar.tools.{name}")
        monkeypatch.setattr(module, "TEMPLATES_DIR", str(tree / "templates"))
    from zuzar import Registry

    Registry().set("Q0.probe", "M0")

    tid = tools.s21(["Q0"], -2e6, 2e6, 5, plot=False)
    assert isinstance(tid, int)
    tid_rabi = tools.rabi(["Q0"], drive_amp=[0.0, 0.1, 0.25], plot=False)
    assert isinstance(tid_rabi, int) and tid_rabi != tid

    generated = sorted(p.relative_to(tree).as_posix() for p in (tree / "run").glob("*.py"))
    assert [g.split("_tmp")[0] for g in generated] == ["run/S21", "run/rabi_in_group"]
    # the values reached the generated files as literals, the sweep unchanged
    rabi_text = next((tree / "run").glob("rabi_in_group_tmp*.py")).read_text()
    assert "drive_amp = (0.0, 0.1, 0.25)" in rabi_text and "width = 3e-08" in rabi_text
    # dependencies first, then the experiment; the readout check is checked, not recalibrated, later
    steps = [(action, key.split("_tmp")[0]) for action, key in schedule.calls]
    assert steps == [("calibrate", "checks/readout.py"), ("calibrate", "run/S21"),
                     ("check", "checks/readout.py"), ("calibrate", "cfg:Q0.probe"),
                     ("calibrate", "run/rabi_in_group")]
    # the same instantiation again writes no new file
    assert isinstance(tools.s21(["Q0"], -2e6, 2e6, 5, plot=False), int)
    assert len(list((tree / "run").glob("S21_tmp*.py"))) == 1


def test_a_failed_command_is_an_error_with_its_output(tree, monkeypatch):
    import importlib

    s21_module = importlib.import_module("velmorath.task.zuzar.tools.s21")
    monkeypatch.setattr(s21_module, "TEMPLATES_DIR", str(tree / "templates"))
    # a qubit the demo chip does not have: the experiment fails
    with pytest.raises(RuntimeError, match="failed with exit code 1") as info:
        s21_module.s21(["Q999"], -2e6, 2e6, 5, plot=False)
    assert "run" in str(info.value)


# A template that prints, logs through loguru and then fails, as an experiment on a bad day does.
FAILING = '''"""Prints its points, logs why it stops, fails."""
from loguru import logger
from zuzar import VAR

qubits = VAR("qubits")
lines = VAR("lines")
width = VAR("width")


def calibrate():
    for n in range(lines):
        print(f"point {n} of {qubits}".ljust(width, "."))
    logger.error("the readout of {} answered nothing", qubits)
    raise ValueError(f"no readout for {qubits}")


def analyze(report, history):
    return report
'''


@pytest.mark.parametrize("lines, width", [(3, 0), (5000, 0), (2, 100000)])
def test_a_failed_command_carries_what_it_printed_logged_and_raised(tree, lines, width):
    from velmorath.task.zuzar import base

    (tree / "templates" / "failing.py").write_text(FAILING)
    with pytest.raises(RuntimeError) as info:
        base.call_interface(str(tree / "templates" / "failing.py"), False, qubits=["Q7"], lines=lines,
                            width=width)
    head, tail = str(info.value).split(":\n", 1)
    assert head.endswith("failed with exit code 1")
    assert isinstance(info.value.__cause__, ValueError)
    told = tail.split("\n")
    # what it printed, then what it logged (loguru writes past the captured output), then why it ended
    assert told[-2:] == ["ERROR: the readout of ['Q7'] answered nothing", "ValueError: no readout for ['Q7']"]
    if lines == 3:
        assert told[:3] == ["point 0 of ['Q7']", "point 1 of ['Q7']", "point 2 of ['Q7']"]
    elif width == 0:
        assert told[0] == f"[{lines + 2 - 40} earlier lines left out]" and len(told) == 41
        assert told[-3] == f"point {lines - 1} of ['Q7']"
    else:
        assert tail.startswith("[...]....") and len(tail) == 4005  # the end of an endless line


def test_a_command_that_fails_before_it_prints_says_why(tree):
    from velmorath.task.zuzar import base

    missing = tree / "templates" / "missing.py"
    with pytest.raises(RuntimeError) as info:
        base.call_interface(str(missing), False, qubits=["Q0"])
    assert str(info.value).endswith(f"FileNotFoundError: [Errno 2] No such file or directory: '{missing}'")


def test_direct_run_installs_the_tree_api_and_maintains_dependencies(tree, monkeypatch, log_lines):
    from zuzar.executor import registry, schedule

    from velmorath.task.zuzar import base_v2

    monkeypatch.setattr(base_v2, "WORK_DIR", str(tree))
    answer = base_v2.RunFunctionTask().run_template("templates/S21_template.py", False, qubits_use=["Q0"],
                                                    frequency_start=-1e6, frequency_end=1e6, sample_num=3)
    assert answer is None
    tid = base_v2.call_interface("templates/S21_template.py", False, qubits_use=["Q0"], frequency_start=-1e6,
                                 frequency_end=1e6, sample_num=3)
    assert isinstance(tid, int)
    # the configuration API of the workflow tree answers from the simulated server
    assert registry.query_config.__module__.endswith("config_api")
    assert [action for action, _ in schedule.calls] == ["calibrate", "calibrate", "check", "calibrate"]
    assert (tree / "tmp" / "maintain_logs" / "reports.jsonl").exists()
    cmd = [m for level, m in log_lines if m.startswith("[CMD]: run templates/S21_template.py")]
    assert cmd == [f"[CMD]: run templates/S21_template.py --code {tree} --data {tree}/tmp/maintain_logs"
                   " --api utils.config_api --retry 1"] * 2


def test_failed_calibrations_are_retried_and_logged(tree, log_lines):
    import asyncio

    from zuzar.executor import schedule

    from velmorath.task.zuzar.run import run

    schedule.fail("checks/readout.py", 2)
    asyncio.run(run("templates/S21_template.py", str(tree), None, None, False, "", 3, "", True, True,
                    "qubits_use=['Q0']", "frequency_start=-1e6", "frequency_end=1e6", "sample_num=3"))
    warnings = [m for level, m in log_lines if level == "WARNING"]
    assert warnings == ["Calibration failed, retrying (1/3)", "Calibration failed, retrying (2/3)"]
    assert [a for a, _ in schedule.calls] == ["calibrate"] * 4  # two failures, then the check and the scan

    schedule.reset()
    schedule.fail("checks/readout.py", 2)
    with pytest.raises(schedule.CalibrationFailedError):
        asyncio.run(run("templates/S21_template.py", str(tree), None, None, False, "", 2, "", True, True,
                        "qubits_use=['Q0']", "frequency_start=-1e6", "frequency_end=1e6", "sample_num=3"))


def test_a_dependency_cycle_stops_the_run_before_anything_runs(tree, log_lines):
    import asyncio

    from zuzar.executor import schedule

    from velmorath.task.zuzar.run import run

    body = 'def depends():\n    return ["{}"]\n\ndef calibrate():\n    return 1\n\ndef analyze(r, h):\n    return r\n'
    (tree / "a.py").write_text(body.format("b.py"))
    (tree / "b.py").write_text(body.format("a.py"))
    with pytest.raises(graphlib.CycleError):
        asyncio.run(run("a.py", str(tree), None, None, False, "", 1, "", True))
    errors = [m for level, m in log_lines if level == "ERROR"]
    assert errors[0].startswith("Workflow a.py has a circular dependency: ('nodes are in a cycle'")
    assert schedule.calls == []
