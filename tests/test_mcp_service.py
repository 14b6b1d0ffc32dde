"""The MCP service end to end: `velmorath mcp` (HTTP) and `python -m velmorath.task.mcp.tools`
(standard input/output) in their own processes, driven by the official MCP SDK's client, with
the records read back from the simulated measurement server.

Two labs:
- "fake lab": the real command line, MCP module, tool layer and measurement client over fake
  template modules that submit a small recipe holding the variables the tool layer set.  It
  checks the whole road independently of the experiment templates.
- "real lab": everything real, the templates included (skipped while they are incomplete).
"""
from __future__ import annotations

import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import anyio
import pytest
from mcp import Client, StdioServerParameters
from mcp_types.version import LATEST_HANDSHAKE_VERSION

import velmorath
from kelvamcp import wait_until_listening

pytestmark = pytest.mark.timeout(150)

ROOT = Path(__file__).resolve().parents[1]
WORKFLOWS = ROOT / "standins" / "workflows"
CALL_TIMEOUT = 60.0

TOOLS = ["info", "s21", "rabi", "ramsey", "t1", "spectrum", "spectrum_2d", "s21vsflux", "singleshot", "drag",
         "opt_pipulse", "powershift", "delta"]
TEMPLATES = ["S21_template", "allxy_drag", "opt_delta", "opt_pipulse", "rabi_in_group", "ramsey_template",
             "S21vsflux_scan", "singleshot_template", "spectrum_2d", "spectrum", "t1_1d", "powershift"]

# Every tool's parameters and defaults, as clients see them.
DEFAULTS = {
    "info": {"name": None},
    "s21": {"qubits_use": ["Q0", "Q1"], "frequency_start": -40000000.0, "frequency_end": 40000000.0,
            "frequency_sample_num": 101},
    "rabi": {"qubits": ["Q0", "Q1"], "drive_amp": [0.01, 0.1], "width": 3e-08},
    "ramsey": {"qubits": ["Q0", "Q2"], "delta": 20000000.0, "delay": 1e-05, "stage": 1, "scale": 15},
    "t1": {"qubits": ["Q0", "Q1"], "delay": [0, 0.0001]},
    "spectrum": {"qubits": ["Q0", "Q1"], "freq": [-100000000.0, 100000000.0], "drive_amp": 0.5, "duration": 1e-07,
                 "from_idle": True, "absolute": True, "signal": "population", "build_dependencies": False},
    "spectrum_2d": {"qubits": ["Q0", "Q1"], "drive_amp": 0.5, "duration": 1e-07,
                    "freq": [-100000000.0, 100000000.0], "bias": [-0.1, 0.1], "from_idle": False, "absolute": True},
    "s21vsflux": {"qubits_scan": ["Q0", "Q1"], "qubits_read": None, "freq": None, "read_bias": None},
    "singleshot": {"qubits": ["Q0", "Q1"], "stage": 1},
    "drag": {"qubits": ["Q0", "Q1"], "lamb": [-0.5, 0.5], "stage": 1, "N_repeat": 1, "pulsePair": [0, 1]},
    "opt_pipulse": {"qubits": ["Q0", "Q1"], "stage": 1},
    "powershift": {"qubits": ["Q0", "Q1"], "power": [-20, 0], "freq": [-100000000.0, 100000000.0]},
    "delta": {"qubits": ["Q0", "Q1"], "stage": 1},
}

# The fake lab: fake template modules served by a meta-path finder.  calibrate() submits a
# two-point recipe whose fixed item "params" holds, as JSON, the variables set since the last
# call; it prints (which must not reach standard output), fails for qubits ["Q5"], and raises
# when another calibrate() is running at the same time.  Every calibrate() adds its template and
# variables to "calibrations.log"; one with 77 sample points, or one that finds the file
# "hold-next" (which it removes), creates the file "holding" and waits until the file "release"
# exists.
FAKE_LAB = r'''
import importlib.abc, importlib.util, json, os, runpy, sys, threading, time, types

PACKAGE = "velmorath.task.orbel.templates"
_running = [0]
_guard = threading.Lock()


def circuit(params, point, ctx=None):
    return [(("Delay", 0.0), "Q0")]


class FakeTemplate(types.ModuleType):
    def __init__(self, name):
        super().__init__(name)
        object.__setattr__(self, "_set", [])

    def __setattr__(self, key, value):
        if not key.startswith("__"):
            self._set.append((key, value))
        object.__setattr__(self, key, value)

    def calibrate(self):
        from orbel.app import Recipe, submit
        short = self.__name__.rsplit(".", 1)[1]
        with _guard:
            _running[0] += 1
            overlapped = _running[0] > 1
        try:
            print("calibrate output of", short)
            time.sleep(0.05)
            if overlapped:
                raise RuntimeError("calibrate calls overlapped")
            params = list(self._set)
            self._set.clear()
            with open("calibrations.log", "a", encoding="utf-8") as log:
                log.write(json.dumps([short, params]) + "\n")
            hold_next = os.path.exists("hold-next")
            if hold_next:
                os.remove("hold-next")
            if ["sample_num", 77] in [list(p) for p in params] or hold_next:
                open("holding", "w").close()
                deadline = time.monotonic() + 60
                while not os.path.exists("release") and time.monotonic() < deadline:
                    time.sleep(0.02)
            if any(value == ["Q5"] for _, value in params):
                raise RuntimeError(short + " failed on purpose")
            rcp = Recipe(short, signal="iq_avg", shots=4)
            rcp.circuit = circuit
            rcp["params"] = json.dumps(params)
            rcp["point"] = [0, 1]
            task = submit(rcp.export(), block=True)
            task.bar(interval=1)
            print({"tid": task.tid})
            return task.result(), task.rid
        finally:
            with _guard:
                _running[0] -= 1


class FakeTemplates(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, fullname, path=None, target=None):
        if fullname.startswith(PACKAGE + "."):
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return FakeTemplate(spec.name)

    def exec_module(self, module):
        print(module.__name__.rsplit(".", 1)[1], 1)  # like the templates' "drag 1"


def main():
    import velmorath  # its finder goes to the head of sys.meta_path: ours must come before it

    sys.meta_path.insert(0, FakeTemplates())
    mode = sys.argv.pop(1)
    if mode == "stdio":
        runpy.run_module("velmorath.task.mcp.tools", run_name="__main__", alter_sys=True)
    else:
        from velmorath.cli import controller_main
        controller_main()
'''

SERVE_HTTP = "import sys; from velmorath.cli import controller_main; sys.argv[0] = 'velmorath'; controller_main()"


# ---------------------------------------------------------------- helpers


