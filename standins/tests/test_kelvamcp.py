"""kelvamcp: tools registered on YAMLMCP, listed and called by the MCP SDK's
own client over standard input/output and streamable HTTP, in a subprocess."""

from __future__ import annotations

import inspect
import json
import logging
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import anyio
import pytest
from mcp import Client, StdioServerParameters
from mcp.shared.exceptions import MCPError
from mcp_types.version import LATEST_HANDSHAKE_VERSION

import kelvamcp
from kelvamcp import DescriptionError, YAMLMCP, parse_descriptions, wait_until_listening

pytestmark = pytest.mark.timeout(60)

STANDINS = Path(__file__).resolve().parents[1]
CALL_TIMEOUT = 20.0

TOOLS_YAML = """\
name: kelva-test
instructions: Test service.
tools:
  describe:
    description: Echo the arguments with their types.
    parameters:
      qubits: Names of the qubits.
      start: Start frequency in Hz.
  fail: Raise with the given message.
  scale:
    description: Multiply by a factor (not a Python function).
    parameters:
      value: The value to scale.
"""

# The served module: run as `python server.py stdio|http [host port path]`.
SERVER_SCRIPT = r'''
import inspect, json, os, sys, threading
from pathlib import Path
from kelvamcp import YAMLMCP

# A line printed before serving and still in sys.stdout's buffer when serving
# starts (standard output is a pipe): it must not reach the wire.
print("import-time line")

mcp = YAMLMCP(yaml_path=Path(__file__).with_name("tools.yaml"),
              allowed_origins=os.environ.get("KELVA_TEST_ORIGINS", "").split())

QUBITS = ["Q0", "Q1"]

def describe(qubits: list[str] = QUBITS, start: float = -40000000.0, points: int = 101,
             absolute: bool = True, read: list[float] | None = None, label: str = "x") -> str:
    return json.dumps({
        "qubits": qubits, "start": start, "points": points, "absolute": absolute,
        "read": read, "label": label,
        "types": [type(v).__name__ for v in (start, points, absolute)],
        "default_object": qubits is QUBITS,
    })

def fail(message: str):
    raise RuntimeError(message)

def noisy(text: str) -> str:
    print("tool print to stdout", text)
    print("tool print to stderr", text, file=sys.stderr)
    sys.stdout.flush()
    os.write(1, b"raw write to descriptor 1\n")
    return "quiet " + text

_released = threading.Event()

def hold(seconds: float = 5.0) -> str:
    return "released" if _released.wait(seconds) else "timed out"

def release() -> str:
    _released.set()
    return "ok"

class Compiled:
    """Stands for a compiled function: callable, with a signature, no __code__."""
    def __init__(self):
        self.__name__ = "scale"
        self.__qualname__ = "scale"
        self.__doc__ = None
        self.__module__ = "compiled"
        self.__globals__ = {}
        P = inspect.Parameter
        self.__signature__ = inspect.Signature(
            [P("value", P.POSITIONAL_OR_KEYWORD, annotation=float),
             P("factor", P.POSITIONAL_OR_KEYWORD, annotation=int, default=2)],
            return_annotation=str)
    def __call__(self, value, factor=2):
        return repr(value * factor)

for fn in (describe, fail, noisy, hold, release, Compiled()):
    assert mcp.tool(fn) is fn

if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "stdout-is-stderr":
        # what a caller does to keep its own prints off the wire
        sys.stdout = sys.stderr
    if sys.argv[1] == "stdio":
        mcp.run(transport="stdio")
    else:
        timeout = os.environ.get("KELVA_TEST_REQUEST_TIMEOUT")
        mcp.run(transport="http", show_banner=False, host=sys.argv[2], port=int(sys.argv[3]), path=sys.argv[4],
                **({"request_timeout": float(timeout)} if timeout else {}))
'''

ITEMS_STR = {"items": {"type": "string"}, "type": "array"}
EXPECTED_SCHEMAS = {
    "describe": {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "qubits": {"default": ["Q0", "Q1"], "description": "Names of the qubits.", "title": "Qubits", **ITEMS_STR},
            "start": {"default": -40000000.0, "description": "Start frequency in Hz.", "title": "Start", "type": "number"},
            "points": {"default": 101, "title": "Points", "type": "integer"},
            "absolute": {"default": True, "title": "Absolute", "type": "boolean"},
            "read": {
                "anyOf": [{"items": {"type": "number"}, "type": "array"}, {"type": "null"}],
                "default": None,
                "title": "Read",
            },
            "label": {"default": "x", "title": "Label", "type": "string"},
        },
    },
    "fail": {
        "type": "object",
        "additionalProperties": False,
        "properties": {"message": {"title": "Message", "type": "string"}},
        "required": ["message"],
    },
    "scale": {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "value": {"description": "The value to scale.", "title": "Value", "type": "number"},
            "factor": {"default": 2, "title": "Factor", "type": "integer"},
        },
        "required": ["value"],
    },
}
EXPECTED_DESCRIPTIONS = {
    "describe": "Echo the arguments with their types.",
    "fail": "Raise with the given message.",
    "noisy": "",
    "hold": "",
    "release": "",
    "scale": "Multiply by a factor (not a Python function).",
}


# ---------------------------------------------------------------- helpers


def run_async(fn, *args):
    async def bounded():
        with anyio.fail_after(CALL_TIMEOUT):
            return await fn(*args)

    return anyio.run(bounded)


def text_of(result) -> str:
    return "".join(block.text for block in result.content)


def child_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(STANDINS), env.get("PYTHONPATH")]))
    return env


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


