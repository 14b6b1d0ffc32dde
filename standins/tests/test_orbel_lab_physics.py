"""The simulated lab's open-system physics: drive and relaxation act at once, flat stretches are
taken in closed form whatever their length, what one point costs stays bounded, and what the lab
remembers between points stays within its budget in bytes."""
import gc
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

from orbel import demo_chip
from orbel.lab import ChipModel, Lab, evolution, instruments, road
from orbel.lab.cache import Remembered, tables
from radeva.commands import READ, SYNC, TRIG, WRITE
from waveforms import cos, cosPulse, sin, square

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lindblad_reference as master_equation  # noqa: E402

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
    return next(p for (q, _), p in lab.populations(cmds).items() if q == qubit), lab.sampled_length(cmds)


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


# (delta Hz, alpha Hz, T1 s, T2* s, tau s): the lab's qubits, no anharmonicity, no pure dephasing
# (T2* = 2 T1), T2* beyond 2 T1 (the dephasing rate clamps at zero), times from a picosecond to two
# microseconds; then rows drawn at random
FREE_CASES = [(0.0, -2.5e8, 2e-5, 1.5e-5, 3e-9), (1.7e6, -2.2e8, 1.8e-5, 2.2e-5, 1.3e-8),
              (-4e6, 0.0, 1e-5, 8e-6, 4.1e-7), (2.5e7, -3.1e8, 5e-6, 1e-5, 2e-6), (0.0, 1.9e8, 3e-6, 9e-6, 7e-8),
              (3e5, -2.6e8, 2e-5, 1e-5, 1e-12)]
_draw_free = np.random.default_rng(20261213)
FREE_CASES += [(float(_draw_free.uniform(-3e7, 3e7)), float(_draw_free.uniform(-3.5e8, 1e8)), t1,
                float(t1 * _draw_free.uniform(0.05, 2.0)), float(10 ** _draw_free.uniform(-11, -5.7)))
               for t1 in 10 ** _draw_free.uniform(-6, -4, size=10)]


def random_state(rng):
    """A density matrix of three levels with every population and coherence occupied."""
    m = rng.normal(size=(3, 3)) + 1j * rng.normal(size=(3, 3))
    rho = m @ m.conj().T
    return rho / np.trace(rho)


