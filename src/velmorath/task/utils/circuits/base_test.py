"""Registry-based circuit helpers, in both of their module paths."""
import importlib
import inspect
import warnings

import numpy as np
import pytest

PATHS = ["velmorath.task.utils.circuits.base", "velmorath.task.utils.circuits_k52b.base"]


class FakeRegistry:
    """A registry over a nested dict; records its calls."""

    def __init__(self, tree):
        self.tree = tree
        self.calls = []

    def export(self):
        self.calls.append("export")
        return self.tree

    def get(self, key):
        self.calls.append(key)
        node = self.tree
        for part in key.split("."):
            node = node[part]
        return node


class FakeConfig:
    """A configuration object with `get(key)` over flat dotted keys."""

    def __init__(self, values):
        self.values = values

    def get(self, key):
        return self.values[key]


@pytest.fixture(params=PATHS)
def base(request, monkeypatch):
    module = importlib.import_module(request.param)
    chip = {"Q0": {}, "Q1": {}, "Q_JPA_T0": {}, "C0": {"qubits": ["Q0", "Q1"]}, "M0": {}, "gate": {}}
    monkeypatch.setattr(module, "reg", FakeRegistry(chip))
    return module


def test_surface():
    import zuzar

    first, second = (importlib.import_module(p) for p in PATHS)
    for module in (first, second):
        assert [n for n in vars(module) if not n.startswith("_")] == [
            "Registry", "get_config_value", "np", "reg", "create_circuit", "get_all_qubits", "get_all_couplers",
            "solve_decoupling_frequency", "get_sorted_pairs"]
        assert module.Registry is zuzar.Registry
        assert isinstance(module.reg, zuzar.Registry)
        assert str(inspect.signature(module.create_circuit)) == (
            "(biases: dict[str, float] = {}, pre_delay=0.0, all_qubits=None, all_couplers=None)")
        assert str(inspect.signature(module.get_sorted_pairs)) == "(cfg, pairs_or_couplers)"
        assert str(inspect.signature(module.solve_decoupling_frequency)) == "(w1, w2, k)"
        assert module.create_circuit.__module__ == module.__name__
    assert first.reg is not second.reg
    assert first.create_circuit is not second.create_circuit


HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


def test_create_circuit_from_the_registry(base):
    assert base.create_circuit() == [
        *HEAD,
        (("Delay", -0.1), "Q0"), (("Delay", -0.1), "Q1"), (("Delay", -0.1), "Q_JPA_T0"),
        (("setBias", "Z", 0), "Q0"), (("setBias", "Z", 0), "Q1"), (("setBias", "Z", 0), "Q_JPA_T0"),
        (("setBias", "coupler.Z", 0), ("Q0", "Q1")),
        (("Delay", 0.1), "Q0"), (("Delay", 0.1), "Q1"), (("Delay", 0.1), "Q_JPA_T0"),
    ]


def test_create_circuit_with_biases_and_lists(base, monkeypatch):
    monkeypatch.setenv("ZUZAR_ARCH", "utils.arch:k67")
    got = base.create_circuit({"Q1": 0.1, "C0": 0.3}, 1.0, ["Q0", "Q1"], ["C0"])
    assert got == [
        ("!path", "~/workflows"), ("!arch", "utils.arch:k67"), ("!import", "utils.libs.u3", "lib"),
        (("Delay", -0.1), "Q0"), (("Delay", -0.1), "Q1"),
        (("setBias", "Z", 0), "Q0"), (("setBias", "Z", 0.1), "Q1"),
        (("setBias", "coupler.Z", 0.3), ("Q0", "Q1")),
        (("Delay", 0.1 + 1.0), "Q0"), (("Delay", 0.1 + 1.0), "Q1"),
    ]
    assert base.reg.calls == ["C0.qubits"]


def test_create_circuit_edges(base):
    assert base.create_circuit(all_qubits=[], all_couplers=[]) == HEAD
    assert base.reg.calls == []
    # a one-pass iterator is spent by the first walk
    assert base.create_circuit(all_qubits=iter(["Q0"]), all_couplers=[]) == [*HEAD, (("Delay", -0.1), "Q0")]
    with pytest.raises(AttributeError):
        base.create_circuit(None, all_qubits=["Q0"], all_couplers=[])
    with pytest.raises(TypeError):
        base.create_circuit(pre_delay="1", all_qubits=["Q0"], all_couplers=[])


def test_element_lists(base):
    assert base.get_all_qubits() == ["Q0", "Q1", "Q_JPA_T0"]
    assert base.get_all_couplers() == ["C0"]
    assert base.reg.calls == ["export", "export"]


@pytest.mark.parametrize("w1, w2, k, want", [
    (4e9, 5e9, 1.0, 5e9),
    (5e9, 4e9, 1.0, 5e9),
    (5e9, 5e9, 0, 5e9),
    (3e9, 4e9, 0, np.sqrt((9e18 + 16e18) / 2)),
    (5e9, 5e9, 1, 5e9),
    (4600693505.848355, 4600693505.848355, 1.0, 4600693505.848355),  # rounding takes the radicand below 0
])
def test_decoupling_frequency(base, w1, w2, k, want):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = base.solve_decoupling_frequency(w1, w2, k)
    assert got == pytest.approx(want, rel=1e-12)


