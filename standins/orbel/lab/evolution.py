"""Open-system evolution of one three-level transmon: drive and relaxation at once.

The state is the 3x3 density matrix, flattened row by row into 9 numbers; every stretch of time
is a linear map of those (a 9x9 matrix, "a map").  In the frame of the qubit

    H = 2 pi (delta n + alpha n(n-1)/2) + (k/2)(E a + E* a+)
    d rho / dt = -i [H, rho] + gamma D[a] rho + D[L1] rho + D[L2] rho

with gamma = 1/T1 (so level 2 decays at twice the rate, into level 1), and pure dephasing
L1 = s diag(0, 1, 1), L2 = s diag(0, 0, 1), s^2 = 2 (1/T2 - gamma/2): coherence 0-1 decays at
1/T2 (T2*), 1-2 at 1/T2 + gamma, 0-2 at 2/T2.  Without drive the whole generator is solved in
closed form (`free_map`; `relaxation` is its part at H = 0).

- A stretch where the drive is one tone of constant amplitude at an offset df from the frame,
  at one detuning, is a constant generator in a frame turning at df: one matrix exponential of
  the 9x9 Liouvillian, however long the stretch (`flat_map`).
- A shaped stretch is stepped on the drive grid (exact unitary of each step); relaxation acts
  between groups of `GROUP` steps, half before and half after each group's unitary (symmetric
  splitting, second order in the group's length), and the grid is taken a block of `BLOCK` steps
  at a time, so memory does not grow with the stretch (`stepped_map`).  The steps are taken in
  a frame chosen from the drive's tones (a pulse on the 1-2 transition holds still in its own),
  each step a fourth-order Magnus step of the drive at two points within it (`stepped_map`).

Exponentials are formed three ways, each where it costs least:
- `expm`, of the 9x9 generator of a flat stretch: a Taylor series in numpy, because
  scipy.linalg.expm goes through LAPACK, whose thread per core (the task's own process keeps the
  libraries' defaults) makes one 9x9 cost milliseconds on a busy machine, against 0.1 ms here;
- `_step_unitaries_eigh`, of the steps of a block shorter than `SERIES_STEPS` (a 40 ns pulse is 80
  steps): one batched eigendecomposition, the least work per call;
- `_step_unitaries_series`, of longer blocks (up to `BLOCK` steps of a long pulse): a series of
  real matrices laid out step by step, a third of the eigendecomposition's work per step.
"""

from __future__ import annotations

import cmath
import functools
import math

import numpy as np

from .cache import Remembered

__all__ = ["GROUP", "BLOCK", "free_map", "relaxation", "lindblad", "expm", "flat_map", "stepped_map", "turned", "phases"]

TWO_PI = 2.0 * np.pi
GROUP = 2       # drive steps between two relaxation half-steps (1 ns: at 2 ns the splitting
                # left 7e-8 on eight strong 10 ns pulses back to back, 9e-7 on a flat 1-2 pulse)
GRID = 5e-10    # s, the drive grid's step
BLOCK = 16384   # drive steps sampled at once

_LEVELS = np.arange(3)
_A = np.diag(np.sqrt(np.arange(1.0, 3.0)), 1)  # lowering operator
_I3 = np.eye(3)


def _rates(t1, t2):
    gamma = 1.0 / t1
    dephasing = max(0.0, 1.0 / t2 - 0.5 * gamma)
    return gamma, dephasing


def _expm1_over(z: complex) -> complex:
    """(e^z - 1) / z, also where z is small or zero."""
    if abs(z) < 1e-3:
        return 1.0 + z * (0.5 + z * (1.0 / 6.0 + z / 24.0))
    return (cmath.exp(z) - 1.0) / z


# Maps without drive remembered: the gaps of a train, or of every point of a sweep alike, are
# the same few.
_FREE_MAPS = Remembered("lab free evolution maps", 1 << 20)


def _free(tau: float, alpha_hz: float, t1: float, t2: float) -> np.ndarray:
    """`_free_closed`, remembered."""
    key = (tau, alpha_hz, t1, t2)
    m = _FREE_MAPS.get(key)
    if m is None:
        m = _FREE_MAPS.put(key, _free_closed(tau, alpha_hz, t1, t2))
    return m


