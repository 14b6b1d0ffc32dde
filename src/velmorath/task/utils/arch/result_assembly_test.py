"""The single-trigger result assembly (the data module of tavix, k40, k52b and k67): decoding,
per-bit ordering, result keys by signal flags, remote counts, the default classifier and the
whole road from raw data to the result record."""
import importlib
import math
from unittest import mock

import numpy as np
import pytest

import radeva.libs.readout as readout
from radeva.base import Signal

ARCHS = ["tavix", "k40", "k52b", "k67"]


def data_module(arch):
    return importlib.import_module(f"velmorath.task.utils.arch.{arch}.data")


@pytest.fixture(params=ARCHS)
def mod(request):
    return data_module(request.param)


def entry(ch, i, **params):
    return (f"READ.{ch}", i, 5e7, dict(params), 0.0, 0.0, 1e-06)


def test_module_surface(mod, surface):
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == [
        "time", "cast", "np", "Capture", "RAdevAode", "Signal", "COMMAND", "READ", "SYNC", "TRIG", "WRITE",
        "CommandList", "DataMap", "RawData", "Result", "classify_data", "count_state", "count_to_diag",
        "install_classify_method", "flattenDictIter", "default_classify", "_sort_cbits", "_sort_data",
        "_process_classify", "_get_classify_func", "_sort_remote_count_data", "assembly_data"]
    s = surface(mod)
    assert s["default_classify"] == ("function", "(data, params)", "\n    默认的分类方法\n    ")
    assert s["assembly_data"][1] == "(raw_data: dict, dataMap: dict) -> dict"