@pytest.mark.parametrize("delta, alpha, t1, t2, tau", FREE_CASES)
def test_free_evolution_in_closed_form_is_the_whole_generator_without_drive(delta, alpha, t1, t2, tau):
    from scipy.linalg import expm

    # the generator the drive is integrated with, at no drive: detuning and anharmonicity turn the
    # coherences while they relax, and coherence 1-2 feeds 0-1 turning at alpha against it
    levels = np.arange(3)
    H = np.diag(2 * np.pi * (delta * levels + alpha * levels * (levels - 1) / 2))
    want = expm(evolution.lindblad(H, t1, t2) * tau)
    got = evolution.free_map(tau, 2 * np.pi * delta * tau, alpha, t1, t2)
    rng = np.random.default_rng(int(tau * 1e15) % 2**32)
    for rho in [random_state(rng) for _ in range(4)]:
        np.testing.assert_allclose(got @ rho.ravel(), want @ rho.ravel(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)


W_COS = 1e-8  # the 10 ns cosine pulses of the cases below, at amplitude 1
T_FIRST = 1e-6


def cos_pulses(starts, fill=None):
    """I and Q of 10 ns cosine pulses at amplitude 1 on Q0's frequency starting at `starts`, plus
    the envelope `fill`, and the time of the read (the end of the last pulse)."""
    train = None
    for at in starts:
        pulse = cosPulse(W_COS) >> at + W_COS / 2
        train = pulse if train is None else train + pulse
    if fill is not None:
        train = train + fill
    return up(train, Q0.f01, TREE["Q0"]["setting"]["LO"]), starts[-1] + W_COS


def lindblad_reference(starts):
    """Populations after the cosine pulses at `starts` (read at the end of the last), from the
    master equation integrated by scipy's `solve_ivp`, written here apart from the lab: in the frame
    of the qubit H = 2 pi alpha n(n-1)/2 + (k/2) E(t) (a + a+), the decay of level 1 into 0 at 1/T1
    (level 2 into 1 at twice that) and pure dephasing that leaves coherence 0-1 to decay at 1/T2*;
    the drive is the smooth pulse, nothing holds it over a step."""
    from scipy.integrate import solve_ivp

    a = np.diag(np.sqrt([1.0, 2.0]), 1)
    one = np.eye(3)

    def commutator(H):  # -i [H, rho], rho flattened row by row
        return -1j * (np.kron(H, one) - np.kron(one, H.T))

    def dissipator(L):
        LL = L.conj().T @ L
        return np.kron(L, L.conj()) - 0.5 * np.kron(LL, one) - 0.5 * np.kron(one, LL.T)

    gamma = 1.0 / Q0.t1
    dephase = 1.0 / Q0.t2 - gamma / 2.0
    idle = (commutator(np.diag([0.0, 0.0, 2 * np.pi * Q0.alpha])) + dissipator(np.sqrt(gamma) * a)
            + dissipator(np.sqrt(2 * dephase) * np.diag([0.0, 1.0, 1.0]))
            + dissipator(np.sqrt(2 * dephase) * np.diag([0.0, 0.0, 1.0])))
    drive = commutator(0.5 * Q0.rabi_per_amp * (a + a.T))

    def shape(x):
        return 0.5 * (1.0 - np.cos(2 * np.pi * x / W_COS))

    def run(rho, t0, t1, generator):
        return solve_ivp(lambda t, y: generator(t) @ y, (t0, t1), rho, method="DOP853", rtol=1e-11,
                         atol=1e-13).y[:, -1]

    rho = np.zeros(9, dtype=complex)
    rho[0] = 1.0
    now = starts[0]
    for at in starts:
        if now < at:
            rho = run(rho, now, at, lambda t: idle)
        rho = run(rho, at, at + W_COS, lambda t: idle + shape(t - at) * drive)
        now = at + W_COS
    return np.real(rho[[0, 4, 8]])


def cos_populations(starts, fill=None):
    (i, q), t_read = cos_pulses(starts, fill)
    return populations(drive_commands(i, q, t_read))[0]


# two pulses 0 to 8 ns apart: level 2 turns at alpha (a period of 4 ns) against level 1 between them,
# so the second pulse meets its coherences at another phase; trains 40 ns apart (the buffer the rabi
# tool writes), in which level 2 builds up from pulse to pulse
@pytest.mark.parametrize("starts", [[T_FIRST, T_FIRST + W_COS + gap] for gap in (0.0, 1e-9, 2e-9, 3e-9, 6e-9, 8e-9)]
                         + [[T_FIRST + k * 4e-8 for k in range(4)]])
def test_pulses_with_gaps_match_an_independent_solution_of_the_master_equation(starts):
    got = cos_populations(starts)
    # against the smooth drive, within what relaxation between the groups of steps leaves (the
    # gaps alone, in closed form, leave nothing): the held drive keeps the part at alpha that
    # leaks into level 2 (holding each step's value alone weakened it by 2.6 %)
    np.testing.assert_allclose(got, lindblad_reference(starts), rtol=0, atol=1e-5)


# -- the drive far from the frame: the 1-2 transition -------------------------------------------

W_R = 4e-8  # 40 ns pulses
FLIP = 2 * MODEL.pi_amplitude("Q0", W_R / 2)  # one 40 ns cosine pulse that flips 0-1
PHYSICS = (0.0, Q0.alpha, Q0.rabi_per_amp, Q0.t1, Q0.t2)


def shaped(kind, amp, width, start, freq):
    """(E(t) as the reference takes it, the envelope waveform, its frequency) of a cosine or
    square pulse."""
    def smooth(t):
        x = t - start
        inside = (x >= 0) & (x < width)
        value = 0.5 * (1 - np.cos(2 * np.pi * x / width)) if kind == "cos" else np.ones_like(x)
        return np.where(inside, amp * value, 0.0) * np.exp(2j * np.pi * (freq - Q0.f01) * t)

    wave = (cosPulse(width) if kind == "cos" else square(width)) >> start + width / 2
    return smooth, amp * wave, freq


def lab_and_reference(pulses, t_read):
    """(lab, reference) populations of Q0 at `t_read` after `pulses` ([`shaped`])."""
    lo = TREE["Q0"]["setting"]["LO"]
    i = q = None
    for _, wave, freq in pulses:
        pi, pq = up(wave, freq, lo)
        i, q = (pi, pq) if i is None else (i + pi, q + pq)
    got, _ = populations(drive_commands(i, q, t_read))
    spans = [(start, start + width) for start, width in _spans(pulses)]
    want = master_equation.populations(lambda t: sum(p[0](t) for p in pulses), spans, t_read, PHYSICS)
    return got, want


def _spans(pulses):
    """(start, width) of each pulse, in order: the reference integrates each apart, so that a
    pulse that starts or stops at once does so at the bound of a span."""
    out = []
    for _, wave, _ in pulses:
        bounds = [b for b in wave._pieces()[0] if np.isfinite(b)]
        out.append((bounds[0], bounds[-1] - bounds[0]))
    return sorted(out)


@pytest.mark.parametrize("fraction", [0.25, 0.5, 1.0, 1.5])
def test_a_rabi_scan_of_the_1_2_transition_matches_an_independent_solution(fraction):
    # a flip of 0-1, then a 40 ns cosine pulse at f01 + alpha: a tone 250 MHz from the qubit's frame,
    # which turns 0.785 rad in a drive step (held at each step's middle in the qubit's frame it
    # was weakened by 2.6 %, and the scan off by up to 6e-2)
    pulses = [shaped("cos", FLIP, W_R, T_DRIVE, Q0.f01),
              shaped("cos", fraction * FLIP / np.sqrt(2), W_R, T_DRIVE + W_R, Q0.f01 + Q0.alpha)]
    got, want = lab_and_reference(pulses, T_DRIVE + 2 * W_R)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


def test_a_far_tone_of_64_and_of_65_steps_matches_an_independent_solution():
    # a flat 1-2 pulse is stepped up to FLAT_SAMPLES steps and taken in closed form beyond: the two
    # agree with the reference alike, so nothing jumps between them (it was 0.4766 against 0.5087,
    # where the reference gives 0.4966 and 0.5087)
    amp = np.pi / (2 * np.sqrt(2) * Q0.rabi_per_amp * 32e-9)
    p2 = {}
    for steps in (instruments.FLAT_SAMPLES, instruments.FLAT_SAMPLES + 1):
        width = steps * instruments.DRIVE_STEP
        pulses = [shaped("cos", FLIP, W_R, T_DRIVE, Q0.f01),
                  shaped("square", amp, width, T_DRIVE + W_R, Q0.f01 + Q0.alpha)]
        got, want = lab_and_reference(pulses, T_DRIVE + W_R + width)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)
        p2[steps] = (got[2], want[2])
    (a, ref_a), (b, ref_b) = p2.values()
    assert b - a == pytest.approx(ref_b - ref_a, abs=2e-5)


