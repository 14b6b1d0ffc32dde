"""Import time of the package and cost of calling a toolkit function.

Prints ratios against baselines measured in the same run:
  (a) `import velmorath` and `import velmorath.task.orbel.lib.config` against `python -c pass`;
  (b) calling a C++ function of the toolkit against a plain Python function with the same
      signature (goal: at most 1.5x).
Run: .venv/bin/python bench/bench_import_and_call.py
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import statistics
import subprocess
import sys
import time
import timeit


def startup(code, runs=15):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    base = startup("pass")
    for label, code in [
        ("import velmorath", "import velmorath"),
        ("import velmorath.task.orbel.lib.config", "import velmorath.task.orbel.lib.config"),
    ]:
        t = startup(code)
        print(f"{label:45s} {t * 1e3:7.1f} ms  vs python -c pass {base * 1e3:6.1f} ms  ratio {t / base:5.2f}x"
              f"  (+{(t - base) * 1e3:.1f} ms)")

    import _velmorath_selftest as t

    def first(a, b=None, *, c=1):
        return a

    n = 1_000_000
    for stmt in ["f(1)", "f(1, 2)", "f(1, b=2)", "f(1, c=3)"]:
        ours = min(timeit.repeat(stmt, globals={"f": t.first}, number=n, repeat=5))
        plain = min(timeit.repeat(stmt, globals={"f": first}, number=n, repeat=5))
        print(f"call {stmt:12s} toolkit {ours / n * 1e9:6.1f} ns  python {plain / n * 1e9:6.1f} ns"
              f"  ratio {ours / plain:4.2f}x (goal <= 1.5x)")


if __name__ == "__main__":
    main()
