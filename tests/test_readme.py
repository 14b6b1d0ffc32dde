"""The README's own code, run as a newcomer runs it: the MCP client and the first calibration against
the HTTP service on the simulated lab, and the workflow front-end's example from the example tree.

The code blocks are taken from README.md as they stand (only the service's address is put in), so
the README cannot drift from what works."""
from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
EXAMPLE_TREE = ROOT / "examples" / "workflows"
DOCUMENTED_URL = "http://127.0.0.1:8008/mcp"

pytestmark = pytest.mark.timeout(300)


def python_blocks(heading: str) -> list[str]:
    """The ```python blocks of the README section under `## <heading>`, in order."""
    text = README.read_text(encoding="utf-8")
    sections = re.split(r"^## ", text, flags=re.M)
    found = [s for s in sections if s.split("\n", 1)[0].strip() == heading]
    assert len(found) == 1, f"the README has no single section {heading!r}"
    return re.findall(r"^```python\n(.*?)^```", found[0], flags=re.M | re.S)


def test_the_sections_hold_the_code_they_promise():
    client, reading, stdio = python_blocks("Using the MCP service")
    assert '"info", {"name": "lab"}' in client and 'call_tool("s21"' in client
    assert "get_data_by_rid(rid)" in reading
    assert "StdioServerParameters(" in stdio and '"ZUZAR_CODE"' in stdio and '"ORBEL_DATA_DIR"' in stdio
    road = "\n".join(python_blocks("A first calibration"))
    for tool in ("s21", "spectrum", "rabi", "singleshot", "ramsey", "t1"):
        assert f'measure("{tool}"' in road
    tools_block, direct_block = python_blocks("Running experiments as workflows")
    assert "plot=False" in tools_block and "base_v2.call_interface(" in direct_block


def test_the_set_up_and_the_benchmarks_are_described_as_the_scripts_do_them():
    text = README.read_text(encoding="utf-8")
    assert "bash scripts/setup.sh" in text
    assert "PYTHONPATH=build/dev .venv/bin/python bench/" not in text
    assert "VELMORATH_BUILD_DIR=build/dev .venv/bin/python bench/" in text
    # every input the set-up script hashes is named
    setup = (ROOT / "scripts" / "setup.sh").read_text(encoding="utf-8")
    inputs = re.search(r"contents src (.*?);", setup).group(1).split()
    paragraph = text[text.index("Run again, the set-up"):]
    paragraph = paragraph[: paragraph.index("\n\n")]
    for name in inputs + ["standins/pyproject.toml"]:
        assert f"`{name}`" in paragraph, name
    assert "checkout's path" in paragraph and "VELMORATH_SELFTEST" in paragraph


# ---------------------------------------------------------------- the service


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """`velmorath mcp` on a free loopback port over a fresh simulated lab: (url, data folder)."""
    from kelvamcp import wait_until_listening

    import velmorath

    work = tmp_path_factory.mktemp("readme-service")
    env = dict(os.environ)
    build = str(Path(velmorath.__file__).resolve().parent.parent)  # the build this run imports
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    env["ORBEL_DATA_DIR"] = str(work / "orbel-data")
    env["ZUZAR_CODE"] = str(ROOT / "standins" / "workflows")
    for name in ("ZUZAR_API", "ZUZAR_CONFIG_PATH"):
        env.pop(name, None)
    serve = "import sys; from velmorath.cli import controller_main; sys.argv[0] = 'velmorath'; controller_main()"
    port = free_port()
    with open(work / "service.err", "wb") as err:
        process = subprocess.Popen([sys.executable, "-c", serve, "mcp", "--host", "127.0.0.1", "--port", str(port)],
                                   cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err)
    try:
        wait_until_listening("127.0.0.1", port, timeout=60, alive=lambda: process.poll() is None)
        yield f"http://127.0.0.1:{port}/mcp", work / "orbel-data"
    finally:
        process.kill()  # its data folder is this test's own: nothing to finish
        process.wait(timeout=30)


def run_blocks(blocks, url, namespace):
    for block in blocks:
        assert DOCUMENTED_URL in block or "URL" not in block
        exec(compile(block.replace(DOCUMENTED_URL, url), str(README), "exec"), namespace)


def test_the_client_example_greets_and_scans(service, monkeypatch, capsys):
    url, data = service
    monkeypatch.setenv("ORBEL_DATA_DIR", str(data))
    namespace = {}
    run_blocks(python_blocks("Using the MCP service")[:2], url, namespace)
    assert capsys.readouterr().out.splitlines()[0] == "Hello, lab"
    assert namespace["rid"].isdigit()
    assert namespace["record"]["meta"]["other"]["qubits_read"] == ("Q0", "Q1")


