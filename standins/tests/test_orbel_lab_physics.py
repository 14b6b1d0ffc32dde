"""The simulated lab's open-system physics: drive and relaxation act at once, flat stretches are
taken in closed form whatever their length, what one point costs stays bounded, and what the lab
remembers between points stays within its budget in bytes."""
import gc
import tracemalloc

import numpy as np
import pytest

from orbel import demo_chip
from orbel.lab import ChipModel, Lab, evolution, instruments, road
from orbel.lab.cache import Remembered, tables
from radeva.commands import READ, SYNC, TRIG, WRITE
from waveforms import cos, cosPulse, sin, square

TREE = demo_chip.build()
MODEL = ChipModel(TREE)
Q0 = MODEL.qubits["Q0"]
HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]
T_DRIVE = 1e-6


def up(envelope_wave, freq, lo):
    """I and Q of an envelope at `freq` through a mixer with local oscillator `lo`."""
    s = envelope_wave * cos(2 * np.pi * freq)
    return 2 * s * cos(2 * np.pi * lo), -2 * s * sin(2 * np.pi * lo)


def drive_commands(i, q, t_read, qubit="Q0", shots=16):
    lo_m = TREE["M0"]["setting"]["LO"]
    fr = MODEL.qubits[qubit].fr_config
    ri, rq = up(0.1 * square(1e-6) >> t_read + 0.5e-6, fr, lo_m)
    entry = {"Delta": fr - lo_m, "t0": t_read, "phi": 0.0, "threshold": 0.0, "w": None}
    return [
        WRITE(f"{qubit}.waveform.RF.I", i), WRITE(f"{qubit}.waveform.RF.Q", q),
        WRITE("M0.waveform.RF.I", ri), WRITE("M0.waveform.RF.Q", rq),
        WRITE("AD1.CH1.Shot", shots),
        WRITE("AD1.CH1.Coefficient", {"start": t_read, "stop": t_read + 1e-6, "wList": [entry]}),
        TRIG(None), SYNC(None), READ("AD1.CH1.IQ"),
    ]


def populations(cmds, qubit="Q0", max_samples=None):
    """The populations the shots are drawn from (no readout noise), and the samples counted."""
    lab = Lab(MODEL, TREE, seed=1, max_samples=max_samples)
    need = lab.sampled_length(cmds)
    lab.execute(cmds)
    return next(p for (q, _), p in lab._memo.items() if q == qubit), need


def flat_top(amp, length, detune=0.0, edge=2e-8):
    """A flat-top pulse on Q0 (raised-cosine edges) at its frequency moved by `detune`."""
    lo = TREE["Q0"]["setting"]["LO"]
    envelope = amp * (cosPulse(2 * edge, plateau=length) >> T_DRIVE + edge + length / 2)
    return up(envelope, Q0.f01 + detune, lo), T_DRIVE + 2 * edge + length


# -- the equations --------------------------------------------------------------------------------


@pytest.mark.parametrize("tau", [3e-9, 2e-6, 4e-5])
def test_relaxation_in_closed_form_is_the_lindblad_evolution_without_drive(tau):
    from scipy.linalg import expm

    generator = evolution.lindblad(np.zeros((3, 3)), Q0.t1, Q0.t2)
    np.testing.assert_allclose(evolution.relaxation(tau, Q0.t1, Q0.t2), expm(generator * tau), atol=1e-12)
    np.testing.assert_allclose(evolution.expm(generator * tau), expm(generator * tau), atol=1e-12)
    # a state with every level and coherence occupied: level 2 falls at twice the rate of level
    # 1, coherence 0-1 at 1/T2* (fed by 1-2 as level 2 decays into 1), 0-2 at 2/T2*; the trace stays
    psi = np.array([0.5, 0.6, np.sqrt(1 - 0.61)], dtype=complex)
    start = np.outer(psi, psi.conj())
    rho = (evolution.relaxation(tau, Q0.t1, Q0.t2) @ start.ravel()).reshape(3, 3)
    e1, d = np.exp(-tau / Q0.t1), np.exp(-tau / Q0.t2)
    assert np.trace(rho).real == pytest.approx(1.0)
    assert rho[2, 2].real == pytest.approx(start[2, 2].real * e1**2)
    assert rho[0, 1] == pytest.approx(d * (start[0, 1] + np.sqrt(2) * (1 - e1) * start[1, 2]))
    assert rho[0, 2] == pytest.approx(d * d * start[0, 2])