@pytest.fixture(scope="module")
def service_dir(tmp_path_factory) -> Path:
    folder = tmp_path_factory.mktemp("kelvamcp")
    (folder / "tools.yaml").write_text(TOOLS_YAML, encoding="utf-8")
    (folder / "server.py").write_text(SERVER_SCRIPT, encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def http_url(service_dir):
    """One HTTP service for the module, bound to loopback on a free port."""
    last_error = None
    for _ in range(3):  # a port taken between probing and binding: try another
        port = free_port()
        process = subprocess.Popen(
            [sys.executable, str(service_dir / "server.py"), "http", "127.0.0.1", str(port), "/svc"],
            cwd=service_dir,
            env=child_env(),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
        )
        try:
            wait_until_listening("127.0.0.1", port, timeout=15, alive=lambda: process.poll() is None)
        except (RuntimeError, TimeoutError) as exc:
            last_error = exc
            stop(process)
            continue
        try:
            yield f"http://127.0.0.1:{port}/svc"
        finally:
            stop(process)
        return
    pytest.fail(f"the HTTP service did not start: {last_error}")


@pytest.fixture(params=["stdio", "http"])
def target(request, service_dir):
    """What the SDK's Client connects to: a subprocess over stdio, or the HTTP URL."""
    if request.param == "stdio":
        return StdioServerParameters(
            command=sys.executable,
            args=[str(service_dir / "server.py"), "stdio"],
            cwd=str(service_dir),
            env={"PYTHONPATH": child_env()["PYTHONPATH"]},
        )
    return request.getfixturevalue("http_url")


# ---------------------------------------------------------------- over the wire


@pytest.mark.parametrize("mode", ["legacy", "auto"])
def test_client_lists_tools_with_schemas_and_descriptions(target, mode):
    async def listing():
        async with Client(target, mode=mode) as client:
            return (await client.list_tools()).tools

    tools = run_async(listing)
    assert [t.name for t in tools] == ["describe", "fail", "noisy", "hold", "release", "scale"]
    assert {t.name: t.description for t in tools} == EXPECTED_DESCRIPTIONS
    for tool in tools:
        if tool.name in EXPECTED_SCHEMAS:
            assert tool.input_schema == EXPECTED_SCHEMAS[tool.name], tool.name


CALLS = [
    # tool, arguments, expected answer (text, or a dict for describe's JSON), is_error
    (
        "describe",
        {},
        {
            "qubits": ["Q0", "Q1"], "start": -40000000.0, "points": 101, "absolute": True, "read": None,
            "label": "x", "types": ["float", "int", "bool"], "default_object": True,
        },
        False,
    ),
    (
        "describe",
        {"qubits": ["Q3"], "start": 5, "points": 7, "absolute": False, "read": [1, 2.5], "label": "y"},
        {
            "qubits": ["Q3"], "start": 5.0, "points": 7, "absolute": False, "read": [1.0, 2.5],
            "label": "y", "types": ["float", "int", "bool"], "default_object": False,
        },
        False,
    ),
    ("scale", {"value": 1.5}, "3.0", False),
    ("scale", {"value": 1.5, "factor": 3}, "4.5", False),
    ("fail", {"message": "lost the qubit"}, "Error executing tool fail: RuntimeError: lost the qubit", True),
    ("scale", {"value": 2.0}, "4.0", False),  # the service goes on after an error
]


def test_client_calls_tools_and_errors_do_not_stop_the_service(target):
    async def calls():
        answers = []
        async with Client(target) as client:
            for name, arguments, _, _ in CALLS:
                answers.append(await client.call_tool(name, arguments))
        return answers

    for (name, arguments, expected, is_error), result in zip(CALLS, run_async(calls)):
        text = text_of(result)
        got = json.loads(text) if isinstance(expected, dict) else text
        assert (got, result.is_error) == (expected, is_error), (name, arguments)


@pytest.mark.parametrize(
    "name, arguments, message",
    [
        ("describe", {"points": 1.5}, "points: Input should be a valid integer"),
        ("describe", {"qubits": "Q0"}, "qubits: Input should be a valid list"),
        ("describe", {"unknown": 1}, "unknown: Extra inputs are not permitted"),
        ("scale", {}, "value: Field required"),
        # true and false are not numbers, though lax validation would read them as 1 and 0
        ("describe", {"start": True}, "start: Value error, a boolean is not a number"),
        ("describe", {"points": False}, "points: Value error, a boolean is not a number"),
        ("describe", {"read": [1.0, True]}, "Value error, a boolean is not a number"),
        ("scale", {"value": True}, "value: Value error, a boolean is not a number"),
    ],
)
def test_bad_arguments_answer_an_error_naming_the_parameter(http_url, name, arguments, message):
    async def call():
        async with Client(http_url) as client:
            return await client.call_tool(name, arguments)

    result = run_async(call)
    assert result.is_error
    assert text_of(result).startswith(f"Invalid arguments for tool {name}: ")
    assert message in text_of(result)


@pytest.mark.parametrize("arguments, first, count", [
    ({"values": ["x"] * 200_000}, "values.0: Input should be a valid number", 200_000),
    ({"values": [1.0, "x", 2.0, True] * 3}, "values.1: Input should be a valid number", 6),
    ({f"extra_{'k' * 300}_{n}": 1 for n in range(8)}, f"extra_{'k' * 114}...: Extra inputs are not permitted", 8),
])
def test_many_invalid_values_answer_the_first_few_and_their_count(yaml_file, arguments, first, count):
    mcp = YAMLMCP(yaml_path=yaml_file)

    def total(values: list[float] = [0.0]) -> str:
        return str(sum(values))

    mcp.tool(total)
    text = text_of(in_process(mcp, "total", arguments))
    assert text.startswith(f"Invalid arguments for tool total: {first}")
    reasons = text.split(": ", 1)[1].split("; ")
    assert len(reasons) == 6 and len(text) < 2000
    assert reasons[-1] == f"and {count - 5} more ({count} in all)"


def test_unknown_tool_is_a_protocol_error(http_url):
    async def call():
        async with Client(http_url) as client:
            try:
                await client.call_tool("no_such_tool", {})
            except MCPError as exc:
                return exc, await client.call_tool("scale", {"value": 1.0})
        return None, None

    error, after = run_async(call)
    assert isinstance(error, MCPError) and error.message == "Unknown tool: no_such_tool"
    assert text_of(after) == "2.0"


def test_blocking_tool_leaves_the_service_answering(http_url):
    # `hold` blocks its thread until `release` is called in another request:
    # that only finishes if the event loop keeps serving during a tool call.
    async def overlapping():
        answers = {}
        async with Client(http_url) as client:

            async def call(name, arguments):
                answers[name] = text_of(await client.call_tool(name, arguments))

            async with anyio.create_task_group() as tg:
                tg.start_soon(call, "hold", {"seconds": 10.0})
                await anyio.sleep(0.2)
                tg.start_soon(call, "release", {})
        return answers

    assert run_async(overlapping) == {"hold": "released", "release": "ok"}


class RawStdioPeer:
    """The far end of a stdio server, speaking raw JSON-RPC lines, keeping
    every line that the server writes to its standard output."""

    def __init__(self, process: subprocess.Popen):
        self.process = process
        self.lines: queue.Queue = queue.Queue()
        self.wire: list[bytes] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.wire.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def send(self, message: dict) -> None:
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()

    def response(self, request_id: int) -> dict:
        while True:
            line = self.lines.get(timeout=CALL_TIMEOUT)
            assert line is not None, "the server closed its standard output"
            message = json.loads(line)  # every line on the wire is JSON
            if message.get("id") == request_id:
                return message


@pytest.mark.parametrize("variant", [[], ["stdout-is-stderr"]], ids=["plain", "sys.stdout-replaced"])
def test_stdio_wire_carries_only_protocol_messages(service_dir, variant):
    # Raw JSON-RPC so that every byte the server writes to standard output
    # can be checked; the tool prints to sys.stdout, to sys.stderr and below
    # Python to descriptor 1, and the script prints a line before serving.
    env = child_env()
    env.pop("PYTHONUNBUFFERED", None)  # the pre-serving line stays buffered
    process = subprocess.Popen(
        [sys.executable, str(service_dir / "server.py"), "stdio", *variant],
        cwd=service_dir,
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        peer = RawStdioPeer(process)
        peer.send(
            {
                "jsonrpc": "2.0", "id": 1, "method": "initialize",
                "params": {
                    "protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {},
                    "clientInfo": {"name": "raw", "version": "0"},
                },
            }
        )
        assert peer.response(1)["result"]["serverInfo"]["name"] == "kelva-test"
        peer.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        peer.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "noisy", "arguments": {"text": "hi"}}})
        assert peer.response(2)["result"]["content"] == [{"type": "text", "text": "quiet hi"}]
        peer.send({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "fail", "arguments": {"message": "m"}}})
        assert peer.response(3)["result"]["isError"] is True
        process.stdin.close()  # end of input ends the service
        assert process.wait(timeout=CALL_TIMEOUT) == 0
        stderr = process.stderr.read().decode(errors="replace")
    finally:
        stop(process)
        for stream in (process.stdin, process.stdout, process.stderr):
            if not stream.closed:
                stream.close()
    wire = b"".join(peer.wire).decode()
    assert all(json.loads(line).get("jsonrpc") == "2.0" for line in wire.splitlines())
    for stray in ("import-time line", "tool print to stdout hi", "tool print to stderr hi", "raw write to descriptor 1"):
        assert stray in stderr
        assert stray not in wire


