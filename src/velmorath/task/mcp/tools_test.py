"""The MCP tool module over a fake tool layer: what each tool passes, how output is silenced,
and that experiment calls never overlap."""
import importlib
import inspect
import io
import os
import sys
import threading
import time
import types
from pathlib import Path

import anyio
import numpy as np
import pytest
from mcp import Client

MODULE = "velmorath.task.mcp.tools"
LAYER = "velmorath.task.orbel.tools"
LAYER_FUNCTIONS = ["s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot", "drag",
                   "opt_pipulse", "powershift", "delta"]
TOOLS = ["info", "s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot", "drag",
         "opt_pipulse", "powershift", "delta"]


class FakeLayer(types.ModuleType):
    """Stands for velmorath.task.orbel.tools: each function records its keywords, prints, and
    answers a record id (or raises, or waits, as a test asks)."""

    def __init__(self):
        super().__init__(LAYER)
        self.calls = []
        self.fail = None
        self.hook = None
        for name in LAYER_FUNCTIONS:
            setattr(self, name, self._function(name))

    def _function(self, name):
        def tool_function(**kwargs):
            self.calls.append((name, kwargs))
            print(f"{name} printed this")
            if self.hook is not None:
                self.hook(name)
            if self.fail is not None:
                raise self.fail
            return 1000 + len(self.calls)

        tool_function.__name__ = name
        return tool_function


def forget(monkeypatch, mapping, key):
    """Removes mapping[key] for this test; afterwards the key is back as it was, or absent again."""
    monkeypatch.setitem(mapping, key, None)
    monkeypatch.delitem(mapping, key)


def fresh_module(monkeypatch, layer):
    """Imports the MCP module anew over the fake tool layer; the modules of the rest of the
    session are untouched afterwards."""
    import velmorath.task.mcp as mcp_pkg
    import velmorath.task.orbel as orbel_pkg

    monkeypatch.setitem(sys.modules, LAYER, layer)
    monkeypatch.setitem(vars(orbel_pkg), "tools", layer)
    forget(monkeypatch, sys.modules, MODULE)
    forget(monkeypatch, vars(mcp_pkg), "tools")
    return importlib.import_module(MODULE)


@pytest.fixture
def layer():
    return FakeLayer()


@pytest.fixture
def tools(monkeypatch, tmp_path, layer):
    monkeypatch.chdir(tmp_path)
    return fresh_module(monkeypatch, layer)


def call_in_process(module, name, arguments):
    async def go():
        with anyio.fail_after(20):
            async with Client(module.mcp.server) as client:
                return await client.call_tool(name, arguments)

    return anyio.run(go)


def text_of(result):
    return "".join(block.text for block in result.content)


# ---------------------------------------------------------------- the module


def test_module_variables_and_registration(tools, layer, tmp_path):
    public = [n for n in vars(tools) if not n.startswith("__")]
    assert public == [
        "os", "sys", "contextmanager", "BaseModel", "Field", "YAMLMCP",
        *[f"orbel_{n}" for n in LAYER_FUNCTIONS],
        "resources", "yaml_path", "mcp", "suppress_stdout", *TOOLS,
    ]
    for name in LAYER_FUNCTIONS:
        assert getattr(tools, f"orbel_{name}") is getattr(layer, name)
    assert list(tools.mcp.tools) == TOOLS
    assert isinstance(tools.yaml_path, os.PathLike)
    assert Path(tools.yaml_path).name == "tools.yaml" and Path(tools.yaml_path).is_file()
    assert Path(tools.yaml_path).parent.parts[-3:] == ("velmorath", "task", "mcp")
    assert not (tmp_path / "mcp_server.log").exists()
    assert tools.suppress_stdout.__doc__ == "上下文管理器：临时抑制stdout输出"


SIGNATURES = {
    "info": "(name: str) -> str",
    "s21": "(qubits_use: list[str] = ['Q0', 'Q1'], frequency_start: float = -40000000.0, "
    "frequency_end: float = 40000000.0, frequency_sample_num: int = 101)",
    "rabi": "(qubits: list[str] = ['Q0', 'Q1'], drive_amp: list[float] = [0.01, 0.1], width: float = 3e-08)",
    "ramsey": "(qubits: list[str] = ['Q0', 'Q2'], delta: float = 20000000.0, delay: float = 1e-05, "
    "stage: int = 1, scale: int = 15)",
    "t1": "(qubits: list[str] = ['Q0', 'Q1'], delay: list[float] = [0, 0.0001])",
    "spectrum": "(qubits: list[str] = ['Q0', 'Q1'], freq: list[float] = [-100000000.0, 100000000.0], "
    "drive_amp: float = 0.5, duration: float = 1e-07, from_idle: bool = True, absolute: bool = True, "
    "signal: str = 'population', build_dependencies: bool = False)",
    "spectrum_2d": "(qubits: list[str] = ['Q0', 'Q1'], drive_amp: float = 0.5, duration: float = 1e-07, "
    "freq: list[float] = [-100000000.0, 100000000.0], bias: list[float] = [-0.1, 0.1], from_idle: bool = False, "
    "absolute: bool = True)",
    "s21vsflux": "(qubits_scan: list[str] = ['Q0', 'Q1'], qubits_read: list[str] = None, freq: list[float] = None, "
    "read_bias: list[float] = None)",
    "singleshot": "(qubits: list[str] = ['Q0', 'Q1'], stage: int = 1)",
    "drag": "(qubits: list[str] = ['Q0', 'Q1'], lamb: list[float] = [-0.5, 0.5], stage: int = 1, N_repeat: int = 1, "
    "pulsePair: list[int] = [0, 1])",
    "opt_pipulse": "(qubits: list[str] = ['Q0', 'Q1'], stage: int = 1)",
    "powershift": "(qubits: list[str] = ['Q0', 'Q1'], power: list[float] = [-20, 0], "
    "freq: list[float] = [-100000000.0, 100000000.0])",
    "delta": "(qubits: list[str] = ['Q0', 'Q1'], stage: int = 1)",
}


