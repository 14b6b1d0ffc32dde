"""Ordinary calibrations through the MCP tools with the service's default limits, on the simulated
lab, in this process (the parameter checks, the tool layer, the templates, the lab and its
worker processes): the sizes that the per-call sample bound once refused and the point counts the
work limit is set for.

Printed per call: sweep points, work units (points x qubits x repeats), samples one point plays,
the wall time and the ratio to the service's own default `s21` (101 points, 2 qubits) measured in
the same run.

Run: .venv/bin/python bench/bench_mcp_ordinary.py [--repeat N] [--only NAME ...]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
Uses a fresh measurement-server data folder (the demo chip as built) under a temporary folder.
"""
from __future__ import annotations

import _build  # noqa: F401  (VELMORATH_BUILD_DIR)

import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SIX = [f"Q{n}" for n in range(6)]


def sweep(n, start, stop):
    return [start + (stop - start) * i / (n - 1) for i in range(n)]


def calls(f01):
    """name -> (tool, arguments, points, qubits, repeats, samples of one point at 2 GSa/s)."""
    def around(qubit, n, span=20e6):
        return sweep(n, f01[qubit] - span, f01[qubit] + span)

    return {
        "s21 default (baseline)": ("s21", {}, 101, 2, 1, 0),
        "spectrum 1q 40pt 40us": ("spectrum", {"qubits": ["Q0"], "freq": around("Q0", 40), "duration": 40e-6},
                                  40, 1, 1, 80_000),
        "spectrum 6q 201pt 2us": ("spectrum", {"qubits": SIX, "freq": around("Q0", 201), "duration": 2e-6},
                                  201, 6, 1, 24_000),
        "spectrum_2d 1q 21x51 2us": ("spectrum_2d", {"qubits": ["Q0"], "freq": around("Q0", 51),
                                                     "bias": sweep(21, -0.1, 0.1), "duration": 2e-6},
                                     1071, 1, 1, 4_000),
        "rabi 6q 101amp 1us": ("rabi", {"qubits": SIX, "drive_amp": sweep(101, 0.0, 1.0), "width": 1e-6},
                               101, 6, 1, 24_000),
        # an odd count: an even one brings the qubit back to ground and the scan is flat
        "drag 6q 41beta N21": ("drag", {"qubits": SIX, "lamb": sweep(41, -1.0, 1.0), "N_repeat": 21},
                               82, 6, 21, 30_240),
        "s21vsflux 6q 101x201": ("s21vsflux", {"qubits_scan": SIX, "freq": sweep(201, -5e6, 5e6),
                                               "read_bias": sweep(101, -0.5, 0.5)}, 20301, 6, 1, 0),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--only", nargs="+", help="only the calls whose name starts with one of these")
    args = parser.parse_args()
    base = Path(tempfile.mkdtemp(prefix="velmorath-bench-mcp-ordinary-"))
    os.environ["ORBEL_DATA_DIR"] = str(base / "orbel-data")
    os.environ.setdefault("ZUZAR_CODE", str(ROOT / "standins" / "workflows"))
    sys.path.insert(0, str(ROOT / "standins" / "workflows"))
    for variable in ("ZUZAR_MCP_WORK_LIMIT", "ZUZAR_WORK_LIMIT", "ZUZAR_MCP_SAMPLE_LIMIT", "ZUZAR_SAMPLE_LIMIT"):
        os.environ.pop(variable, None)
    os.chdir(base)
    warnings.simplefilter("ignore")

    from orbel.app import get_data_by_rid, login

    import velmorath.task.mcp.tools as tools

    client = login()
    f01 = {q: float(client.query(f"gate.R.{q}.params.frequency")) for q in SIX}
    table = calls(f01)
    names = [n for n in table if n.startswith("s21 default") or not args.only
             or any(n.startswith(o) for o in args.only)]
    print(f"{'call':<26} {'points':>7} {'work':>8} {'samples/pt':>10} {'wall s':>8} {'x s21':>7}  record")
    baseline = None
    for name in names:
        tool, arguments, points, qubits, repeats, samples = table[name]
        walls = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            rid = getattr(tools, tool)(**arguments)
            walls.append(time.perf_counter() - start)
        wall = statistics.median(walls)
        baseline = baseline or wall
        record = get_data_by_rid(rid)
        simulated = record["meta"].get("simulated")
        print(f"{name:<26} {points:>7} {points * qubits * repeats:>8} {samples:>10} {wall:>8.2f} "
              f"{wall / baseline:>7.1f}  {simulated}", flush=True)


if __name__ == "__main__":
    main()
