"""The road from an experiment template to compiled programs: every template runs on the simulated
measurement server over the demo chip, and the circuits the server stored are compiled again
through the compiler stand-in's loop with the gate library that their directives name."""
import importlib

import numpy as np
import pytest

TEMPLATES = [
    ("S21_template", {"qubits_use": ["Q0", "Q1"], "frequency_start": -4e7, "frequency_end": 4e7, "sample_num": 3}),
    ("S21vsflux_scan", {"qubits": ["Q0", "Q1"], "qubits_read": ["Q0", "Q1"], "qubits_scan": ["Q0", "Q1"],
                        "freq": [-1e6, 1e6], "read_bias": [0.0, 0.1]}),
    ("powershift", {"qubits": ["Q0", "Q1"], "power": [-20, 0], "freq": [-1e8, 1e8]}),
    ("allxy_drag", {"qubits": ["Q0", "Q1"], "lamb": [-0.5, 0.5], "stage": 1, "N_repeat": 1, "pulsePair": [0, 1]}),
    ("opt_pipulse", {"qubits": ["Q0", "Q1"], "stage": 1}),
    ("opt_delta", {"qubits": ["Q0", "Q1"], "stage": 1}),
    ("rabi_in_group", {"qubits": ["Q0", "Q1"], "drive_amp": [0.01, 0.1], "width": 3e-08}),
    ("ramsey_template", {"qubits": ["Q0", "Q1"], "stage": 1, "delta": 2e7, "delay": 5e-08, "scale": 10}),
    ("singleshot_template", {"qubits": ["Q0", "Q1"], "stage": 1}),
    ("t1_1d", {"qubits": ["Q0", "Q1"], "delay": [0, 1e-5]}),
    ("spectrum", {"qubits": ["Q0", "Q1"], "freq": [4.5e9], "drive_amp": 0.5, "duration": 1e-07, "from_idle": True,
                  "absolute": True, "signal": "population", "build_dependencies": False}),
    ("spectrum_2d", {"qubits": ["Q0"], "drive_amp": 0.5, "duration": 1e-07, "freq": [4.5e9], "bias": [0.0, 0.1],
                     "from_idle": False, "absolute": True}),
]


@pytest.mark.parametrize("name, params", TEMPLATES, ids=[t[0] for t in TEMPLATES])
def test_template_circuits_compile(lab, monkeypatch, capsys, name, params):
    from orbel.app import get_data_by_rid
    from radeva import compile
    from radeva.tree_config import TreeConfig

    import velmorath.task.utils.libs.u3 as u3

    module = importlib.import_module(f"velmorath.task.orbel.templates.{name}")
    for key, value in params.items():
        monkeypatch.setattr(module, key, value)
    _, rid = module.calibrate()
    record = get_data_by_rid(rid)
    circuits = record["circuits"]
    cfg = TreeConfig(record["meta"]["config"])
    np.random.seed(0)
    for circuit in circuits[:2] + circuits[-1:]:
        if name != "opt_delta":
            assert circuit[2] == ("!import", "utils.libs.u3", "lib")
            program = compile(circuit, cfg=cfg, arch=None)
        else:
            program = compile(circuit, lib=u3.lib, cfg=cfg, arch=None)
        assert program.ctx.lib is u3.lib
        assert program.measures, "every experiment reads out"
        assert all(c.hardware is not None and c.params["pulse"] is not None for c in program.measures.values())
        assert program.waveforms and program.end_time > 0
    capsys.readouterr()
