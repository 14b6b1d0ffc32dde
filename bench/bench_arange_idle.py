"""The idle-frequency optimiser's search against a plain-Python transcription, measured in one run.

    VELMORATH_BUILD_DIR=build/dev .venv/bin/python bench/bench_arange_idle.py [--steps-scale X]

For the 66-qubit lattice (6 x 11) and a generated 1,000-qubit lattice (25 x 40), both searches run
the same number of steps from the same numpy seed (the answers are checked to be identical), and
the time per step and the ratio C++ / Python are printed (goal: at most 0.2).  Then the C++ time per
step on lattices from 66 to 4,000 qubits shows how the search grows.  A step moves one qubit, so
the C++ search rescores only what the move touches (the qubit's block of the mean and the tests
next to it) and finds the score in a number of operations that grows with the logarithm of the
grid; what grows with the grid is the set-up, the copy of the best plan on each improvement and
the final evaluation with its list of violations, all spread over the steps.
"""
import argparse
import os
import sys
import time

if os.environ.get("VELMORATH_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["VELMORATH_BUILD_DIR"]))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from idle_plain import DEMO_CONSTRAINTS, PlainFrequencyOptimizer, lattice_maxima  # noqa: E402

from velmorath.task.utils.arange_idle import AdvancedFrequencyOptimizer  # noqa: E402


def timed_search(cls, shape, steps, rounds):
    maxima = lattice_maxima(*shape)
    best = float("inf")
    for _ in range(rounds):
        opt = cls(grid_size=shape, global_min=4.0, global_max=4.4, max_freqs=maxima, constraints=DEMO_CONSTRAINTS)
        np.random.seed(42)
        t = time.perf_counter()
        answer = opt.optimize(steps)
        best = min(best, time.perf_counter() - t)
    return best / steps, answer


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps-scale", type=float, default=1.0)
    args = ap.parse_args()
    print(f"{'lattice':>10} {'steps':>6} {'C++ us/step':>12} {'Python us/step':>15} {'C++/Python':>11}")
    for shape, steps in (((6, 11), 2000), ((25, 40), 100)):
        steps = max(1, int(steps * args.steps_scale))
        ours, a = timed_search(AdvancedFrequencyOptimizer, shape, steps, 3)
        plain, b = timed_search(PlainFrequencyOptimizer, shape, steps, 1)
        assert np.array_equal(a[0], b[0]) and a[1][0] == b[1][0], "the two searches disagree"
        print(f"{shape[0] * shape[1]:>6} ({shape[0]}x{shape[1]}) {steps:>6} {ours * 1e6:>12.2f} {plain * 1e6:>15.1f}"
              f" {ours / plain:>11.4f}")
    print("\nC++ time per step by lattice size (draws included):")
    base = None
    for shape in ((6, 11), (10, 20), (16, 32), (25, 40), (50, 80)):
        per_step, _ = timed_search(AdvancedFrequencyOptimizer, shape, max(1, int(3000 * args.steps_scale)), 3)
        base = base or per_step
        print(f"{shape[0] * shape[1]:>6} qubits {per_step * 1e6:>9.2f} us/step  x{per_step / base:.1f}")
    print("(the plain Python search scores the whole plan on every step: about 15 us per qubit)")


if __name__ == "__main__":
    main()
