"""Cost of the multi-trigger command and result assembly (tavix2) against plain Python
transcriptions of the same steps, measured in the same run.

The program: 3 acquisition channels ("NS_DDS2.CH1" .. "CH3"), two qubits read on each, every
qubit measured 8 times, 1.6 us apart (8 sub-triggers of one acquisition per channel), 4,096 shots.
`assembly_code` is timed on fresh copies of the compiled program (it rewrites the waveform table
in place); `assembly_data` on the raw data the simulated instruments give for its commands (I/Q
pairs of 32,768 acquisitions x 2 demodulation entries per channel), for the signals "iq_avg" and
"state".  Both sides call the same waveform algebra, compiler records and readout library; the
raw-data report goes to a discarded stream on both sides.

Prints C++ / Python per operation (goals: assembly_code <= 0.5x, assembly_data <= 0.2x), and
next to it the share that both sides spend in the same outside calls, replayed alone: the waveform
algebra (pulse shifts, sums, simplification of the readout waveforms) for assembly_code, and the
readout library's classify_data for "state"; "own" is the ratio of what is left on each side.
Run: .venv/bin/python bench/bench_tavix2.py [--number N]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import contextlib
import copy
import io
import math
import random
import timeit

import numpy as np

from radeva.base import ADChannel, Capture, MultADChannel, RAdevAode, Signal
from radeva.commands import READ, WRITE
from radeva.config import AWGChannel
from radeva.instruments import simulate
from radeva.libs import readout
from radeva.tools.dicttree import flattenDictIter
from waveforms import WaveVStack, Waveform, square, zero
from waveforms.waveform_parser import wave_eval

from velmorath.task.utils.arch.tavix2 import code as C, data as D

CHANNELS, SUBS, SHOTS, SPACING = 3, 8, 4096, 1.6e-06


def build_program(signal):
    measures, waveforms = {}, {}
    for ch in range(CHANNELS):
        hw = MultADChannel(IQ=ADChannel(f"NS_DDS2.CH{ch + 1}", 1e9, "", 5e-07, 8e-09, ()),
                           DA=AWGChannel(f"M{ch}.waveform.DDS"), lo_freq=6.4e9)
        for q in range(2):
            qubit = 2 * ch + q
            for k in range(SUBS):
                params = {"duration": 1e-06, "frequency": 6.45e9 + 1e7 * q, "amp": 0.1, "w": None,
                          "weight": "square(1e-06) >> 5e-07", "threshold": 0.0, "phi": 0.1,
                          "pulse": 0.1 * square(1e-06) >> 5e-07}
                cbit = ("result", SUBS * qubit + k)
                measures[cbit] = Capture(f"Q{qubit}", cbit, 1e-06 + k * SPACING, "state", params, hw, 1e-9)
            waveforms[f"Q{qubit}.waveform.RF.I"] = square(2e-08) >> 1e-08
        waveforms[f"M{ch}.waveform.DDS"] = square(1e-06)
    return RAdevAode(waveforms=waveforms, measures=measures, signal=signal, shots=SHOTS)


# -- plain Python transcription of the command assembly ---------------------------------------------

def py_simplify(key, wav):
    if isinstance(wav, WaveVStack) and len(wav.wlist) < 50:
        wav = wav.simplify()
    if isinstance(wav, WaveVStack):
        wav.wlist = [(tuple(np.round(b, 18)), p) for b, p in wav.wlist]
    elif isinstance(wav, Waveform):
        wav.bounds = tuple(np.round(wav.bounds, 18))
    elif isinstance(wav, str):
        wav = wave_eval(wav)
    return wav


def py_group_captures(measures):
    captures, da_ad = {}, {}
    for cbit, c in measures.items():
        captures.setdefault(c.hardware.IQ.name, []).append(c)
        da_ad[c.hardware.DA.name] = c.hardware.IQ.name
    return captures, da_ad


def py_check_overlap(captures):
    groups = []
    for c in sorted(captures, key=lambda c: c.time):
        if groups and c.time < max(x.time + x.params["duration"] for x in groups[-1]):
            groups[-1].append(c)
        else:
            groups.append([c])
    return groups


def py_collect_ad_info(code, capture_groups):
    data_map = {"signal": code.signal.value, "arch": "tavix2", "cbits": {}}
    ad_cmds = {}
    for ch, groups in capture_groups.items():
        rec = ad_cmds[ch] = {"start": np.inf, "stop": 0, "triggers": [0], "triggerDelay": 0, "wList": [],
                             "waveform": zero()}
        freqs, params = {}, {}
        for c in groups[0]:
            rec["triggerDelay"] = c.hardware.IQ.triggerDelay
            d = c.params["duration"]
            rec["start"] = min(rec["start"], c.time)
            rec["stop"] = max(rec["stop"], c.time + d)
            delta = c.params["frequency"] - c.hardware.lo_freq
            rec["wList"].append({"Delta": delta, "phase": -2 * np.pi * delta * c.shift,
                                 "weight": c.params.get("weight", "one()"), "t0": c.time, "w": None,
                                 "phi": c.params.get("phi", 0), "threshold": c.params.get("threshold", 0)})
            freqs[delta] = len(rec["wList"]) - 1
            params[delta] = {k: v for k, v in c.params.items() if k != "pulse"}
            data_map["cbits"][c.cbit] = ("READ." + ch, 0, freqs[delta], delta, params[delta], c.time)
        for c in groups[0]:
            rec["waveform"] += c.params.get("pulse") >> (c.time - rec["start"])
        rec["waveform"] = rec["waveform"].simplify()
        for k, group in enumerate(groups[1:], 1):
            t = np.inf
            for c in group:
                c.params["duration"]
                t = min(t, c.time)
                delta = c.params["frequency"] - c.hardware.lo_freq
                data_map["cbits"][c.cbit] = ("READ." + ch, k, freqs[delta], delta, params[delta], c.time)
            rec["triggers"].append(t - rec["start"])
    return ad_cmds, data_map


def py_align_delay(ad):
    start_ns = round(ad["start"] * 1e9)
    delay_ns = round(ad["triggerDelay"] * 1e9)
    pre_ns = (start_ns + delay_ns) % 16
    latest = [round((t + ad["start"]) * 1e9) for t in ad["triggers"]]
    grid = [v // 800 * 800 for v in latest]
    wl = []
    for e in ad["wList"]:
        e["t0"] = e["t0"] - grid[0] * 1e-9
        wl.append(e)
    return {"start": (start_ns - pre_ns - grid[0]) * 1e-9, "stop": ad["stop"] - grid[0] * 1e-9,
            "triggers": [g * 1e-9 for g in grid], "triggerDelay": (start_ns + delay_ns - grid[0]) * 1e-9,
            "wList": wl, "waveform": ad["waveform"]}


def py_assembly_code(code, context=None):
    cmds = []
    done = [(k, py_simplify(k, v)) for k, v in code.waveforms.items()]
    for k, v in done:
        code.waveforms[k] = v
    captures, da_ad = py_group_captures(code.measures)
    capture_groups = {ch: py_check_overlap(cs) for ch, cs in captures.items()}
    for k, w in code.waveforms.items():
        if k not in da_ad:
            cmds.append(WRITE(k, w))
    ad_cmds, data_map = py_collect_ad_info(code, capture_groups)
    ad_cmds = {ch: py_align_delay(r) for ch, r in ad_cmds.items()}
    for ch, r in ad_cmds.items():
        cmds.append(WRITE(ch + ".Shot", code.shots * len(r["triggers"])))
        cmds.append(WRITE(ch + ".Coefficient", {"start": 0, "stop": r["stop"] - r["start"], "wList": r["wList"]}))
    for i in range(1, 9):
        cmds.append(WRITE(f"NS_QSYNC.CH{i}.Shot", code.shots))
    for da, ad in da_ad.items():
        r = ad_cmds[ad]
        by = r["start"] if ad.startswith("NS_DDS2.") else r["triggers"][0] + r["start"]
        cmds.append(WRITE(da, r["waveform"] >> by))
    trigger_list = [0]
    for ch, r in ad_cmds.items():
        if ch.startswith("NS_DDS2."):
            cmds.append(WRITE(ch + ".TriggerDelay", r["triggerDelay"]))
            trigger_list = r["triggers"]
        else:
            cmds.append(WRITE(ch + ".TriggerDelay", r["triggers"][0] + r["triggerDelay"]))
    for i in range(1, 8):
        cmds.append(WRITE(f"NS_QSYNC.CH{i}.TrigDelay", 0))
    cmds.append(WRITE("NS_QSYNC.CH8.SubTriggerCount", len(trigger_list)))
    cmds.append(WRITE("NS_QSYNC.CH8.TrigDelayList", trigger_list))
    mode = capture = len(cmds)
    for ch in ad_cmds:
        trace = code.signal & Signal.trace
        cmds.append(READ(ch + (".TraceIQ" if trace else ".IQ")))
        cmds.insert(mode, WRITE(ch + ".CaptureMode", "raw" if trace else "alg"))
        mode += 1
        capture += 1
        cmds.insert(capture, WRITE(ch + ".StartCapture", random.randint(0, 65535)))
        capture += 1
    return cmds, data_map


# -- plain Python transcription of the result assembly ----------------------------------------------

def py_classify(data, params):
    return 1 + (np.real(data * np.exp(-1j * params.get("phi", 0))) > params.get("threshold", 0))


def py_sort_cbits(raw_data, cbit_map):
    cbits_shape, ad_shape = {}, {}
    for (k, i), (ch, s, f, *_) in cbit_map.items():
        cbits_shape[k] = max(cbits_shape.get(k, 0), i + 1)
        S, F = ad_shape.get(ch, [0, 0])
        ad_shape[ch] = [max(S, s + 1), max(F, f + 1)]
    ret = {k: [0] * n for k, n in cbits_shape.items()}
    gate_list = {k: [{}] * n for k, n in cbits_shape.items()}
    for (k, i), (ch, s, f, delta, params, t) in cbit_map.items():
        gate_list[k][i] = params
        try:
            v = raw_data[ch + ".IQ"]
            if not isinstance(v, np.ndarray):
                raise ValueError("error on ad", str(v))
            S, F = ad_shape[ch]
            ret[k][i] = v.reshape(*v.shape[:-2], -1, S, F)[..., s, f]
        except KeyError:
            ret[k][i] = raw_data[ch + ".TraceIQ"][..., s, :]
    return {k: np.asfortranarray(v).T for k, v in ret.items()}, gate_list


def py_process_classify(data, gate_params_list, signal):
    result = {}
    if signal & Signal.iq:
        if signal & Signal._avg_iq:
            result["iq_avg"] = data.mean(axis=-2)
        else:
            result["iq"] = data
    if signal & Signal.state:
        out = np.empty(data.shape, dtype=np.int64)
        for i, gate in enumerate(gate_params_list):
            out[..., i] = py_classify(data[..., i], gate["params"])
        result["state"] = out
    return result


def py_assembly_data(raw_data, dataMap):
    if not dataMap:
        return raw_data

    def decode(v):
        if isinstance(v, tuple) and len(v) == 2 and all(isinstance(x, np.ndarray) for x in v) \
                and v[0].shape == v[1].shape:
            return v[0] + 1j * v[1]
        return v

    raw = {k: decode(v) for k, v in flattenDictIter(raw_data)}
    print("=" * 100)
    print("Raw data:")
    for k, v in raw.items():
        print(f"{k}: shape={v.shape} dtype={v.dtype}" if isinstance(v, np.ndarray) else f"{k}: {v!r}")
    print(f"Signal: {dataMap.get('signal')!r}")
    print("=" * 100)
    result = {}
    if "cbits" not in dataMap:
        return result
    data, gates = py_sort_cbits(raw, dataMap["cbits"])
    for k, arr in data.items():
        answer = py_process_classify(arr, [{"params": p} for p in gates[k]], Signal(dataMap["signal"]))
        for key, value in answer.items():
            result[key if k == "result" else f"{k}_{key}"] = value
    return result


def algebra_steps(program):
    """The waveform algebra calls that both assembly_code versions make for `program`: per channel
    the first group's pulses with their shifts."""
    captures, _ = py_group_captures(program.measures)
    steps = []
    for caps in captures.values():
        group0 = py_check_overlap(caps)[0]
        start = min(c.time for c in group0)
        steps.append([(c.params["pulse"], c.time - start) for c in group0])
    return steps


