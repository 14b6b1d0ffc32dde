"""The MCP service against bare MCP servers, measured in the same run over streamable HTTP on
loopback, each server in its own process:

  ours      `velmorath mcp` (13 tools, the tool layer and every experiment template loaded)
  sdk       the MCP SDK's own MCPServer with one echo tool (the baseline)
  kelvamcp  the MCP framework stand-in with one echo tool (what the framework alone costs)

(a) round-trip time of `info` (ours) against the echo tool, median over one client session
    (goal: ours at most 1.2x sdk);
(b) start-up time, from process start to the first answered request, printed as a ratio.

Run: .venv/bin/python bench/bench_mcp.py [--calls N] [--starts N]
     (VELMORATH_BUILD_DIR=build/<dir> measures a development build instead of the installed one)
Uses a temporary folder for the working directory and the measurement server's data.
"""
from __future__ import annotations

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import anyio
from mcp import Client

ROOT = Path(__file__).resolve().parents[1]

OURS = "import sys; from velmorath.cli import controller_main; sys.argv[0] = 'velmorath'; controller_main()"

SDK_ECHO = """
import sys
from mcp.server.mcpserver import MCPServer

server = MCPServer("echo")

@server.tool()
def echo(name: str) -> str:
    return "Hello, " + name

server.run("streamable-http", host="127.0.0.1", port=int(sys.argv[-1]), streamable_http_path="/mcp")
"""

KELVAMCP_ECHO = """
import sys, tempfile
from pathlib import Path
from kelvamcp import YAMLMCP

yaml = Path(tempfile.mkdtemp()) / "tools.yaml"
yaml.write_text("name: echo\\n", encoding="utf-8")
mcp = YAMLMCP(yaml_path=yaml)

def echo(name: str) -> str:
    return "Hello, " + name

mcp.tool(echo)
mcp.run(transport="http", show_banner=False, host="127.0.0.1", port=int(sys.argv[-1]), path="/mcp")
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(work: Path) -> dict:
    env = dict(os.environ)
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str((ROOT / build).resolve()), env.get("PYTHONPATH")]))
    env["ORBEL_DATA_DIR"] = str(work / "orbel-data")
    env["ZUZAR_CODE"] = str(ROOT / "standins" / "workflows")
    return env


def command(kind: str, port: int) -> list[str]:
    if kind == "ours":
        return [sys.executable, "-c", OURS, "mcp", "--host", "127.0.0.1", "--port", str(port)]
    code = SDK_ECHO if kind == "sdk" else KELVAMCP_ECHO
    return [sys.executable, "-c", code, str(port)]


TOOL = {"ours": "info", "sdk": "echo", "kelvamcp": "echo"}


async def first_answer(url: str, tool: str, process: subprocess.Popen, deadline: float) -> None:
    """Calls the tool until the service answers (it may not listen yet)."""
    while True:
        if process.poll() is not None:
            raise RuntimeError(f"the server ended with status {process.returncode}")
        try:
            async with Client(url) as client:
                result = await client.call_tool(tool, {"name": "Ada"})
            assert result.content[0].text == "Hello, Ada", result
            return
        except Exception as exc:  # refused or reset while the server starts
            if time.monotonic() > deadline:
                raise TimeoutError(f"no answer from {url}") from exc
            await anyio.sleep(0.01)


def start(kind: str, work: Path, env: dict):
    port = free_port()
    t0 = time.perf_counter()
    process = subprocess.Popen(command(kind, port), cwd=work, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/mcp"
    try:
        anyio.run(first_answer, url, TOOL[kind], process, time.monotonic() + 120)
    except BaseException:
        stop(process)
        raise
    return process, url, time.perf_counter() - t0


def stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def round_trips(url: str, tool: str, calls: int) -> float:
    async def session():
        times = []
        async with Client(url) as client:
            for _ in range(20):  # warm up
                await client.call_tool(tool, {"name": "Ada"})
            for _ in range(calls):
                t0 = time.perf_counter()
                await client.call_tool(tool, {"name": "Ada"})
                times.append(time.perf_counter() - t0)
        return statistics.median(times)

    return anyio.run(session)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=300, help="round trips per server (default 300)")
    parser.add_argument("--starts", type=int, default=5, help="start-ups per server (default 5)")
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="bench-mcp-"))
    try:
        env = environment(work)
        kinds = ["ours", "sdk", "kelvamcp"]
        startup = {k: [] for k in kinds}
        rtt = {}
        for round_ in range(args.starts):
            for kind in kinds:  # interleaved, so drifts of the machine hit all three alike
                process, url, took = start(kind, work, env)
                startup[kind].append(took)
                if round_ == 0:
                    rtt[kind] = round_trips(url, TOOL[kind], args.calls)
                stop(process)
        start_med = {k: statistics.median(v) for k, v in startup.items()}

        print(f"(a) round trip of one tool call over streamable HTTP, median of {args.calls}:")
        for kind in kinds:
            print(f"    {kind:9s} {TOOL[kind]:5s} {rtt[kind] * 1e3:7.2f} ms")
        print(f"    ours / sdk       {rtt['ours'] / rtt['sdk']:5.2f}x  (goal <= 1.2x)")
        print(f"    ours / kelvamcp  {rtt['ours'] / rtt['kelvamcp']:5.2f}x")
        print(f"(b) start-up to the first answered request, median of {args.starts}:")
        for kind in kinds:
            print(f"    {kind:9s} {start_med[kind] * 1e3:8.1f} ms")
        print(f"    ours / sdk       {start_med['ours'] / start_med['sdk']:5.2f}x")
        print(f"    ours / kelvamcp  {start_med['ours'] / start_med['kelvamcp']:5.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
