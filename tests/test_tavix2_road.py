"""The multi-trigger architecture on the demo chip: a circuit that names tavix2 compiles through
the compiler's loop, assembles into commands, and raw data of the shape those commands promise
assemble back into results, one value per measured bit and sub-trigger."""
import importlib
import warnings
from pathlib import Path

import numpy as np
import pytest
from orbel import demo_chip

from radeva import Capture, Library
from radeva.commands import READ, WRITE
from radeva.instruments import run
from waveforms import square

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"


def library():
    """Pulse-level stand-ins: "Measure" captures as the gate library's measurement does,
    "Delay" waits."""
    lib = Library()

    @lib.opaque("Measure")
    def measure(ctx, qubits, cbit=0):
        q = qubits[0]
        params = dict(ctx.params)
        d = params["duration"]
        params.update(w=None, weight=f"square({d!r}) >> {d / 2!r}", pulse=params["amp"] * square(d) >> d / 2)
        yield ("!play", params["pulse"] >> ctx.time[q]), ("readoutLine.RF", q)
        yield ("!capture", Capture(q, ("result", cbit), ctx.time[q], "state", params)), ("result", cbit)
        yield ("!add_time", d), q

    @lib.opaque("Delay")
    def delay(ctx, qubits, t=0.0):
        for q in qubits:
            yield ("!add_time", t), q

    return lib


def dds_chip():
    """The demo chip with its readout lines driven and acquired by the multi-trigger DDS
    instruments."""
    tree = demo_chip.build()
    for line in ("M0", "M1"):
        if line in tree:
            tree[line]["channel"]["DDS"] = f"NS_DDS2.CH{line[1:]}"
            tree[line]["channel"]["ADC"] = f"NS_DDS2.CH{int(line[1:]) + 1}"
    return tree


@pytest.fixture(scope="module", autouse=True)
def architectures():
    import sys

    sys.path.insert(0, str(WORKFLOWS))
    try:
        importlib.import_module("velmorath.task.utils.arch")
        yield
    finally:
        sys.path.remove(str(WORKFLOWS))


@pytest.mark.parametrize("signal", ["iq_avg", "population", "iq"])
def test_round_trip_with_sub_triggers(signal, capsys):
    tree = dds_chip()
    duration = tree["gate"]["Measure"]["Q0"]["params"]["duration"]
    wait = 1.6e-06 * (int(duration / 1.6e-06) + 1) - duration       # the next window starts 800 ns-aligned
    circuit = [("!path", str(WORKFLOWS)), ("!arch", "utils.arch:tavix2"),
               (("Measure", 0), "Q0"), (("Measure", 1), "Q1"),
               (("Delay", wait), "Q0"), (("Measure", 2), "Q0")]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result, program, cmds, data_map = run(circuit, signal=signal, shots=64, lib=library(), tree=tree)
    assert program.arch.name == "tavix2" and data_map["arch"] == "tavix2"
    cbits = data_map["cbits"]
    assert set(cbits) == {("result", 0), ("result", 1), ("result", 2)}
    assert cbits[("result", 2)][:3] == (cbits[("result", 0)][0], 1, cbits[("result", 0)][2])
    writes = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
    channel = cbits[("result", 0)][0][len("READ."):]
    assert writes[f"{channel}.Shot"] == 2 * 64 and writes["NS_QSYNC.CH8.SubTriggerCount"] == 2
    reads = [c.address for c in cmds if isinstance(c, READ)]
    assert reads and all(r.endswith(".IQ") for r in reads)
    value = result[signal]
    assert value.shape == ((64, 3) if signal == "iq" else (3,))
    if signal == "iq":
        assert np.iscomplexobj(value)
    assert "Raw data:" in capsys.readouterr().out