def reference_map(E, detuning_hz, dt):
    """The map of the drive samples `E` (one per step of `dt`), each step the exact exponential
    of its whole generator, drive and relaxation together: no splitting, no grouping."""
    out = np.eye(9, dtype=complex)
    for e in E:
        H = evolution._drive_hamiltonian(np.array([e]), np.array([detuning_hz]), Q0.alpha, Q0.rabi_per_amp)[0]
        out = evolution.expm(evolution.lindblad(H, Q0.t1, Q0.t2) * dt) @ out
    return out


@pytest.mark.parametrize("amp, detuning", [(0.45, 0.0), (0.3, 2.5e6), (0.2, -7e6)])
def test_stepped_drive_with_relaxation_matches_the_exact_generator_step_by_step(amp, detuning):
    # a DRAG pulse of 40 ns and a stretch of 1.2 us of a weaker cosine: relaxation acts during both
    dt = 5e-10
    for width in (4e-8, 1.2e-6):
        n = int(round(width / dt))
        t = (np.arange(n) + 0.5) * dt
        E = amp * (1 - np.cos(2 * np.pi * t / width)) / 2 * np.exp(1j * (0.4 + 2e6 * t))
        got = evolution.stepped_map(lambda s, c: E[s:s + c], n, detuning, Q0.alpha, Q0.rabi_per_amp, dt,
                                    Q0.t1, Q0.t2)
        want = reference_map(E, detuning, dt)
        start = np.zeros(9)
        start[0] = 1.0
        np.testing.assert_allclose(got @ start, want @ start, atol=2e-5)


@pytest.mark.parametrize("offset_hz, detuning, amp", [(0.0, 0.0, 0.4), (3.1e6, 0.0, 0.25), (-2e7, 4e5, 0.5),
                                                      (0.0, 0.0, 0.0)])
def test_a_flat_stretch_in_closed_form_evolves_as_the_stepped_integration(offset_hz, detuning, amp):
    # a flat 2 us drive at one offset from the frame: one exponential against 4000 steps
    dt, n = 5e-10, 4000
    offset = 2 * np.pi * offset_hz
    a = amp * np.exp(0.9j)
    E = a * np.exp(1j * offset * (np.arange(n) + 0.5) * dt)
    closed = instruments._flat_map(a, offset, detuning, Q0.alpha, Q0.rabi_per_amp, n, dt, Q0.t1, Q0.t2)
    stepped = evolution.stepped_map(lambda s, c: E[s:s + c], n, detuning, Q0.alpha, Q0.rabi_per_amp, dt,
                                    Q0.t1, Q0.t2)
    for k in (0, 4):  # from the ground state and from the excited state
        start = np.zeros(9)
        start[k] = 1.0
        # within what sampling a tone on the 0.5 ns grid costs the stepped integration
        np.testing.assert_allclose(closed @ start, stepped @ start, atol=5e-3 if offset_hz else 3e-4)


# -- what a long drive does -------------------------------------------------------------------


@pytest.mark.parametrize("length", [2e-5, 5e-5, 9.5e-5])
def test_a_long_resonant_drive_saturates_the_qubit_and_shows_a_line(length):
    (i, q), t_read = flat_top(0.5, length)
    on, need = populations(drive_commands(i, q, t_read))
    # driven and relaxing at once: the Rabi oscillation dies out into the driven steady state,
    # about half excited
    assert 0.35 < on[1] < 0.7 and on[2] < 0.05
    if length > 4e-5:
        assert 0.42 < on[1] < 0.55
    assert need < 2000  # the flat top costs nothing like its 2e5 steps
    (i, q), t_read = flat_top(0.5, length, detune=6e7)
    off, _ = populations(drive_commands(i, q, t_read))
    assert off[1] < 0.1  # far from the line the qubit stays near the ground state