def child_env(data_dir: Path) -> dict[str, str]:
    """What a service process needs: this test run's build of velmorath first on the path (the
    folder holding the module file that this process imported), its own measurement-server data
    folder, and the workflow tree."""
    env = dict(os.environ)
    build = str(Path(velmorath.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    env["ORBEL_DATA_DIR"] = str(data_dir)
    env["ZUZAR_CODE"] = str(WORKFLOWS)
    env["PYTHONUNBUFFERED"] = "1"
    for name in ("ZUZAR_API", "ZUZAR_CONFIG_PATH"):
        env.pop(name, None)
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


def start_http(argv: list[str], cwd: Path, env: dict, log_name: str):
    """Starts an HTTP service on a free loopback port; answers (process, url, stdout file, stderr file)."""
    last = None
    for attempt in range(3):  # a port taken between probing and binding: try another
        port = free_port()
        out = cwd / f"{log_name}-{attempt}.out"
        err = cwd / f"{log_name}-{attempt}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            # a process group of its own, as a terminal gives a command: Ctrl+C goes to the group
            process = subprocess.Popen(
                [*argv, "mcp", "--host", "127.0.0.1", "--port", str(port)],
                cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=o, stderr=e, start_new_session=True,
            )
        try:
            wait_until_listening("127.0.0.1", port, timeout=60, alive=lambda: process.poll() is None)
            return process, f"http://127.0.0.1:{port}/mcp", out, err
        except (RuntimeError, TimeoutError) as exc:
            stop(process)
            last = f"{exc}\n{err.read_text(errors='replace')[-3000:]}"
    pytest.fail(f"the MCP service did not start: {last}")


def run_async(fn, *args, timeout=CALL_TIMEOUT):
    async def bounded():
        with anyio.fail_after(timeout):
            return await fn(*args)

    return anyio.run(bounded)


def call(url, name, arguments=None, timeout=CALL_TIMEOUT):
    async def go():
        async with Client(url) as client:
            return await client.call_tool(name, arguments or {})

    return run_async(go, timeout=timeout)


def call_listed(url, name, arguments=None, timeout=CALL_TIMEOUT):
    """`call` by a client that has listed the tools first, as clients do when they begin: one
    that has not asks for the list right after the answer, and a service that is stopping
    answers that only for a moment."""

    async def go():
        async with Client(url) as client:
            await client.list_tools()
            return await client.call_tool(name, arguments or {})

    return run_async(go, timeout=timeout)


def text_of(result) -> str:
    return "".join(block.text for block in result.content)


def record_of(monkeypatch, data_dir: Path, rid_text: str) -> dict:
    """The record as the measurement server's client reads it, from the service's data folder."""
    from orbel.app import get_data_by_rid

    monkeypatch.setenv("ORBEL_DATA_DIR", str(data_dir))
    return get_data_by_rid(rid_text)


def fake_params(record: dict) -> list:
    return [tuple(pair) for pair in json.loads(record["meta"]["other"]["params"])]


class RawStdioPeer:
    """The far end of a stdio service, speaking raw JSON-RPC lines and keeping every line that
    the service writes to its standard output and standard error."""

    def __init__(self, process: subprocess.Popen):
        self.process = process
        self.lines: queue.Queue = queue.Queue()
        self.answers: dict = {}  # answers read while waiting for another, by request id
        self.wire: list[bytes] = []
        self.said: list[str] = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self._errors = threading.Thread(target=self._read_errors, daemon=True)
        self._errors.start()

    def _read(self):
        for line in self.process.stdout:
            self.wire.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def _read_errors(self):
        for line in self.process.stderr:
            self.said.append(line.decode(errors="replace"))

    def stderr(self) -> str:
        """Standard error, whole once the service has ended."""
        if self.process.poll() is not None:
            self._errors.join(timeout=CALL_TIMEOUT)
        return "".join(self.said)

    def response(self, request_id) -> dict:
        """The answer to `request_id`.  Calls waiting together may be answered in either order,
        so an answer to another request read on the way is kept for when it is asked for."""
        while request_id not in self.answers:
            line = self.lines.get(timeout=CALL_TIMEOUT)
            assert line is not None, "the service closed its standard output"
            message = json.loads(line)
            if "result" in message or "error" in message:
                self.answers[message.get("id")] = message
        return self.answers.pop(request_id)

    def send(self, message: dict):
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def request(self, method: str, params: dict) -> dict:
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params})
        return self.response(self.next_id)

    def handshake(self) -> dict:
        answer = self.request(
            "initialize",
            {"protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {}, "clientInfo": {"name": "raw", "version": "0"}},
        )
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def call(self, name: str, arguments: dict) -> dict:
        return self.request("tools/call", {"name": name, "arguments": arguments})["result"]

    def finish(self) -> tuple[int, str]:
        """Closes standard input (which ends the service); answers its exit status and standard error."""
        self.process.stdin.close()
        status = self.process.wait(timeout=CALL_TIMEOUT)
        return status, self.stderr()


def start_stdio(argv: list[str], cwd: Path, env: dict) -> RawStdioPeer:
    env = dict(env)
    env.pop("PYTHONUNBUFFERED", None)  # buffered output is the harder case for the wire
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    return RawStdioPeer(process)


def close_stdio(peer: RawStdioPeer):
    stop(peer.process)
    for stream in (peer.process.stdin, peer.process.stdout, peer.process.stderr):
        if not stream.closed:
            stream.close()


def assert_only_protocol(wire: list[bytes]):
    for line in b"".join(wire).decode().splitlines():
        assert json.loads(line).get("jsonrpc") == "2.0", line


# ---------------------------------------------------------------- the fake lab over HTTP


@pytest.fixture(scope="module")
def fake_lab(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fake-lab")
    (folder / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    data = folder / "orbel-data"
    env = dict(child_env(data), ZUZAR_MCP_ALLOWED_ORIGINS="http://lab-pc:3000")
    argv = [sys.executable, "-c", "import fake_lab; fake_lab.main()", "http"]
    process, url, out, err = start_http(argv, folder, env, "fake-http")
    try:
        yield {"url": url, "data": data, "dir": folder, "env": env, "out": out, "err": err}
    finally:
        stop(process)


def test_tools_are_listed_with_their_parameters_defaults_and_descriptions(fake_lab):
    async def listing():
        async with Client(fake_lab["url"]) as client:
            return (await client.list_tools()).tools

    tools = run_async(listing)
    assert [t.name for t in tools] == TOOLS
    for tool in tools:
        props = tool.input_schema["properties"]
        assert {p: s.get("default") for p, s in props.items()} == DEFAULTS[tool.name], tool.name
        assert tool.description and all(s.get("description") for s in props.values()), tool.name
        assert tool.input_schema.get("required", []) == (["name"] if tool.name == "info" else [])
    schema = {t.name: t.input_schema["properties"] for t in tools}
    assert schema["s21"]["qubits_use"]["items"] == {"type": "string"}
    assert schema["s21"]["frequency_sample_num"]["type"] == "integer"
    assert schema["ramsey"]["delta"]["type"] == "number"
    assert schema["spectrum"]["from_idle"]["type"] == "boolean"


def test_info_greets(fake_lab):
    result = call(fake_lab["url"], "info", {"name": "Ada"})
    assert (text_of(result), result.is_error) == ("Hello, Ada", False)


# The service runs with --host 127.0.0.1 and the option allowed_origins http://lab-pc:3000.
PAGE_ORIGINS = [("http://lab-pc:3000", 200), ("http://127.9.9.9", 200), ("https://localhost", 200),
                ("https://[::1]:3000", 200), ("http://lab-pc:3001", 403), ("http://evil.example", 403)]


@pytest.mark.parametrize("origin, status", PAGE_ORIGINS, ids=[o for o, _ in PAGE_ORIGINS])
def test_pages_are_served_from_loopback_and_listed_origins_only(fake_lab, origin, status):
    import httpx

    body = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {},
                       "clientInfo": {"name": "page", "version": "0"}}}
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json", "Origin": origin}
    response = httpx.post(fake_lab["url"], json=body, headers=headers, timeout=CALL_TIMEOUT)
    assert response.status_code == status, response.text


# tool, what the template receives from a call without arguments (in order)
RECEIVED = {
    "s21": [("qubits_use", ["Q0", "Q1"]), ("frequency_start", -40000000.0), ("frequency_end", 40000000.0),
            ("sample_num", 101)],
    "rabi": [("qubits", ["Q0", "Q1"]), ("drive_amp", [0.01, 0.1]), ("width", 3e-08)],
    "ramsey": [("qubits", ["Q0", "Q2"]), ("stage", 1), ("delta", 20000000.0), ("delay", 1e-05), ("scale", 15)],
    "t1": [("qubits", ["Q0", "Q1"]), ("delay", [0, 0.0001])],
    "spectrum": [("qubits", ["Q0", "Q1"]), ("freq", [-1e8, 1e8]), ("drive_amp", 0.5), ("duration", 1e-07),
                 ("from_idle", True), ("absolute", True), ("signal", "population"), ("build_dependencies", False)],
    "spectrum_2d": [("qubits", ["Q0", "Q1"]), ("drive_amp", 0.5), ("duration", 1e-07), ("freq", [-1e8, 1e8]),
                    ("bias", [-0.1, 0.1]), ("from_idle", False), ("absolute", True)],
    "s21vsflux": [("qubits", ["Q0", "Q1"]), ("qubits_read", ["Q0", "Q1"]), ("qubits_scan", ["Q0", "Q1"]),
                  ("freq", None), ("read_bias", None)],
    "singleshot": [("qubits", ["Q0", "Q1"]), ("stage", 1)],
    "drag": [("qubits", ["Q0", "Q1"]), ("stage", 1), ("N_repeat", 1), ("pulsePair", [0, 1]), ("lamb", [-0.5, 0.5])],
    "opt_pipulse": [("qubits", ["Q0", "Q1"]), ("stage", 1)],
    "powershift": [("qubits", ["Q0", "Q1"]), ("power", [-20, 0]), ("freq", [-1e8, 1e8])],
    "delta": [("qubits", ["Q0", "Q1"]), ("stage", 1)],
}
TEMPLATE_OF = dict(zip(["s21", "drag", "delta", "opt_pipulse", "rabi", "ramsey", "s21vsflux", "singleshot",
                        "spectrum_2d", "spectrum", "t1", "powershift"], TEMPLATES))


@pytest.mark.parametrize("tool", list(RECEIVED))
def test_each_tool_answers_a_record_id_that_reads_back(fake_lab, monkeypatch, tool):
    result = call(fake_lab["url"], tool)
    assert not result.is_error, text_of(result)
    record = record_of(monkeypatch, fake_lab["data"], text_of(result))
    assert str(record["rid"]) == text_of(result)
    assert record["name"] == TEMPLATE_OF[tool]
    assert fake_params(record) == RECEIVED[tool]


def test_a_failing_template_answers_an_error_and_the_service_goes_on(fake_lab, monkeypatch):
    failed = call(fake_lab["url"], "s21", {"qubits_use": ["Q5"]})
    assert failed.is_error
    assert text_of(failed) == "Error executing tool s21: RuntimeError: S21_template failed on purpose"
    after = call(fake_lab["url"], "s21", {"qubits_use": ["Q3"], "frequency_sample_num": 3})
    assert not after.is_error
    assert fake_params(record_of(monkeypatch, fake_lab["data"], text_of(after)))[0] == ("qubits_use", ["Q3"])
    assert text_of(call(fake_lab["url"], "info", {"name": "still here"})) == "Hello, still here"


def test_concurrent_calls_run_one_at_a_time_and_every_record_is_intact(fake_lab, monkeypatch):
    # Same and different templates at once; the fake calibrate() raises if another one runs.
    requests = [("s21", {"qubits_use": [f"Q{i}"], "frequency_sample_num": i + 1}) for i in range(4)]
    requests += [("t1", {"qubits": [f"Q{i}"], "delay": [0.0, i * 1e-6]}) for i in range(4)]
    requests += [("drag", {"qubits": ["Q4"], "N_repeat": 5}), ("info", {"name": "x"})]
    answers = [None] * len(requests)

    async def burst():
        async with Client(fake_lab["url"]) as client:

            async def one(i, name, arguments):
                answers[i] = await client.call_tool(name, arguments)

            async with anyio.create_task_group() as tg:
                for i, (name, arguments) in enumerate(requests):
                    tg.start_soon(one, i, name, arguments)

    run_async(burst)
    rids = set()
    for (name, arguments), result in zip(requests, answers):
        assert not result.is_error, text_of(result)
        if name == "info":
            continue
        rids.add(text_of(result))
        got = dict(fake_params(record_of(monkeypatch, fake_lab["data"], text_of(result))))
        sent = {"frequency_sample_num": "sample_num"}
        for key, value in arguments.items():
            assert got[sent.get(key, key)] == value, (name, arguments, got)
    assert len(rids) == len(requests) - 1


def test_an_experiment_cancelled_while_waiting_for_another_never_runs_and_the_service_goes_on(
        fake_lab, monkeypatch):
    folder = fake_lab["dir"]
    holding, release, log = folder / "holding", folder / "release", folder / "calibrations.log"
    answers = {}

    async def scenario():
        async with Client(fake_lab["url"]) as client:

            async def held():
                answers["s21"] = await client.call_tool("s21", {"qubits_use": ["Q0"], "frequency_sample_num": 77})

            async with anyio.create_task_group() as tg:
                tg.start_soon(held)
                while not holding.exists():
                    await anyio.sleep(0.02)
                async with anyio.create_task_group() as queued:
                    # t1 has a worker thread of its own and waits there for the running s21
                    queued.start_soon(client.call_tool, "t1", {"qubits": ["Q2"], "delay": [0.0, 7e-06]})
                    await anyio.sleep(0.5)
                    queued.cancel_scope.cancel()
                answers["info"] = await client.call_tool("info", {"name": "still here"})
                await anyio.sleep(0.5)  # the cancellation reaches the waiting call before the lock is free
                release.touch()
            # t1 calls run one at a time: had the cancelled one run, it would run before this one
            answers["t1"] = await client.call_tool("t1", {"qubits": ["Q2"], "delay": [0.0, 8e-06]})

    try:
        run_async(scenario)
    finally:
        release.touch()
    assert text_of(answers["info"]) == "Hello, still here"
    for name in ("s21", "t1"):
        assert not answers[name].is_error, text_of(answers[name])
    assert dict(fake_params(record_of(monkeypatch, fake_lab["data"], text_of(answers["s21"]))))["sample_num"] == 77
    # nothing of the cancelled call reached a template: the next t1 submits only its own variables
    assert fake_params(record_of(monkeypatch, fake_lab["data"], text_of(answers["t1"]))) == [
        ("qubits", ["Q2"]), ("delay", [0.0, 8e-06])]
    calibrated = [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines()]
    assert [p for _, p in calibrated if ["delay", [0.0, 7e-06]] in p] == []


def test_http_standard_output_carries_start_up_lines_but_nothing_from_tool_calls(fake_lab):
    assert not call(fake_lab["url"], "singleshot").is_error
    out = fake_lab["out"].read_text()
    lines = out.splitlines()
    assert lines[0] == "Starting MCP service..."
    assert lines[1:13] == [f"{name} 1" for name in TEMPLATES]
    assert "calibrate output" not in out and "tid" not in out


# ---------------------------------------------------------------- the fake lab over stdio


def test_stdio_service_speaks_only_protocol_on_standard_output(fake_lab, tmp_path, monkeypatch):
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    data = tmp_path / "orbel-data"
    peer = start_stdio([sys.executable, "-c", "import fake_lab; fake_lab.main()", "stdio"], tmp_path, child_env(data))
    try:
        assert peer.handshake()["result"]["serverInfo"]["name"] == "velmorath"
        listed = peer.request("tools/list", {})["result"]["tools"]
        assert [t["name"] for t in listed] == TOOLS
        ok = peer.call("s21", {"frequency_sample_num": 7})
        failed = peer.call("t1", {"qubits": ["Q5"]})
        greeting = peer.call("info", {"name": "Ada"})
        status, stderr = peer.finish()
    finally:
        close_stdio(peer)
    assert status == 0
    assert_only_protocol(peer.wire)
    assert failed["isError"] and "t1_1d failed on purpose" in failed["content"][0]["text"]
    assert greeting["content"] == [{"type": "text", "text": "Hello, Ada"}]
    record = record_of(monkeypatch, data, ok["content"][0]["text"])
    assert ("sample_num", 7) in fake_params(record)
    # the templates' import-time lines went to standard error
    assert all(f"{name} 1" in stderr for name in TEMPLATES)
    assert "启动MCP服务..." in (tmp_path / "mcp_server.log").read_text(encoding="utf-8")
    # where the records go, before anything loads
    assert stderr.splitlines()[0] == f"velmorath: records are stored in the data folder {data.resolve()} (ORBEL_DATA_DIR)"


# What a service says on standard error at the first and the second Ctrl+C during a call of s21.
STOPPING = "velmorath: stopping once s21 has answered; Ctrl+C again stops at once"
ABANDONED = "velmorath: stopped at once while s21 was running; its answer is lost"
# What it says once no call runs and its clients are still being served: after the calls under way
# have answered, or at the first signal.  (The limit's seconds are counted down: not matched.)
CLIENTS = "stopping once the clients being served have closed their sessions or been quiet for 5 s, at most"
SECOND = {signal.SIGINT: "Ctrl+C again stops at once", signal.SIGTERM: "a second signal stops at once",
          signal.SIGHUP: "a second signal stops at once"}
NAMED = {signal.SIGINT: "", signal.SIGTERM: "SIGTERM: ", signal.SIGHUP: "SIGHUP: "}
STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}