def _free_closed(tau, alpha_hz, t1, t2) -> np.ndarray:
    """The map of `tau` seconds without drive at no detuning, in closed form (read-only).

    Without drive the generator keeps the order of every coherence, so it falls apart into
    blocks: the populations (2 -> 1 -> 0); the coherences 0-1 and 1-2 together, 1-2 turning at
    alpha against 0-1 and feeding it as level 2 decays into level 1 (D[a] carries rho_12 into
    rho_01 at sqrt(1 * 2) gamma); 0-2 alone; and the conjugates of the coherences."""
    gamma, dephasing = _rates(t1, t2)
    g01 = 0.5 * gamma + dephasing           # 1/T2*: the decay of coherence 0-1
    turn = 1j * TWO_PI * alpha_hz           # of 1-2 and 0-2 against 0-1
    e1, e2 = math.exp(-gamma * tau), math.exp(-2.0 * gamma * tau)
    m = np.zeros((9, 9), dtype=complex)
    # populations: 2 -> 1 -> 0
    m[8, 8] = e2
    m[4, 4], m[4, 8] = e1, 2.0 * (e1 - e2)
    m[0, 0], m[0, 4], m[0, 8] = 1.0, 1.0 - e1, 1.0 - 2.0 * e1 + e2
    # d rho_01/dt = -g01 rho_01 + sqrt(2) gamma rho_12,  d rho_12/dt = (turn - gamma - g01) rho_12:
    # rho_01(tau) = e^{-g01 tau} (rho_01 + sqrt(2) gamma tau (e^z - 1)/z rho_12), z = (turn - gamma) tau
    z = (turn - gamma) * tau
    c01 = math.exp(-g01 * tau)
    c12 = c01 * cmath.exp(z)
    feed = math.sqrt(2.0) * gamma * tau * c01 * _expm1_over(z)
    c02 = cmath.exp((turn - gamma - 2.0 * dephasing) * tau)  # 0-2 decays at 2/T2*
    for (i, j), value in (((0, 1), c01), ((1, 2), c12), ((0, 2), c02)):
        m[3 * i + j, 3 * i + j] = value
        m[3 * j + i, 3 * j + i] = value.conjugate()
    m[1, 5], m[3, 7] = feed, feed.conjugate()
    m.flags.writeable = False
    return m


def free_map(tau, turn, alpha_hz, t1, t2) -> np.ndarray:
    """The map of `tau` seconds without drive: relaxation, the anharmonicity's phase and the
    detuning's phase `turn` (2 pi times the detuning integrated over the time).  The detuning
    (delta n) commutes with the rest of the generator, so it may vary within the time and turns
    the map as `phases(turn)`; the anharmonicity does not commute with the decay of level 2."""
    m = _free(float(tau), float(alpha_hz), float(t1), float(t2))
    return phases(turn)[:, None] * m if turn else m


def relaxation(tau, t1, t2) -> np.ndarray:
    """The map of `tau` seconds of relaxation alone (the generator at H = 0), in closed form."""
    return _free(float(tau), 0.0, float(t1), float(t2)).real


def _dissipator(op) -> np.ndarray:
    """D[L] rho = L rho L+ - {L+ L, rho}/2 as a map of rho flattened row by row."""
    ll = op.conj().T @ op
    return np.kron(op, op.conj()) - 0.5 * np.kron(ll, _I3) - 0.5 * np.kron(_I3, ll.T)


@functools.lru_cache(maxsize=64)
def _relaxation_generator(t1, t2) -> np.ndarray:
    gamma, dephasing = _rates(t1, t2)
    s = math.sqrt(2.0 * dephasing)
    out = gamma * _dissipator(_A) + _dissipator(s * np.diag([0.0, 1.0, 1.0]))
    out = out + _dissipator(s * np.diag([0.0, 0.0, 1.0]))
    out.flags.writeable = False
    return out


