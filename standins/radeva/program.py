"""The compiled program and the records it carries.

`RAdevAode` is what the compile loop hands an architecture's `assembly_code`: the waveform
table (channel address to waveform or expression text), the captures by classical bit, the
signal flags of the run and the shot count.  `Signal` is the flag set that says what a run
returns; composite members carry the bits that their results need (`count` and `diag` the
`_count` bit, `population` the `state` bit).
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Any


class Signal(enum.IntFlag):
    """What a run returns.  Test single bits with `signal & X`, composites with
    `signal & X == X`."""

    trace = 1
    iq = 2
    state = 4
    _count = 8
    _avg_trace = 16
    _avg_iq = 32
    _remote = 64
    _diag = 128
    _population = 256

    trace_avg = trace | _avg_trace
    iq_avg = iq | _avg_iq
    count = state | _count
    diag = state | _count | _diag
    population = state | _population

    remote_trace_avg = _remote | trace | _avg_trace
    remote_iq_avg = _remote | iq | _avg_iq
    remote_count = _remote | state | _count
    remote_population = _remote | state | _population
    remote_state = _remote | state

    @classmethod
    def from_name(cls, name: str) -> "Signal":
        """The flags for a signal kind name ("iq_avg", "population", ...)."""
        try:
            return cls[name]
        except KeyError:
            raise ValueError(f"unknown signal kind {name!r}") from None


@dataclass
class Capture:
    """One readout acquisition: which qubit, filed under which classical bit, when it starts
    (seconds), what it returns, its gate parameters, the acquisition channel record that the
    configuration gave (`hardware`) and the time shift of the program (`shift`, seconds)."""

    qubit: Any
    cbit: Any
    time: float
    signal: Any
    params: dict
    hardware: Any = None
    shift: float = 0.0


@dataclass
class ADChannel:
    """An acquisition channel: its name, trigger waveform address, trigger delay (seconds),
    sample rate, trigger clock period (seconds) and the addresses of its commands."""

    name: str = ""
    trigger: str = ""
    triggerDelay: float = 0.0
    sampleRate: float = 1e9
    triggerClockCycle: float = 8e-09
    commandAddresses: Any = ()


@dataclass
class MultADChannel:
    """A readout line as the acquisition sees it: the acquisition channel (`IQ`), the local
    oscillator, the drive channel and the oscillator frequency (hertz)."""

    IQ: Any = None
    LO: Any = None
    DA: Any = None
    lo_freq: float = 0.0


@dataclass
class RAdevAode:
    """A compiled program."""

    waveforms: dict = field(default_factory=dict)
    measures: dict = field(default_factory=dict)
    signal: Signal = Signal.iq_avg
    shots: int = 1024