def waiting_line(prefix: str, signum: int = signal.SIGINT) -> re.Pattern:
    """The line that says what the stop still waits for, after `prefix` ("the calls have
    answered; " or the signal's name)."""
    return re.compile(re.escape(f"velmorath: {prefix}{CLIENTS} ") + r"\d+" + re.escape(f" s; {SECOND[signum]}"))


ANSWERED = waiting_line("the calls have answered; ")


def lines_match(lines: list[str], expected: list) -> bool:
    """Whether `lines` are `expected`, each a text or a pattern to match in full."""
    return len(lines) == len(expected) and all(
        e.fullmatch(line) if isinstance(e, re.Pattern) else e == line for line, e in zip(lines, expected))
# What every service says at start-up, before the folder.
DATA_FOLDER = "velmorath: records are stored in the data folder "


def said_on_stopping(stderr: str) -> list[str]:
    """The service's own lines on standard error after its start-up line."""
    return [line for line in stderr.splitlines() if line.startswith("velmorath:") and not line.startswith(DATA_FOLDER)]


def wait_for(condition, what: str, process: subprocess.Popen):
    """Waits until `condition()` holds; fails at once if the service ended first."""
    deadline = time.monotonic() + CALL_TIMEOUT
    while not condition():
        assert process.poll() is None, f"the service ended before {what}"
        assert time.monotonic() < deadline, f"no {what} within {CALL_TIMEOUT} s"
        time.sleep(0.02)


