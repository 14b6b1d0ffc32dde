"""The single-trigger command assembly of tavix, k52b, k40 and k67: readout windows, demodulation
tables and data map, waveform table normalisation, and the command list of each architecture."""
import collections
import importlib
import math
import random
import warnings
from unittest import mock

import numpy as np
import pytest
from loguru import logger

from radeva.base import ADChannel, Capture, MultADChannel, RAdevAode, Signal
from radeva.commands import READ, WRITE
from waveforms import WaveVStack, Waveform, square, step, wave_eval

ARCHS = ["tavix", "k52b", "k40", "k67"]
K67 = [f"NS_MC_XYZ{i}.CH{j}" for i in (1, 2, 3) for j in (1, 2, 3, 4)]


def code_module(arch):
    return importlib.import_module(f"velmorath.task.utils.arch.{arch}.code")


@pytest.fixture(params=ARCHS)
def mod(request):
    return code_module(request.param)


def hw(channel, clock=8e-09, trigger="", delay=0.0, addresses=(), lo=6.45e9):
    return MultADChannel(IQ=ADChannel(channel, 1e9, trigger, delay, clock, addresses), lo_freq=lo)


def capture(cbit, time, channel="NS_MC_XYZ1.CH1", duration=1e-06, frequency=6.5e9, shift=0.0, hardware=None, **params):
    p = {"duration": duration, "frequency": frequency, **params}
    return Capture("Q0", cbit, time, "state", p, hardware or hw(channel), shift)


def program(*captures, signal=Signal.iq_avg, shots=64, waveforms=None):
    return RAdevAode(waveforms=dict(waveforms or {}), measures={c.cbit: c for c in captures}, signal=signal, shots=shots)


def addresses(cmds):
    return [c.address for c in cmds]


# -- module surface ------------------------------------------------------------------------------

BASE = ["Capture", "RAdevAode", "Signal"]
RECORDS = ["ADChannel", "Capture", "MultADChannel", "RAdevAode", "Signal"]
COMMANDS = ["COMMAND", "READ", "SYNC", "TRIG", "WRITE", "CommandList", "DataMap", "RawData", "Result"]
WAVES = ["Waveform", "WaveVStack", "square", "wave_eval"]
DEFS = ["ADTask", "_getADInfo", "_get_w_and_data_maps", "_should_be_simplified", "_simplify",
        "_simplify_waveforms", "assembly_code"]
SURFACES = {
    "tavix": ["copy", "random", "dataclass", "field", "np", *WAVES, *BASE, *COMMANDS, *DEFS],
    "k52b": ["copy", "random", "dataclass", "field", "np", *BASE, *COMMANDS, *WAVES, *DEFS],
    "k40": ["copy", "random", "warnings", "dataclass", "field", "cast", "logger", "np", *RECORDS, *COMMANDS,
            *WAVES, *DEFS],
    "k67": ["copy", "random", "dataclass", "field", "cast", "np", "logger", *RECORDS, *COMMANDS, *WAVES, *DEFS],
}


@pytest.mark.parametrize("arch", ARCHS)
def test_module_binds_its_names_in_order(arch):
    mod = code_module(arch)
    assert [n for n in vars(mod) if not n.startswith("__")] == SURFACES[arch]


def test_signatures(mod, surface):
    s = surface(mod)
    assert s["assembly_code"][1] == (
        "(code: radeva.program.RAdevAode, context=None) -> tuple[list[radeva.commands.COMMAND], dict]")
    assert s["_getADInfo"][1] == (
        f"(measures: dict[int | str, radeva.capture.Capture]) -> dict[str, {mod.__name__}.ADTask]")
    assert s["_simplify"][1] == "(key: str, wav: waveforms.waveform.Waveform | str) -> waveforms.waveform.Waveform"
    assert s["_should_be_simplified"][1] == "(key: str, wav: waveforms.waveform.Waveform | str) -> bool"


