"""The tavix2 result assembly: each channel's acquisitions cut apart by sub-trigger and
demodulation entry, per register, and classified with the single-trigger classification."""
from unittest import mock

import numpy as np
import pytest

from radeva.base import Signal

from velmorath.task.utils.arch.tavix2 import data as D

rng = np.random.default_rng(7)


def entry(ch, sub, demod, **params):
    return (f"READ.{ch}", sub, demod, 5e7, {"duration": 1e-6, **params}, 0.0)


def iq(rows, cols):
    return rng.normal(size=(rows, cols)), rng.normal(size=(rows, cols))


def test_reshape_worked_example():
    raw = np.arange(24).reshape(8, 3) * (1 + 1j)
    cbits = {("result", 0): entry("A", 0, 0), ("result", 1): entry("A", 1, 2)}
    data, gates = D._sort_cbits({"READ.A.IQ": raw}, cbits)
    assert data["result"].shape == (4, 2)
    assert np.array_equal(data["result"][:, 1], raw[[1, 3, 5, 7], 2])
    assert np.array_equal(data["result"][:, 0], raw[[0, 2, 4, 6], 0])
    assert gates["result"] == [cbits[("result", 0)][4], cbits[("result", 1)][4]]


@pytest.mark.parametrize("form", ["pair", "complex", "leading axis", "strided"])
def test_direct_cut_matches_numpy(form, capsys):
    """Two channels (S = 2, F = 3 and S = 1, F = 1) and two registers, from raw data in each form
    the instruments may give; the answer is numpy's reshape and index of the decoded value."""
    i, q = iq(8, 3)
    j, r = iq(4, 1)
    if form == "complex":
        a, b = i + 1j * q, j + 1j * r
    elif form == "leading axis":
        a, b = (i + 1j * q)[None], (j + 1j * r)[None]
    elif form == "strided":
        i2, q2 = np.asfortranarray(np.repeat(i, 2, axis=1)), np.repeat(q, 2, axis=1)
        a, b = (i2[:, ::2], q2[:, ::2]), (j, r)
        i, q = i2[:, ::2], q2[:, ::2]
    else:
        a, b = (i, q), (j, r)
    raw = {"READ": {"A": {"IQ": a}, "B": {"IQ": b}}, "_ts_": 5}
    cbits = {("result", 1): entry("A", 1, 2), ("result", 0): entry("A", 0, 1),
             ("m", 0): entry("B", 0, 0), ("result", 2): entry("B", 0, 0)}
    data_map = {"signal": int(Signal.iq), "arch": "tavix2", "cbits": cbits}
    result = D.assembly_data(raw, data_map)
    A = (i + 1j * q).reshape(-1, 2, 3)
    B = (j + 1j * r).reshape(-1, 1, 1)
    want = np.stack([A[:, 0, 1], A[:, 1, 2], B[:, 0, 0]], axis=-1)
    if form == "leading axis":
        assert result["iq"].shape == (4, 1, 3)
        assert np.array_equal(result["iq"][:, 0, :], want)
    else:
        assert np.array_equal(result["iq"], want)
        assert np.array_equal(result["m_iq"], B[:, 0, 0][:, None])
    assert list(result) == ["iq", "m_iq"]
    out = capsys.readouterr().out
    assert "READ.A.IQ: shape=" in out and "_ts_: 5" in out and f"Signal: {int(Signal.iq)}" in out


def test_registers_are_classified_and_prefixed():
    i, q = iq(16, 2)
    cbits = {("result", 0): entry("A", 0, 0, threshold=0.0), ("result", 1): entry("A", 1, 1, threshold=0.0),
             ("c", 0): entry("A", 1, 0, threshold=10.0)}
    result = D.assembly_data({"READ.A.IQ": (i, q)}, {"signal": int(Signal.population), "cbits": cbits})
    assert list(result)[:2] == ["population", "P0"] and "c_population" in result and "c_P0" in result
    z = (i + 1j * q).reshape(-1, 2, 2)
    assert np.allclose(result["P1"], [(z[:, 0, 0].real > 0).mean(), (z[:, 1, 1].real > 0).mean()])
    assert np.array_equal(result["c_P1"], [0.0])
    assert "_ts_" not in result and "remote_count" not in result