def test_the_stdio_example_reads_back_the_record_it_asked_for(tmp_path, monkeypatch):
    # Run from the checkout's root as the README says, the reader's data folder this test's own:
    # the service stores the record where the reader looks.
    data = tmp_path / "orbel-data"
    monkeypatch.chdir(ROOT)
    monkeypatch.setenv("ORBEL_DATA_DIR", str(data))
    namespace = {}
    log = ROOT / "mcp_server.log"  # the service's log, in its working directory: put back as it was
    kept = log.read_bytes() if log.exists() else None
    try:
        exec(compile(python_blocks("Using the MCP service")[2], str(README), "exec"), namespace)
    finally:
        if kept is None:
            log.unlink(missing_ok=True)
        else:
            log.write_bytes(kept)
    record = namespace["record"]
    assert record["meta"]["other"]["qubits_read"] == ("Q1",)
    assert len(record["meta"]["axis"]["freq"]["def"]) == 41


def test_the_first_calibration_finds_the_chip(service, monkeypatch, capsys):
    from orbel.demo_chip import build
    from orbel.lab import ChipModel
    from waveforms import coshPulse

    url, data = service
    monkeypatch.setenv("ORBEL_DATA_DIR", str(data))
    namespace = {}
    run_blocks(python_blocks("A first calibration"), url, namespace)
    model = ChipModel.of(build())
    truth = model.truth("Q0")
    found = namespace
    assert found["resonator"] == pytest.approx(truth["resonator"], abs=3e5)
    assert found["f01"] == pytest.approx(truth["f01"], abs=3e5)
    # the Rabi pulses have the R gate's width and the shape the Rabi scan stores for the gate
    area = coshPulse(4e-8).sample(1e12, -4e-8, 4e-8).sum() / 1e12
    assert found["r_amp"] == pytest.approx(model.pi_amplitude("Q0", area), abs=0.03)
    assert found["fidelity"] > 0.9
    assert found["fringe"] == pytest.approx(2e6, abs=2e5)
    assert found["T1"] == pytest.approx(truth["T1"], rel=0.2)
    assert capsys.readouterr().out.startswith("resonator ")
    # the last block put the demo chip back
    from orbel.app import s

    assert s.ss().snapshot() == build()


# ---------------------------------------------------------------- the workflow example

# Runs one README block as a script kept outside the tree: the tree is the working directory but
# not on the module search path, so the block has to find the tree's modules the way it says.
HARNESS = """import sys
namespace = {}
exec(compile(open(sys.argv[1], encoding="utf-8").read(), "README.md", "exec"), namespace)
print("TASK ID", repr(namespace["tid"]))
"""


@pytest.fixture
def example_tree(tmp_path):
    """A copy of the example tree (its `utils` link followed), as a newcomer might take it along."""
    tree = tmp_path / "workflows"
    shutil.copytree(EXAMPLE_TREE, tree, symlinks=False, ignore=shutil.ignore_patterns("run", "tmp", "logs", "__pycache__"))
    (tmp_path / "harness.py").write_text(HARNESS)
    return tree


@pytest.mark.parametrize("which", ["tools", "run driver"])
def test_the_workflow_example_runs_alone_in_a_fresh_process(example_tree, subprocess_env, which):
    block = python_blocks("Running experiments as workflows")[0 if which == "tools" else 1]
    script = example_tree.parent / "block.py"
    script.write_text(block)
    env = dict(subprocess_env)
    env["ORBEL_DATA_DIR"] = str(example_tree.parent / "orbel-data")
    for name in ("ZUZAR_CODE", "ZUZAR_API", "ZUZAR_CONFIG_PATH"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, str(example_tree.parent / "harness.py"), str(script)], cwd=example_tree,
                          env=env, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-4000:]
    tid = re.search(r"^TASK ID (.*)$", done.stdout, flags=re.M).group(1)
    assert tid.isdigit()
    assert len(list((example_tree / "run").glob("S21_tmp*.py"))) == 1
    if which == "run driver":
        assert (example_tree / "tmp" / "maintain_logs" / "reports.jsonl").exists()


def test_the_other_templates_of_the_tree_run_their_sweeps(example_tree, monkeypatch):
    """The tree's Rabi, T1 and spectroscopy templates, through their tools: each sweep is measured
    as the points the tool was given."""
    import importlib

    from orbel.app import get_data_by_rid, s

    monkeypatch.setenv("ORBEL_DATA_DIR", str(example_tree.parent / "orbel-data"))
    monkeypatch.chdir(example_tree)
    monkeypatch.setattr(sys, "path", list(sys.path))
    calls = {
        "rabi": (("Q0", [0.0, 0.2, 0.35]), {}, "drive_amp"),
        "t1_1d": (("Q0", [0.0, 2e-5]), {}, "delay"),
        "spectrum": (("Q0",), {"drive_amp": 0.01, "duration": 2e-6, "frequency": [-1e6, 0.0, 1e6],
                               "absolute": False}, "freq"),
    }
    for name, (args, kwargs, swept) in calls.items():
        module = importlib.import_module(f"velmorath.task.zuzar.tools.{name}")
        monkeypatch.setattr(module, "TEMPLATES_DIR", str(example_tree / "templates"))
        tool = getattr(module, name)
        tid = tool([args[0]], *args[1:], plot=False, **kwargs)
        record = get_data_by_rid(s.task(tid)["rid"])
        given = args[1] if len(args) > 1 else kwargs["frequency"]
        assert list(record["meta"]["axis"][swept]["def"]) == pytest.approx(given), name
