"""The executor's report record: what one step of a workflow produced and how it was judged."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Any


@dataclass
class Report:
    """One calibration or check of one workflow.

    `state` is "OK" when the step's analysis accepted the result ("Outdated",
    "Failed", "Manual" or "Unknown" otherwise), `parameters` the configuration
    values the step settled (key -> value), `data` what the step's `calibrate`
    or `check` answered."""

    workflow: str = ""
    state: str = "Unknown"
    parameters: dict = field(default_factory=dict)
    data: Any = None
    in_spec: bool = False
    bad_data: bool = False
    checked_time: float = field(default_factory=time.time)

    @property
    def ok(self) -> bool:
        return self.state == "OK"


__all__ = ["Report"]