@pytest.mark.parametrize("name", TOOLS)
def test_tool_signature(tools, name):
    fn = getattr(tools, name)
    assert str(inspect.signature(fn)) == SIGNATURES[name]
    assert fn.__name__ == name and fn.__doc__ is None


def test_default_numbers_keep_their_types(tools):
    params = {n: inspect.signature(getattr(tools, n)).parameters for n in ("t1", "powershift", "s21")}
    assert [type(v) for v in params["t1"]["delay"].default] == [int, float]
    assert [type(v) for v in params["powershift"]["power"].default] == [int, int]
    assert type(params["s21"]["frequency_start"].default) is float


# tool, what the tool function receives when the tool is called without arguments
DEFAULT_CALLS = [
    ("s21", dict(qubits_use=["Q0", "Q1"], frequency_start=-40000000.0, frequency_end=40000000.0, sample_num=101)),
    ("rabi", dict(qubits=["Q0", "Q1"], drive_amp=[0.01, 0.1], width=3e-08)),
    ("ramsey", dict(qubits=["Q0", "Q2"], delta=20000000.0, delay=1e-05, stage=1, scale=15)),
    ("t1", dict(qubits=["Q0", "Q1"], delay=[0, 0.0001])),
    ("spectrum", dict(qubits=["Q0", "Q1"], freq=[-1e8, 1e8], drive_amp=0.5, duration=1e-07, from_idle=True,
                      absolute=True, signal="population", build_dependencies=False)),
    ("spectrum_2d", dict(qubits=["Q0", "Q1"], drive_amp=0.5, duration=1e-07, freq=[-1e8, 1e8], bias=[-0.1, 0.1],
                         from_idle=False, absolute=True)),
    ("s21vsflux", dict(qubits_scan=["Q0", "Q1"], qubits_read=None, freq=None, read_bias=None)),
    ("singleshot", dict(qubits=["Q0", "Q1"], stage=1)),
    ("drag", dict(qubits=["Q0", "Q1"], lamb=[-0.5, 0.5], stage=1, N_repeat=1, pulsePair=[0, 1])),
    ("opt_pipulse", dict(qubits=["Q0", "Q1"], stage=1)),
    ("powershift", dict(qubits=["Q0", "Q1"], power=[-20, 0], freq=[-1e8, 1e8])),
    ("delta", dict(qubits=["Q0", "Q1"], stage=1)),
]


@pytest.mark.parametrize("name, received", DEFAULT_CALLS, ids=[row[0] for row in DEFAULT_CALLS])
def test_tool_passes_every_parameter_by_keyword_with_plot_last(tools, layer, capsys, name, received):
    answer = getattr(tools, name)()
    assert answer == "1001" and type(answer) is str
    [(called, kwargs)] = layer.calls
    assert called == name
    assert list(kwargs) == [*received, "plot"]
    assert kwargs == {**received, "plot": True}
    # the tool function's own print went to the null device
    assert capsys.readouterr().out == ""


def test_default_lists_are_the_same_objects_on_every_call(tools, layer):
    tools.t1()
    tools.t1()
    first, second = (kwargs["delay"] for _, kwargs in layer.calls)
    assert first is second is inspect.signature(tools.t1).parameters["delay"].default


def test_info_greets_without_silencing(tools, capsys):
    assert tools.info("Ada") == "Hello, Ada"
    assert tools.info(42) == "Hello, 42"
    assert capsys.readouterr().out == ""


def test_descriptions_cover_every_tool_and_parameter(tools):
    for name, tool in tools.mcp.tools.items():
        assert tool.description, name
        for param, schema in tool.input_schema["properties"].items():
            assert schema.get("description"), (name, param)


def test_descriptions_name_no_tool_or_parameter_that_does_not_exist(tools):
    # The framework only logs a description of an unknown parameter; a renamed parameter would
    # leave its old text behind unseen.
    described = tools.mcp.descriptions.tools
    assert list(described) == TOOLS
    for name, entry in described.items():
        assert set(entry.parameters) == set(inspect.signature(getattr(tools, name)).parameters), name


def test_sdk_client_in_process_sees_schemas_and_calls_with_defaults(tools, layer):
    async def go():
        with anyio.fail_after(20):
            async with Client(tools.mcp.server) as client:
                listed = (await client.list_tools()).tools
                answer = await client.call_tool("s21", {"frequency_sample_num": 11})
                return listed, answer

    listed, answer = anyio.run(go)
    schemas = {t.name: t.input_schema for t in listed}
    assert [t.name for t in listed] == TOOLS
    assert schemas["info"]["required"] == ["name"]
    assert schemas["t1"]["properties"]["delay"]["default"] == [0, 0.0001]
    assert schemas["s21vsflux"]["properties"]["qubits_read"]["default"] is None
    assert all("required" not in s for n, s in schemas.items() if n != "info")
    assert text_of(answer) == "1001" and not answer.is_error
    assert layer.calls == [("s21", dict(qubits_use=["Q0", "Q1"], frequency_start=-40000000.0,
                                         frequency_end=40000000.0, sample_num=11, plot=True))]


# ---------------------------------------------------------------- silencing


def test_suppress_stdout_silences_and_restores(tools, capsys):
    kept = sys.stdout
    with tools.suppress_stdout():
        assert sys.stdout is not kept and sys.stdout.name == os.devnull
        silenced = sys.stdout
        print("lost")
    assert sys.stdout is kept and silenced.closed
    print("kept")
    assert capsys.readouterr().out == "kept\n"


def test_suppress_stdout_restores_after_an_error_and_never_swallows_it(tools):
    kept = sys.stdout
    with pytest.raises(KeyError, match="boom"):
        with tools.suppress_stdout():
            silenced = sys.stdout
            raise KeyError("boom")
    assert sys.stdout is kept and silenced.closed


