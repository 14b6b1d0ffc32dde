"""Fixtures shared by the circuit-builder tests of both chip packages."""
import os

import pytest


class FakeCtx:
    """A compile context over a flat dict of configuration keys.

    Records every key it is asked for; keys in `fail` raise KeyError.  Hashes by
    identity, like the measurement side's context, so each instance is its own
    cache key.
    """

    def __init__(self, tree, fail=()):
        self.tree = dict(tree)
        self.fail = set(fail)
        self.calls = []
        self.read_bias_calls = []

    def query(self, key):
        self.calls.append(key)
        if key in self.fail:
            raise KeyError(key)
        return self.tree.get(key)

    def read_bias(self, couplers, delay=None, **overrides):
        self.read_bias_calls.append((list(couplers), delay, overrides))
        return [("read_bias", tuple(couplers), delay)]


def chain_chip(n_qubits=2, **extra):
    """Qubits Q0..Q(n-1) in a line, coupler Ck joining Qk and Qk+1, and every setting a builder reads."""
    qubits = [f"Q{i}" for i in range(n_qubits)]
    couplers = [f"C{i}" for i in range(n_qubits - 1)]
    tree = {
        "measure.all_qubits": qubits,
        "measure.all_couplers": couplers,
        "measure.reset_meas": ["Q0"],
        "measure.reset_data": [],
        "measure.delaybeforerun": 1e-06,
        "measure.delaybeforeread": 1e-07,
        "measure.delayafterread": 2e-06,
        "measure.edge": 2e-08,
        "measure.qubits_other": [],
        "measure.jpa_on": "OFF",
        "measure.jpa_use": [],
        "measure.duration": 2e-06,
        "measure.rsing_edge_time": 5e-09,
        "measure.ring_up_time": 5e-08,
        "measure.space": 2e-07,
        "measure.buffer": 1e-07,
    }
    for i, q in enumerate(qubits):
        tree[f"{q}.biaslst.idle_bias"] = round(0.01 * (i + 1), 6)
        tree[f"{q}.biaslst.iso_bias"] = round(-0.3 + 0.05 * i, 6)
        tree[f"{q}.biaslst.read_bias"] = 0.0
        tree[f"{q}.biaslst.rest_bias"] = round(0.001 * (i + 1), 6)
        tree[f"{q}.couplers"] = [c for j, c in enumerate(couplers) if i in (j, j + 1)]
    for j, c in enumerate(couplers):
        tree[f"{c}.qubits"] = [qubits[j], qubits[j + 1]]
        tree[f"{c}.biaslst.idle_bias"] = round(0.1 + 0.01 * j, 6)
        tree[f"{c}.biaslst.iso_bias"] = round(0.05 + 0.01 * j, 6)
        tree[f"{c}.biaslst.read_bias"] = round(0.15 + 0.01 * j, 6)
        tree[f"{c}.biaslst.rest_bias"] = round(0.02 + 0.01 * j, 6)
    tree.update(extra)
    return tree


def typed(x):
    """A comparable picture of a circuit that also tells int, float and bool apart."""
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [typed(v) for v in x])
    if isinstance(x, (bool, int, float)):
        return (type(x).__name__, x)
    return x


@pytest.fixture(autouse=True)
def no_options(monkeypatch, tmp_path):
    """Package options at their defaults: no ZUZAR_* variables and no ini file."""
    for var in list(os.environ):
        if var.startswith("ZUZAR_"):
            monkeypatch.delenv(var)
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", str(tmp_path / "absent.ini"))


@pytest.fixture
def kit():
    """The helpers above, for the tests of both packages."""
    import types

    return types.SimpleNamespace(FakeCtx=FakeCtx, chain_chip=chain_chip, typed=typed)
