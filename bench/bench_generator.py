"""C++ generators against the same generators written in Python, measured in one run.

    VELMORATH_BUILD_DIR=build/gen .venv/bin/python bench/bench_generator.py [N]

Prints the time per step of each and the ratio Python / C++ (above 1: the C++ one is faster).
"""
import asyncio
import os
import sys
import time

if os.environ.get("VELMORATH_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["VELMORATH_BUILD_DIR"]))
import _velmorath_selftest as cpp  # noqa: E402


def count(n):
    for i in range(n):
        yield i


def commands(n):
    for i in range(n):
        yield ("X", i)


def countdown(n):
    got = []
    while n > 0:
        got.append((yield n))
        n -= 1
    return got


def delegator(inner):
    r = yield from inner
    yield ("inner returned", r)
    return "outer done"


async def awaiting(aw):
    return await aw


def iterate(gen):
    for _ in gen:
        pass


def send_all(gen):
    send = gen.send
    try:
        send(None)
        while True:
            send(1)
    except StopIteration:
        pass


def await_chain(make, n):
    async def main():
        for _ in range(n):
            await make(asyncio.sleep(0))

    asyncio.run(main())


CASES = [
    ("iterate: yield i", lambda ns, n: iterate(ns["count"](n))),
    ("iterate: yield ('X', i)", lambda ns, n: iterate(ns["commands"](n))),
    ("send into countdown", lambda ns, n: send_all(ns["countdown"](n))),
    ("yield from a Python generator", lambda ns, n: iterate(ns["delegator"](count(n)))),
    ("create + exhaust 1-step generators", lambda ns, n: [list(ns["count"](1)) for _ in range(n // 10)]),
    ("await via asyncio (sleep(0) each)", lambda ns, n: await_chain(ns["awaiting"], n // 100)),
]

STEPS = {  # steps per run, to report time per step
    "create + exhaust 1-step generators": 0.1,
    "await via asyncio (sleep(0) each)": 0.01,
}


def best_of(fn, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    python_ns = {"count": count, "commands": commands, "countdown": countdown, "delegator": delegator,
                 "awaiting": awaiting}
    cpp_ns = {name: getattr(cpp, name) for name in python_ns}
    print(f"{'case':40s} {'python ns/step':>15s} {'c++ ns/step':>12s} {'ratio':>7s}")
    for name, run in CASES:
        steps = n * STEPS.get(name, 1)
        t_py = best_of(lambda: run(python_ns, n))
        t_cpp = best_of(lambda: run(cpp_ns, n))
        print(f"{name:40s} {t_py / steps * 1e9:15.1f} {t_cpp / steps * 1e9:12.1f} {t_py / t_cpp:7.2f}")


if __name__ == "__main__":
    main()
