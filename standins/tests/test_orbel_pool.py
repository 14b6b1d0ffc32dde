"""The simulated lab's worker processes and the end of the process that submits to them: Ctrl+C,
as a terminal sends it to the whole process group, and SIGTERM sent to the group are the
submitter's alone (the workers run on and never print a traceback), and a submitter that ends without closing its workers takes them
with it at once, whatever they are doing."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.timeout(120)

WAIT = 60.0

# A task of 400 points spread over three workers in a thread of its own, as a service runs its
# calls; "running" with the workers' process ids once they have their jobs.  Then:
#   interrupt  the main thread waits for the task, SIGINT, SIGTERM and SIGHUP noted by a handler
#              of its own (as a service does); the task must still finish on its workers;
#   vanish     the process ends at once (no exit functions, no closing of its workers).
SUBMITTER = r'''
import os, signal, sys, threading, time
import numpy as np
from orbel import demo_chip
from orbel.lab import pool
from orbel.lab.road import TaskRoad

HEAD = [("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


def flip(amp):
    step = (("R", 0, ("with", ("param:amp", amp))), "Q0")
    return HEAD + [step, step, (("Measure", 0), "Q0")]


tree = demo_chip.build()
circuits = [flip(a) for a in np.linspace(0.0, 0.5, 400)]
out = {}
done = threading.Event()


def task():
    try:
        road = TaskRoad(tree, "population", 128, seed=1)
        out["values"] = road.run_all(circuits, (400,))
        out["workers"] = road.describe()["workers"]
    finally:
        done.set()


thread = threading.Thread(target=task)
thread.start()
while len([w for w in pool._all if w is not None]) < 3 and thread.is_alive():
    time.sleep(0.01)
time.sleep(0.2)  # the jobs are sent
if sys.argv[1] == "vanish":
    print("running", *[w.process.pid for w in pool._all if w is not None], flush=True)
    os._exit(0)
interrupts = []
for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, lambda *_: interrupts.append(1))  # a service's own handling
print("running", *[w.process.pid for w in pool._all if w is not None], flush=True)
done.wait()
print("interrupted" if interrupts else "not interrupted", len(out["values"]), out["workers"], flush=True)
'''


def alive(pid: int) -> bool:
    """Whether process `pid` runs (a zombie has ended)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    return "\nState:\tZ" not in status


def start_submitter(tmp_path: Path, mode: str) -> tuple[subprocess.Popen, list[int]]:
    (tmp_path / "submitter.py").write_text(SUBMITTER, encoding="utf-8")
    env = dict(os.environ, ORBEL_LAB_WORKERS="3", PYTHONUNBUFFERED="1")
    process = subprocess.Popen([sys.executable, str(tmp_path / "submitter.py"), mode], cwd=tmp_path, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    line = process.stdout.readline().decode()
    assert line.startswith("running "), line + process.stderr.read().decode(errors="replace")
    return process, [int(pid) for pid in line.split()[1:]]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_to_the_process_group_leaves_the_workers_running_and_quiet(tmp_path, signum):
    process, workers = start_submitter(tmp_path, "interrupt")
    try:
        os.killpg(process.pid, signum)
        out, err = process.communicate(timeout=WAIT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    err = err.decode(errors="replace")
    # the task ran to its end on its three workers: none died, nothing ran in the submitter
    assert out.decode().split() == ["interrupted", "400", "3"], err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert "running the points here" not in err, err
    assert process.returncode == 0
    # closed at the submitter's exit
    deadline = time.monotonic() + WAIT
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in workers)


def test_workers_end_at_once_with_a_submitter_that_vanishes_mid_task(tmp_path):
    process, workers = start_submitter(tmp_path, "vanish")
    try:
        # standard error is the workers' too: it ends when the last of them has
        _, err = process.communicate(timeout=WAIT)
    finally:
        for pid in workers:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
    err = err.decode(errors="replace")
    assert "Traceback" not in err, err
    deadline = time.monotonic() + WAIT
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in workers)


def test_a_worker_ends_when_the_lifeline_closes_while_it_waits_for_a_job():
    from orbel.lab import pool

    worker = pool._Worker()
    try:
        assert worker.run("facts")[0] == "ok"
        worker.lifeline.close()  # the job pipe stays open: only the lifeline says the submitter is gone
        assert worker.process.wait(timeout=WAIT) == 0
    finally:
        worker.close()