def stored_records(data: Path) -> int:
    import sqlite3

    with sqlite3.connect(data / "orbel.sqlite3") as db:
        return db.execute("SELECT count(*) FROM records").fetchone()[0]


@pytest.mark.parametrize("road", ["http", "stdio"])
@pytest.mark.parametrize("interrupts", [1, 2], ids=["once", "twice"])
def test_ctrl_c_to_the_process_group_during_a_call(tmp_path, monkeypatch, road, interrupts):
    # Once: the call under way finishes, its caller gets the record id, then the service ends with
    # status 130.  Twice: the service ends at once, saying in one line whose answer is lost.
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    data = tmp_path / "orbel-data"
    argv = [sys.executable, "-c", "import fake_lab; fake_lab.main()"]
    answer = {}
    if road == "http":
        process, url, _, err = start_http([*argv, "http"], tmp_path, child_env(data), "interrupted")

        def said() -> str:
            return err.read_text(errors="replace")

        def ask():  # the fake s21 with 77 points holds until the file "release" exists
            try:
                answer["text"] = text_of(call_listed(url, "s21", {"frequency_sample_num": 77}))
            except BaseException as exc:  # the connection dropped (twice)
                answer["error"] = exc

        caller = threading.Thread(target=ask)
        caller.start()
    else:
        peer = start_stdio([*argv, "stdio"], tmp_path, child_env(data))
        process, said = peer.process, peer.stderr
        peer.handshake()
        peer.send({"jsonrpc": "2.0", "id": 77, "method": "tools/call",
                   "params": {"name": "s21", "arguments": {"frequency_sample_num": 77}}})
    try:
        wait_for((tmp_path / "holding").exists, "running call", process)
        os.killpg(process.pid, signal.SIGINT)
        wait_for(lambda: STOPPING in said(), "line saying that the service stops", process)
        if interrupts == 2:
            os.killpg(process.pid, signal.SIGINT)
        else:
            (tmp_path / "release").touch()
            if road == "stdio":
                answer["text"] = peer.response(77)["result"]["content"][0]["text"]
        status = process.wait(timeout=CALL_TIMEOUT)
        if road == "http":
            caller.join(CALL_TIMEOUT)
    finally:
        (tmp_path / "release").touch()
        if road == "http":
            stop(process)
        else:
            close_stdio(peer)
    stderr = said()
    assert status == 130
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    ours = said_on_stopping(stderr)
    if interrupts == 1:
        # and once s21 has answered, what the service still waits for: its client
        assert lines_match(ours, [STOPPING, ANSWERED]), ours
        record = record_of(monkeypatch, data, answer["text"])
        assert ("sample_num", 77) in fake_params(record)
        if road == "stdio":
            assert_only_protocol(peer.wire)
    else:
        assert ours == [STOPPING, ABANDONED]
        assert "text" not in answer
        assert stored_records(data) == 0


# ---------------------------------------------------------------- stopping, as the README's clients see it

README = ROOT / "README.md"
# The README's clients, each in a process of its own, as a newcomer runs them: the first
# calibration's `measure()` over HTTP, and the stdio example.  Each prints one line of JSON: the
# id of the record it read back, or the error the client raised.
README_CLIENT = r"""
import json, re, sys
readme, road, target, tool, arguments = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], json.loads(sys.argv[5])
sections = re.split(r"^## ", open(readme, encoding="utf-8").read(), flags=re.M)

def blocks(heading):
    section = [s for s in sections if s.split("\n", 1)[0].strip() == heading][0]
    return re.findall(r"^```python\n(.*?)^```", section, flags=re.M | re.S)

namespace = {}
try:
    if road == "http":
        exec(compile(blocks("A first calibration")[0].replace("http://127.0.0.1:8008/mcp", target), "README.md",
                     "exec"), namespace)
        record = namespace["measure"](tool, **arguments)
    else:
        # the service is started as the README says, by a launcher given in `target`
        launcher = json.loads(target)
        block = blocks("Using the MCP service")[2]
        written = 'command=".venv/bin/python", args=["-m", "velmorath.task.mcp.tools"],'
        assert written in block
        block = block.replace(written, f"command={launcher['command']!r}, args={launcher['args']!r}, "
                                       f"cwd={launcher['cwd']!r},")
        block = block.replace("env={", "env={" + f"'PYTHONPATH': {launcher['path']!r}, **{launcher['extra']!r}, ")
        block = block[:block.index("\n", block.index("record = get_data_by_rid(rid)"))]  # the fake lab's record
        exec(compile(block, "README.md", "exec"), namespace)
        record = namespace["record"]
    print(json.dumps({"rid": str(record["rid"])}), flush=True)
except BaseException as exc:
    print(json.dumps({"error": repr(exc)}), flush=True)
"""

# Set by scripts/sanitize.sh; a server started by the SDK's stdio client gets none of them unless given.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "VELMORATH_BUILD_DIR")

NOT_RUN = "Error executing tool {}: RuntimeError: the call was not run: the service is stopping"


def readme_client(road: str, target: str, tool: str, arguments: dict, cwd: Path, env: dict) -> subprocess.Popen:
    (cwd / "readme_client.py").write_text(README_CLIENT, encoding="utf-8")
    return subprocess.Popen([sys.executable, str(cwd / "readme_client.py"), str(README), road, target, tool,
                             json.dumps(arguments)], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=open(cwd / f"client-{road}.err", "wb"))


