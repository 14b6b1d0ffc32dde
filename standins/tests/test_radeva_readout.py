"""The compiler stand-in's readout side: signal flags, commands, flattening, the readout
library and the simulated instruments."""
import numpy as np
import pytest

from radeva.base import ADChannel, Capture, MultADChannel, RAdevAode, Signal
from radeva.commands import READ, WRITE
from radeva.instruments import simulate
from radeva.libs import readout
from radeva.tools.dicttree import flattenDictIter


def test_signal_composites_carry_the_bits_their_results_need():
    assert Signal.count & Signal._count and Signal.diag & Signal._count
    assert Signal.population & Signal.state
    assert Signal.diag & Signal.count == Signal.count
    assert not (Signal.remote_population & Signal.remote_count == Signal.remote_count)
    assert Signal(Signal.iq_avg.value) == Signal.iq_avg and Signal.from_name("population") is Signal.population
    with pytest.raises(ValueError, match="unknown signal kind 'nope'"):
        Signal.from_name("nope")


def test_commands_compare_by_kind_address_and_value():
    assert WRITE("a", 1) == WRITE("a", 1) and WRITE("a", 1) != READ("a")
    assert WRITE("a", np.ones(2)) == WRITE("a", np.ones(2))
    assert repr(READ("x.IQ")) == "READ('x.IQ')" and repr(WRITE("x", 2)) == "WRITE('x', 2)"


def test_flattening_keeps_pairs_and_count_tables_whole():
    pair = (np.zeros(2), np.zeros(2))
    raw = {"READ": {"AD1.CH1": {"IQ": pair, "Counts": {(0, 1): 3}}, "AD2.CH1.Counts": {"01": 1}}, "x": {}}
    assert list(flattenDictIter(raw)) == [
        ("READ.AD1.CH1.IQ", pair), ("READ.AD1.CH1.Counts", {(0, 1): 3}), ("READ.AD2.CH1.Counts", {"01": 1}), ("x", {})]


def test_classify_data_by_the_method_each_column_names():
    readout.install_classify_method("sign", lambda d, p: np.where(d.real > p.get("at", 0), 2, 1))
    try:
        data = np.array([[1 + 0j, -1 + 0j], [-1 + 0j, 3 + 0j]])
        gates = [{"params": {"classify": "sign"}}, {"params": {"classify": "sign", "at": 2}}]
        assert readout.classify_data(data, gates).tolist() == [[2, 1], [1, 2]]
        assert readout.classify_data(data, gates, avg=True).tolist() == [1.5, 1.5]
    finally:
        readout._methods.pop("sign")
    with pytest.raises(TypeError):
        readout.install_classify_method("bad", 3)


def test_counts_and_their_diagonal():
    state = np.array([[1, 2], [1, 2], [2, 1]])
    count = readout.count_state(state)
    assert count == {(0, 1): 2, (1, 0): 1}
    assert readout.count_to_diag(count) == {(0, 1): 2 / 3, (1, 0): 1 / 3}
    assert readout.count_to_diag({}) == {}


def test_simulated_instruments_answer_in_the_shape_the_reads_promise():
    coef = {"start": 0.0, "stop": 2e-06, "wList": [{}, {}]}
    cmds = [WRITE("A.Shot", 16), WRITE("A.Coefficient", coef), WRITE("B.Shot", 16),
            WRITE("B.Coefficient", {"start": 0.0, "stop": 1e-06, "wList": [{}]}),
            READ("A.IQ"), READ("B.TraceIQ"), READ("C.IQ"), READ("B.Counts")]
    raw = simulate(cmds)["READ"]
    assert [x.shape for x in raw["A.IQ"]] == [(16, 2), (16, 2)]
    assert [x.shape for x in raw["B.TraceIQ"]] == [(16, 1000), (16, 1000)]
    assert raw["C.IQ"][0].shape == (16, 0)
    assert sum(raw["B.Counts"].values()) == 16 and all(len(k) == 3 for k in raw["B.Counts"])


def test_compiled_program_from_its_fields():
    hw = MultADChannel(IQ=ADChannel("AD1.CH1"), lo_freq=1.0)
    cap = Capture("Q0", ("result", 0), 0.0, "state", {}, hw)
    code = RAdevAode(waveforms={"a": "one()"}, measures={0: cap}, signal=Signal.iq, shots=8)
    assert (code.waveforms, code.measures, code.signal, code.shots) == ({"a": "one()"}, {0: cap}, Signal.iq, 8)
