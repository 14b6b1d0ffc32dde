"""Large sweeps on the simulated server: every sweep it admits runs on the lab, part by part, with
the data of one run over all points; a sweep over the lab's bound fails its task; the lab's
worker processes run one linear-algebra thread each."""
import os

import numpy as np
import pytest

from orbel import server
from orbel.app import Recipe, TaskFailed, get_data_by_rid, s, submit

HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


def _flip(amp, first=(("Delay", 2e-8), "Q0"), ctx=None):
    return HEAD + [first, (("R", 0, ("with", ("param:amp", amp))), "Q0"),
                   (("R", 0, ("with", ("param:amp", amp))), "Q0"), (("Measure", 0), "Q0")]


def _wait(k, ctx=None):
    """A point that reads nothing: the whole road at little cost."""
    return HEAD + [(("Delay", 1e-8 + k * 1e-12), "Q0")]


def _nothing_stored(task):
    assert task.rid is None and s.task(task.tid)["status"] == "failed"
    with pytest.raises(KeyError):
        get_data_by_rid(1)


def _run(rcp):
    task = submit(rcp.export(), block=True, preview=[])
    return task, get_data_by_rid(task.result()["rid"])


def test_every_sweep_the_service_admits_may_run_on_the_lab():
    assert server.lab_max_points() >= 262_144 and server.MAX_SWEEP_POINTS >= 250_000


def test_a_sweep_above_the_former_bound_of_4096_points_goes_the_whole_road():
    rcp = Recipe("waits", signal="iq_avg", shots=1)
    rcp.circuit = _wait
    rcp["k"] = list(range(4100))
    task, record = _run(rcp)
    meta = record["meta"]
    assert meta["simulated"] == "lab" and "noise_reason" not in meta
    assert meta["lab"]["producer"] == "simulated lab"
    assert record["data"]["iq_avg"].shape == (4100, 0)
    assert len(record["circuits"]) == 4100 and record["circuits"][4099] == _wait(4099)


@pytest.fixture
def flips():
    """A recipe of 150 flips whose points from 128 on start with a flip of their own, so they
    share less of their start with point 0, and the circuits it holds."""
    from orbel import demo_chip
    from orbel.lab import ChipModel

    pi_amp = ChipModel(demo_chip.build()).truth("Q0")["pi_amp"]
    half = (("R", 0, ("with", ("param:amp", pi_amp))), "Q0")  # two of them flip the qubit
    amps = list(np.linspace(0.0, pi_amp, 150))
    circuits = [_flip(a) if k < 128 else _flip(a, half) for k, a in enumerate(amps)]
    # 256 shots: with 16 the flips' populations spread too widely for the bounds below (point
    # 127 at 0.93, sd 0.06, point 149 at 0.46, sd 0.13); with 256, sd 0.017 and 0.028 over 100 seeds
    rcp = Recipe("flips", signal="population", shots=256)
    rcp.circuit = circuits
    rcp["amp"] = amps
    return rcp, circuits


@pytest.mark.parametrize("workers", [1, 3])
def test_a_sweep_run_in_parts_answers_what_one_run_over_every_point_would(monkeypatch, flips, workers):
    rcp, circuits = flips
    monkeypatch.setenv("ORBEL_LAB_SEED", "20261213")  # the same noise for both runs
    monkeypatch.setenv("ORBEL_LAB_WORKERS", "1")
    _, whole = _run(rcp)
    monkeypatch.setenv("ORBEL_LAB_WORKERS", str(workers))
    monkeypatch.setattr(server, "PART_POINTS", 64)  # parts of 64, 64 and 22 points (the last one here)
    _, parts = _run(rcp)
    assert whole["meta"]["lab"]["workers"] == 1 and parts["meta"]["lab"]["workers"] == workers
    assert whole["meta"]["lab"]["seed"] == parts["meta"]["lab"]["seed"] == 20261213
    assert parts["meta"]["simulated"] == "lab"
    np.testing.assert_array_equal(parts["data"]["population"], whole["data"]["population"])
    assert parts["circuits"] == whole["circuits"] == circuits
    pop = parts["data"]["population"][:, 0]
    assert pop[0] < 0.2 and pop[127] > 0.8 and pop[149] < 0.8  # the flips are measured, not noise


