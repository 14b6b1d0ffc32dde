"""What the lab remembers between points, bounded by the bytes it holds.

Every table of remembered values (envelope rows, tone plans, evolution maps, readout dips) is a
`Remembered`: a least-recently-used table that counts the bytes of its keys and values and drops
the oldest entries once it holds more than its budget.  A value larger than a quarter of the
budget is computed and answered but not kept.  So a process that runs any number of calls, long
pulses or short, keeps at most the sum of the budgets, whatever it ran.
"""

from __future__ import annotations

import sys
import threading
import weakref
from collections import OrderedDict

import numpy as np

__all__ = ["Remembered", "size_of", "tables"]

_TABLES: "weakref.WeakSet" = weakref.WeakSet()


_SCALARS = frozenset([bool, int, float, complex, type(None), np.float64, np.complex128, np.int64])


def size_of(value, depth: int = 4) -> int:
    """About the bytes `value` holds: arrays by their data, text and bytes by their length,
    tuples, lists and dictionaries by their items, `depth` levels down (below that a container
    counts as a small one: what deep keys hold is shared with the plans they come from)."""
    kind = type(value)
    if kind in _SCALARS:
        return 32
    if kind is tuple or kind is list:
        total = 56 + 8 * len(value)
        if depth > 0:
            for x in value:
                total += 32 if type(x) in _SCALARS else size_of(x, depth - 1)
        return total
    if isinstance(value, np.ndarray):
        return value.nbytes + 112
    if isinstance(value, (bytes, str)):
        return len(value) + 49
    if isinstance(value, dict):
        if depth <= 0:
            return 64 + 100 * len(value)
        return 64 + sum([size_of(k, depth - 1) + size_of(v, depth - 1) + 16 for k, v in value.items()])
    if isinstance(value, (tuple, list)):
        return size_of(tuple(value), depth)
    return sys.getsizeof(value)


class Remembered:
    """A table bounded by bytes: `get(key)` (None when absent), `put(key, value)` (answers the
    value), `len`, `clear()`, `nbytes` (what the table holds now) and `budget`."""

    def __init__(self, name: str, budget: int):
        self.name = name
        self.budget = int(budget)
        self.nbytes = 0
        self._items: OrderedDict = OrderedDict()
        self._lock = threading.Lock()
        _TABLES.add(self)

    def __len__(self) -> int:
        return len(self._items)

    def get(self, key, default=None):
        with self._lock:
            got = self._items.get(key)
            if got is None:
                return default
            self._items.move_to_end(key)
            return got[0]

    def put(self, key, value):
        size = size_of(key) + size_of(value) + 64
        if size > self.budget // 4:
            return value
        with self._lock:
            old = self._items.pop(key, None)
            if old is not None:
                self.nbytes -= old[1]
            self._items[key] = (value, size)
            self.nbytes += size
            while self.nbytes > self.budget and self._items:
                _, (_, dropped) = self._items.popitem(last=False)
                self.nbytes -= dropped
        return value

    def clear(self) -> None:
        with self._lock:
            self._items.clear()
            self.nbytes = 0


def tables() -> dict:
    """{name: (bytes held, budget)} of every bounded table of this process."""
    return {t.name: (t.nbytes, t.budget) for t in _TABLES}
