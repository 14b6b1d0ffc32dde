"""A circuit that names an architecture compiles through the compiler's loop with that
architecture's snapshot configuration over the demo chip's tree: gate parameters, drive,
flux and coupler channels and the acquisition record all come from the configuration."""

import collections
import importlib
import sys
import types
import warnings
from pathlib import Path

import pytest
from orbel import demo_chip

import radeva
from radeva import compile
from radeva.config import ADChannel, AWGChannel, MultADChannel

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"


@pytest.mark.parametrize("name", ["tavix", "k40", "k67", "k52b"])
def test_circuit_compiles_with_the_named_architecture(name, monkeypatch):
    monkeypatch.syspath_prepend(str(WORKFLOWS))
    product = importlib.import_module("velmorath.task.utils.arch")
    tree = demo_chip.build()
    circuit = [
        ("!path", str(WORKFLOWS)),
        ("!arch", f"utils.arch:{name}"),
        ("!import", "utils.libs.u3", "lib"),
        ("X", "Q0"),
        ("CZ", ("Q1", "Q0")),
        (("Measure", 0), "Q0"),
    ]
    asked = []
    arch = getattr(product, name)
    original = arch.snapshot_factory._getGateConfig

    def spy(self, gate, *qubits, **kw):
        answer = original(self, gate, *qubits, **kw)
        asked.append((gate, qubits, answer))
        return answer

    monkeypatch.setattr(arch.snapshot_factory, "_getGateConfig", spy)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        program = compile(circuit, tree=tree)
    # the gates the demo chip calibrates are found; only the others (the phase gate, timing
    # instructions) fall back, each with a warning that names it
    fallbacks = {str(w.message).split(" of ")[0] for w in caught}
    assert not fallbacks & {"gate R", "gate CZ", "gate Measure"}

    assert program.arch is arch and radeva.arch.get_arch(name) is arch
    cfg = program.ctx.cfg
    assert type(cfg) is arch.snapshot_factory
    assert type(cfg).__module__ == f"velmorath.task.utils.arch.{name}.config"
    assert program.ctx.lib is sys.modules["velmorath.task.utils.libs.u3"].lib

    gates = {(gate, qubits): answer for gate, qubits, answer in asked}
    assert gates[("R", ("Q0",))].params == tree["gate"]["R"]["Q0"]["params"]
    # stored under Q0_Q1; the flag lets the lookup find it for (Q1, Q0)
    assert gates[("CZ", ("Q1", "Q0"))].qubits == ("Q0", "Q1")
    assert gates[("CZ", ("Q1", "Q0"))].params == tree["gate"]["CZ"]["Q0_Q1"]["params"]
    assert gates[("Measure", ("Q0",))].params == tree["gate"]["Measure"]["Q0"]["params"]

    # drive on Q0's I/Q pair, the coupler C0 the two qubits share, the readout line's pair
    assert {"Q0.waveform.RF.I", "Q0.waveform.RF.Q", "C0.waveform.Z", "M0.waveform.RF.I",
            "M0.waveform.RF.Q"} <= set(program.waveforms)
    hardware = program.measures[("result", 0)].hardware
    assert isinstance(hardware, MultADChannel)
    assert hardware.IQ == ADChannel("AD1.CH1", 1e9, "M0.waveform.TRIG", 5e-07, 8e-09,
                                    (("triggerDelayAddress", ""),))
    assert hardware.DA.I == AWGChannel("M0.waveform.RF.I", -1)
    assert hardware.lo_freq == tree["M0"]["setting"]["LO"]


