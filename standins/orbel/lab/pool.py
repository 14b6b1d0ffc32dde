"""The points of a large sweep spread over worker processes.

Every point of a task is independent of the others: it has its own circuit and its own random
stream (the task's seed and the point's index), and what the road remembers between points
(the compiled shared head, envelopes and propagators) is remembered by value.  So a worker that
runs points k..m gives the very data the task's own process would, and the data are put back in
point order.

A worker is a fresh interpreter (`python -c`, the same executable and module search path) that
reads jobs from a pipe of its own and writes results on another, so it never imports the
submitter's main script, never inherits the locks of the submitter's threads (as a fork would),
and nothing it prints reaches the submitter's standard output (where a service may speak its
protocol).  Workers start when a task first needs them and stay for later tasks.
`ORBEL_LAB_WORKERS` (read at each task) says how many run the points of one task: default the
machine's cores, at most 8; 1 runs every point in the task's own process.  Sweeps below
`PARALLEL_MIN_POINTS` points, and circuits holding something that cannot be sent to another
process, run in the task's own process.

A worker leaves Ctrl+C, SIGTERM and SIGHUP to the submitter: a terminal sends SIGINT to its whole
process group (and SIGHUP when it closes), `kill` and service managers may send SIGTERM to it, and
it is the submitter (a service finishing the call under way) that decides what they end.  A worker
starts with them blocked (the mask of the thread that starts it) and ignores them before
unblocking them, so none reaches it even while its interpreter starts.  It ends when the
submitter closes its job pipe, and at once, whatever it is doing, when the submitter's end of its
lifeline pipe closes: the submitter stopped without closing its workers (killed, or ended at once
with a task under way), and nobody waits for what the worker would compute.  It ends quietly.
"""

from __future__ import annotations

import atexit
import hashlib
import logging
import os
import pickle
import queue
import signal
import struct
import subprocess
import sys
import threading
import warnings

from .. import settings

__all__ = ["ONE_THREAD", "PARALLEL_MIN_POINTS", "Points", "WorkerCountError", "WorkerDied", "finish_points",
           "lab_workers", "shutdown", "start_points", "worker_facts"]

PARALLEL_MIN_POINTS = 64
MAX_WORKERS = 8
# Points per chunk at least: a chunk compiles the shared head once.
MIN_CHUNK = 16
# The environment of every worker over the submitter's: one thread for each linear-algebra and
# OpenMP runtime (the submitter's own process keeps its settings).
THREAD_SETTINGS = ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                   "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS")
ONE_THREAD = dict.fromkeys(THREAD_SETTINGS, "1")

log = logging.getLogger(__name__)


class WorkerCountError(ValueError):
    """`ORBEL_LAB_WORKERS` is not a whole number."""


class WorkerDied(RuntimeError):
    """A worker process ended without answering."""


def lab_workers() -> int:
    """How many processes run the points of one task (`ORBEL_LAB_WORKERS`, default the cores of
    the machine, at most 8)."""
    value = settings.whole_number("ORBEL_LAB_WORKERS", WorkerCountError)
    if value is None:
        return max(1, min(MAX_WORKERS, os.cpu_count() or 1))
    return max(1, value)


# -- frames on a pipe ------------------------------------------------------------------


def _send(stream, obj) -> None:
    blob = pickle.dumps(obj, protocol=pickle.HIGHEST_PROTOCOL)
    stream.write(struct.pack("<Q", len(blob)))
    stream.write(blob)
    stream.flush()


def _receive(stream):
    head = stream.read(8)
    if len(head) < 8:
        raise EOFError("the pipe was closed")
    (size,) = struct.unpack("<Q", head)
    blob = stream.read(size)
    if len(blob) < size:
        raise EOFError("the pipe was closed mid-message")
    return pickle.loads(blob)


# -- in the worker ---------------------------------------------------------------------

_TREE: tuple = (None, None, None)  # (digest, tree, chip model) of the last task seen


def _task_tree(digest: str, blob: bytes):
    global _TREE
    if _TREE[0] != digest:
        from .model import ChipModel

        tree = pickle.loads(blob)
        _TREE = (digest, tree, ChipModel.of(tree))
    return _TREE[1], _TREE[2]