def lindblad(H, t1, t2) -> np.ndarray:
    """The generator of d rho/dt = -i [H, rho] + relaxation, rho flattened row by row."""
    return -1j * (np.kron(H, _I3) - np.kron(_I3, H.T)) + _relaxation_generator(float(t1), float(t2))


def expm(m) -> np.ndarray:
    """exp(m) of a small square matrix: Taylor series of m / 2^s, squared s times (see the top of
    this module for why not scipy's)."""
    norm = float(np.abs(m).sum(axis=0).max())
    s = max(0, math.ceil(math.log2(norm / 0.25))) if norm > 0.25 else 0
    a = m / 2.0**s
    out = np.eye(len(m), dtype=complex) + a
    term = a
    for k in range(2, 14):
        term = term @ a / k
        out = out + term
    for _ in range(s):
        out = out @ out
    return out


def phases(turn) -> np.ndarray:
    """The 9 factors of the map rho -> P rho P+, P = diag(1, e^{-i turn}, e^{-2i turn})."""
    d = np.exp(-1j * turn * _LEVELS)
    return np.outer(d, d.conj()).ravel()


def turned(m, g) -> np.ndarray:
    """The map of a drive turned by the phase g (|g| = 1): H(g E) = P H(E) P+ with
    P = diag(1, g*, g*^2), and relaxation commutes with P, so the map is P-conjugated."""
    if g == 1.0:
        return m
    w = phases(float(np.angle(g)))  # the factors d_i conj(d_j) of P = diag(g^-n)
    return w[:, None] * m * w.conj()[None, :]


def _drive_hamiltonian(E, detuning_hz, alpha_hz, rabi_per_amp):
    n = len(E)
    H = np.zeros((n, 3, 3), dtype=complex)
    diag = TWO_PI * (np.outer(detuning_hz, _LEVELS) + alpha_hz * _LEVELS * (_LEVELS - 1) / 2.0)
    H[:, _LEVELS, _LEVELS] = diag
    half = 0.5 * rabi_per_amp * E
    H += half[:, None, None] * _A[None] + np.conj(half)[:, None, None] * _A.T[None]
    return H


def _times(a, b):
    """a @ b of two stacks of 3x3 matrices laid out (3, 3, n)."""
    out = np.empty(np.broadcast_shapes(a.shape, b.shape), dtype=np.result_type(a, b))
    for i in range(3):
        for k in range(3):
            out[i, k] = a[i, 0] * b[0, k] + a[i, 1] * b[1, k] + a[i, 2] * b[2, k]
    return out


# Below this many steps a block's step unitaries come from one eigendecomposition each (less
# work per call); from here on from a series laid out step by step (less work per step).
SERIES_STEPS = 512


def _steps(E, detuning_hz, alpha_hz, rabi_per_amp, dt) -> np.ndarray:
    """exp(-i H_k dt) of every step k of the drive samples `E`, laid out (3, 3, steps)."""
    if len(E) < SERIES_STEPS:
        return _step_unitaries_eigh(E, detuning_hz, alpha_hz, rabi_per_amp, dt)
    return _step_unitaries_series(E, detuning_hz, alpha_hz, rabi_per_amp, dt)


def _step_unitaries_eigh(E, detuning_hz, alpha_hz, rabi_per_amp, dt) -> np.ndarray:
    """`_steps` from the eigendecomposition of every step's Hamiltonian."""
    delta = np.broadcast_to(np.asarray(detuning_hz, dtype=float), (len(E),))
    w, v = np.linalg.eigh(_drive_hamiltonian(np.asarray(E, dtype=complex), delta, alpha_hz, rabi_per_amp))
    u = (v * np.exp(-1j * w * dt)[:, None, :]) @ np.conj(np.swapaxes(v, 1, 2))
    return np.moveaxis(u, 0, 2)


