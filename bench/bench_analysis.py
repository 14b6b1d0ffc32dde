"""Analysis kernels against plain-Python transcriptions of the same behaviour, in one run.

  state2pop      joint populations of a process-tomography record (16 x 9 points, 2000 shots,
                 3 readouts, readout correction): ours counts the shots in C++ and solves all points
                 at once; the transcription counts with collections.Counter and solves point by point.
  expfit_caliZ   two exponential step-response models on a 20 us record at 2 GS/s (the record is
                 extended by 5 us on both sides): ours evaluates the models and the correction
                 factors in C++; the transcription does it with numpy broadcasting.
  multfit_caliZ  one polynomial-and-exponential model on a 20,000-sample record.

Prints the best time of each over several rounds and the ratio transcription / ours.

Run: .venv/bin/python bench/bench_analysis.py [--rounds N]
"""
import argparse
import itertools
import time
from collections import Counter

import numpy as np
from scipy.linalg import lstsq
from scipy.signal import savgol_filter

import velmorath.task.utils.data_tools as dt
import velmorath.task.utils.sample_waveform as sw


def py_state2pop(result, idxLst=(0, 1), statenum=2, caliMatrix=None, reshape=True):
    axes = list(result["meta"]["axis"])
    s = np.asarray(result["data"]["state"])
    s = s.reshape(-1, s.shape[-2], s.shape[-1])
    y = s[:, :, list(idxLst)]
    K = statenum ** len(idxLst)
    M = np.eye(K) if caliMatrix is None else np.atleast_2d(caliMatrix)
    outcomes = list(itertools.product([2 ** k for k in range(statenum)], repeat=len(idxLst)))
    pops = []
    for i in range(y.shape[0]):
        counts = Counter(tuple(row) for row in y[i].tolist())
        c = np.array([counts.get(o, 0) for o in outcomes], dtype=float)
        p = lstsq(M, c / c.sum())[0]
        pops.append(p / p.sum())
    flat = np.array(pops).reshape(-1)
    if not reshape:
        return flat
    return flat.reshape([len(result["meta"]["axis"][a]["def"]) for a in axes] + [K])


def factor(D, f, rate):
    return 1 / (1 - (2j * np.pi) * f * D / rate)


def py_exp(t, p):
    p = np.asarray(p)
    return np.sum(p[::2, None] * np.exp(-t[None, :] / p[1::2, None]), axis=0) * (t >= 0)


def py_expfit(distortion, rate, cmd):
    n = int(5e-06 * rate)
    wav = np.concatenate([np.full(n, cmd[0]), cmd, np.full(n, cmd[-1])])
    N = len(wav)
    f = np.fft.rfftfreq(N, 1 / rate)
    t = np.arange(N) / rate
    Y = 1
    for params in distortion["expfit"]:
        Y = Y * factor(np.fft.rfft(py_exp(t, params)), f, rate)
    out = np.real(np.fft.irfft(Y * np.fft.rfft(wav), N))
    return out[n:N - n] if n else out


def py_multfit(distortion, rate, cmd):
    factors = []
    for params in distortion["multfit"]:
        N = cmd.shape[0]
        f = np.fft.rfftfreq(N, 1 / rate)
        t = np.arange(0, (1 / rate) * N, 1 / rate)
        sp, cut, poly, expp = params
        idx = np.argmin(np.abs(t - cut))
        d = np.append(np.polyval(poly, t[:idx]), py_exp(t[idx:], expp))
        part = d[idx - sp: idx + sp]
        d[idx - sp: idx + sp] = np.linspace(part[0], part[-1], len(part))
        d = savgol_filter(d, 21, 5)
        factors.append(factor(np.fft.rfft(d, N), f, rate))
    prod = factors[0]
    for x in factors[1:]:
        prod = x * prod
    return np.fft.irfft(prod * np.fft.rfft(cmd, N), N)


def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(1)
    states = 2 ** rng.integers(0, 2, size=(16, 9, 2000, 3))
    record = {"meta": {"axis": {"init": {"def": list(range(16))}, "meas": {"def": list(range(9))}}},
              "data": {"state": states}}
    M = np.array([[0.95, 0.04, 0.05, 0.0], [0.03, 0.93, 0.0, 0.05], [0.02, 0.0, 0.92, 0.04], [0.0, 0.03, 0.03, 0.91]])
    rate = 2e9
    cmd = np.zeros(40000)
    cmd[5000:30000] = 0.3
    expfit = {"expfit": [[0.03, 20e-9, -0.01, 300e-9], [0.02, 2e-6]]}
    multfit = {"multfit": [[10, 50e-9, [1e5, 0.02], [0.03, 20e-9, 0.01, 1e-6]]]}
    cmd2 = cmd[:20000].copy()
    cases = [
        ("state2pop", lambda: dt.state2pop(record, idxLst=[2, 0], caliMatrix=M),
         lambda: py_state2pop(record, idxLst=[2, 0], caliMatrix=M)),
        ("expfit_caliZ", lambda: sw.expfit_caliZ(expfit, rate, cmd), lambda: py_expfit(expfit, rate, cmd)),
        ("multfit_caliZ", lambda: sw.multfit_caliZ(multfit, rate, cmd2), lambda: py_multfit(multfit, rate, cmd2)),
    ]
    for name, ours, python in cases:
        t_ours, a = best_of(args.rounds, ours)
        t_py, b = best_of(args.rounds, python)
        assert np.allclose(a, b, atol=1e-9), f"{name}: results differ"
        print(f"{name:14s} ours {t_ours * 1e3:8.2f} ms   python {t_py * 1e3:8.2f} ms   python / ours = "
              f"{t_py / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
