"""Fixtures shared by the template tests (none is autouse).

- `lab`: a clean working folder (parameters.pkl lives there), a private measurement-server data
  folder, the module search path restored afterwards (templates put the working directory at its
  head), the workflow tree `utils` importable, and the two process-wide `Recipe` class attributes
  restored.
- `fake_ctx`: a compile context over a flat dict of dotted keys that records its queries.
- `fake_circuits`: replaces a template's `init_bias`, `readout` (and `query_all_qubits`) with
  recording fakes whose answers are easy to recognise.
- `run(module, **params)`: sets the parameters (restored afterwards), runs calibrate() on the
  simulated server and answers (calibrate's answer, the stored record); needs `lab`.
- `replay(record, builder)`: the circuit of every sweep point built again from the record's
  configuration snapshot, fixed items and axes (first axis slowest), to compare with the record.
- `demo_ctx()`: a real compile context over the simulated server's demo chip.
- `fake_client`: replaces a template's `Recipe`, `submit`, `init_hardware_state` and `logger`
  with recording fakes; `calls` lists what happened, in order.
"""
import importlib
import itertools
import sys
from pathlib import Path

import pytest

WORKFLOWS = Path(__file__).resolve().parents[5] / "standins" / "workflows"


@pytest.fixture
def load(monkeypatch):
    """load(name): the template module, imported (once per process) with the workflow tree
    reachable; whatever the import does to the module search path is undone after the test."""
    if sys.path[:1] != [str(WORKFLOWS)]:
        monkeypatch.setattr(sys, "path", [str(WORKFLOWS)] + list(sys.path))

    def template(name):
        return importlib.import_module(f"velmorath.task.orbel.templates.{name}")

    return template


class FakeCtx:
    def __init__(self, values=None):
        self.values = dict(values or {})
        self.queries = []

    def query(self, key):
        self.queries.append(key)
        return self.values[key]

    __hash__ = object.__hash__


@pytest.fixture
def fake_ctx():
    return FakeCtx


class FakeCircuits:
    """init_bias answers [('INIT', qubits, kw)], readout [('READ', qubits, overrides)]."""

    all_qubits = ("Q0", "Q1", "Q2", "Q3")

    def __init__(self):
        self.calls = []

    def init_bias(self, ctx, qubits=[], couplers=[], delaycali=-3e-07, **kw):
        self.calls.append(("init_bias", ctx, list(qubits), kw))
        return [("INIT", tuple(qubits), dict(kw))]

    def readout(self, ctx, *qubits, index=None, jpalst=(), **with_args):
        self.calls.append(("readout", ctx, qubits, with_args))
        return [("READ", qubits, dict(with_args))]

    def query_all_qubits(self, ctx):
        self.calls.append(("query_all_qubits", ctx))
        return list(self.all_qubits)


@pytest.fixture
def fake_circuits(monkeypatch):
    def install(module):
        fake = FakeCircuits()
        monkeypatch.setattr(module, "init_bias", fake.init_bias)
        monkeypatch.setattr(module, "readout", fake.readout)
        if hasattr(module, "query_all_qubits"):
            monkeypatch.setattr(module, "query_all_qubits", fake.query_all_qubits)
        return fake

    return install


class FakeClient:
    tid = 17
    rid = 4242

    def __init__(self):
        self.calls = []
        self.restore_calls = 0
        self.submitted = []
        calls = self.calls

        class Recipe:
            before_the_task = None
            after_the_task = None

            def __init__(self, name, signal="iq_avg", shots=1024):
                calls.append(("Recipe", name, signal, shots))
                self.name, self.signal, self.shots = name, signal, shots
                self.items = {}
                self.circuit = None

            def __setitem__(self, key, value):
                calls.append(("item", key))
                self.items[key] = value

            def __getitem__(self, key):
                return self.items[key]

            def export(self):
                calls.append(("export",))
                cls = type(self)
                return {"name": self.name, "signal": self.signal, "shots": self.shots, "circuit": self.circuit,
                        "items": dict(self.items), "before": cls.before_the_task, "after": cls.after_the_task}

        client = self

        class Task:
            tid = FakeClient.tid
            rid = FakeClient.rid

            def bar(self, interval=None):
                calls.append(("bar", interval))

            def result(self):
                calls.append(("result",))
                return {"status": "finished"}

        def submit(exported, block=None, preview=None, plot=None):
            calls.append(("submit",))
            client.submitted.append({"recipe": exported, "block": block, "preview": preview, "plot": plot})
            return Task()

        def init_hardware_state():
            self.restore_calls += 1
            calls.append(("init_hardware_state",))
            return [(f"Q{self.restore_calls}.waveform.DDS", "zero()")]

        class Logger:
            def info(self, text):
                calls.append(("log", text))

        self.Recipe, self.submit, self.init_hardware_state, self.logger = Recipe, submit, init_hardware_state, Logger()


@pytest.fixture
def fake_client(monkeypatch):
    def install(module):
        fake = FakeClient()
        for attr in ("Recipe", "submit", "init_hardware_state", "logger"):
            monkeypatch.setattr(module, attr, getattr(fake, attr))
        return fake

    return install


@pytest.fixture
def run(lab, monkeypatch):
    def go(module, **params):
        from orbel.app import get_data_by_rid

        for key, value in params.items():
            monkeypatch.setattr(module, key, value)
        answer = module.calibrate()
        return answer, get_data_by_rid(answer[1])

    return go


@pytest.fixture
def replay():
    def build(record, builder):
        from orbel.context import CompileContext

        ctx = CompileContext(record["meta"]["config"])
        axes = record["meta"]["axis"]
        fixed = {k: v for k, v in record["meta"]["other"].items() if k != "signal"}
        return [builder(**fixed, **dict(zip(axes, point)), ctx=ctx)
                for point in itertools.product(*(axis["def"] for axis in axes.values()))]

    return build


@pytest.fixture
def demo_ctx():
    def make():
        from orbel.context import CompileContext
        from orbel.demo_chip import build

        return CompileContext(build())

    return make
