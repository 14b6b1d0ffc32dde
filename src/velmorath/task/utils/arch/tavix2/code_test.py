"""The tavix2 command assembly: capture grouping, acquisition set-up, trigger alignment and the
command list; later capture groups move with their triggers onto the grid; any channel acquires
all its capture groups, and sub-triggers that cannot be acquired (windows that coincide or overlap
on any channel, an NS_DDS2. channel whose list the trigger-sync module is not sent) are refused."""
import math
import random
from unittest import mock

import pytest

from radeva.base import ADChannel, Capture, MultADChannel, RAdevAode, Signal
from radeva.commands import READ, WRITE
from radeva.config import AWGChannel
from waveforms import Waveform, square, step, zero

from velmorath.task.utils.arch.tavix2 import code as C


def hw(channel="NS_DDS2.CH1", da="DA_A", lo=6.45e9, delay=0.0):
    return MultADChannel(IQ=ADChannel(channel, 1e9, "", delay, 8e-09, ()), DA=AWGChannel(da), lo_freq=lo)


def cap(cbit, time, duration=1e-06, channel="NS_DDS2.CH1", da="DA_A", frequency=6.5e9, shift=0.0, lo=6.45e9,
        delay=0.0, **params):
    p = {"duration": duration, "frequency": frequency, "pulse": square(duration) >> duration / 2, **params}
    return Capture("Q0", cbit, time, "state", p, hw(channel, da, lo, delay), shift)


def program(*captures, signal=Signal.iq_avg, shots=1024, waveforms=None):
    return RAdevAode(waveforms=dict(waveforms or {}), measures={c.cbit: c for c in captures}, signal=signal,
                     shots=shots)


def groups_of(times, durations):
    caps = [cap(("result", i), t, d) for i, (t, d) in enumerate(zip(times, durations))]
    return [[c.cbit[1] for c in g] for g in C.check_overlap(caps)]


# -- capture grouping ------------------------------------------------------------------------------

def test_group_captures_by_channel_in_first_appearance_order():
    a0 = cap(("result", 0), 1e-6, channel="A", da="DA_X")
    b0 = cap(("result", 1), 1e-6, channel="B", da="DA_X")      # same DA channel, later AD channel
    a1 = cap(("result", 2), 0.0, channel="A", da="DA_Y")       # same AD channel, second DA channel
    measures = {c.cbit: c for c in (a0, b0, a1)}
    captures, da_ad = C.group_captures(measures)
    assert list(captures) == ["A", "B"]
    assert captures["A"][0] is a0 and captures["A"][1] is a1 and captures["B"] == [b0]
    assert da_ad == {"DA_X": "B", "DA_Y": "A"} and list(da_ad) == ["DA_X", "DA_Y"]
    assert C.group_captures({}) == ({}, {})
    with pytest.raises(AttributeError):
        C.group_captures({("result", 0): Capture("Q0", ("result", 0), 0.0, "state", {})})


@pytest.mark.parametrize("times, durations, groups", [
    ([0, 1, 1.8, 2.5, 3.5], [2, 0.5, 1, 1, 1], [[0, 1, 2, 3], [4]]),   # the latest end of the group counts
    ([0, 1, 3], [5, 1, 1], [[0, 1, 2]]),                               # a long first window holds the group
    ([0, 1], [1, 1], [[0], [1]]),                                      # touching windows do not overlap
    ([2, 0, 1], [0.5, 0.5, 0.5], [[1], [2], [0]]),                     # grouped by time, not by listing
    ([1, 1], [1, 1], [[0, 1]]),                                        # equal times, positive duration
    ([1, 1], [0, 0], [[0], [1]]),                                      # equal times, zero duration
    ([2.5e-6, 3.5e-6], [1e-6, 1e-6], [[0, 1]]),                         # 2.5e-6 + 1e-6 > 3.5e-6: they overlap
])
def test_check_overlap_groups(times, durations, groups):
    assert groups_of(times, durations) == groups


def test_check_overlap_reads_a_duration_only_when_tested_against_it():
    lone = Capture("Q0", ("result", 0), 0.0, "state", {}, hw())
    assert C.check_overlap([lone]) == [[lone]]
    with pytest.raises(KeyError, match="duration"):
        C.check_overlap([lone, cap(("result", 1), 1.0)])
    caps = [cap(("result", 1), 1.0), cap(("result", 2), 0.0)]
    C.check_overlap(caps)
    assert [c.cbit for c in caps] == [("result", 1), ("result", 2)]    # the input is not reordered