def test_decoupling_frequency_of_arrays(base):
    w1 = np.array([4e9, 5e9, 6e9])
    got = base.solve_decoupling_frequency(w1, 5e9, 1.0)
    assert got == pytest.approx([5e9, 5e9, 6e9], rel=1e-12)
    assert not np.isnan(got).any()


@pytest.mark.parametrize("w1, w2, k, want", [
    # whole hertz: the fourth powers pass 2**63
    (4_000_000_000, 5_000_000_000, 1, 5e9),
    (5_000_000_000, 5_000_000_000, 0, 5e9),
    (np.int64(4_000_000_000), np.uint64(5_000_000_000), np.int32(1), 5e9),
    (np.array([4_000_000_000, 6_000_000_000]), 5_000_000_000, 1, [5e9, 6e9]),
    (4, 5, True, 5.0),
])
def test_decoupling_frequency_of_whole_numbers(base, w1, w2, k, want):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = base.solve_decoupling_frequency(w1, w2, k)
    assert got == pytest.approx(want, rel=1e-12)
    assert np.asarray(got).dtype == np.float64


def test_decoupling_frequency_keeps_float_results_exact(base):
    """Real inputs go through unchanged: the same value as the formula in plain floats."""
    w1, w2, k = 4.123e9, 5.321e9, 0.37
    eta = k**2 - 1
    s = 2 * w1**2 + eta * w1**2 + 2 * w2**2 + eta * w2**2
    a = np.sqrt((-2 * w1**2 - eta * w1**2 - 2 * w2**2 - eta * w2**2)**2
                - 8 * (2 * w1**2 * w2**2 + 2 * eta * w1**2 * w2**2))
    got = base.solve_decoupling_frequency(w1, w2, k)
    assert got == 0.5 * np.sqrt(s + a) and type(got) is np.float64
    single = base.solve_decoupling_frequency(np.float32(4.0), np.float32(5.0), np.float32(1.0))
    assert single == 5.0 and single.dtype == np.float32


def test_decoupling_frequency_matches_the_closed_form(base):
    rng = np.random.default_rng(7)
    w1, w2, k = rng.uniform(4e9, 6e9, 50), rng.uniform(4e9, 6e9, 50), rng.uniform(0, 3, 50)
    s = (1 + k**2) * (w1**2 + w2**2)
    want = 0.5 * np.sqrt(s + np.sqrt(s**2 - 16 * k**2 * w1**2 * w2**2))
    assert base.solve_decoupling_frequency(w1, w2, k) == pytest.approx(want, rel=1e-9)


CFG = {
    "gate.CZ": {"Q2_Q1": {}, "Q3_Q10": {}},
    "gate.R.Q1.params.frequency": 4.5e9,
    "gate.R.Q2.params.frequency": 4.5e9,
    "gate.R.Q3.params.frequency": 4.4e9,
    "gate.R.Q10.params.frequency": 4.6e9,
    "C7.qubits": ["Q3", "Q10"],
    "Q1.couplers": ["C0", "C4"],
    "Q2.couplers": ["C4", "C9"],
}


def test_sorted_pairs(base):
    rows, qubits, couplers = base.get_sorted_pairs(FakeConfig(CFG), [("Q1", "Q2"), "C7", ["Q1", "Q3"]])
    assert rows == [
        ("C4", "Q1", "Q2", "Q2", "Q1", 4.5e9, 4.5e9),  # equal frequencies: the first is higher
        ("C7", "Q10", "Q3", "Q3", "Q10", 4.6e9, 4.4e9),
        (None, "Q1", "Q3", None, None, 4.5e9, 4.4e9),  # no coupler lookup possible: no coupler
    ]
    assert qubits == ["Q1", "Q2", "Q3", "Q10"]
    assert couplers == [None, "C4", "C7"]


def test_sorted_pairs_coupler_lookup_lets_interrupts_through(base):
    class Interrupting(FakeConfig):
        def get(self, key):
            if key.endswith(".couplers"):
                raise KeyboardInterrupt
            return super().get(key)

    with pytest.raises(KeyboardInterrupt):
        base.get_sorted_pairs(Interrupting(CFG), [("Q1", "Q2")])


@pytest.mark.parametrize("items, values, error", [
    ([("Q1", "Q2", "Q3")], {}, ValueError),
    ([("Q1",)], {}, ValueError),
    (["C8"], {"C8.qubits": ["Q1"]}, ValueError),
    ([5], {}, TypeError),
    ([("Q1", "Q2")], {"gate.R.Q2.params.frequency": None}, TypeError),
    ([("Q1", "Q2")], {"gate.CZ": None}, TypeError),
    ([("Q1", "X")], {"gate.R.X.params.frequency": 1.0}, ValueError),  # "X" has no number to sort by
])
def test_sorted_pairs_failures(base, items, values, error):
    with pytest.raises(error):
        base.get_sorted_pairs(FakeConfig({**CFG, **values}), items)