def test_stdio_answers_every_request_received_before_input_ends(service_dir):
    # Everything is piped at once and input closes at once: the calls are still running when the
    # end of input arrives, and each must be answered before the service exits.
    process = subprocess.Popen(
        [sys.executable, str(service_dir / "server.py"), "stdio"], cwd=service_dir, env=child_env(),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
    )
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {},
                    "clientInfo": {"name": "raw", "version": "0"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "hold", "arguments": {"seconds": 0.3}}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "hold", "arguments": {"seconds": 0.3}}},
        {"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "scale", "arguments": {"value": 2}}},
    ]
    try:
        out, _ = process.communicate(b"".join(json.dumps(m).encode() + b"\n" for m in lines), timeout=CALL_TIMEOUT)
    finally:
        stop(process)
    assert process.returncode == 0
    # (a line printed before serving may lead, where output is unbuffered)
    answers = {m["id"]: m for m in map(json.loads, out.decode().splitlines()[-4:])}
    assert sorted(answers) == [1, 2, 3, 4]
    assert [answers[i]["result"]["content"][0]["text"] for i in (2, 3, 4)] == ["timed out", "timed out", "4.0"]


@pytest.fixture(scope="module", params=["127.0.0.1", "127.0.0.2"])
def guarded_url(service_dir, request):
    """An HTTP service with one extra allowed origin, on 127.0.0.1 (for which the SDK would add
    checks of its own) and on another loopback address (for which it would not): one rule for both."""
    host = request.param
    port = free_port()
    env = {**child_env(), "KELVA_TEST_ORIGINS": "http://lab-pc:3000"}
    process = subprocess.Popen(
        [sys.executable, str(service_dir / "server.py"), "http", host, str(port), "/svc"],
        cwd=service_dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    try:
        wait_until_listening(host, port, timeout=15, alive=lambda: process.poll() is None)
        yield f"http://{host}:{port}/svc"
    finally:
        stop(process)


ORIGINS = [
    (None, 200), ("http://localhost:5173", 200), ("http://127.0.0.1:8008", 200), ("https://[::1]", 200),
    ("http://127.9.9.9", 200), ("http://lab-pc:3000", 200),
    ("http://evil.example", 403), ("null", 403), ("http://127.0.0.1.evil.example", 403), ("http://lab-pc:3001", 403),
    ("http://localhost:abc", 403), ("file://localhost", 403), ("http://192.168.1.5:8008", 403),
]


def initialize_as_a_page(url: str, **headers: str):
    """What a web page's script sends to open a session, with extra headers."""
    import httpx

    body = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
            "params": {"protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {},
                       "clientInfo": {"name": "page", "version": "0"}}}
    headers = {"Accept": "application/json, text/event-stream", "Content-Type": "application/json", **headers}
    return httpx.post(url, json=body, headers=headers, timeout=CALL_TIMEOUT)


@pytest.mark.parametrize("origin, status", ORIGINS, ids=[str(o) for o, _ in ORIGINS])
def test_requests_from_a_foreign_origin_are_refused(guarded_url, origin, status):
    response = initialize_as_a_page(guarded_url, **({} if origin is None else {"Origin": origin}))
    assert response.status_code == status, response.text
    if status == 403:
        assert response.text == "Forbidden: requests from this origin are not served\n"


# A page whose own name was pointed at this machine (DNS rebinding) asks for its own host.
HOSTS = [
    ("localhost", 200), ("127.0.0.1", 200), ("127.0.0.2", 200), ("[::1]", 200), ("lab-pc", 200),
    ("evil.example", 421), ("127.0.0.1.evil.example", 421), ("lab-pc.evil.example", 421),
]


@pytest.mark.parametrize("host, status", HOSTS, ids=[h for h, _ in HOSTS])
def test_requests_for_a_foreign_host_on_a_loopback_service_are_refused(guarded_url, host, status):
    port = guarded_url.rsplit(":", 1)[1].split("/")[0]
    response = initialize_as_a_page(guarded_url, Host=f"{host}:{port}")
    assert response.status_code == status, response.text
    if status == 421:
        assert response.text == "Misdirected Request: requests for this host are not served\n"


