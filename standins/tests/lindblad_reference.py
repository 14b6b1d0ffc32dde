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


def propagator(drive, a, b, physics, tau):
    """The map of the time a..b under the drive `drive(t)` (vectorized; None: no drive)."""
    L0, Lre, Lim = generators(*physics)
    if b <= a:
        return np.eye(9, dtype=complex)
    if drive is None:
        return expm(L0 * (b - a))
    n = max(1, int(np.ceil((b - a) / tau)))
    h = (b - a) / n
    out = np.eye(9, dtype=complex)
    chunk = 4096
    for first in range(0, n, chunk):
        k = np.arange(first, min(n, first + chunk))
        start = a + k * h
        g1, g2 = start + h * (0.5 - np.sqrt(3) / 6), start + h * (0.5 + np.sqrt(3) / 6)
        e1, e2 = np.asarray(drive(g1), dtype=complex), np.asarray(drive(g2), dtype=complex)
        A1 = L0 + e1.real[:, None, None] * Lre + e1.imag[:, None, None] * Lim
        A2 = L0 + e2.real[:, None, None] * Lre + e2.imag[:, None, None] * Lim
        omega = 0.5 * h * (A1 + A2) + (np.sqrt(3) / 12) * h * h * (A2 @ A1 - A1 @ A2)
        out = _chain(expm(omega)) @ out
    return out


def populations(drive, spans, t_read, physics, tau=2.5e-11):
    """Populations of levels 0, 1, 2 at `t_read` from the ground state: `drive(t)` plays over the
    `spans` [(start, stop)] (in order), nothing between them; `physics` is (detuning Hz, alpha Hz,
    rabi rate per unit of drive, T1, T2*)."""
    rho = np.zeros(9, dtype=complex)
    rho[0] = 1.0
    now = spans[0][0]
    for a, b in spans:
        rho = propagator(None, now, a, physics, tau) @ rho
        rho = propagator(drive, a, b, physics, tau) @ rho
        now = b
    rho = propagator(None, now, t_read, physics, tau) @ rho
    return np.real(rho[[0, 4, 8]])
