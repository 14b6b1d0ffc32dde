"""Cost of the single-trigger command and result assembly against Python doing the same.

assembly_code: a compiled program with 24 readout channels and 2,000 captures through the tavix
module, against a plain-Python transcription of the same steps in the same run (goal: at most
0.5x).  Its waveform table is what the compile loop makes of such a program: per readout line
the I and Q stacks of its 83 readout pulses, per qubit a drive waveform and a flux waveform given
as expression text (96 entries).  The waveform algebra's own work (the stand-in's bound setter,
the parser) is the same Python in both.

assembly_data: 8,192 shots x 24 channels (one capture each, I/Q pairs of float64) with state
classification, against
  floor   the same result made with vectorised numpy (joined I/Q, one stacked array, the
          classifier applied to whole columns; the readout library's dispatch as ours), goal <= 1.2x;
  loops   a plain-Python transcription: every shot joined, rotated and compared in Python,
          goal <= 0.2x;
  python  the steps as the result assembly is written, each a numpy call (shown for scale);
and the peak memory that assembly_data allocates (tracemalloc, numpy's buffers included) against
the size of the raw data (goal: at most 2x).

assembly_data where the bits cannot be stacked straight from the pairs: 64 bits read from one
channel's I/Q pair of 8,192 shots plus one float32 channel, "iq", against `py_assembly_data`
(each pair joined once, then indexed per bit), with the peak memory of both (goal: ours at most
the Python version's).

Both Python versions are checked against ours before timing.  The variants are timed in turns,
best of several rounds.

Run: .venv/bin/python bench/bench_assembly.py [--rounds N]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import contextlib
import copy
import importlib
import io
import math
import random
import sys
import time
import timeit
import tracemalloc
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standins" / "workflows"))

import radeva.libs.readout as readout
from radeva.base import ADChannel, Capture, MultADChannel, RAdevAode, Signal
from radeva.commands import READ, WRITE
from radeva.tools.dicttree import flattenDictIter
from waveforms import WaveVStack, Waveform, cos, pi, square, step, wave_eval

code_mod = importlib.import_module("velmorath.task.utils.arch.tavix.code")
data_mod = importlib.import_module("velmorath.task.utils.arch.tavix.data")


# -- plain-Python transcription of the command assembly -------------------------------------------

@dataclass
class ADTask:
    start: float = float("inf")
    stop: float = 0
    trigger: str = ""
    triggerDelay: float = 0
    sampleRate: float = 1e9
    triggerClockCycle: float = 8e-09
    triggerLevel: float = 0
    triggerSlope: str = "rising"
    triggerSource: str = "external"
    triggerDelayAddress: str = ""
    triggerDration: float = 1e-06
    fList: list = field(default_factory=list)
    tasks: list = field(default_factory=list)
    wList: list = field(default_factory=list)
    wList_info: list = field(default_factory=list)
    coef_info: dict = field(default_factory=lambda: {"start": 0, "stop": 1024, "wList": []})
    probe_cfg: dict = field(default_factory=dict)


def py_getADInfo(measures):
    AD_tasks = {}
    for cbit in sorted(measures, key=lambda k: (0 if isinstance(k, int) else 1, k)):
        task = measures[cbit]
        ad = task.hardware.IQ.name
        if ad not in AD_tasks:
            mapping = dict(task.hardware.IQ.commandAddresses)
            tda = mapping.get("triggerDelayAddress", "")
            AD_tasks[ad] = ADTask(trigger=task.hardware.IQ.trigger, triggerDelay=task.hardware.IQ.triggerDelay,
                                  sampleRate=task.hardware.IQ.sampleRate,
                                  triggerClockCycle=task.hardware.IQ.triggerClockCycle,
                                  triggerDelayAddress="" if tda is None else tda,
                                  probe_cfg=task.params.get("probe_cfg", {}))
        ad_task = AD_tasks[ad]
        ad_task.start = min(ad_task.start, task.time)
        clock = task.hardware.IQ.triggerClockCycle
        ad_task.start = round(ad_task.start * 1e15) // round(clock * 1e15) * clock
        ad_task.stop = max(ad_task.stop, task.time + task.params["duration"])
        ad_task.tasks.append(task)
    return AD_tasks


def py_get_w_and_data_maps(AD_tasks):
    dataMap = {"cbits": {}}
    for channel, ad_task in AD_tasks.items():
        ad_task.coef_info["start"] = ad_task.start
        ad_task.coef_info["stop"] = ad_task.stop
        for task in ad_task.tasks:
            Delta = task.params["frequency"] - task.hardware.lo_freq
            ad_task.fList.append(Delta)
            params = copy.copy(task.params)
            params["w"] = None
            dataMap["cbits"][task.cbit] = ("READ." + channel, len(ad_task.fList) - 1, Delta, params, task.time,
                                           ad_task.start, ad_task.stop)
            ad_task.coef_info["wList"].append({
                "Delta": Delta, "phase": -2 * np.pi * Delta * task.shift,
                "weight": task.params.get("weight", "one()"), "window": task.params.get("window", (0, 1024)),
                "w": task.params.get("w", None), "t0": task.time, "phi": task.params.get("phi", None),
                "threshold": task.params.get("threshold", None)})
    return AD_tasks, dataMap


def py_simplify(key, wav):
    if isinstance(wav, WaveVStack) and len(wav.wlist) < 50:
        wav = wav.simplify()
    if isinstance(wav, WaveVStack):
        wav.wlist = [(tuple(np.round(bounds, 18)), seq) for bounds, seq in wav.wlist]
        return wav
    if isinstance(wav, Waveform):
        wav.bounds = tuple(np.round(wav.bounds, 18))
        return wav
    if isinstance(wav, str):
        return wave_eval(wav)
    return wav


def py_assembly_code(code, context=None):
    cmds = []
    done = [(k, py_simplify(k, v)) for k, v in code.waveforms.items()]
    for k, v in done:
        code.waveforms[k] = v
    for key, wav in code.waveforms.items():
        cmds.append(WRITE(key, wav))
    ADInfo, dataMap = py_get_w_and_data_maps(py_getADInfo(code.measures))
    dataMap["signal"] = code.signal.value
    dataMap["arch"] = "tavix"
    for channel, ad_task in ADInfo.items():
        delay = ad_task.start + ad_task.triggerDelay
        setting = ad_task.probe_cfg.get("setting", {})
        amp, freq = setting.get("JPA_pump_amp", 0), setting.get("JPA_pump_freq", 0)
        before, after = setting.get("JPA_pump_before", 0), setting.get("JPA_pump_after", 0)
        bias = setting.get("JPA_bias", 0)
        window = (step(0) >> (ad_task.start - before)) - (step(0) >> (ad_task.stop + after))
        pump_pulse = (amp * window) * cos(2 * pi * freq)
        z_pulse = bias * window
        probe = ad_task.probe_cfg.get("probe", None)
        if probe:
            cmds.append(WRITE(f"{probe}.waveform.JPABIAS", z_pulse))
            pump_pulse <<= ad_task.start - before
            pump_pulse.start = 0
            pump_pulse.stop = (ad_task.stop + after) - (ad_task.start - before)
            cmds.append(WRITE(f"{probe}.waveform.JPAPUMP", pump_pulse))
            ch = ad_task.probe_cfg.get("channel", {}).get("JPAPUMP")
            if ch is not None:
                cmds.append(WRITE(ch + ".Delay", ad_task.start - before))
        if ad_task.trigger:
            cmds.append(WRITE(ad_task.trigger, square(ad_task.triggerDration) >> ad_task.triggerDration / 2))
        cmds.append(WRITE(channel + ".Shot", code.shots))
        cmds.append(WRITE(channel + ".Coefficient", ad_task.coef_info))
        address = ad_task.triggerDelayAddress or channel
        cmds.append(WRITE(address + ".TriggerDelay", delay))
    mode_pointer = capture_pointer = len(cmds)
    for channel in ADInfo:
        if code.signal & Signal.trace:
            cmds.append(READ(channel + ".TraceIQ"))
            cmds.insert(mode_pointer, WRITE(channel + ".CaptureMode", "raw"))
        else:
            cmds.append(READ(channel + ".IQ"))
            cmds.insert(mode_pointer, WRITE(channel + ".CaptureMode", "alg"))
        mode_pointer += 1
        capture_pointer += 1
        cmds.insert(capture_pointer, WRITE(channel + ".StartCapture", random.randint(0, 65535)))
        capture_pointer += 1
    if code.signal & Signal.remote_count == Signal.remote_count:
        cmds.append(READ(channel + ".Counts"))
    return cmds, dataMap


# -- plain-Python transcription of the result assembly ---------------------------------------------

def py_default_classify(data, params):
    thr = params.get("threshold", 0)
    phi = params.get("phi", 0)
    return 1 + ((data * np.exp(-1j * phi)).real > thr)


def py_process_classify(data, gate_params_list, signal, classify):
    result = {}
    if signal & Signal.trace:
        result["trace_avg" if signal & Signal._avg_trace else "trace"] = (
            data.mean(axis=-2) if signal & Signal._avg_trace else data)
        return result
    if signal & Signal.iq:
        result["iq_avg" if signal & Signal._avg_iq else "iq"] = data.mean(axis=-2) if signal & Signal._avg_iq else data
    if signal & Signal.state:
        state = classify(data, gate_params_list, avg=False)
        result["state"] = state
    return result


def py_assembly_data(raw_data, dataMap):
    result = {}
    try:
        ts = raw_data.pop("_ts_")
    except Exception:
        ts = time.time_ns()

    def decode(value):
        if (isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], np.ndarray)
                and isinstance(value[1], np.ndarray) and value[0].shape == value[1].shape):
            return value[0] + 1j * value[1]
        return value

    raw = {}
    for key, value in flattenDictIter(raw_data):
        raw[key] = decode(value)
    print("=" * 100)
    print("Raw data:")
    for k, v in raw.items():
        print(f"{k}: shape={v.shape} dtype={v.dtype}" if isinstance(v, np.ndarray) else f"{k}: {v!r}")
    print(f"Signal: {dataMap.get('signal')!r}")
    print("=" * 100)
    cbits = dataMap["cbits"]
    columns, gate_list = [], []
    for cbit in sorted(cbits):
        ch, i, _, params, _, _, _ = cbits[cbit]
        gate_list.append({"params": params})
        if ch + ".IQ" in raw:
            columns.append(raw[ch + ".IQ"][..., i])
        else:
            columns.append(raw[ch + ".TraceIQ"])
    data = np.asfortranarray(columns).T
    result.update(py_process_classify(data, gate_list, Signal(dataMap["signal"]), readout.classify_data))
    result["_ts_"] = ts
    return result


def loops_assembly_data(raw_data, dataMap):
    """The result assembly in plain Python: every shot joined, rotated and compared in a loop."""
    ts = raw_data.pop("_ts_", None) or time.time_ns()
    raw = dict(flattenDictIter(raw_data))
    print("=" * 100 + "\nRaw data:\n" + "\n".join(f"{k}: shape={v[0].shape} dtype=complex128" for k, v in raw.items())
          + f"\nSignal: {dataMap['signal']!r}\n" + "=" * 100)
    cbits = dataMap["cbits"]
    order = sorted(cbits)
    columns = []
    for cbit in order:
        ch, i, _, params, _, _, _ = cbits[cbit]
        re, im = raw[ch + ".IQ"]
        thr, phi = params.get("threshold", 0), params.get("phi", 0)
        rot = complex(math.cos(phi), -math.sin(phi))
        columns.append([1 + ((complex(a[i], b[i]) * rot).real > thr) for a, b in zip(re.tolist(), im.tolist())])
    state = [list(row) for row in zip(*columns)]
    return {"state": np.array(state), "_ts_": ts}


def floor_assembly_data(raw_data, dataMap):
    """The same result with whole-array numpy: each pair joined once, one stacked array, the
    classifier on whole columns through the readout library."""
    ts = raw_data.pop("_ts_", None) or time.time_ns()
    raw = {}
    for key, value in flattenDictIter(raw_data):
        if isinstance(value, tuple) and len(value) == 2:
            z = np.empty(value[0].shape, complex)
            z.real, z.imag = value
            value = z
        raw[key] = value
    print("=" * 100 + "\nRaw data:\n" + "\n".join(
        f"{k}: shape={v.shape} dtype={v.dtype}" for k, v in raw.items()) + f"\nSignal: {dataMap['signal']!r}\n" + "=" * 100)
    cbits = dataMap["cbits"]
    order = sorted(cbits)
    first = raw[cbits[order[0]][0] + ".IQ"]
    data = np.empty((first.shape[0], len(order)), complex)
    for j, cbit in enumerate(order):
        ch, i = cbits[cbit][:2]
        data[:, j] = raw[ch + ".IQ"][:, i]
    gates = [{"params": cbits[c][3]} for c in order]
    return {"state": readout.classify_data(data, gates, avg=False), "_ts_": ts}


# -- inputs ---------------------------------------------------------------------------------------

CHANNELS = [f"AD{k // 4 + 1}.CH{k % 4 + 1}" for k in range(24)]


def make_program(captures=2000, channels=24):
    rng = random.Random(5)
    hardware = [MultADChannel(IQ=ADChannel(CHANNELS[c], 1e9, f"M{c}.waveform.TRIG", 5e-07, 8e-09,
                                           (("triggerDelayAddress", ""),)), lo_freq=6.4e9 + 1e7 * c)
                for c in range(channels)]
    measures = {}
    for n in range(captures):
        c = n % channels
        t = 1e-06 * (n // channels) + rng.random() * 1e-08
        params = {"amp": 0.1, "duration": 1e-06, "frequency": 6.45e9 + 1e6 * c, "w": None,
                  "weight": "square(1e-06) >> 5e-07", "pulse": None, "threshold": 0.01 * c, "phi": 0.1 * c}
        measures[("result", n)] = Capture(f"Q{c}", ("result", n), t, "state", params, hardware[c], 2e-08)
    # What the compile loop hands over: on each readout line's I and Q the stack of its readout
    # pulses (one per capture, too many to add up), per qubit its drive and flux waveforms.
    waveforms = {}
    per_line = captures // channels
    for c in range(channels):
        for part in ("I", "Q"):
            waveforms[f"M{c}.waveform.RF.{part}"] = WaveVStack(
                [0.1 * square(1e-06) >> (k * 1e-06 + 5e-07 + 1e-09 / 3) for k in range(per_line)])
        waveforms[f"Q{c}.waveform.RF.I"] = 0.5 * square(4e-08) >> (1e-07 / 3)
        waveforms[f"Q{c}.waveform.Z"] = "square(1e-07) >> 2e-07"
    return RAdevAode(waveforms=waveforms, measures=measures, signal=Signal.iq_avg, shots=8192)


def make_raw(shots=8192, channels=24):
    rng = np.random.default_rng(3)
    return {"READ": {f"{ch}.IQ": (rng.normal(size=(shots, 1)), rng.normal(size=(shots, 1))) for ch in CHANNELS[:channels]}}


def make_data_map(channels=24):
    return {"cbits": {("result", c): (f"READ.{CHANNELS[c]}", 0, 5e7, {"threshold": 0.01 * c, "phi": 0.1 * c, "w": None},
                                      0.0, 0.0, 1e-06) for c in range(channels)},
            "signal": Signal.state.value, "arch": "tavix"}


def make_mixed(shots=8192, bits=64):
    """One channel's pair with many bits, beside a float32 channel: the bits go through numpy."""
    rng = np.random.default_rng(4)
    raw = {"READ": {"A.IQ": (rng.normal(size=(shots, bits)), rng.normal(size=(shots, bits))),
                    "B.IQ": rng.normal(size=(shots, 1)).astype(np.float32)}}
    cbits = {k: ("READ.A", k, 5e7, {}, 0.0, 0.0, 1e-06) for k in range(bits)}
    cbits[bits] = ("READ.B", 0, 5e7, {}, 0.0, 0.0, 1e-06)
    return raw, {"cbits": cbits, "signal": Signal.iq.value, "arch": "tavix"}


