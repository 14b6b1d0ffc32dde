"""The points of a large sweep spread over worker processes.

Every point of a task is independent of the others: it has its own circuit and its own random
stream (the task's seed and the point's index), and what the road remembers between points
(the compiled shared head, envelopes and propagators) is remembered by value.  So a worker that
runs points k..m gives the very data the task's own process would, and the data are put back in
point order.

The workers are started once per process from a fork server that has the compiler, the
instruments and the gate library loaded already (forking the server process itself is unsafe
while its threads hold locks), and they stay for later tasks.  `ORBEL_LAB_WORKERS` (read at each
task) says how many: default the machine's cores, at most 8; 1 runs every point in the task's
own process.  Sweeps below `PARALLEL_MIN_POINTS` points, and circuits holding something that
cannot be sent to another process, run in the task's own process.
"""

from __future__ import annotations

import atexit
import hashlib
import logging
import multiprocessing
import os
import pickle
import sys
import threading
import warnings

__all__ = ["PARALLEL_MIN_POINTS", "WorkerCountError", "lab_workers", "run_points", "shutdown"]

PARALLEL_MIN_POINTS = 64
MAX_WORKERS = 8
# Points per chunk at least: a chunk compiles the shared head once.
MIN_CHUNK = 16

_PRELOAD = [
    "numpy",
    "waveforms",
    "radeva.compiler",
    "radeva.program",
    "radeva.instruments",
    "orbel.lab.road",
    "orbel.lab.instruments",
]

_lock = threading.Lock()
_pool = None
_pool_size = 0
log = logging.getLogger(__name__)


class WorkerCountError(ValueError):
    """`ORBEL_LAB_WORKERS` is not a whole number."""


def lab_workers() -> int:
    """How many processes run the points of one task (`ORBEL_LAB_WORKERS`, default the cores of
    the machine, at most 8)."""
    text = os.environ.get("ORBEL_LAB_WORKERS", "").strip()
    if not text:
        return max(1, min(MAX_WORKERS, os.cpu_count() or 1))
    try:
        value = int(text)
    except ValueError:
        raise WorkerCountError(f"ORBEL_LAB_WORKERS must be a whole number, not {text!r}") from None
    return max(1, value)


def _executor(size: int):
    global _pool, _pool_size
    from concurrent.futures import ProcessPoolExecutor

    with _lock:
        if _pool is None or _pool_size != size:
            if _pool is not None:
                _pool.shutdown(wait=False, cancel_futures=True)
            ctx = multiprocessing.get_context("forkserver")
            ctx.set_forkserver_preload(_PRELOAD)
            _pool = ProcessPoolExecutor(max_workers=size, mp_context=ctx, initializer=_worker_start)
            _pool_size = size
        return _pool


def shutdown() -> None:
    """Stop the workers (they are started again when a task needs them)."""
    global _pool
    with _lock:
        if _pool is not None:
            _pool.shutdown(wait=True, cancel_futures=True)
            _pool = None


atexit.register(shutdown)


def _forget(pool) -> None:
    global _pool
    with _lock:
        if _pool is pool:
            _pool = None
    pool.shutdown(wait=False, cancel_futures=True)


# -- in the worker ---------------------------------------------------------------------


def _worker_start():
    """A worker writes nothing on the standard output it inherited: a service speaking its
    protocol there (MCP over standard input/output) would read it as a message."""
    try:
        sys.stdout.flush()
        os.dup2(2, 1)
    except OSError:
        pass

_TREE: tuple = (None, None, None)  # (digest, tree, chip model) of the last task seen


def _task_tree(digest: str, blob: bytes):
    global _TREE
    if _TREE[0] != digest:
        from .model import ChipModel

        tree = pickle.loads(blob)
        _TREE = (digest, tree, ChipModel.of(tree))
    return _TREE[1], _TREE[2]


def _run_chunk(job):
    """Run the points `start`, `start + 1`, ... of a task: (their values, the time split, the
    texts of what the compiler warned about)."""
    import numpy as np

    from .road import Road

    digest, blob, signal, shots, seed, head, start, circuits, cwd, path = job
    for entry in reversed(path):
        if entry not in sys.path:
            sys.path.insert(0, entry)
    if cwd and os.path.isdir(cwd) and os.getcwd() != cwd:
        os.chdir(cwd)  # "!path" folders relative to where the task was submitted
    tree, model = _task_tree(digest, blob)
    road = Road(tree, signal, shots, seed=seed, model=model)
    road.point = start
    road._head = head
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        values = [np.asarray(road.run(c)) for c in circuits]
    texts = list(dict.fromkeys(f"{w.category.__name__}: {w.message}" for w in caught))
    return values, (road.time_compile, road.time_assembly, road.time_lab), texts


# -- in the task's process -----------------------------------------------------------------


def _chunks(n: int, workers: int):
    """Contiguous (start, stop) ranges: two per worker, so a slow range is not the last one."""
    count = max(1, min(2 * workers, n // MIN_CHUNK))
    bounds = [round(k * n / count) for k in range(count + 1)]
    return [(a, b) for a, b in zip(bounds, bounds[1:]) if b > a]


def run_points(road, circuits):
    """The values of every point of `circuits` on `road` (a `TaskRoad` whose shared head is
    noted), spread over the workers; None when this task runs in its own process (few points,
    one worker, or circuits that cannot be sent).  The time split and the warnings go to
    `road`.  The first point that fails (in point order) fails the task with its own error."""
    from concurrent.futures.process import BrokenProcessPool

    workers = lab_workers()
    if workers < 2 or len(circuits) < PARALLEL_MIN_POINTS:
        return None
    try:
        blob = pickle.dumps(road.tree, protocol=pickle.HIGHEST_PROTOCOL)
        pickle.dumps(circuits, protocol=pickle.HIGHEST_PROTOCOL)
    except Exception:  # something in a circuit or the tree stays in this process
        return None
    digest = hashlib.sha256(blob).hexdigest()
    cwd = os.getcwd() if os.path.isdir(".") else ""
    path = [p for p in sys.path if isinstance(p, str)]
    pool = _executor(workers)
    futures = []
    try:
        for start, stop in _chunks(len(circuits), workers):
            job = (digest, blob, road.signal, road.shots, road.seed, road._head, start,
                   circuits[start:stop], cwd, path)
            futures.append(pool.submit(_run_chunk, job))
        values, texts = [], []
        for future in futures:
            got, (compile_s, assembly_s, lab_s), said = future.result()
            values.extend(got)
            texts.extend(said)
            road.time_compile += compile_s
            road.time_assembly += assembly_s
            road.time_ours += compile_s + assembly_s
            road.time_lab += lab_s
    except BrokenProcessPool as exc:
        # a worker died (killed, out of memory): the task runs in its own process instead
        log.warning("simulated lab: a worker process stopped (%s); running the points here", exc)
        _forget(pool)
        return None
    except BaseException:
        for future in futures:
            future.cancel()
        raise
    road.point += len(circuits)
    road.workers = workers
    road.warnings = list(dict.fromkeys(texts))
    return values
