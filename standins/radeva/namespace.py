"""`DictDriver`: an in-memory configuration tree over nested dicts, addressed by dotted keys.

`query` answers the stored objects themselves (no copies) and raises `KeyError` for a key that
holds nothing; `keys` lists the names below a namespace that match a shell-style pattern;
`update_many` writes dotted keys, making the sections on the way; `dct` is the whole tree.
"""

from __future__ import annotations

import fnmatch

__all__ = ["DictDriver"]


class DictDriver:
    def __init__(self, dct: dict | None = None):
        self.dct = {} if dct is None else dct

    def __repr__(self):
        return f"DictDriver({len(self.dct)} top-level keys)"

    def query(self, key: str):
        if not isinstance(key, str):
            raise TypeError(f"configuration key must be text, not {type(key).__name__}")
        node = self.dct
        for part in key.split("."):
            if type(node) is not dict:
                raise KeyError(key)
            try:
                node = node[part]
            except KeyError:
                raise KeyError(key) from None
        return node

    def keys(self, pattern: str = "*") -> list:
        """Names below a namespace: "*", "Q*" (top level), "Q0.*", "gate.CZ.Q1*"."""
        namespace, _, last = pattern.rpartition(".")
        node = self.dct
        if namespace:
            try:
                node = self.query(namespace)
            except KeyError:
                return []
        if type(node) is not dict:
            return []
        return [k for k in node if fnmatch.fnmatchcase(str(k), last or "*")]

    def update(self, key: str, value) -> None:
        parts = key.split(".")
        node = self.dct
        for i, part in enumerate(parts[:-1]):
            nxt = node.get(part)
            if nxt is None:
                nxt = node[part] = {}
            elif type(nxt) is not dict:
                where = ".".join(parts[: i + 1])
                raise ValueError(f"cannot write {key!r}: {where!r} holds a {type(nxt).__name__}, not a section")
            node = nxt
        node[parts[-1]] = value

    def update_many(self, mapping: dict) -> None:
        for key, value in mapping.items():
            self.update(key, value)
