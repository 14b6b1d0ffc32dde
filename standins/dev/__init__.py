"""dev: instrument drivers.

Every module of this package (one file per instrument model) holds a class
`Driver`; all of them share `BaseDriver`: an instrument with named quantities
that are set and read, opened and closed. The drivers here are virtual: they
keep their settings in memory, so a laboratory can be simulated without
hardware.
"""

from __future__ import annotations


class BaseDriver:
    """An instrument at `addr` with named quantities (`quants`: name -> default)."""

    quants: dict = {}

    def __init__(self, addr: str | None = None, timeout: float = 10.0, **kw):
        self.addr = addr
        self.timeout = timeout
        self.options = dict(kw)
        self.is_open = False
        self._values = dict(self.quants)

    def open(self, **kw):
        self.is_open = True
        return self

    def close(self, **kw):
        self.is_open = False

    def _check(self, name: str):
        if name not in self._values:
            raise KeyError(f"{type(self).__module__} has no quantity {name!r}")

    def setValue(self, name: str, value, **kw):
        self._check(name)
        self._values[name] = value
        return value

    def getValue(self, name: str, **kw):
        self._check(name)
        return self._values[name]

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()

    def __repr__(self) -> str:
        return f"<{type(self).__module__}.{type(self).__name__} addr={self.addr!r}>"


__all__ = ["BaseDriver"]
