"""What workflow templates use of the executor at import: `VAR` and `manual_analysis`."""

from __future__ import annotations

import sys
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any


def VAR(name: str, default=None):
    """Parameter placeholder of a workflow template.

    Answers `default` when it is truthy, else the value under `name` in the
    mapping `input` of the calling module (None when the module has no such
    mapping or it holds no such name). `input` is read at call time, so the
    executor can fill it before the template's body runs."""
    if default:
        return default
    values = sys._getframe(1).f_globals.get("input")
    if isinstance(values, Mapping):
        return values.get(name, None)
    return None


@dataclass(frozen=True)
class ManualAnalysis:
    """The answer of an `analyze` that leaves the judgement to a person."""

    result: Any = None
    message: str = "needs a person's review"
    state: str = "Manual"


def manual_analysis(result=None, message: str = "needs a person's review") -> ManualAnalysis:
    """Mark `result` for review by a person instead of an automatic decision."""
    return ManualAnalysis(result, message)


__all__ = ["ManualAnalysis", "VAR", "manual_analysis"]
