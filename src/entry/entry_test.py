"""The package is served from one module file: every module by its dotted name."""
import importlib
import importlib.resources
import pkgutil
import subprocess
import sys

import pytest

import velmorath


def run_python(code, env, *args):
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=60)


def test_importing_the_package_imports_nothing_else(subprocess_env):
    out = run_python(
        "import sys, velmorath; print(sorted(m for m in sys.modules if m.startswith('velmorath')));"
        "print(sorted(k for k in vars(velmorath) if not k.startswith('__')))",
        subprocess_env,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["['velmorath']", "[]"]


def test_package_attributes_point_into_the_package_folder():
    import os

    folder = velmorath.__path__[0]
    assert os.path.basename(folder) == "velmorath"
    assert velmorath.__package__ == "velmorath"
    assert velmorath.__doc__ is None
    assert os.path.dirname(velmorath.__file__) == folder
    assert velmorath.__spec__.submodule_search_locations == [folder]


@pytest.mark.parametrize(
    "name,is_package",
    [
        ("velmorath.task", True),
        ("velmorath.task.mcp", True),
        ("velmorath.task.orbel.lib", True),
        ("velmorath.task.orbel.lib.config", False),
        ("velmorath.cli", False),
    ],
)
def test_modules_import_by_dotted_name(name, is_package):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert hasattr(module, "__path__") == is_package
    parent = name.rpartition(".")[0]
    assert parent in sys.modules


def test_unknown_submodule_is_not_found():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("velmorath.task.no_such_module")


def test_resources_are_real_files():
    ref = importlib.resources.files("velmorath.task.mcp") / "tools.yaml"
    assert ref.is_file()
    assert "tools" in ref.read_text(encoding="utf-8")


def test_pkgutil_lists_submodules():
    import velmorath.task.orbel

    children = {m.name: m.ispkg for m in pkgutil.iter_modules(velmorath.__path__)}
    assert children == {"analysis": True, "backend": True, "cli": False, "task": True}
    names = {m.name for m in pkgutil.iter_modules(velmorath.task.orbel.__path__, "velmorath.task.orbel.")}
    assert {"velmorath.task.orbel.base", "velmorath.task.orbel.lib", "velmorath.task.orbel.tools"} <= names


def test_a_failing_module_leaves_nothing_half_imported(subprocess_env):
    # The command-line module imports argparse first; make that import fail.
    code = (
        "import sys, importlib\n"
        "sys.modules['argparse'] = None\n"
        "try:\n"
        "    importlib.import_module('velmorath.cli')\n"
        "except ImportError:\n"
        "    pass\n"
        "print('velmorath.cli' in sys.modules)\n"
    )
    out = run_python(code, subprocess_env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def test_python_dash_m_runs_a_module(subprocess_env):
    out = subprocess.run(
        [sys.executable, "-m", "velmorath.cli"], env=subprocess_env, capture_output=True, text=True, timeout=60
    )
    # The command-line module has no main branch: running it does nothing.
    assert out.returncode == 0, out.stderr
    assert out.stdout == ""


def test_folders_with_undecodable_names_are_left_to_other_finders(tmp_path, subprocess_env):
    # A search-path entry whose name the file system encoding cannot decode must not break imports.
    import os

    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(odd)
    with open(os.path.join(odd, b"odd_module.py"), "w") as f:
        f.write("VALUE = 1\n")
    code = (
        "import os, sys, velmorath\n"
        "sys.path.insert(0, os.fsdecode(os.path.join(os.fsencode(sys.argv[1]), b'caf\\xe9')))\n"
        "import odd_module, velmorath.cli\n"
        "print(odd_module.VALUE)\n"
    )
    out = run_python(code, subprocess_env, str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1"
