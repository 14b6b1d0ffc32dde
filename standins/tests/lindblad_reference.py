"""An independent solution of one driven, relaxing three-level transmon, written from the physics
apart from the simulated lab (`orbel.lab.evolution`), to judge the lab's integration against.

In the frame of the qubit

    H(t) = 2 pi (delta n + alpha n(n-1)/2) + (k/2) (E(t) a + E(t)* a+)
    d rho/dt = -i [H, rho] + gamma D[a] rho + D[L1] rho + D[L2] rho

gamma = 1/T1, pure dephasing L1 = s diag(0, 1, 1), L2 = s diag(0, 0, 1), s^2 = 2 (1/T2* - gamma/2).
The drive E(t) is the continuous waveform, a function of time evaluated wherever the integrator
asks; nothing holds it over a step.  The integrator is the fourth-order Magnus expansion with two
Gauss points per step of `tau` (exact for a constant generator, so the fast turning of level 2 at
alpha costs it nothing); `populations(..., tau)` against `populations(..., tau / 2)` says how far it
has converged.  A drive that jumps (a square pulse) must have its jumps at the bounds of spans.
The exponentials are Taylor series of the batch in numpy (scaled and squared): LAPACK's, through
scipy, would start a thread per core for every 9x9 matrix.
"""
from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np


def expm(m):
    """exp of a square matrix or of a stack of them: a Taylor series to 18 terms of m / 2^s, where
    the largest column sum of m / 2^s is at most 1/2 (the remainder below 1e-19), squared s times."""
    m = np.asarray(m, dtype=complex)
    norm = float(np.abs(m).sum(axis=-2).max()) if m.size else 0.0
    s = max(0, math.ceil(math.log2(norm / 0.5))) if norm > 0.5 else 0
    a = m / 2.0**s
    out = np.broadcast_to(np.eye(m.shape[-1]), m.shape) + a
    term = a
    for k in range(2, 18):
        term = term @ a / k
        out = out + term
    for _ in range(s):
        out = out @ out
    return out

_A = np.diag(np.sqrt([1.0, 2.0]), 1)
_ONE = np.eye(3)
_N = np.diag([0.0, 1.0, 2.0])


def _commutator(H):
    """-i [H, rho] as a map of rho flattened row by row."""
    return -1j * (np.kron(H, _ONE) - np.kron(_ONE, H.T))


def _dissipator(L):
    LL = L.conj().T @ L
    return np.kron(L, L.conj()) - 0.5 * np.kron(LL, _ONE) - 0.5 * np.kron(_ONE, LL.T)


def generators(detuning_hz, alpha_hz, rabi_per_amp, t1, t2):
    """(L0, Lre, Lim): the generator is L0 + Re E Lre + Im E Lim."""
    gamma = 1.0 / t1
    dephase = max(0.0, 1.0 / t2 - gamma / 2.0)
    s = np.sqrt(2.0 * dephase)
    H0 = 2 * np.pi * (detuning_hz * _N + alpha_hz * _N @ (_N - _ONE) / 2.0)
    L0 = (_commutator(H0) + gamma * _dissipator(_A) + _dissipator(s * np.diag([0.0, 1.0, 1.0]))
          + _dissipator(s * np.diag([0.0, 0.0, 1.0])))
    half = 0.5 * rabi_per_amp
    # E a + E* a+ = Re E (a + a+) + i Im E (a - a+)
    return L0, _commutator(half * (_A + _A.T)), _commutator(1j * half * (_A - _A.T))


def _chain(maps):
    """maps[-1] @ ... @ maps[0], pairwise."""
    while len(maps) > 1:
        if len(maps) % 2:
            maps = np.concatenate([maps, np.eye(maps.shape[-1])[None]], axis=0)
        maps = maps[1::2] @ maps[0::2]
    return maps[0]


