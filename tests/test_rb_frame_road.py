"""Benchmarking circuits on the road to the instruments: the one- and two-qubit sequences compile
through the compiler stand-in's loop with the gate library over the demo chip, and the compiled
program's channel waveforms draw in the frame plot."""
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

WORKFLOWS = Path(__file__).resolve().parents[1] / "standins" / "workflows"


@pytest.fixture
def compile_rb(monkeypatch):
    from orbel import demo_chip
    from radeva import compile
    from radeva.tree_config import TreeConfig

    import velmorath.task.utils.libs.u3 as u3

    monkeypatch.setattr(sys, "path", [str(WORKFLOWS)] + list(sys.path))
    cfg = TreeConfig(demo_chip.build())
    np.random.seed(0)
    yield lambda circuit: compile(circuit, lib=u3.lib, cfg=cfg, arch=None)
    plt.close("all")


def test_benchmarking_circuits_compile_and_draw(compile_rb, tmp_path):
    from radeva.commands import WRITE
    from radeva.config import Config

    import velmorath.task.utils.debug.plot_prog_frame as ppf
    import velmorath.task.utils.one_qubit_rb as rb

    one = rb.circuit_one_qubit_rb(["Q0", "Q1"], 4, [1, 2])
    program = compile_rb(one + [(("Measure", 0), "Q0"), (("Measure", 1), "Q1")])
    assert {"Q0.waveform.RF.I", "Q0.waveform.RF.Q", "Q1.waveform.RF.I", "Q1.waveform.RF.Q"} <= set(program.waveforms)
    assert len(program.measures) == 2

    two = rb.mapping_qubits(rb._two_qubit_rb_sequence(3, 5), ("Q0", "Q1"))
    program2 = compile_rb(two + [(("Measure", 0), "Q0")])
    assert any(key.startswith("C") and key.endswith(".waveform.Z") for key in program2.waveforms)  # the CZ pulses

    channel = {"sample_rate": 2e9, "LEN": 2e-6, "calibration": {"delay": 2e-8}}
    cfg = Config({"etc": {"mapping": {"waveform_RF_I": "channel.I"}},
                  "Q0": {"channel": {"I": "AWG1.CH1"}}, "Q1": {"channel": {"I": "AWG1.CH2"}},
                  "channels": {"AWG1": {"CH1": channel, "CH2": channel}}})
    cmds = [WRITE(key, wav) for key, wav in program.waveforms.items()]
    fig = plt.figure()
    ppf.plot_prog_frame(cfg, cmds, stop=1.5e-6, fig=fig, ideal=True, keys={"Q0", "Q1"})
    ax = fig.axes[0]
    assert [t.get_text() for t in ax.texts] == ["Q0", "Q1"]
    colours = sorted(line.get_color() for line in ax.lines)
    # per row: I, Q and Z ideal (C0, C1, C2), and the raw line of I (C5)
    assert colours == ["C0", "C0", "C1", "C1", "C2", "C2", "C5", "C5"]
    fig.savefig(tmp_path / "rb_frame.png")
    assert (tmp_path / "rb_frame.png").stat().st_size > 0