def test_suppress_stdout_closes_its_own_file_when_the_body_replaced_stdout(tools):
    kept = sys.stdout
    replacement = io.StringIO()
    with tools.suppress_stdout():
        silenced = sys.stdout
        sys.stdout = replacement
    assert sys.stdout is kept
    assert silenced.closed
    assert not replacement.closed  # not ours to close


def test_suppress_stdout_leaves_stdout_alone_when_the_null_device_cannot_open(tools, monkeypatch, tmp_path):
    kept = sys.stdout
    monkeypatch.setattr(os, "devnull", str(tmp_path / "missing" / "null"))
    with pytest.raises(FileNotFoundError):
        with tools.suppress_stdout():
            pass
    assert sys.stdout is kept


def test_failing_tool_function_propagates_with_stdout_restored(tools, layer):
    kept = sys.stdout
    layer.fail = RuntimeError("task 3 failed")
    with pytest.raises(RuntimeError, match="task 3 failed"):
        tools.rabi()
    assert sys.stdout is kept
    layer.fail = None
    assert tools.rabi() == "1002"  # the lock was released


def test_failing_tool_answers_an_mcp_error_and_the_service_goes_on(tools, layer):
    layer.fail = ValueError("empty delay axis")
    failed = call_in_process(tools, "ramsey", {})
    layer.fail = None
    after = call_in_process(tools, "ramsey", {"scale": 10})
    assert failed.is_error and text_of(failed) == "Error executing tool ramsey: ValueError: empty delay axis"
    assert text_of(after) == "1002" and not after.is_error


# A refusal is logged in one line, a fault of the tool with its traceback; both answer the client.
LOGGED = [
    ("refusal", {"qubits": ["q0"]}, None, "WARNING",
     "tool 'rabi' refused the call: qubits: 'q0' is not an element of the chip", False),
    ("fault", {}, RuntimeError("task 3 failed"), "ERROR", "tool 'rabi' raised", True),
]


@pytest.mark.parametrize("kind, arguments, fail, level, line, traceback", LOGGED, ids=[row[0] for row in LOGGED])
def test_refusals_are_logged_in_one_line_and_faults_with_their_traceback(
        tools, layer, caplog, kind, arguments, fail, level, line, traceback):
    layer.fail = fail
    with caplog.at_level("INFO", logger="kelvamcp"):
        result = call_in_process(tools, "rabi", arguments)
    assert result.is_error
    logged = [r for r in caplog.records if r.name == "kelvamcp"]
    assert [(r.levelname, r.getMessage(), r.exc_info is not None) for r in logged] == [(level, line, traceback)]


# ---------------------------------------------------------------- one call at a time


