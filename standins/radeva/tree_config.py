"""The compile loop's own configuration answer over a plain configuration tree.

`TreeConfig(tree)` answers what the compile loop asks a configuration object
(see README.md) from a nested dict laid out like the measurement server's tree
(the demo chip of `orbel.demo_chip`, a task's snapshot, ...):

- `query(key)`: the value at a dotted key, None when the tree holds nothing there;
- `_getGateConfig(name, *qubits)`: the gate record `gate.<name>.<q1>_<q2>...`
  (the reversed pair too, unless the gate's `__order_senstive__` is true),
  its `params` (or the dict under its `default_type`); an uncalibrated gate
  answers type "default" and empty parameters;
- `_getAWGChannel(name, *qubits)`: the waveform key of a logical channel,
  `<element>.waveform.<channel>`, with "readoutLine." resolved through the
  first qubit's `probe` and "coupler." through the couplers the qubits share;
  "RF" without a DDS output answers an I/Q pair;
- `_getADChannel(qubit)`: the qubit's acquisition record (readout line,
  ADC output, sample rate, trigger, local oscillator);
- `_getAllQubitLabels()`: the top-level keys "Q<n>".

Records are the small ones below; an architecture's own configuration answers
its own records and the compile loop reads only the attributes named here.
"""

from __future__ import annotations

import re
from typing import Any, NamedTuple

__all__ = ["TreeConfig", "GateParams", "WaveKey", "IQPair", "ADInfo"]

_MISSING = object()


class GateParams(NamedTuple):
    name: str
    qubits: tuple
    type: str
    params: dict


class WaveKey(NamedTuple):
    """One output: the waveform key written for it."""

    name: str
    index: int = -1


class IQPair(NamedTuple):
    """An I/Q output pair up-converted by a local oscillator of `lo_freq` Hz."""

    lo_freq: float
    I: WaveKey | None
    Q: WaveKey | None


class ADInfo(NamedTuple):
    name: Any
    sampleRate: Any
    trigger: str
    triggerDelay: Any
    lo_freq: Any
    DA: Any


def _get(tree, key: str):
    node = tree
    for part in key.split("."):
        if not isinstance(node, dict) or part not in node:
            return _MISSING
        node = node[part]
    return node


class TreeConfig:
    """Configuration answers from a nested dict (not copied: later changes show)."""

    def __init__(self, tree: dict):
        if not isinstance(tree, dict):
            raise TypeError(f"a configuration tree is a dict, not {type(tree).__name__}")
        self.tree = tree

    def query(self, key):
        if not isinstance(key, str):
            raise TypeError(f"a configuration key is a str, not {type(key).__name__}")
        value = _get(self.tree, key)
        return None if value is _MISSING else value

    def _section(self, name) -> dict:
        section = self.tree.get(name)
        if not isinstance(section, dict):
            raise KeyError(f"no section {name!r} in the configuration")
        return section

    def _getGateConfig(self, name, *qubits, type=None):
        gates = self.tree.get("gate", {})
        record = gates.get(name) if isinstance(gates, dict) else None
        found = None
        if isinstance(record, dict):
            found = record.get("_".join(map(str, qubits)))
            if found is None and len(qubits) > 1 and not record.get("__order_senstive__", True):
                found = record.get("_".join(map(str, reversed(qubits))))
        if not isinstance(found, dict):
            return GateParams(name, tuple(qubits), "default", {})
        kind = type if type is not None else found.get("default_type", "default")
        params = found.get(kind) if isinstance(found.get(kind), dict) else found.get("params")
        if not isinstance(params, dict):
            return GateParams(name, tuple(qubits), "default", {})
        return GateParams(name, tuple(qubits), kind, params)

    def _channel_of(self, section: str, sdict: dict, name: str):
        channel = sdict.get("channel") or {}
        if name == "RF":
            if channel.get("DDS") is not None:
                return WaveKey(f"{section}.waveform.DDS")
            lo = (sdict.get("setting") or {}).get("LO", 0)
            i = WaveKey(f"{section}.waveform.RF.I") if channel.get("I") is not None else None
            q = WaveKey(f"{section}.waveform.RF.Q") if channel.get("Q") is not None else None
            return IQPair(lo, i, q)
        if name == "AD.trigger":
            return WaveKey(f"{section}.waveform.TRIG")
        return WaveKey(f"{section}.waveform.{name}")

    def _getAWGChannel(self, name, *qubits):
        if not qubits:
            raise IndexError(f"channel {name!r} needs at least one qubit")
        sections = [self._section(q) for q in qubits]
        if name.startswith("readoutLine."):
            name = name[len("readoutLine."):]
            section = sections[0]["probe"]
        elif name.startswith("coupler."):
            name = name[len("coupler."):]
            shared = [c for c in sections[0].get("couplers", []) if all(c in s.get("couplers", []) for s in sections[1:])]
            if not shared or len(qubits) < 2:
                raise KeyError(f"qubits {qubits!r} share no coupler")
            section = shared[0]
        else:
            section = qubits[0]
        return self._channel_of(section, self._section(section), name)

    def _getADChannel(self, qubit):
        line = self._section(qubit)["probe"]
        ldict = self._section(line)
        channel = ldict.get("channel") or {}
        setting = ldict.get("setting") or {}
        trigger = f"{line}.waveform.TRIG" if channel.get("TRIG") else ""
        return ADInfo(
            channel.get("ADC"),
            ldict.get("adcsr", 0),
            trigger,
            setting.get("TRIGD", 0),
            setting.get("LO", 0),
            self._getAWGChannel("readoutLine.RF", qubit),
        )

    def _getAllQubitLabels(self):
        return [k for k in self.tree if isinstance(k, str) and re.fullmatch(r"Q\d+", k)]
