"""Every MCP experiment tool with its defaults on the simulated lab, end to end in this process:
the tool layer, the template, the circuit of every sweep point, the compile loop, the
architecture's command and result assembly, the simulated instruments and the record.

Printed per tool: the wall time of the call (goal: under 2 s), the time spent in compile +
command assembly + result assembly (the road: the compiler stand-in's loop driving our gate
library, and our architectures' assembly), split into compile and assembly, against the simulated
instruments' physics, all as recorded by the lab in the record, and the number of sweep points.
Sweeps above the lab's point budget get labelled noise (no road times).

Run: .venv/bin/python bench/bench_lab_tools.py [--repeat N]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
Uses a temporary folder for the working directory and the measurement server's data.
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
    args = parser.parse_args()
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        sys.path.insert(0, os.path.abspath(build))
    work = Path(tempfile.mkdtemp(prefix="velmorath-bench-lab-"))
    os.environ["ORBEL_DATA_DIR"] = str(work / "orbel-data")
    os.environ.setdefault("ZUZAR_CODE", str(ROOT / "standins" / "workflows"))
    sys.path.insert(0, str(ROOT / "standins" / "workflows"))
    os.chdir(work)
    warnings.simplefilter("ignore")

    import io
    from contextlib import redirect_stdout

    from orbel.app import get_data_by_rid

    import velmorath.task.mcp.tools as tools

    print(f"{'tool':<12} {'points':>6} {'wall s':>8} {'road s':>8} {'compile':>8} {'assembly':>8} "
          f"{'physics s':>9} {'road share':>10} {'assembly share':>14}  data")
    over = []
    for name in TOOLS:
        walls, ours, lab, comp, asm = [], [], [], [], []
        points, what = 0, ""
        for _ in range(args.repeat):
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
            ours.append(info.get("time_compile_assembly", float("nan")))
            lab.append(info.get("time_instruments", float("nan")))
            comp.append(info.get("time_compile", float("nan")))
            asm.append(info.get("time_assembly", float("nan")))
            what = meta["simulated"]
        if not walls:
            print(f"{name:<12} {'':>6} {'':>8} {'':>8} {'':>8} {'':>8} {'':>9} {'':>10} {'':>14}  {what}")
            continue
        wall, road, phys, c, a = (statistics.median(x) for x in (walls, ours, lab, comp, asm))
        share = road / wall if wall else float("nan")
        asm_share = a / wall if wall else float("nan")
        if wall > 2.0:
            over.append(name)
        print(f"{name:<12} {points:>6} {wall:>8.3f} {road:>8.3f} {c:>8.3f} {a:>8.3f} {phys:>9.3f} {share:>10.0%} "
              f"{asm_share:>14.0%}  {what}")
    print("tools over 2 s:", ", ".join(over) if over else "none")


if __name__ == "__main__":
    main()
