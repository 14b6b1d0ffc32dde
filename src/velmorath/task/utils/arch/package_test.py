"""The five architecture packages and their registration with the compiler."""

import importlib
import json
import subprocess
import sys

import pytest

import radeva

NAMES = ["tavix", "tavix2", "k40", "k67", "k52b"]


def test_each_package_is_one_architecture_object():
    parent = importlib.import_module("velmorath.task.utils.arch")
    assert parent.register_arch is radeva.register_arch
    for name in NAMES:
        package = sys.modules[f"velmorath.task.utils.arch.{name}"]
        config = sys.modules[f"velmorath.task.utils.arch.{name}.config"]
        arch = package.arch
        assert getattr(parent, name) is arch  # the object, not the subpackage
        assert (arch.name, arch.description) == (name, "")
        assert arch.assembly_code is sys.modules[f"velmorath.task.utils.arch.{name}.code"].assembly_code
        assert arch.assembly_data is sys.modules[f"velmorath.task.utils.arch.{name}.data"].assembly_data
        assert arch.config_factory is config.OrbelConfig and arch.snapshot_factory is config.OrbelLocalConfig
        assert radeva.arch.get_arch(name) is arch
        public = [n for n in vars(package) if not n.startswith("__")]
        if name == "tavix2":
            assert public == ["Architecture", "config", "OrbelConfig", "OrbelLocalConfig", "code", "assembly_code",
                              "data", "assembly_data", "arch"]
        else:
            assert public == ["Architecture", "register_arch", "code", "assembly_code", "config", "OrbelConfig",
                              "OrbelLocalConfig", "data", "assembly_data", "arch"]
    # a second import builds nothing new
    assert importlib.import_module("velmorath.task.utils.arch.k40").arch is parent.k40


CHILD = """
import json, sys
import velmorath.task.utils.arch.k40
import radeva
# modules in the order their loading finished; the leaves finish in the order they start
loaded = [n for n in sys.modules if n.count(".") == 5 and n.startswith("velmorath.task.utils.arch.") or n == "radeva"]
# nothing connects at import: the measurement client is not even loaded
print(json.dumps([radeva.registered_archs(), loaded, "orbel" in sys.modules]))
"""


def test_importing_one_architecture_registers_all_five_in_order(subprocess_env):
    out = subprocess.run([sys.executable, "-c", CHILD], env=subprocess_env, capture_output=True, text=True, check=True)
    registered, loaded, client_loaded = json.loads(out.stdout)
    assert registered == NAMES and not client_loaded
    order = {"tavix2": ["config", "code", "data"]}
    expected = ["radeva"]
    for name in NAMES:
        expected += [f"velmorath.task.utils.arch.{name}.{m}" for m in order.get(name, ["code", "config", "data"])]
    assert loaded == expected
