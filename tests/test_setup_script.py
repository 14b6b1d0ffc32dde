"""The set-up script installs the stand-ins and the extension again only when their inputs changed.

It runs here on a small copy of the checkout's layout with a virtual environment of its own whose
`pip` only records what it was asked, and a search path that holds the few tools the script uses
(no package manager), so nothing of this machine changes."""
import os
import shutil
import subprocess
import venv
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ["bash", "dirname", "sha256sum", "cut", "cat", "find", "sort", "xargs", "ls", "rm", "id", "sed", "head"]

# Records each call; an install leaves a package behind, as a real one would.
FAKE_PIP = r'''
import os, sys
from pathlib import Path
site = Path(__file__).resolve().parents[1]
with open(os.environ["PIP_CALLS"], "a") as log:
    log.write(" ".join(sys.argv[1:]) + "\n")
if "-e" in sys.argv:
    (site / "orbel").mkdir(exist_ok=True)
    (site / "orbel" / "__init__.py").write_text("")
elif "." in sys.argv:
    (site / "velmorath.py").write_text("")
'''


def site_packages(tree):
    return next((tree / ".venv" / "lib").glob("python3*/site-packages"))


@pytest.fixture
def checkout(tmp_path):
    tree = tmp_path / "checkout"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "setup.sh", tree / "scripts" / "setup.sh")
    for name in ["CMakeLists.txt", "pyproject.toml", "README.md", "requirements.txt"]:
        (tree / name).write_text(name)
    (tree / "src").mkdir()
    (tree / "src" / "module.cc").write_text("int x;\n")
    (tree / "standins" / "orbel").mkdir(parents=True)
    (tree / "standins" / "orbel" / "__init__.py").write_text("")
    (tree / "standins" / "pyproject.toml").write_text("[project]\n")
    venv.EnvBuilder(with_pip=False, symlinks=True).create(tree / ".venv")
    site = site_packages(tree)
    (site / "pip").mkdir()
    (site / "pip" / "__init__.py").write_text("")
    (site / "pip" / "__main__.py").write_text(FAKE_PIP)
    digest = subprocess.run(["sha256sum", "requirements.txt"], cwd=tree, capture_output=True, text=True, check=True)
    (tree / ".venv" / ".requirements.sha").write_text(digest.stdout.split()[0] + "\n")
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in TOOLS:
        found = shutil.which(tool)
        if not found:
            pytest.skip(f"{tool} is not on this machine")
        (tools / tool).symlink_to(found)
    return tree, tools


def run_setup(tree, tools, calls, said=None):
    """Runs the set-up; answers the pip calls it made (and adds what it said to `said`)."""
    env = {"PATH": str(tools), "HOME": str(tree), "PIP_CALLS": str(calls), "LC_ALL": "C"}
    done = subprocess.run(["bash", "scripts/setup.sh"], cwd=tree, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    if said is not None:
        said[:] = done.stderr.splitlines()
    asked = calls.read_text().splitlines() if calls.exists() else []
    calls.unlink(missing_ok=True)
    return [" ".join(line.split()[:4]) for line in asked]


STANDINS = "install -q --no-deps -e"
EXTENSION = "install -q --no-deps --no-build-isolation"


def test_setup_installs_again_only_what_changed(checkout, tmp_path):
    tree, tools = checkout
    calls = tmp_path / "calls.log"
    assert run_setup(tree, tools, calls) == [STANDINS, EXTENSION]
    assert run_setup(tree, tools, calls) == []  # nothing changed: the service starts at once
    os.utime(tree / "src" / "module.cc", (1, 1))
    assert run_setup(tree, tools, calls) == []  # a timestamp is no change
    (tree / "src" / "module.cc").write_text("int y;\n")
    assert run_setup(tree, tools, calls) == [EXTENSION]
    (tree / "standins" / "pyproject.toml").write_text("[project]\nname = 'x'\n")
    assert run_setup(tree, tools, calls) == [STANDINS]
    (site_packages(tree) / "velmorath.py").unlink()
    assert run_setup(tree, tools, calls) == [EXTENSION]  # installed no longer: installed again


def test_a_failed_install_is_tried_again(checkout, tmp_path):
    tree, tools = checkout
    calls = tmp_path / "calls.log"
    site = site_packages(tree)
    (site / "pip" / "__main__.py").write_text(FAKE_PIP + "\nif '.' in sys.argv: sys.exit(1)\n")
    env = {"PATH": str(tools), "HOME": str(tree), "PIP_CALLS": str(calls), "LC_ALL": "C"}
    assert subprocess.run(["bash", "scripts/setup.sh"], cwd=tree, env=env, capture_output=True).returncode != 0
    calls.unlink()
    (site / "pip" / "__main__.py").write_text(FAKE_PIP)
    assert run_setup(tree, tools, calls) == [EXTENSION]


def test_setup_says_each_stage_it_starts_and_nothing_of_those_it_skips(checkout, tmp_path):
    tree, tools = checkout
    calls = tmp_path / "calls.log"
    said = []
    (tree / ".venv" / ".requirements.sha").unlink()
    assert run_setup(tree, tools, calls, said) == ["install -q --upgrade pip", "install -q -r requirements.txt",
                                                   STANDINS, EXTENSION]
    assert said == ["set-up: installing the pinned dependencies (requirements.txt)",
                    "set-up: installing the stand-ins of the outside systems (standins/)",
                    "set-up: building the extension (the first build takes a few minutes)"]
    assert run_setup(tree, tools, calls, said) == []
    assert said == []  # nothing to do: nothing said, the service starts at once
    (tree / "src" / "module.cc").write_text("int z;\n")
    assert run_setup(tree, tools, calls, said) == [EXTENSION]
    assert said == ["set-up: building the extension again (its inputs changed)"]