def test_idle_half_requests_do_not_lock_other_clients_out(service_dir, tmp_path):
    """A service with 300 descriptors (soft limit 256) and more idle connections than that, each
    holding half a request header: the service raises its soft limit, holds fewer connections
    than it has descriptors, closes those that do not finish their request in time, and answers
    a real client; its log stays small."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1024 and (hard == resource.RLIM_INFINITY or hard >= 1024):
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    port = free_port()
    err = tmp_path / "service.err"
    env = {**child_env(), "KELVA_TEST_REQUEST_TIMEOUT": "2"}
    with open(err, "wb") as errors:
        process = subprocess.Popen(
            [sys.executable, str(service_dir / "server.py"), "http", "127.0.0.1", str(port), "/svc"],
            cwd=service_dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, 300)),
        )
    idle = []
    try:
        wait_until_listening("127.0.0.1", port, timeout=15, alive=lambda: process.poll() is None)
        limits = Path(f"/proc/{process.pid}/limits")
        if limits.exists():
            assert re.search(r"Max open files\s+300\s+300", limits.read_text())
        for _ in range(320):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=5))
            idle[-1].sendall(b"POST /svc HTTP/1.1\r\nHost: 127.0.0.1\r\n")

        async def call():
            async with Client(f"http://127.0.0.1:{port}/svc") as client:
                return await client.call_tool("scale", {"value": 2.0})

        result = run_async(call)  # within CALL_TIMEOUT
        assert text_of(result) == "4.0" and not result.is_error
        assert process.poll() is None
    finally:
        for connection in idle:
            connection.close()
        stop(process)
    assert err.stat().st_size < 20_000, err.read_text(errors="replace")[-2000:]


# ---------------------------------------------------------------- in process


@pytest.fixture
def yaml_file(tmp_path) -> Path:
    path = tmp_path / "tools.yaml"
    path.write_text(TOOLS_YAML, encoding="utf-8")
    return path


def in_process(mcp: YAMLMCP, name: str, arguments: dict):
    async def call():
        async with Client(mcp.server) as client:
            return await client.call_tool(name, arguments)

    return run_async(call)


class _Resource:
    """A resource handle that is not a path (like some importlib.resources
    Traversables): only read_text."""

    def __init__(self, path: Path):
        self.path = path

    def read_text(self, encoding="utf-8"):
        return self.path.read_text(encoding=encoding)


@pytest.mark.parametrize("form", [Path, str, _Resource], ids=["Path", "str", "resource"])
def test_yaml_file_gives_server_name_and_descriptions(yaml_file, form):
    mcp = YAMLMCP(yaml_path=form(yaml_file))
    assert (mcp.name, mcp.server.instructions) == ("kelva-test", "Test service.")
    described = mcp.descriptions.tools
    assert described["fail"] == kelvamcp.ToolDescription(description="Raise with the given message.")
    assert described["describe"].parameters == {"qubits": "Names of the qubits.", "start": "Start frequency in Hz."}


def test_missing_yaml_file_fails_construction(tmp_path):
    with pytest.raises(FileNotFoundError):
        YAMLMCP(yaml_path=tmp_path / "absent.yaml")


@pytest.mark.parametrize(
    "text, message",
    [
        ("- a\n- b\n", "the file must be a mapping"),
        ("tool:\n  s21: {}\n", "unknown key(s) 'tool' in the file"),
        ("tools:\n  s21:\n    descripton: x\n", "unknown key(s) 'descripton' in tool 's21'"),
        ("tools:\n  s21:\n    description: [1]\n", "the description of tool 's21' must be text"),
        ("tools:\n  s21:\n    parameters: [a]\n", "the parameters of tool 's21' must be a mapping"),
        ("tools:\n  s21:\n    parameters:\n      f: 3\n", "parameter 'f' of tool 's21' must be text"),
        ("tools: [s21]\n", "'tools' must be a mapping"),
        ("tools: {a: [\n", "not valid YAML"),
        ("!!python/object/apply:os.system [echo]\n", "not valid YAML"),
    ],
)
def test_malformed_yaml_is_refused_with_the_place_named(text, message):
    with pytest.raises(DescriptionError) as caught:
        parse_descriptions(text, source="t.yaml")
    assert str(caught.value).startswith("t.yaml: ")
    assert message in str(caught.value)


def test_empty_yaml_serves_tools_with_their_doc_strings(tmp_path):
    path = tmp_path / "tools.yaml"
    path.write_text("", encoding="utf-8")
    mcp = YAMLMCP(yaml_path=path)

    def documented(x: int) -> str:
        """Doubles x."""
        return str(2 * x)

    mcp.tool(documented)
    assert mcp.name == "kelvamcp"
    assert mcp.tools["documented"].description == "Doubles x."
    assert text_of(in_process(mcp, "documented", {"x": 4})) == "8"


def test_registration_keeps_the_callable_and_reads_only_its_signature(yaml_file):
    mcp = YAMLMCP(yaml_path=yaml_file)

    class NoCode:
        # like a compiled function: __signature__ and __globals__, no __code__
        __name__ = "scale"
        __doc__ = None
        __module__ = "compiled"
        __globals__ = {}
        __signature__ = inspect.Signature(
            [
                inspect.Parameter("value", inspect.Parameter.POSITIONAL_ONLY, annotation=float),
                inspect.Parameter("copy", inspect.Parameter.KEYWORD_ONLY, annotation=bool, default=False),
            ]
        )

        def __call__(self, value, /, *, copy=False):
            return f"{value!r} {copy!r}"

    obj = NoCode()
    assert not hasattr(obj, "__code__")
    assert mcp.tool(obj) is obj
    assert mcp.tools["scale"].input_schema["properties"]["copy"] == {"default": False, "title": "Copy", "type": "boolean"}
    assert text_of(in_process(mcp, "scale", {"value": 2, "copy": True})) == "2.0 True"


def _star_args(*args): ...


def _star_kwargs(**kw): ...


class _NotCallable:
    __name__ = "not_callable"


class _Opaque:
    pass


def _opaque_parameter(x: _Opaque): ...


@pytest.mark.parametrize(
    "fn, message",
    [
        (_star_args, r"parameter 'args' is \*args"),
        (_star_kwargs, r"parameter 'kw' is \*\*kw"),
        (lambda x: x, "needs a proper __name__"),
        (_NotCallable(), "it is not callable"),
        (_opaque_parameter, "its parameters have no JSON schema"),
    ],
    ids=["*args", "**kwargs", "lambda", "not-callable", "no-json-schema"],
)
def test_unservable_callables_are_refused_at_registration(yaml_file, fn, message):
    with pytest.raises(TypeError, match=message):
        YAMLMCP(yaml_path=yaml_file).tool(fn)


def test_text_annotation_on_a_non_function_is_refused(yaml_file):
    class Obj:
        __name__ = "obj"
        __signature__ = inspect.Signature([inspect.Parameter("a", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation="int")])

        def __call__(self, a):
            return a

    with pytest.raises(TypeError, match="annotation of 'a' is the text 'int'"):
        YAMLMCP(yaml_path=yaml_file).tool(Obj())


def test_described_parameter_missing_from_the_function_is_logged(yaml_file, caplog):
    def describe(qubits: list[str] = ["Q0"]) -> str:  # the file also describes "start"
        return ""

    with caplog.at_level(logging.WARNING, logger="kelvamcp"):
        YAMLMCP(yaml_path=yaml_file).tool(describe)
    assert "parameter(s) ['start'] that tool 'describe' does not have" in caplog.text


def test_a_tool_name_is_registered_once(yaml_file):
    mcp = YAMLMCP(yaml_path=yaml_file)

    def fail(message: str): ...

    mcp.tool(fail)
    with pytest.raises(ValueError, match="'fail' is already registered"):
        mcp.tool(fail)


def test_decorator_forms_and_none_result(yaml_file):
    mcp = YAMLMCP(yaml_path=yaml_file)

    @mcp.tool
    def a() -> None:
        return None

    @mcp.tool()
    def b(n: int = 1) -> int:
        return n + 1

    assert callable(a) and b(1) == 2
    assert in_process(mcp, "a", {}).content == []
    assert text_of(in_process(mcp, "b", {})) == "2"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"transport": "sse"}, "unknown transport 'sse'"),
        ({"transport": "http", "path": "mcp"}, "path must begin with '/'"),
    ],
)
def test_run_refuses_bad_options_before_serving(yaml_file, kwargs, error):
    with pytest.raises(ValueError, match=error):
        YAMLMCP(yaml_path=yaml_file).run(**kwargs)


def test_wait_until_listening_reports_a_dead_server_at_once():
    port = free_port()
    with pytest.raises(RuntimeError, match="ended before it listened"):
        wait_until_listening("127.0.0.1", port, timeout=30, alive=lambda: False)
    with pytest.raises(TimeoutError):
        wait_until_listening("127.0.0.1", port, timeout=0.2)


def test_http_banner_goes_to_stderr_not_stdout(service_dir, tmp_path):
    script = tmp_path / "banner.py"
    port = free_port()
    script.write_text(
        textwrap.dedent(
            f"""
            from kelvamcp import YAMLMCP
            mcp = YAMLMCP(yaml_path={str(service_dir / "tools.yaml")!r})
            mcp.run(transport="http", show_banner=True, host="127.0.0.1", port={port}, path="/x")
            """
        ),
        encoding="utf-8",
    )
    process = subprocess.Popen(
        [sys.executable, str(script)], env=child_env(), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        first = process.stderr.readline().decode()
        # the server's own start-up line names the whole URL that clients use, path and all
        started = ""
        while "running on" not in started:
            started = process.stderr.readline().decode()
            assert started, "standard error ended before the server said where it listens"
        assert started.split(None, 1)[1].rstrip() == f"Uvicorn running on http://127.0.0.1:{port}/x (Press CTRL+C to quit)"
    finally:
        stop(process)
        out = process.stdout.read()
        process.stdout.close()
        process.stderr.close()
    assert first.startswith("kelvamcp: serving 'kelva-test' (0 tools) over streamable HTTP at http://127.0.0.1:")
    assert first.rstrip().endswith("/x")
    assert out == b""


@pytest.mark.parametrize("host, url", [
    ("0.0.0.0", "http://127.0.0.1:8008/mcp"),   # every interface: the address that reaches it here
    ("", "http://127.0.0.1:8008/mcp"),
    ("::", "http://[::1]:8008/mcp"),
    ("127.0.0.1", "http://127.0.0.1:8008/mcp"),
    ("::1", "http://[::1]:8008/mcp"),
    ("lab-pc", "http://lab-pc:8008/mcp"),
])
def test_the_start_up_lines_name_a_url_that_clients_can_use(yaml_file, monkeypatch, capsys, host, url):
    # The banner and uvicorn's start-up line: a service on every interface is not reached at
    # 0.0.0.0 by every client; its own machine reaches it at the loopback address.
    import uvicorn

    from kelvamcp.connections import BoundedServer

    lines = []

    async def serve(self, sockets=None):
        BoundedServer._log_started_message(self, [])

    monkeypatch.setattr(uvicorn.Server, "serve", serve)
    monkeypatch.setattr(logging.getLogger("uvicorn.error"), "info", lambda text, *args: lines.append(text % args))
    YAMLMCP(yaml_path=yaml_file).run(transport="http", show_banner=True, host=host, port=8008, path="/mcp")
    assert lines == [f"Uvicorn running on {url} (Press CTRL+C to quit)"]
    assert capsys.readouterr().err.rstrip().endswith(f"over streamable HTTP at {url}")


@pytest.mark.parametrize("host, warned", [("0.0.0.0", True), ("::", True), ("127.0.0.1", False)])
def test_serving_on_every_interface_logs_a_warning(yaml_file, monkeypatch, caplog, host, warned):
    import uvicorn

    served = []

    async def serve(self, sockets=None):
        served.append(self.config.host)

    monkeypatch.setattr(uvicorn.Server, "serve", serve)
    caplog.set_level(logging.WARNING, logger="kelvamcp")
    YAMLMCP(yaml_path=yaml_file).run(transport="http", show_banner=False, host=host, port=8008)
    assert served == [host]
    warnings = [r.getMessage() for r in caplog.records if r.name == "kelvamcp" and r.levelno == logging.WARNING]
    expected = (f"serving on every interface ({host!r}): any host that reaches this machine can call the tools; "
                "use host 127.0.0.1 to accept local clients only")
    assert warnings == ([expected] if warned else [])


def test_queued_calls_leave_quick_tools_answering_and_cancelled_ones_never_run(yaml_file):
    mcp = YAMLMCP(yaml_path=yaml_file)
    started, release, ran = threading.Event(), threading.Event(), []

    def slow(n: int) -> str:
        ran.append(n)
        started.set()
        release.wait(CALL_TIMEOUT)
        return str(n)

    def quick() -> str:
        return "here"

    mcp.tool(slow)
    mcp.tool(quick)

    async def scenario():
        async with Client(mcp.server) as client:
            async with anyio.create_task_group() as first:
                first.start_soon(client.call_tool, "slow", {"n": 0})
                await anyio.to_thread.run_sync(started.wait, CALL_TIMEOUT)
                async with anyio.create_task_group() as queued:
                    for n in range(1, 46):
                        queued.start_soon(client.call_tool, "slow", {"n": n})
                    await anyio.sleep(0.1)
                    # 45 calls wait behind the running one; a quick tool is not among them
                    greeting = text_of(await client.call_tool("quick", {}))
                    assert ran == [0]
                    queued.cancel_scope.cancel()
                release.set()
            # a call after the cancelled ones runs; the cancelled ones never did
            return greeting, text_of(await client.call_tool("slow", {"n": 99}))

    assert run_async(scenario) == ("here", "99")
    assert ran == [0, 99]


def test_a_call_waiting_in_its_worker_thread_gives_up_when_its_client_cancels(yaml_file):
    # Two tools share one lock of their own, as experiments share the lab: `wait_turn` already has
    # its worker thread while `hold` keeps the lock, so only the call's cancellation flag can stop it.
    mcp = YAMLMCP(yaml_path=yaml_file)
    shared, holding, release, ran, flags = threading.Lock(), threading.Event(), threading.Event(), [], []

    def hold(n: int) -> str:
        with shared:
            holding.set()
            release.wait(CALL_TIMEOUT)
            flags.append(kelvamcp.cancel_event().is_set())
            ran.append(("hold", n))
            return str(n)

    def wait_turn(n: int) -> str:
        cancel = kelvamcp.cancel_event()
        flags.append(cancel.is_set())
        while not shared.acquire(timeout=0.02):
            if cancel.is_set():
                raise RuntimeError("cancelled")
        try:
            if cancel.is_set():  # cancelled just as the lock came free
                raise RuntimeError("cancelled")
            ran.append(("wait_turn", n))
            return str(n)
        finally:
            shared.release()

    def quick() -> str:
        return "here"

    for fn in (hold, wait_turn, quick):
        mcp.tool(fn)

    async def scenario():
        async with Client(mcp.server) as client:
            async with anyio.create_task_group() as tg:
                held = {}

                async def first():
                    held["answer"] = text_of(await client.call_tool("hold", {"n": 1}))

                tg.start_soon(first)
                await anyio.to_thread.run_sync(holding.wait, CALL_TIMEOUT)
                async with anyio.create_task_group() as waiting:
                    waiting.start_soon(client.call_tool, "wait_turn", {"n": 2})
                    while len(flags) < 1:  # the waiting call is in its thread
                        await anyio.sleep(0.01)
                    waiting.cancel_scope.cancel()
                greeting = text_of(await client.call_tool("quick", {}))
                # the waiting thread sees the flag and leaves before the lock is free
                await anyio.sleep(0.2)
                release.set()
            after = text_of(await client.call_tool("wait_turn", {"n": 3}))
            return held["answer"], greeting, after

    assert run_async(scenario) == ("1", "here", "3")
    assert ran == [("hold", 1), ("wait_turn", 3)]
    # the running call was not cancelled; no call's flag leaks into another
    assert flags == [False, False, False]
    assert not kelvamcp.cancel_event().is_set()


def test_connections_held_stay_below_the_descriptor_limit():
    from kelvamcp import connections

    in_use = len(os.listdir("/proc/self/fd")) if Path("/proc/self/fd").is_dir() else None
    assert connections.connection_budget(None) == connections.MAX_CONNECTIONS
    assert connections.connection_budget(10**6) == connections.MAX_CONNECTIONS
    assert connections.connection_budget(10) == 4  # a tiny limit still serves someone
    if in_use is not None:
        assert connections.connection_budget(512) <= 512 - in_use - connections.RESERVED_DESCRIPTORS + 1


def test_failures_to_accept_are_logged_once_per_interval_without_spinning(monkeypatch, caplog):
    import asyncio
    import errno

    from kelvamcp import connections

    monkeypatch.setattr(connections, "ACCEPT_RETRY_DELAY", 0)
    attempts = []

    async def scenario():
        loop = asyncio.get_running_loop()
        blocked = asyncio.Event()

        async def sock_accept(sock):
            attempts.append(1)
            if len(attempts) <= 50:
                raise OSError(errno.EMFILE, "Too many open files")
            await blocked.wait()

        monkeypatch.setattr(loop, "sock_accept", sock_accept)
        with socket.socket() as listener:
            acceptor = connections._Acceptor([listener], lambda ended: None, max_connections=4)
            while len(attempts) <= 50:
                await asyncio.sleep(0)
            acceptor.close()
            await asyncio.gather(*acceptor._tasks, return_exceptions=True)

    caplog.set_level(logging.ERROR, logger="kelvamcp")
    asyncio.run(scenario())
    logged = [r.getMessage() for r in caplog.records if r.name == "kelvamcp"]
    assert len(attempts) == 51
    assert len(logged) == 1 and logged[0].startswith("cannot accept connections: [Errno 24] Too many open files")


# ---------------------------------------------------------------- refusals and the end of serving


def test_refusals_are_logged_in_one_line_and_faults_with_their_traceback(yaml_file, caplog):
    mcp = YAMLMCP(yaml_path=yaml_file)

    def refuse_plainly(n: int) -> str:
        raise kelvamcp.ToolError(f"n: {n} is not served")

    def refuse_as_value_error(n: int) -> str:
        raise kelvamcp.refusal(ValueError(f"n: {n} is not served"))

    def fault(n: int) -> str:
        raise ValueError("an unmarked error is a fault")

    for fn in (refuse_plainly, refuse_as_value_error, fault):
        mcp.tool(fn)

    async def calls():
        async with Client(mcp.server) as client:
            answers = {}
            for name in ("refuse_plainly", "refuse_as_value_error", "fault"):
                answers[name] = await client.call_tool(name, {"n": 3})
            answers["invalid"] = await client.call_tool("fault", {"n": "three"})
            return answers

    with caplog.at_level(logging.INFO, logger="kelvamcp"):
        answers = run_async(calls)
    assert {name: (a.is_error, text_of(a)) for name, a in answers.items()} == {
        "refuse_plainly": (True, "Error executing tool refuse_plainly: ToolError: n: 3 is not served"),
        "refuse_as_value_error": (True, "Error executing tool refuse_as_value_error: ValueError: n: 3 is not served"),
        "fault": (True, "Error executing tool fault: ValueError: an unmarked error is a fault"),
        "invalid": (True, "Invalid arguments for tool fault: n: Input should be a valid integer, unable to parse string "
                          "as an integer"),
    }
    logged = [(r.levelname, r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == "kelvamcp"]
    assert logged[:3] == [
        ("WARNING", "tool 'refuse_plainly' refused the call: n: 3 is not served", False),
        ("WARNING", "tool 'refuse_as_value_error' refused the call: n: 3 is not served", False),
        ("ERROR", "tool 'fault' raised", True),
    ]
    assert logged[3][0] == "WARNING" and logged[3][1].startswith("tool 'fault' refused the call: invalid arguments: n")
    assert not logged[3][2] and len(logged) == 4


@pytest.mark.parametrize("name, arguments", [
    ("fault", {"n\nERROR forged line": 3}),           # an argument the tool does not have
    ("fault", {"n": "x", "m\r\nERROR forged line": 1}),
    ("refuse_text", {"text": "x\nERROR forged line"}),   # a refusal that repeats the client's value
    ("refuse_text", {"text": "x\u2028ERROR forged\x85line\x1b[2K"}),
], ids=["argument-name", "argument-name-crlf", "value", "other-breaks"])
def test_client_text_cannot_start_a_log_line(yaml_file, caplog, name, arguments):
    mcp = YAMLMCP(yaml_path=yaml_file)

    def fault(n: int) -> str:
        return "never"

    def refuse_text(text: str) -> str:
        raise kelvamcp.ToolError(f"no such thing: {text}")

    mcp.tool(fault)
    mcp.tool(refuse_text)
    with caplog.at_level(logging.INFO, logger="kelvamcp"):
        answer = in_process(mcp, name, arguments)
    assert answer.is_error
    logged = [r.getMessage() for r in caplog.records if r.name == "kelvamcp"]
    assert len(logged) == 1 and logged[0].startswith(f"tool {name!r} refused the call: ")
    # one line, the client's text still there to read, escaped
    assert logged[0].splitlines() == [logged[0]] and "\x1b" not in logged[0]
    assert "ERROR forged" in logged[0]


def test_a_call_that_comes_once_the_service_is_stopping_is_not_run(yaml_file):
    mcp = YAMLMCP(yaml_path=yaml_file)
    ran = []

    def late(n: int) -> str:
        ran.append(n)
        return "ran"

    mcp.tool(late)
    mcp.stop()
    assert mcp.stopping
    answer = in_process(mcp, "late", {"n": 1})
    assert (answer.is_error, text_of(answer), ran) == (
        True, "Error executing tool late: RuntimeError: the call was not run: the service is stopping", [])


# The served module for Ctrl+C: `held` says that it runs (the file "holding") and returns once the
# service is stopping, so its answer can only come after the interrupt was taken.  Ctrl+C ends the
# script with status 130 when `run` raises KeyboardInterrupt.
INTERRUPTED_SCRIPT = r'''
import sys, threading, time
from pathlib import Path
from kelvamcp import YAMLMCP

mcp = YAMLMCP(yaml_path=Path(__file__).with_name("tools.yaml"))


def held(label: str) -> str:
    Path("holding").touch()
    deadline = time.monotonic() + 60
    while not mcp.stopping and time.monotonic() < deadline:
        time.sleep(0.01)
    return f"{label} answered after the stop" if mcp.stopping else "not stopped"


mcp.tool(held)
try:
    if sys.argv[1] == "stdio":
        mcp.run(transport="stdio")
    else:
        mcp.run(transport="http", show_banner=False, host="127.0.0.1", port=int(sys.argv[2]), path="/svc")
except KeyboardInterrupt:
    sys.exit(130)
'''


@pytest.mark.parametrize("road", ["http-legacy", "http-auto", "stdio"])
def test_ctrl_c_lets_the_running_call_answer_and_then_ends_the_service(service_dir, tmp_path, road):
    (tmp_path / "tools.yaml").write_text(TOOLS_YAML, encoding="utf-8")
    (tmp_path / "interrupted.py").write_text(INTERRUPTED_SCRIPT, encoding="utf-8")
    port = free_port()
    argv = [sys.executable, str(tmp_path / "interrupted.py"), *(["stdio"] if road == "stdio" else ["http", str(port)])]
    stderr_file = tmp_path / "stderr.txt"
    with open(stderr_file, "wb") as err:
        process = subprocess.Popen(argv, cwd=tmp_path, env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=err, start_new_session=True)
    answers = {}
    try:
        if road == "stdio":
            peer = RawStdioPeer(process)
            peer.send({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": LATEST_HANDSHAKE_VERSION, "capabilities": {},
                                  "clientInfo": {"name": "raw", "version": "0"}}})
            peer.response(1)
            peer.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
            peer.send({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                       "params": {"name": "held", "arguments": {"label": "stdio"}}})
        else:
            wait_until_listening("127.0.0.1", port, timeout=CALL_TIMEOUT, alive=lambda: process.poll() is None)
            target = f"http://127.0.0.1:{port}/svc"

            async def call():
                async with Client(target, mode=road.split("-")[1]) as client:
                    # as clients do when they begin (the README's clients, which do not, are
                    # tested with the service itself)
                    await client.list_tools()
                    answers["held"] = text_of(await client.call_tool("held", {"label": road}))

            caller = threading.Thread(target=run_async, args=(call,))
            caller.start()
        while not (tmp_path / "holding").exists():
            assert process.poll() is None, stderr_file.read_text()
            threading.Event().wait(0.02)
        os.killpg(process.pid, signal.SIGINT)
        if road == "stdio":
            answers["held"] = peer.response(2)["result"]["content"][0]["text"]
        else:
            caller.join(CALL_TIMEOUT)
        status = process.wait(timeout=CALL_TIMEOUT)
    finally:
        stop(process)
        for stream in (process.stdin, process.stdout):
            if not stream.closed:
                stream.close()
    assert answers["held"] == f"{road} answered after the stop"
    assert status == 130
    stderr = stderr_file.read_text(errors="replace")
    assert "Traceback" not in stderr and "Exception" not in stderr, stderr



# ---------------------------------------------------------------- the stop's rules, on a clock of the test's own


class Clock:
    def __init__(self):
        self.now = 1000.0

    def monotonic(self) -> float:
        return self.now


@pytest.fixture
def clock(monkeypatch):
    from kelvamcp import stopping

    clock = Clock()
    monkeypatch.setattr(stopping, "time", clock)
    return clock


def run_call(ending, name: str, *, waits: bool = False):
    """Enters a call of `name` as its worker thread does; answers (entered, leave)."""
    context = ending.call(name, threading.Event())
    entry = context.__enter__()
    if waits:
        ending.waits()
    return entry, lambda: context.__exit__(None, None, None)


def test_serving_ends_once_clients_close_or_go_quiet_and_no_client_holds_it_beyond_the_limit(clock):
    from kelvamcp.stopping import Stop

    ending = Stop()
    entry, leave = run_call(ending, "scan")
    ending.client_asks("a")            # the call's client, its answer to come
    ending.client_asks("b")            # a client of its own, that keeps asking
    ending.client_answered("b")
    ending.client_seen("c")            # a client that closes its session
    assert ending.ask(signal.SIGINT) and not ending.ask(signal.SIGTERM) and ending.by == signal.SIGINT
    clock.now += 60.0                  # a call under way holds the service however long it runs
    assert not ending.ended() and ending.running() == ["scan"]
    leave()
    ending.client_answered("a")
    ending.client_closed("c")
    limit = clock.now + Stop.LIMIT
    # b asks every second (never quiet); a reads its answer and asks once more
    for step in range(int(Stop.LIMIT)):
        ending.client_asks("b")
        ending.client_answered("b")
        if step == 1:
            ending.client_asks("a")
            ending.client_answered("a")
        assert not ending.ended()
        clock.now += 1.0
    assert clock.now >= limit and ending.ended()


@pytest.mark.parametrize("closes", [True, False], ids=["closes", "goes-quiet"])
def test_serving_ends_when_the_last_client_closes_or_goes_quiet(clock, closes):
    from kelvamcp.stopping import Stop

    ending = Stop()
    ending.client_asks("a")
    ending.ask()
    assert not ending.ended()          # its request is under way
    ending.client_answered("a", closed=closes)
    assert ending.ended() == closes
    clock.now += Stop.QUIET
    assert ending.ended()


def test_only_the_calls_named_at_the_stop_run(clock):
    from kelvamcp.stopping import Stop

    ending = Stop()
    scan = run_call(ending, "scan")              # (kept: the call holds its thread till it leaves)
    assert ending.begins()                       # a call without a turn of its own to wait for
    _, leave_t1 = run_call(ending, "t1", waits=True)
    _, leave_rabi = run_call(ending, "rabi")     # holds its thread, has not yet said that it waits
    assert (ending.running(), ending.waiting()) == (["scan", "rabi"], ["t1"])
    ending.ask()
    assert run_call(ending, "late")[0] is None   # a call that comes now never holds its thread
    ending.waits()                               # rabi now waits for its turn: it was named, it runs
    assert ending.running() == ["scan", "rabi"] and ending.may_begin() and ending.begins()
    leave_rabi()
    assert not ending.may_begin() and not ending.begins()   # t1 gives up waiting: it does not begin
    leave_t1()
    assert ending.running() == ["scan"] and not ending.ended()
    scan[1]()
    assert ending.running() == []
    assert str(Stop.not_run()) == "the call was not run: the service is stopping"


def test_closed_clients_are_forgotten(clock):
    # A service that lives long sees many sessions come and go: the stop keeps only those being
    # served.  A session closed while one of its requests is under way stays until that is
    # answered, and that answer does not make it a client again.
    from kelvamcp.stopping import Stop

    ending = Stop()
    for n in range(1000):
        ending.client_seen(f"s{n}")             # the answer that gave the session
        ending.client_asks(f"s{n}")
        ending.client_answered(f"s{n}")
        ending.client_asks(f"s{n}")             # DELETE
        ending.client_answered(f"s{n}", closed=True)
    ending.client_seen("stdio")
    ending.client_closed("stdio")
    assert ending._clients == {} and ending.clients() == 0
    ending.client_asks("late")                  # a call, then the session is closed meanwhile
    ending.client_asks("late")
    ending.client_answered("late", closed=True)
    assert ending.clients() == 0 and not ending.known("late") and "late" in ending._clients
    ending.ask()
    assert ending.ended()                       # a closed client holds nothing
    ending.client_answered("late")              # the call's answer
    assert ending._clients == {} and ending.ended()


def test_requests_of_a_session_the_service_does_not_know_leave_nothing_behind():
    # A client that goes on sending the id of a session that was closed (or never given) is
    # answered by the SDK (404) and is no client of the stop's.
    from kelvamcp.server import _Requests
    from kelvamcp.stopping import Stop

    seen = []

    async def app(scope, receive, send):
        seen.append(scope["method"])
        await send({"type": "http.response.start", "status": 404, "headers": []})
        await send({"type": "http.response.body", "body": b""})

    async def request(requests, method: str, session: str) -> None:
        async def receive():
            return {"type": "http.request", "body": b"{}", "more_body": False}

        async def send(message):
            pass

        await requests({"type": "http", "method": method, "headers": [(b"mcp-session-id", session.encode())]},
                       receive, send)

    ending = Stop()
    requests = _Requests(app, ending)

    async def go():
        for n in range(50):
            await request(requests, "POST", f"gone-{n}")
            await request(requests, "DELETE", f"gone-{n}")

    anyio.run(go)
    assert len(seen) == 100 and ending._clients == {}


def test_once_the_calls_have_answered_the_stop_says_what_it_still_waits_for(clock):
    # `settled` is called when the last call that ran on after the stop has answered and clients
    # are still served; `waits_for` answers the seconds left (None: nothing to wait for).
    from kelvamcp.stopping import Stop

    ending = Stop()
    told = []
    with ending.taking_signals(settled=lambda: told.append(ending.waits_for())):
        _, leave = run_call(ending, "scan")
        ending.client_asks("a")
        ending.ask(signal.SIGINT)
        assert ending.waits_for() is None       # a call runs: the calls are what it waits for
        clock.now += 3.0
        leave()
        assert told == [Stop.LIMIT]
        ending.client_answered("a")
        clock.now += 1.0
        assert ending.waits_for() == Stop.LIMIT - 1.0
        clock.now += Stop.QUIET
        assert ending.waits_for() is None and ending.ended()
    # idle: no client, nothing said, nothing to wait for
    idle, told = Stop(), []
    with idle.taking_signals(settled=lambda: told.append("said")):
        _, leave = run_call(idle, "scan")
        idle.ask()
        leave()
    assert told == [] and idle.waits_for() is None and idle.ended()


def test_the_stop_wakes_its_waiters_when_something_changes():
    # Whoever waits for the stop is woken by the change itself, from any thread: the stop asked,
    # a client's close, the time a quiet client needs.
    from kelvamcp.stopping import Stop

    ending = Stop()
    ending.client_asks("a")
    events = []

    async def go():
        async with anyio.create_task_group() as tg:
            async def wait() -> None:
                await ending.wait_asked()
                events.append("asked")
                await ending.until_ended()
                events.append("ended")

            tg.start_soon(wait)
            await anyio.to_thread.run_sync(ending.ask)
            with anyio.fail_after(CALL_TIMEOUT):
                while events != ["asked"]:
                    await anyio.sleep(0.01)
            await anyio.to_thread.run_sync(lambda: ending.client_answered("a", closed=True))

    anyio.run(go)
    assert events == ["asked", "ended"]


@pytest.mark.parametrize("hup", ["default", "ignored"])
def test_sighup_asks_for_the_stop_unless_ignored(hup):
    # A closed terminal sends SIGHUP: the stop, as for SIGTERM.  Started with SIGHUP ignored
    # (`nohup`), the service is meant to outlive its terminal: it stays ignored.
    from kelvamcp.stopping import Stop

    kept = signal.signal(signal.SIGHUP, signal.SIG_DFL if hup == "default" else signal.SIG_IGN)
    try:
        ending, announced = Stop(), []
        with ending.taking_signals(announce=announced.append) as taken:
            assert (signal.SIGHUP in taken) == (hup == "default")
            if hup == "default":
                signal.raise_signal(signal.SIGHUP)
                assert (ending.asked, ending.by, announced) == (True, signal.SIGHUP, [signal.SIGHUP])
        assert signal.getsignal(signal.SIGHUP) == (signal.SIG_DFL if hup == "default" else signal.SIG_IGN)
    finally:
        signal.signal(signal.SIGHUP, kept)


# The served module for the stop over HTTP: `held` says that it runs (the file "holding"), then
# waits for the file "release".
HELD_SCRIPT = r"""
import sys, time
from pathlib import Path
from kelvamcp import YAMLMCP

