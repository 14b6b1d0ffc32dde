"""The simulated lab's instruments on hand-made command lists: drive pulses move the qubit as
the chip model says, the readout sees it, and commands the instruments cannot run are refused."""
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from orbel import demo_chip
from orbel.lab import ChipModel, InstrumentError, Lab
from orbel.lab.baseband import envelope
from radeva.commands import READ, SYNC, TRIG, WRITE
from waveforms import cos, cosPulse, sin, square, zero

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lindblad_reference as master_equation  # noqa: E402

TREE = demo_chip.build()
MODEL = ChipModel(TREE)
T_DRIVE = 1e-6
T_READ = 2e-6


def up(envelope_wave, freq, lo):
    """I and Q of an envelope at `freq` through a mixer with local oscillator `lo`."""
    s = envelope_wave * cos(2 * np.pi * freq)
    return 2 * s * cos(2 * np.pi * lo), -2 * s * sin(2 * np.pi * lo)


def commands(q="Q0", amp=0.0, detune=0.0, wait=0.0, shots=2000, read_freq=None):
    qubit = MODEL.qubits[q]
    lo_q = TREE[q]["setting"]["LO"]
    lo_m = TREE["M0"]["setting"]["LO"]
    width = TREE["gate"]["R"][q]["params"]["width"]
    read_freq = qubit.fr_config if read_freq is None else read_freq
    drive = amp * cosPulse(width) >> T_DRIVE + width / 2
    di, dq = up(drive, qubit.f01 + detune, lo_q) if amp else (zero(), zero())
    t_read = T_DRIVE + width + wait
    ri, rq = up(qubit.readout_amp * square(T_READ) >> t_read + T_READ / 2, read_freq, lo_m)
    phi, thr = MODEL.readout_calibration(q)
    entry = {"Delta": read_freq - lo_m, "t0": t_read, "phi": phi, "threshold": thr, "w": None}
    return [
        WRITE(f"{q}.waveform.RF.I", di), WRITE(f"{q}.waveform.RF.Q", dq),
        WRITE("M0.waveform.RF.I", ri), WRITE("M0.waveform.RF.Q", rq),
        WRITE("AD1.CH1.Shot", shots),
        WRITE("AD1.CH1.Coefficient", {"start": t_read, "stop": t_read + T_READ, "wList": [entry]}),
        WRITE("AD1.CH1.CaptureMode", "alg"), TRIG(None), SYNC(None),
        READ("AD1.CH1.IQ"),
    ]


def excited(raw, q="Q0"):
    i, qq = raw["READ"]["AD1.CH1.IQ"]
    phi, thr = MODEL.readout_calibration(q)
    return float(np.mean(((i[:, 0] + 1j * qq[:, 0]) * np.exp(-1j * phi)).real > thr))


def test_envelope_of_a_mixed_pulse_is_the_pulse():
    width, lo, f = 4e-8, 4.65e9, 4.5e9
    i, q = up(0.3 * cosPulse(width) >> width / 2, f, lo)
    t = np.linspace(0, width, 81)
    got = envelope([(i, 1.0), (q, 1j)], f - lo, t)
    np.testing.assert_allclose(got, 0.3 * (cosPulse(width) >> width / 2)(t), atol=1e-9)


@pytest.mark.parametrize("amp_of_pi, detune, wait, low, high", [
    (0.0, 0.0, 0.0, 0.0, 0.03),       # nothing played: ground
    (1.0, 0.0, 0.0, 0.95, 1.0),       # two half turns' worth in one pulse: flipped
    (0.5, 0.0, 0.0, 0.4, 0.6),        # a half turn: the equator
    (1.0, 40e6, 0.0, 0.0, 0.1),       # far off resonance: nothing happens
    (1.0, 0.0, 2e-5, 0.30, 0.42),     # one T1 after the flip: 1/e left
])
def test_drive_and_readout(amp_of_pi, detune, wait, low, high):
    width = TREE["gate"]["R"]["Q0"]["params"]["width"]
    area = width / 2
    amp = 2 * MODEL.pi_amplitude("Q0", area) * amp_of_pi
    raw = Lab(MODEL, TREE, seed=3).execute(commands(amp=amp, detune=detune, wait=wait))
    t1 = MODEL.qubits["Q0"].t1
    if wait:
        low, high = np.exp(-wait / t1) - 0.06, np.exp(-wait / t1) + 0.06
    assert low <= excited(raw) <= high


def test_the_same_seed_gives_the_same_data():
    cmds = commands(amp=0.3)
    a = Lab(MODEL, TREE, seed=7).execute(cmds)["READ"]["AD1.CH1.IQ"]
    b = Lab(MODEL, TREE, seed=7).execute(cmds)["READ"]["AD1.CH1.IQ"]
    c = Lab(MODEL, TREE, seed=8).execute(cmds)["READ"]["AD1.CH1.IQ"]
    assert np.array_equal(a[0], b[0]) and not np.array_equal(a[0], c[0])