def propagator(drive, a, b, physics, tau, detuning=None):
    """The map of the time a..b under the drive `drive(t)` (vectorized; None: no drive) and the
    detuning `detuning(t)` (Hz, vectorized, added to the constant one of `physics`; None: none)."""
    L0, Lre, Lim = generators(*physics)
    if b <= a:
        return np.eye(9, dtype=complex)
    if drive is None and detuning is None:
        return expm(L0 * (b - a))
    Ln = _commutator(2 * np.pi * _N)
    n = max(1, int(np.ceil((b - a) / tau)))
    h = (b - a) / n
    out = np.eye(9, dtype=complex)
    chunk = 4096
    for first in range(0, n, chunk):
        k = np.arange(first, min(n, first + chunk))
        start = a + k * h
        generator = []
        for t in (start + h * (0.5 - np.sqrt(3) / 6), start + h * (0.5 + np.sqrt(3) / 6)):
            A = np.broadcast_to(L0, (len(k), 9, 9)).copy()
            if drive is not None:
                e = np.asarray(drive(t), dtype=complex)
                A += e.real[:, None, None] * Lre + e.imag[:, None, None] * Lim
            if detuning is not None:
                A += np.asarray(detuning(t), dtype=float)[:, None, None] * Ln
            generator.append(A)
        A1, A2 = generator
        omega = 0.5 * h * (A1 + A2) + (np.sqrt(3) / 12) * h * h * (A2 @ A1 - A1 @ A2)
        out = _chain(expm(omega)) @ out
    return out


def populations(drive, spans, t_read, physics, tau=2.5e-11, detuning=None, flux_spans=()):
    """Populations of levels 0, 1, 2 at `t_read` from the ground state: `drive(t)` plays over the
    `spans` [(start, stop)] (in order), nothing between them; `physics` is (detuning Hz, alpha Hz,
    rabi rate per unit of drive, T1, T2*).  `detuning(t)` (Hz) adds to the detuning over the
    `flux_spans` [(start, stop)] (a flux pulse, which may jump at their bounds), nothing outside."""
    rho = np.zeros(9, dtype=complex)
    rho[0] = 1.0
    bounds = sorted({x for span in list(spans) + list(flux_spans) for x in span if x < t_read} | {t_read})
    for a, b in zip(bounds, bounds[1:]):
        mid = 0.5 * (a + b)
        driven = any(lo <= mid < hi for lo, hi in spans)
        flux = any(lo <= mid < hi for lo, hi in flux_spans)
        rho = propagator(drive if driven else None, a, b, physics, tau, detuning if flux else None) @ rho
    return np.real(rho[[0, 4, 8]])


# -- cases: the lab against this solution ------------------------------------------------------
#
# A case plays pulses on one qubit of a chip (`orbel.lab.ChipModel`, its true parameters) and reads
# the qubit's populations at `t_read`.  `drive` is what the reference integrates (the smooth
# envelope, written here from each pulse's formula), `commands` what the lab is given (the same
# pulses as waveforms on the qubit's I/Q pair and Z line); `bound` the largest difference of a
# population the lab may show.

class Pulse(NamedTuple):
    """A drive pulse: `shape` "cos" (raised cosine of `width`), "square", "flat" (a flat top of
    `width` with raised-cosine edges of `edge` each), "gaussian" (a gaussian of standard deviation
    `width` / 6, lowered and rescaled to 0 at its ends and 1 at its centre) or "cosh" (1 at the
    centre, 0 at the ends: (cosh(eps / 2) - cosh(eps x / width)) / (cosh(eps / 2) - 1) of the time
    x from the centre, the parabola 1 - (2 x / width)^2 at eps 0); amplitude `amp`, starting at
    `start`, at the frequency `freq` (Hz, absolute), phase `phase`, with the DRAG quadrature
    `beta` E'(t) (s)."""
    shape: str
    amp: float
    width: float
    start: float
    freq: float
    phase: float = 0.0
    beta: float = 0.0
    edge: float = 2e-8
    eps: float = 1.0


class Flux(NamedTuple):
    """A pulse on the Z line (a bias added to the DC one): `shape` "cos" or "square"."""
    shape: str
    amp: float
    width: float
    start: float


class Case(NamedTuple):
    name: str
    qubit: str
    pulses: tuple
    t_read: float
    bound: float
    flux: tuple = ()
    tau: float = 2.5e-11  # the reference's step


def _span(pulse):
    length = pulse.width + (2 * pulse.edge if pulse.shape == "flat" else 0.0)
    return pulse.start, pulse.start + length


