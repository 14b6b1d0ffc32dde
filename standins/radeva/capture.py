"""The readout capture record that the measurement gate hands the compiler."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

__all__ = ["Capture"]


@dataclass(eq=False)
class Capture:
    """An acquisition of `qubit`'s readout into the classical bit `cbit`.

    The five positional fields come from the gate; `hardware` (the acquisition
    channel record of the qubit) and `shift` (seconds) are filled in by the
    compile loop when it files the capture.
    """

    qubit: Any
    cbit: Any
    time: float
    signal: Any
    params: dict
    hardware: Any = None
    shift: float = 0.0

    def __iter__(self):
        # unpacks as the five fields the gate gave
        return iter((self.qubit, self.cbit, self.time, self.signal, self.params))