def test_readout_off_resonance_transmits_and_on_resonance_dips():
    fr = MODEL.truth("Q0")["resonator"]
    far = Lab(MODEL, TREE).execute(commands(read_freq=fr + 2e7, shots=200))["READ"]["AD1.CH1.IQ"]
    dip = Lab(MODEL, TREE).execute(commands(read_freq=fr, shots=200))["READ"]["AD1.CH1.IQ"]
    assert abs(np.mean(far[0] + 1j * far[1])) > 0.95
    assert abs(np.mean(dip[0] + 1j * dip[1])) < 0.2


def test_power_and_flux_move_the_resonator():
    q = MODEL.qubits["Q0"]
    low, _ = q.resonator(q.idle_bias, 0.01)
    high, _ = q.resonator(q.idle_bias, 10.0)
    assert high == pytest.approx(q.fr_bare, abs=1e5) and low - high > 1e6
    far_bias, _ = q.resonator(q.idle_bias + 0.3, q.readout_amp)
    assert abs(far_bias - q.resonator(q.idle_bias, q.readout_amp)[0]) > 1e5
    assert q.freq(q.idle_bias) == pytest.approx(q.f01) and q.freq(q.idle_bias + 0.3) < q.f01 - 1e8


def refused(cmds):
    with pytest.raises(InstrumentError) as info:
        Lab(MODEL, TREE).execute(cmds)
    return str(info.value)


def test_commands_the_instruments_cannot_run():
    good = commands()
    assert "never armed" in refused([READ("AD1.CH2.IQ")])
    assert "cannot read 'AD1.CH1.Volts'" in refused(good[:-1] + [READ("AD1.CH1.Volts")])
    assert "not a waveform" in refused([WRITE("Q0.waveform.RF.I", "cos(1)")] + good[1:])
    unwired = [c if not (isinstance(c, WRITE) and c.address.startswith("AD1.CH1")) else
               WRITE(c.address.replace("AD1.CH1", "AD9.CH1"), c.value) for c in good[:-1]]
    assert "no readout line" in refused(unwired + [READ("AD9.CH1.IQ")])
    assert "not an instrument command" in refused(["WRITE Q0 1"])


# -- through the server: what the task stores, and what it refuses --------------------------------

HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


def _flip_then_measure(amp, ctx=None):
    return HEAD + [(("R", 0, ("with", ("param:amp", amp))), "Q0"), (("R", 0, ("with", ("param:amp", amp))), "Q0"),
                   (("Measure", 0), "Q0")]


def test_a_recipe_runs_on_the_lab_and_the_record_says_so():
    from orbel.app import Recipe, get_data_by_rid, submit
    from orbel.lab import MODEL_VERSION

    rcp = Recipe("flip", signal="population", shots=512)
    # a Delay has no calibrated record on the demo chip: it compiles with the default parameters, quietly
    rcp.circuit = lambda amp, ctx=None: _flip_then_measure(amp)[:3] + [(("Delay", 1e-8), "Q0")] + _flip_then_measure(amp)[3:]
    rcp["amp"] = [0.0, MODEL.truth("Q0")["pi_amp"]]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        task = submit(rcp.export(), block=True, preview=[])
        record = get_data_by_rid(task.result()["rid"])
    assert record["meta"]["simulated"] == "lab" and record["meta"]["lab"]["model"] == MODEL_VERSION
    # what the compiler would warn about stays with the record, not on the submitter's output
    assert record["meta"]["lab"]["warnings"] == []
    assert not [w for w in caught if "not calibrated" in str(w.message)]
    population = record["data"]["population"]
    assert population.shape == (2, 1) and population[0, 0] < 0.05 and population[1, 0] > 0.9


@pytest.mark.parametrize("circuit, message", [
    (HEAD + [(("Measure", 0), "Q9")], "the configuration holds no element 'Q9'"),
    (HEAD + [(("setBias", "Z", None, 0), "Q0"), (("Measure", 0), "Q0")], "the bias of 'Q0' is missing"),
    (HEAD + [(("NoSuchGate", 1), "Q0"), (("Measure", 0), "Q0")], "NoSuchGate"),
])
def test_a_circuit_that_does_not_compile_fails_the_task_and_stores_nothing(circuit, message):
    from orbel.app import Recipe, TaskFailed, get_data_by_rid, s, submit

    rcp = Recipe("bad", signal="iq_avg", shots=8)
    rcp.circuit = [circuit]
    task = submit(rcp.export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match=message):
        task.result()
    assert s.lookup()["status"].tolist() == ["failed"]
    with pytest.raises(KeyError):
        get_data_by_rid(1)


def test_a_line_without_readout_waveforms_reads_with_its_dds_tone():
    width = TREE["gate"]["R"]["Q0"]["params"]["width"]
    amp = 2 * MODEL.pi_amplitude("Q0", width / 2)
    cmds = [c for c in commands(amp=amp) if not (isinstance(c, WRITE) and c.address.startswith("M0.waveform"))]
    assert excited(Lab(MODEL, TREE, seed=2).execute(cmds)) > 0.95
    idle = [c for c in commands(amp=0.0) if not (isinstance(c, WRITE) and c.address.startswith("M0.waveform"))]
    assert excited(Lab(MODEL, TREE, seed=2).execute(idle)) < 0.05


