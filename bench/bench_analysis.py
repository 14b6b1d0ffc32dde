"""Analysis kernels against plain-Python transcriptions of the same behaviour, in one run.

The corrector transcriptions are those the module's tests check against.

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
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import importlib.util
import itertools
from collections import Counter
from pathlib import Path

import numpy as np
from bench_rb import best_of
from scipy.linalg import lstsq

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


def load_transcriptions():
    """The plain transcriptions of the two correctors that the module's tests compare against."""
    path = Path(__file__).resolve().parent.parent / "src/velmorath/task/utils/sample_waveform_test.py"
    spec = importlib.util.spec_from_file_location("sample_waveform_transcriptions", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.ref_expfit, module.ref_multfit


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
    py_expfit, py_multfit = load_transcriptions()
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
