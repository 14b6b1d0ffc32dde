"""The simulated lab's worker processes: one linear-algebra thread each against the libraries' own
thread pools, and the large sweeps the MCP service admits.

1. Threads: a 1-qubit spectrum of 201 points with 2 us drive pulses (the tool layer, the template,
   every point on the workers), with the workers started as they are (`orbel.lab.pool.ONE_THREAD`
   in their environment) and, as the baseline of the same run, with the libraries' defaults (a
   thread per core in every worker). The two are measured in turns, each after a call that starts
   its workers; printed: the median wall time of each and their ratio.
2. Large sweeps (`--large`): `s21vsflux` on 6 qubits, 101 x 201 points, and `ramsey` to 40 us at the
   default step (delta 20 MHz, scale 15: 12,001 points) on 2 qubits; printed: the wall time, the
   workers, and the peak resident memory of the calling process (sampled every 20 ms) above what
   it held before the call.

Run: .venv/bin/python bench/bench_lab_workers.py [--repeat N] [--large]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import warnings
from contextlib import redirect_stdout
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


class Peak:
    """The largest resident size of this process while the block runs."""

    def __enter__(self):
        self.start = rss_mb()
        self.peak = self.start
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def _watch(self):
        while not self._stop.wait(0.02):
            self.peak = max(self.peak, rss_mb())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, rss_mb())
        return False


def call(base: Path, label: str, fn):
    """(wall seconds, record meta, peak growth in MB) of one tool call on a fresh data folder; what
    it prints goes to the null device, as the MCP service sends it (a buffer would grow with it)."""
    from orbel.app import get_data_by_rid

    fresh = Path(tempfile.mkdtemp(prefix=f"{label}-", dir=base))
    os.environ["ORBEL_DATA_DIR"] = str(fresh / "orbel-data")
    os.chdir(fresh)
    with open(os.devnull, "w") as sink, Peak() as peak, redirect_stdout(sink):
        t0 = time.perf_counter()
        answer = fn()
        wall = time.perf_counter() - t0
    meta = get_data_by_rid(int(str(answer).strip()))["meta"]
    return wall, meta, peak.peak - peak.start


def threads(base: Path, repeat: int):
    import numpy as np

    import velmorath.task.orbel.tools as tools
    from orbel.lab import pool

    def spectrum():
        return tools.spectrum(qubits=["Q0"], freq=list(np.linspace(-1e8, 1e8, 201)), duration=2e-6, plot=False)

    settings = {"one thread": dict(pool.ONE_THREAD), "library default": {}}
    walls = {name: [] for name in settings}
    physics = {name: [] for name in settings}
    for k in range(repeat):
        for name, env in settings.items():
            pool.ONE_THREAD = env
            pool.shutdown()
            call(base, "warm", spectrum)  # starts this setting's workers
            wall, meta, _ = call(base, "spectrum", spectrum)
            assert meta["simulated"] == "lab" and meta["points"] == 201
            walls[name].append(wall)
            physics[name].append(meta["lab"]["time_instruments"])
    pool.ONE_THREAD = settings["one thread"]
    pool.shutdown()
    one, default = (statistics.median(walls[n]) for n in settings)
    print("spectrum, 1 qubit, 201 points, 2 us pulses, "
          f"{lab_workers()} workers (median of {repeat}, each after a call that starts the workers):")
    for name in settings:
        print(f"  {name:<16} {statistics.median(walls[name]):7.2f} s   ({', '.join(f'{w:.2f}' for w in walls[name])}); "
              f"physics summed over the workers {statistics.median(physics[name]):.2f} s")
    print(f"  one thread / library default: {one / default:.2f}")


def lab_workers():
    from orbel.lab.pool import lab_workers as workers

    return workers()


def large(base: Path):
    import numpy as np

    import velmorath.task.orbel.tools as tools

    runs = {
        "s21vsflux 6 qubits 101 x 201": lambda: tools.s21vsflux(
            qubits_scan=["Q0", "Q1", "Q2", "Q3", "Q4", "Q5"], freq=list(np.linspace(-5e6, 5e6, 101)),
            read_bias=list(np.linspace(-0.5, 0.5, 201)), plot=False),
        "ramsey 2 qubits to 40 us": lambda: tools.ramsey(qubits=["Q0", "Q2"], delta=2e7, delay=4e-5, scale=15,
                                                          plot=False),
    }
    print(f"{'call':<30} {'points':>7} {'procs':>5} {'wall s':>8} {'peak MB':>8}  data")
    for name, fn in runs.items():
        wall, meta, grown = call(base, "large", fn)
        print(f"{name:<30} {meta['points']:>7} {(meta.get('lab') or {}).get('workers', 1):>5} {wall:>8.1f} "
              f"{grown:>8.0f}  {meta['simulated']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--large", action="store_true", help="also the large sweeps (minutes)")
    args = parser.parse_args()
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.abspath(build))
    base = Path(tempfile.mkdtemp(prefix="velmorath-bench-workers-"))
    os.environ.setdefault("ZUZAR_CODE", str(ROOT / "standins" / "workflows"))
    sys.path.insert(0, str(ROOT / "standins" / "workflows"))
    warnings.simplefilter("ignore")
    threads(base, args.repeat)
    if args.large:
        large(base)


if __name__ == "__main__":
    main()