def test_concurrent_tasks_leave_standard_output_as_it_was():
    import sys

    from orbel.app import Recipe, submit

    before = sys.stdout
    tasks = []
    for _ in range(4):
        rcp = Recipe("flip", signal="population", shots=8)
        rcp.circuit = _flip_then_measure
        rcp["amp"] = list(np.linspace(0.0, 0.5, 6))
        tasks.append(submit(rcp.export(), block=False, preview=[]))
    for task in tasks:
        assert task.result(timeout=60)["simulated"] == "lab"
    assert sys.stdout is before


def test_a_task_compiles_its_shared_head_once_and_answers_what_each_point_alone_would():
    from orbel.lab.road import Road, TaskRoad, common_head

    # the head ends where circuits first differ, and 1, 1.0 and True differ
    assert common_head([[("a", 1), ("b", 2)], [("a", 1), ("b", 3)]]) == 1
    assert common_head([[("a", 1)], [("a", 1.0)]]) == 0
    assert common_head([[("a", (1, "x")), "z"], [("a", (1, "x"))]]) == 1
    amps = [0.0, 0.2, MODEL.truth("Q0")["pi_amp"]]
    circuits = [_flip_then_measure(a) for a in amps]
    task = TaskRoad(TREE, "population", 256, seed=7)
    data = task.run_all(circuits, (3,))
    assert task._head == len(HEAD) and task._checkpoint is not None
    alone = []
    for k, circuit in enumerate(circuits):
        road = Road(TREE, "population", 256, seed=task.seed)
        road.point = k
        alone.append(road.run(circuit))
    np.testing.assert_array_equal(data, np.stack(alone))


def test_remembered_pulses_answer_afresh_every_time():
    width, lo, f = 4e-8, 4.65e9, 4.5e9
    i, q = up(0.3 * cosPulse(width) >> width / 2, f, lo)
    t = np.linspace(0, width, 81)
    first = envelope([(i, 1.0), (q, 1j)], f - lo, t)
    expected = first.copy()
    first[:] = 0  # what a caller does with its answer reaches no later answer
    np.testing.assert_array_equal(envelope([(i, 1.0), (q, 1j)], f - lo, t), expected)
    # an equal pulse built anew, and the same pulse elsewhere on the grid, answer as computed
    i2, q2 = up(0.3 * cosPulse(width) >> width / 2, f, lo)
    np.testing.assert_array_equal(envelope([(i2, 1.0), (q2, 1j)], f - lo, t), expected)
    later = envelope([(i >> width, 1.0), (q >> width, 1j)], f - lo, t + width)
    np.testing.assert_allclose(np.abs(later), np.abs(expected), atol=1e-9)


NOTED_LIB = """
import warnings

from radeva.library import Library
from velmorath.task.utils.libs.u3 import lib as u3

lib = Library()
for name in u3:
    entry = u3[name]
    (lib.gate(entry.qubits, name) if entry.kind == "gate" else lib.opaque(name))(entry.body)


@lib.gate(1, name="Noted")
def noted(q):
    warnings.warn("a noted gate")
    yield ("Delay", 1e-8), q
"""


def test_points_spread_over_workers_answer_what_one_process_would(monkeypatch, tmp_path):
    from orbel.lab import pool
    from orbel.lab.road import TaskRoad

    (tmp_path / "lab_noted_lib.py").write_text(NOTED_LIB)
    monkeypatch.syspath_prepend(str(tmp_path))
    amps = np.linspace(0.0, MODEL.truth("Q0")["pi_amp"], 70)
    # a gate that compiles with a warning, which the workers hand back
    head = [*HEAD[:2], ("!import", "lab_noted_lib", "lib")]
    circuits = [head + _flip_then_measure(a)[len(HEAD):-1] + [(("Noted",), "Q0"), (("Measure", 0), "Q0")]
                for a in amps]
    answers = {}
    for workers in ("1", "3"):
        monkeypatch.setenv("ORBEL_LAB_WORKERS", workers)
        task = TaskRoad(TREE, "population", 128, seed=11)
        answers[workers] = (task.run_all(circuits, (70,)), task.describe())
    one, spread = answers["1"], answers["3"]
    np.testing.assert_array_equal(one[0], spread[0])
    assert one[1]["workers"] == 1 and spread[1]["workers"] == 3
    assert one[1]["warnings"] == spread[1]["warnings"] != []
    assert spread[1]["time_compile"] > 0 and spread[1]["time_instruments"] > 0
    # the first point that fails, in point order, fails the task with its own error, whichever
    # worker met its failure first
    bad = list(circuits)
    bad[41] = _flip_then_measure(0.1)[:-1] + [(("Measure", 0), "Q8")]
    bad[60] = _flip_then_measure(0.1)[:-1] + [(("Measure", 0), "Q7")]
    with pytest.raises(Exception, match="no element 'Q8'"):
        TaskRoad(TREE, "population", 128, seed=11).run_all(bad, (70,))
    monkeypatch.setenv("ORBEL_LAB_WORKERS", "many")
    with pytest.raises(pool.WorkerCountError, match="ORBEL_LAB_WORKERS must be a whole number, not 'many'"):
        TaskRoad(TREE, "population", 128, seed=11).run_all(circuits, (70,))