def _shaped_r(shape, eps, beta):
    """The demo chip with Q0's R gate in another shape, its DRAG coefficient `beta` (s), on the
    qubit's true frequency."""
    import copy

    tree = copy.deepcopy(TREE)
    params = tree["gate"]["R"]["Q0"]["params"]
    params.update(shape=shape, eps=eps, beta=beta, amp=0.3, width=2e-8, frequency=Q0.f01)
    return tree


@pytest.mark.parametrize("tree, body, p2", [
    # R R R12 R12 with the demo chip's stored parameters (it was P2 0.9228 against 0.9343)
    (TREE, [("R", 0), ("R", 0), ("R12", 0), ("R12", 0)], 0.9),
    # shaped pulses whose DRAG quadrature carries a power of time: the remembered drive once lost
    # their plain envelope to it (a gaussian at beta 0.32 ns read P1 0.113 for 0.041)
    *[(_shaped_r(shape, eps, beta), [("R", 0.3)], None)
      for shape, eps in (("gaussian", 1), ("coshPulse", 0), ("coshPulse", 1))
      for beta in (0.0, MODEL.truth("Q0")["drag_beta"], -1e-9)],
], ids=["R R R12 R12"] + [f"{shape} eps {eps} beta {beta:.2e}" for shape, eps in
                          (("gaussian", 1), ("coshPulse", 0), ("coshPulse", 1))
                          for beta in (0.0, MODEL.truth("Q0")["drag_beta"], -1e-9)])
