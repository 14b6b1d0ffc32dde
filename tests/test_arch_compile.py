"""A circuit that names an architecture compiles through the compiler's loop with that
architecture's snapshot configuration over the demo chip's tree: gate parameters, drive,
flux and coupler channels and the acquisition record all come from the configuration."""

import importlib
import sys
from pathlib import Path

import pytest
from orbel import demo_chip

import radeva
from radeva import Capture, Library, compile
from radeva.config import ADChannel, AWGChannel, MultADChannel
from waveforms import square

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"


def small_library(seen):
    lib = Library()

    @lib.opaque("R")
    def drive(ctx, qubits):
        (q,) = qubits
        seen.append(("R", qubits, ctx.params["amp"], ctx.params["frequency"]))
        yield ("!play", ctx.params["amp"] * square(ctx.params["width"]) >> ctx.time[q]), ("RF", q)
        yield ("!add_time", ctx.params["width"]), q

    @lib.opaque("CZ")
    def cz(ctx, qubits):
        seen.append(("CZ", qubits, ctx.params["ampc"]))
        yield ("!play", ctx.params["ampc"] * square(ctx.params["width"])), ("coupler.Z", *qubits)
        yield ("!play", ctx.params["amp1"] * square(ctx.params["width"])), ("Z", qubits[0])

    @lib.opaque("Measure")
    def measure(ctx, qubits, cbit):
        q = qubits[0]
        seen.append(("Measure", qubits, ctx.params["duration"]))
        yield ("!play", ctx.params["amp"] * square(ctx.params["duration"])), ("readoutLine.RF", q)
        yield ("!capture", Capture(q, ("result", cbit), ctx.time[q], "state", dict(ctx.params))), ("result", cbit)

    return lib


@pytest.mark.parametrize("name", ["tavix", "k40", "k67", "k52b"])
def test_circuit_compiles_with_the_named_architecture(name, monkeypatch):
    monkeypatch.syspath_prepend(str(WORKFLOWS))
    product = importlib.import_module("velmorath.task.utils.arch")
    tree = demo_chip.build()
    seen = []
    circuit = [
        ("!path", str(WORKFLOWS)),
        ("!arch", f"utils.arch:{name}"),
        ("R", "Q0"),
        ("CZ", ("Q1", "Q0")),
        (("Measure", 0), "Q0"),
    ]
    program = compile(circuit, lib=small_library(seen), tree=tree)

    arch = getattr(product, name)
    assert program.arch is arch and radeva.arch.get_arch(name) is arch
    cfg = program.ctx.cfg
    assert type(cfg) is arch.snapshot_factory
    assert type(cfg).__module__ == f"velmorath.task.utils.arch.{name}.config"

    r_q0 = tree["gate"]["R"]["Q0"]["params"]
    cz = tree["gate"]["CZ"]["Q0_Q1"]["params"]  # stored in the other order; the flag allows any
    assert seen == [
        ("R", ("Q0",), r_q0["amp"], r_q0["frequency"]),
        ("CZ", ("Q1", "Q0"), cz["ampc"]),
        ("Measure", ("Q0",), tree["gate"]["Measure"]["Q0"]["params"]["duration"]),
    ]
    # Drive on Q0's I/Q pair, the shared coupler C0 and Q1's flux line, the readout line's pair.
    assert set(program.waveforms) == {
        "Q0.waveform.RF.I", "Q0.waveform.RF.Q", "C0.waveform.Z", "Q1.waveform.Z",
        "M0.waveform.RF.I", "M0.waveform.RF.Q",
    }
    hardware = program.measures[("result", 0)].hardware
    assert isinstance(hardware, MultADChannel)
    assert hardware.IQ == ADChannel("AD1.CH1", 1e9, "M0.waveform.TRIG", 5e-07, 8e-09,
                                    (("triggerDelayAddress", ""),))
    assert hardware.DA.I == AWGChannel("M0.waveform.RF.I", -1)
    assert hardware.lo_freq == tree["M0"]["setting"]["LO"]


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
