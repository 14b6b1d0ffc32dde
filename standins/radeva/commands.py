"""Instrument commands of a compiled program: an address and a value."""

from __future__ import annotations


class COMMAND:
    """One command of a compiled program: `address` (dotted text) and `value`."""

    def __init__(self, address, value):
        self.address = address
        self.value = value

    def __repr__(self):
        return f"{type(self).__name__}({self.address!r}, {self.value!r})"


class WRITE(COMMAND):
    pass


class READ(COMMAND):
    pass


__all__ = ["COMMAND", "READ", "WRITE"]
