import cmath
import math

import numpy as np
import pytest
from qlisp import seq2mat
from qlisp.circuits.tomo import (U_to_chi, applyChi, chi_to_U, pauli_basis, qpt, qpt_inputs, qst_mle,
                                 qst_probabilities)
from qlisp.circuits.utils import mapping_qubits
from qlisp.matricies import U, Unitary2Angles


def test_seq2mat_order_and_gates():
    # X/2 then Z-ish: later gates multiply on the left
    u = seq2mat([(("U", math.pi / 2, -math.pi / 2, math.pi / 2), 0), (("Delay", 8e-08), 0), (("Rz", 0.3), 0)])
    expected = np.diag([cmath.exp(-0.15j), cmath.exp(0.15j)]) @ U(math.pi / 2, -math.pi / 2, math.pi / 2)
    assert np.allclose(u, expected)
    assert np.allclose(seq2mat([]), np.eye(2))
    # qubit 0 is the most significant bit: X on qubit 0 maps |00> to |10>
    x0 = seq2mat([(("U", math.pi, 0, math.pi), 0), ("I", 1)])
    assert np.allclose(np.abs(x0[:, 0]), [0, 0, 1, 0])
    fsim = seq2mat([(("fSim", math.pi / 2, math.pi), (0, 1))])
    assert np.allclose(fsim, [[1, 0, 0, 0], [0, 0, -1j, 0], [0, -1j, 0, 0], [0, 0, 0, -1]])
    assert np.allclose(seq2mat([("CZ", (1, 0))]), np.diag([1, 1, 1, -1]))
    with pytest.raises(ValueError):
        seq2mat([("Bogus", 0)])


@pytest.mark.parametrize("angles", [(0.3, 1.2, -2.0), (0.0, 0.0, 1.0), (math.pi, 0.7, 0.0), (2.0, -3.0, 3.0)])
def test_unitary2angles_inverts_u_whatever_the_global_phase(angles):
    for phase in (0.0, 0.9, -2.5):
        m = U(*angles) * cmath.exp(1j * phase)
        theta, phi, lam, delta = Unitary2Angles(m)
        assert np.allclose(U(theta, phi, lam) * cmath.exp(1j * delta), m)
        assert Unitary2Angles(U(*angles))[:3] == pytest.approx((theta, phi, lam), abs=1e-12)


def test_mapping_qubits_replaces_indices():
    assert mapping_qubits([(("U", 1, 2, 3), 0), ("CZ", (0, 1)), ("I", 2)], {0: "Q5", 1: "Q6"}) == [
        (("U", 1, 2, 3), "Q5"), ("CZ", ("Q5", "Q6")), ("I", 2)]


def random_state(rng, d, rank):
    a = rng.normal(size=(d, rank)) + 1j * rng.normal(size=(d, rank))
    rho = a @ a.conj().T
    return rho / np.trace(rho)


@pytest.mark.parametrize("d, rank", [(2, 1), (2, 2), (4, 1), (4, 3)])
def test_mle_on_exact_populations_recovers_the_state(d, rank):
    rho = random_state(np.random.default_rng(d * 10 + rank), d, rank)
    est = qst_mle(qst_probabilities(rho))
    assert np.allclose(est, est.conj().T) and np.isclose(np.trace(est), 1)
    assert np.all(np.linalg.eigvalsh(est) > -1e-9)
    assert np.abs(est - rho).max() < 1e-4


def test_mle_keeps_noisy_data_physical():
    rho = random_state(np.random.default_rng(1), 4, 1)
    p = qst_probabilities(rho) + np.random.default_rng(2).normal(scale=0.03, size=(9, 4))
    p = np.clip(p, 0, None)
    p /= p.sum(axis=1, keepdims=True)
    est = qst_mle(p)
    assert np.all(np.linalg.eigvalsh(est) > -1e-9) and np.isclose(np.trace(est).real, 1)
    assert np.real(np.trace(est @ rho)) > 0.9
    with pytest.raises(ValueError):
        qst_mle(np.ones((8, 4)) / 4)


def test_process_matrix_of_known_unitaries():
    cz = np.diag([1, 1, 1, -1]).astype(complex)
    chi = U_to_chi(cz)
    # CZ = (II + IZ + ZI - ZZ) / 2 in the Pauli basis
    c = np.zeros(16)
    c[[0, 3, 12, 15]] = [0.5, 0.5, 0.5, -0.5]
    assert np.allclose(chi, np.outer(c, c))
    assert np.isclose(np.trace(chi), 1)
    # tomography of the simulated gate reconstructs its chi, and chi_to_U gives the gate back
    rhos = [cz @ r @ cz.conj().T for r in qpt_inputs(2)]
    measured = qpt([qst_mle(qst_probabilities(r)) for r in rhos])
    assert np.abs(measured - chi).max() < 1e-4
    assert np.allclose(chi_to_U(measured), cz, atol=1e-4)
    # applyChi of a unitary's chi is the unitary's action
    rng = np.random.default_rng(3)
    rho = random_state(rng, 4, 2)
    u = seq2mat([(("U", 0.4, 0.1, 0.2), 0), (("fSim", 0.3, 0.5), (0, 1))])
    assert np.allclose(applyChi(U_to_chi(u), rho), u @ rho @ u.conj().T)
    assert len(pauli_basis(2)) == 16
