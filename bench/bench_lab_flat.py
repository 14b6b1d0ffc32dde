"""What long drives cost the simulated lab: a flat stretch of a pulse is one exponential in closed
form, so a sweep of 100 us flat-top drives should cost about what the same sweep at 1 us costs.

Measured, each case in a fresh process of its own (the lab's physics in the calling process,
ORBEL_LAB_WORKERS=1), through the tool layer (`velmorath.task.orbel.tools`, plot=False) with the
demo chip as built:

1. `spectrum`, 21 points, absolute drive frequencies (the front-end's default), 1 qubit and 6
   qubits, drive 1 us (the baseline of the same run) and 100 us; the same with frequencies as
   offsets (`absolute` false);
2. one `spectrum` point with a 1 ms flat top (within the lab's default bounds);
3. one `rabi` point at the service's per-point limit (1 qubit, two shaped pulses of 500 us:
   2,000,000 samples), which the lab steps a block at a time, and one at the lab's own bound (the
   same on 2 qubits: 4,000,000 samples and the readout);
4. `drag` on 1 qubit with trains of 200 and 800 stored R gates after `rabi` has written a buffer
   (so the gates stand apart): each stretch is cut from the pieces around it, so a train four
   times as long costs four times as much, not sixteen.

Printed per case: the wall time of the call, the peak of the memory the call allocated (traced)
and the growth of the process's resident memory over the call; for 100 us against 1 us the ratios
(goal: at most 2 in time and in memory), for the long train against the short one the time ratio
(goal: at most 4).

Run: .venv/bin/python bench/bench_lab_flat.py [--repeat N]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
"""
from __future__ import annotations

import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import warnings
from contextlib import redirect_stdout
from pathlib import Path

from bench_lab_workers import rss_mb  # beside this file

ROOT = Path(__file__).resolve().parents[1]
SIX = [f"Q{k}" for k in range(6)]

# name -> (tool, arguments); frequencies are filled in from the chip (absolute or as offsets)
CASES = {
    "spectrum 1q 1us": ("spectrum", dict(qubits=["Q0"], duration=1e-6)),
    "spectrum 1q 100us": ("spectrum", dict(qubits=["Q0"], duration=1e-4)),
    "spectrum 6q 1us": ("spectrum", dict(qubits=SIX, duration=1e-6)),
    "spectrum 6q 100us": ("spectrum", dict(qubits=SIX, duration=1e-4)),
    "spectrum 1q 1us offsets": ("spectrum", dict(qubits=["Q0"], duration=1e-6, absolute=False)),
    "spectrum 1q 100us offsets": ("spectrum", dict(qubits=["Q0"], duration=1e-4, absolute=False)),
    "spectrum 1q 1ms, 1 point": ("spectrum", dict(qubits=["Q0"], duration=1e-3, points=1)),
    "rabi 1q 2x500us, 1 point": ("rabi", dict(qubits=["Q0"], width=5e-4, drive_amp=[0.02])),
    "rabi 2q 2x500us, 1 point": ("rabi", dict(qubits=["Q0", "Q1"], width=5e-4, drive_amp=[0.02])),
    "drag 1q N200, gaps": ("drag", dict(qubits=["Q0"], lamb=[0.0], N_repeat=200, pulsePair=[0])),
    "drag 1q N800, gaps": ("drag", dict(qubits=["Q0"], lamb=[0.0], N_repeat=800, pulsePair=[0])),
}
# (short, long, goal of long / short)
PAIRS = [("spectrum 1q 1us", "spectrum 1q 100us", 2), ("spectrum 6q 1us", "spectrum 6q 100us", 2),
         ("spectrum 1q 1us offsets", "spectrum 1q 100us offsets", 2), ("drag 1q N200, gaps", "drag 1q N800, gaps", 4)]


def one(name: str) -> dict:
    """Run one case in this process; answer its figures."""
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.abspath(build))
    base = Path(tempfile.mkdtemp(prefix="velmorath-bench-flat-"))
    os.environ["ORBEL_DATA_DIR"] = str(base / "orbel-data")
    os.environ["ORBEL_LAB_WORKERS"] = "1"
    os.environ.setdefault("ZUZAR_CODE", str(ROOT / "standins" / "workflows"))
    sys.path.insert(0, str(ROOT / "standins" / "workflows"))
    os.chdir(base)
    warnings.simplefilter("ignore")

    import numpy as np

    from orbel import demo_chip
    from orbel.app import get_data_by_rid
    from orbel.lab import ChipModel

    import velmorath.task.orbel.tools as tools

    tool, kwargs = CASES[name]
    kwargs = dict(kwargs)
    if tool == "spectrum":
        tree = demo_chip.build()
        model = ChipModel.of(tree)
        points = kwargs.pop("points", 21)
        span = np.linspace(-5e6, 5e6, points) if points > 1 else np.zeros(1)
        q = kwargs["qubits"][0]
        centre = model.truth(q)["f01"]
        if not kwargs.get("absolute", True):
            centre -= tree["gate"]["R"][q]["params"]["frequency"]
        kwargs["freq"] = (centre + span).tolist()
    with redirect_stdout(io.StringIO()):  # a first, other call loads the road (modules, gate library)
        tools.spectrum(qubits=["Q0"], freq=[4.4e9], duration=1e-7, plot=False)
        if tool == "drag":  # rabi writes the R gate's buffer: the train's gates stand apart
            tools.rabi(qubits=["Q0"], drive_amp=[0.1], width=3e-8, plot=False)
    rss = rss_mb()
    tracemalloc.start()
    t0 = time.perf_counter()
    with redirect_stdout(io.StringIO()):
        answer = getattr(tools, tool)(**dict(kwargs, plot=False))
    wall = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    record = get_data_by_rid(int(str(answer).strip()))
    return {"wall": wall, "peak_mb": peak / 2**20, "rss_mb": rss_mb() - rss, "points": record["meta"]["points"],
            "simulated": record["meta"]["simulated"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print("RESULT", json.dumps(one(args.one)))
        return
    results = {}
    print(f"{'case':<28} {'points':>6} {'wall s':>8} {'peak MB':>8} {'RSS +MB':>8}")
    for name in CASES:
        runs = []
        for _ in range(args.repeat):
            done = subprocess.run([sys.executable, __file__, "--one", name], capture_output=True, text=True)
            line = [x for x in done.stdout.splitlines() if x.startswith("RESULT ")]
            if done.returncode or not line:
                print(f"{name:<28} failed: {done.stderr.strip().splitlines()[-1:]}")
                break
            runs.append(json.loads(line[0][7:]))
        if not runs:
            continue
        r = {k: statistics.median(x[k] for x in runs) for k in ("wall", "peak_mb", "rss_mb")}
        r["points"] = runs[0]["points"]
        results[name] = r
        print(f"{name:<28} {r['points']:>6} {r['wall']:>8.3f} {r['peak_mb']:>8.1f} {r['rss_mb']:>8.1f}"
              f"  {runs[0]['simulated']}")
    print()
    for short, long, goal in PAIRS:
        if short in results and long in results:
            a, b = results[short], results[long]
            print(f"{long} / {short}: time x{b['wall'] / a['wall']:.2f}, peak memory x{b['peak_mb'] / a['peak_mb']:.2f}"
                  f" (goal: at most {goal})")


if __name__ == "__main__":
    main()