def _shape(pulse, t):
    """(E(t), E'(t)) of a pulse's real envelope at amplitude 1, zero outside it."""
    x = np.asarray(t, dtype=float) - pulse.start
    w = pulse.width
    if pulse.shape == "cos":
        e, de = 0.5 * (1 - np.cos(2 * np.pi * x / w)), (np.pi / w) * np.sin(2 * np.pi * x / w)
    elif pulse.shape == "square":
        e, de = np.ones_like(x), np.zeros_like(x)
    elif pulse.shape == "gaussian":
        sigma, floor, u = w / 6.0, math.exp(-4.5), x - w / 2
        g = np.exp(-0.5 * (u / sigma) ** 2)
        e, de = (g - floor) / (1.0 - floor), -u / sigma**2 * g / (1.0 - floor)
    elif pulse.shape == "cosh":
        u = x - w / 2
        if pulse.eps == 0:
            e, de = 1.0 - (2.0 * u / w) ** 2, -8.0 * u / w**2
        else:
            k, top = pulse.eps / w, math.cosh(pulse.eps / 2)
            e, de = (top - np.cosh(k * u)) / (top - 1.0), -k * np.sinh(k * u) / (top - 1.0)
    else:
        c = pulse.edge
        rise = 0.5 * (1 - np.cos(np.pi * x / c))
        fall = 0.5 * (1 + np.cos(np.pi * (x - c - w) / c))
        e = np.where(x < c, rise, np.where(x < c + w, 1.0, fall))
        de = np.where(x < c, 0.5 * np.pi / c * np.sin(np.pi * x / c),
                      np.where(x < c + w, 0.0, -0.5 * np.pi / c * np.sin(np.pi * (x - c - w) / c)))
    a, b = _span(pulse)
    inside = (x >= 0) & (x < b - a)
    return np.where(inside, e, 0.0), np.where(inside, de, 0.0)


def frequency(qubit, bias):
    """f01 (Hz) at a flux bias: (f_top + Ec) sqrt|cos(pi (bias - offset) / period)| - Ec."""
    phase = np.pi * (np.asarray(bias, dtype=float) - qubit.offset) / qubit.period
    return (qubit.f_top + qubit.ec) * np.sqrt(np.abs(np.cos(phase))) - qubit.ec


def _flux_value(flux, t):
    x = np.asarray(t, dtype=float) - flux.start
    inside = (x >= 0) & (x < flux.width)
    value = 0.5 * (1 - np.cos(2 * np.pi * x / flux.width)) if flux.shape == "cos" else np.ones_like(x)
    return np.where(inside, flux.amp * value, 0.0)


def reference(case, model, tau=None):
    """The populations of `case` on the chip `model` from this module's integration."""
    q = model.qubits[case.qubit]

    def drive(t):
        out = np.zeros(np.shape(t), dtype=complex)
        for p in case.pulses:
            e, de = _shape(p, t)
            out += p.amp * (e + 1j * p.beta * de) * np.exp(1j * (p.phase + 2 * np.pi * (p.freq - q.f01) * t))
        return out

    def detuning(t):
        return frequency(q, q.idle_bias + sum(_flux_value(f, t) for f in case.flux)) - q.f01

    physics = (0.0, q.alpha, q.rabi_per_amp, q.t1, q.t2)
    # each pulse a span of its own (a flat top's edges and plateau apart), so that no step of the
    # integration straddles a bound where the drive or one of its derivatives jumps
    spans = []
    for p in case.pulses:
        a, b = _span(p)
        spans += [(a, a + p.edge), (a + p.edge, b - p.edge), (b - p.edge, b)] if p.shape == "flat" else [(a, b)]
    flux_spans = [(f.start, f.start + f.width) for f in case.flux]
    return populations(drive, spans, case.t_read, physics, case.tau if tau is None else tau,
                       detuning if case.flux else None, flux_spans)


