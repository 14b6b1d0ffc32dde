"""The unitary of an index circuit."""

from __future__ import annotations

import numpy as np

from . import matricies as M

# Instructions that act on no qubit state.
_PASSIVE = {"Delay", "Barrier", "Pulse", "setBias", "Measure", "with"}


def _gate_matrix(gate):
    """(matrix, number of qubits it acts on) of one gate, or None for a passive one."""
    if isinstance(gate, str):
        name, args = gate, ()
    else:
        name, *args = gate
        args = tuple(args)
    if name in _PASSIVE:
        return None
    if name in ("U", "u3"):
        return M.U(*args), 1
    if name == "Rz":
        return M.Rz(*args), 1
    if name == "fSim":
        return M.fSim(*args), 2
    if name == "CZ":
        return M.CZ, 2
    if name in M.NAMED and not args:
        return M.NAMED[name], 1
    raise ValueError(f"seq2mat: unknown gate {gate!r}")


def _targets(target):
    if isinstance(target, tuple):
        return target
    return (target,)


def _embed(m, targets, n):
    """The n-qubit matrix of gate `m` on qubits `targets` (qubit 0 most significant)."""
    k = len(targets)
    if m.shape != (2 ** k, 2 ** k):
        raise ValueError(f"seq2mat: a {m.shape[0]} x {m.shape[1]} gate on {k} qubit(s)")
    if len(set(targets)) != k:
        raise ValueError(f"seq2mat: repeated target in {targets!r}")
    rest = [q for q in range(n) if q not in targets]
    order = list(targets) + rest
    full = np.kron(m, np.eye(2 ** (n - k), dtype=complex))
    # full acts on qubits in `order`; permute its axes back to 0..n-1.
    full = full.reshape([2] * (2 * n))
    perm = [order.index(q) for q in range(n)]
    full = full.transpose(perm + [n + p for p in perm])
    return full.reshape(2 ** n, 2 ** n)


def seq2mat(circuit):
    """The unitary of `circuit`, a list of (gate, target) with integer targets.

    The matrix is 2**n square, n one more than the largest index (at least 1); the empty circuit
    gives the 2 x 2 identity."""
    items = []
    n = 1
    for inst in circuit:
        gate, target = inst[0], inst[1]
        targets = _targets(target)
        for q in targets:
            if not isinstance(q, (int, np.integer)) or q < 0:
                raise ValueError(f"seq2mat: targets are qubit indices, not {q!r}")
            n = max(n, int(q) + 1)
        items.append((gate, tuple(int(q) for q in targets)))
    u = np.eye(2 ** n, dtype=complex)
    for gate, targets in items:
        gm = _gate_matrix(gate)
        if gm is None:
            continue
        m, k = gm
        if k != len(targets):
            raise ValueError(f"seq2mat: gate {gate!r} acts on {k} qubit(s), target is {targets!r}")
        u = _embed(m, targets, n) @ u
    return u