def best(fns, rounds, number):
    times = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            times[name].append(min(timeit.repeat(fn, number=number, repeat=1)) / number)
    return {name: min(t) for name, t in times.items()}


@contextlib.contextmanager
def classifier(fn):
    previous = readout.get_classify_method("state")
    readout.install_classify_method("state", fn)
    try:
        yield
    finally:
        readout.install_classify_method("state", previous)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    # command assembly: both get a fresh program each time (the waveform table is changed in place)
    random.seed(1)
    ours, dm = code_mod.assembly_code(make_program())
    random.seed(1)
    theirs, dm_py = py_assembly_code(make_program())
    assert [c.address for c in ours] == [c.address for c in theirs] and dm == dm_py
    programs = {"ours": [], "python": []}

    def prepared(name, fn):
        def run():
            fn(programs[name].pop())
        return run

    n = 3
    for _ in range(args.rounds * n + 1):
        programs["ours"].append(make_program())
        programs["python"].append(make_program())
    t = best({"ours": prepared("ours", code_mod.assembly_code), "python": prepared("python", py_assembly_code)},
             args.rounds, n)
    print(f"assembly_code, 24 channels x 2,000 captures: ours {t['ours'] * 1e3:.2f} ms, "
          f"python {t['python'] * 1e3:.2f} ms, ratio {t['ours'] / t['python']:.2f}x (goal <= 0.5x)")

    # result assembly
    raw, dmap = make_raw(), make_data_map()
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        r_ours = data_mod.assembly_data(copy.copy(raw), dmap)
        with classifier(py_default_classify):
            r_py = py_assembly_data(copy.copy(raw), dmap)
            r_floor = floor_assembly_data(copy.copy(raw), dmap)
        r_loops = loops_assembly_data(copy.copy(raw), dmap)
    assert np.array_equal(r_ours["state"], r_py["state"]) and np.array_equal(r_ours["state"], r_floor["state"])
    assert np.array_equal(r_ours["state"], r_loops["state"])

    def quiet(fn):
        def run():
            with contextlib.redirect_stdout(sink):
                fn(dict(raw), dmap)
            sink.seek(0)
            sink.truncate()
        return run

    t = {}
    for _ in range(2):
        t_ours = best({"ours": quiet(data_mod.assembly_data)}, args.rounds, 20)
        with classifier(py_default_classify):
            t_py = best({"floor": quiet(floor_assembly_data), "python": quiet(py_assembly_data)}, args.rounds, 20)
        for k, v in {**t_ours, **t_py}.items():
            t[k] = min(v, t.get(k, v))
    t.update(best({"loops": quiet(loops_assembly_data)}, 2, 1))
    print(f"assembly_data, 8,192 shots x 24 channels, state: ours {t['ours'] * 1e3:.2f} ms, "
          f"floor {t['floor'] * 1e3:.2f} ms, python (plain loops) {t['loops'] * 1e3:.1f} ms, "
          f"python (the steps as written, numpy per step) {t['python'] * 1e3:.2f} ms;\n"
          f"  ours/floor {t['ours'] / t['floor']:.2f}x (goal <= 1.2x), ours/plain python "
          f"{t['ours'] / t['loops']:.3f}x (goal <= 0.2x), ours/numpy-per-step python {t['ours'] / t['python']:.2f}x")

    raw_bytes = sum(i.nbytes + q.nbytes for i, q in raw["READ"].values())
    for name, fn, ctx in (("ours", data_mod.assembly_data, contextlib.nullcontext()),
                          ("python", py_assembly_data, classifier(py_default_classify))):
        with ctx, contextlib.redirect_stdout(sink):
            tracemalloc.start()
            result = fn(dict(raw), dmap)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            del result
        print(f"peak memory of {name} assembly_data: {peak / raw_bytes:.2f}x the raw data "
              f"({raw_bytes / 1e6:.1f} MB)" + (" (goal <= 2x)" if name == "ours" else ""))

    # result assembly through numpy: many bits of one pair beside a channel of another dtype
    raw, dmap = make_mixed()
    with contextlib.redirect_stdout(sink):
        assert np.array_equal(data_mod.assembly_data(dict(raw), dmap)["iq"], py_assembly_data(dict(raw), dmap)["iq"])
    t = best({"ours": quiet(data_mod.assembly_data), "python": quiet(py_assembly_data)}, args.rounds, 5)
    peaks = {}
    for name, fn in (("ours", data_mod.assembly_data), ("python", py_assembly_data)):
        with contextlib.redirect_stdout(sink):
            tracemalloc.start()
            result = fn(dict(raw), dmap)
            peaks[name] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            del result
    print(f"assembly_data, 64 bits of one pair + a float32 channel, 8,192 shots, iq: ours {t['ours'] * 1e3:.2f} ms, "
          f"python {t['python'] * 1e3:.2f} ms, ratio {t['ours'] / t['python']:.2f}x; peak memory ours "
          f"{peaks['ours'] / 1e6:.1f} MB, python {peaks['python'] / 1e6:.1f} MB (goal: ours <= python)")


if __name__ == "__main__":
    main()