# -- acquisition set-up ----------------------------------------------------------------------------

def test_collect_ad_info_builds_records_and_the_data_map():
    g0a = cap(("result", 0), 1e-6, 2e-6, shift=1e-9, weight=None, phi=0.5, threshold=0.1, w=[1, 2])
    g0b = cap(("m", 0), 1.5e-6, 2e-6, frequency=6.6e9)
    g0c = cap(("m", 1), 1.5e-6, 2e-6, frequency=6.6e9)                 # same IF: takes over the key
    g1 = cap(("m", 2), 4e-6, 1e-6, frequency=6.6e9)
    prog = program(g0a, g0b, g0c, g1, signal=Signal.state)
    ad_cmds, data_map = C.collect_ad_info(prog, {"NS_DDS2.CH1": [[g0a, g0b, g0c], [g1]]})
    rec = ad_cmds["NS_DDS2.CH1"]
    assert list(rec) == ["start", "stop", "triggers", "triggerDelay", "wList", "waveform"]
    assert rec["start"] == 1e-6 and rec["stop"] == 3.5e-6 and rec["triggers"] == [0, 4e-6 - 1e-6]
    w0, w1, w2 = rec["wList"]
    assert w0 == {"Delta": 5e7, "phase": -0.3141592653589793, "weight": None, "t0": 1e-6, "w": None,
                  "phi": 0.5, "threshold": 0.1}
    assert (w1["weight"], w1["phi"], w1["threshold"], w1["Delta"]) == ("one()", 0, 0, 1.5e8)
    expected = zero() + (g0a.params["pulse"] >> 0.0) + (g0b.params["pulse"] >> 1.5e-6 - 1e-6)
    expected += g0c.params["pulse"] >> 1.5e-6 - 1e-6
    assert rec["waveform"] == expected.simplify()
    assert list(data_map) == ["signal", "arch", "cbits"]
    assert data_map["signal"] == int(Signal.state) and type(data_map["signal"]) is int
    assert data_map["arch"] == "tavix2"
    cbits = data_map["cbits"]
    assert cbits[("result", 0)][:4] == ("READ.NS_DDS2.CH1", 0, 0, 5e7)
    copy = cbits[("result", 0)][4]
    assert "pulse" not in copy and copy["w"] is g0a.params["w"] and copy is not g0a.params
    assert [cbits[b][1:3] for b in [("m", 0), ("m", 1), ("m", 2)]] == [(0, 1), (0, 2), (1, 2)]
    assert cbits[("m", 2)][4] is cbits[("m", 1)][4] and cbits[("m", 2)][5] == 4e-6
    assert "pulse" in g0a.params                                        # the captures are untouched


def test_collect_ad_info_refusals():
    g0 = cap(("result", 0), 0.0)
    stray = cap(("result", 1), 3e-6, frequency=6.5e9 + 1)
    with pytest.raises(KeyError):
        C.collect_ad_info(program(g0, stray), {"A": [[g0], [stray]]})
    nopulse = Capture("Q0", ("result", 0), 0.0, "state", {"duration": 1e-6, "frequency": 6.5e9}, hw())
    with pytest.raises(TypeError):
        C.collect_ad_info(program(nopulse), {"A": [[nopulse]]})


# -- trigger alignment -----------------------------------------------------------------------------