def test_trace_fallback_and_refusals(capsys):
    trace = rng.normal(size=(3, 2, 5)) + 0j
    cbits = {("result", 0): entry("A", 1, 0), ("result", 1): entry("A", 1, 4)}
    data, _ = D._sort_cbits({"READ.A.TraceIQ": trace}, cbits)
    assert np.array_equal(data["result"], np.stack([trace[:, 1, :]] * 2).T)
    with pytest.raises(ValueError) as e:
        D._sort_cbits({"READ.A.IQ": [1, 2]}, cbits)
    assert e.value.args == ("error on ad", "[1, 2]")
    with pytest.raises(KeyError):
        D._sort_cbits({}, cbits)
    with pytest.raises(ValueError):
        D._sort_cbits({"READ.A.IQ": np.zeros((4, 1), complex)}, {("r", 0): entry("A", 0, 0), ("r", 2): entry("A", 0, 0)})
    with pytest.raises(TypeError):
        D._sort_cbits({}, {0: entry("A", 0, 0)})
    with pytest.raises(ValueError, match="cannot reshape"):
        D._sort_cbits({"READ.A.IQ": np.zeros((5, 1), complex)}, {("r", 0): entry("A", 1, 0)})


def test_empty_maps():
    raw = {"READ": {"A": {"IQ": 1}}}
    assert D.assembly_data(raw, None) is raw and D.assembly_data(raw, {}) is raw
    assert D.assembly_data(raw, {"signal": 2}) == {}
    assert D.assembly_data(raw, {"cbits": {}}) == {}


@pytest.mark.parametrize("lead, index", [((1,), int), ((2,), int), ((), np.int64)])
def test_a_channels_pair_is_joined_once_for_all_its_bits(lead, index, capsys):
    """I/Q pairs with leading axes, or bits indexed by numpy integers, are cut from the channel's
    joined values: one joined array for all its bits, whatever their number."""
    import tracemalloc

    S, F, shots = 2, 16, 1024
    i = rng.normal(size=lead + (shots * S, F))
    q = rng.normal(size=lead + (shots * S, F))
    cbits = {("result", index(s * F + f)): entry("A", index(s), index(f)) for s in range(S) for f in range(F)}
    tracemalloc.start()
    try:
        result = D.assembly_data({"READ.A.IQ": (i, q)}, {"signal": int(Signal.iq), "cbits": cbits})
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    z = (i + 1j * q).reshape(*lead, -1, S, F)
    want = np.asfortranarray([z[..., s, f] for s in range(S) for f in range(F)]).T
    assert np.array_equal(result["iq"], want)
    assert peak < 3 * z.nbytes


@pytest.mark.parametrize("helper", ["_sort_cbits", "_get_classify_func", "_process_classify"])
def test_assembly_data_calls_a_replaced_helper(monkeypatch, helper, capsys):
    i, q = iq(8, 2)
    cbits = {("result", 0): entry("A", 0, 0), ("result", 1): entry("A", 1, 1), ("m", 0): entry("A", 1, 0)}
    data_map = {"signal": int(Signal.state), "cbits": cbits}
    expected = D.assembly_data({"READ.A.IQ": (i, q)}, data_map)
    spy = mock.Mock(wraps=getattr(D, helper))
    monkeypatch.setattr(D, helper, spy)
    got = D.assembly_data({"READ.A.IQ": (i, q)}, data_map)
    assert spy.called and list(got) == list(expected)
    assert all(np.array_equal(got[k], expected[k]) for k in got)
    if helper == "_sort_cbits":
        raw = spy.call_args_list[0].args[0]     # the decoded map, its pair joined
        assert type(raw) is dict and np.array_equal(raw["READ.A.IQ"], i + 1j * q)