def commands(case, tree, model):
    """The instrument commands that play `case` on the lab and read its qubit at `t_read`."""
    from radeva.commands import READ, SYNC, TRIG, WRITE
    from waveforms import cos, cosPulse, coshPulse, gaussian, sin, square

    q = model.qubits[case.qubit]
    lo = tree[case.qubit]["setting"]["LO"]
    i = qq = None
    for p in case.pulses:
        a, b = _span(p)
        if p.shape == "cos":
            env = cosPulse(p.width) >> a + p.width / 2
        elif p.shape == "square":
            env = square(p.width) >> a + p.width / 2
        elif p.shape == "gaussian":
            env = gaussian(p.width) >> a + p.width / 2
        elif p.shape == "cosh":
            env = coshPulse(p.width, eps=p.eps) >> a + p.width / 2
        else:
            env = cosPulse(2 * p.edge, plateau=p.width) >> 0.5 * (a + b)
        w = 2 * np.pi * (p.freq - lo)
        c = np.cos(p.phase) * cos(w) - np.sin(p.phase) * sin(w)
        s = np.sin(p.phase) * cos(w) + np.cos(p.phase) * sin(w)
        # (E + i beta E') e^{i (w t + phase)}
        pi_, pq = p.amp * env * c, p.amp * env * s
        if p.beta:
            d = env.derivative() * (p.amp * p.beta)
            pi_, pq = pi_ - d * s, pq + d * c
        i, qq = (pi_, pq) if i is None else (i + pi_, qq + pq)
    line = q.line
    adc = next(adc for adc, name in model.line_of_adc.items() if name == line)
    entry = {"Delta": q.fr_config - tree[line]["setting"]["LO"], "t0": case.t_read, "phi": 0.0,
             "threshold": 0.0, "w": None}
    out = [WRITE(f"{case.qubit}.waveform.RF.I", i), WRITE(f"{case.qubit}.waveform.RF.Q", qq)]
    z = None
    for f in case.flux:
        shape = cosPulse(f.width) if f.shape == "cos" else square(f.width)
        part = f.amp * shape >> f.start + f.width / 2
        z = part if z is None else z + part
    if z is not None:
        out.append(WRITE(f"{case.qubit}.waveform.Z", z))
    return out + [WRITE(f"{adc}.Shot", 4),
                  WRITE(f"{adc}.Coefficient", {"start": case.t_read, "stop": case.t_read + 1e-6, "wList": [entry]}),
                  TRIG(None), SYNC(None), READ(f"{adc}.IQ")]


T0 = 1e-6  # where the cases' pulses start