def test_experiment_calls_never_overlap(tools, layer):
    running, peak, lock = [0], [0], threading.Lock()

    def hook(name):
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        time.sleep(0.02)
        with lock:
            running[0] -= 1

    layer.hook = hook
    kept = sys.stdout
    names = ["s21", "t1", "rabi", "s21", "drag", "delta"] * 2
    threads = [threading.Thread(target=getattr(tools, n)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert peak[0] == 1
    assert sorted(n for n, _ in layer.calls) == sorted(names)
    assert sys.stdout is kept


def held_in_the_lab(layer):
    """Makes the layer's next experiment wait inside the lab: (started, release) events, set when
    it is under way and to let it finish."""
    started, release = threading.Event(), threading.Event()

    def hook(name):
        started.set()
        release.wait(10)

    layer.hook = hook
    return started, release


def test_info_answers_while_an_experiment_runs(tools, layer):
    started, release = held_in_the_lab(layer)
    worker = threading.Thread(target=tools.s21)
    worker.start()
    try:
        assert started.wait(10)
        assert tools.info("Ada") == "Hello, Ada"
    finally:
        release.set()
        worker.join(10)


def test_an_experiment_waiting_when_the_service_stops_is_not_run(tools, layer):
    # Ctrl+C lets the experiment under way finish; one that waits for it does not begin after it.
    started, release = held_in_the_lab(layer)
    answers = {}

    def ask(name, arguments):
        answers[name] = call_in_process(tools, name, arguments)

    running = threading.Thread(target=ask, args=("s21", {}))
    running.start()
    waiting = threading.Thread(target=ask, args=("t1", {}))
    try:
        assert started.wait(10)
        waiting.start()
        deadline = time.monotonic() + 10
        while tools.mcp.ending.waiting() != ["t1"] and time.monotonic() < deadline:
            time.sleep(0.01)
        # t1 waits for the lock in its thread: it is not among the calls that will run
        assert (tools.mcp.ending.waiting(), tools.mcp.running_calls()) == (["t1"], ["s21"])
        tools.mcp.stop()
        waiting.join(10)
    finally:
        release.set()
        running.join(10)
        waiting.join(10)
    assert text_of(answers["t1"]) == "Error executing tool t1: RuntimeError: the call was not run: the service is stopping"
    assert (text_of(answers["s21"]), answers["s21"].is_error) == ("1001", False)
    assert [name for name, _ in layer.calls] == ["s21"]


# ---------------------------------------------------------------- parameters checked before the call

NUL_NAME = "Q0\x00"
LONG_NAME = "Q" * 1_000_000
# tool, arguments, the error answered (after "Error executing tool <tool>: ValueError: ")
REFUSED = [
    ("ramsey", {"qubits": ["Q99"]}, "qubits: 'Q99' is not an element of the chip"),
    ("t1", {"qubits": ["Q0", "Q0/x"]}, "qubits: 'Q0/x' is not an element of the chip"),
    ("rabi", {"qubits": ["Q0'"]}, "qubits: \"Q0'\" is not an element of the chip"),
    ("drag", {"qubits": [NUL_NAME]}, "qubits: 'Q0\\x00' is not an element of the chip"),
    ("delta", {"qubits": [LONG_NAME]}, f"qubits: {repr(LONG_NAME)[:40]}... is not an element of the chip"),
    ("singleshot", {"qubits": ["gate"]}, "qubits: 'gate' is not an element of the chip"),
    ("spectrum_2d", {"qubits": ["Q0.probe"]}, "qubits: 'Q0.probe' is not an element of the chip"),
    ("s21vsflux", {"qubits_scan": ["Q0"], "qubits_read": ["M9"], "freq": [0.0]},
     "qubits_read: 'M9' is not an element of the chip"),
    ("s21", {"qubits_use": []}, "qubits_use: must name at least one qubit"),
    ("opt_pipulse", {"qubits": []}, "qubits: must name at least one qubit"),
    ("powershift", {"qubits": []}, "qubits: must name at least one qubit"),
    ("s21vsflux", {"qubits_scan": []}, "qubits_scan: must name at least one qubit"),
    ("s21vsflux", {"qubits_read": [], "freq": [0.0]}, "qubits_read: must name at least one qubit"),
    ("s21", {"frequency_start": "NaN"}, "frequency_start: a frequency must be a finite number, not nan"),
    ("s21", {"frequency_end": "-inf"}, "frequency_end: a frequency must be a finite number, not -inf"),
    ("rabi", {"width": -1}, "width: a width must be a number not below 0, not -1.0"),
    ("rabi", {"drive_amp": [0.1, "inf"]}, "drive_amp[1]: an amplitude must be a finite number, not inf"),
    ("rabi", {"drive_amp": []}, "drive_amp: must list at least one amplitude"),
    ("spectrum", {"duration": "inf"}, "duration: a duration must be a finite number, not inf"),
    ("spectrum", {"freq": []}, "freq: must list at least one frequency"),
    ("spectrum_2d", {"bias": ["nan"]}, "bias[0]: a bias must be a finite number, not nan"),
    ("t1", {"delay": [0, -1e-6]}, "delay[1]: a duration must be a number not below 0, not -1e-06"),
    ("t1", {"delay": []}, "delay: must list at least one duration"),
    ("drag", {"lamb": []}, "lamb: must list at least one DRAG coefficient offset"),
    ("drag", {"pulsePair": []}, "pulsePair: must list at least one pulse-pair form"),
    ("powershift", {"power": ["NaN"]}, "power[0]: an amplitude must be a finite number, not nan"),
    ("s21vsflux", {"freq": [0.0], "read_bias": []}, "read_bias: must list at least one bias"),
    ("ramsey", {"delta": 0}, "delta: a detuning must be a number other than 0, not 0.0"),
    ("ramsey", {"scale": 0}, "scale: must be at least 1, not 0"),
    ("ramsey", {"delay": 0}, "delay: a duration must be a number above 0, not 0.0"),
    ("s21", {"frequency_sample_num": 0}, "frequency_sample_num: must be at least 1, not 0"),
    ("s21", {"frequency_sample_num": 2**63},
     "frequency_sample_num: this call would build 18446744073709551616 units of work (sweep points x qubits x "
     "repeats), above the limit of 250000 (option work_limit)"),
    ("s21", {"frequency_sample_num": 10_000_000},
     "frequency_sample_num: this call would build 20000000 units of work (sweep points x qubits x repeats), "
     "above the limit of 250000 (option work_limit)"),
    ("drag", {"N_repeat": 10_000_000},
     "N_repeat: this call would build 80000000 units of work (sweep points x qubits x repeats), above the limit "
     "of 250000 (option work_limit)"),
    ("ramsey", {"delay": 1.0},
     "delay: this call would build 600000000 units of work (sweep points x qubits x repeats), above the limit "
     "of 250000 (option work_limit)"),
    # elements of the chip that are not qubits
    ("rabi", {"qubits": ["M0"]}, "qubits: 'M0' is not a qubit of the chip"),
    ("s21", {"qubits_use": ["Q0", "C0"]}, "qubits_use: 'C0' is not a qubit of the chip"),
    ("t1", {"qubits": ["Q_JPA_T0"]}, "qubits: 'Q_JPA_T0' is not a qubit of the chip"),
    ("s21vsflux", {"qubits_read": ["M1"], "freq": [0.0]}, "qubits_read: 'M1' is not a qubit of the chip"),
    # pulses long enough to exhaust the lab, counted in waveform samples at 2 GSa/s per sweep point
    ("rabi", {"qubits": ["Q0"], "drive_amp": [0.1], "width": 1.0},
     "width: this call would have the lab play 4000000000 waveform samples at each sweep point (qubits x pulses x "
     "samples per pulse), above the limit of 2000000 (option sample_limit)"),
    ("rabi", {"qubits": ["Q0"], "drive_amp": [0.1], "width": 1e-3},
     "width: this call would have the lab play 4000000 waveform samples at each sweep point (qubits x pulses x "
     "samples per pulse), above the limit of 2000000 (option sample_limit)"),
    ("rabi", {"width": 1e300},
     "width: this call would have the lab play more waveform samples at each sweep point than can be counted, "
     "above the limit of 2000000 (option sample_limit)"),
    ("spectrum", {"duration": 1e-3},
     "duration: this call would have the lab play 4000000 waveform samples at each sweep point (qubits x pulses x "
     "samples per pulse), above the limit of 2000000 (option sample_limit)"),
    ("spectrum_2d", {"duration": 1e-3},
     "duration: this call would have the lab play 4000000 waveform samples at each sweep point (qubits x pulses x "
     "samples per pulse), above the limit of 2000000 (option sample_limit)"),
    # within the work limit, but 50,000 blocks of three stored 40 ns pulses at one point
    ("drag", {"qubits": ["Q0"], "lamb": [0.0], "N_repeat": 50_000},
     "N_repeat: this call would have the lab play 12000000 waveform samples at each sweep point (qubits x pulses x "
     "samples per pulse), above the limit of 2000000 (option sample_limit)"),
    # values the experiment cannot use
    ("drag", {"N_repeat": -5}, "N_repeat: must be at least 0, not -5"),
    ("drag", {"pulsePair": [0, 7]}, "pulsePair[1]: a pulse-pair form must be 0 or 1, not 7"),
    ("rabi", {"drive_amp": [0.5, 1e300]},
     "drive_amp[1]: an amplitude must be a number from -1 to 1 (a fraction of full scale), not 1e+300"),
    ("spectrum", {"drive_amp": 1.5},
     "drive_amp: an amplitude must be a number from -1 to 1 (a fraction of full scale), not 1.5"),
    ("spectrum_2d", {"drive_amp": -2},
     "drive_amp: an amplitude must be a number from -1 to 1 (a fraction of full scale), not -2.0"),
    # a long qubit list is refused by its length, before any name is looked up
    ("s21", {"qubits_use": ["Q0"] * 700_000},
     "qubits_use: this call would build 70700000 units of work (sweep points x qubits x repeats), above the "
     "limit of 250000 (option work_limit)"),
    ("delta", {"qubits": ["Q0"] * 700_000},
     "qubits: this call would build 212100000 units of work (sweep points x qubits x repeats), above the limit "
     "of 250000 (option work_limit)"),
    ("singleshot", {"qubits": ["Q0"] * 125_001},
     "qubits: this call would build 250002 units of work (sweep points x qubits x repeats), above the limit "
     "of 250000 (option work_limit)"),
]


@pytest.mark.parametrize("name, arguments, message", REFUSED, ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSED)])
def test_bad_parameters_are_refused_before_the_tool_function_runs(tools, layer, name, arguments, message):
    result = call_in_process(tools, name, arguments)
    assert result.is_error
    assert text_of(result) == f"Error executing tool {name}: ValueError: {message}"
    assert layer.calls == []
    # the service goes on
    assert text_of(call_in_process(tools, name, {k: v for k, v in DEFAULTS_OK.get(name, {}).items()})) == "1001"


