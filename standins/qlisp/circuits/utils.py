"""Qubit mapping of index circuits."""

from __future__ import annotations


def _map_target(target, mapping):
    if isinstance(target, tuple):
        return tuple(mapping.get(q, q) for q in target)
    return mapping.get(target, target)


def mapping_qubits(circuit, mapping):
    """A new circuit with every target index found in `mapping` replaced by its qubit name.

    Instructions keep their order and any items after the target; targets not in the mapping stay."""
    out = []
    for inst in circuit:
        gate, target, *rest = inst
        out.append((gate, _map_target(target, mapping), *rest))
    return out


__all__ = ["mapping_qubits"]
