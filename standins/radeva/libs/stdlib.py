"""Helpers for gate libraries."""

from __future__ import annotations

import re

__all__ = ["extract_variable_and_index_if_match"]

_INDEXED = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_]*)\s*\[\s*(-?\d+)\s*\]\s*")


def extract_variable_and_index_if_match(text):
    """The classical bit that a text names: "name[3]" gives ("name", 3); any
    other text gives (text, None)."""
    if not isinstance(text, str):
        raise TypeError(f"a classical bit text is a str, not {type(text).__name__}")
    m = _INDEXED.fullmatch(text)
    if m is None:
        return (text, None)
    return (m.group(1), int(m.group(2)))