def test_gates_played_through_the_road_match_an_independent_solution(tree, body, p2):
    # the drive is taken back from the waveforms the instruments are given, all its tones kept
    from orbel.lab import baseband

    circuit = HEAD + [(gate, "Q0") for gate in body] + [(("Measure", 0), "Q0")]
    cmds = road.Road(tree, "population", 16, seed=1).instrument_commands(circuit)
    (t_read, got), = [(t, p) for (q, t), p in Lab(MODEL, tree).populations(cmds).items() if q == "Q0"]
    written = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
    pairs = [(written["Q0.waveform.RF.I"], 1.0), (written["Q0.waveform.RF.Q"], 1j)]
    carrier = Q0.f01 - tree["Q0"]["setting"]["LO"]
    spans = [(a, min(b, t_read)) for a, b in baseband.spans([w for w, _ in pairs]) if a < t_read]
    want = master_equation.populations(lambda t: baseband.envelope(pairs, carrier, t, cutoff_hz=Q0.f01),
                                       spans, t_read, PHYSICS)
    if p2 is not None:
        assert want[2] > p2
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


@pytest.mark.parametrize("gap", [1e-9, 2e-9, 3e-9, 6e-9, 3e-8, 4e-8, 1.235e-7])
def test_a_silent_gap_evolves_as_the_same_gap_played_as_a_vanishing_drive(gap):
    # silent, the pulses are two stretches with free evolution between; with a drive of amplitude
    # 1e-9 in the gap they are one stretch integrated through the drive's own path (stepped when
    # short, one exponential of the whole generator when longer than FLAT_SAMPLES steps)
    starts = [T_FIRST, T_FIRST + W_COS + gap]
    silent = cos_populations(starts)
    played = cos_populations(starts, fill=1e-9 * square(gap) >> T_FIRST + W_COS + gap / 2)
    np.testing.assert_allclose(silent, played, rtol=0, atol=2e-7)


@pytest.mark.parametrize("amp, detuning, steps", [(0.45, 0.0, 80), (0.3, 2.5e6, 511), (1.0, -7e6, 512),
                                                  (0.0, 3e7, 40)])
def test_the_step_unitaries_of_short_and_long_blocks_are_the_same(amp, detuning, steps):
    # short blocks take them from eigendecompositions, long ones from a series: either is exact
    dt = 5e-10
    t = (np.arange(steps) + 0.5) * dt
    E = amp * np.sin(np.pi * t / (steps * dt)) * np.exp(1j * (0.4 + 3e7 * t))
    args = (E, detuning, Q0.alpha, Q0.rabi_per_amp, dt)
    eigh, series = evolution._step_unitaries_eigh(*args), evolution._step_unitaries_series(*args)
    np.testing.assert_allclose(series, eigh, rtol=0, atol=1e-13)
    unitarity = np.einsum("ijk,ilk->jlk", series, series.conj())
    np.testing.assert_allclose(unitarity, np.broadcast_to(np.eye(3)[:, :, None], unitarity.shape), atol=1e-13)


@pytest.mark.parametrize("amp, detuning", [(0.45, 0.0), (0.3, 2.5e6), (0.2, -7e6)])
def test_stepped_drive_with_relaxation_matches_the_master_equation(amp, detuning):
    # a pulse of 40 ns and a stretch of 1.2 us of a weaker cosine, turning at 2 MHz: relaxation acts
    # during both, against the independent solution with the smooth drive
    dt = 5e-10
    for width in (4e-8, 1.2e-6):
        n = int(round(width / dt))

        def smooth(t):
            return amp * (1 - np.cos(2 * np.pi * t / width)) / 2 * np.exp(1j * (0.4 + 2e6 * t))

        def samples(start, count, at):
            return smooth((np.arange(start, start + count) + at) * dt)

        got = evolution.stepped_map(samples, n, detuning, Q0.alpha, Q0.rabi_per_amp, dt, Q0.t1, Q0.t2)
        want = master_equation.propagator(smooth, 0.0, width, (detuning, Q0.alpha, Q0.rabi_per_amp, Q0.t1, Q0.t2),
                                          2.5e-11)
        start = np.zeros(9)
        start[0] = 1.0
        np.testing.assert_allclose(got @ start, want @ start, atol=1e-6)


@pytest.mark.parametrize("offset_hz, detuning, amp", [(0.0, 0.0, 0.4), (3.1e6, 0.0, 0.25), (-2e7, 4e5, 0.5),
                                                      (0.0, 0.0, 0.0), (-2.5e8, 0.0, 0.3), (-2.5e8, 2e6, 0.05)])
