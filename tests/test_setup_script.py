"""The set-up script installs the stand-ins and the extension again only when their inputs changed.

It runs here on a small copy of the checkout's layout with a virtual environment of its own whose
`pip` only records what it was asked, and a search path that holds the few tools the script uses
(no package manager), so nothing of this machine changes."""
import os
import shutil
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
TOOLS = ["bash", "dirname", "sha256sum", "cut", "cat", "find", "sort", "xargs", "ls", "rm", "id", "sed"]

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


# Makes an environment (without a real pip) whose pip is FAKE_PIP: run as a script by the stand-in
# Pythons below, and called by the fixture for the checkout's own environment.
MAKE_ENV = r'''
import sys, venv
from pathlib import Path
def make_env(where, fake_pip):
    venv.EnvBuilder(with_pip=False, symlinks=True).create(where)
    pip = next((Path(where) / "lib").glob("python3*/site-packages")) / "pip"
    pip.mkdir()
    (pip / "__init__.py").write_text("")
    (pip / "__main__.py").write_text(fake_pip)
if __name__ == "__main__":
    make_env(sys.argv[1], sys.argv[2])
'''
namespace = {}
exec(MAKE_ENV, namespace)
make_env = namespace["make_env"]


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
    make_env(tree / ".venv", FAKE_PIP)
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


def setup(tree, tools, calls, path=(), env=None):
    """Runs the set-up with the tools, the directories `path` searched before them and more
    environment variables `env`."""
    env = {"PATH": ":".join([*map(str, path), str(tools)]), "HOME": str(tree), "PIP_CALLS": str(calls),
           "LC_ALL": "C", **(env or {})}
    return subprocess.run(["bash", "scripts/setup.sh"], cwd=tree, env=env, capture_output=True, text=True,
                          timeout=120)


def run_setup(tree, tools, calls, said=None, path=(), env=None):
    """Runs the set-up; answers the pip calls it made (and adds what it said to `said`)."""
    done = setup(tree, tools, calls, path, env)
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
    assert setup(tree, tools, calls).returncode != 0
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


# A Python of the version given: it says its version, answers whether ensurepip imports (the only
# code the set-up runs with a Python before the environment exists) and makes an environment whose
# pip records its calls.  A pyenv shim for a version that is installed but not selected exits 127.
FAKE_PYTHON = """#!/bin/bash
case "$1" in
  -V) echo "Python {version}" ;;
  -c) exit {ensurepip} ;;
  -m) [ "$2" = venv ] && exec {real} {make_env} "$3" {fake_pip} ;;
esac
"""
SHIM = """#!/bin/bash
echo "pyenv: ${0##*/}: command not found" >&2
exit 127
"""