def _run_chunk(job):
    """Run some points of a task: ("done", their values, the time split, the texts of what the
    compiler warned about), or ("failed", the point, its error) for the first of them that
    failed."""
    import numpy as np

    from .road import Road

    digest, blob, signal, shots, seed, max_samples, head, indices, part, cwd, path = job
    circuits = pickle.loads(part)
    for entry in reversed(path):
        if entry not in sys.path:
            sys.path.insert(0, entry)
    if cwd and os.path.isdir(cwd) and os.getcwd() != cwd:
        os.chdir(cwd)  # "!path" folders relative to where the task was submitted
    tree, model = _task_tree(digest, blob)
    road = Road(tree, signal, shots, seed=seed, model=model, max_samples=max_samples)
    road._head = head
    values = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for index, circuit in zip(indices, circuits):
            road.point = index  # the point's own random stream
            try:
                values.append(np.asarray(road.run(circuit)))
            except Exception as exc:  # the task's own error, sent back to fail the task
                return "failed", index, exc
    texts = list(dict.fromkeys(f"{w.category.__name__}: {w.message}" for w in caught))
    return "done", values, (road.time_compile, road.time_assembly, road.time_lab), texts


def _blas_threads():
    """The threads the OpenBLAS that numpy loaded runs with; None where it cannot be asked."""
    import ctypes

    import numpy  # noqa: F401 - loads the library

    try:
        with open("/proc/self/maps") as maps:
            paths = sorted({line.split()[-1] for line in maps if "openblas" in line.lower() and "/" in line})
    except OSError:
        return None
    for path in paths:
        try:
            library = ctypes.CDLL(path)
        except OSError:
            continue
        for name in ("scipy_openblas_get_num_threads64_", "scipy_openblas_get_num_threads",
                     "openblas_get_num_threads64_", "openblas_get_num_threads"):
            get = getattr(library, name, None)
            if get is not None:
                get.restype = ctypes.c_int
                return int(get())
    return None


def _facts() -> dict:
    return {"pid": os.getpid(), "env": {name: os.environ.get(name) for name in THREAD_SETTINGS},
            "blas_threads": _blas_threads()}


# The signals a worker leaves to the submitter (Ctrl+C, `kill`, a closed terminal).
_SUBMITTERS_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def _leave_interrupts_to_the_submitter() -> None:
    """Ignore SIGINT, SIGTERM and SIGHUP, then take them out of the mask the worker started with: a
    signal that came meanwhile is pending, and ignoring a pending signal discards it."""
    for signum in _SUBMITTERS_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _SUBMITTERS_SIGNALS)


def _end_with_the_submitter(fd_lifeline: int) -> None:
    """Ends the worker at once when the submitter's end of the lifeline closes (nothing is ever
    written on it)."""

    def watch() -> None:
        try:
            while os.read(fd_lifeline, 1):
                pass
        except OSError:
            pass
        os._exit(0)

    threading.Thread(target=watch, name="lifeline", daemon=True).start()


def serve(fd_in: int, fd_out: int, fd_lifeline: int | None = None) -> None:
    """A worker's loop: a job in, ("ok", answer) or ("error", exception) out, until the pipe
    closes (or the submitter's end of `fd_lifeline` does)."""
    _leave_interrupts_to_the_submitter()
    if fd_lifeline is not None:
        _end_with_the_submitter(fd_lifeline)
    os.dup2(2, 1)  # what the road prints goes to standard error
    with os.fdopen(fd_in, "rb") as jobs, os.fdopen(fd_out, "wb") as answers:
        from . import road

        road.available()  # the compiler, the architectures and the gate library, loaded once
        while True:
            try:
                job = _receive(jobs)
            except EOFError:
                return
            try:
                reply = ("ok", _facts() if job == "facts" else _run_chunk(job))
            except Exception as exc:  # a job the worker could not even start
                reply = ("error", exc)
            try:
                _send(answers, reply)
            except OSError:  # the submitter is gone: nobody reads the answer
                return
            except Exception as exc:  # an answer that does not pickle: the task runs the points itself
                try:
                    _send(answers, ("error", RuntimeError(f"{type(exc).__name__}: {exc}")))
                except OSError:
                    return