def test_a_flat_stretch_in_closed_form_evolves_as_the_stepped_integration(offset_hz, detuning, amp):
    # a flat 2 us drive at one offset from the frame: one exponential against 4000 steps; the tone
    # 250 MHz off drives the 1-2 transition, turning 0.785 rad in a step
    dt, n = 5e-10, 4000
    offset = 2 * np.pi * offset_hz
    a = amp * np.exp(0.9j)

    def samples(start, count, at):
        return a * np.exp(1j * offset * (np.arange(start, start + count) + at) * dt)

    closed = instruments._flat_map(a, offset, detuning, Q0.alpha, Q0.rabi_per_amp, n, dt, Q0.t1, Q0.t2)
    in_frame = evolution.stepped_map(samples, n, detuning, Q0.alpha, Q0.rabi_per_amp, dt, Q0.t1, Q0.t2, offset)
    # in the qubit's frame, each step cut where the tone turns too far in one (the lab's own rule)
    cut = max(1, int(np.ceil(abs(offset) * dt / instruments._TURN_PER_STEP)))

    def cut_samples(start, count, at):
        return a * np.exp(1j * offset * (np.arange(start, start + count) + at) * (dt / cut))

    in_qubit_frame = evolution.stepped_map(cut_samples, n * cut, detuning, Q0.alpha, Q0.rabi_per_amp, dt / cut,
                                           Q0.t1, Q0.t2)
    for k in (0, 4):  # from the ground state and from the excited state
        start = np.zeros(9)
        start[k] = 1.0
        # stepped in the tone's frame, within what relaxation between groups of steps leaves
        np.testing.assert_allclose(closed @ start, in_frame @ start, rtol=0, atol=3e-5)
        # stepped in the qubit's frame, within what the copies of a held tone 2 GHz away shift
        # over 2 us of strong drive
        np.testing.assert_allclose(closed @ start, in_qubit_frame @ start, rtol=0, atol=5e-3 if offset_hz else 3e-5)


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


# -- the lab against an independent solution, case by case ---------------------------------------

CASES = master_equation.cases(MODEL)


@pytest.mark.parametrize("case", CASES, ids=[case.name for case in CASES])
def test_the_lab_agrees_with_the_master_equation_case_by_case(case):
    # short DRAG pulses, tones far apart at once, flux pulses between drive pulses, every qubit of
    # the chip: each within the error its case allows (a step holding its drive constant left up
    # to 1.9e-2 for a 4 ns DRAG pulse and 4.3e-4 beside a Stark tone 400 MHz away; a Z pulse between
    # pulses was ignored, off by up to 0.98)
    got, _ = populations(master_equation.commands(case, TREE, MODEL), qubit=case.qubit)
    want = master_equation.reference(case, MODEL)
    np.testing.assert_allclose(got, want, rtol=0, atol=case.bound)


def test_a_drag_pair_scan_agrees_with_the_master_equation():
    # the DRAG calibration's blocks of R(0) R(0) R(pi/2), 20 of them, across the scan's range
    for case in master_equation.drag_pair_scan(MODEL, betas=[-0.4e-9, 0.4e-9, 1.2e-9]):
        got, _ = populations(master_equation.commands(case, TREE, MODEL))
        np.testing.assert_allclose(got, master_equation.reference(case, MODEL), rtol=0, atol=case.bound)


def test_a_flux_pulse_between_drive_pulses_turns_the_phase_and_is_counted():
    # a Ramsey pair with a Z pulse in its gap: the phase follows the integral of the frequency, so
    # the read differs from the pair without it, and the pulse's steps count toward the bound (a
    # square pulse holds a constant: one sample)
    plain = next(c for c in CASES if c.name == "Q0 Ramsey, cos Z 0.03 in the gap")._replace(flux=())
    p_plain, need_plain = populations(master_equation.commands(plain, TREE, MODEL))
    for case in (c for c in CASES if c.name in ("Q0 Ramsey, cos Z 0.03 in the gap", "Q0 Ramsey, square Z 0.03 in the gap")):
        p, need = populations(master_equation.commands(case, TREE, MODEL))
        assert abs(p[1] - p_plain[1]) > 0.3
        steps = case.flux[0].width / instruments.DRIVE_STEP
        assert need - need_plain == (pytest.approx(steps) if case.flux[0].shape == "cos" else 1)