def put(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


@pytest.fixture
def pythons(tmp_path):
    """Places a stand-in Python (or a shim, version "shim") at a path and answers that path."""
    (tmp_path / "make_env.py").write_text(MAKE_ENV)
    (tmp_path / "fake_pip.py").write_text(FAKE_PIP)

    def place(path, version, ensurepip=True):
        text = SHIM if version == "shim" else FAKE_PYTHON.format(
            version=version, ensurepip=0 if ensurepip else 1, real=sys.executable,
            make_env=tmp_path / "make_env.py", fake_pip='"$(cat %s)"' % (tmp_path / "fake_pip.py"))
        return put(path, text)
    return place


def no_environment(tree):
    shutil.rmtree(tree / ".venv")


# (what lies where, the environment variables, which one the set-up takes): the first directory of
# PATH is "a", the second "b"; "pyenv/" is a pyenv root, "home/" the user's home.
PICKS = [
    ("3.12 is preferred over a 3.11 found first",
     {"a/python3.11": "3.11.2", "b/python3.12": "3.12.4"}, {}, "b/python3.12"),
    ("a shim that refuses hides no Python further on PATH",
     {"a/python3.12": "shim", "b/python3.12": "3.12.4", "b/python3.11": "3.11.2"}, {}, "b/python3.12"),
    ("a shim that refuses leaves pyenv's own 3.12 to be found, under PYENV_ROOT",
     {"a/python3.12": "shim", "a/python3": "shim", "b/python3.11": "3.11.2",
      "pyenv/versions/3.12.1/bin/python3.12": "3.12.1"}, {"PYENV_ROOT": "pyenv"},
     "pyenv/versions/3.12.1/bin/python3.12"),
    ("pyenv's root defaults to ~/.pyenv",
     {"b/python3.11": "3.11.2", "home/.pyenv/versions/3.12.1/bin/python3.12": "3.12.1"}, {"HOME": "home"},
     "home/.pyenv/versions/3.12.1/bin/python3.12"),
    ("without 3.12, another version that serves the pins",
     {"a/python3": "3.10.13", "b/python3.11": "3.11.2", "pyenv/versions/3.13.0/bin/python3.13": "3.13.0"},
     {"PYENV_ROOT": "pyenv"}, "b/python3.11"),
    ("python3 when it is one that serves the pins",
     {"a/python3.11": "shim", "b/python3": "3.13.1"}, {}, "b/python3"),
]


@pytest.mark.parametrize("case, placed, env, taken", PICKS, ids=[case[0] for case in PICKS])
def test_the_set_up_takes_the_python_a_pyenv_user_expects(checkout, tmp_path, pythons, case, placed, env, taken):
    tree, tools = checkout
    no_environment(tree)
    for where, version in placed.items():
        pythons(tmp_path / where, version)
    env = {name: str(tmp_path / value) for name, value in env.items()}
    said = []
    run_setup(tree, tools, tmp_path / "calls.log", said, path=[tmp_path / "a", tmp_path / "b"], env=env)
    assert said[0] == f"set-up: creating the environment .venv (Python {placed[taken]}, {tmp_path / taken})"
    assert (tree / ".venv" / "bin" / "python").exists()


def test_without_a_python_that_serves_the_pins_the_set_up_says_so_and_keeps_the_environment(
        checkout, tmp_path, pythons):
    tree, tools = checkout
    (tree / ".venv" / "bin" / "python").unlink()
    for where, version in {"a/python3.12": "shim", "a/python3": "3.10.13", "b/python3": "3.14.0",
                           "pyenv/versions/3.12.1/bin/python3.12": "shim"}.items():
        pythons(tmp_path / where, version)
    done = setup(tree, tools, tmp_path / "calls.log", [tmp_path / "a", tmp_path / "b"],
                 {"PYENV_ROOT": str(tmp_path / "pyenv")})
    assert done.returncode != 0
    assert done.stderr.splitlines()[-1] == (
        f"set-up: no Python 3.11, 3.12 or 3.13 found (on PATH or in {tmp_path / 'pyenv'}/versions)")
    assert (tree / ".venv" / ".requirements.sha").exists()


def test_a_python_without_ensurepip_is_named_with_the_package_that_brings_it(checkout, tmp_path, pythons):
    tree, tools = checkout
    no_environment(tree)
    pythons(tmp_path / "a" / "python3.11", "3.11.2", ensurepip=False)
    done = setup(tree, tools, tmp_path / "calls.log", [tmp_path / "a"])
    assert done.returncode != 0
    assert "install python3.11-venv" in done.stderr.splitlines()[-1]
    assert not (tree / ".venv").exists()


def break_python(tree, tmp_path, pythons):
    python = tree / ".venv" / "bin" / "python"
    python.unlink()
    pythons(python, "3.10.13")
    return "its Python 3.10 cannot install the pinned dependencies (3.11 to 3.13 can)"


def move_python(tree, tmp_path, pythons):
    cfg = tree / ".venv" / "pyvenv.cfg"
    made = "3.11" if sys.version_info[:2] != (3, 11) else "3.12"
    cfg.write_text(re.sub(r"(?m)^version = .*$", f"version = {made}.4", cfg.read_text()))
    return f"it was made with Python {made} and now runs {sys.version_info[0]}.{sys.version_info[1]}"


def lose_python(tree, tmp_path, pythons):
    (tree / ".venv" / "bin" / "python").unlink()
    return "its Python does not run"


def lose_pip(tree, tmp_path, pythons):
    shutil.rmtree(site_packages(tree) / "pip")
    (tree / ".venv" / ".requirements.sha").unlink()
    return "it has no pip"


@pytest.mark.parametrize("spoil", [break_python, move_python, lose_python, lose_pip])
def test_an_environment_whose_python_cannot_serve_the_pins_is_made_again_with_one_line(
        checkout, tmp_path, pythons, spoil):
    tree, tools = checkout
    calls = tmp_path / "calls.log"
    assert run_setup(tree, tools, calls) == [STANDINS, EXTENSION]
    reason = spoil(tree, tmp_path, pythons)
    base = pythons(tmp_path / "a" / "python3.12", "3.12.4")
    said = []
    assert run_setup(tree, tools, calls, said, path=[tmp_path / "a"]) == [
        "install -q --upgrade pip", "install -q -r requirements.txt", STANDINS, EXTENSION]
    assert said == [f"set-up: creating the environment .venv again with Python 3.12.4 ({base}): {reason}",
                    "set-up: installing the pinned dependencies (requirements.txt)",
                    "set-up: installing the stand-ins of the outside systems (standins/)",
                    "set-up: building the extension (the first build takes a few minutes)"]
    assert run_setup(tree, tools, calls, said, path=[tmp_path / "a"]) == []  # the new one is kept
    assert said == []


def test_an_environment_without_a_record_of_its_version_is_kept(checkout, tmp_path):
    tree, tools = checkout
    (tree / ".venv" / "pyvenv.cfg").write_text("include-system-site-packages = false\n")
    said = []
    assert run_setup(tree, tools, tmp_path / "calls.log", said) == [STANDINS, EXTENSION]
    assert not any("creating" in line for line in said)