@pytest.mark.parametrize("start, delay, triggers, stop, t0, out", [
    (1.25e-6, 1e-7, [0, 3e-6], 3.25e-6, 1.25e-6,
     {"start": 4.44e-07, "stop": 2.45e-06, "triggers": [8.000000000000001e-07, 4.000000000000001e-06],
      "triggerDelay": 5.5e-07, "t0": 4.5000000000000003e-07}),
    (8e-7, 5e-9, [0], 1.8e-6, 8e-7, {"start": -5e-09, "triggerDelay": 5e-09, "triggers": [8.000000000000001e-07]}),
    (1e-8, -1.5e-8, [0], 1e-6, 1e-8, {"start": -1e-09, "triggers": [0.0]}),
    (2.5e-9, 0, [0], 1e-6, 0, {"triggerDelay": 2 * 1e-9, "start": 0.0}),   # halves go to the even integer
    (3.5e-9, 0, [0], 1e-6, 0, {"triggerDelay": 4 * 1e-9}),
    (1.2345e-6, 0, [0], 3e-6, 0, {"triggerDelay": (1234 - 800) * 1e-9}),
    (2.0005e-6, 0, [0], 3e-6, 0, {"triggerDelay": (2001 - 1600) * 1e-9}),  # just above the half: 2001 ns
    (1.599e-6, 0, [0, 1e-9], 3e-6, 0, {"triggers": [800 * 1e-9, 1600 * 1e-9]}),
])
def test_align_delay_worked_examples(start, delay, triggers, stop, t0, out):
    wave = object()
    entry = {"t0": t0, "Delta": 1.0}
    rec = {"start": start, "stop": stop, "triggers": triggers, "triggerDelay": delay, "wList": [entry],
           "waveform": wave}
    got = C.align_delay(rec)
    assert list(got) == ["start", "stop", "triggers", "triggerDelay", "wList", "waveform"]
    for key, value in out.items():
        assert (entry["t0"] if key == "t0" else got[key]) == value, key
    assert got["waveform"] is wave and got["wList"][0] is entry and got["wList"] is not rec["wList"]
    assert got["stop"] == stop - got["triggers"][0]
    assert round(got["start"] * 1e9 + round(delay * 1e9)) % 16 == 0


# -- command assembly ------------------------------------------------------------------------------

def commands(cmds):
    return [(type(c).__name__, c.address, c.value) for c in cmds]


def test_assembly_code_command_list():
    a0 = cap(("result", 0), 1e-6, channel="NS_DDS2.CH1", da="DA_A")
    a1 = cap(("result", 1), 1e-6 + 1.6e-6, channel="NS_DDS2.CH1", da="DA_A")
    b0 = cap(("result", 2), 2e-6, channel="B", da="DA_B", delay=1e-7)
    x = square(1e-6)
    prog = program(a0, a1, b0, waveforms={"X": x, "DA_A": square(2e-6), "DA_B": "square(1e-06)"})
    cmds, data_map = C.assembly_code(prog, context="ignored")
    got = commands(cmds)
    assert len(got) == 1 + 2 + 6 * 2 + 17
    a = C.align_delay(C.collect_ad_info(prog, {"NS_DDS2.CH1": [[a0], [a1]]})[0]["NS_DDS2.CH1"])
    b = C.align_delay(C.collect_ad_info(prog, {"B": [[b0]]})[0]["B"])
    head = [("WRITE", "X", x),
            ("WRITE", "NS_DDS2.CH1.Shot", 2048),
            ("WRITE", "NS_DDS2.CH1.Coefficient", {"start": 0, "stop": a["stop"] - a["start"], "wList": a["wList"]}),
            ("WRITE", "B.Shot", 1024),
            ("WRITE", "B.Coefficient", {"start": 0, "stop": b["stop"] - b["start"], "wList": b["wList"]})]
    head += [("WRITE", f"NS_QSYNC.CH{i}.Shot", 1024) for i in range(1, 9)]
    head += [("WRITE", "DA_A", a["waveform"] >> a["start"]),
             ("WRITE", "DA_B", b["waveform"] >> b["triggers"][0] + b["start"]),
             ("WRITE", "NS_DDS2.CH1.TriggerDelay", a["triggerDelay"]),
             ("WRITE", "B.TriggerDelay", b["triggers"][0] + b["triggerDelay"])]
    head += [("WRITE", f"NS_QSYNC.CH{i}.TrigDelay", 0) for i in range(1, 8)]
    head += [("WRITE", "NS_QSYNC.CH8.SubTriggerCount", 2),
             ("WRITE", "NS_QSYNC.CH8.TrigDelayList", a["triggers"]),
             ("WRITE", "NS_DDS2.CH1.CaptureMode", "alg"), ("WRITE", "B.CaptureMode", "alg")]
    assert got[:-4] == head
    assert [g[1] for g in got[-4:]] == ["NS_DDS2.CH1.StartCapture", "B.StartCapture", "NS_DDS2.CH1.IQ", "B.IQ"]
    assert all(0 <= g[2] <= 65535 for g in got[-4:-2]) and isinstance(cmds[-1], READ)
    assert data_map["cbits"][("result", 1)][:3] == ("READ.NS_DDS2.CH1", 1, 0)
    assert isinstance(prog.waveforms["DA_B"], Waveform)                  # normalised in place
    assert math.isclose(a["triggers"][1] - a["triggers"][0], 1.6e-6)