def client_answer(client: subprocess.Popen, timeout: float = CALL_TIMEOUT * 2) -> dict:
    out, _ = client.communicate(timeout=timeout)
    lines = out.decode(errors="replace").splitlines()
    assert lines, "the client said nothing"
    return json.loads(lines[-1])


def children(pid: int, marker: bytes) -> list[int]:
    """The process ids of the children of `pid` whose command line holds `marker`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            status = (entry / "status").read_text()
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if f"\nPPid:\t{pid}\n" in status and marker in command:
            found.append(int(entry.name))
    return found


class BusyMachine:
    """A few processes that keep the processors busy, as a loaded machine has them."""

    def __init__(self, count: int = 3):
        self.count = count

    def __enter__(self):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.kill()
            process.wait(timeout=30)


def pinned_call(url: str, name: str, arguments: dict | None = None):
    """A call by a client of the SDK's newer protocol that asks nothing before (no session)."""

    async def go():
        async with Client(url, mode="2026-07-28") as client:
            return await client.call_tool(name, arguments or {})

    return run_async(go)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("road", ["http", "stdio"])
def test_the_readme_clients_get_their_answer_from_a_stopping_service(tmp_path, monkeypatch, road, signum):
    # The README's own clients, no tool list asked first, the machine loaded: the call under way
    # answers (the SDK's client then asks for the tool list, on a new request, and gets it), a new
    # client meanwhile is refused at once, and the service ends as the signal says.  Over HTTP
    # the signal goes to the service's process group, as a terminal sends it (SIGHUP: the
    # terminal closed); over stdio to the service alone, as a client that stops its server does.
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    data = tmp_path / "orbel-data"
    env = child_env(data)
    launcher = [sys.executable, "-c", "import fake_lab; fake_lab.main()"]
    with BusyMachine():
        if road == "http":
            service, url, _, err = start_http([*launcher, "http"], tmp_path, env, "stopped")
            client = readme_client("http", url, "s21", {"frequency_sample_num": 77}, tmp_path, env)
            said = lambda: err.read_text(errors="replace")  # noqa: E731
        else:
            (tmp_path / "hold-next").touch()
            target = json.dumps({"command": sys.executable, "args": [*launcher[1:], "stdio"], "cwd": str(tmp_path),
                                 "path": env["PYTHONPATH"],
                                 # the SDK starts its server with a few variables only: pass on
                                 # those of a sanitizer run, without which the extension cannot load
                                 "extra": {name: env[name] for name in SANITIZER_VARIABLES if name in env}})
            client = readme_client("stdio", target, "s21", {}, tmp_path, env)
            said = lambda: (tmp_path / "client-stdio.err").read_text(errors="replace")  # noqa: E731
        try:
            wait_for((tmp_path / "holding").exists, "running call", client)
            if road == "http":
                os.killpg(service.pid, signum)
            else:
                service_pids = children(client.pid, b"fake_lab")
                assert len(service_pids) == 1
                os.kill(service_pids[0], signum)
            stopping = f"velmorath: {NAMED[signum]}stopping once s21 has answered; {SECOND[signum]}"
            wait_for(lambda: stopping in said(), "line saying that the service stops", client)
            if road == "http":
                # while the call runs on: a new client is told at once (503: kelvamcp's tests), not
                # left waiting for the end, and a call that comes without a session is not run
                with pytest.raises(BaseException) as refused:
                    call(url, "info", {"name": "late"})
                assert refused.type is not TimeoutError
                late = pinned_call(url, "t1")
                assert (late.is_error, text_of(late)) == (True, NOT_RUN.format("t1"))
            (tmp_path / "release").touch()
            answer = client_answer(client)
            if road == "http":
                status = service.wait(timeout=CALL_TIMEOUT)
        finally:
            (tmp_path / "release").touch()
            if client.poll() is None:
                client.kill()
            if road == "http":
                stop(service)
    assert "error" not in answer, answer
    record = record_of(monkeypatch, data, answer["rid"])
    params = fake_params(record)
    assert ("sample_num", 77 if road == "http" else 41) in params
    assert ("qubits_use", ["Q0", "Q1"] if road == "http" else ["Q1"]) in params
    stderr = said()
    assert lines_match(said_on_stopping(stderr), [stopping, waiting_line("the calls have answered; ", signum)]), stderr
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    if road == "http":
        assert status == STATUS[signum]
        assert [json.loads(line)[0] for line in (tmp_path / "calibrations.log").read_text().splitlines()] == [
            "S21_template"]


# Lists the tools again and again until a request fails; then says why.
ASKING_CLIENT = """
import sys, anyio
from mcp import Client

async def main():
    async with Client(sys.argv[1], mode=sys.argv[2]) as client:
        while True:
            await client.list_tools()
            print("listed", flush=True)
            await anyio.sleep(0.2)

try:
    anyio.run(main)
except BaseException as exc:
    print("failed", repr(exc), flush=True)
"""