@pytest.mark.parametrize("length", [2e-6, 2e-5])
def test_a_flat_top_played_in_closed_form_matches_the_same_pulse_stepped(monkeypatch, length):
    (i, q), t_read = flat_top(0.3, length, detune=1.3e6)
    closed, need = populations(drive_commands(i, q, t_read))
    flat_cost = instruments.FLAT_SAMPLES
    monkeypatch.setattr(instruments, "FLAT_SAMPLES", 10**9)  # no stretch is short enough: all stepped
    stepped, need_stepped = populations(drive_commands(i, q, t_read))
    np.testing.assert_allclose(closed, stepped, atol=5e-4)
    # the flat top counts FLAT_SAMPLES in closed form, its steps when stepped
    assert need_stepped - need == pytest.approx(length / 5e-10 - flat_cost, abs=2)


# -- what one point may cost ----------------------------------------------------------------------


def spectrum_point(qubits, length, amp=0.5):
    """One spectroscopy point as the tool builds it: a flat-top R pulse of each qubit at an
    absolute frequency, then the readout of all."""
    circuit = list(HEAD)
    for q in qubits:
        f = MODEL.truth(q)["f01"] + 1e5
        circuit.append((("R", 0, ("with", ("param:plateau", length), ("param:amp", amp),
                                  ("param:frequency", f), ("param:delta", 0), ("param:beta", 0))), q))
    circuit.append(("Barrier", tuple(qubits)))
    return circuit + [(("Measure", k), q) for k, q in enumerate(qubits)]


def rabi_point(qubits, width, amp=0.1, repeat=2):
    circuit = list(HEAD)
    for q in qubits:
        circuit += [(("R", 0, ("with", ("param:width", width), ("param:amp", amp))), q)] * repeat
    circuit.append(("Barrier", tuple(qubits)))
    return circuit + [(("Measure", k), q) for k, q in enumerate(qubits)]


@pytest.fixture
def counted(monkeypatch):
    """The samples each point of a road counted, and the lab's default bound in force."""
    monkeypatch.delenv("ORBEL_LAB_MAX_SAMPLES", raising=False)
    needs = []

    class Counting(Lab):
        def execute(self, cmds):
            needs.append(self.sampled_length(cmds))
            return super().execute(cmds)

    monkeypatch.setattr(road, "Lab", Counting)
    return needs


@pytest.mark.parametrize("qubits, length", [([f"Q{k}" for k in range(6)], 1e-4), (["Q0"], 1e-3)])
def test_long_flat_drives_run_within_the_default_bound_and_cost_no_more_than_short_ones(counted, qubits,
                                                                                         length):
    data = {}
    for each in (1e-6, length):
        data[each] = road.Road(TREE, "population", 512, seed=3).run(spectrum_point(qubits, each))
    short, long = counted
    assert long < 2 * short < instruments.MAX_SAMPLES // 100
    assert np.all(np.abs(data[length] - 0.5) < 0.15)  # saturated: half excited, every qubit


def test_rabi_of_long_pulses_on_two_qubits_runs_in_bounded_memory(counted):
    # 2 qubits x 2 pulses x 200,000 samples: what the service admits, shaped all along
    gc.collect()
    tracemalloc.start()
    try:
        road.Road(TREE, "population", 64, seed=3).run(rabi_point(["Q0", "Q1"], 1e-4))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert 800_000 < counted[0] < instruments.MAX_SAMPLES
    assert peak < 100 * 2**20