def test_assembly_code_without_captures_and_with_traces():
    cmds, data_map = C.assembly_code(program(waveforms={"X": square(1e-6)}))
    assert commands(cmds) == ([("WRITE", "X", square(1e-6))] +
                              [("WRITE", f"NS_QSYNC.CH{i}.Shot", 1024) for i in range(1, 9)] +
                              [("WRITE", f"NS_QSYNC.CH{i}.TrigDelay", 0) for i in range(1, 8)] +
                              [("WRITE", "NS_QSYNC.CH8.SubTriggerCount", 1),
                               ("WRITE", "NS_QSYNC.CH8.TrigDelayList", [0])])
    assert data_map == {"signal": int(Signal.iq_avg), "arch": "tavix2", "cbits": {}}
    c = [cap(("result", 0), 1e-6, channel="NS_DDS2", da="D1"), cap(("result", 1), 1e-6, channel="ns_dds2.CH1", da="D2")]
    cmds, _ = C.assembly_code(program(*c, signal=Signal.trace))
    got = commands(cmds)
    assert [g for g in got if g[1].endswith("CaptureMode")] == [("WRITE", "NS_DDS2.CaptureMode", "raw"),
                                                                ("WRITE", "ns_dds2.CH1.CaptureMode", "raw")]
    assert [g[1] for g in got if g[0] == "READ"] == ["NS_DDS2.TraceIQ", "ns_dds2.CH1.TraceIQ"]
    assert ("WRITE", "NS_QSYNC.CH8.TrigDelayList", [0]) in got           # neither name is an NS_DDS2. channel


def test_waveform_table_is_normalised_in_place():
    w = step(0) >> 2.5e-6 + 1e-6
    assert 3.5e-6 not in w.bounds
    table = {"a": w, "b": 3, "c": None, "d": "square(1e-06)"}
    assert C._simplify_waveforms(table) is table and list(table) == ["a", "b", "c", "d"]
    assert table["a"] is w and 3.5e-6 in w.bounds and table["b"] == 3 and table["c"] is None
    assert table["d"] == square(1e-6)
    assert C._should_be_simplified("a", w) is False


def sub_trigger_program(groups, delay=0.0):
    """Captures on one NS_DDS2. channel, one capture group per entry of (time, duration) pairs; the
    first group's captures on frequencies of their own, every later capture on the first one's."""
    caps, i = [], 0
    for g, group in enumerate(groups):
        for t, d in group:
            caps.append(cap(("result", i), t, d, delay=delay, frequency=6.5e9 + 1e6 * (i if g == 0 else 0)))
            i += 1
    return program(*caps)


def sent(cmds):
    return {c.address: c.value for c in cmds if isinstance(c, WRITE)}


def test_trigger_alignment_worked_example_through_assembly_code():
    # start 1.25 us, trigger delay 100 ns, a 2 us window, and a second group 3 us later: its
    # trigger (4250 ns) moves back to 4000 ns on the grid with the first one's (1250 -> 800 ns).
    prog = sub_trigger_program([[(1.25e-6, 2e-6)], [(4.25e-6, 2e-6)]], delay=1e-7)
    cmds, data_map = C.assembly_code(prog)
    w = sent(cmds)
    assert w["NS_QSYNC.CH8.TrigDelayList"] == [8.000000000000001e-07, 4.000000000000001e-06]
    assert w["NS_QSYNC.CH8.SubTriggerCount"] == 2 and w["NS_DDS2.CH1.Shot"] == 2 * 1024
    assert w["NS_DDS2.CH1.TriggerDelay"] == 5.5e-07
    coefficient = w["NS_DDS2.CH1.Coefficient"]
    assert coefficient["start"] == 0 and coefficient["stop"] == ((1.25e-6 + 2e-6) - 800 * 1e-9) - 4.44e-07
    assert [e["t0"] for e in coefficient["wList"]] == [4.5000000000000003e-07]
    assert data_map["cbits"][("result", 1)][:3] == ("READ.NS_DDS2.CH1", 1, 0)