# -- in the task's process -----------------------------------------------------------------


class _Worker:
    def __init__(self):
        to_worker_r, to_worker_w = os.pipe()
        from_worker_r, from_worker_w = os.pipe()
        lifeline_r, lifeline_w = os.pipe()
        path = [p for p in sys.path if isinstance(p, str)]
        code = (
            "import sys; sys.path[:0] = [p for p in %r if p not in sys.path]; "
            "from orbel.lab.pool import serve; serve(%d, %d, %d)" % (path, to_worker_r, from_worker_w, lifeline_r)
        )
        # The worker inherits the signal mask of the thread that starts it: SIGINT, SIGTERM and
        # SIGHUP blocked until the worker has chosen to ignore them.  The mask is this thread's
        # own, and a signal meant for this process waits the moment the start takes.
        kept = signal.pthread_sigmask(signal.SIG_BLOCK, _SUBMITTERS_SIGNALS)
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", code],
                env={**os.environ, **ONE_THREAD},
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                pass_fds=(to_worker_r, from_worker_w, lifeline_r),
                close_fds=True,
            )
        except BaseException:
            for fd in (to_worker_w, from_worker_r, lifeline_w):
                os.close(fd)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, kept)
            for fd in (to_worker_r, from_worker_w, lifeline_r):
                os.close(fd)
        self.jobs = os.fdopen(to_worker_w, "wb")
        self.answers = os.fdopen(from_worker_r, "rb")
        # Held open for the worker's life; it is closed with the worker, or by the end of this
        # process however it ends.
        self.lifeline = os.fdopen(lifeline_w, "wb")

    def run(self, job):
        try:
            _send(self.jobs, job)
            return _receive(self.answers)
        except (EOFError, OSError) as exc:
            raise WorkerDied(f"worker process {self.process.pid} ended ({exc})") from None

    def close(self):
        for stream in (self.jobs, self.answers):
            try:
                stream.close()
            except OSError:
                pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        finally:
            self.lifeline.close()


_lock = threading.Lock()
_idle: queue.SimpleQueue = queue.SimpleQueue()
_all: list = []


def _take(limit: int) -> _Worker:
    """An idle worker; a new one while fewer than `limit` run, else the next one freed (or a new
    one, once a worker that ended has left room)."""
    while True:
        try:
            return _idle.get_nowait()
        except queue.Empty:
            pass
        with _lock:
            start = len(_all) < limit
            if start:
                _all.append(None)  # the place of the one starting
        if start:
            break
        try:
            return _idle.get(timeout=0.5)
        except queue.Empty:
            continue
    try:
        worker = _Worker()
    except BaseException:
        with _lock:
            _all.remove(None)
        raise
    with _lock:
        _all[_all.index(None)] = worker
    return worker


def _give_back(worker: _Worker) -> None:
    _idle.put(worker)


def _drop(worker: _Worker) -> None:
    with _lock:
        if worker in _all:
            _all.remove(worker)
    worker.close()


def shutdown() -> None:
    """Stop the idle workers (they are started again when a task needs them)."""
    while True:
        try:
            worker = _idle.get_nowait()
        except queue.Empty:
            return
        _drop(worker)


atexit.register(shutdown)


def worker_facts() -> dict:
    """What a worker runs with: its process id, the thread settings of its environment
    (`THREAD_SETTINGS`) and the threads of the OpenBLAS its numpy loaded (None where that
    cannot be asked)."""
    worker = _take(lab_workers())
    try:
        kind, answer = worker.run("facts")
    except BaseException:
        _drop(worker)
        raise
    _give_back(worker)
    if kind == "error":
        raise answer
    return answer