def test_circuits_naming_no_architecture_compile_with_the_servers_own(monkeypatch):
    from orbel.app import Recipe, get_data_by_rid, submit

    pi_amp = MODEL.truth("Q0")["pi_amp"]

    def bare(amp, ctx=None):
        return _flip_then_measure(amp)[len(HEAD):]

    def run():
        rcp = Recipe("bare", signal="population", shots=256)
        rcp.circuit = bare
        rcp["amp"] = [0.0, pi_amp]
        return get_data_by_rid(submit(rcp.export(), block=True, preview=[]).result()["rid"])

    monkeypatch.delenv("ORBEL_DEFAULT_ARCH")
    record = run()
    assert record["meta"]["simulated"] == "lab"
    assert record["circuits"][1] == bare(pi_amp)  # stored as built
    population = record["data"]["population"]
    assert population[0, 0] < 0.05 and population[1, 0] > 0.9
    # a circuit that reads nothing records no column
    rcp = Recipe("quiet", signal="iq", shots=4)
    rcp.circuit = lambda amp, ctx=None: bare(amp)[:-1]
    rcp["amp"] = [0.0, 0.1]
    record = get_data_by_rid(submit(rcp.export(), block=True, preview=[]).result()["rid"])
    assert record["meta"]["simulated"] == "lab" and record["data"]["iq"].shape == (2, 4, 0)
    # a server without a set-up of its own leaves such circuits uncompiled
    monkeypatch.setenv("ORBEL_DEFAULT_ARCH", "none")
    assert run()["meta"]["simulated"] == "noise"


def test_a_script_without_a_main_guard_runs_a_large_sweep_on_workers(tmp_path):
    import os
    import subprocess
    import sys

    # a physicist's script: everything at module level, nothing guarded
    script = tmp_path / "sweep.py"
    script.write_text(
        "import sys\n"
        f"sys.path[:0] = {[p for p in sys.path if isinstance(p, str)]!r}\n"
        "from orbel.app import Recipe, get_data_by_rid, submit\n"
        f"HEAD = {HEAD!r}\n"
        "rcp = Recipe('flip', signal='population', shots=16)\n"
        "rcp.circuit = lambda amp, ctx=None: HEAD + [(('R', 0, ('with', ('param:amp', amp))), 'Q0'), "
        "(('Measure', 0), 'Q0')]\n"
        "rcp['amp'] = [0.01 * k for k in range(70)]\n"
        "meta = get_data_by_rid(submit(rcp.export(), block=True, preview=[]).result()['rid'])['meta']\n"
        "print('ANSWER', meta['simulated'], meta['lab']['workers'])\n"
    )
    env = dict(os.environ, ORBEL_LAB_WORKERS="2")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=120,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert [line for line in done.stdout.splitlines() if line.startswith("ANSWER")] == ["ANSWER lab 2"]


def direct_envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """The envelope tone by tone at absolute times, nothing remembered: every cosine and sine
    factor of every term written as two exponentials, the tones near the carrier kept."""
    import itertools

    from waveforms._terms import KINDS

    wc, wcut = 2 * np.pi * carrier_hz, 2 * np.pi * cutoff_hz
    out = np.zeros(t.shape, dtype=complex)
    for w, weight in pairs:
        bounds, seq = w._pieces()
        lo = -np.inf
        for hi, expr in zip(bounds, seq):
            inside = (t >= lo) & (t < hi)
            lo = hi
            for factors, coef in expr.terms:
                osc = [f for f in factors if f[0] in ("cos", "sin")]
                slow = np.ones(inside.sum())
                for kind, params, t0 in factors:
                    if kind not in ("cos", "sin"):
                        slow = slow * KINDS[kind].evaluate(params, t[inside] - t0)
                for signs in itertools.product((1, -1), repeat=len(osc)):
                    f = sum(s * p[0] for s, (_, p, _) in zip(signs, osc))
                    if abs(f - wc) >= wcut:
                        continue
                    amp = weight * coef
                    for s, (kind, p, t0) in zip(signs, osc):
                        half = 0.5 * np.exp(-1j * s * p[0] * t0)
                        amp = amp * (half if kind == "cos" else s * half / 1j)
                    out[inside] += amp * np.exp(1j * (f - wc) * t[inside]) * slow
    return out