@pytest.mark.parametrize("groups, triggers_ns", [
    ([[(1e-6, 1e-6)], [(2.5e-6, 1e-6)]], [800, 2400]),                   # 1500 ns later: off the grid by 700 ns
    ([[(1e-6, 1e-6), (1.2e-6, 1e-6)], [(4.2e-6, 1e-6)]], [800, 4000]),   # later capture off its entry's place
    ([[(1e-6, 1e-6), (1.2e-6, 1e-6)], [(4.2e-6, 2e-6)]], [800, 4000]),   # later capture longer than the window
    # half-nanosecond times on the grid, each rounded to the nanosecond on its own
    ([[(1185.5e-9, 100.5e-9)], [(1985.5e-9, 100.5e-9)]], [800, 1600]),
    ([[(3586.5e-9, 500e-9)], [(4386.5e-9, 500e-9)]], [3200, 4000]),
    ([[(1916.5e-9, 200e-9)], [(4316.5e-9, 200e-9)]], [1600, 4000]),
    ([[(1113.5e-9, 500e-9)], [(1913.5e-9, 500e-9)]], [800, 1600]),
    ([[(3546.5e-9, 100e-9)], [(5146.5e-9, 100e-9)]], [3200, 4800]),
    ([[(2108.5e-9, 400e-9)], [(4508.5e-9, 400e-9)]], [1600, 4000]),
])
def test_later_groups_move_with_their_triggers_to_the_grid(groups, triggers_ns):
    cmds, data_map = C.assembly_code(sub_trigger_program(groups))
    w = sent(cmds)
    assert [round(t * 1e9) for t in w["NS_QSYNC.CH8.TrigDelayList"]] == triggers_ns
    assert w["NS_DDS2.CH1.Shot"] == len(triggers_ns) * 1024
    later = data_map["cbits"][("result", len(groups[0]))]
    assert later[:3] == ("READ.NS_DDS2.CH1", 1, 0)


@pytest.mark.parametrize("groups, message", [
    # the first group's window (1.6 us from 1 us, moved back 8 ns to the 16 ns grid) repeated at
    # the triggers 3.2 us and 4 us runs into the third group's window
    ([[(1e-6, 1e-6), (1.6e-6, 1e-6)], [(3.4e-6, 0.2e-6)], [(4.2e-6, 0.2e-6)]],
     r"^channel 'NS_DDS2.CH1': sub-triggers 1 and 2 overlap: capture groups 1 and 2 \(at 3.4e-06 s and "
     r"4.2e-06 s\) are triggered at 3.2\d*e-06 s and 4.0\d*e-06 s on the 800 ns grid, and the window of 1 runs "
     r"from 3.392\d*e-06 s to 5e-06 s, past the start of the window of 2 at 4.192\d*e-06 s$"),
    # 1.9 us and 2.3 us both go back to the trigger at 1.6 us
    ([[(1.9e-6, 0.2e-6)], [(2.3e-6, 0.2e-6)]],
     r"^channel 'NS_DDS2.CH1': sub-triggers 0 and 1 coincide: capture groups 0 and 1 \(at 1.9e-06 s and 2.3e-06 s\) "
     r"both move to the trigger at 1.6\d*e-06 s on the 800 ns grid$"),
])
def test_sub_trigger_windows_that_meet_are_refused(groups, message):
    with pytest.raises(ValueError, match=message):
        C.assembly_code(sub_trigger_program(groups))


@pytest.mark.parametrize("duration, overlap", [(792.5e-9, False), (793e-9, False), (793.5e-9, True), (800e-9, True)])
def test_sub_trigger_windows_compare_within_a_nanosecond(duration, overlap):
    # Captures at 808 ns and 1608 ns: the first window moves back 8 ns to the 16 ns grid and so ends
    # at 808 ns + duration, while the second one's window starts at its trigger, 1600 ns.
    prog = sub_trigger_program([[(808e-9, duration)], [(1608e-9, 100e-9)]])
    if overlap:
        with pytest.raises(ValueError, match="sub-triggers 0 and 1 overlap"):
            C.assembly_code(prog)
    else:
        assert sent(C.assembly_code(prog)[0])["NS_QSYNC.CH8.SubTriggerCount"] == 2


def groups_on(channel, count, first=1e-6, da=None, cbit=0):
    """One capture per group on a channel, 1.6 us apart: the triggers 800 ns, 2400 ns, ... on the grid."""
    return [cap(("result", cbit + k), first + 1.6e-6 * k, 0.2e-6, channel=channel, da=da or "DA_" + channel)
            for k in range(count)]


DDS = "NS_DDS2.CH1"


