"""A test run keeps off the user's own files: the measurement server's data folder the README has
users export (ORBEL_DATA_DIR), the default one under HOME, and HOME itself."""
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
