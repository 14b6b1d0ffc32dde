"""The executor front-end's tool functions over a recording `call_interface`: the template each
names, the keywords it passes in order, the sweep texts, signatures and docstrings."""
from __future__ import annotations

import importlib
import inspect

import numpy as np
import pytest

import velmorath.task.zuzar.tools as tools

MODULES = {"s21": "s21", "spectrum": "spectrum", "powershift": "powershift", "rabi": "rabi",
           "opt_pipulse": "opt_pipulse", "t1_1d": "t1_1d", "ramsey": "ramsey", "singleshot": "singleshot",
           "spin_echo": "spin_echo", "spectrum_2d": "spectrum2d", "s21vflux_scan": "s21vflux_scan",
           "allxy_drag": "allxy_drag"}
Q = ["Q0", "Q1"]


@pytest.fixture
def calls(monkeypatch):
    got = []

    def call_interface(**kwargs):
        got.append(kwargs)
        return 77

    for module in MODULES.values():
        mod = importlib.import_module(f"velmorath.task.zuzar.tools.{module}")
        monkeypatch.setattr(mod, "call_interface", call_interface)
        monkeypatch.setattr(mod, "TEMPLATES_DIR", "/tpl")
    tool = importlib.import_module("velmorath.task.zuzar.tools.tool")
    monkeypatch.setattr(tool, "call_interface", call_interface)
    monkeypatch.setattr(tool, "TEMPLATES_DIR", "/tpl")
    return got


# tool, call arguments, template file, keywords after workflow and plot
TABLE = [
    ("allxy_drag", (Q, [0.1, 0.25]), "allxy_drag.py", {"qubits": Q, "lamb": "0.1,0.25"}),
    ("opt_pipulse", (Q,), "opt_pipulse.py", {"qubits": Q, "stage": 1}),
    ("powershift", (Q, [0.5], [1e6, -2e6]), "powershift.py", {"qubits": Q, "power": "0.5", "freq": "1000000.0,-2000000.0"}),
    ("rabi", (Q,), "rabi_in_group.py", {"qubits": Q, "drive_amp": ",".join(repr(float(x)) for x in np.linspace(0, 0.5, 101)),
                                        "width": 3e-08}),
    ("ramsey", (Q,), "ramsey_template.py", {"stage": 1, "qubits": Q, "delta": 20000000.0, "delay": 1e-05, "scale": 15}),
    ("s21", (Q, -1e6, 1e6, 11), "S21_template.py", {"qubits_use": Q, "frequency_start": -1e6, "frequency_end": 1e6,
                                                    "sample_num": 11}),
    ("s21vflux_scan", (["Q2"], [0.0, 0.1], [4e9], ["Q3"]), "S21vsflux_scan.py",
     {"qubits": ["Q2"], "read_bias": "0.0,0.1", "freq": "4000000000.0", "qubits_read": ["Q3"], "qubits_scan": ["Q2"]}),
    ("singleshot", (Q, 2), "singleshot_template.py", {"qubits": Q, "stage": 2}),
    ("spectrum", (Q,), "spectrum.py", {"qubits": Q, "drive_amp": 0.04, "duration": 4e-05,
                                       "freq": ",".join(repr(float(x)) for x in np.arange(3.8, 4.6, 0.02) * 1e9),
                                       "from_idle": True, "absolute": True, "build_dependencies": False,
                                       "signal": "iq_avg"}),
    ("spectrum_2d", (["Q0"], 0.05, 4e-05, [4.0e9, 4.1e9], [0.0]), "spectrum_2d.py",
     {"qubits": ["Q0"], "drive_amp": 0.05, "bias": "0.0", "freq": "4000000000.0,4100000000.0", "duration": 4e-05,
      "absolute": True, "from_idle": False}),
    ("spin_echo", (Q,), "spin_echo.py", {"stage": 1, "qubits": Q, "delta": 200000.0, "delay": 4e-05, "scale": 20}),
    ("t1_1d", (Q,), "t1_1d.py", {"qubits": Q, "delay": ",".join(
        repr(float(x)) for x in np.logspace(np.log(0.001), np.log(80), 201, base=np.exp(1)) * 1e-06)}),
]


@pytest.mark.parametrize("name, args, template, keywords", TABLE)
def test_what_each_tool_passes(calls, name, args, template, keywords):
    assert getattr(tools, name)(*args, plot=False) == 77
    [got] = calls
    assert list(got) == ["workflow", "plot", *keywords]
    assert got == {"workflow": "/tpl/" + template, "plot": False, **keywords}