@pytest.mark.parametrize("shape", ["cos", "drag", "gauss", "readout", "two tones"])
def test_remembered_pieces_moved_turned_and_scaled_match_direct_evaluation(shape):
    from orbel.lab import baseband
    from waveforms import gaussian, step
    from waveforms.waveform import drag

    lo, f, width = 4.65e9, 4.5e9, 4e-8

    def pulse(amp, phase, at):
        if shape == "cos":
            return up(amp * cosPulse(width) >> at + width / 2, f, lo)
        if shape == "gauss":
            return up(amp * gaussian(width, plateau=1e-8) >> at + width, f, lo)
        edge = (step(5e-9) >> at) - (step(5e-9) >> at + 3e-7)  # raised-cosine edges
        if shape == "readout":
            return up(amp * edge, f, lo)
        if shape == "two tones":  # two carriers: moved, the tones turn apart
            i1, q1 = up(amp * edge, f, lo)
            i2, q2 = up(0.5 * amp * edge, f + 3.1e7, lo)
            return i1 + i2, q1 + q2
        played = amp * drag(f, width, 0.0, 0.0, -2.5e8, phase, at)  # as the gate library plays it
        return 2 * played * cos(2 * np.pi * lo), -2 * played * sin(2 * np.pi * lo)

    grid = (np.arange(200) + 0.5) * 2.5e-9
    baseband._READOUT_ROWS.clear()
    for amp, phase, at in [(0.3, 0.0, 1e-6), (0.3, 0.0, 1e-6 + 1.7e-7), (0.3, 1.1, 2.345e-6),
                           (0.21, -2.0, 4.0000001e-6), (0.3, 0.0, 1e-6)]:
        i, q = pulse(amp, phase, at)
        t = at - 1e-8 + grid
        got = envelope([(i, 1.0), (q, 1j)], f - lo, t)
        want = direct_envelope([(i, 1.0), (q, 1j)], f - lo, t)
        assert np.max(np.abs(want)) > 0.1 * amp
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-8 * amp)
    # moved, turned and scaled (two carriers turned apart too), the first pulse's rows serve again
    assert len(baseband._READOUT_ROWS) <= 6


def _drag_iq(pulses, lo):
    """I and Q of a train of the gate library's DRAG pulses [(amp, phase, start)] through a mixer."""
    from waveforms.waveform import drag

    q = MODEL.qubits["Q0"]
    train = None
    for amp, phase, at in pulses:
        pulse = amp * drag(q.f01 + 1.5e6, 4e-8, 0.0, 0.0, -2.5e8, phase, at)
        train = pulse if train is None else train + pulse
    return 2 * train * cos(2 * np.pi * lo), -2 * train * sin(2 * np.pi * lo)


@pytest.mark.parametrize("turn", [0.0, 0.7, -2.9, np.pi])
def test_a_drive_turned_in_phase_is_integrated_as_the_same_drive(turn):
    from orbel.lab import baseband, evolution, instruments

    q = MODEL.qubits["Q0"]
    lo = TREE["Q0"]["setting"]["LO"]
    n, dt, at = 80, 5e-10, 1e-6

    def piece(amp, phase):
        i, qq = _drag_iq([(amp, phase, at)], lo)
        (_, _, got), = baseband.tones([(i, 1.0), (qq, 1j)], q.f01 - lo, at, at + 4e-8)
        return got, (i, qq)

    def remembered(amp, phase):
        return instruments._stepped_map(piece(amp, phase)[0], 0.0, n, dt, 2e5, q.alpha, q.rabi_per_amp, q.t1, q.t2)

    instruments._MAPS.clear()
    first = remembered(0.4, 0.0)
    got = remembered(0.4, turn)
    i, qq = piece(0.4, turn)[1]
    def samples(start, count, within):  # the drive at the points `within` the steps of the grid
        return envelope([(i, 1.0), (qq, 1j)], q.f01 - lo, at + (np.arange(start, start + count) + within) * dt)

    want = evolution.stepped_map(samples, n, 2e5, q.alpha, q.rabi_per_amp, dt, q.t1, q.t2)
    # (the lab steps in the frame of the pulse's tone, 1.5 MHz from the qubit's)
    np.testing.assert_allclose(got, want, atol=1e-7)
    assert len(instruments._MAPS) == 1
    # from the ground state the map keeps the trace and makes a state
    rho = (first[:, 0]).reshape(3, 3)
    assert np.trace(rho).real == pytest.approx(1.0) and np.all(np.linalg.eigvalsh(rho) > -1e-12)
    # a drive of another strength is not taken for it
    other = remembered(0.4 * 1.001, turn)
    assert not np.allclose(other, got, atol=1e-6)
    assert len(instruments._MAPS) == 2


