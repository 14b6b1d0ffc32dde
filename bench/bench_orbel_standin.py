"""Cost of the simulated measurement server per sweep point.

Submits one recipe whose circuit builder is trivial (it returns a short
constant-shaped circuit) and compares the server's rate, in sweep points per
second, with a plain Python loop that calls the same builder over the same
points.  The server's rate includes everything a task does per point: calling
the builder with the keywords and the compile context, checking and storing
the circuit, the noise data and the record in SQLite.

Run:  .venv/bin/python bench/bench_orbel_standin.py [--points N] [--repeat R] [--wide]
Uses a temporary data folder (ORBEL_DATA_DIR) that it removes at the end.
"""

from __future__ import annotations

import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import io
import itertools
import os
import shutil
import sys
import tempfile
import time


def builder(qubits, amp, phase, ctx=None):
    q = qubits[0]
    return [(("R", phase), q), (("R", amp), q), (("Measure", 0), q)]


def wide_builder(qubits, amp, phase, ctx=None):
    # a circuit of about the size of an experiment's (bias set-up, pulses, readout)
    c = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]
    for q in qubits:
        c += [(("setBias", "Z", 0.1, 2e-08), q), (("Delay", -3e-07), q)]
    c.append(("Barrier", tuple(qubits)))
    for q in qubits:
        c += [(("R", phase, ("with", ("param:amp", amp))), q), (("R", 0), q)]
    c += [(("Measure", i), q) for i, q in enumerate(qubits)]
    return c


def plain_loop(fn, qubits, amps, phases):
    out = []
    for a, p in itertools.product(amps, phases):
        out.append(fn(qubits, a, p, ctx=None))
    return out


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", type=int, default=100_000, help="sweep points per task")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each; the best counts")
    parser.add_argument("--wide", action="store_true",
                        help="use an experiment-sized circuit (6 qubits, ~45 instructions) instead")
    args = parser.parse_args(argv)

    folder = tempfile.mkdtemp(prefix="orbel-bench-")
    os.environ["ORBEL_DATA_DIR"] = folder
    try:
        import numpy as np
        from orbel.app import Recipe, get_data_by_rid, submit

        n_phase = 10
        n_amp = max(1, args.points // n_phase)
        amps = list(np.linspace(0.0, 1.0, n_amp))
        phases = [0.1 * k for k in range(n_phase)]
        total = n_amp * n_phase
        fn = wide_builder if args.wide else builder
        qubits = tuple(f"Q{i}" for i in range(6)) if args.wide else ("Q0",)

        best_plain = float("inf")
        best_server = float("inf")
        for _ in range(args.repeat):
            t0 = time.perf_counter()
            plain_loop(fn, qubits, amps, phases)
            best_plain = min(best_plain, time.perf_counter() - t0)

            rcp = Recipe("bench", signal="iq_avg", shots=1024)
            rcp.circuit = fn
            rcp["qubits"] = qubits
            rcp["amp"] = amps
            rcp["phase"] = phases
            t0 = time.perf_counter()
            task = submit(rcp.export(), block=True, preview=[], plot=False)
            saved, sys.stdout = sys.stdout, io.StringIO()
            try:
                task.bar(interval=1)
            finally:
                sys.stdout = saved
            task.result()
            best_server = min(best_server, time.perf_counter() - t0)

        t0 = time.perf_counter()
        record = get_data_by_rid(task.rid)
        read_s = time.perf_counter() - t0
        assert len(record["circuits"]) == total
        assert record["data"]["iq_avg"].shape == (n_amp, n_phase, len(qubits))
        width = len(record["circuits"][0])

        plain_rate = total / best_plain
        server_rate = total / best_server
        print(f"sweep points per task:        {total} (circuits of {width} instructions)")
        print(f"plain loop (same builder):    {plain_rate:12,.0f} points/s")
        print(f"simulated server (submit):    {server_rate:12,.0f} points/s")
        print(f"server / plain loop:          {server_rate / plain_rate:12.3f}")
        print(f"server cost per point:        {1e6 * (best_server - best_plain) / total:12.2f} us "
              "(over the builder itself)")
        print(f"reading the record back:      {read_s:12.3f} s")
        if args.wide:
            share = (best_server - best_plain) / best_server
            print(f"stand-in share of the task time: {share:9.1%}")
        else:
            print(f"goal: well over 10,000 points/s -> {'met' if server_rate > 10_000 else 'NOT met'}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