# Arguments that make each tool of REFUSED valid again (the defaults, where they are).
DEFAULTS_OK = {"s21vsflux": {"freq": [0.0, 1e6]}}


def test_rabi_with_two_million_amplitudes_is_refused(tools, layer):
    result = call_in_process(tools, "rabi", {"drive_amp": [0.5] * 2_000_000})
    assert "drive_amp: this call would build 4000000 units of work" in text_of(result)
    assert layer.calls == []


@pytest.mark.parametrize("variable", ["ZUZAR_WORK_LIMIT", "ZUZAR_MCP_WORK_LIMIT"])
def test_the_work_limit_is_a_setting(tools, layer, monkeypatch, variable):
    monkeypatch.setenv(variable, "1000")
    assert not call_in_process(tools, "s21", {"frequency_sample_num": 500}).is_error
    refused = call_in_process(tools, "s21", {"frequency_sample_num": 501})
    assert text_of(refused).endswith("units of work (sweep points x qubits x repeats), above the limit of 1000 "
                                     "(option work_limit)")
    assert [c[1]["sample_num"] for c in layer.calls] == [500]


def test_valid_edge_values_pass_unchanged(tools, layer):
    # The schema's coercion stays: text numbers are accepted; every qubit of the chip is a name.
    answer = call_in_process(tools, "s21", {"qubits_use": ["Q5", "Q3"], "frequency_start": "7",
                                           "frequency_sample_num": "1"})
    assert not answer.is_error, text_of(answer)
    assert call_in_process(tools, "rabi", {"width": 0, "drive_amp": [-1, 1]}).is_error is False
    assert call_in_process(tools, "ramsey", {"delta": -2e7}).is_error is False
    assert call_in_process(tools, "drag", {"N_repeat": 0, "pulsePair": [1, 1, 0]}).is_error is False
    (_, s21), (_, rabi), (_, ramsey), (_, drag) = layer.calls
    assert s21["qubits_use"] == ["Q5", "Q3"] and s21["frequency_start"] == 7.0 and s21["sample_num"] == 1
    assert rabi["width"] == 0.0 and rabi["drive_amp"] == [-1.0, 1.0] and ramsey["delta"] == -2e7
    assert drag["N_repeat"] == 0 and drag["pulsePair"] == [1, 1, 0]


SIX = [f"Q{n}" for n in range(6)]


def sweep(n, start=0.0, step=1e6):
    return [start + i * step for i in range(n)]


# Ordinary calibrations a physicist runs, within both limits with their defaults: the work (sweep
# points x qubits x repeats) and the samples of one sweep point at 2 GSa/s.
ORDINARY = [
    # the workflow front-end's own default spectroscopy: 40 points of a 40 us pulse (80,000 a point)
    ("spectrum", {"qubits": ["Q0"], "freq": sweep(40), "duration": 40e-6, "absolute": False}),
    ("spectrum", {"qubits": SIX, "freq": sweep(101, 4.5e9), "duration": 2e-6}),
    ("spectrum", {"qubits": SIX, "freq": sweep(201, 4.5e9), "duration": 2e-6}),
    # saturation pulses of 100 us on six qubits: 1,200,000 samples a point
    ("spectrum", {"qubits": SIX, "freq": sweep(101, 4.5e9), "duration": 100e-6}),
    ("spectrum_2d", {"qubits": ["Q0"], "freq": sweep(51), "bias": sweep(21, -0.1, 0.01), "duration": 2e-6,
                     "absolute": False}),
    # 101 x 201 points on six qubits: 121,806 units of work
    ("spectrum_2d", {"qubits": SIX, "freq": sweep(201), "bias": sweep(101, -0.5, 0.01), "absolute": False}),
    ("s21vsflux", {"qubits_scan": SIX, "freq": sweep(201, -1e8), "read_bias": sweep(101, -0.5, 0.01)}),
    ("rabi", {"qubits": SIX, "drive_amp": [i / 100 for i in range(101)], "width": 1e-6}),
    ("rabi", {"qubits": SIX, "drive_amp": [i / 50 for i in range(51)]}),
    # two pulses of 100 us on two qubits: 800,000 samples a point
    ("rabi", {"qubits": ["Q0", "Q1"], "drive_amp": [0.1, 0.2], "width": 1e-4}),
    ("drag", {"qubits": SIX, "lamb": [i / 20 - 1 for i in range(41)], "N_repeat": 20}),
    ("drag", {"qubits": SIX, "lamb": [i / 20 - 0.5 for i in range(21)], "N_repeat": 5}),
    ("s21", {"qubits_use": SIX, "frequency_sample_num": 401}),
    ("t1", {"qubits": SIX, "delay": sweep(101, 0.0, 1e-6)}),
    ("ramsey", {"qubits": SIX, "delay": 4e-5}),
    ("powershift", {"qubits": SIX, "power": [i / 100 for i in range(1, 21)], "freq": sweep(201, -1e8)}),
    ("delta", {"qubits": SIX}),
    ("opt_pipulse", {"qubits": SIX}),
    ("singleshot", {"qubits": SIX}),
]