@pytest.mark.parametrize("mode", ["legacy", "auto"])
def test_a_client_that_keeps_asking_cannot_hold_a_stopping_service(tmp_path, mode):
    # A client that lists the tools again and again, in a session (legacy) or without one (the
    # SDK's newer protocol): it is answered after Ctrl+C, and the service ends all the same; the
    # client's requests fail only then, because the service has gone.  No call runs: the service
    # says that it waits for its clients, at most 10 s.
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    (tmp_path / "asking.py").write_text(ASKING_CLIENT, encoding="utf-8")
    service, url, _, err = start_http([sys.executable, "-c", "import fake_lab; fake_lab.main()", "http"], tmp_path,
                                      child_env(tmp_path / "orbel-data"), "asked")
    asking = subprocess.Popen([sys.executable, str(tmp_path / "asking.py"), url, mode], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert asking.stdout.readline().decode().strip() == "listed"
        os.killpg(service.pid, signal.SIGINT)
        status = service.wait(timeout=CALL_TIMEOUT * 2)
        after, _ = asking.communicate(timeout=CALL_TIMEOUT)
    finally:
        stop(service)
        if asking.poll() is None:
            asking.kill()
            asking.wait(timeout=CALL_TIMEOUT)
    assert status == 130
    lines = after.decode(errors="replace").splitlines()
    assert lines.count("listed") >= 1 and lines[:-1] == ["listed"] * (len(lines) - 1), lines[-3:]
    assert lines[-1].startswith("failed") and any(
        kind in lines[-1] for kind in ("ReadError", "ConnectError", "RemoteProtocolError")), lines[-1]
    stderr = err.read_text(errors="replace")
    assert lines_match(said_on_stopping(stderr), [waiting_line("")]) and "Traceback" not in stderr, stderr


def test_calls_that_will_not_run_answer_at_once_and_are_not_named_on_stdio(tmp_path, monkeypatch):
    # s21 runs; t1, asked before Ctrl+C, waits for it; a call written just before Ctrl+C and one
    # written after answer that they were not run, while s21 still runs; the line names s21 only.
    # The service reads on: its client's tool list is answered, and it ends once input closes.
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    data = tmp_path / "orbel-data"
    peer = start_stdio([sys.executable, "-c", "import fake_lab; fake_lab.main()", "stdio"], tmp_path,
                       child_env(data))
    process = peer.process
    try:
        peer.handshake()
        peer.send({"jsonrpc": "2.0", "id": 77, "method": "tools/call",
                   "params": {"name": "s21", "arguments": {"frequency_sample_num": 77}}})
        wait_for((tmp_path / "holding").exists, "running call", process)
        peer.send({"jsonrpc": "2.0", "id": 78, "method": "tools/call", "params": {"name": "t1", "arguments": {}}})
        peer.send({"jsonrpc": "2.0", "id": 79, "method": "tools/call", "params": {"name": "rabi", "arguments": {}}})
        process.send_signal(signal.SIGINT)
        wait_for(lambda: STOPPING in peer.stderr(), "line saying that the service stops", process)
        peer.send({"jsonrpc": "2.0", "id": 80, "method": "tools/call", "params": {"name": "ramsey", "arguments": {}}})
        not_run = {i: peer.response(i)["result"] for i in (78, 79, 80)}
        assert not (tmp_path / "release").exists()  # s21 still runs
        (tmp_path / "release").touch()
        answer = peer.response(77)["result"]
        listed = peer.request("tools/list", {})["result"]["tools"]
        status, stderr = peer.finish()
    finally:
        (tmp_path / "release").touch()
        close_stdio(peer)
    assert {i: (r.get("isError"), r["content"][0]["text"]) for i, r in not_run.items()} == {
        78: (True, NOT_RUN.format("t1")), 79: (True, NOT_RUN.format("rabi")), 80: (True, NOT_RUN.format("ramsey"))}
    assert ("sample_num", 77) in fake_params(record_of(monkeypatch, data, answer["content"][0]["text"]))
    assert [t["name"] for t in listed] == TOOLS
    assert status == 130
    assert lines_match(said_on_stopping(stderr), [STOPPING, ANSWERED]), stderr
    assert_only_protocol(peer.wire)
    assert [json.loads(line)[0] for line in (tmp_path / "calibrations.log").read_text().splitlines()] == [
        "S21_template"]


# ---------------------------------------------------------------- the real lab


@pytest.fixture(scope="module")
def real_env(tmp_path_factory):
    folder = tmp_path_factory.mktemp("real-lab")
    env = child_env(folder / "orbel-data")
    return folder, env


@pytest.fixture(scope="module")
def real_lab(real_env):
    folder, env = real_env
    process, url, out, err = start_http([sys.executable, "-c", SERVE_HTTP], folder, env, "real-http")
    try:
        yield {"url": url, "data": folder / "orbel-data", "out": out, "err": err}
    finally:
        stop(process)


def test_s21_with_its_defaults_answers_a_record_that_reads_back(real_lab, monkeypatch):
    result = call(real_lab["url"], "s21", {})
    assert not result.is_error, text_of(result)
    record = record_of(monkeypatch, real_lab["data"], text_of(result))
    assert str(record["rid"]) == text_of(result)
    freq = list(record["meta"]["axis"]["freq"]["def"])
    assert len(freq) == 101 and (freq[0], freq[50], freq[-1]) == (-40000000.0, 0.0, 40000000.0)
    assert tuple(record["meta"]["other"]["qubits_read"]) == ("Q0", "Q1")
    assert len(record["data"]["iq_avg"]) == 101


# tool, small arguments, the swept axes and signal kind its record carries
REAL_CALLS = [
    ("s21", {"frequency_sample_num": 5}, ["freq"], "iq_avg"),
    ("rabi", {}, ["drive_amp"], "iq_avg"),
    ("ramsey", {"delay": 2e-07, "scale": 2}, ["delay"], "population"),
    ("t1", {}, ["delay"], "population"),
    ("spectrum", {}, ["freq"], "population"),
    ("spectrum_2d", {}, ["bias", "freq"], "iq_avg"),
    ("s21vsflux", {"freq": [-1e6, 1e6], "read_bias": [0.0, 0.1]}, ["read_bias", "freq"], "iq_avg"),
    ("singleshot", {}, ["bitstring"], "iq"),
    ("drag", {}, ["pulsePair", "lamb"], "population"),
    ("opt_pipulse", {}, ["N_list", "amp"], "population"),
    ("powershift", {"power": [0.1, 0.2], "freq": [-1e6, 1e6]}, ["power", "freq"], "iq_avg"),
    ("delta", {}, ["N_list", "amp"], "population"),
]


def described_tools() -> dict:
    """What "tools.yaml" tells clients about each tool (the file of the build under test)."""
    from importlib import resources

    from kelvamcp import load_descriptions

    return load_descriptions(resources.files("velmorath.task.mcp") / "tools.yaml").tools


@pytest.mark.parametrize("tool, arguments, axes, signal", REAL_CALLS, ids=[row[0] for row in REAL_CALLS])
def test_every_experiment_tool_answers_a_readable_record(real_lab, monkeypatch, tool, arguments, axes, signal):
    result = call(real_lab["url"], tool, arguments)
    assert not result.is_error, text_of(result)
    record = record_of(monkeypatch, real_lab["data"], text_of(result))
    assert list(record["meta"]["axis"]) == axes
    assert signal in record["data"]
    # A client learns from the description what the record holds: its signal kind, shot count and
    # swept axes (in the record's order) must be the ones the experiment really records.
    described = described_tools()[tool]
    everything = " ".join([described.description, *described.parameters.values()])
    assert f'"{signal}"' in everything
    assert f"{record['meta']['shots']} shots" in described.description
    where = [described.description.find(f'"{axis}"') for axis in axes]
    assert -1 not in where and where == sorted(where), (tool, axes, described.description)


def test_ramsey_description_counts_the_points_of_its_default_sweep(real_lab, monkeypatch):
    result = call(real_lab["url"], "ramsey", {})
    assert not result.is_error, text_of(result)
    points = len(record_of(monkeypatch, real_lab["data"], text_of(result))["meta"]["axis"]["delay"]["def"])
    assert f"{points} with the defaults" in described_tools()["ramsey"].parameters["scale"]


REFUSED_RABI = [
    ({"qubits": ["M0"]}, "qubits: 'M0' is not a qubit of the chip"),
    ({"qubits": ["Q0"], "drive_amp": [1e300]},
     "drive_amp[0]: an amplitude must be a number from -1 to 1 (a fraction of full scale), not 1e+300"),
    ({"qubits": ["Q0"], "drive_amp": [0.1], "width": 1.0},
     "width: this call would have the lab play 4000000000 waveform samples"),
]


@pytest.mark.parametrize("arguments, message", REFUSED_RABI, ids=["readout-line", "amplitude", "width"])
def test_a_refused_rabi_writes_nothing_to_the_chip(real_lab, monkeypatch, arguments, message):
    from orbel.app import login

    monkeypatch.setenv("ORBEL_DATA_DIR", str(real_lab["data"]))
    keys = ["gate.R.M0", "gate.R.Q0"]
    before = {key: login().query(key) for key in keys}
    result = call(real_lab["url"], "rabi", arguments)
    assert result.is_error and message in text_of(result), text_of(result)
    assert {key: login().query(key) for key in keys} == before
    assert before["gate.R.M0"] is None


def test_a_failing_experiment_answers_an_error_and_the_service_goes_on(real_lab):
    # An empty qubit list reaches the circuit builder, which fails on the measurement side.
    failed = call(real_lab["url"], "s21", {"qubits_use": []})
    assert failed.is_error and text_of(failed).startswith("Error executing tool s21: ")
    after = call(real_lab["url"], "s21", {"frequency_sample_num": 3})
    assert not after.is_error, text_of(after)


def test_concurrent_experiments_keep_every_record_intact(real_lab, monkeypatch):
    requests = [{"qubits_use": [q], "frequency_sample_num": n} for q, n in [("Q0", 3), ("Q1", 4), ("Q2", 5), ("Q3", 6)]]
    answers = [None] * len(requests)

    async def burst():
        async with Client(real_lab["url"]) as client:

            async def one(i, arguments):
                answers[i] = await client.call_tool("s21", arguments)

            async with anyio.create_task_group() as tg:
                for i, arguments in enumerate(requests):
                    tg.start_soon(one, i, arguments)

    run_async(burst)
    for arguments, result in zip(requests, answers):
        assert not result.is_error, text_of(result)
        record = record_of(monkeypatch, real_lab["data"], text_of(result))
        assert tuple(record["meta"]["other"]["qubits"]) == tuple(arguments["qubits_use"])
        assert len(record["meta"]["axis"]["freq"]["def"]) == arguments["frequency_sample_num"]


def test_stdio_service_with_the_real_templates(real_env, tmp_path, monkeypatch):
    _, env = real_env
    data = tmp_path / "orbel-data"
    env = dict(env, ORBEL_DATA_DIR=str(data))
    peer = start_stdio([sys.executable, "-m", "velmorath.task.mcp.tools"], tmp_path, env)
    try:
        peer.handshake()
        answer = peer.call("s21", {"frequency_sample_num": 5})
        status, stderr = peer.finish()
    finally:
        close_stdio(peer)
    assert status == 0
    assert_only_protocol(peer.wire)
    assert not answer.get("isError"), answer
    record = record_of(monkeypatch, data, answer["content"][0]["text"])
    assert len(record["meta"]["axis"]["freq"]["def"]) == 5
    for line in ("drag 1", "pipulse 1", "delta 1"):
        assert line in stderr.splitlines()


def test_sdk_stdio_client_reaches_the_real_service(real_env, tmp_path, monkeypatch):
    _, env = real_env
    data = tmp_path / "orbel-data"
    params = StdioServerParameters(command=sys.executable, args=["-m", "velmorath.task.mcp.tools"], cwd=str(tmp_path),
                                   env=dict(env, ORBEL_DATA_DIR=str(data)))

    async def go():
        async with Client(params) as client:
            names = [t.name for t in (await client.list_tools()).tools]
            return names, await client.call_tool("t1", {"delay": [0.0, 1e-6, 2e-6]})

    names, result = run_async(go)
    assert names == TOOLS
    assert not result.is_error, text_of(result)
    assert list(record_of(monkeypatch, data, text_of(result))["meta"]["axis"]["delay"]["def"]) == [0.0, 1e-6, 2e-6]


# ---------------------------------------------------------------- limits that admit ordinary work

# One representative of each tool family at the sizes the limits exist to admit, kept cheap: a
# few points each, but the per-point size (qubits, pulse lengths, repetitions) of the ordinary
# calls that the service once refused.
SIX = [f"Q{n}" for n in range(6)]
ORDINARY_ON_THE_LAB = [
    # the workflow front-end's default spectroscopy pulse: 40 us
    ("spectrum", {"qubits": ["Q0"], "freq": [-2e6, 0.0, 2e6], "duration": 40e-6, "absolute": False}),
    ("spectrum_2d", {"qubits": ["Q0"], "freq": [-1e6, 1e6], "bias": [0.0, 0.01], "duration": 2e-6,
                     "absolute": False, "from_idle": True}),
    ("rabi", {"qubits": SIX, "drive_amp": [0.1, 0.2], "width": 1e-6}),
    ("drag", {"qubits": SIX, "lamb": [-0.1, 0.1], "N_repeat": 20}),
    ("s21vsflux", {"qubits_scan": SIX, "freq": [-1e6, 1e6], "read_bias": [0.0, 0.1]}),
]


@pytest.mark.parametrize("tool, arguments", ORDINARY_ON_THE_LAB, ids=[row[0] for row in ORDINARY_ON_THE_LAB])
def test_ordinary_calls_run_through_the_lab(real_lab, monkeypatch, tool, arguments):
    result = call(real_lab["url"], tool, arguments, timeout=120)
    assert not result.is_error, text_of(result)
    record = record_of(monkeypatch, real_lab["data"], text_of(result))
    assert "noise_reason" not in record["meta"]


def test_a_point_the_service_admits_at_its_sample_bound_runs_on_the_lab(real_lab, monkeypatch):
    # two pulses of 100 us on two qubits: 800,000 samples at each point
    result = call(real_lab["url"], "rabi", {"qubits": ["Q0", "Q1"], "drive_amp": [0.1, 0.2], "width": 1e-4},
                  timeout=120)
    assert not result.is_error, text_of(result)
    record = record_of(monkeypatch, real_lab["data"], text_of(result))
    assert list(record["meta"]["axis"]["drive_amp"]["def"]) == [0.1, 0.2]


def test_a_qubit_named_twice_is_refused_by_the_service(real_lab):
    result = call(real_lab["url"], "s21", {"qubits_use": ["Q0", "Q0"], "frequency_sample_num": 3})
    assert result.is_error
    assert text_of(result) == ("Error executing tool s21: ValueError: qubits_use: 'Q0' is named twice; name each "
                               "qubit once")


# ---------------------------------------------------------------- start-up and end of the service

STDIO = [sys.executable, "-m", "velmorath.task.mcp.tools"]
HTTP = [sys.executable, "-c", SERVE_HTTP, "mcp", "--host", "127.0.0.1", "--port"]


def no_settings_env(tmp_path: Path) -> dict:
    """A service's environment without any ZUZAR_ setting and without a settings file."""
    env = {k: v for k, v in child_env(tmp_path / "orbel-data").items() if not k.startswith("ZUZAR_")}
    env["HOME"] = str(tmp_path)
    return env


@pytest.mark.parametrize("road", ["http", "stdio"])
@pytest.mark.parametrize("variable, value, option", [
    ("ZUZAR_MCP_WORK_LIMIT", "abc", "work_limit"),
    ("ZUZAR_SAMPLE_LIMIT", "0", "sample_limit"),
])
def test_a_limit_setting_that_is_no_count_stops_the_service_at_start(tmp_path, road, variable, value, option):
    env = dict(child_env(tmp_path / "orbel-data"), **{variable: value})
    argv = STDIO if road == "stdio" else [*HTTP, str(free_port())]
    out = subprocess.run(argv, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=CALL_TIMEOUT)
    upper = option.upper()
    assert out.returncode == 1
    assert out.stderr.splitlines() == [
        f"velmorath: the option `{option}` (environment variable ZUZAR_MCP_{upper} or ZUZAR_{upper}, or `{option}` in "
        f"zuzar.ini) must be a whole number of at least 1, not {value!r}"]
    assert out.stdout == ("" if road == "stdio" else "Starting MCP service...\n")


def test_the_stdio_service_without_the_workflow_tree_says_which_option_to_set(tmp_path):
    out = subprocess.run(STDIO, cwd=tmp_path, env=no_settings_env(tmp_path), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=CALL_TIMEOUT)
    assert out.returncode == 1
    assert out.stdout == ""
    assert out.stderr.splitlines()[-1] == (
        "velmorath: the workflow tree (package 'utils') is not on the module search path; set the option `code` "
        "(environment variable ZUZAR_CODE, or `code` in zuzar.ini) to the folder that holds it")
    assert "Traceback" not in out.stderr


# A workflow tree whose package `utils` says when it starts loading, then loads slowly and, like
# some code in the import system does, swallows an interrupt that reaches it meanwhile.
SLOW_UTILS = """
import os, pathlib, time
real = pathlib.Path(os.environ["REAL_UTILS"])
__path__.append(str(real))
pathlib.Path(os.environ["LOADING_MARK"]).touch()
try:
    time.sleep(3)
except KeyboardInterrupt:
    pass
exec(compile((real / "__init__.py").read_text(), str(real / "__init__.py"), "exec"))
"""


@pytest.mark.parametrize("road", ["http", "stdio"])
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_while_the_service_loads_ends_it_once_loaded(tmp_path, road, signum, status):
    tree = tmp_path / "tree"
    (tree / "utils").mkdir(parents=True)
    (tree / "utils" / "__init__.py").write_text(SLOW_UTILS)
    mark = tmp_path / "loading"
    env = dict(child_env(tmp_path / "orbel-data"), ZUZAR_CODE=str(tree), REAL_UTILS=str(WORKFLOWS / "utils"),
               LOADING_MARK=str(mark))
    argv = STDIO if road == "stdio" else [*HTTP, str(free_port())]
    process = subprocess.Popen(argv, cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        wait_for(mark.exists, "the workflow tree's loading", process)
        os.killpg(process.pid, signum)
        out, err = process.communicate(timeout=CALL_TIMEOUT)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
    assert process.returncode == status, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err, err
    assert "serving" not in err and "Uvicorn running" not in out + err  # it never served


def lab_workers(pid: int) -> list[int]:
    """The process ids of the simulated lab's worker processes that service `pid` started."""
    return children(pid, b"orbel.lab.pool")


def running(pid: int) -> bool:
    try:
        return "\nState:\tZ" not in Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False


def start_real(road: str, tmp_path: Path):
    """A service over the real lab in a process group of its own; answers (process, how to call a
    tool and get the answer's text, how to read its standard error, how to close it)."""
    env = child_env(tmp_path / "data")
    if road == "http":
        process, url, _, err = start_http([sys.executable, "-c", SERVE_HTTP], tmp_path, env, "real")
        return (process, lambda name, arguments: text_of(call_listed(url, name, arguments)),
                lambda: err.read_text(errors="replace"), lambda: stop(process))
    peer = start_stdio(STDIO, tmp_path, env)
    peer.handshake()
    return (peer.process, lambda name, arguments: peer.call(name, arguments)["content"][0]["text"], peer.stderr,
            lambda: close_stdio(peer))


@pytest.mark.parametrize("when", ["quiet", "just-answered"])
@pytest.mark.parametrize("road", ["http", "stdio"])
def test_ctrl_c_ends_an_idle_service_and_its_lab_workers_with_it(tmp_path, road, when):
    # s21 with its defaults runs on the lab's worker processes, which stay for later calls; Ctrl+C
    # reaches them too, as a terminal sends it to the whole process group.  With its clients
    # quiet, the service ends without a word; right after an answer (its client may still ask,
    # over stdio the client keeps its session open) it says what it waits for.
    process, ask, said, close = start_real(road, tmp_path)
    try:
        assert ask("s21", {}).isdigit()
        workers = lab_workers(process.pid)
        assert workers
        if when == "quiet":
            time.sleep(5.5)  # the clients' quiet time, from the answer on
        os.killpg(process.pid, signal.SIGINT)
        status = process.wait(timeout=CALL_TIMEOUT)
    finally:
        close()
    stderr = said()
    assert status == 130
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    ours = said_on_stopping(stderr)
    assert lines_match(ours, [] if when == "quiet" else [waiting_line("")]), ours
    wait_for(lambda: not any(running(pid) for pid in workers), "end of the lab's workers", subprocess.Popen(["true"]))


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("road", ["http", "stdio"])
def test_a_signal_during_a_call_on_the_lab_workers_answers_it_then_ends(tmp_path, monkeypatch, road, signum):
    # A sweep long enough to be under way on the lab's workers when Ctrl+C, SIGTERM or SIGHUP (a
    # closed terminal) comes to the process group (on a fast machine it may have ended: the answer
    # and the end are the same either way).  The workers leave them to the service and finish
    # their points.
    process, ask, said, close = start_real(road, tmp_path)
    amplitudes = [0.01 + 0.4 * k / 2000 for k in range(2000)]
    answer = {}
    caller = threading.Thread(target=lambda: answer.setdefault("rid", ask("rabi", {"qubits": ["Q0", "Q1"],
                                                                                    "drive_amp": amplitudes})))
    try:
        caller.start()
        wait_for(lambda: lab_workers(process.pid), "lab workers", process)
        os.killpg(process.pid, signum)
        caller.join(CALL_TIMEOUT)
        if road == "stdio":
            process.stdin.close()  # the client is done
        status = process.wait(timeout=CALL_TIMEOUT)
    finally:
        close()
    stderr = said()
    assert status == STATUS[signum]
    assert "Traceback" not in stderr and "KeyboardInterrupt" not in stderr, stderr
    assert "running the points here" not in stderr, stderr
    record = record_of(monkeypatch, tmp_path / "data", answer["rid"])
    assert len(record["meta"]["axis"]["drive_amp"]["def"]) == 2000


@pytest.mark.timeout(900)
def test_the_readme_measure_gets_a_long_spectrum_when_ctrl_c_comes_on_a_loaded_machine(tmp_path, monkeypatch):
    # The issue's own case: the first calibration's `measure()` runs a six-qubit spectrum on the
    # lab's workers, the machine is loaded, and Ctrl+C comes to the process group while it runs.
    env = child_env(tmp_path / "data")
    process, url, _, err = start_http([sys.executable, "-c", SERVE_HTTP], tmp_path, env, "real")
    points = [-5e6 + 1e4 * k for k in range(1001)]
    try:
        with BusyMachine():
            client = readme_client("http", url, "spectrum", {"qubits": SIX, "freq": points, "duration": 2e-6,
                                                             "absolute": False}, tmp_path, env)
            wait_for(lambda: lab_workers(process.pid), "lab workers", client)
            os.killpg(process.pid, signal.SIGINT)
            answer = client_answer(client, timeout=600)
            status = process.wait(timeout=CALL_TIMEOUT)
    finally:
        if client.poll() is None:
            client.kill()
        stop(process)
    assert "error" not in answer, answer
    record = record_of(monkeypatch, tmp_path / "data", answer["rid"])
    assert len(record["meta"]["axis"]["freq"]["def"]) == 1001
    assert status == 130
    stderr = err.read_text(errors="replace")
    assert "Traceback" not in stderr and "running the points here" not in stderr, stderr


def test_a_refusal_is_one_line_on_standard_error(real_lab):
    # (a fault of the service itself keeps its traceback: tools_test.py)
    before = len(real_lab["err"].read_text(errors="replace"))
    refused = call(real_lab["url"], "s21", {"qubits_use": ["q0"], "frequency_sample_num": 3})
    assert refused.is_error
    assert text_of(refused) == "Error executing tool s21: ValueError: qubits_use: 'q0' is not an element of the chip"
    said = real_lab["err"].read_text(errors="replace")[before:]
    assert [line for line in said.splitlines() if not line.startswith("INFO:")] == [
        "tool 's21' refused the call: qubits_use: 'q0' is not an element of the chip"]


def test_the_start_up_line_names_the_url_clients_use(fake_lab):
    said = fake_lab["err"].read_text(errors="replace")
    assert f"Uvicorn running on {fake_lab['url']} (Press CTRL+C to quit)" in said
    # and, before anything loads, where the records go
    data = fake_lab["data"].resolve()
    assert said.splitlines()[0] == f"velmorath: records are stored in the data folder {data} (ORBEL_DATA_DIR)"


def test_with_the_default_host_the_start_up_line_names_a_url_that_answers(tmp_path):
    # `velmorath mcp` without --host serves every interface; its start-up line names the address
    # that reaches it from this machine, and a client that uses it is answered.
    (tmp_path / "fake_lab.py").write_text(FAKE_LAB, encoding="utf-8")
    port = free_port()
    err = tmp_path / "default-host.err"
    with open(err, "wb") as e:
        process = subprocess.Popen([sys.executable, "-c", "import fake_lab; fake_lab.main()", "http", "mcp", "--port",
                                    str(port)], cwd=tmp_path, env=child_env(tmp_path / "orbel-data"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e,
                                   start_new_session=True)
    try:
        wait_until_listening("127.0.0.1", port, timeout=60, alive=lambda: process.poll() is None)
        wait_for(lambda: "Uvicorn running on" in err.read_text(errors="replace"), "start-up line", process)
        named = re.search(r"Uvicorn running on (\S+) ", err.read_text(errors="replace")).group(1)
        assert named == f"http://127.0.0.1:{port}/mcp"
        assert text_of(call(named, "info", {"name": "lab"})) == "Hello, lab"
    finally:
        stop(process)