@pytest.mark.parametrize("count", [1, 2, 3])
@pytest.mark.parametrize("channel, sets_triggers", [
    (DDS, True), ("B", False), ("NS_DDS2A", False), ("ns_dds2.A", False), ("NS_DDS2CH1", False), ("NS_DDS2", False),
])
def test_each_channel_acquires_its_capture_groups(channel, sets_triggers, count):
    prog = program(*groups_on(channel, count), shots=512)
    cmds, data_map = C.assembly_code(prog)
    w = sent(cmds)
    record = C.align_delay(C.collect_ad_info(prog, {channel: [[c] for c in prog.measures.values()]})[0][channel])
    assert [round(t * 1e9) for t in record["triggers"]] == [800 + 1600 * k for k in range(count)]
    assert w[channel + ".Shot"] == count * 512
    assert all(w[f"NS_QSYNC.CH{i}.Shot"] == 512 for i in range(1, 9))
    if sets_triggers:
        assert w["NS_QSYNC.CH8.SubTriggerCount"] == count
        assert w["NS_QSYNC.CH8.TrigDelayList"] == record["triggers"]
        assert w[channel + ".TriggerDelay"] == record["triggerDelay"]
        assert w["DA_" + channel] == record["waveform"] >> record["start"]
    else:
        # triggered once, at its own first sub-trigger, with absolute times
        assert w["NS_QSYNC.CH8.SubTriggerCount"] == 1 and w["NS_QSYNC.CH8.TrigDelayList"] == [0]
        assert w[channel + ".TriggerDelay"] == record["triggers"][0] + record["triggerDelay"]
        assert w["DA_" + channel] == record["waveform"] >> record["triggers"][0] + record["start"]
    assert [data_map["cbits"][("result", k)][:2] for k in range(count)] == [("READ." + channel, k)
                                                                            for k in range(count)]


def test_ordinary_channels_beside_an_ns_dds2_channel_keep_their_own_sub_triggers():
    caps = [*groups_on("B", 3, first=1e-6), *groups_on(DDS, 2, first=3e-6, cbit=3), *groups_on("C", 2, cbit=5)]
    w = sent(C.assembly_code(program(*caps))[0])
    assert (w["B.Shot"], w[DDS + ".Shot"], w["C.Shot"]) == (3 * 1024, 2 * 1024, 2 * 1024)
    assert w["NS_QSYNC.CH8.SubTriggerCount"] == 2
    assert [round(t * 1e9) for t in w["NS_QSYNC.CH8.TrigDelayList"]] == [2400, 4000]


@pytest.mark.parametrize("channels, message", [
    # two NS_DDS2. channels, the earlier one's list is not sent
    ([("NS_DDS2.CH1", 2, 1e-6), ("NS_DDS2.CH2", 2, 1.8e-6)],
     r"^channel 'NS_DDS2.CH1' acquires 2 sub-triggers at \[8\.0+1e-07, 2\.4\d*e-06\] s, but the trigger-sync "
     r"module is sent the sub-trigger list \[1\.6\d*e-06, 3\.2\d*e-06\] s of a later NS_DDS2. channel$"),
    ([("NS_DDS2.CH1", 1, 1e-6), ("NS_DDS2.CH2", 2, 1e-6)],
     r"^channel 'NS_DDS2.CH1' acquires 1 sub-trigger at \[8\.0+1e-07\] s, but .* list \[8\.0+1e-07, 2\.4\d*e-06\]"),
    ([("NS_DDS2.CH1", 3, 1e-6), ("NS_DDS2.CH2", 2, 1e-6)], r"^channel 'NS_DDS2.CH1' acquires 3 sub-triggers"),
    ([("NS_DDS2.CH1", 1, 1e-6), ("NS_DDS2.CH2", 1, 1.8e-6)], r"^channel 'NS_DDS2.CH1' acquires 1 sub-trigger at"),
    # an ordinary channel with several sub-triggers beside them changes nothing
    ([("B", 2, 1e-6), ("NS_DDS2.CH1", 2, 1.8e-6), ("NS_DDS2.CH2", 1, 1.8e-6)],
     r"^channel 'NS_DDS2.CH1' acquires 2 sub-triggers"),
])
def test_ns_dds2_channels_off_the_sent_sub_triggers_are_refused(channels, message):
    caps, cbit = [], 0
    for channel, count, first in channels:
        caps += groups_on(channel, count, first=first, cbit=cbit)
        cbit += count
    with pytest.raises(ValueError, match=message):
        C.assembly_code(program(*caps))


