"""State and process tomography in the Pauli basis.

State tomography: each qubit is turned by one of `qstOpList` ("I", "X/2", "Y/2") and then read in
its Z basis; the data of one state are the populations of the 2**n outcomes for every combination
of turns (qubit 0's turn varying slowest), shape (3**n, 2**n).  `qst_mle` answers the density
matrix of largest likelihood.

Process tomography: each qubit is prepared from |0> by one of `qptInitList` ("I", "X", "X/2",
"Y/2"), in the same product order; `qpt` takes the density matrices that came out and answers the
process matrix chi in the basis of Pauli products B_m (I, X, Y, Z; qubit 0 slowest):
E(rho) = sum_mn chi[m, n] B_m rho B_n^dagger, trace 1 for a trace-preserving process.
`U_to_chi` gives the same matrix for a unitary, `chi_to_U` the unitary closest to a chi.
"""

from __future__ import annotations

import functools
import itertools

import numpy as np
from scipy.optimize import minimize

from ..matricies import NAMED, sigmaI, sigmaX, sigmaY, sigmaZ

qstOpList = ["I", "X/2", "Y/2"]
qptInitList = ["I", "X", "X/2", "Y/2"]
_PAULIS = [sigmaI, sigmaX, sigmaY, sigmaZ]


def dagger(m):
    return np.conj(np.asarray(m)).T


def tensorMatrix(matrices):
    """Kronecker product of the matrices, the first one most significant."""
    out = np.eye(1, dtype=complex)
    for m in matrices:
        out = np.kron(out, m)
    return out


@functools.lru_cache(maxsize=None)
def _pauli_basis(n):
    return tuple(tensorMatrix(ps) for ps in itertools.product(_PAULIS, repeat=n))


def pauli_basis(n):
    """The 4**n Pauli products (I, X, Y, Z per qubit; qubit 0 slowest), unnormalised."""
    return list(_pauli_basis(n))


def real_pauli_basis(n):
    """The Pauli products normalised to unit Hilbert-Schmidt norm."""
    return [b / np.sqrt(2 ** n) for b in _pauli_basis(n)]


qptBases = pauli_basis


def _op_matrix(ops):
    return tensorMatrix([NAMED[o] for o in ops])


def applyOp(ops, rho):
    """rho turned by the named one-qubit pulses `ops` (one per qubit)."""
    u = _op_matrix(ops)
    return u @ rho @ dagger(u)


def applyChi(chi, rho):
    """The process of `chi` applied to `rho`."""
    rho = np.asarray(rho, dtype=complex)
    n = int(round(np.log2(rho.shape[0])))
    basis = _pauli_basis(n)
    out = np.zeros_like(rho)
    for m, bm in enumerate(basis):
        for k, bk in enumerate(basis):
            if chi[m, k] != 0:
                out += chi[m, k] * (bm @ rho @ dagger(bk))
    return out


def _nqubits(d, what):
    n = int(round(np.log2(d)))
    if 2 ** n != d or n < 1:
        raise ValueError(f"{what}: {d} is not a power of two")
    return n


@functools.lru_cache(maxsize=None)
def _qst_design(n):
    """Rows A[s*d + k] with p[s, k] = Re(A @ rho.ravel()) (projector of outcome k after turn s)."""
    d = 2 ** n
    rows = []
    for ops in itertools.product(qstOpList, repeat=n):
        u = _op_matrix(ops)
        for k in range(d):
            proj = dagger(u)[:, [k]] @ u[[k], :]        # U^dagger |k><k| U
            rows.append(proj.T.ravel())                  # tr(P rho) = sum P^T_ij rho_ij
    return np.array(rows)


def qst_probabilities(rho):
    """The populations (3**n, 2**n) that state tomography of `rho` reads."""
    rho = np.asarray(rho, dtype=complex)
    n = _nqubits(rho.shape[0], "qst_probabilities")
    return np.real(_qst_design(n) @ rho.ravel()).reshape(3 ** n, 2 ** n)


def _project_physical(rho):
    """The density matrix nearest to a Hermitian unit-trace matrix (eigenvalues put on the simplex)."""
    rho = (rho + dagger(rho)) / 2
    w, v = np.linalg.eigh(rho)
    order = np.argsort(w)[::-1]
    w, v = w[order], v[:, order]
    # Euclidean projection of the eigenvalues onto the probability simplex.
    u = np.cumsum(w)
    idx = np.arange(1, len(w) + 1)
    r = np.nonzero(w - (u - 1) / idx > 0)[0][-1]
    shift = (u[r] - 1) / (r + 1)
    w = np.maximum(w - shift, 0)
    return (v * w) @ dagger(v)


