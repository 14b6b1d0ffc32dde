"""Helpers around waveforms."""

from __future__ import annotations

from collections.abc import Mapping, Set
from types import MappingProxyType


def freeze(x):
    """An immutable copy of a nested structure.

    Mappings become read-only mappings (`MappingProxyType`) of frozen values,
    lists and tuples become tuples (named tuples keep their type), sets become
    frozensets; anything else (numbers, texts, waveforms, ...) is kept as it is.
    """
    if isinstance(x, Mapping):
        return MappingProxyType({k: freeze(v) for k, v in x.items()})
    if isinstance(x, tuple) and hasattr(type(x), "_fields"):
        return type(x)(*(freeze(v) for v in x))
    if isinstance(x, (list, tuple)):
        return tuple(freeze(v) for v in x)
    if isinstance(x, Set):
        return frozenset(freeze(v) for v in x)
    return x


__all__ = ["freeze"]