@pytest.mark.parametrize("name, arguments", ORDINARY, ids=[f"{row[0]}-{i}" for i, row in enumerate(ORDINARY)])
def test_ordinary_calibrations_pass_the_limits(tools, layer, name, arguments):
    result = call_in_process(tools, name, arguments)
    assert not result.is_error, text_of(result)
    assert [c[0] for c in layer.calls] == [name]


# Each limit admits what reaches it exactly and refuses one more.
AT_THE_LIMITS = [
    ("s21", {"frequency_sample_num": 125_000}, {"frequency_sample_num": 125_001}, "work_limit"),
    ("drag", {"qubits": ["Q0"], "lamb": [0.0], "pulsePair": [1], "N_repeat": 8_333},
     {"qubits": ["Q0"], "lamb": [0.0], "pulsePair": [1], "N_repeat": 8_334}, "sample_limit"),
    ("spectrum", {"qubits": ["Q0"], "duration": 1e-3}, {"qubits": ["Q0"], "duration": 1.0000005e-3}, "sample_limit"),
]


@pytest.mark.parametrize("name, admitted, refused, option", AT_THE_LIMITS, ids=[r[0] for r in AT_THE_LIMITS])
def test_the_default_limits_admit_their_own_size(tools, layer, name, admitted, refused, option):
    assert not call_in_process(tools, name, admitted).is_error
    answer = call_in_process(tools, name, refused)
    assert answer.is_error and text_of(answer).endswith(f"(option {option})")
    assert len(layer.calls) == 1


@pytest.mark.parametrize("variable", ["ZUZAR_SAMPLE_LIMIT", "ZUZAR_MCP_SAMPLE_LIMIT"])
def test_the_sample_limit_is_a_setting_and_bounds_one_sweep_point(tools, layer, monkeypatch, variable):
    # Two 30 ns pulses at 2 GSa/s are 120 samples per qubit at each amplitude, however many amplitudes.
    monkeypatch.setenv(variable, "240")
    assert not call_in_process(tools, "rabi", {"qubits": ["Q0", "Q1"], "drive_amp": [0.1] * 1000}).is_error
    refused = call_in_process(tools, "rabi", {"qubits": ["Q0", "Q1", "Q2"], "drive_amp": [0.1]})
    assert text_of(refused).endswith("would have the lab play 360 waveform samples at each sweep point (qubits x "
                                     "pulses x samples per pulse), above the limit of 240 (option sample_limit)")
    assert len(layer.calls) == 1


def test_samples_are_counted_at_each_qubits_own_rate(tools, layer, monkeypatch):
    import orbel.app

    client = orbel.app.login()
    kept = client.query("Q1.waveform.SR")
    client.update("Q1.waveform.SR", 4e9)
    try:
        monkeypatch.setenv("ZUZAR_SAMPLE_LIMIT", "200")
        # 2 pulses of 30 ns at each point: 120 samples on Q0 at 2 GSa/s, 240 on Q1 at 4 GSa/s
        assert not call_in_process(tools, "rabi", {"qubits": ["Q0"], "drive_amp": [0.1] * 10}).is_error
        refused = call_in_process(tools, "rabi", {"qubits": ["Q1"], "drive_amp": [0.1] * 10})
        assert "would have the lab play 240 waveform samples at each sweep point" in text_of(refused)
    finally:
        client.update("Q1.waveform.SR", kept)


def test_drag_counts_the_whole_time_of_each_stored_r_gate(tools, layer):
    import orbel.app

    client = orbel.app.login()
    kept = client.query("gate.R.Q0.params.buffer")
    client.update("gate.R.Q0.params.buffer", 3e-8)  # what rabi writes
    try:
        # 40 ns of pulse and 30 ns of buffer: 140 samples a gate, three gates a block
        assert tools.drag(["Q0"], [0.0], N_repeat=4761, pulsePair=[1]) == "1001"
        with pytest.raises(ValueError) as raised:
            tools.drag(["Q0"], [0.0], N_repeat=4762, pulsePair=[1])
        assert str(raised.value).startswith("N_repeat: this call would have the lab play 2000040 waveform samples at "
                                            "each sweep point")
    finally:
        client.update("gate.R.Q0.params.buffer", kept)


@pytest.mark.parametrize("name, arguments, param", [
    ("rabi", {"width": True}, "width"),
    ("rabi", {"drive_amp": [0.1, True]}, "drive_amp.1"),
    ("spectrum", {"duration": False}, "duration"),
    ("drag", {"N_repeat": True}, "N_repeat"),
    ("drag", {"pulsePair": [True]}, "pulsePair.0"),
    ("s21", {"frequency_sample_num": True}, "frequency_sample_num"),
])
def test_booleans_are_not_numbers(tools, layer, name, arguments, param):
    result = call_in_process(tools, name, arguments)
    assert result.is_error
    assert text_of(result).startswith(f"Invalid arguments for tool {name}: {param}: ")
    assert layer.calls == []