@pytest.mark.parametrize("shape", ["cos", "gaussian with DRAG"])
def test_like_drives_answer_the_same_whichever_came_first(shape):
    # pulses whose amplitudes differ in the last digits (a train's, say) share one remembered map,
    # and it is integrated from what its key holds: neither answer depends on which came first
    from waveforms import gaussian, mixing

    from orbel.lab import instruments

    q = MODEL.qubits["Q0"]
    lo = TREE["Q0"]["setting"]["LO"]

    def evolved(amp):
        if shape == "cos":
            i, qq = up(amp * cosPulse(4e-8) >> 1e-6 + 2e-8, q.f01, lo)
        else:
            i, qq = mixing(amp * gaussian(2e-8) >> 1e-6 + 1e-8, phase=0.3, freq=q.f01 - lo, DRAGScaling=3.2e-10)
        lab = Lab(MODEL, TREE)
        lab.registers.update({"Q0.waveform.RF.I": i, "Q0.waveform.RF.Q": qq})
        return lab.evolve("Q0", 1.1e-6)

    a, b = 0.3, 0.3 * (1 + 3e-15)
    instruments._MAPS.clear()
    first = evolved(a), evolved(b)
    instruments._MAPS.clear()
    second = evolved(b), evolved(a)
    assert len(instruments._MAPS) == 1
    np.testing.assert_array_equal(first[0], second[1])
    np.testing.assert_array_equal(first[1], second[0])
    np.testing.assert_array_equal(first[0], first[1])


def test_a_drive_above_twice_the_qubit_frequency_is_left_out_with_a_warning_naming_it():
    q = MODEL.qubits["Q0"]
    lo = TREE["Q0"]["setting"]["LO"]
    env = 0.3 * cosPulse(4e-8) >> 1e-6 + 2e-8

    def tone(f):  # I and Q of a tone at f through the mixer, its image cancelled
        w = 2 * np.pi * (f - lo)
        return env * cos(w), env * sin(w)

    def evolved(i, qq):
        lab = Lab(MODEL, TREE)
        lab.registers.update({"Q0.waveform.RF.I": i, "Q0.waveform.RF.Q": qq})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            got = lab.evolve("Q0", 1.1e-6)
        return got, [str(w.message) for w in caught]

    (i1, q1), (i2, q2) = tone(q.f01), tone(2.2 * q.f01)
    plain, quiet = evolved(i1, q1)
    # a real carrier mixed down holds the other half of the signal at negative frequencies: no warning
    real, quiet_too = evolved(*up(env, q.f01, lo)[:2])
    with_far, said = evolved(i1 + i2, q1 + q2)
    assert quiet == [] and quiet_too == []
    assert len(said) == 1
    assert said[0].startswith("the simulated lab leaves out part of the drive of Q0 played from 1000.000 ns to "
                              f"1040.000 ns: a tone {1.2 * q.f01 / 1e6:.0f} MHz above the qubit's frequency")
    assert "(50.0% of what that part of the pulse plays)" in said[0]
    np.testing.assert_allclose(with_far, plain, atol=1e-12)
    assert plain[1] > 0.05
    # a pulse wholly above the band is played as nothing, and said so
    alone, said_alone = evolved(i2, q2)
    assert len(said_alone) == 1 and "(100.0% of what that part of the pulse plays)" in said_alone[0]
    np.testing.assert_allclose(alone, [1.0, 0.0, 0.0], atol=1e-12)


@pytest.mark.parametrize("gap", [0.0, 3e-9])
def test_a_pulse_train_integrated_piece_by_piece_matches_the_whole_stretch(gap):
    from orbel.lab import evolution, instruments

    q = MODEL.qubits["Q0"]
    lo, width = TREE["Q0"]["setting"]["LO"], 4e-8
    pulses = [(amp, phase, 1e-6 + k * (width + gap))
              for k, (amp, phase) in enumerate([(0.4, 0.0), (0.4, 0.0), (0.4, 1.3), (0.25, 0.0), (0.4, -0.7)])]
    i, qq = _drag_iq(pulses, lo)
    a, b = 1e-6, 1e-6 + 5 * width + 4 * gap
    instruments._MAPS.clear()
    lab = Lab(MODEL, TREE)
    lab.registers.update({"Q0.waveform.RF.I": i, "Q0.waveform.RF.Q": qq})
    got = lab.evolve("Q0", b + 1e-7)
    # against the independent solution of the master equation with the smooth drive
    physics = (0.0, q.alpha, q.rabi_per_amp, q.t1, q.t2)
    want = master_equation.populations(lambda t: envelope([(i, 1.0), (qq, 1j)], q.f01 - lo, np.asarray(t)),
                                       [(a, b)], b + 1e-7, physics, tau=5e-11)
    np.testing.assert_allclose(got, want, atol=1e-5)
    if not gap:  # back to back on one grid, the like pulses (moved, turned) were integrated once
        assert len(instruments._MAPS) == 2


# -- what one point may cost -----------------------------------------------------------------------


def _long_flip(width):
    with_width = ("with", ("param:width", width))
    return HEAD + [(("R", 0, with_width), "Q0"), (("R", 0, with_width), "Q0"), (("Measure", 0), "Q0")]


