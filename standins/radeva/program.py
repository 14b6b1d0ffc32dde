"""The compiled program and the records it carries.

`RAdevAode` is what the compile loop hands an architecture's `assembly_code`: the waveform
table (channel address to waveform or expression text), the captures by classical bit, the
signal flags of the run and the shot count.  `Signal` is the flag set that says what a run
returns; composite members carry the bits that their results need (`count` and `diag` the
`_count` bit, `population` the `state` bit).
"""

from __future__ import annotations

import enum

from .compiler import Program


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


class RAdevAode(Program):
    """A compiled program: the compile loop's `Program`, also built directly from its fields."""

    def __init__(self, waveforms=None, measures=None, signal=Signal.iq_avg, shots=1024, arch=None):
        super().__init__(signal=signal, shots=shots, arch=arch)
        self.waveforms = {} if waveforms is None else waveforms
        self.measures = {} if measures is None else measures