@pytest.mark.parametrize("name, arguments, message", [
    ("rabi", {"width": True}, "width: a width must be a number, not True"),
    ("rabi", {"drive_amp": [False]}, "drive_amp[0]: an amplitude must be a number, not False"),
    ("drag", {"N_repeat": True}, "N_repeat: must be a whole number, not True"),
    ("drag", {"pulsePair": [True]}, "pulsePair[0]: a pulse-pair form must be 0 or 1, not True"),
    ("ramsey", {"scale": False}, "scale: must be a whole number, not False"),
])
def test_booleans_are_not_numbers_in_direct_calls(tools, layer, name, arguments, message):
    with pytest.raises(ValueError) as raised:
        getattr(tools, name)(**arguments)
    assert str(raised.value) == message
    assert layer.calls == []


def test_long_qubit_lists_are_refused_before_any_name_is_looked_up(tools, layer, monkeypatch):
    import orbel.app

    asked = []
    real_login = orbel.app.login

    def counting_login(*args, **kwargs):
        client = real_login(*args, **kwargs)
        query = client.query
        client.query = lambda key: (asked.append(key), query(key))[1]
        return client

    monkeypatch.setattr(orbel.app, "login", counting_login)
    for name, key in [("rabi", "qubits"), ("s21", "qubits_use"), ("opt_pipulse", "qubits")]:
        result = call_in_process(tools, name, {key: ["Q0"] * 700_000})
        assert text_of(result).startswith(f"Error executing tool {name}: ValueError: {key}: this call would build ")
    assert asked == [] and layer.calls == []
    # a call within the limit looks each name up once, and stops at the first one named twice
    refused = call_in_process(tools, "t1", {"qubits": ["Q0", "Q1", "Q0"] * 100})
    assert text_of(refused).endswith("qubits: 'Q0' is named twice; name each qubit once")
    assert sorted(k for k in asked if k.startswith("Q")) == ["Q0", "Q1"]


def test_refused_attacks_leave_memory_where_it_was(tools, layer):
    import resource

    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for name, arguments in [("rabi", {"qubits": ["Q0"], "drive_amp": [0.1], "width": 1.0}),
                            ("spectrum", {"duration": 1e-3}),
                            ("drag", {"qubits": ["Q0"], "lamb": [0.0], "N_repeat": 50_000})]:
        with pytest.raises(ValueError):
            getattr(tools, name)(**arguments)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 50 * 1024  # KiB
    assert layer.calls == []


def test_drag_repetitions_are_described_by_what_they_do(tools):
    described = tools.mcp.tools["drag"].input_schema["properties"]["N_repeat"]["description"]
    assert "block of three R pulses is played in a row" in described
    assert "sensitive" not in described


class _LoneSurrogateRepr:
    def __repr__(self):
        return "\ud800"

    def __float__(self):
        raise TypeError("not a number")


class _InterruptingNumber:
    def __float__(self):
        raise KeyboardInterrupt


# Hostile values in direct calls: the refusal Python would give, never a binding-layer error; an
# interrupt raised while a value is read passes through.
HOSTILE = [
    ("rabi", {"width": _LoneSurrogateRepr()}, ValueError, "width: a width must be a finite number, not \\ud800"),
    ("t1", {"delay": [_LoneSurrogateRepr()]}, ValueError, "delay[0]: a duration must be a finite number, not \\ud800"),
    ("t1", {"qubits": ["QQ" + "é" * 30]}, ValueError, "qubits: 'QQ" + "é" * 18 + "... is not an element of the chip"),
    ("rabi", {"width": _InterruptingNumber()}, KeyboardInterrupt, ""),
]


@pytest.mark.parametrize("name, arguments, error, message", HOSTILE, ids=[f"{r[0]}-{i}" for i, r in enumerate(HOSTILE)])
def test_hostile_values_get_the_error_python_would_give(tools, layer, name, arguments, error, message):
    with pytest.raises(error) as raised:
        getattr(tools, name)(**arguments)
    assert type(raised.value) is error and str(raised.value) == message
    assert layer.calls == []


# ---------------------------------------------------------------- a qubit named twice

# tool, arguments naming a qubit twice in one list, the list named in the refusal
TWICE = [
    ("s21", {"qubits_use": ["Q0", "Q0"]}, "qubits_use", "'Q0'"),
    ("rabi", {"qubits": ["Q1", "Q2", "Q1"]}, "qubits", "'Q1'"),
    ("ramsey", {"qubits": ["Q2", "Q2"]}, "qubits", "'Q2'"),
    ("t1", {"qubits": ["Q0", "Q3", "Q3"]}, "qubits", "'Q3'"),
    ("spectrum", {"qubits": ["Q5", "Q5"]}, "qubits", "'Q5'"),
    ("spectrum_2d", {"qubits": ["Q0", "Q0"]}, "qubits", "'Q0'"),
    ("s21vsflux", {"qubits_scan": ["Q1", "Q1"], "freq": [0.0], "read_bias": [0.0]}, "qubits_scan", "'Q1'"),
    ("s21vsflux", {"qubits_scan": ["Q1"], "qubits_read": ["Q0", "Q1", "Q0"], "freq": [0.0], "read_bias": [0.0]},
     "qubits_read", "'Q0'"),
    ("singleshot", {"qubits": ["Q4", "Q4"]}, "qubits", "'Q4'"),
    ("drag", {"qubits": ["Q0", "Q0"]}, "qubits", "'Q0'"),
    ("opt_pipulse", {"qubits": ["Q3", "Q3"]}, "qubits", "'Q3'"),
    ("powershift", {"qubits": ["Q2", "Q2"], "power": [0.1]}, "qubits", "'Q2'"),
    ("delta", {"qubits": ["Q1", "Q1"]}, "qubits", "'Q1'"),
]