@pytest.mark.parametrize("cmds, at_least", [
    (commands(shots=100), 100 * 2),                                       # the shots of one read
    (commands(amp=0.3, shots=100), 100 * 2 + 80),                          # and a 40 ns pulse's steps
    (commands(shots=100)[:-1] + [READ("AD1.CH1.TraceIQ")], 2 * 100 * 2000),  # a 2 us trace per shot
])
def test_the_instruments_refuse_a_command_list_that_needs_more_samples_than_their_bound(cmds, at_least):
    from orbel.lab.instruments import SampleBoundError

    lab = Lab(MODEL, TREE, max_samples=10**9)
    need = lab.sampled_length(cmds)
    assert at_least <= need < 2 * at_least + 1000 and lab.registers == {}
    lab.execute(cmds)
    with pytest.raises(SampleBoundError, match=rf"need {need} samples .* at most {need - 1} per point "
                                               r"\(ORBEL_LAB_MAX_SAMPLES\)"):
        Lab(MODEL, TREE, max_samples=need - 1).execute(cmds)


def test_one_walk_says_what_a_list_costs_what_it_reads_and_what_it_refuses():
    cmds = commands(amp=0.3, shots=4000)
    lab = Lab(MODEL, TREE, seed=5)
    walk = lab.plan(cmds)
    assert lab.registers == {}
    # what the walk counts is what the bound holds the list to: one sample less refuses it
    Lab(MODEL, TREE, max_samples=walk.samples).populations(cmds)
    with pytest.raises(InstrumentError, match="ORBEL_LAB_MAX_SAMPLES"):
        Lab(MODEL, TREE, max_samples=walk.samples - 1).populations(cmds)
    t_read = T_DRIVE + TREE["gate"]["R"]["Q0"]["params"]["width"]
    assert set(walk.drives) == {(q, t_read) for q in MODEL.lines["M0"]}  # every qubit the line reads
    assert [read.address for read in walk.reads] == ["AD1.CH1.IQ"]
    populations = lab.populations(cmds)
    assert set(populations) == set(walk.drives) and lab.registers == {}
    p = populations[("Q0", t_read)]
    assert p.sum() == pytest.approx(1.0) and 0.1 < p[1] < 0.9
    np.testing.assert_allclose(populations[("Q1", t_read)], [1.0, 0.0, 0.0])
    # the shots are drawn from those populations: the excited fraction the readout sees is theirs
    # (within the shots' spread and what the readout's noise mixes up, about 1 %)
    raw = lab.execute(cmds)
    assert abs(excited(raw) - p[1]) < 0.04
    # the registers are those the list left
    assert lab.registers["AD1.CH1.Shot"] == 4000
    # a read that comes before a write sees the registers of its own time: the drive written after
    # the read does not reach it
    late = cmds[2:] + cmds[:2]
    np.testing.assert_allclose(Lab(MODEL, TREE).populations(late)[("Q0", t_read)], [1.0, 0.0, 0.0])


@pytest.mark.parametrize("cmds, match", [
    ([READ("AD1.CH2.IQ")], "never armed"),
    ([WRITE("Q0.waveform.RF.I", cos(1e8))] + commands(amp=0.3)[1:], "plays for ever"),
    (commands(amp=0.3)[:-1] + [READ("AD1.CH1.Trace")] + commands(amp=0.3)[-1:], "cannot read 'AD1.CH1.Trace'"),
    (commands(amp=0.3)[:2] + ["not a command"] + commands(amp=0.3)[2:], "not an instrument command"),
    ([WRITE("", 1)] + commands(amp=0.3), "non-empty text"),
    ([WRITE("M0.waveform.RF.I", "zero()")] + commands(amp=0.3)[:2] + commands(amp=0.3)[4:], "holds a str"),
])
def test_a_list_the_instruments_cannot_run_is_refused_before_anything_runs(cmds, match):
    # counted, evolved or executed, the same list is refused the same way, the registers left as
    # they were and no noise drawn
    lab = Lab(MODEL, TREE, seed=3)
    lab.registers["kept"] = 1
    state = lab.rng.bit_generator.state
    for ask in (lab.sampled_length, lab.populations, lab.execute):
        with pytest.raises(InstrumentError, match=match):
            ask(cmds)
        assert lab.registers == {"kept": 1} and lab.rng.bit_generator.state == state


@pytest.mark.parametrize("workers, points", [("1", 2), ("2", 64)])
def test_a_task_whose_points_need_more_samples_than_the_bound_fails_before_simulating(monkeypatch, workers,
                                                                                      points):
    from orbel.app import Recipe, TaskFailed, s, submit

    monkeypatch.setenv("ORBEL_LAB_WORKERS", workers)
    monkeypatch.setenv("ORBEL_LAB_MAX_SAMPLES", "10000")
    rcp = Recipe("long", signal="population", shots=16)
    rcp.circuit = lambda width, ctx=None: _long_flip(width)
    rcp["width"] = [4e-8] * (points - 1) + [4e-6]  # only the last point plays 2 x 8000 drive steps
    with pytest.raises(TaskFailed, match=r"at most 10000 per point \(ORBEL_LAB_MAX_SAMPLES\)"):
        submit(rcp.export(), block=True, preview=[]).result()
    monkeypatch.setenv("ORBEL_LAB_MAX_SAMPLES", "many")
    with pytest.raises(TaskFailed, match="ORBEL_LAB_MAX_SAMPLES must be a whole number, not 'many'"):
        submit(rcp.export(), block=True, preview=[]).result()
    assert s.lookup()["status"].tolist() == ["failed", "failed"]