def test_adtask_is_a_plain_data_class_with_fresh_containers(mod):
    import dataclasses

    a, b = mod.ADTask(), mod.ADTask()
    fields = [(f.name, f.type) for f in dataclasses.fields(a)]
    assert [n for n, _ in fields] == [
        "start", "stop", "trigger", "triggerDelay", "sampleRate", "triggerClockCycle", "triggerLevel",
        "triggerSlope", "triggerSource", "triggerDelayAddress", "triggerDration", "fList", "tasks", "wList",
        "wList_info", "coef_info", "probe_cfg"]
    assert (a.start, a.stop, a.sampleRate, a.triggerClockCycle, a.triggerSlope, a.triggerSource,
            a.triggerDration) == (math.inf, 0, 1e9, 8e-09, "rising", "external", 1e-06)
    assert a.coef_info == {"start": 0, "stop": 1024, "wList": []}
    assert a.coef_info is not b.coef_info and a.coef_info["wList"] is not b.coef_info["wList"]
    assert a.fList is not b.fList and a.probe_cfg is not b.probe_cfg
    assert mod.ADTask(1.0, 2.0, "T").trigger == "T"


# -- readout windows -------------------------------------------------------------------------------

@pytest.mark.parametrize("time, clock, start", [
    (1e-06, 8e-09, 1.0000000000000002e-06),   # 125 cycles times 8e-09 in double precision
    (5e-09, 8e-09, 0.0),
    (8e-09, 8e-09, 8e-09),
    (-1e-09, 8e-09, -8e-09),                  # floor towards negative infinity
    (4.0, 8e-09, 500000000 * 8e-09),          # beyond 2**53 femtoseconds? no: 4e15, exact
    (3e7, 8e-09, (3e22 // 8e6) * 8e-09),       # femtosecond counts beyond 2**62
])
def test_window_start_snaps_down_to_the_trigger_clock(mod, time, clock, start):
    info = mod._getADInfo({0: capture(0, time, hardware=hw("A", clock))})
    assert info["A"].start == start


@pytest.mark.parametrize("time, clock, error", [
    (math.inf, 8e-09, OverflowError),
    (math.nan, 8e-09, OverflowError),        # the start stays infinite: nan is never smaller
    (1e-06, 0.0, ZeroDivisionError),
    (None, 8e-09, TypeError),
])
def test_window_start_failures_are_pythons(mod, time, clock, error):
    with pytest.raises(error):
        mod._getADInfo({0: capture(0, time, hardware=hw("A", clock))})


def test_captures_group_by_channel_in_visiting_order(mod):
    probe_a, probe_b = {"probe": "JPA1"}, {"probe": "JPA2"}
    caps = {
        1: capture(1, 2e-06, "A", probe_cfg=probe_a),
        ("result", 1): capture(("result", 1), 1e-06, "B", duration=5e-07),
        0: capture(0, 3e-06, "B", probe_cfg=probe_b),
        ("result", 0): capture(("result", 0), 4e-06, "A", duration=2e-06, probe_cfg=probe_b),
    }
    info = mod._getADInfo(caps)
    assert list(info) == ["B", "A"]                       # the lowest bit is on B
    assert [t.cbit for t in info["B"].tasks] == [0, ("result", 1)]
    assert [t.cbit for t in info["A"].tasks] == [1, ("result", 0)]
    assert info["A"].probe_cfg is probe_a and info["B"].probe_cfg is probe_b   # first capture's, not copied
    assert (info["A"].start, info["A"].stop) == (250 * 8e-09, 6e-06)
    assert (info["B"].start, info["B"].stop) == (1.0000000000000002e-06, 4e-06)


def test_first_capture_fixes_the_trigger_settings(mod):
    first = hw("A", trigger="M0.waveform.TRIG", delay=5e-07, addresses=[("triggerDelayAddress", "X"),
                                                                       ("triggerDelayAddress", "Y")])
    later = hw("A", trigger="other", delay=1.0)
    info = mod._getADInfo({0: capture(0, 1e-06, hardware=first), 1: capture(1, 2e-06, hardware=later)})
    t = info["A"]
    assert (t.trigger, t.triggerDelay, t.triggerDelayAddress) == ("M0.waveform.TRIG", 5e-07, "Y")
    assert t.probe_cfg == {} and t.stop == 3e-06


@pytest.mark.parametrize("addresses", [(), {}, {"triggerDelayAddress": None}])
def test_channel_without_a_trigger_delay_output_takes_it_itself(mod, addresses):
    info = mod._getADInfo({0: capture(0, 1e-06, hardware=hw("A", addresses=addresses))})
    assert info["A"].triggerDelayAddress == ""


def test_captures_ending_before_zero_keep_the_stop_at_zero(mod):
    info = mod._getADInfo({0: capture(0, -3e-06, "A")})
    assert info["A"].stop == 0 and type(info["A"].stop) is int


def test_mixed_text_and_pair_bits_cannot_be_ordered(mod):
    with pytest.raises(TypeError):
        mod._getADInfo({"c": capture("c", 0.0), ("result", 0): capture(("result", 0), 0.0)})


# -- demodulation tables and data map ------------------------------------------------------------------

def test_demodulation_tables_and_capture_tuples(mod):
    w = np.ones(4)
    caps = {
        0: capture(0, 1e-06, "A", shift=1e-06, w=w, weight=None, phi=0.3),
        2: capture(2, 2e-06, "A", frequency=6.4e9, window=(0, 512), threshold=0.1),
        1: capture(1, 1e-06, "B"),
    }
    info, data_map = mod._get_w_and_data_maps(mod._getADInfo(caps))
    assert list(data_map) == ["cbits"] and list(data_map["cbits"]) == [0, 2, 1]
    a = info["A"]
    assert a.fList == [5e7, -5e7]
    entry0, entry2 = a.coef_info["wList"]
    assert list(entry0) == ["Delta", "phase", "weight", "window", "w", "t0", "phi", "threshold"]
    assert entry0["w"] is w and entry0["weight"] is None and entry0["phi"] == 0.3
    assert entry0["phase"] == (-2 * np.pi) * 5e7 * 1e-06 and entry0["phase"] < -314
    assert entry2 == {"Delta": -5e7, "phase": -0.0, "weight": "one()", "window": (0, 512), "w": None,
                      "t0": 2e-06, "phi": None, "threshold": 0.1}
    assert (a.coef_info["start"], a.coef_info["stop"]) == (a.start, a.stop)
    ch, idx, delta, params, t, start, stop = data_map["cbits"][0]
    assert (ch, idx, delta, t, start, stop) == ("READ.A", 0, 5e7, 1e-06, a.start, a.stop)
    assert params["w"] is None and caps[0].params["w"] is w and list(params) == list(caps[0].params)
    assert data_map["cbits"][2][:2] == ("READ.A", 1)
    assert data_map["cbits"][1][:2] == ("READ.B", 0)
    assert "w" in data_map["cbits"][1][3] and data_map["cbits"][1][3]["w"] is None


@pytest.mark.parametrize("sequence", [collections.deque, collections.UserList])
def test_records_may_hold_any_sequence(mod, sequence):
    """A record built by the caller with other sequences than lists is filled as Python fills it."""
    caps = [capture(0, 1e-06, "A"), capture(1, 2e-06, "A", frequency=6.4e9)]
    record = mod.ADTask(start=1e-06, stop=3e-06, fList=sequence(), tasks=sequence(caps),
                        coef_info={"start": 0, "stop": 1024, "wList": sequence()})
    info, data_map = mod._get_w_and_data_maps({"A": record})
    assert info["A"] is record and type(record.fList) is sequence and list(record.fList) == [5e7, -5e7]
    assert [e["Delta"] for e in record.coef_info["wList"]] == [5e7, -5e7]
    assert [data_map["cbits"][b][:2] for b in (0, 1)] == [("READ.A", 0), ("READ.A", 1)]


def test_missing_frequency_is_a_key_error(mod):
    c = capture(0, 0.0)
    del c.params["frequency"]
    with pytest.raises(KeyError, match="frequency"):
        mod._get_w_and_data_maps(mod._getADInfo({0: c}))


# -- waveform table ------------------------------------------------------------------------------

def stack(n):
    return WaveVStack([square(1e-08) >> (k * 1e-08 + 1e-19 / 3) for k in range(n)])


def test_waveform_table_normalisation(mod):
    small, large = stack(49), stack(50)
    plain = square(1e-06) >> (1e-07 / 3)
    table = {"a": small, "b": large, "c": plain, "d": "square(1e-06) >> 1e-07", "e": 3, "f": None}
    assert mod._simplify_waveforms(table) is table
    assert list(table) == list("abcdef")
    added = small.simplify()
    added.bounds = tuple(np.round(added.bounds, 18))
    assert type(table["a"]) is Waveform and table["a"] == added
    assert table["b"] is large
    for bounds, _ in large.wlist:
        assert type(bounds) is tuple and bounds == tuple(np.round(bounds, 18))
    assert table["c"] is plain and plain.bounds == tuple(np.round(np.array([1e-07 / 3 - 5e-07, 1e-07 / 3 + 5e-07, math.inf]), 18))
    assert table["d"] == wave_eval("square(1e-06) >> 1e-07")
    assert (table["e"], table["f"]) == (3, None)


def test_should_be_simplified_only_small_stacks(mod):
    assert [mod._should_be_simplified("k", w) for w in (stack(0), stack(49), stack(50), square(1.0), "one()")] == [
        True, True, False, False, False]


def test_a_failing_entry_leaves_the_table_values(mod):
    small = stack(3)
    table = {"a": small, "b": "square(", "c": "one()"}
    with pytest.raises(Exception):
        mod._simplify_waveforms(table)
    assert table["a"] is small and table["b"] == "square(" and table["c"] == "one()"


# -- command lists -------------------------------------------------------------------------------

def two_channels(arch):
    a, b = ("NS_MC_XYZ1.CH1", "NS_MC_XYZ2.CH3") if arch == "k67" else ("A", "B")
    return a, b, [
        capture(0, 1e-06, a, hardware=hw(a, trigger="M0.waveform.TRIG")),
        capture(1, 2e-06, b, hardware=hw(b, addresses={"triggerDelayAddress": "SYNC1"}, delay=5e-07)),
        capture(2, 3e-06, a, hardware=hw(a)),
    ]


TAGS = {"tavix": "tavix", "k52b": "utils.arch:k52b", "k40": "utils.arch:k40", "k67": "utils.arch:k67"}


@pytest.mark.parametrize("arch", ARCHS)
@pytest.mark.parametrize("signal", [Signal.iq_avg, Signal.trace, Signal.remote_count])
def test_command_list_of_two_channels(arch, signal):
    mod = code_module(arch)
    a, b, caps = two_channels(arch)
    wav = square(1e-07)
    random.seed(7)
    cmds, data_map = mod.assembly_code(program(*caps, signal=signal, shots=100, waveforms={"Q0.RF": wav}))
    random.seed(7)
    captured = K67 if arch == "k67" else [a, b]
    draws = [random.randint(0, 65535) for _ in captured]

    trace = signal == Signal.trace
    remote = signal == Signal.remote_count
    expected = ["Q0.RF",
                "M0.waveform.TRIG", f"{a}.Shot", f"{a}.Coefficient", f"{a}.TriggerDelay",
                f"{b}.Shot", f"{b}.Coefficient", "SYNC1.TriggerDelay"]
    expected += {"k40": ["NS_QSYNC.CH1.Shot"], "k67": ["NS_MC_QSYNC1.CH1.Shot"]}.get(arch, [])
    expected += [f"{c}.CaptureMode" for c in captured] + [f"{c}.StartCapture" for c in captured]
    for c in captured:
        expected.append(f"{c}.TraceIQ" if trace else f"{c}.IQ")
        if remote and arch in ("k40", "k67"):
            expected.append(f"{c}.Counts")
    if remote and arch in ("tavix", "k52b"):
        expected.append(f"{b}.Counts")
    assert addresses(cmds) == expected

    by_address = {c.address: c for c in cmds}
    assert by_address["Q0.RF"] == WRITE("Q0.RF", wav)
    assert by_address[f"{a}.Shot"].value == 100
    assert by_address[f"{a}.TriggerDelay"].value == 1.0000000000000002e-06
    assert by_address["SYNC1.TriggerDelay"].value == 250 * 8e-09 + 5e-07
    assert by_address["M0.waveform.TRIG"].value == square(1e-06) >> 5e-07
    assert by_address[f"{a}.Coefficient"].value is data_map_coef(data_map, a, cmds)
    assert [by_address[f"{c}.StartCapture"].value for c in captured] == draws
    assert {by_address[f"{c}.CaptureMode"].value for c in captured} == {"raw" if trace else "alg"}
    assert all(type(c) is READ for c in cmds if c.address.endswith(("IQ", "Counts")))
    assert data_map["signal"] == signal.value and data_map["arch"] == TAGS[arch]
    assert list(data_map) == ["cbits", "signal", "arch"]


def data_map_coef(data_map, channel, cmds):
    # the ".Coefficient" value is the channel's table itself: its entries carry the captures' times
    (coef,) = [c.value for c in cmds if c.address == f"{channel}.Coefficient"]
    assert [e["t0"] for e in coef["wList"]] == [t for (ch, _, _, _, t, _, _) in data_map["cbits"].values()
                                                if ch == f"READ.{channel}"]
    return coef


@pytest.mark.parametrize("arch, expected", [
    ("tavix", ["Q0.RF"]),
    ("k52b", ["Q0.RF"]),
    ("k40", ["Q0.RF", "NS_QSYNC.CH1.Shot"]),
    ("k67", ["Q0.RF", "NS_MC_QSYNC1.CH1.Shot"] + [f"{c}.{s}" for s in ("CaptureMode", "StartCapture") for c in K67]
     + [f"{c}.{s}" for c in K67 for s in ("IQ", "Counts")]),
])
def test_program_without_captures(arch, expected):
    mod = code_module(arch)
    signal = Signal.remote_count if arch in ("k40", "k67") else Signal.iq_avg
    cmds, data_map = mod.assembly_code(program(signal=signal, waveforms={"Q0.RF": "one()"}))
    assert addresses(cmds) == expected
    assert data_map == {"cbits": {}, "signal": signal.value, "arch": TAGS[arch]}


@pytest.mark.parametrize("arch", ["tavix", "k52b"])
def test_remote_counting_without_captures_is_a_clear_error(arch):
    with pytest.raises(ValueError, match="remote counting needs at least one capture"):
        code_module(arch).assembly_code(program(signal=Signal.remote_count))


@pytest.mark.parametrize("arch", ARCHS)
def test_remote_counting_needs_every_bit(arch):
    _, _, caps = two_channels(arch)
    cmds, _ = code_module(arch).assembly_code(program(*caps, signal=Signal._remote | Signal.state))
    assert not [c for c in cmds if c.address.endswith(".Counts")]


class OddName(str):
    """A channel name whose repr holds a lone surrogate."""

    def __repr__(self):
        return "'\ud800'"


@pytest.mark.parametrize("channel, named", [("AD9.CH1", r"'AD9\.CH1'"), (OddName("AD9.CH1"), r"'\\ud800'")])
def test_k67_refuses_a_capture_outside_its_channels(channel, named):
    mod = code_module("k67")
    with pytest.raises(ValueError, match=rf"capture on acquisition channel {named}, which this architecture"):
        mod.assembly_code(program(capture(0, 1e-06, "NS_MC_XYZ1.CH1"), capture(1, 1e-06, channel)))


def test_amplifier_writes(mod):
    probe_cfg = {"probe": "JPA1", "channel": {"JPAPUMP": "PUMP.CH1"},
                 "setting": {"JPA_pump_amp": 0.5, "JPA_pump_freq": 1e6, "JPA_pump_before": 1e-07,
                             "JPA_pump_after": 2e-07, "JPA_bias": 0.25}}
    ch = "NS_MC_XYZ1.CH1"
    c = capture(0, 1e-06, ch, probe_cfg=probe_cfg, hardware=hw(ch, delay=3e-07))
    cmds, _ = mod.assembly_code(program(c))
    writes = {x.address: x.value for x in cmds}
    assert addresses(cmds)[:5] == ["JPA1.waveform.JPABIAS", "JPA1.waveform.JPAPUMP", "PUMP.CH1.Delay",
                                   f"{ch}.Shot", f"{ch}.Coefficient"]
    start, stop = 1.0000000000000002e-06, 2e-06
    opened, closed = start - 1e-07, stop + 2e-07
    window = (step(0) >> opened) - (step(0) >> closed)
    assert writes["JPA1.waveform.JPABIAS"] == 0.25 * window
    from waveforms import cos, pi
    pump = writes["JPA1.waveform.JPAPUMP"]
    assert pump == ((0.5 * window) * cos(2 * pi * 1e6)) << opened
    assert (pump.start, pump.stop) == (0, closed - opened)
    assert writes["PUMP.CH1.Delay"] == opened
    assert writes[f"{ch}.TriggerDelay"] == start + 3e-07


@pytest.mark.parametrize("setting, probe, error", [
    ({"JPA_bias": "high"}, None, TypeError),       # refused by the algebra even without a probe
    ({"JPA_pump_amp": True}, None, TypeError),
    ({}, "", None),                                # an empty probe names no amplifier
])
def test_amplifier_settings_are_checked_on_every_channel(mod, setting, probe, error):
    c = capture(0, 1e-06, "NS_MC_XYZ1.CH1", probe_cfg={"probe": probe, "setting": setting})
    if error:
        with pytest.raises(error):
            mod.assembly_code(program(c))
    else:
        cmds, _ = mod.assembly_code(program(c))
        assert not [x for x in cmds if "JPA" in x.address]


@pytest.mark.parametrize("arch, window, lines, warned", [
    ("k40", (0.0, 2e-06), ["channel='NS_MC_XYZ1.CH1' start=0.0 us stop=2.0 us len(wList)=1"], []),
    ("k40", (0.0, 5e-05), ["channel='NS_MC_XYZ1.CH1' start=0.0 us stop=50.00000000000001 us len(wList)=1"],
     ["channel='NS_MC_XYZ1.CH1' readout too long 50.00000000000001 us"]),
    ("k40", (0.0, 4.96e-05), ["channel='NS_MC_XYZ1.CH1' start=0.0 us stop=49.6 us len(wList)=1"], []),
    ("k67", (5e-06, 1.6e-05), ["channel='NS_MC_XYZ1.CH1' start=5.000000000000001 us stop=16.0 us len(wList)=1"], []),
    ("k67", (0.0, 5e-05), ["channel='NS_MC_XYZ1.CH1' start=0.0 us stop=50.00000000000001 us len(wList)=1"], []),
    ("tavix", (0.0, 5e-05), [], []),
])
def test_diagnostics(arch, window, lines, warned):
    mod = code_module(arch)
    start, stop = window
    c = capture(0, start, "NS_MC_XYZ1.CH1", duration=stop - start)
    got = []
    sink = logger.add(lambda m: got.append(m.record["message"]), level="DEBUG")
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            mod.assembly_code(program(c))
    finally:
        logger.remove(sink)
    assert got == lines
    assert [str(w.message) for w in caught] == warned
    assert all(w.category is UserWarning for w in caught)


def test_tavix_and_k52b_differ_only_in_the_tag():
    _, _, caps = two_channels("tavix")
    random.seed(3)
    ca, ma = code_module("tavix").assembly_code(program(*caps))
    random.seed(3)
    cb, mb = code_module("k52b").assembly_code(program(*caps))
    assert ca == cb and ma["arch"] == "tavix" and mb["arch"] == "utils.arch:k52b"
    assert {**ma, "arch": None} == {**mb, "arch": None}


@pytest.mark.parametrize("bad, error", [((1, 2, 3), "too many values to unpack"), (5, "cannot unpack non-iterable")])
def test_a_stack_with_a_malformed_part_keeps_its_parts(mod, bad, error):
    large = stack(50)
    parts = large.wlist + [bad]
    large.wlist = parts
    with pytest.raises((ValueError, TypeError), match=error):
        mod._simplify("k", large)
    assert large.wlist is parts


# -- helpers replaced on the module ------------------------------------------------------------------

@pytest.mark.parametrize("helper", ["_simplify_waveforms", "_simplify", "_should_be_simplified", "_getADInfo",
                                    "_get_w_and_data_maps"])
def test_assembly_code_calls_a_replaced_helper(mod, monkeypatch, helper):
    def prog():
        return program(capture(0, 1e-06, "NS_MC_XYZ1.CH1"), capture(1, 2e-06, "NS_MC_XYZ1.CH2"),
                       waveforms={"X": stack(3), "Y": "square(1e-06)"})

    cmds, data_map = mod.assembly_code(prog())
    spy = mock.Mock(wraps=getattr(mod, helper))
    monkeypatch.setattr(mod, helper, spy)
    got, got_map = mod.assembly_code(prog())
    assert spy.called
    assert [(c.address, c.value) for c in got if "StartCapture" not in c.address] == \
        [(c.address, c.value) for c in cmds if "StartCapture" not in c.address]
    assert got_map == data_map


def test_a_replaced_helper_answers_for_the_module(mod, monkeypatch):
    monkeypatch.setattr(mod, "_simplify", lambda key, wav: f"{key} done")
    monkeypatch.setattr(mod, "_getADInfo", lambda measures: {})
    cmds, data_map = mod.assembly_code(program(capture(0, 1e-06, "NS_MC_XYZ1.CH1"), waveforms={"X": stack(3)}))
    assert [(c.address, c.value) for c in cmds[:1]] == [("X", "X done")]
    assert data_map["cbits"] == {} and not any(c.address.startswith("NS_MC_XYZ1.CH1.Shot") for c in cmds)
