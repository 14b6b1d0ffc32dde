"""Nested maps as one level of dot-joined keys."""

from collections.abc import Mapping


def flattenDictIter(d, prefix=""):
    """Yield (key, leaf) for every leaf of the nested map `d`, keys joined with ".".

    Only maps are walked into: a tuple (an I/Q pair), an array or a list is one leaf.  A map
    under a key that ends a read address (such as a channel's count table under ".Counts") is
    a leaf too, so the count table of a channel arrives whole."""
    for k, v in d.items():
        key = f"{prefix}.{k}" if prefix else k
        if isinstance(v, Mapping) and v and not str(k).endswith("Counts"):
            yield from flattenDictIter(v, key)
        else:
            yield key, v