def test_points_that_would_run_for_hours_are_refused_naming_the_bound(counted, monkeypatch):
    from orbel.lab.instruments import SampleBoundError

    # two shaped pulses a second long
    with pytest.raises(SampleBoundError, match=rf"at most {instruments.MAX_SAMPLES} per point "
                                               r"\(ORBEL_LAB_MAX_SAMPLES\)"):
        road.Road(TREE, "population", 64, seed=3).run(rabi_point(["Q0"], 1.0))
    assert counted[-1] >= 4 * 10**9
    # a train of stored 40 ns pulses counts every pulse's steps, though like pulses are integrated
    # once: 150,000 of them (50,000 DRAG blocks) count twelve million
    train = HEAD + [(("R", 0), "Q0")] * 600 + [(("Measure", 0), "Q0")]
    monkeypatch.setenv("ORBEL_LAB_MAX_SAMPLES", str(600 * 80))
    with pytest.raises(SampleBoundError, match=r"at most 48000 per point \(ORBEL_LAB_MAX_SAMPLES\)"):
        road.Road(TREE, "population", 64, seed=3).run(train)
    assert counted[-1] > 600 * 80


# -- what is remembered -----------------------------------------------------------------------------


def test_a_remembered_table_holds_at_most_its_budget_dropping_the_oldest():
    table = Remembered("test table", 64 * 1024)
    for k in range(100):
        table.put(("key", k), np.zeros(1000))  # 8 KB each
        assert table.nbytes <= table.budget
    assert 4 <= len(table) <= 8 and table.get(("key", 99)) is not None and table.get(("key", 0)) is None
    table.get(("key", 93))  # used: kept before the others
    table.put(("key", 100), np.zeros(1000))
    assert table.get(("key", 93)) is not None
    big = np.zeros(10_000)  # more than a quarter of the budget: answered, not kept
    assert table.put("big", big) is big and table.get("big") is None
    assert "test table" in tables()
    table.clear()
    assert len(table) == 0 and table.nbytes == 0


def test_many_calls_leave_the_lab_within_its_budgets(counted):
    def calls(round_):
        # long shaped pulses at amplitudes never met before, long flat ones at new frequencies
        for k in range(3):
            amp = 0.05 + 0.01 * k + 0.001 * round_
            road.Road(TREE, "population", 16, seed=k).run(rabi_point(["Q0"], 2e-5 + 1e-7 * round_, amp, repeat=1))
            point = spectrum_point(["Q0", "Q1"], 1e-4 + 1e-7 * round_)
            road.Road(TREE, "population", 16, seed=k).run(point)

    calls(0)
    gc.collect()
    tracemalloc.start()
    try:
        first = tracemalloc.get_traced_memory()[0]
        after = []
        for round_ in range(1, 7):
            calls(round_)
            gc.collect()
            after.append(tracemalloc.get_traced_memory()[0] - first)
    finally:
        tracemalloc.stop()
    held = {name: used for name, (used, budget) in tables().items() if used > budget}
    assert held == {}
    assert sum(budget for used, budget in tables().values()) < 64 * 2**20
    # what six more rounds leave is what their tables may hold, not six rounds' worth
    assert max(after) < 48 * 2**20
    assert after[-1] - after[1] < 16 * 2**20


@pytest.mark.parametrize("flux, low, high", [(0.0, 0.9, 1.0), (0.2, 0.0, 0.05)])
def test_a_flux_pulse_during_the_drive_detunes_the_qubit_step_by_step(flux, low, high):
    # a flip of 200 ns while the Z line plays a square pulse: the qubit follows its flux
    lo = TREE["Q0"]["setting"]["LO"]
    width = 2e-7
    area = width / 2
    i, q = up(2 * MODEL.pi_amplitude("Q0", area) * cosPulse(width) >> T_DRIVE + width / 2, Q0.f01, lo)
    cmds = drive_commands(i, q, T_DRIVE + width + 1e-8)
    if flux:
        cmds.insert(0, WRITE("Q0.waveform.Z", flux * square(width + 4e-8) >> T_DRIVE + width / 2))
    p, need = populations(cmds)
    assert low <= p[1] <= high
    assert need > width / 5e-10  # stepped, and counted so
