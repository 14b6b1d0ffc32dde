"""Every MCP experiment tool with its defaults on the simulated lab, end to end in this process:
the tool layer, the template, the circuit of every sweep point, the compile loop, the
architecture's command and result assembly, the simulated instruments and the record.

Printed per tool: the number of sweep points, the worker processes that ran them, the wall time of
the call (goal: under 2 s) and per point, and, as recorded by the lab in the record, the time spent
compiling (the compiler stand-in's loop driving our gate library), in our architectures' command
and result assembly, and in the simulated instruments' physics, summed over the workers, each also
as a share of all the work of the call (those three plus the rest: the tool layer, the template,
the circuit builder and the record, in the calling process). Every default sweep runs on the lab
(sweeps above ORBEL_LAB_MAX_POINTS, default 262144, fail their task).

Run: .venv/bin/python bench/bench_lab_tools.py [--repeat N] [--tools s21 ramsey ...]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
Every call runs in a fresh working directory with a fresh measurement-server data folder (the
demo chip as built), under a temporary folder.
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ["s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot", "drag",
         "opt_pipulse", "powershift", "delta"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--tools", nargs="+", choices=TOOLS, default=TOOLS, help="only these tools")
    args = parser.parse_args()
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.abspath(build))
    base = Path(tempfile.mkdtemp(prefix="velmorath-bench-lab-"))
    os.environ["ORBEL_DATA_DIR"] = str(base / "orbel-data")
    os.environ.setdefault("ZUZAR_CODE", str(ROOT / "standins" / "workflows"))
    sys.path.insert(0, str(ROOT / "standins" / "workflows"))
    os.chdir(base)
    warnings.simplefilter("ignore")

    import io
    from contextlib import redirect_stdout

    from orbel.app import get_data_by_rid

    import velmorath.task.mcp.tools as tools

    print(f"{'tool':<12} {'points':>6} {'procs':>5} {'wall s':>8} {'ms/pt':>7} {'compile s':>9} {'assembly s':>10} "
          f"{'physics s':>9} {'compile':>8} {'assembly':>8} {'physics':>8}  data")
    over = []
    for name in args.tools:
        walls, lab, comp, asm, road = [], [], [], [], []
        points, procs, what = 0, 1, ""
        for k in range(args.repeat):
            # every call measures the demo chip as built: a calibration that one call stores
            # (rabi's pi amplitude, say) would change what the next call plays
            fresh = base / f"{name}-{k}"
            fresh.mkdir()
            os.environ["ORBEL_DATA_DIR"] = str(fresh / "orbel-data")
            os.chdir(fresh)
            t0 = time.perf_counter()
            try:
                with redirect_stdout(io.StringIO()):
                    answer = getattr(tools, name)()
            except Exception as exc:  # a tool whose defaults make no measurement says why
                what = f"refused: {type(exc).__name__}: {str(exc)[:60]}"
                break
            walls.append(time.perf_counter() - t0)
            record = get_data_by_rid(int(str(answer).strip()))
            meta = record["meta"]
            points = meta["points"]
            info = meta.get("lab") or {}
            lab.append(info.get("time_instruments", float("nan")))
            comp.append(info.get("time_compile", float("nan")))
            asm.append(info.get("time_assembly", float("nan")))
            road.append(info.get("time_road", float("nan")))
            procs = info.get("workers", 1)
            what = meta["simulated"]
        if not walls:
            print(f"{name:<12} {'':>6} {'':>5} {'':>8} {'':>7} {'':>9} {'':>10} {'':>9} {'':>8} {'':>8} {'':>8}  {what}")
            continue
        wall, phys, c, a, r = (statistics.median(x) for x in (walls, lab, comp, asm, road))
        work = c + a + phys + (wall - r)
        per_point = 1000 * wall / points if points else float("nan")
        if wall > 2.0:
            over.append(f"{name} ({wall:.1f} s)")
        print(f"{name:<12} {points:>6} {procs:>5} {wall:>8.3f} {per_point:>7.2f} {c:>9.3f} {a:>10.3f} {phys:>9.3f} "
              f"{c / work:>8.0%} {a / work:>8.0%} {phys / work:>8.0%}  {what}")
    print("tools over 2 s:", ", ".join(over) if over else "none")


if __name__ == "__main__":
    main()
