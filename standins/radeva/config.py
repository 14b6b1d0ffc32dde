"""Configuration side of the circuit compiler: channel and gate records, the bases of an
architecture's configuration classes, and the small tree functions a server-backed
configuration lays over its answers.

The records are what the compiler receives from an architecture's configuration:

- `AWGChannel(name, size)`: one waveform output, addressed by its waveform key;
- `MultAWGChannel(lo_freq, I=None, Q=None)`: an I/Q pair behind a local oscillator;
- `ADChannel(name, sampleRate, trigger, triggerDelay, triggerClockCycle, commandAddresses)`:
  an acquisition channel;
- `MultADChannel(IQ, LO, DA, lo_freq)`: a qubit's acquisition record (what a capture carries as
  its `hardware`);
- `GateConfig(name, qubits, type, params)`: a gate's calibrated parameter set.
"""

from __future__ import annotations

import abc
from dataclasses import dataclass, field
from typing import Any

__all__ = [
    "ABCCompileConfigMixin",
    "ADChannel",
    "AWGChannel",
    "ConfigProxy",
    "GateConfig",
    "MultADChannel",
    "MultAWGChannel",
    "_flattenDictIter",
    "_foldDict",
    "_query",
    "_update",
]


@dataclass
class AWGChannel:
    name: str
    size: int = -1


@dataclass
class MultAWGChannel:
    lo_freq: float = 0.0
    I: AWGChannel | None = None
    Q: AWGChannel | None = None


@dataclass
class ADChannel:
    name: Any
    sampleRate: float = 1e9
    trigger: str = ""
    triggerDelay: float = 0.0
    triggerClockCycle: float = 8e-9
    commandAddresses: tuple = ()


@dataclass
class MultADChannel:
    IQ: ADChannel | None = None
    LO: Any = None
    DA: AWGChannel | MultAWGChannel | None = None
    lo_freq: float = 0.0


@dataclass
class GateConfig:
    name: str
    qubits: Any
    type: str = "default"
    params: dict = field(default_factory=dict)


class ABCCompileConfigMixin(abc.ABC):
    """What the compiler asks of an architecture's configuration while it compiles."""

    @abc.abstractmethod
    def _getAWGChannel(self, name, *qubits) -> AWGChannel | MultAWGChannel:
        """The output record of channel `name` of `qubits`."""

    @abc.abstractmethod
    def _getADChannel(self, qubit) -> ADChannel | MultADChannel:
        """The acquisition record of `qubit`."""

    @abc.abstractmethod
    def _getGateConfig(self, name, *qubits, type=None) -> GateConfig:
        """The parameter set of gate `name` on `qubits`."""

    @abc.abstractmethod
    def _getAllQubitLabels(self) -> list[str]:
        """The qubit labels of the chip."""


class ConfigProxy:
    """Base of the configuration objects the compiler instantiates (no behaviour of its own)."""


def _flattenDictIter(d: dict, prefix: tuple = ()):
    """(dotted key, leaf value) of every leaf of a nested dict, depth first, in dict order.

    An empty dict below the top is a leaf of its own.
    """
    for key, value in d.items():
        path = (*prefix, str(key))
        if isinstance(value, dict) and value:
            yield from _flattenDictIter(value, path)
        else:
            yield ".".join(path), value


def _query(q: str, dct: dict):
    """The (key relative to `q`, value) entries of the flat buffer `dct` that lie below `q`."""
    head = q + "."
    return [(key[len(head):], value) for key, value in dct.items() if key.startswith(head)]


def _foldDict(items) -> dict:
    """A nested dict from (dotted key, value) pairs; later pairs win."""
    out: dict = {}
    for key, value in items:
        node = out
        parts = key.split(".")
        for part in parts[:-1]:
            nxt = node.get(part)
            if not isinstance(nxt, dict):
                nxt = node[part] = {}
            node = nxt
        node[parts[-1]] = value
    return out


def _update(target: dict, overlay: dict) -> dict:
    """Merge `overlay` into `target` in place, dicts into dicts; answers `target`."""
    for key, value in overlay.items():
        here = target.get(key)
        if isinstance(value, dict) and isinstance(here, dict):
            _update(here, value)
        else:
            target[key] = value
    return target