@pytest.mark.parametrize("name, arguments, param, shown", TWICE, ids=[f"{r[0]}-{r[2]}" for r in TWICE])
def test_a_qubit_named_twice_is_refused_before_the_tool_function_runs(tools, layer, name, arguments, param, shown):
    result = call_in_process(tools, name, arguments)
    assert result.is_error
    assert text_of(result) == f"Error executing tool {name}: ValueError: {param}: {shown} is named twice; name each " \
                              "qubit once"
    assert layer.calls == []


def test_a_qubit_both_scanned_and_read_is_named_once_in_each_list(tools, layer):
    assert tools.s21vsflux(["Q0", "Q1"], ["Q1", "Q0"], [0.0], [0.0]) == "1001"
    assert layer.calls[0][1]["qubits_read"] == ["Q1", "Q0"]


# ---------------------------------------------------------------- DRAG's pulse-pair forms


@pytest.mark.parametrize("forms", [
    [np.int64(0), np.int64(1)],
    [np.uint8(1), np.int32(0)],
    [0.0, 1.0],
    [np.float64(1.0), np.float32(0.0)],
    [1, 0.0, np.int16(1)],
], ids=["numpy-int64", "numpy-small-ints", "floats", "numpy-floats", "mixed"])
def test_pulse_pair_forms_that_equal_0_or_1_are_taken_and_passed_unchanged(tools, layer, forms):
    assert tools.drag(["Q0"], [0.0], pulsePair=forms) == "1001"
    [(_, kwargs)] = layer.calls
    assert kwargs["pulsePair"] is forms


@pytest.mark.parametrize("forms, index, shown", [
    ([0, True], 1, "True"),
    ([np.True_], 0, "np.True_"),
    ([0, 0.5], 1, "0.5"),
    ([np.float64("nan")], 0, "np.float64(nan)"),
    ([np.int64(2)], 0, "np.int64(2)"),
    (["1"], 0, "'1'"),
    ([None], 0, "None"),
    ([1, [1]], 1, "[1]"),
])
def test_other_pulse_pair_forms_are_refused_naming_the_item(tools, layer, forms, index, shown):
    with pytest.raises(ValueError) as raised:
        tools.drag(["Q0"], [0.0], pulsePair=forms)
    assert str(raised.value) == f"pulsePair[{index}]: a pulse-pair form must be 0 or 1, not {shown}"
    assert layer.calls == []


def test_pulse_pair_forms_of_other_number_types_measure_like_0_and_1_on_the_lab(lab):
    from orbel.app import get_data_by_rid

    from velmorath.task.mcp import tools as real

    # with the test's own seed every call draws the same noise, so forms that measure alike
    # answer alike.  The reversed pair's points draw other shots than plain's: they agree only
    # within the shots' binomial spread (five standard deviations of a difference of two
    # 1024-shot estimates).  The two block forms measure further apart than that at one offset at
    # least (0.31, 0.28 and 0.25 apart, sd 0.02 each, over 100 seeds: the first 6.7 sd clear of
    # it), so a pair read the wrong way round is seen
    def populations(forms):
        rid = real.drag(["Q0"], [-3e-10, 0.0, 3e-10], N_repeat=3, pulsePair=forms)
        return np.asarray(get_data_by_rid(rid)["data"]["population"], dtype=float).reshape(2, 3, -1)

    plain = populations([0, 1])
    spread = 5 * np.sqrt(2 * 0.25 / 1024)
    assert np.abs(plain[0] - plain[1]).max() > spread  # the two block forms measure apart
    for forms in ([np.int64(0), np.float64(1.0)], [0.0, np.float32(1.0)]):
        np.testing.assert_allclose(populations(forms), plain, atol=0.02)
    np.testing.assert_allclose(populations([np.uint8(1), np.int16(0)]), plain[::-1], atol=spread)


# ---------------------------------------------------------------- limits and long answers


@pytest.mark.parametrize("variable, value", [("ZUZAR_MCP_WORK_LIMIT", "abc"), ("ZUZAR_WORK_LIMIT", "0"),
                                             ("ZUZAR_MCP_SAMPLE_LIMIT", "-5"), ("ZUZAR_SAMPLE_LIMIT", "2e6")])
def test_a_limit_setting_that_is_no_count_fails_the_call_naming_it(tools, layer, monkeypatch, variable, value):
    # the service refuses such a setting when it starts; one changed afterwards fails each call clearly
    monkeypatch.setenv(variable, value)
    option = "work_limit" if "WORK" in variable else "sample_limit"
    with pytest.raises(ValueError) as raised:
        tools.rabi(["Q0"], [0.1])
    upper = option.upper()
    assert str(raised.value) == (f"the option `{option}` (environment variable ZUZAR_MCP_{upper} or ZUZAR_{upper}, or "
                                 f"`{option}` in zuzar.ini) must be a whole number of at least 1, not {value!r}")
    assert layer.calls == []


def test_a_limit_setting_in_the_ini_file_is_read(tools, layer, monkeypatch, tmp_path):
    (tmp_path / "zuzar.ini").write_text("[mcp]\nwork_limit = 10\n", encoding="utf-8")
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", str(tmp_path / "zuzar.ini"))
    for variable in ("ZUZAR_MCP_WORK_LIMIT", "ZUZAR_WORK_LIMIT"):
        monkeypatch.delenv(variable, raising=False)
    assert tools.s21(["Q0"], frequency_sample_num=10) == "1001"
    with pytest.raises(ValueError, match="above the limit of 10 "):
        tools.s21(["Q0"], frequency_sample_num=11)


def test_a_long_list_of_bad_values_answers_a_short_error(tools, layer):
    result = call_in_process(tools, "rabi", {"drive_amp": ["x"] * 200_000})
    text = text_of(result)
    assert result.is_error and len(text) < 1000
    assert text.startswith("Invalid arguments for tool rabi: drive_amp.0: ")
    assert text.endswith("; and 199995 more (200000 in all)")
    assert layer.calls == []