@pytest.mark.parametrize("workers", ["1", "3"])
def test_a_point_that_fails_in_a_later_part_fails_the_task_before_a_later_builder_error(monkeypatch, workers):
    monkeypatch.setenv("ORBEL_LAB_WORKERS", workers)
    monkeypatch.setattr(server, "PART_POINTS", 64)

    def circuit(k, ctx=None):
        if k == 140:
            raise ZeroDivisionError("point 140 is bad")
        return _wait(k) + [(("Measure", 0), "Q9" if k == 100 else "Q0")]

    rcp = Recipe("bad", signal="iq_avg", shots=1)
    rcp.circuit = circuit
    rcp["k"] = list(range(150))
    task = submit(rcp.export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match="no element 'Q9'"):
        task.result()
    assert task.done == 140  # the builder met its own error (point 140) while the second part ran
    _nothing_stored(task)


def test_an_interrupt_while_a_part_runs_on_the_workers_propagates_as_it_is(monkeypatch):
    monkeypatch.setenv("ORBEL_LAB_WORKERS", "3")
    monkeypatch.setattr(server, "PART_POINTS", 64)

    def circuit(k, ctx=None):
        if k == 100:
            raise KeyboardInterrupt
        return _wait(k) + [(("Measure", 0), "Q9" if k == 10 else "Q0")]

    rcp = Recipe("interrupted", signal="iq_avg", shots=1)
    rcp.circuit = circuit
    rcp["k"] = list(range(150))
    with pytest.raises(KeyboardInterrupt):
        submit(rcp.export(), block=True, preview=[])
    assert s.lookup()["status"].tolist() == ["failed"]


def test_points_that_read_other_bits_than_point_0_in_a_later_part_fail_the_task(monkeypatch):
    monkeypatch.setattr(server, "PART_POINTS", 4)
    rcp = Recipe("bits", signal="population", shots=4)
    rcp.circuit = lambda k, ctx=None: _wait(k) + [(("Measure", b), "Q0") for b in range(2 if k == 5 else 1)]
    rcp["k"] = list(range(6))
    task = submit(rcp.export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match=r"sweep point 5 answered population of shape \(2,\), point 0 of shape \(1,\)"):
        task.result()
    _nothing_stored(task)


def test_a_sweep_over_the_lab_bound_fails_its_task_naming_the_bound(monkeypatch):
    monkeypatch.setenv("ORBEL_LAB_MAX_POINTS", "2")
    rcp = Recipe("flips", signal="population", shots=16)
    rcp.circuit = _flip
    rcp["amp"] = [0.0, 0.1, 0.2]
    task = submit(rcp.export(), block=True, preview=[])
    message = r"the sweep has 3 points; the simulated lab runs at most 2 \(ORBEL_LAB_MAX_POINTS\)"
    with pytest.raises(TaskFailed, match=message):
        task.result()
    assert "ORBEL_LAB_MAX_POINTS" in s.task(task.tid)["error"]
    _nothing_stored(task)

    rcp["amp"] = [0.0, 0.1]  # at the bound: measured
    assert _run(rcp)[1]["meta"]["simulated"] == "lab"

    monkeypatch.setenv("ORBEL_LAB_MAX_POINTS", "many")
    with pytest.raises(TaskFailed, match="ORBEL_LAB_MAX_POINTS must be a whole number, not 'many'"):
        submit(rcp.export(), block=True, preview=[]).result()


@pytest.mark.parametrize("signal, circuit", [
    ("S", lambda k, ctx=None: HEAD + [(("GET", "S21"), "M0")]),  # the network analyser: not a readout
    ("population", lambda k, ctx=None: [(("Measure", 0), "Q0")]),  # no architecture, none of the server's
])
def test_noise_data_keep_their_noise_over_the_lab_bound(monkeypatch, signal, circuit):
    monkeypatch.setenv("ORBEL_LAB_MAX_POINTS", "2")
    rcp = Recipe("noise", signal=signal, shots=4)
    rcp.circuit = circuit
    rcp["k"] = [0, 1, 2]
    _, record = _run(rcp)
    assert record["meta"]["simulated"] == "noise" and "noise_reason" not in record["meta"]
    assert record["data"][signal].shape[0] == 3


