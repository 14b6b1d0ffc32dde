"""The compiler's configuration: a tree of dicts read by dotted keys."""

from __future__ import annotations


class Config:
    """A configuration tree; `query("a.b.c")` answers the value there, or None when it is missing."""

    def __init__(self, tree=None):
        self._tree = {} if tree is None else tree

    def query(self, key):
        node = self._tree
        for part in key.split("."):
            if not isinstance(node, dict) or part not in node:
                return None
            node = node[part]
        return node


__all__ = ["Config"]
