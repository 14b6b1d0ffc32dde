"""Fixtures of the gate-library tests.

- `u3`: the gate library module.
- `gate(params=None)`: a driver that runs statements through the stand-in compile loop over the
  demo chip with the gate parameters `params` (gate name -> qubits key -> params) and no others and records every pulse command in
  `log`, in order; `hooks` (command name -> function(compiler, command)) run after the loop has
  applied a command, to play the part of compilers that do more with it.
"""
import pytest


@pytest.fixture
def u3():
    import velmorath.task.utils.libs.u3 as module

    return module


class Driver:
    def __init__(self, lib, params):
        from orbel import demo_chip
        from radeva.compiler import Compiler, Program
        from radeva.tree_config import TreeConfig

        tree = demo_chip.build()  # channels and readout lines of the demo chip, gate records of the test
        tree["gate"] = {name: {key: {"params": p} for key, p in per.items()} for name, per in params.items()}
        outer = self
        self.log = []
        self.hooks = {}

        class Recording(Compiler):
            def apply(self, command):
                outer.log.append(command)
                super().apply(command)
                hook = outer.hooks.get(command[0][0])
                if hook is not None:
                    hook(self, command)

        self.compiler = Recording(lib, TreeConfig(tree), Program())
        self.ctx = self.compiler.ctx

    def run(self, *statements):
        for st in statements:
            self.compiler.run(st)
        return self.log

    def commands(self):
        """(command name, target) of every command so far."""
        return [(c[0][0], c[1]) for c in self.log]


@pytest.fixture
def gate(u3):
    def make(params=None):
        return Driver(u3.lib, params or {})

    return make
