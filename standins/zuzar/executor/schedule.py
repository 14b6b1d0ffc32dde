"""The executor's scheduler: run one workflow, or maintain it with its dependencies.

`maintain` walks the dependencies depth-first and takes them in topological
order (each before whatever needs it), the target last.  A dependency is
checked when it has a `check` and an earlier report: `check()`, then
`check_analyze(report, history)`; when that does not answer "OK" it is
calibrated: `calibrate()`, then `analyze(report, history)`.  The target is
calibrated when `run` is true, else treated like a dependency.  An analysis
that does not end in "OK" raises `CalibrationFailedError`.

Hooks for tests: `calls` records every step as (action, workflow id) with the
action "check" or "calibrate"; `fail(workflow_id, times)` makes the next
`times` calibrations of that workflow raise `CalibrationFailedError`;
`history` holds the last accepted report of each workflow; `reset()` empties
all three.  A line per accepted report is appended to "reports.jsonl" in the
data folder.
"""

from __future__ import annotations

import graphlib
import inspect
import json
import time
from pathlib import Path

from .load import get_dependents
from .storage import Report


class CalibrationFailedError(Exception):
    """A calibration whose analysis did not accept the result."""


calls: list[tuple[str, str]] = []
history: dict[str, Report] = {}
_failures: dict[str, int] = {}


def fail(workflow_id: str, times: int = 1) -> None:
    """Make the next `times` calibrations of `workflow_id` fail."""
    _failures[workflow_id] = _failures.get(workflow_id, 0) + times


def reset() -> None:
    calls.clear()
    history.clear()
    _failures.clear()


def _record(data, report: Report) -> None:
    if data is None:
        return
    folder = Path(data)
    folder.mkdir(parents=True, exist_ok=True)
    line = {"workflow": report.workflow, "state": report.state, "time": time.time(),
            "parameters": {k: repr(v) for k, v in report.parameters.items()}}
    with open(folder / "reports.jsonl", "a", encoding="utf-8") as file:
        file.write(json.dumps(line) + "\n")


async def _maybe_await(value):
    if inspect.isawaitable(value):
        return await value
    return value


async def _calibrate(workflow, data) -> Report:
    key = workflow.__workflow_id__
    calls.append(("calibrate", key))
    if _failures.get(key, 0) > 0:
        _failures[key] -= 1
        raise CalibrationFailedError(f"Calibration of {key} failed (injected)")
    report = Report(workflow=key)
    report.data = await _maybe_await(workflow.calibrate())
    answer = await _maybe_await(workflow.analyze(report, history.get(key)))
    report = answer if isinstance(answer, Report) else report
    if report.state != "OK":
        raise CalibrationFailedError(f"Calibration of {key} failed: state {report.state}")
    history[key] = report
    _record(data, report)
    return report


async def _check(workflow, data) -> bool:
    key = workflow.__workflow_id__
    if not callable(getattr(workflow, "check", None)) or key not in history:
        return False
    calls.append(("check", key))
    report = Report(workflow=key)
    report.data = await _maybe_await(workflow.check())
    report = workflow.check_analyze(report, history.get(key)) or report
    return report.state == "OK"


def _closure(workflow, code, veryfy_source_code) -> list:
    """The workflow and everything it depends on, dependencies first."""
    nodes = {workflow.__workflow_id__: workflow}
    graph: dict[str, list[str]] = {}
    stack = [workflow]
    while stack:
        current = stack.pop()
        key = current.__workflow_id__
        if key in graph:
            continue
        deps = get_dependents(current, code, veryfy_source_code)
        graph[key] = [d.__workflow_id__ for d in deps]
        for dep in deps:
            nodes.setdefault(dep.__workflow_id__, dep)
            stack.append(dep)
    return [nodes[key] for key in graphlib.TopologicalSorter(graph).static_order()]


async def run(workflow, code, data, plot=False, freeze=False):
    """Calibrate `workflow` alone."""
    return await _calibrate(workflow, data)


async def maintain(workflow, code, data, run=False, plot=False, freeze=False, fail_fast=False,
                   veryfy_source_code=True):
    """Bring the dependencies of `workflow` up to date, then the workflow itself."""
    order = _closure(workflow, code, veryfy_source_code)
    report = None
    for step in order:
        target = step.__workflow_id__ == workflow.__workflow_id__
        if target and run:
            report = await _calibrate(step, data)
        elif not await _check(step, data):
            report = await _calibrate(step, data)
    return report


__all__ = ["CalibrationFailedError", "calls", "fail", "history", "maintain", "reset", "run"]
