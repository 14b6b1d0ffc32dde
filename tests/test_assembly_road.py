"""Circuits of the experiment templates compile through the compiler's loop (with the gate library
their directives name and each architecture's snapshot configuration) for each single-trigger
architecture into instrument commands; raw data in the shape those commands promise assemble back
into results under the signal kind the templates read."""
import importlib
from pathlib import Path

import pytest
from orbel import demo_chip

from radeva.commands import READ
from radeva.instruments import run

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"


def chip_tree(arch):
    """The demo chip; for k67 its readout lines are wired to that architecture's acquisition
    instruments, the only ones it arms."""
    tree = demo_chip.build()
    if arch == "k67":
        tree["M0"]["channel"]["ADC"] = "NS_MC_XYZ1.CH1"
        tree["M1"]["channel"]["ADC"] = "NS_MC_XYZ2.CH3"
    return tree


@pytest.fixture(scope="module")
def circuits(template_circuits):
    import sys

    sys.path.insert(0, str(WORKFLOWS))
    try:
        importlib.import_module("velmorath.task.utils.arch")
        yield template_circuits()
    finally:
        sys.path.remove(str(WORKFLOWS))


# a gate the demo chip does not calibrate compiles with defaults, and says so
@pytest.mark.filterwarnings("ignore:gate .* not calibrated")
@pytest.mark.parametrize("arch", ["tavix", "k40", "k52b", "k67"])
@pytest.mark.parametrize("signal", ["iq_avg", "population", "iq"])
def test_template_circuit_runs_end_to_end(circuits, arch, signal, capsys):
    circuit = circuits[signal]
    result, program, cmds, data_map = run(circuit, signal=signal, shots=64, arch=arch, tree=chip_tree(arch))
    measured = sorted(program.measures)
    assert measured and set(data_map["cbits"]) == {c.cbit for c in program.measures.values()}
    assert data_map["arch"] == ("tavix" if arch == "tavix" else f"utils.arch:{arch}")
    reads = [c.address for c in cmds if isinstance(c, READ)]
    assert reads and all(r.endswith(".IQ") for r in reads)
    assert {ch for ch, *_ in data_map["cbits"].values()} <= {f"READ.{r[:-3]}" for r in reads}
    assert signal in result and "_ts_" in result
    n = len(measured)
    value = result[signal]
    assert (value.shape == (n,)) if signal != "iq" else (value.shape == (64, n))
    if signal == "population":
        assert list(result)[:5] == ["population", "P0", "P1", "P2", "P3"]
    assert "Raw data:" in capsys.readouterr().out


@pytest.mark.filterwarnings("ignore:gate .* not calibrated")
def test_remote_counts_road(circuits):
    circuit = circuits["iq"]
    for arch in ("tavix", "k40", "k67"):
        result, program, cmds, _ = run(circuit, signal="remote_count", shots=32, arch=arch, tree=chip_tree(arch))
        counts = result["remote_count"]
        assert sum(counts.values()) == 32
        assert all(len(k) == len(program.measures) for k in counts)
