import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import orbel
import orbel.server
from orbel.app import Recipe, get_data_by_rid, s, submit


def _python(code: str) -> str:
    """Run `code` in a new interpreter on the same data folder and the same orbel."""
    env = dict(os.environ)
    root = str(Path(orbel.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = root + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def _restart():
    """Forget the in-process server, as a new process would."""
    orbel.server.get_server().close()


def circuit_rb(qubits, depth, phase, tags=None, ctx=None):
    c = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix")]
    for q in qubits:
        c += [(("R", phase, ("with", ("param:amp", 0.1), ("param:width", 3e-08))), q)] * depth
    c.append(("Barrier", tuple(qubits)))
    c.append((("Delay", -3e-07), qubits[0]))
    c += [(("Measure", i), q) for i, q in enumerate(qubits)]
    c.append((("setBias", "coupler.Z", None, 0), ("Q0", "Q1")))
    return c


def test_record_written_here_reads_back_in_another_process():
    rcp = Recipe("RB", signal="population", shots=64)
    rcp.circuit = circuit_rb
    rcp["qubits"] = ("Q0", "Q1")
    rcp["depth"] = [1, 2]
    rcp["phase"] = np.array([0.0, np.pi / 2, np.pi])
    rcp["tags"] = {"run": [1, (2, 3)], "note": None}
    task = submit(rcp.export(), block=True, preview=["Q0"], plot=False)
    here = get_data_by_rid(task.rid)

    out = _python(f"""
        import json
        from orbel.app import get_data_by_rid
        r = get_data_by_rid({task.rid})
        print(json.dumps({{
            "circuits": repr(r["circuits"]),
            "other": repr(r["meta"]["other"]),
            "axis": repr(r["meta"]["axis"]),
            "data": repr(r["data"]["population"].tolist()),
            "simulated": r["meta"]["simulated"],
            "tid": r["tid"],
            "config_q0": r["meta"]["config"]["Q0"]["probe"],
        }}))
    """)
    there = json.loads(out)
    expected = [circuit_rb(("Q0", "Q1"), d, p) for d in [1, 2] for p in np.array([0.0, np.pi / 2, np.pi])]
    # repr tells tuples from lists and numpy scalars from floats
    assert there["circuits"] == repr(expected) == repr(here["circuits"])
    assert there["other"] == repr({"qubits": ("Q0", "Q1"), "tags": {"run": [1, (2, 3)], "note": None},
                                   "signal": "population"})
    assert there["axis"] == repr(here["meta"]["axis"])
    assert there["data"] == repr(here["data"]["population"].tolist())
    assert here["data"]["population"].shape == (2, 3, 2)
    assert there["simulated"] == "noise" and there["tid"] == task.tid and there["config_q0"] == "M0"


def test_task_ids_and_records_survive_a_restart():
    rcp = Recipe("first")
    rcp.circuit = lambda ctx=None: [(("Measure", 0), "Q0")]
    first = submit(rcp.export())
    _restart()
    rcp.name = "second"
    second = submit(rcp.export())
    assert second.tid > first.tid and second.rid > first.rid
    table = s.lookup()
    assert list(table["tid"]) == [second.tid, first.tid]
    assert get_data_by_rid(first.rid)["meta"]["name"] == "first"
    out = _python("""
        from orbel.app import s
        t = s.lookup()
        print(int(t.iloc[0]["tid"]), t.iloc[0]["name"], t.iloc[0]["status"])
    """)
    assert out.split() == [str(second.tid), "second", "finished"]


def test_task_of_a_process_that_died_is_not_left_running():
    out = _python("""
        import os
        from orbel.app import Recipe, submit
        import threading
        stop = threading.Event()
        rcp = Recipe("abandoned")
        rcp.circuit = lambda n, ctx=None: stop.wait(30) and []
        rcp["n"] = [1]
        t = submit(rcp.export(), block=False)
        print(t.tid, flush=True)
        os._exit(0)
    """)
    tid = int(out)
    _restart()
    row = s.task(tid)  # opening the folder again notices the dead process
    assert row["status"] == "failed" and "interrupted" in row["error"]


def test_configuration_written_by_another_process_is_seen_here():
    assert s.query("Q0.setting.LO") == pytest.approx(4.65e9)
    _python("""
        from orbel.app import s
        s.login("other")
        s.update("Q0.setting.LO", 5.0e9)
        s.update("measure.pairs", [("Q0", "Q1")])
    """)
    assert s.query("Q0.setting.LO") == 5.0e9
    assert s.query("measure.pairs") == [("Q0", "Q1")]


def test_clear_persists_instead_of_reloading_the_demo_chip():
    s.ss().clear()
    _restart()
    assert s.ss().keys() == []
    assert s.query("measure.all_qubits") is None



def test_server_inherited_through_fork_is_not_reused():
    inherited = orbel.server.get_server()
    inherited.pid = -1  # as seen from a forked child: the connection is the parent's
    s.update("Q0.setting.POW", 8)
    fresh = orbel.server.get_server()
    assert fresh is not inherited and not inherited.closed, "the parent's connection is left alone"
    assert s.query("Q0.setting.POW") == 8