def cases(model):
    """The cases, on the chip `model` (the demo chip's six qubits)."""
    out = []
    q0 = model.qubits["Q0"]
    W = 4e-8
    flip = 2 * model.pi_amplitude("Q0", W / 2)  # one 40 ns cosine pulse that flips 0-1
    f01, f12 = q0.f01, q0.f01 + q0.alpha
    for frac in (0.25, 0.5, 0.75, 1.0, 1.5):
        out.append(Case(f"Q0 1-2 Rabi, {frac:.2f} of the 1-2 flip", "Q0",
                        (Pulse("cos", flip, W, T0, f01), Pulse("cos", frac * flip / np.sqrt(2), W, T0 + W, f12)),
                        T0 + 2 * W, 1e-5))
    amp12 = np.pi / (2 * np.sqrt(2) * q0.rabi_per_amp * 32e-9)
    for steps in (64, 65):
        width = steps * 5e-10
        out.append(Case(f"Q0 far tone, flat, {steps} steps", "Q0",
                        (Pulse("cos", flip, W, T0, f01), Pulse("square", amp12, width, T0 + W, f12)),
                        T0 + W + width, 1e-5))
    out.append(Case("Q0 train: 4 x 10 ns, 40 ns apart", "Q0",
                    tuple(Pulse("cos", 1.0, 1e-8, T0 + k * 4e-8, f01) for k in range(4)), T0 + 3 * 4e-8 + 1e-8, 1e-5))
    out.append(Case("Q0 train: 16 x 10 ns, 40 ns apart", "Q0",
                    tuple(Pulse("cos", 1.0, 1e-8, T0 + k * 4e-8, f01) for k in range(16)), T0 + 15 * 4e-8 + 1e-8, 2e-5))
    out.append(Case("Q0 train: 8 x 10 ns, back to back", "Q0",
                    tuple(Pulse("cos", 1.0, 1e-8, T0 + k * 1e-8, f01) for k in range(8)), T0 + 8e-8, 1e-5))
    out.append(Case("Q0 train: 24 R back to back", "Q0",
                    tuple(Pulse("cos", q0.pi_amp, W, T0 + k * W, f01) for k in range(24)), T0 + 24 * W, 1e-5, tau=5e-11))
    for gap in (0.0, 2e-9, 8e-9):
        out.append(Case(f"Q0 two 10 ns pulses, gap {gap * 1e9:.0f} ns", "Q0",
                        (Pulse("cos", 1.0, 1e-8, T0, f01), Pulse("cos", 1.0, 1e-8, T0 + 1e-8 + gap, f01)),
                        T0 + 2e-8 + gap, 1e-5))
    out.append(Case("Q0 flat top 2 us, 1.3 MHz off", "Q0", (Pulse("flat", 0.3, 2e-6, T0, f01 + 1.3e6),),
                    T0 + 2e-6 + 4e-8, 1e-5, tau=5e-11))
    # every qubit: a Ramsey pair off resonance, the frame of the tone against the qubit's
    for name, q in model.qubits.items():
        for off in ((2e6, -2e6, 1e7, -1e7) if name == "Q3" else (2e6,)):
            out.append(Case(f"{name} Ramsey pair, {off / 1e6:+.0f} MHz off, 300 ns", name,
                            (Pulse("cos", q.pi_amp, W, T0, q.f01 + off), Pulse("cos", q.pi_amp, W, T0 + W + 3e-7, q.f01 + off)),
                            T0 + 2 * W + 3e-7, 1e-5))
    # short DRAG pulses: a pi/2 turn of 4 and 8 ns, the quadrature beta E' up to 0.6 of the width
    for name, q in model.qubits.items():
        for width, betas in ((4e-9, (-2.5e-9, 0.0, 1.2e-9, 2.5e-9) if name == "Q0" else (2.5e-9,)),
                             (8e-9, (2.5e-9, 4.8e-9) if name == "Q0" else (4.8e-9,))):
            amp = model.pi_amplitude(name, width / 2)
            for beta in betas:
                out.append(Case(f"{name} DRAG pi/2, {width * 1e9:.0f} ns, beta {beta * 1e9:+.1f} ns", name,
                                (Pulse("cos", amp, width, T0, q.f01, beta=beta),), T0 + width, 2e-5))
    # tones at once on one qubit: 0-1 and 1-2 together, two flat tops 40 MHz apart, a Stark tone
    # 120 and 400 MHz away from a resonant pulse
    out.append(Case("Q0 overlapping tones at f01 and f12", "Q0",
                    (Pulse("cos", flip, W, T0, f01), Pulse("cos", 0.5 * flip, W, T0 + W / 2, f12)), T0 + 1.5 * W, 2e-5))
    out.append(Case("Q0 two flat tops 40 MHz apart", "Q0",
                    (Pulse("flat", 0.2, 2e-7, T0, f01 + 2e7), Pulse("flat", 0.2, 2e-7, T0, f01 - 2e7)),
                    T0 + 2.4e-7, 2e-5))
    for name in ("Q0", "Q4"):
        q = model.qubits[name]
        for off in (1.2e8, 4e8, -4e8):
            out.append(Case(f"{name} Stark tone {off / 1e6:+.0f} MHz and a pi/2 pulse", name,
                            (Pulse("flat", 0.4, 1.2e-7, T0, q.f01 + off), Pulse("cos", q.pi_amp, W, T0 + 6e-8, q.f01)),
                            T0 + 1.6e-7, 2e-5))
    # a flux pulse in a Ramsey gap: the qubit's phase follows the integral of its frequency
    for name in ("Q0", "Q2"):
        q = model.qubits[name]
        for shape in ("square", "cos"):
            for z in (0.01, 0.03, 0.06):
                out.append(Case(f"{name} Ramsey, {shape} Z {z:.2f} in the gap", name,
                                (Pulse("cos", q.pi_amp, W, T0, q.f01), Pulse("cos", q.pi_amp, W, T0 + W + 2e-7, q.f01)),
                                T0 + 2 * W + 2e-7, 1e-5, flux=(Flux(shape, z, 1e-7, T0 + W + 5e-8),)))
    # joints and edges between the lab's grid points: a square Z pulse switching inside a drive
    # pulse, square pulses of odd lengths back to back (a composite pulse), short DRAG pulses
    # back to back, a stretch that starts off the grid with joints on it
    out.append(Case("Q0 square Z, edges 0.2 ns off the grid, in a 100 ns drive", "Q0",
                    (Pulse("cos", 2 * model.pi_amplitude("Q0", 5e-8), 1e-7, T0, f01),), T0 + 1e-7, 1e-5,
                    flux=(Flux("square", 0.02, 4e-8, T0 + 3.02e-8),)))
    out.append(Case("Q0 composite: squares of 10.13 and 10 ns, a quarter turn apart", "Q0",
                    (Pulse("square", 0.5, 1.013e-8, T0, f01), Pulse("square", 0.5, 1e-8, T0 + 1.013e-8, f01, np.pi / 2)),
                    T0 + 2.013e-8, 1e-5))
    widths, phases = (7.37e-9, 14.74e-9, 7.37e-9, 3.69e-9), (0.0, 1.82, 5.46, 1.82)
    starts = T0 + np.concatenate([[0.0], np.cumsum(widths)])
    out.append(Case("Q0 composite: four squares of odd lengths", "Q0",
                    tuple(Pulse("square", 0.5, w, a, f01, phase) for w, a, phase in zip(widths, starts, phases)),
                    starts[-1], 1e-5))
    short = 4.13e-9
    for beta in (0.0, 1e-9, -1e-9):
        out.append(Case(f"Q0 eight 4.13 ns pi/2 pulses back to back, X Y X Y.., beta {beta * 1e9:+.0f} ns", "Q0",
                        tuple(Pulse("cos", model.pi_amplitude("Q0", short / 2), short, T0 + k * short, f01,
                                    (k % 2) * np.pi / 2, beta) for k in range(8)), T0 + 8 * short, 1e-5))
    out.append(Case("Q0 stretch off the grid, joints on it", "Q0",
                    (Pulse("cos", 0.5, 1.02e-8, T0 + 3e-10, f01), Pulse("cos", 0.5, 1e-8, T0 + 1.05e-8, f01),
                     Pulse("cos", 0.5, 1e-8, T0 + 2.05e-8, f01, np.pi / 2)), T0 + 3.05e-8, 1e-5))
    # pulses so short that their own spectrum reaches 500 MHz and more from their carrier
    for width, off in ((2e-9, -1e6), (2e-9, 1e6), (1.8e-9, 0.0), (1e-9, 0.0)):
        out.append(Case(f"Q0 {width * 1e9:.1f} ns pi/2 pulse, {off / 1e6:+.0f} MHz off", "Q0",
                        (Pulse("cos", model.pi_amplitude("Q0", width / 2), width, T0, f01 + off),), T0 + width, 1e-5))
    out.append(Case("Q0 flip, then a 4 ns 1-2 pi/2 pulse 1 MHz below f12", "Q0",
                    (Pulse("cos", flip, W, T0, f01),
                     Pulse("cos", model.pi_amplitude("Q0", 2e-9) / np.sqrt(2), 4e-9, T0 + W, f12 - 1e6)),
                    T0 + W + 4e-9, 1e-5))
    # shaped pulses whose DRAG quadrature carries a power of time (a gaussian's, a cosh pulse's)
    beta = -model.truth("Q0")["drag_beta"]
    for shape, eps in (("gaussian", 1.0), ("cosh", 0.0), ("cosh", 1.0)):
        for b in (0.0, beta):
            out.append(Case(f"Q0 {shape} 20 ns{f' eps {eps:.0f}' if shape == 'cosh' else ''}, beta {b * 1e9:+.2f} ns",
                            "Q0", (Pulse(shape, 0.3, 2e-8, T0, f01, 0.3, b, eps=eps),), T0 + 2e-8, 1e-5))
    return out


def drag_pair_scan(model, name="Q0", betas=None, blocks=20):
    """The DRAG calibration's scan: `blocks` blocks of R(0) R(0) R(pi/2) (40 ns cosine pulses at the
    stored R amplitude on the qubit's true frequency) at each beta (s)."""
    q = model.qubits[name]
    W = 4e-8
    betas = np.linspace(-0.4e-9, 1.2e-9, 10) if betas is None else betas
    out = []
    for beta in betas:
        phases = [0.0, 0.0, np.pi / 2] * blocks
        pulses = tuple(Pulse("cos", q.pi_amp, W, T0 + k * W, q.f01, phase, beta) for k, phase in enumerate(phases))
        out.append(Case(f"{name} DRAG pair scan, beta {beta * 1e9:+.2f} ns", name, pulses, T0 + len(phases) * W,
                        1e-5, tau=5e-11))
    return out