def _step_unitaries_series(E, detuning_hz, alpha_hz, rabi_per_amp, dt) -> np.ndarray:
    """`_steps` from a series: with E = r e^{i theta}, H(E) = P H(r) P+,
    P = diag(1, e^{-i theta}, e^{-2i theta}), and H(r) is real, symmetric and tridiagonal, so its
    exponential is cos(H dt) - i sin(H dt), Taylor series of real matrices (of H dt scaled to a norm
    of at most 1/4, to 12 terms, 2e-18), squared back, then turned by P."""
    n = len(E)
    E = np.asarray(E, dtype=complex)
    r, theta = np.abs(E), np.angle(E)
    delta = np.broadcast_to(np.asarray(detuning_hz, dtype=float), (n,))
    a = np.zeros((3, 3, n))
    a[1, 1] = TWO_PI * delta * dt
    a[2, 2] = TWO_PI * (2.0 * delta + alpha_hz) * dt
    a[0, 1] = a[1, 0] = 0.5 * rabi_per_amp * dt * r
    a[1, 2] = a[2, 1] = math.sqrt(2.0) * a[0, 1]
    norm = float(np.abs(a).sum(axis=0).max()) if n else 0.0
    squarings = max(0, math.ceil(math.log2(norm / 0.25))) if norm > 0.25 else 0
    a /= 2.0**squarings
    c = np.zeros_like(a)
    c[_LEVELS, _LEVELS] = 1.0
    s = a.copy()
    power = a
    for k in range(2, 13):
        power = _times(power, a) / k
        if k % 2:
            s += power if k % 4 == 1 else -power
        else:
            c += power if k % 4 == 0 else -power
    for _ in range(squarings):
        c, s = _times(c, c) - _times(s, s), 2.0 * _times(c, s)
    d = np.exp(-1j * np.outer(_LEVELS, theta))
    return (c - 1j * s) * d[:, None, :] * d.conj()[None, :, :]


def _product(maps):
    """maps[-1] @ ... @ maps[0] of a stack of matrices, pairwise."""
    while len(maps) > 1:
        if len(maps) % 2:
            maps = np.concatenate([maps, np.eye(maps.shape[-1])[None]], axis=0)
        maps = maps[1::2] @ maps[0::2]
    return maps[0]


def _adjoint(u):
    """The maps rho -> u rho u+ of a stack of 3x3 unitaries laid out (3, 3, n), laid out (9, 9, n):
    rows (i, j) and columns (k, l), u_ik conj(u_jl)."""
    return (u[:, None, :, None, :] * u.conj()[None, :, None, :, :]).reshape(9, 9, -1)


def _left(m, stack):
    """m @ each matrix of a stack laid out (9, 9, n), for a sparse real map m (relaxation)."""
    out = np.zeros_like(stack)
    for i, j in zip(*np.nonzero(m)):
        out[i] += m[i, j] * stack[j]
    return out


# The 9x9 maps of this many groups of steps are formed at once (1.3 MB of them).
MAPS_AT_ONCE = 1024


def _block_map(U, dt, t1, t2, group=GROUP):
    """The map of the steps `U` (unitaries in time order, laid out (3, 3, steps)) with relaxation
    between groups of `GROUP` steps: each group's unitary between two half-groups of relaxation,
    R(tau/2) A_m R(tau) A_{m-1} ... R(tau) A_1 R(tau/2)."""
    n = U.shape[2]
    full = n // group
    out = None
    if full:
        g = U[:, :, : full * group].reshape(3, 3, full, group)
        u = g[..., 0]
        for k in range(1, group):
            u = _times(g[..., k], u)
        half = relaxation(0.5 * group * dt, t1, t2)
        between = relaxation(group * dt, t1, t2)
        inner = np.eye(9)
        # the groups' maps a part at a time: the 9x9 maps of a whole block of steps would hold
        # tens of megabytes at once
        for lo in range(0, full - 1, MAPS_AT_ONCE):
            ad = _adjoint(u[:, :, lo:min(full - 1, lo + MAPS_AT_ONCE)])
            inner = _product(np.ascontiguousarray(np.moveaxis(_left(between, ad), 2, 0))) @ inner
        out = half @ _adjoint(u[:, :, -1:])[:, :, 0] @ inner @ half
    if n > full * group:
        u = U[:, :, full * group, None]
        for k in range(full * group + 1, n):
            u = _times(U[:, :, k, None], u)
        half = relaxation(0.5 * (n - full * group) * dt, t1, t2)
        last = half @ _adjoint(u)[:, :, 0] @ half
        out = last if out is None else last @ out
    return out