def test_import_registers_the_state_classifier(monkeypatch, subprocess_env):
    import subprocess
    import sys

    script = (
        "import importlib, radeva.libs.readout as r\n"
        "calls = []\n"
        "r.install_classify_method = lambda *a: calls.append(a)\n"
        "mods = [importlib.import_module(f'velmorath.task.utils.arch.{a}.data') for a in ('tavix', 'tavix2', 'k40', 'k67', 'k52b')]\n"
        "assert calls == [('state', m.default_classify) for m in mods], calls\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, env=subprocess_env)


# -- the default classifier ------------------------------------------------------------------------

@pytest.mark.parametrize("value, params, state", [
    (1 + 0j, {}, 2),
    (0j, {}, 1),
    (-0.5 + 0j, {}, 1),
    (1j, {"phi": math.pi / 2}, 2),
    (-1j, {"phi": math.pi / 2}, 1),
    (1j, {}, 1),
    (0.6 + 0j, {"threshold": 0.5}, 2),
    (0.5 + 0j, {"threshold": 0.5}, 1),
    (complex(math.nan, 0), {}, 1),
    (1 + 0j, {"other": 3}, 2),
])
def test_default_classify_single_values_and_arrays(mod, value, params, state):
    assert mod.default_classify(value, params) == state
    arr = np.full((3, 2), value, dtype=complex)
    out = mod.default_classify(arr, params)
    assert out.shape == (3, 2) and out.dtype.kind == "i" and (out == state).all()


def test_default_classify_matches_the_formula_on_strided_arrays(mod):
    rng = np.random.default_rng(1)
    data = (rng.normal(size=(50, 7)) + 1j * rng.normal(size=(50, 7)))[:, ::2]
    data[0, 0] = complex(math.nan, 1)
    params = {"phi": 0.7, "threshold": -0.1}
    expected = 1 + ((data * np.exp(-1j * 0.7)).real > -0.1)
    assert np.array_equal(mod.default_classify(data, params), expected)
    assert np.array_equal(mod.default_classify(data.real, params), 1 + ((data.real * np.exp(-1j * 0.7)).real > -0.1))


@pytest.mark.parametrize("params, error", [
    ({"phi": None}, TypeError),
    (None, AttributeError),
    ({"threshold": 2**1100}, OverflowError),     # numpy's error for an integer no float holds
    ({"threshold": -2**1100}, OverflowError),
])
def test_default_classify_errors(mod, params, error):
    with pytest.raises(error):
        mod.default_classify(np.zeros(2, complex), params)


def test_classifier_choice_is_always_the_readout_library(mod):
    for name in (None, "state", "other", []):
        assert mod._get_classify_func(name) is readout.classify_data


# -- per-bit ordering --------------------------------------------------------------------------------

def test_sort_cbits_takes_each_bits_column_in_bit_order(mod):
    a = np.arange(12.0).reshape(6, 2) * (1 + 1j)
    b = np.arange(6.0).reshape(6, 1) * 1j
    cbits = {2: entry("A", 1, k=2), 0: entry("A", 0, k=0), 1: entry("B", 0, k=1)}
    data, gates = mod._sort_cbits({"READ.A.IQ": a, "READ.B.IQ": b}, cbits)
    assert data.shape == (6, 3) and data.flags.c_contiguous
    assert np.array_equal(data, np.stack([a[:, 0], b[:, 0], a[:, 1]], axis=1))
    assert [g["params"]["k"] for g in gates] == [0, 1, 2] and gates[0]["params"] is cbits[0][3]


def test_sort_cbits_traces_and_orders(mod):
    trace = np.ones((4, 5), complex)
    data, gates = mod._sort_cbits({"READ.A.TraceIQ": trace}, {1: entry("A", 0), 0: entry("A", 1)})
    assert data.shape == (5, 4, 2) and len(gates) == 2
    data, _ = mod._sort_cbits({"READ.A.IQ": np.arange(3.0)[None, :]}, {10: entry("A", 0), 2: entry("A", 1),
                                                                       1: entry("A", 2)})
    assert data.tolist() == [[2.0, 1.0, 0.0]]
    empty, gates = mod._sort_cbits({}, {})
    assert empty.shape == (0,) and empty.dtype == float and gates == []


@pytest.mark.parametrize("raw, cbits, error, match", [
    ({"READ.A.IQ": [1, 2]}, {0: entry("A", 0)}, ValueError, r"\('error on ad', '\[1, 2\]'\)"),
    ({}, {0: entry("A", 0)}, KeyError, "READ.A.TraceIQ"),
    ({"READ.A.IQ": np.zeros((2, 1))}, {0: entry("A", 3)}, IndexError, ""),
    ({"READ.A.IQ": np.zeros((2, 1))}, {0: entry("A", 0)[:6]}, ValueError, "expected 7"),
    ({}, {0: entry("A", 0), ("result", 1): entry("A", 1)}, TypeError, ""),
])
def test_sort_cbits_errors(mod, raw, cbits, error, match):
    with pytest.raises(error) as info:
        mod._sort_cbits(raw, cbits)
    if error is ValueError and "error" in match:
        assert info.value.args == ("error on ad", "[1, 2]")


def test_legacy_entries_are_read_under_their_channel(mod):
    raw = {"READ.X": 1, "label": 2, "READ.Z": 3}
    # the key tested is the one read: a label that happens to be a raw key reads nothing else
    assert mod._sort_data(raw, {"a": "X", "label": "Y", "c": "Z"}) == {"a": 1, "c": 3}


# -- result keys ------------------------------------------------------------------------------------

def states(rows):
    return np.array(rows, dtype=np.int64)


@pytest.mark.parametrize("signal, keys", [
    (Signal(0), []),
    (Signal.remote_trace_avg | Signal.iq, ["remote_trace_avg"]),
    (Signal.remote_iq_avg, ["remote_iq_avg"]),
    (Signal.remote_count | Signal.trace, []),
    (Signal.remote_population, ["remote_population"]),
    (Signal.remote_state, ["remote_state"]),
    (Signal.trace | Signal.iq | Signal.state, ["trace"]),
    (Signal.trace_avg, ["trace_avg"]),
    (Signal.iq | Signal.state, ["iq", "state"]),
    (Signal.iq_avg | Signal.count, ["iq_avg", "count"]),
    (Signal.diag | Signal.population, ["diag"]),
    (Signal.count | Signal.population, ["count"]),
    (Signal.iq | Signal.population, ["iq", "population", "P0", "P1", "P2", "P3", "Q0", "Q1", "Q2", "Q3"]),
])
def test_result_keys_follow_the_flags(mod, signal, keys):
    data = np.array([[1 + 0j, -1 + 0j], [1 + 0j, 1 + 0j]])
    gates = [{"params": {}}, {"params": {}}]
    result = mod._process_classify(data, gates, signal, readout.classify_data)
    assert list(result) == keys
    if "iq" in result or "remote_iq_avg" in result:
        assert (result.get("iq") if "iq" in result else result["remote_iq_avg"]) is data


def test_population_block():
    mod = data_module("tavix")
    state = states([[1, 2, 2], [2, 2, 4], [2, 1, 3], [1, 1, 256]])
    gates = [{"params": {"PgPe": [0.1, 0.9]}}, {"params": {"M": np.eye(2)}}, {"params": {}}]
    result = mod._process_classify(None, gates, Signal.population, lambda data, g, avg: state)
    assert result["P1"].tolist() == [0.5, 0.5, 0.5]          # state 3 and 256 count in no level
    assert result["P2"].tolist() == [0.0, 0.0, 0.5]
    assert result["population"].tolist() == pytest.approx([0.5, 0.5, 0.5])
    assert result["Q0"] == pytest.approx([0.5, 0.5, 0.0]) and len(result["Q2"]) == 2
    assert list(result) == ["population", "P0", "P1", "P2", "P3", "Q0", "Q1", "Q2", "Q3"]


def test_counting_without_classification():
    mod = data_module("tavix")
    with pytest.raises(UnboundLocalError, match="state"):
        mod._process_classify(np.zeros((1, 1), complex), [{"params": {}}], Signal._count, readout.classify_data)


# -- remote counts ----------------------------------------------------------------------------------

def test_remote_counts_are_put_in_bit_order(mod):
    cbits = {0: entry("Q", 0), 1: entry("P", 0), 2: entry("P", 1)}
    raw = {"READ.Q.Counts": {("a", "b", "c"): 5, "xyz": 2}}
    assert mod._sort_remote_count_data(raw, cbits) == {("c", "a", "b"): 5, ("z", "x", "y"): 2}
    assert mod._sort_remote_count_data({}, cbits) == {}
    assert mod._sort_remote_count_data(raw, {}) == {}


def test_remote_count_keys_that_collide_add_up(mod):
    cbits = {0: entry("A", 0)}
    raw = {"READ.A.Counts": [((0, 0), 3), ((0, 1), 4), ((1, 0), 1)]}
    assert mod._sort_remote_count_data(raw, cbits) == {(0,): 7, (1,): 1}


def test_channel_numbers_compare_as_text(mod):
    cbits = {0: entry("AD2", 0), 1: entry("AD10", 0)}
    assert mod._sort_remote_count_data({"READ.AD2.Counts": {(7, 8): 1}}, cbits) == {(8, 7): 1}


# -- the whole road -----------------------------------------------------------------------------------

def raw_pair(shots, n, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(shots, n)), rng.normal(size=(shots, n))


def test_assembly_data_road(mod, capsys):
    i_a, q_a = raw_pair(8, 2)
    i_b, q_b = raw_pair(8, 1, 1)
    raw = {"READ": {"A": {"IQ": (i_a, q_a)}, "B": {"IQ": (i_b, q_b), "Counts": {(1, 0, 1): 8}}},
           "_ts_": "then", "note": [1]}
    data_map = {"cbits": {0: entry("A", 0, threshold=0.1), 1: entry("B", 0), 2: entry("A", 1, phi=0.5)},
                "signal": (Signal.iq | Signal.state).value, "arch": "tavix"}
    result = mod.assembly_data(raw, data_map)
    assert "_ts_" not in raw and result["_ts_"] == "then"
    assert list(result) == ["iq", "state", "_ts_"]
    za, zb = i_a + 1j * q_a, i_b + 1j * q_b
    assert np.array_equal(result["iq"], np.stack([za[:, 0], zb[:, 0], za[:, 1]], axis=1))
    expected = np.stack([1 + (za[:, 0].real > 0.1), 1 + (zb[:, 0].real > 0),
                         1 + ((za[:, 1] * np.exp(-0.5j)).real > 0)], axis=1)
    assert np.array_equal(result["state"], expected)
    out = capsys.readouterr().out.splitlines()
    assert out == ["=" * 100, "Raw data:", "READ.A.IQ: shape=(8, 2) dtype=complex128",
                   "READ.B.IQ: shape=(8, 1) dtype=complex128", "READ.B.Counts: {(1, 0, 1): 8}",
                   "note: [1]", f"Signal: {data_map['signal']!r}", "=" * 100]


def test_remote_count_and_timestamp(mod):
    i, q = raw_pair(4, 2)
    raw = {"READ.A.IQ": (i, q), "READ.A.Counts": {"01": 4}}
    data_map = {"cbits": {0: entry("A", 1), 1: entry("A", 0)}, "signal": Signal.remote_count.value}
    result = mod.assembly_data(raw, data_map)
    assert list(result) == ["remote_count", "_ts_"]
    assert result["remote_count"] == {("1", "0"): 4}
    assert isinstance(result["_ts_"], int) and result["_ts_"] > 1_600_000_000 * 10**9


@pytest.mark.parametrize("data_map", [None, {}])
def test_no_data_map_answers_the_raw_data(mod, data_map, capsys):
    raw = {"_ts_": 1}
    assert mod.assembly_data(raw, data_map) is raw and raw == {"_ts_": 1}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data_map", [{"signal": 1}, {"cbits": {}, "signal": Signal.remote_count.value}])
def test_nothing_to_classify_answers_only_the_timestamp(mod, data_map):
    assert list(mod.assembly_data({"_ts_": 5}, data_map)) == ["_ts_"]


def test_decoding_keeps_numpys_arithmetic(mod):
    specials = np.array([0.0, -0.0, 1.5, -2.0, np.inf, -np.inf, np.nan])
    a, b = np.meshgrid(specials, specials)
    data_map = {"cbits": {k: entry("A", k) for k in range(a.shape[1])}, "signal": Signal.iq.value}
    result = mod.assembly_data({"READ.A.IQ": (a, b)}, data_map)
    with np.errstate(invalid="ignore"):
        expected = a + 1j * b
    got = result["iq"]
    # the same values, signed zeros included (the sign of a NaN carries nothing)
    same = lambda x, y: (np.array_equal(x, y, equal_nan=True)
                         and np.array_equal(np.signbit(x) | np.isnan(x), np.signbit(y) | np.isnan(y)))
    assert same(got.real, expected.real) and same(got.imag, expected.imag)


@pytest.mark.parametrize("value", [
    (np.zeros(2), np.zeros(3)),
    [np.zeros(2), np.zeros(2)],
    (np.zeros(2), np.zeros(2), np.zeros(2)),
    (np.zeros(2), [0, 0]),
])
def test_values_that_are_not_pairs_stay_as_they_are(mod, value, capsys):
    mod.assembly_data({"k": value}, {"signal": 0})
    assert f"k: {value!r}" in capsys.readouterr().out


def test_float32_pairs_decode_as_numpy_does(mod):
    a, b = np.ones((2, 1), np.float32), np.full((2, 1), 2, np.float32)
    result = mod.assembly_data({"READ.A.IQ": (a, b)}, {"cbits": {0: entry("A", 0)}, "signal": Signal.iq.value})
    assert result["iq"].dtype == (a + 1j * b).dtype and result["iq"].tolist() == [[1 + 2j], [1 + 2j]]


def test_trace_road(mod):
    i, q = raw_pair(3, 5)
    result = mod.assembly_data({"READ.A.TraceIQ": (i, q)},
                               {"cbits": {0: entry("A", 0), 1: entry("A", 1)}, "signal": Signal.trace_avg.value})
    assert result["trace_avg"].shape == (5, 2)
    assert np.allclose(result["trace_avg"][:, 1], (i + 1j * q).mean(axis=0))


def test_indexes_of_other_integer_types_take_the_same_columns(mod):
    i_a, q_a = raw_pair(5, 3)
    i_b, q_b = raw_pair(5, 1, 2)
    raw = {"READ.A.IQ": (i_a, q_a), "READ.B.IQ": (i_b, q_b)}
    cbits = {0: entry("A", np.int64(2)), 1: entry("B", 0), 2: entry("A", -3)}
    result = mod.assembly_data(dict(raw), {"cbits": cbits, "signal": Signal.iq.value})
    za, zb = i_a + 1j * q_a, i_b + 1j * q_b
    assert np.array_equal(result["iq"], np.stack([za[:, 2], zb[:, 0], za[:, 0]], axis=1))


def peak_bytes(fn, *args):
    import tracemalloc

    tracemalloc.start()
    try:
        answer = fn(*args)
        return answer, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("other, index", [
    (np.ones((2048, 1), np.float32), int),         # another channel of another dtype
    (np.ones((2048, 1), complex), np.int64),       # bits indexed by numpy integers
    (None, np.intp),
])
def test_a_channels_pair_is_joined_once_for_all_its_bits(mod, other, index, capsys):
    bits = 32
    i, q = raw_pair(2048, bits, 3)
    raw = {"READ.A.IQ": (i, q)}
    cbits = {k: entry("A", index(k)) for k in range(bits)}
    if other is not None:
        raw["READ.B.IQ"] = other
        cbits[bits] = entry("B", 0)
    result, peak = peak_bytes(mod.assembly_data, raw, {"cbits": cbits, "signal": Signal.iq.value})
    z = i + 1j * q
    columns = [z[..., k] for k in range(bits)] + ([] if other is None else [other[..., 0]])
    assert np.array_equal(result["iq"], np.asfortranarray(columns).T)
    # the joined pair and the answer, not a joined copy per bit
    assert peak < 3 * z.nbytes


class Unsized:
    """A mapping-like value without a length."""

    def __init__(self, d):
        self.d = d

    def __iter__(self):
        return iter(self.d)

    def __getitem__(self, key):
        return self.d[key]


@pytest.mark.parametrize("cbits", [5, Unsized({0: entry("A", 0)})])
def test_cbits_without_a_length_is_a_type_error(mod, cbits, capsys):
    with pytest.raises(TypeError, match=r"object of type '\w+' has no len\(\)"):
        mod.assembly_data({"READ.A.IQ": np.zeros((4, 1), complex)}, {"cbits": cbits, "signal": Signal.iq.value})


# -- helpers replaced on the module ------------------------------------------------------------------

@pytest.mark.parametrize("helper", ["_sort_cbits", "_get_classify_func", "_process_classify",
                                    "_sort_remote_count_data", "_sort_data"])
def test_assembly_data_calls_a_replaced_helper(mod, monkeypatch, helper, capsys):
    i, q = raw_pair(6, 2)

    def run():
        raw = {"READ.A.IQ": (i, q), "READ.A.Counts": {"01": 6}, "READ.B": 7}
        data_map = {"cbits": {0: entry("A", 1), 1: entry("A", 0)}, "data": {"label": "B"},
                    "signal": (Signal.state | Signal.remote_count).value}
        result = mod.assembly_data(raw, data_map)
        result.pop("_ts_")
        return result

    expected = run()
    spy = mock.Mock(wraps=getattr(mod, helper))
    monkeypatch.setattr(mod, helper, spy)
    got = run()
    assert spy.called and got.keys() == expected.keys()
    assert all(np.array_equal(got[k], expected[k]) if isinstance(got[k], np.ndarray) else got[k] == expected[k]
               for k in got)
    if helper in ("_sort_cbits", "_sort_remote_count_data", "_sort_data"):
        raw = spy.call_args_list[0].args[0]     # the decoded map, its pair joined
        assert type(raw) is dict and np.array_equal(raw["READ.A.IQ"], i + 1j * q)


def test_a_replaced_helper_answers_for_the_module(mod, monkeypatch):
    monkeypatch.setattr(mod, "_process_classify", lambda data, gates, signal, classify: {"seen": data.shape})
    result = mod.assembly_data({"READ.A.IQ": raw_pair(3, 1)}, {"cbits": {0: entry("A", 0)}, "signal": Signal.iq.value})
    assert result["seen"] == (3, 1)