@pytest.mark.parametrize("widths, reads, failure", [
    ([4e-3], "Q0", "ORBEL_LAB_MAX_SAMPLES"),  # eight million drive steps a pulse: hours, were it simulated
    ([4e-8, 6e-8, 4e-3], "Q0", "ORBEL_LAB_MAX_SAMPLES"),  # refused after points that ran
    ([4e-8, 6e-8, 8e-8], "Q9", "no element 'Q9'"),  # a task that fails after points that ran
], ids=["refused", "refused after others", "failed"])
def test_a_refused_or_failed_task_leaves_the_memory_as_it_was(monkeypatch, widths, reads, failure):
    import gc
    import tracemalloc

    from orbel.app import Recipe, TaskFailed, submit

    monkeypatch.setenv("ORBEL_LAB_WORKERS", "1")
    rcp = Recipe("long", signal="population", shots=16)
    last = widths[-1]
    rcp.circuit = lambda width, ctx=None: _long_flip(width)[:-1] + [(("Measure", 0), "Q0" if width != last else reads)]
    rcp["width"] = widths

    def refused():
        with pytest.raises(TaskFailed, match=failure):
            submit(rcp.export(), block=True, preview=[]).result()
        gc.collect()

    refused()  # what a first task loads and keeps (modules, compiled heads) is not the point's cost
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        refused()
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak - before < 20 * 2**20
    assert after - before < 2**20


def test_the_models_drag_coefficient_is_where_its_own_physics_nulls_the_drag_scan(monkeypatch):
    import copy

    from orbel.lab import road

    # the populations the instruments draw the shots from: the scan without any noise
    excited_population = []

    class Noiseless(Lab):
        def execute(self, cmds):
            raw = super().execute(cmds)
            excited_population.append(next(p[1] for (q, _), p in self.populations(cmds).items() if q == "Q0"))
            return raw

    monkeypatch.setattr(road, "Lab", Noiseless)
    tree = copy.deepcopy(TREE)
    # driven on the qubit's true frequency, else the detuning swamps the phase error DRAG corrects
    tree["gate"]["R"]["Q0"]["params"]["frequency"] = MODEL.truth("Q0")["f01"]
    lab = road.Road(tree, "population", 16)

    def blocks(beta, pair):  # the DRAG calibration's blocks of three R pulses, repeated
        with_beta = ("with", ("param:beta", beta))
        first, last = (0, np.pi / 2) if pair == 1 else (np.pi / 2, 0)
        block = [(("R", first, with_beta), "Q0"), (("R", first, with_beta), "Q0"), (("R", last, with_beta), "Q0")]
        return HEAD + block * 3 + [(("Measure", 0), "Q0")]

    betas = np.linspace(-1.2e-9, 1.2e-9, 9)
    for beta in betas:
        for pair in (0, 1):
            lab.run(blocks(float(beta), pair))
    gap = np.array(excited_population).reshape(len(betas), 2) @ [1.0, -1.0]
    crossing = np.flatnonzero(np.diff(np.sign(gap)))
    assert len(crossing) == 1
    k = crossing[0]
    null = betas[k] - gap[k] * (betas[k + 1] - betas[k]) / (gap[k + 1] - gap[k])
    assert null == pytest.approx(MODEL.truth("Q0")["drag_beta"], rel=0.02)


@pytest.mark.parametrize("seed", range(4))
def test_the_stretch_cut_from_the_pieces_around_it_is_the_one_the_whole_cut_gives(seed):
    # a train's stretches are cut one at a time from the bounds near each (so a long train costs
    # what its gates hold, not their number squared): the pieces that reach into a window, their
    # bounds and their parts, are the ones cutting the whole waveform gives
    import math
    import random

    from orbel.lab import baseband

    rng = random.Random(seed)
    for _ in range(25):
        I, Q = zero(), zero()
        for _ in range(rng.randint(0, 8)):
            t, w = rng.uniform(0, 1e-6), rng.choice([2e-8, 4e-8, 1e-7])
            I = I + rng.uniform(-1, 1) * (cosPulse(w) >> t)
            if rng.random() < 0.5:  # Q's pieces lined up with I's, or cut across them
                Q = Q + rng.uniform(-1, 1) * (square(w) >> (t + rng.choice([0.0, 1e-8])))
        pairs = [(I, 1.0), (Q, 1j)]
        whole = baseband._cut_pieces(pairs)
        for _ in range(10):
            a = -math.inf if rng.random() < 0.2 else rng.uniform(-1e-7, 1.2e-6)
            b = math.inf if rng.random() < 0.2 else max(a, 0.0) + rng.uniform(0, 5e-7)
            def reaching(cut):
                return [(lo, hi, [id(e) for e, _ in parts]) for lo, hi, parts in cut if not (hi <= a or lo >= b)]
            assert reaching(baseband._cut_pieces(pairs, a, b)) == reaching(whole)