@pytest.mark.parametrize("wrap, read", [
    (collections.UserDict, True),
    (types.MappingProxyType, True),
    (lambda record: list(record.items()), False),       # no mapping: the gate compiles uncalibrated
])
@pytest.mark.parametrize("name", ["tavix", "tavix2", "k40"])
def test_gate_records_of_any_mapping_type_reach_the_compiled_gates(name, wrap, read, monkeypatch):
    monkeypatch.syspath_prepend(str(WORKFLOWS))
    arch = getattr(importlib.import_module("velmorath.task.utils.arch"), name)
    tree = demo_chip.build()
    circuit = [("!path", str(WORKFLOWS)), ("!arch", f"utils.arch:{name}"), ("!import", "utils.libs.u3", "lib"),
               ("X", "Q0"), ("CZ", ("Q1", "Q0")), (("Measure", 0), "Q0")]
    factory = arch.snapshot_factory
    own_get_gate, own_gate_config = factory.getGate, factory._getGateConfig
    asked = {}

    def spy(self, gate, *qubits, **kw):
        asked[gate, qubits] = answer = own_gate_config(self, gate, *qubits, **kw)
        return answer

    monkeypatch.setattr(factory, "getGate", lambda self, *args: wrap(own_get_gate(self, *args)))
    monkeypatch.setattr(factory, "_getGateConfig", spy)
    if read:
        compile(circuit, tree=tree)
        assert asked["R", ("Q0",)].params == tree["gate"]["R"]["Q0"]["params"]
        assert asked["CZ", ("Q1", "Q0")].qubits == ("Q0", "Q1")
        assert asked["CZ", ("Q1", "Q0")].params == tree["gate"]["CZ"]["Q0_Q1"]["params"]
        assert asked["Measure", ("Q0",)].params == tree["gate"]["Measure"]["Q0"]["params"]
    else:
        # the drive pulse of the uncalibrated gate has no amplitude to play
        with pytest.raises(KeyError, match="amp"):
            compile(circuit, tree=tree)
        assert (asked["R", ("Q0",)].type, asked["R", ("Q0",)].params) == ("default", {})


def test_only_registered_architectures_resolve(monkeypatch):
    monkeypatch.syspath_prepend(str(WORKFLOWS))
    importlib.import_module("velmorath.task.utils.arch")
    assert radeva.compiler.resolve_arch("utils.arch:k67").name == "k67"
    assert radeva.compiler.resolve_arch("tavix2").name == "tavix2"
    with pytest.raises(ImportError, match="cannot import 'k99'"):
        radeva.compiler.resolve_arch("utils.arch:k99")
    with pytest.raises(KeyError, match="no architecture registered under 'k99'"):
        radeva.compiler.resolve_arch("k99")
    # the workflow tree's modules are the product's own
    import utils.arch

    assert utils.arch is sys.modules["velmorath.task.utils.arch"]
    for name in ("tavix", "tavix2", "k40", "k67", "k52b"):
        sub = importlib.import_module(f"utils.arch.{name}")
        assert sub is sys.modules[f"velmorath.task.utils.arch.{name}"]
        assert getattr(utils.arch, name) is sub.arch


@pytest.mark.parametrize("name", ["tavix", "k52b"])
def test_live_and_snapshot_configurations_agree_on_the_simulated_server(name):
    config = importlib.import_module(f"velmorath.task.utils.arch.{name}.config")
    live = config.OrbelConfig()  # the simulated server's configuration service, demo chip loaded
    tree = live.export()
    snapshot = config.OrbelLocalConfig(tree)
    qubits = demo_chip.QUBITS
    assert live._getAllQubitLabels() == snapshot._getAllQubitLabels()
    for q in qubits:
        for channel in ("RF", "Z", "readoutLine.RF", "AD.trigger"):
            assert live._getAWGChannel(channel, q) == snapshot._getAWGChannel(channel, q)
        assert live._getADChannel(q) == snapshot._getADChannel(q)
        for gate in ("R", "R12", "Measure", "Reset_qc"):
            assert live._getGateConfig(gate, q) == snapshot._getGateConfig(gate, q)
    for a, b in demo_chip.PAIRS:
        assert live._getAWGChannel("coupler.Z", b, a) == snapshot._getAWGChannel("coupler.Z", b, a)
        assert live._getGateConfig("CZ", b, a) == snapshot._getGateConfig("CZ", b, a)
        assert live._getGateConfig("CZ", b, a).qubits == (a, b)
    # a tree written back whole reads back the same
    live.load(tree)
    assert live.export() == tree
