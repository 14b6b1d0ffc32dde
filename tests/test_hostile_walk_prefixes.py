"""The module prefixes of the hostile-argument walk: a prefix that names no module is an error, in
the script and under pytest, never a walk over nothing that reports no findings."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = "tests/test_hostile_args.py"

sys.path.insert(0, str(ROOT / "tests"))
import hostile_walk  # noqa: E402


def run(*args, env=None):
    environ = {k: v for k, v in os.environ.items() if k != "VELMORATH_HOSTILE_MODULES"}
    return subprocess.run([sys.executable, *args], cwd=ROOT, env={**environ, **(env or {})}, capture_output=True,
                          text=True, timeout=120)


def test_help_says_how_to_use_the_script():
    done = run(SCRIPT, "--help")
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: tests/test_hostile_args.py")
    for said in ("prefix", "--write FILE", "--replay REPRODUCER", "--list", "VELMORATH_HOSTILE_MODULES"):
        assert said in done.stdout
    assert "findings" not in done.stdout.splitlines()[-1]


@pytest.mark.parametrize(
    "args, env, unknown, close",
    [
        (["velmorath.tsak"], None, ["velmorath.tsak"], "velmorath.task"),
        # one known prefix does not make up for an unknown one
        (["velmorath.cli", "velmorath.task.utils.layouts.lod"], None, ["velmorath.task.utils.layouts.lod"],
         "velmorath.task.utils.layouts.load"),
        ([], {"VELMORATH_HOSTILE_MODULES": "velmorath.cli, zuzar"}, ["zuzar"], None),
        (["--write", "out.md", "Velmorath"], None, ["Velmorath"], "velmorath"),
    ],
)
def test_an_unknown_prefix_stops_the_script_with_status_2(tmp_path, args, env, unknown, close):
    done = run(SCRIPT, *args, env=env)
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert done.stdout == ""  # no walk, no "no findings"
    said = done.stderr.strip().splitlines()[-1]
    assert said.startswith("tests/test_hostile_args.py: error: no module of the package starts with ")
    assert [p for p in ("velmorath.tsak", "velmorath.task.utils.layouts.lod", "zuzar", "Velmorath", "velmorath.cli")
            if f"'{p}'" in said] == unknown
    assert (f"close: {close}" in said) if close else "close:" not in said
    assert "`python tests/test_hostile_args.py --list` lists the modules" in said
    assert not (ROOT / "out.md").exists()


def test_list_names_the_modules_a_prefix_selects():
    done = run(SCRIPT, "--list", "velmorath.task.utils.layouts.L", "velmorath.cli")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["velmorath.cli", "velmorath.task.utils.layouts.L8", "velmorath.task.utils.layouts.L9",
                                   "velmorath.task.utils.layouts.LDPC"]


@pytest.mark.parametrize(
    "prefixes, selected",
    [
        (["velmorath.task.utils.layouts.N6"], ["velmorath.task.utils.layouts.N6"]),
        (["velmorath.task.utils.layouts.L"], ["velmorath.task.utils.layouts.L8", "velmorath.task.utils.layouts.L9",
                                               "velmorath.task.utils.layouts.LDPC"]),
    ],
)
def test_known_prefixes_select_their_modules(prefixes, selected):
    assert hostile_walk.selected_modules(prefixes) == selected


@pytest.mark.parametrize("prefixes", [["velmorath.nothing"], ["velmorath.cli", "cli"]])
def test_unknown_prefixes_are_refused_by_the_walk_itself(prefixes):
    with pytest.raises(hostile_walk.UnknownPrefix) as e:
        hostile_walk.walk(prefixes)
    assert e.value.unknown == prefixes[-1:] and isinstance(e.value, ValueError)


def test_an_unknown_prefix_in_the_environment_fails_the_pytest_run():
    done = run("-m", "pytest", SCRIPT, "-q", "-p", "no:cacheprovider",
               env={"VELMORATH_HOSTILE_MODULES": "velmorath.cli,velmorath.tsak"})
    assert done.returncode == 1, done.stdout
    assert ("VELMORATH_HOSTILE_MODULES=velmorath.cli,velmorath.tsak: no module of the package starts with "
            "'velmorath.tsak' (close: velmorath.task") in done.stdout
    summary = done.stdout.strip().splitlines()[-1]
    assert "passed" not in summary and "2 errors" in summary