def _chunks(n: int, workers: int):
    """The points of each job: every `count`-th point from a start, `count` two per worker, so
    that points that cost more (a longer pulse train further along the sweep) spread evenly."""
    count = max(1, min(2 * workers, n // MIN_CHUNK))
    return [list(range(k, n, count)) for k in range(count)]


class Points:
    """Points of a task under way on the workers (`start_points`); `finish_points` waits for them."""

    def __init__(self, count, first, workers, jobs):
        self.count = count        # the points
        self.first = first        # the task's index of the first
        self.workers = workers
        self.jobs = jobs
        self.answers: list = []
        self.stop_all = threading.Event()
        self.threads = [threading.Thread(target=self._drive, daemon=True) for _ in range(workers)]
        for t in self.threads:
            t.start()

    def _drive(self):
        # one thread per worker: it takes jobs until none is left.  A job that fails stops at
        # its first failing point; the other jobs still run, so the failure reported is the
        # first in point order
        worker = None
        try:
            while not self.stop_all.is_set():
                try:
                    job = self.jobs.get_nowait()
                except queue.Empty:
                    return
                if worker is None:
                    worker = _take(self.workers)
                kind, answer = worker.run(job)
                if kind == "error":  # the worker's loop itself failed
                    raise answer
                self.answers.append((job[7], answer))
        except BaseException as exc:
            self.answers.append((None, exc))
            self.stop_all.set()
            if worker is not None:
                _drop(worker)
                worker = None
        finally:
            if worker is not None:
                _give_back(worker)

    def abandon(self) -> None:
        """Start no further jobs (those running finish on their own)."""
        self.stop_all.set()


def start_points(road, circuits):
    """Start the points of `circuits` on the workers (`road` is a `TaskRoad` whose shared head is
    noted; `circuits[0]` is the task's point `road.point`) and answer them under way, for
    `finish_points`; None when they run in the task's own process (few points, one worker,
    circuits that cannot be sent).  The task's thread may go on meanwhile: the workers are
    driven by threads of their own."""
    workers = lab_workers()
    if workers < 2 or len(circuits) < PARALLEL_MIN_POINTS:
        return None
    try:
        blob = pickle.dumps(road.tree, protocol=pickle.HIGHEST_PROTOCOL)
        parts = [(indices, pickle.dumps([circuits[k] for k in indices], protocol=pickle.HIGHEST_PROTOCOL))
                 for indices in _chunks(len(circuits), workers)]
    except Exception:  # something in a circuit or the tree stays in this process
        return None
    digest = hashlib.sha256(blob).hexdigest()
    try:
        cwd = os.getcwd()
    except OSError:
        cwd = ""
    path = [p for p in sys.path if isinstance(p, str)]
    jobs = queue.SimpleQueue()
    first = road.point  # the task's index of circuits[0]: each point draws from its own stream
    for indices, part in parts:
        jobs.put((digest, blob, road.signal, road.shots, road.seed, road.max_samples, road._head,
                  [first + k for k in indices], part, cwd, path))
    return Points(len(circuits), first, workers, jobs)


def finish_points(road, points: Points):
    """The values of the points under way, in point order, once every job is back; None when a
    worker ended, so that the task runs them in its own process.  The time split and the
    warnings go to `road`.  The first point that fails (in point order) fails the task with its
    own error."""
    for t in points.threads:
        t.join()
    answers = points.answers
    failed = sorted((answer[1], k) for k, (_, answer) in enumerate(answers)
                    if isinstance(answer, tuple) and answer[0] == "failed")
    if failed:
        raise answers[failed[0][1]][1][2]
    lost = [answer for indices, answer in answers if indices is None]
    if lost:
        # a worker ended (killed, out of memory): the task runs in its own process instead
        log.warning("simulated lab: %s; running the points here", lost[0])
        return None
    first = points.first
    values = [None] * points.count
    texts = []
    for indices, (_, got, (compile_s, assembly_s, lab_s), said) in sorted(answers, key=lambda a: a[0][0]):
        for k, value in zip(indices, got):
            values[k - first] = value
        texts.extend(said)
        road.time_compile += compile_s
        road.time_assembly += assembly_s
        road.time_ours += compile_s + assembly_s
        road.time_lab += lab_s
    road.workers = max(points.workers, getattr(road, "workers", 1))
    road.warnings = list(dict.fromkeys(list(getattr(road, "warnings", [])) + texts))
    return values