@pytest.mark.parametrize("channels", [
    [("NS_DDS2.CH1", 2, 1e-6), ("NS_DDS2.CH2", 2, 1.2e-6)],       # other times, the same triggers on the grid
    [("NS_DDS2.CH1", 1, 1e-6), ("NS_DDS2.CH2", 1, 1.5e-6), ("B", 3, 2e-6)],
])
def test_ns_dds2_channels_on_the_same_sub_triggers_assemble(channels):
    caps, cbit = [], 0
    for channel, count, first in channels:
        caps += groups_on(channel, count, first=first, cbit=cbit)
        cbit += count
    w = sent(C.assembly_code(program(*caps))[0])
    assert w["NS_QSYNC.CH8.SubTriggerCount"] == channels[0][1]


@pytest.mark.parametrize("channel", [DDS, "B", "ns_dds2.A"])
@pytest.mark.parametrize("times, durations, message", [
    ([1.9e-6, 2.3e-6], [0.2e-6, 0.2e-6], r"sub-triggers 0 and 1 coincide"),
    # the first window (200 ns to 1200 ns after its trigger) repeated at 2400 ns runs past 3400 ns
    ([1e-6, 2.6e-6, 3.4e-6], [1e-6, 0.2e-6, 0.2e-6], r"sub-triggers 1 and 2 overlap"),
])
def test_sub_triggers_that_meet_are_refused_on_any_channel(channel, times, durations, message):
    caps = [cap(("result", k), t, d, channel=channel) for k, (t, d) in enumerate(zip(times, durations))]
    with pytest.raises(ValueError, match=rf"^channel '{channel}': {message}"):
        C.assembly_code(program(*caps))


class OddName(str):
    """A channel name whose repr holds a lone surrogate."""

    def __repr__(self):
        return "'\ud800'"


@pytest.mark.parametrize("channels, message", [
    ([("NS_DDS2.X", [1e-6, 2.6e-6])], None),
    ([("B", [1e-6, 2.6e-6])], None),
    ([("NS_DDS2.X", [1e-6, 2.6e-6]), ("NS_DDS2.Y", [1.8e-6, 3.4e-6])], r"channel '\\ud800' acquires 2 sub-triggers"),
    ([("NS_DDS2.X", [1.9e-6, 2.3e-6])], r"channel '\\ud800': sub-triggers 0 and 1 coincide"),
])
def test_channel_names_with_any_repr(channels, message):
    caps = []
    for n, (channel, times) in enumerate(channels):
        name = OddName(channel) if n == 0 else channel
        caps += [cap(("result", len(caps) + i), t, 0.2e-6, channel=name, da=f"D{n}") for i, t in enumerate(times)]
    if message is None:
        assert sent(C.assembly_code(program(*caps))[0])[channels[0][0] + ".Shot"] == 2 * 1024
    else:
        with pytest.raises(ValueError, match=message):
            C.assembly_code(program(*caps))


@pytest.mark.parametrize("helper", ["_simplify_waveforms", "_simplify", "_should_be_simplified", "group_captures",
                                    "check_overlap", "collect_ad_info", "align_delay"])
def test_assembly_code_calls_a_replaced_helper(monkeypatch, helper):
    def prog():
        return program(cap(("result", 0), 1e-6), cap(("result", 1), 2.6e-6),
                       waveforms={"X": square(1e-6) >> 1e-7, "Y": "square(1e-06)"})

    random.seed(5)
    own = C.assembly_code(prog())
    monkeypatch.setattr(C, helper, mock.Mock(wraps=getattr(C, helper)))
    random.seed(5)
    cmds, data_map = C.assembly_code(prog())
    assert getattr(C, helper).called
    assert (commands(cmds), data_map) == (commands(own[0]), own[1])


def test_a_replaced_helper_answers_for_the_module(monkeypatch):
    monkeypatch.setattr(C, "check_overlap", lambda captures: [captures])    # one group, whatever the times
    cmds, data_map = C.assembly_code(program(cap(("result", 0), 1e-6), cap(("result", 1), 2.6e-6)))
    assert sent(cmds)["NS_QSYNC.CH8.SubTriggerCount"] == 1
    assert [data_map["cbits"][("result", k)][1] for k in (0, 1)] == [0, 0]
