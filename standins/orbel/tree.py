"""Dotted-key access to a nested-dict configuration tree.

A key is a path of parts joined by "."; the first part names a top-level entry.
A key that holds nothing answers None (a missing key and a stored null read the
same, which is what gate-order flags and optional settings rely on).
"""

from __future__ import annotations

__all__ = ["check_key", "get", "set_value", "delete", "list_keys", "split_pattern"]

_MISSING = object()


def check_key(key) -> str:
    if not isinstance(key, str):
        raise TypeError(f"configuration key must be text, not {type(key).__name__}")
    if not key:
        raise ValueError("configuration key must not be empty")
    return key


def get(tree: dict, key: str):
    """Value at the dotted `key`, or None when the tree holds nothing there."""
    node = tree
    for part in key.split("."):
        if type(node) is not dict:
            return None
        node = node.get(part, _MISSING)
        if node is _MISSING:
            return None
    return node


def set_value(tree: dict, key: str, value) -> None:
    """Store `value` at `key`, making the sections on the way as needed.

    A part of the path that holds a value which is not a section is an error:
    writing through it would silently throw that value away.
    """
    parts = key.split(".")
    node = tree
    for i, part in enumerate(parts[:-1]):
        nxt = node.get(part, _MISSING)
        if nxt is _MISSING or nxt is None:
            nxt = {}
            node[part] = nxt
        elif type(nxt) is not dict:
            where = ".".join(parts[: i + 1])
            raise ValueError(
                f"cannot write {key!r}: {where!r} holds a {type(nxt).__name__}, not a section"
            )
        node = nxt
    node[parts[-1]] = value


def delete(tree: dict, key: str) -> None:
    parts = key.split(".")
    node = tree
    for part in parts[:-1]:
        node = node.get(part, _MISSING) if type(node) is dict else _MISSING
        if node is _MISSING:
            raise KeyError(f"no configuration key {key!r}")
    if type(node) is not dict or parts[-1] not in node:
        raise KeyError(f"no configuration key {key!r}")
    del node[parts[-1]]


def list_keys(tree: dict, namespace: str = ".", keyword: str = "*") -> list:
    """Names directly below `namespace` ("." is the top level).

    keyword "*" lists every name; any other keyword the names that begin with it.
    A namespace that is missing or holds no section lists nothing.
    """
    if not isinstance(namespace, str) or not isinstance(keyword, str):
        raise TypeError("namespace and keyword must be text")
    node = tree if namespace in (".", "") else get(tree, namespace)
    if type(node) is not dict:
        return []
    if keyword == "*":
        return list(node)
    return [k for k in node if k.startswith(keyword)]


def split_pattern(pattern: str):
    """(namespace, keyword) of a listing pattern.

    "*" lists the top level; "Q*" the top-level names beginning with Q;
    "gate.CZ.*" every name below gate.CZ; "gate.CZ.Q1*" those beginning with Q1;
    a pattern without "*" ("Q1.setting") every name below that key.
    """
    if not isinstance(pattern, str):
        raise TypeError(f"key pattern must be text, not {type(pattern).__name__}")
    if not pattern:
        raise ValueError("key pattern must not be empty")
    if not pattern.endswith("*"):
        return pattern, "*"
    head = pattern[:-1]
    if head in ("", "."):
        return ".", "*"
    if head.endswith("."):
        return head[:-1], "*"
    namespace, _, prefix = head.rpartition(".")
    return (namespace or "."), prefix