@pytest.mark.parametrize("workers", ["1", "3"])
def test_a_later_part_naming_no_architecture_sends_the_task_to_noise(monkeypatch, workers):
    # on a server without a set-up of its own (the tests' default) the first part has run on the
    # lab and the second is under way (on the workers, for 3) when point 140 names no
    # architecture: the part under way is abandoned (its failing point 100 fails nothing) and
    # the whole record is noise
    monkeypatch.setenv("ORBEL_LAB_WORKERS", workers)
    monkeypatch.setattr(server, "PART_POINTS", 64)

    def circuit(k, ctx=None):
        head = [] if k == 140 else HEAD
        return head + [(("Delay", 1e-8), "Q0"), (("Measure", 0), "Q9" if k == 100 else "Q0")]

    rcp = Recipe("mixed", signal="iq_avg", shots=2)
    rcp.circuit = circuit
    rcp["k"] = list(range(150))
    task, record = _run(rcp)
    assert task.done == 150 and record["meta"]["simulated"] == "noise" and "lab" not in record["meta"]
    assert record["data"]["iq_avg"].shape == (150, 1)
    assert record["circuits"] == [circuit(k) for k in range(150)]


def test_a_record_of_many_parts_keeps_every_circuit_in_sweep_order(monkeypatch):
    monkeypatch.setattr(server, "PART_POINTS", 3)
    rcp = Recipe("parts", signal="iq_avg", shots=4)
    rcp.circuit = lambda x, y, ctx=None: [(("Delay", x), "Q0"), (("Measure", 0), "Q0"), ("tag", y)]
    rcp["x"] = [1e-8, 2e-8, 3e-8]
    rcp["y"] = [np.float64(0.5), 7, "b", (1, 2)]
    task, record = _run(rcp)
    assert task.done == 12
    expected = [[(("Delay", x), "Q0"), (("Measure", 0), "Q0"), ("tag", y)]
                for x in [1e-8, 2e-8, 3e-8] for y in [np.float64(0.5), 7, "b", (1, 2)]]
    assert record["circuits"] == expected
    assert type(record["circuits"][0][2][1]) is np.float64
    assert record["data"]["iq_avg"].shape == (3, 4, 1)

    # one circuit for every point, given as a list: the same parts
    static = Recipe("static", signal="iq_avg", shots=4)
    static.circuit = [[(("Measure", 0), "Q0")]]
    static["x"] = list(range(7))
    assert _run(static)[1]["circuits"] == [[(("Measure", 0), "Q0")]] * 7


@pytest.mark.parametrize("late, error, match", [
    ([(("Measure", 4), "Q0")], TaskFailed, "the simulated server makes at most"),  # more columns: too large
    ([(("Pulse", object()), "Q0")], TaskFailed, "cannot store"),
])
def test_what_a_later_part_cannot_store_fails_the_task_and_stores_nothing(monkeypatch, late, error, match):
    monkeypatch.setattr(server, "PART_POINTS", 4)
    rcp = Recipe("late", signal="iq", shots=1 << 20)  # 8 points x 2**20 shots x 1 column: within the bound
    rcp.circuit = lambda k, ctx=None: [(("Measure", 0), "Q0")] + (late if k == 6 else [])
    rcp["k"] = list(range(8))
    task = submit(rcp.export(), block=True, preview=[])
    with pytest.raises(error, match=match):
        task.result()
    _nothing_stored(task)


def test_a_worker_runs_one_linear_algebra_thread_and_the_submitter_keeps_its_own():
    from orbel.lab import pool

    before = {name: os.environ.get(name) for name in pool.THREAD_SETTINGS}
    facts = pool.worker_facts()
    assert facts["pid"] != os.getpid()
    assert facts["env"] == dict.fromkeys(pool.THREAD_SETTINGS, "1")
    assert facts["blas_threads"] in (1, None)  # None: a BLAS this process cannot ask
    assert {name: os.environ.get(name) for name in pool.THREAD_SETTINGS} == before
