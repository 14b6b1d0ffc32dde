"""A test run keeps off the user's own files: the measurement server's data folder the README has
users export (ORBEL_DATA_DIR), the default one under HOME, and HOME itself; and its verdicts do not
depend on how it was started."""
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Stores records through the simulated measurement server, in a child process and in-process.
STORES_RECORDS = ROOT / "src" / "velmorath" / "task" / "orbel" / "experiments" / "network_analysis_test.py"


def test_a_run_writes_nothing_into_the_users_data_folder_or_home(tmp_path, subprocess_env):
    home = tmp_path / "home"
    data = tmp_path / "exported-orbel-data"
    home.mkdir()
    data.mkdir()
    env = dict(subprocess_env, HOME=str(home), ORBEL_DATA_DIR=str(data))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", str(STORES_RECORDS)],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert list(data.iterdir()) == [] and list(home.iterdir()) == []


# What the processes a test starts make of Ctrl+C, a hang-up and a stop.
SIGNALS_SEEN = """
import signal, subprocess, sys

def test_started_processes_answer_the_signals_the_tests_send():
    seen = subprocess.run([sys.executable, "-c", "import signal; print([signal.getsignal(s) for s in "
                           "(signal.SIGINT, signal.SIGHUP, signal.SIGTERM)])"], capture_output=True, text=True)
    assert seen.stdout.strip() == "[<built-in function default_int_handler>, <Handlers.SIG_DFL: 0>, <Handlers.SIG_DFL: 0>]"
"""


def test_a_run_started_with_the_signals_ignored_still_gives_its_processes_them(tmp_path, subprocess_env):
    # a background job of a shell without job control, or nohup: SIGINT or SIGHUP ignored from the start
    (tmp_path / "test_signals_seen.py").write_text(SIGNALS_SEEN)

    def ignored():
        for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            signal.signal(signum, signal.SIG_IGN)

    # the project's conftest taken as a plugin: the test stands outside the tree it serves
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           str(tmp_path)],
                          cwd=ROOT, env=subprocess_env, capture_output=True, text=True, timeout=300,
                          preexec_fn=ignored)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