def qst_mle(data, ops=None):
    """The density matrix of largest likelihood for tomography populations `data` (3**n, 2**n)."""
    f = np.asarray(data, dtype=float)
    if f.ndim != 2:
        raise ValueError(f"qst_mle: data of shape {f.shape}; expected (3**n, 2**n)")
    n = _nqubits(f.shape[1], "qst_mle")
    if f.shape[0] != 3 ** n:
        raise ValueError(f"qst_mle: {f.shape[0]} tomography settings; {3 ** n} expected for {n} qubits")
    if not np.all(np.isfinite(f)):
        raise ValueError("qst_mle: populations must be finite")
    d = 2 ** n
    A = _qst_design(n)
    fv = f.ravel()
    # Start from linear inversion, projected onto the physical states.
    lin, *_ = np.linalg.lstsq(A, fv.astype(complex), rcond=None)
    rho0 = _project_physical(lin.reshape(d, d))
    w, v = np.linalg.eigh(rho0)
    t0 = (v * np.sqrt(np.maximum(w, 0))) @ dagger(v)

    def unpack(x):
        t = (x[: d * d] + 1j * x[d * d:]).reshape(d, d)
        rho = dagger(t) @ t
        return rho / np.real(np.trace(rho))

    def nll(x):
        p = np.real(A @ unpack(x).ravel())
        return -np.sum(fv * np.log(np.maximum(p, 1e-15)))

    x0 = np.concatenate([t0.real.ravel(), t0.imag.ravel()])
    res = minimize(nll, x0, method="L-BFGS-B")
    best = res.x if res.fun <= nll(x0) else x0
    return unpack(best)


def _inputs(n):
    d = 2 ** n
    ground = np.zeros((d, d), dtype=complex)
    ground[0, 0] = 1
    return [applyOp(ops, ground) for ops in itertools.product(qptInitList, repeat=n)]


@functools.lru_cache(maxsize=None)
def _qpt_inverse_1q():
    """The inverse of the one-qubit design: rows (input j, a, b), columns (m, n), entries
    (B_m rho_j B_n^dagger)[a, b].  The n-qubit design is its tensor power, so it is inverted one
    qubit axis at a time."""
    basis = _pauli_basis(1)
    design = np.array([[(bm @ rho @ dagger(bn))[a, b] for bm in basis for bn in basis]
                       for rho in _inputs(1) for a in range(2) for b in range(2)])
    return np.linalg.inv(design)


def qpt_inputs(n):
    """The prepared density matrices of process tomography, in `qpt`'s order."""
    return _inputs(n)


def qpt(rhos):
    """The process matrix chi of the process that took the prepared states to `rhos`."""
    rhos = [np.asarray(r, dtype=complex) for r in rhos]
    if not rhos:
        raise ValueError("qpt: no density matrices")
    n = _nqubits(rhos[0].shape[0], "qpt")
    if len(rhos) != 4 ** n:
        raise ValueError(f"qpt: {len(rhos)} density matrices; {4 ** n} prepared states expected")
    # axes (j_0..j_n-1, a_0..a_n-1, b_0..b_n-1) -> (j_q, a_q, b_q) per qubit
    t = np.array(rhos).reshape((4,) * n + (2,) * n + (2,) * n)
    t = t.transpose([k for q in range(n) for k in (q, n + q, 2 * n + q)]).reshape((16,) * n)
    inv = _qpt_inverse_1q()
    for q in range(n):
        t = np.moveaxis(np.tensordot(inv, t, axes=([1], [q])), 0, q)
    # axes (m_q, n_q) per qubit -> (m_0..m_n-1, n_0..n_n-1)
    t = t.reshape((4, 4) * n).transpose([2 * q for q in range(n)] + [2 * q + 1 for q in range(n)])
    chi = t.reshape(4 ** n, 4 ** n)
    return (chi + dagger(chi)) / 2


def U_to_chi(U):
    """The process matrix of the unitary `U`."""
    U = np.asarray(U, dtype=complex)
    d = U.shape[0]
    n = _nqubits(d, "U_to_chi")
    c = np.array([np.trace(dagger(b) @ U) / d for b in _pauli_basis(n)])
    return np.outer(c, np.conj(c))


def chi_to_U(chi):
    """The unitary of the dominant eigenvector of `chi`, its global phase chosen so that its first
    clearly non-zero entry (row by row) is real and positive."""
    chi = np.asarray(chi, dtype=complex)
    n = _nqubits(int(round(np.sqrt(chi.shape[0]))), "chi_to_U")
    w, v = np.linalg.eigh((chi + dagger(chi)) / 2)
    c = v[:, np.argmax(w)]
    U = sum(ck * b for ck, b in zip(c, _pauli_basis(n)))
    flat = U.ravel()
    lead = flat[np.nonzero(np.abs(flat) > 1e-6 * np.max(np.abs(flat)))[0][0]]
    return U * (abs(lead) / lead)


__all__ = ["U_to_chi", "applyChi", "applyOp", "chi_to_U", "dagger", "pauli_basis", "qpt", "qptBases",
           "qptInitList", "qpt_inputs", "qst_mle", "qst_probabilities", "qstOpList", "real_pauli_basis",
           "tensorMatrix"]
