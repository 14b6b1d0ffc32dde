"""Every function and class of the package pickles and copies by reference, as Python's own do, so
that process pools and distributed engines (which ship a function by pickling it) can run them.

The walk over every module runs in a child process set up as the hostile walk's children are (the
workflow tree on the path, a chip in the registry): importing every module has effects that a test
process should not keep.  As a script, `python tests/test_pickling.py` prints the walk's findings.
"""
import concurrent.futures
import copy
import importlib
import inspect
import json
import multiprocessing
import pickle
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import hostile_walk  # noqa: E402
import pytest  # noqa: E402

# Functions a process pool is most often asked to run, each of which the walk must have reached.
SHIPPED = [
    "velmorath.task.utils.layouts.load.read_xlsx_to_dict",
    "velmorath.task.utils.layouts.square_lattice.square_lattice",
    "velmorath.task.utils.one_qubit_rb.circuit_one_qubit_rb",
    "velmorath.task.utils.data_tools.state2pop",
    "velmorath.task.utils.circuits.base.create_circuit",
    "velmorath.task.utils.arch.tavix.code.assembly_code",
]


def _same_after(obj, proto):
    return pickle.loads(pickle.dumps(obj, proto)) is obj


def _reachable_members(cls):
    """The functions of a class that its attribute answers as they are: methods and static methods
    (a class method answers a bound method, which pickles as such)."""
    for name, value in vars(cls).items():
        member = value.__func__ if isinstance(value, staticmethod) else value
        if inspect.isroutine(member) and getattr(cls, name, None) is member:
            yield name, member


def walk():
    """Every function, class and method defined by a module of the package (by its `__module__`),
    pickled with every protocol and copied: the findings, and the dotted names checked."""
    hostile_walk._prepare_process()
    findings, checked = [], []
    for module_name in hostile_walk.module_names():
        try:
            module = importlib.import_module(module_name)
        except BaseException as e:  # noqa: BLE001 - every failure is a finding
            findings.append(f"{module_name}: import failed: {e!r}")
            continue
        for attr, obj in list(vars(module).items()):
            if attr.startswith("__") or not callable(obj) or getattr(obj, "__module__", None) != module_name:
                continue
            targets = [(f"{module_name}.{attr}", obj)]
            if isinstance(obj, type):
                targets += [(f"{module_name}.{attr}.{n}", m) for n, m in _reachable_members(obj)]
            for dotted, target in targets:
                checked.append(dotted)
                try:
                    bad = [p for p in range(pickle.HIGHEST_PROTOCOL + 1) if not _same_after(target, p)]
                    if bad:
                        findings.append(f"{dotted}: another object after pickling (protocols {bad})")
                    if copy.copy(target) is not target or copy.deepcopy(target) is not target:
                        findings.append(f"{dotted}: copy is another object")
                except Exception as e:  # noqa: BLE001
                    findings.append(f"{dotted}: {type(e).__name__}: {e}")
    return findings, checked


@pytest.fixture(scope="module")
def walked(tmp_path_factory):
    home = tmp_path_factory.mktemp("pickling-home")
    proc = subprocess.run([sys.executable, __file__, "--json"], env=hostile_walk._child_env(str(home)), cwd=home,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_every_function_class_and_method_pickles_and_copies_by_reference(walked):
    findings, checked = walked
    assert not findings, "\n".join(findings)
    assert set(SHIPPED) <= set(checked)


def _new(module, name, *args, **kwargs):
    return getattr(importlib.import_module(module), name)(*args, **kwargs)


def _local_config():
    from orbel import demo_chip

    return _new("velmorath.task.utils.arch.tavix.config", "OrbelLocalConfig", demo_chip.build())


def _same_optimizer(x, y):
    import numpy as np

    return np.array_equal(x.max_freqs, y.max_freqs) and vars(x).keys() == vars(y).keys()


REGISTRY = "velmorath.task.orbel.lib.registry"
# Instances of the package's classes, each with what must hold of its copies: they pickle as the
# same class written in Python does (by reference to the class, with the instance's __dict__ or an
# exception's args), the functions they hold by reference.
INSTANCES = {
    "Registry": (lambda: _new(REGISTRY, "Registry"), lambda x, y: y.api == x.api),
    "RegistrySnapshot": (lambda: _new(REGISTRY, "RegistrySnapshot", {"a": {"b": [1, 2]}}),
                         lambda x, y: y.query("a.b") == [1, 2] and y.data == x.data),
    "ParameterStoreError": (lambda: _new(REGISTRY, "ParameterStoreError", "refused"), lambda x, y: y.args == x.args),
    "WorkbookKeyError": (lambda: _new("velmorath.task.utils.layouts.load", "WorkbookKeyError", "Q9"),
                         lambda x, y: y.args == x.args),
    "ADTask": (lambda: _new("velmorath.task.utils.arch.tavix.code", "ADTask", start=1.0, fList=[2.0]),
               lambda x, y: y == x),
    "AdvancedFrequencyOptimizer": (
        lambda: _new("velmorath.task.utils.arange_idle", "AdvancedFrequencyOptimizer", max_freqs=[4.5, 4.6]),
        _same_optimizer),
    "SetConfigWorkflow": (lambda: _new("velmorath.task.zuzar.load", "SetConfigWorkflow", "Q0.f01"),
                          lambda x, y: vars(y) == vars(x)),
    "RunTask": (lambda: _new("velmorath.task.zuzar.base", "RunTask"), lambda x, y: vars(y) == vars(x)),
    "OrbelLocalConfig": (_local_config, lambda x, y: y.getQubit("Q0") == x.getQubit("Q0")),
    # what a pool's worker raises must reach the parent whole
    "RemoteCommandError": (lambda: _new("velmorath.task.utils.hardware.kormi_remote", "RemoteCommandError",
                                        "ls /x", 2, "", "no such file\n"),
                           lambda x, y: (y.args, vars(y)) == (x.args, vars(x))),
}


@pytest.mark.parametrize("name", INSTANCES)
def test_instances_pickle_and_copy_as_the_python_class_would(name):
    make, same = INSTANCES[name]
    obj = make()
    copies = [pickle.loads(pickle.dumps(obj, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(obj), copy.deepcopy(obj)]
    for other in copies:
        assert type(other) is type(obj) and other is not obj
        assert same(obj, other)


def _books(tmp_path, n):
    from openpyxl import Workbook

    paths = []
    for i in range(n):
        book = Workbook()
        sheet = book.active
        for row in [("name", "", "", "", "pad"), (f"Q{i}", "", "", "", f"P{i}"), ("Q9", "", "", "", i)]:
            sheet.append(row)
        paths.append(str(tmp_path / f"book{i}.xlsx"))
        book.save(paths[-1])
    return paths


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_process_pool_runs_the_packages_functions(method, tmp_path):
    from velmorath.task.utils.layouts import load
    from velmorath.task.utils.layouts.square_lattice import square_lattice

    sizes = [(2, 2), (2, 3), (3, 2)]
    books = _books(tmp_path, 3)
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context(method)) as pool:
        lattices = list(pool.map(square_lattice, *zip(*sizes)))
        read = list(pool.map(load.read_xlsx_to_dict, books))
    assert lattices == [square_lattice(r, c) for r, c in sizes]
    assert read == [{"Q0": "P0", "Q9": 0}, {"Q1": "P1", "Q9": 1}, {"Q2": "P2", "Q9": 2}]


if __name__ == "__main__":
    found, seen = walk()
    if "--json" in sys.argv:
        print(json.dumps([found, seen]))
    else:
        print("\n".join(found) or f"no findings ({len(seen)} checked)")