def test_sweep_texts_read_back_as_the_requested_values(calls):
    sweep = [0.1, 1 / 3, np.float32(0.1), np.float64(2.5e-9), 1, True, 0, -0.8]
    tools.allxy_drag(Q, sweep)
    text = calls[0]["lamb"]
    assert text == "0.1,0.3333333333333333,0.10000000149011612,2.5e-09,1.0,1.0,0.0,-0.8"
    assert [float(x) for x in text.split(",")] == [float(x) for x in sweep]
    tools.allxy_drag(Q, (x for x in [0.5]))
    tools.allxy_drag(Q, np.array([]))
    assert [c["lamb"] for c in calls[1:]] == ["0.5", ""]
    for bad, error in [("ab", ValueError), ([None], TypeError), (3.0, TypeError), ([object()], TypeError)]:
        with pytest.raises(error):
            tools.allxy_drag(Q, bad)
    assert len(calls) == 3


def test_second_definitions_match():
    tool = importlib.import_module("velmorath.task.zuzar.tools.tool")
    for name in ("s21", "spectrum"):
        assert str(inspect.signature(getattr(tool, name))) == str(inspect.signature(getattr(tools, name)))


def test_signatures_and_docstrings():
    assert str(inspect.signature(tools.ramsey)) == (
        "(qubits: list[str], stage: int = 1, delta: float = 20000000.0, delay: float = 1e-05, scale: int = 15, "
        "plot: bool = True)")
    assert str(inspect.signature(tools.s21)) == (
        "(qubits_use: list[str], frequency_start: float, frequency_end: float, sample_num: int, plot=True)")
    assert str(inspect.signature(tools.allxy_drag)) == (
        "(qubits: list[str], lamb: numpy.ndarray | list[float], plot: bool = True)")
    assert tools.ramsey.__doc__ == (
        "\n    Ramsey experiment for qubits\n    \n    Args:\n"
        "        qubits: List of qubits to perform ramsey experiment on\n"
        "        delta: Frequency detuning (default 20 MHz)\n        delay: Initial delay (default 10 us)\n"
        "        scale: Scale factor (default 15)\n        plot: Whether to plot the result (default True)\n    ")
    assert tools.singleshot.__doc__.splitlines()[1] == "    Singleshot experiment for qubits"
    assert tools.spin_echo.__doc__.splitlines()[4] == "        qubits: List of qubits to perform spin echo experiment on"
    assert [n for n in MODULES if getattr(tools, n).__doc__] == ["ramsey", "singleshot", "spin_echo"]
    t1 = inspect.signature(tools.t1_1d).parameters["delay"].default
    assert len(t1) == 201 and t1[0] == pytest.approx(1e-09) and t1[-1] == pytest.approx(8e-05)


def test_templates_folder():
    mod = importlib.import_module("velmorath.task.zuzar.tools.s21")
    assert mod.THIS_SCRIPT_DIR.endswith("velmorath/task/zuzar/tools")
    # no folder "templates" ships beside the modules: the working directory's at import is used
    assert mod.TEMPLATES_DIR == mod.CURRENT_WORK_DIR + "/templates"


def test_a_templates_folder_whose_name_is_no_valid_utf8(calls, monkeypatch):
    # an undecodable folder name comes back from the file system as surrogate escapes
    monkeypatch.setattr(importlib.import_module("velmorath.task.zuzar.tools.opt_pipulse"), "TEMPLATES_DIR",
                        "/lab/\udcff")
    tools.opt_pipulse(Q)
    assert calls[0]["workflow"] == "/lab/\udcff/opt_pipulse.py"


@pytest.mark.parametrize("name, args", [
    ("rabi", ("\ud800",)), ("opt_pipulse", ("\ud800",)), ("ramsey", ("\ud800",)), ("s21", ("\ud800",) * 4),
    ("singleshot", ("\ud800",)), ("spin_echo", ("\ud800",)), ("t1_1d", ("\ud800",)),
])
def test_text_that_is_no_valid_utf8_reaches_the_command(monkeypatch, command, name, args):
    command["output"] = "{'tid': 8}"
    module = importlib.import_module(f"velmorath.task.zuzar.tools.{MODULES[name]}")
    monkeypatch.setattr(module, "TEMPLATES_DIR", "/tpl")
    assert getattr(module, name)(*args, plot=False) == 8
    assert any(arg.endswith("=\ud800") for arg in command["argv"])
