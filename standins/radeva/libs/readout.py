"""The readout library: classification methods by name, counts and their diagonal."""

from __future__ import annotations

import numpy as np

_methods: dict = {}


def install_classify_method(name, method):
    """Register `method(data, params)` as the classifier `name`; a later one replaces it."""
    if not callable(method):
        raise TypeError(f"classify method {name!r} must be callable")
    _methods[name] = method


def get_classify_method(name):
    return _methods[name]


def classify_data(data, gate_params_list, avg=False):
    """State codes (2**level) for `data`, whose last axis runs over the entries of
    `gate_params_list`: each column is classified by the method its parameters name under
    "classify" (default "state") with those parameters.  `avg` true averages over the shot
    axis (-2)."""
    data = np.asarray(data)
    out = np.empty(data.shape, dtype=np.int64)
    for i, gate in enumerate(gate_params_list):
        params = gate.get("params", {}) if isinstance(gate, dict) else {}
        method = _methods[params.get("classify", "state") or "state"]
        out[..., i] = method(data[..., i], params)
    if avg:
        return out.mean(axis=-2)
    return out


def count_state(state):
    """Counts of the joint outcomes of a run: state codes of shape (..., shots, cbits) to a
    dict from the tuple of levels of every cbit (in cbit order) to the number of shots."""
    state = np.asarray(state)
    if state.ndim < 2:
        state = state.reshape(-1, 1)
    rows = state.reshape(-1, state.shape[-1])
    levels = np.zeros(rows.shape, dtype=np.int64)
    valid = rows > 0
    levels[valid] = np.log2(rows[valid]).astype(np.int64)
    keys, counts = np.unique(levels, axis=0, return_counts=True)
    return {tuple(int(x) for x in k): int(c) for k, c in zip(keys, counts)}


def count_to_diag(count):
    """The diagonal of the measured density matrix: each joint outcome's share of the shots."""
    total = sum(count.values())
    if total == 0:
        return {}
    return {k: v / total for k, v in count.items()}