def algebra_replay(steps):
    for pulses in steps:
        w = zero()
        for pulse, d in pulses:
            w += pulse >> d
        w.simplify() >> 1e-07          # the readout waveform written moved to its window


def best(fn, number, rounds=5):
    return min(timeit.repeat(fn, number=number, repeat=rounds)) / number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=5)
    args = ap.parse_args()
    sink = io.StringIO()

    base = build_program(Signal.iq_avg)
    cmds_cpp, map_cpp = C.assembly_code(copy.deepcopy(base))
    cmds_py, map_py = py_assembly_code(copy.deepcopy(base))
    assert [c.address for c in cmds_cpp] == [c.address for c in cmds_py]
    assert map_cpp == map_py
    programs = [copy.deepcopy(base) for _ in range(2 * args.number * 5 + 2)]
    it_cpp, it_py = iter(programs[::2]), iter(programs[1::2])
    t_cpp = best(lambda: C.assembly_code(next(it_cpp)), args.number)
    t_py = best(lambda: py_assembly_code(next(it_py)), args.number)
    fresh = iter([algebra_steps(copy.deepcopy(base)) for _ in range(args.number * 5)])
    t_alg = best(lambda: algebra_replay(next(fresh)), args.number)
    print(f"assembly_code  {CHANNELS} channels x {SUBS} sub-triggers: C++ {t_cpp * 1e3:8.3f} ms  "
          f"Python {t_py * 1e3:8.3f} ms  ratio {t_cpp / t_py:.3f}  (goal <= 0.5)  waveform algebra "
          f"{t_alg * 1e3:.3f} ms, own {(t_cpp - t_alg) / (t_py - t_alg):.3f}")

    raw = simulate(cmds_cpp)
    for signal in (Signal.iq_avg, Signal.state):
        dm = dict(map_cpp, signal=int(signal))
        with contextlib.redirect_stdout(sink):
            a, b = D.assembly_data(raw, dm), py_assembly_data(raw, dm)
            for key in b:
                assert np.array_equal(a[key], b[key]), key
            t_cpp = best(lambda: D.assembly_data(raw, dm), args.number)
            t_py = best(lambda: py_assembly_data(raw, dm), args.number)
        line = (f"assembly_data  {signal.name:8s} {SHOTS} shots: C++ {t_cpp * 1e3:8.3f} ms  "
                f"Python {t_py * 1e3:8.3f} ms  ratio {t_cpp / t_py:.3f}  (goal <= 0.2)")
        if signal & Signal.state:
            flat = {k: v[0] + 1j * v[1] for k, v in flattenDictIter(raw)}
            data, gates = D._sort_cbits(flat, dm["cbits"])
            plist = [{"params": p} for p in gates["result"]]
            t_lib = best(lambda: readout.classify_data(data["result"], plist), args.number)
            line += f"  classify_data {t_lib * 1e3:.3f} ms, own {(t_cpp - t_lib) / (t_py - t_lib):.3f}"
        print(line)


if __name__ == "__main__":
    main()
