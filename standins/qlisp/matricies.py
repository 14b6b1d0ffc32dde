"""Gate matrices and the decomposition of a one-qubit unitary into `U` angles."""

from __future__ import annotations

import cmath
import math

import numpy as np

sigmaI = np.eye(2, dtype=complex)
sigmaX = np.array([[0, 1], [1, 0]], dtype=complex)
sigmaY = np.array([[0, -1j], [1j, 0]], dtype=complex)
sigmaZ = np.array([[1, 0], [0, -1]], dtype=complex)


def U(theta, phi, lambda_):
    """The `U`/`u3` gate: rows (cos(t/2), -e^{il} sin(t/2)), (e^{ip} sin(t/2), e^{i(p+l)} cos(t/2))."""
    c, s = math.cos(theta / 2), math.sin(theta / 2)
    return np.array([[c, -cmath.exp(1j * lambda_) * s],
                     [cmath.exp(1j * phi) * s, cmath.exp(1j * (phi + lambda_)) * c]], dtype=complex)


def rotation(axis, angle):
    """exp(-i angle/2 (axis . sigma)) for a unit vector `axis` = (x, y, z)."""
    x, y, z = axis
    return (math.cos(angle / 2) * sigmaI
            - 1j * math.sin(angle / 2) * (x * sigmaX + y * sigmaY + z * sigmaZ))


def Rz(angle):
    return np.array([[cmath.exp(-0.5j * angle), 0], [0, cmath.exp(0.5j * angle)]], dtype=complex)


def fSim(theta, phi):
    c, s = math.cos(theta), math.sin(theta)
    return np.array([[1, 0, 0, 0], [0, c, -1j * s, 0], [0, -1j * s, c, 0], [0, 0, 0, cmath.exp(-1j * phi)]],
                    dtype=complex)


CZ = np.diag([1, 1, 1, -1]).astype(complex)

# Named one-qubit pulses: rotations about x, y, z.
NAMED = {
    "I": sigmaI,
    "X": rotation((1, 0, 0), math.pi),
    "Y": rotation((0, 1, 0), math.pi),
    "Z": rotation((0, 0, 1), math.pi),
    "X/2": rotation((1, 0, 0), math.pi / 2),
    "Y/2": rotation((0, 1, 0), math.pi / 2),
    "-X/2": rotation((1, 0, 0), -math.pi / 2),
    "-Y/2": rotation((0, 1, 0), -math.pi / 2),
    "S": rotation((0, 0, 1), math.pi / 2),
    "-S": rotation((0, 0, 1), -math.pi / 2),
    "H": np.array([[1, 1], [1, -1]], dtype=complex) / math.sqrt(2),
}


def _wrap(a):
    """An angle in (-pi, pi]."""
    a = math.remainder(a, 2 * math.pi)
    return math.pi if a <= -math.pi else a


def Unitary2Angles(U, eps=1e-12):
    """(theta, phi, lambda, delta) with U = e^{i delta} U(theta, phi, lambda).

    theta lies in [0, pi]; phi and lambda in (-pi, pi].  A global phase of U changes only delta.
    Where one of phi and lambda is free (theta 0 or pi) phi is set to 0 (theta 0) or lambda to 0
    (theta pi).
    """
    U = np.asarray(U, dtype=complex)
    if U.shape != (2, 2):
        raise ValueError(f"Unitary2Angles needs a 2 x 2 matrix, not one of shape {U.shape}")
    a, b = abs(U[0, 0]), abs(U[1, 0])
    theta = 2 * math.atan2(b, a)
    if b <= eps * max(a, 1):
        delta = cmath.phase(U[0, 0])
        phi, lam = 0.0, _wrap(cmath.phase(U[1, 1]) - delta)
    elif a <= eps * max(b, 1):
        delta = cmath.phase(-U[0, 1])
        lam, phi = 0.0, _wrap(cmath.phase(U[1, 0]) - delta)
    else:
        delta = cmath.phase(U[0, 0])
        phi = _wrap(cmath.phase(U[1, 0]) - delta)
        lam = _wrap(cmath.phase(-U[0, 1]) - delta)
    return theta, phi, lam, delta


__all__ = ["CZ", "NAMED", "U", "Rz", "Unitary2Angles", "fSim", "rotation", "sigmaI", "sigmaX", "sigmaY",
           "sigmaZ"]
