"""The multi-trigger architecture on the demo chip, its readout lines driven and acquired by the
multi-trigger DDS instruments: circuits that name tavix2 compile through the compiler's loop with
the gate library, assemble into commands, and raw data of the shape those commands promise
assemble back into results, one value per measured bit, sub-triggers included."""
import importlib
import math
from pathlib import Path

import numpy as np
import pytest
from orbel import demo_chip

from radeva import compile
from radeva.commands import READ, WRITE
from radeva.instruments import run

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"
HEAD = [("!path", str(WORKFLOWS)), ("!arch", "utils.arch:tavix2"), ("!import", "utils.libs.u3", "lib")]


def dds_chip():
    tree = demo_chip.build()
    for n, line in enumerate(("M0", "M1")):
        tree[line]["channel"]["DDS"] = f"NS_DDS2.CH{2 * n + 1}"
        tree[line]["channel"]["ADC"] = f"NS_DDS2.CH{2 * n + 2}"
    return tree


@pytest.fixture(scope="module", autouse=True)
def workflows():
    import sys

    sys.path.insert(0, str(WORKFLOWS))
    try:
        importlib.import_module("velmorath.task.utils.arch")
        yield
    finally:
        sys.path.remove(str(WORKFLOWS))


@pytest.mark.filterwarnings("ignore:gate .* not calibrated")
@pytest.mark.parametrize("signal", ["iq_avg", "population", "iq"])
def test_template_circuit_runs_end_to_end(signal, capsys, template_circuits):
    circuit = template_circuits()[signal]
    result, program, cmds, data_map = run(circuit, signal=signal, shots=64, arch="tavix2", tree=dds_chip())
    n = len(program.measures)
    assert n and set(data_map["cbits"]) == {c.cbit for c in program.measures.values()}
    assert data_map["arch"] == "tavix2"
    reads = [c.address for c in cmds if isinstance(c, READ)]
    assert reads and all(r.startswith("NS_DDS2.") and r.endswith(".IQ") for r in reads)
    writes = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
    assert "M0.waveform.DDS" in writes and writes["NS_QSYNC.CH8.SubTriggerCount"] == 1
    value = result[signal]
    assert value.shape == ((64, n) if signal == "iq" else (n,))
    assert "_ts_" not in result and "Raw data:" in capsys.readouterr().out


def measure_twice(wait):
    return HEAD + [(("Measure", 0), "Q0"), (("Measure", 1), "Q1"), (("Delay", wait), "Q0"), (("Measure", 2), "Q0")]


def grid(seconds):
    return math.floor(round(seconds * 1e9) / 800) * 800


@pytest.mark.filterwarnings("ignore:gate .* not calibrated")
def test_second_measurement_is_a_sub_trigger_of_the_same_acquisition(capsys):
    tree = dds_chip()
    # Where the gate library puts the second measurement, and the wait that moves it onto the
    # trigger grid of the first; off the grid, the second measurement's sub-trigger moves back to
    # the grid with its trigger.
    measures = compile(measure_twice(1.6e-06), tree=tree).measures
    gap = round((measures[("result", 2)].time - measures[("result", 0)].time) * 1e9)
    on_grid = 1.6e-06 + (math.ceil(gap / 800) * 800 - gap) * 1e-9
    for wait in (1.6e-06, on_grid):
        times = {k: c.time for k, c in compile(measure_twice(wait), tree=tree).measures.items()}
        first_group = min(times[("result", 0)], times[("result", 1)])
        for signal in ("iq", "iq_avg"):
            result, program, cmds, data_map = run(measure_twice(wait), signal=signal, shots=64, tree=tree)
            cbits = data_map["cbits"]
            assert [cbits[("result", k)][:2] for k in range(3)] == [("READ.NS_DDS2.CH2", 0),
                                                                    ("READ.NS_DDS2.CH2", 0),
                                                                    ("READ.NS_DDS2.CH2", 1)]
            assert cbits[("result", 2)][2] == cbits[("result", 0)][2] != cbits[("result", 1)][2]
            writes = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
            assert writes["NS_DDS2.CH2.Shot"] == 2 * 64 and len(writes["NS_DDS2.CH2.Coefficient"]["wList"]) == 2
            assert writes["NS_QSYNC.CH8.SubTriggerCount"] == 2
            first, second = writes["NS_QSYNC.CH8.TrigDelayList"]
            assert round(first * 1e9) == grid(first_group)
            assert round((second - first) * 1e9) == grid(times[("result", 2)]) - grid(first_group)
            value = result[signal]
            assert value.shape == ((64, 3) if signal == "iq" else (3,)) and np.iscomplexobj(value)
    assert "READ.NS_DDS2.CH2.IQ: shape=(128, 2)" in capsys.readouterr().out