mcp = YAMLMCP(yaml_path=Path(__file__).with_name("tools.yaml"))


def held(label: str) -> str:
    Path("holding").touch()
    deadline = time.monotonic() + 60
    while not Path("release").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    return f"{label} answered"


def quick() -> str:
    return "quick"


mcp.tool(held)
mcp.tool(quick)
try:
    mcp.run(transport="http", show_banner=False, host="127.0.0.1", port=int(sys.argv[1]), path="/svc")
except KeyboardInterrupt:
    sys.exit(130)
"""


def post_status(url: str, body: dict, **headers: str) -> int:
    import urllib.error
    import urllib.request

    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST", headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream", **headers})
    try:
        with urllib.request.urlopen(request, timeout=CALL_TIMEOUT) as answer:
            answer.read()
            return answer.status
    except urllib.error.HTTPError as exc:
        return exc.code


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_stopping_service_answers_open_sessions_and_refuses_new_ones_at_once(tmp_path, signum):
    (tmp_path / "tools.yaml").write_text(TOOLS_YAML, encoding="utf-8")
    (tmp_path / "held.py").write_text(HELD_SCRIPT, encoding="utf-8")
    port = free_port()
    url = f"http://127.0.0.1:{port}/svc"
    process = subprocess.Popen([sys.executable, str(tmp_path / "held.py"), str(port)], cwd=tmp_path, env=child_env(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
    answers: dict = {}
    opened = threading.Event()
    go_on = threading.Event()

    async def session() -> None:
        # a session opened before the stop (the handshake of the older protocol): its call runs
        # on, and it is answered after the stop as long as it asks
        async with Client(url, mode="legacy") as client:
            async with anyio.create_task_group() as tg:

                async def held() -> None:
                    answers["held"] = text_of(await client.call_tool("held", {"label": "session"}))

                tg.start_soon(held)
                opened.set()
                await anyio.to_thread.run_sync(go_on.wait, CALL_TIMEOUT)
                answers["listed"] = [t.name for t in (await client.list_tools()).tools]
                answers["quick"] = text_of(await client.call_tool("quick", {}))

    try:
        wait_until_listening("127.0.0.1", port, timeout=CALL_TIMEOUT, alive=lambda: process.poll() is None)
        caller = threading.Thread(target=run_async, args=(session,))
        caller.start()
        assert opened.wait(CALL_TIMEOUT)
        while not (tmp_path / "holding").exists():
            assert process.poll() is None
            threading.Event().wait(0.02)
        os.killpg(process.pid, signum)
        # while `held` runs on: a request that would begin a session is refused at once
        refused = [post_status(url, {"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
                   for method, params in [("initialize", {"protocolVersion": LATEST_HANDSHAKE_VERSION,
                                                          "capabilities": {},
                                                          "clientInfo": {"name": "late", "version": "0"}}),
                                          ("server/discover", {})]]
        unknown = post_status(url, {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, **{"mcp-session-id": "nope"})
        go_on.set()
        (tmp_path / "release").touch()
        caller.join(CALL_TIMEOUT)
        status = process.wait(timeout=CALL_TIMEOUT)
    finally:
        go_on.set()
        (tmp_path / "release").touch()
        stop(process)
    assert refused == [503, 503] and unknown == 503
    assert answers == {"held": "session answered", "listed": ["held", "quick"],
                       "quick": "Error executing tool quick: RuntimeError: the call was not run: the service is stopping"}
    assert status == (130 if signum == signal.SIGINT else -signum)
    stderr = process.stderr.read().decode(errors="replace")
    assert "Traceback" not in stderr, stderr
