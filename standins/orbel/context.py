"""Compile context handed to circuit builders, one per task."""

from __future__ import annotations

from . import tree as _tree

__all__ = ["CompileContext"]


class CompileContext:
    """Read-only view of the configuration tree as it stood when the task started.

    `query(key)` answers the value stored at a dotted key (None when the tree
    holds nothing there).  The context hashes by identity: every sweep point of
    one task sees the same context, so builders' per-context caches are shared
    across the points of a task and never across tasks.
    """

    __slots__ = ("_tree", "_memo", "tid", "__weakref__")

    def __init__(self, tree: dict, tid=None):
        self._tree = tree
        self._memo = {}
        self.tid = tid

    def query(self, key):
        try:
            return self._memo[key]
        except KeyError:
            pass
        except TypeError:
            # unhashable key; check_key below gives the clear message
            pass
        _tree.check_key(key)
        value = _tree.get(self._tree, key)
        self._memo[key] = value
        return value

    def read_bias(self, couplers, delay=None, **overrides):
        """Instructions that hold each coupler at its read bias for `delay` seconds.

        For every coupler: its bias goes to the read point (`overrides[coupler]`
        when given, else `<coupler>.biaslst.read_bias`), its qubits wait
        `delay`, and the bias returns to `<coupler>.biaslst.idle_bias`.  The
        edge of the bias steps is `measure.edge`.
        """
        edge = self.query("measure.edge")
        out = []
        for c in couplers:
            pair = self.query(f"{c}.qubits")
            if pair is None:
                raise KeyError(f"coupler {c!r} has no qubits in the configuration")
            target = tuple(pair)
            bias = overrides[c] if c in overrides else self.query(f"{c}.biaslst.read_bias")
            out.append((("setBias", "coupler.Z", bias, edge), target))
            if delay is not None:
                for q in target:
                    out.append((("Delay", delay), q))
            idle = self.query(f"{c}.biaslst.idle_bias")
            out.append((("setBias", "coupler.Z", idle, edge), target))
        return out

    def __repr__(self):
        return f"<CompileContext tid={self.tid}>"
