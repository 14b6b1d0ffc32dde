"""Gate libraries and virtual-Z rules.

A `Library` maps gate names to gate bodies of two kinds:

- logical gates (`lib.gate()`, `lib.gate(name=...)`, `lib.gate(2)`): called as
  `body(target, *args)`, they return an iterator of gate statements
  `(gate, target)` that the compile loop expands again;
- opaque gates (`lib.opaque(name)`): called as `body(ctx, qubits, *args)`, they
  return an iterator of pulse commands `((command, value), target)` that the
  compile loop applies to the compile context one by one, each before it asks
  for the next.

Virtual-Z rules belong to the compiler as a whole, not to one library:
`add_VZ_rule(name, rule)` registers `rule(statement, phaseList) -> (statements,
phaseList)` for every statement of gate `name`.
"""

from __future__ import annotations

from typing import Callable, Iterator, NamedTuple

__all__ = ["GateEntry", "Library", "add_VZ_rule", "get_VZ_rule", "VZ_RULES"]


class GateEntry(NamedTuple):
    """One registration: name, kind ("gate" or "opaque"), qubit count (None for
    opaque gates, which take from their qubits what they need) and body."""

    name: str
    kind: str
    qubits: int | None
    body: Callable


class Library:
    """A gate library: gate names to bodies, in registration order.

    `name in lib`, `lib[name]` (a `GateEntry`), `iter(lib)` (the names, in
    registration order) and `len(lib)` read it. A name is registered once.
    """

    def __init__(self):
        self._entries: dict[str, GateEntry] = {}

    def _register(self, entry: GateEntry):
        if not isinstance(entry.name, str) or not entry.name:
            raise TypeError(f"a gate name is a non-empty text, not {entry.name!r}")
        if entry.name in self._entries:
            raise ValueError(f"gate {entry.name!r} is already registered")
        if not callable(entry.body):
            raise TypeError(f"the body of gate {entry.name!r} is not callable")
        self._entries[entry.name] = entry

    def gate(self, qubits: int = 1, name: str | None = None):
        """Decorator registering a logical gate under `name` (default: the
        function's own name) for `qubits` qubits; answers the function."""
        if isinstance(qubits, bool) or not isinstance(qubits, int) or qubits < 1:
            raise ValueError(f"a gate acts on one qubit or more, not {qubits!r}")

        def register(body):
            self._register(GateEntry(body.__name__ if name is None else name, "gate", qubits, body))
            return body

        return register

    def opaque(self, name: str):
        """Decorator registering a pulse-level gate under `name`; answers the function."""

        def register(body):
            self._register(GateEntry(name, "opaque", None, body))
            return body

        return register

    def __contains__(self, name) -> bool:
        try:
            return name in self._entries
        except TypeError:
            return False

    def __getitem__(self, name) -> GateEntry:
        try:
            return self._entries[name]
        except (KeyError, TypeError):
            raise KeyError(f"gate {name!r} is not in the library") from None

    def get(self, name, default=None):
        try:
            return self._entries.get(name, default)
        except TypeError:
            return default

    def __iter__(self) -> Iterator[str]:
        return iter(list(self._entries))

    def __len__(self) -> int:
        return len(self._entries)

    def __repr__(self) -> str:
        return f"<Library of {len(self._entries)} gates>"


VZ_RULES: dict[str, Callable] = {}


def add_VZ_rule(name: str, rule: Callable):
    """Register `rule(statement, phaseList)` for statements of gate `name`; a
    later registration for the same name replaces the earlier one."""
    if not isinstance(name, str):
        raise TypeError(f"a gate name is a text, not {name!r}")
    if not callable(rule):
        raise TypeError("a virtual-Z rule must be callable")
    VZ_RULES[name] = rule


def get_VZ_rule(name):
    """The rule registered for gate `name`, or None."""
    try:
        return VZ_RULES.get(name)
    except TypeError:
        return None
