"""Instrument commands: what `assembly_code` lists and the instruments run in order."""

from __future__ import annotations

from typing import Any


class COMMAND:
    """One instrument command: an address and, for writes, a value."""

    __slots__ = ("address", "value")

    def __init__(self, address: str, value: Any = None):
        self.address = address
        self.value = value

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return self.address == other.address and _same(self.value, other.value)

    __hash__ = None

    def __repr__(self):
        return f"{type(self).__name__}({self.address!r}, {self.value!r})"


def _same(a, b) -> bool:
    if a is b:
        return True
    try:
        return bool(a == b)
    except ValueError:  # arrays
        import numpy as np

        return np.array_equal(a, b)


class WRITE(COMMAND):
    """Set `address` to `value`."""

    __slots__ = ()


class READ(COMMAND):
    """Read `address`; the result comes back under "READ." followed by the address."""

    __slots__ = ()

    def __repr__(self):
        return f"READ({self.address!r})"


class TRIG(COMMAND):
    """Fire a trigger."""

    __slots__ = ()


class SYNC(COMMAND):
    """Wait until every instrument is ready."""

    __slots__ = ()


CommandList = list[COMMAND]
DataMap = dict
RawData = dict
Result = dict