# A step is the fourth-order commutator-free Magnus step of the drive sampled at the two Gauss
# points of the step, c = 1/2 -+ sqrt(3)/6: two exponentials of half a step, each of the
# Hamiltonian at a weighted mix of the two samples, exp(-i h/2 H(w- E1 + w+ E2)) after
# exp(-i h/2 H(w+ E1 + w- E2)), w+- = 1/2 +- sqrt(3)/3.  The Hamiltonian is linear in the drive
# and the mixes' weights add up to one, so each half is the exponential of a Hamiltonian of the
# same form as a held drive's (real and tridiagonal once turned by the drive's phase) and costs
# what a held step costs.  What it leaves out is of the fifth order in the step (a step holding the
# drive constant leaves the third-order commutator part, dt^3 [H, dH/dt]: fast DRAG pulses and
# tones far apart were off by up to 1e-2).
GAUSS = (0.5 - math.sqrt(3.0) / 6.0, 0.5 + math.sqrt(3.0) / 6.0)
_EARLY, _LATE = 0.5 + math.sqrt(3.0) / 3.0, 0.5 - math.sqrt(3.0) / 3.0


def stepped_map(drive_block, count, detuning_hz, alpha_hz, rabi_per_amp, dt, t1, t2, frame=0.0) -> np.ndarray:
    """The map of `count` drive steps of `dt`: `drive_block(start, n, at)` answers the drive at the
    times (k + at) dt of the steps k = start .. start + n - 1 (at the two Gauss points of each step,
    `GAUSS`), and `detuning_hz` is a number or `detuning(start, n, at)`, the detuning there; the
    grid is taken `BLOCK` steps at a time.

    The steps are taken in a frame turning at `frame` (rad/s, from the first step's start)
    against the qubit's, and the map turned back at the end, as `flat_map` does: a drive at
    that offset holds still in it, and what a step leaves out grows with how fast the drive
    turns in the frame."""
    out = None
    h = 0.5 * dt
    # relaxation acts between groups of steps at most `GROUP` grid steps long, however long a step
    group = max(1, min(GROUP, round(GROUP * GRID / dt)))
    for start in range(0, count, BLOCK):
        n = min(BLOCK, count - start)
        samples, detunings = [], []
        for at in GAUSS:
            E = np.asarray(drive_block(start, n, at), dtype=complex)
            delta = detuning_hz(start, n, at) if callable(detuning_hz) else detuning_hz
            if frame:
                E = E * np.exp(-1j * frame * dt * (np.arange(start, start + n) + at))
                delta = delta - frame / TWO_PI
            samples.append(E)
            detunings.append(delta)
        (e1, e2), (d1, d2) = samples, detunings
        first = _steps(_EARLY * e1 + _LATE * e2, _EARLY * d1 + _LATE * d2, alpha_hz, rabi_per_amp, h)
        second = _steps(_LATE * e1 + _EARLY * e2, _LATE * d1 + _EARLY * d2, alpha_hz, rabi_per_amp, h)
        m = _block_map(_times(second, first), dt, t1, t2, group)
        out = m if out is None else m @ out
    return phases(frame * count * dt)[:, None] * out if frame else out


def flat_map(amplitude, offset, detuning_hz, alpha_hz, rabi_per_amp, tau, t1, t2) -> np.ndarray:
    """The map of `tau` seconds of the drive E(t) = amplitude e^{i offset t} (t from the start,
    offset in rad/s) at a constant detuning: in the frame turning at `offset` the generator is
    constant, so the map is one exponential, turned back to the qubit's frame at the end."""
    H = _drive_hamiltonian(np.array([amplitude]), np.array([detuning_hz]), alpha_hz, rabi_per_amp)[0]
    m = expm(lindblad(H - np.diag(offset * _LEVELS), t1, t2) * tau)
    return phases(offset * tau)[:, None] * m
