import itertools
import types

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from qlisp import seq2mat  # noqa: E402
from qlisp.circuits.tomo import U_to_chi, qpt_inputs, qst_probabilities  # noqa: E402

import velmorath.task.utils.data_tools as dt  # noqa: E402


def record(states, **axes):
    return {"meta": {"axis": {k: {"def": v} for k, v in axes.items()}}, "data": {"state": np.asarray(states)}}


def shots_of(counts, codes=(1, 2)):
    """Shot rows (codes per readout) with the given count of every two-readout outcome."""
    rows = []
    for (c0, c1), n in zip(itertools.product(codes, repeat=2), counts):
        rows += [[c0, c1]] * n
    return rows


def test_state2pop_counts_order_and_shapes():
    rng = np.random.default_rng(0)
    counts = rng.integers(1, 20, size=(5, 3, 4))
    shots = max(c.sum() for c in counts.reshape(-1, 4))
    states = np.full((5, 3, shots, 2), 4)     # code 4 fills up: counted nowhere with two levels
    for i, j in np.ndindex(5, 3):
        rows = shots_of(counts[i, j])
        states[i, j, : len(rows)] = rows
    res = record(states, amp=list(range(5)), phase=np.arange(3))
    pops = dt.state2pop(res)
    assert pops.shape == (5, 3, 4)
    assert np.allclose(pops, counts / counts.sum(axis=-1, keepdims=True))
    flat = dt.state2pop(res, reshape=False)
    assert flat.shape == (60,) and np.allclose(flat, pops.reshape(-1))
    swapped = dt.state2pop(res, idxLst=[1, 0])
    assert np.allclose(swapped, pops[..., [0, 2, 1, 3]])
    # one readout, three levels: codes 1, 2, 4
    three = dt.state2pop(res, idxLst=[0], statenum=3)
    col = states[..., 0]
    assert np.allclose(three, np.stack([(col == c).mean(axis=-1) for c in (1, 2, 4)], axis=-1))


def test_state2pop_readout_correction():
    M = np.array([[0.9, 0.05, 0.1, 0.0], [0.05, 0.85, 0.0, 0.1], [0.05, 0.0, 0.8, 0.05], [0.0, 0.1, 0.1, 0.85]])
    p = np.array([0.1, 0.2, 0.3, 0.4])
    f = M @ p
    counts = np.round(f * 10000).astype(int)
    res = record([shots_of(counts)], x=[0])
    assert np.allclose(dt.state2pop(res, caliMatrix=M)[0], np.linalg.lstsq(M, counts / counts.sum())[0] / 1.0, atol=1e-9)
    assert np.allclose(dt.state2pop(res, caliMatrix=M)[0], p, atol=1e-3)
    # over-correction gives negative populations, still summing to 1 per point
    over = dt.state2pop(record([shots_of([10, 0, 0, 90])], x=[0]), caliMatrix=M)[0]
    assert over.min() < 0 and np.isclose(over.sum(), 1)
    assert np.allclose(dt.state2pop(res, caliMatrix=np.eye(4))[0], counts / counts.sum())


@pytest.mark.parametrize("res, kwargs, error", [
    ({"meta": {"axis": {}}}, {}, KeyError),
    (record([[1, 2], [2, 1]], x=[0]), {}, ValueError),                   # no sweep dimension
    (record([[[1, 2]]], x=[0]), {"idxLst": [0, 5]}, IndexError),
    (record([[[1, 2]], [[2, 2]]], x=[0, 1, 2]), {}, ValueError),          # axes do not match the points
    (record([[[4, 4]]], x=[0]), {}, ValueError),                          # no shot in any outcome
    (record([[[1, 2]]], x=[0]), {"caliMatrix": np.eye(3)}, ValueError),
])
def test_state2pop_errors(res, kwargs, error):
    with pytest.raises(error):
        dt.state2pop(res, **kwargs)


class Unanswerable:
    """A truth value that cannot be taken."""

    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("kwargs, error, match", [
    ({"statenum": 2.0}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"statenum": 2.0, "caliMatrix": np.eye(4)}, TypeError, "'float' object cannot be interpreted as an integer"),
    ({"statenum": 1j}, TypeError, "'complex' object cannot be interpreted as an integer"),
    ({"statenum": np.array([2, 2])}, TypeError, "only integer scalar arrays"),
    ({"statenum": 2 ** 70}, ValueError, "Maximum allowed dimension exceeded"),       # numpy's eye
    ({"statenum": 2 ** 70, "caliMatrix": np.eye(4)}, MemoryError, "too many joint outcomes"),
    ({"idxLst": 0}, TypeError, "object of type 'int' has no len()"),
    ({"reshape": Unanswerable()}, ZeroDivisionError, "no truth value"),
])
def test_state2pop_bad_arguments_fail_as_python_does(kwargs, error, match):
    res = record([[[1, 2], [2, 2]], [[1, 1], [2, 1]]], x=[0, 1])
    with pytest.raises(error, match=match):
        dt.state2pop(res, **kwargs)


def test_state2pop_takes_any_integer_count_of_levels():
    res = record([[[1, 2], [2, 2]], [[1, 1], [4, 1]]], x=[0, 1])
    expected = dt.state2pop(res, statenum=3)
    for statenum in (np.int64(3), np.array(3), np.uint8(3)):
        assert np.array_equal(dt.state2pop(res, statenum=statenum), expected)


def test_state2pop_default_list_is_shared_and_untouched():
    import inspect
    default = inspect.signature(dt.state2pop).parameters["idxLst"].default
    dt.state2pop(record([[[1, 2]]], x=[0]))
    assert default == [0, 1]


CZ = np.diag([1, 1, 1, -1]).astype(complex)


def test_qpt_fidelity():
    chi = U_to_chi(CZ)
    other = U_to_chi(seq2mat([(("Rz", 0.4), 0), ("CZ", (0, 1))]))
    assert dt.qpt_fidelity(chi, chi) == pytest.approx(1)
    assert dt.qpt_fidelity(chi, 2 * chi) == pytest.approx(1)
    assert dt.qpt_fidelity(chi, 1j * chi) == pytest.approx(1)
    assert dt.qpt_fidelity(chi, other) == pytest.approx(dt.qpt_fidelity(other, chi))
    assert 0 < dt.qpt_fidelity(chi, other) < 1
    e0, e1 = np.zeros((16, 16)), np.zeros((16, 16))
    e0[0, 0] = e1[1, 1] = 1
    assert dt.qpt_fidelity(e0, e1) == 0
    with pytest.raises(ValueError):
        dt.qpt_fidelity(np.eye(16), np.eye(4))


def test_objectives_vanish_at_their_model():
    x = [0.3, -0.2, 0.5, 1.1, 0.7]
    u = seq2mat([(("Rz", x[0]), 0), (("fSim", x[3], x[4]), (0, 1)), (("Rz", x[1]), 0), (("Rz", x[2]), 1)])
    assert dt.fun(x, U_to_chi(u)) == pytest.approx(0, abs=1e-20)
    assert dt.fun(np.zeros(5), U_to_chi(u)) > 0.1
    block = [("CZ", (0, 1)), (("Rz", 0.2), 0), (("Rz", -0.4), 1)]
    assert dt.fun1([0.2, -0.4], U_to_chi(seq2mat(block * 2)), 2) == pytest.approx(0, abs=1e-20)
    assert dt.fun1([0.2, -0.4], U_to_chi(seq2mat(block)), 2) > 0.1
    u2 = seq2mat([(("Rz", 0.1), 0), ("I", 1)]) @ seq2mat([("I", 0), (("Rz", 0.6), 1)])
    assert dt.fun2([0, 0.1, 0.6], U_to_chi(u2)) == pytest.approx(0, abs=1e-20)
    u1 = np.diag(np.exp(1j * np.array([-0.25, 0.25, 0.25, -0.25])))
    assert dt.fun2([0.5, 0.1, 0.6], U_to_chi(u1 @ u2)) == pytest.approx(0, abs=1e-20)
    for f, n, extra in ((dt.fun, 5, ()), (dt.fun1, 2, (1,)), (dt.fun2, 3, ())):
        with pytest.raises(ValueError, match=rf"^not enough values to unpack \(expected {n}, got 1\)$"):
            f([0.0], U_to_chi(CZ), *extra)
        with pytest.raises(ValueError, match=rf"^too many values to unpack \(expected {n}\)$"):
            f([0.0] * (n + 1), U_to_chi(CZ), *extra)


def test_plot_mat_panels():
    m = np.array([[1 + 2j, -0.5j], [0.25, -3 + 0j]])
    lim = np.abs(m).max()
    before = plt.get_fignums()
    dt.plot_mat(m)
    fig = plt.gcf()
    assert plt.get_fignums() != before
    left, right = fig.axes[:2]
    assert np.array_equal(left.images[0].get_array(), m.real) and np.array_equal(right.images[0].get_array(), m.imag)
    assert left.images[0].get_clim() == (-lim, lim) == right.images[0].get_clim()
    assert len(fig.axes) == 4   # two panels, two colour bars
    plt.close(fig)
    fig, (a, b) = plt.subplots(1, 2)
    n = len(plt.get_fignums())
    dt.plot_mat(m, ax1=a, ax2=b, reim=False)
    assert len(plt.get_fignums()) == n
    assert np.allclose(a.images[0].get_array(), np.abs(m)) and np.allclose(b.images[0].get_array(), np.angle(m))
    assert b.images[0].get_clim() == (-np.angle(m).max(), np.angle(m).max())
    plt.close(fig)


def cz_tomography_record(qubits_read, shots=100, unitary=CZ):
    """A simulated process-tomography record of `unitary` on qubits Q0 (index 0) and Q1."""
    init, meas = [], []
    states = np.zeros((16, 9, shots, len(qubits_read)), dtype=np.int64)
    pos = [qubits_read.index("Q0"), qubits_read.index("Q1")]
    for j, rho in enumerate(qpt_inputs(2)):
        probs = qst_probabilities(unitary @ rho @ unitary.conj().T)
        for s in range(9):
            counts = np.round(probs[s] * shots).astype(int)
            assert counts.sum() == shots and np.allclose(counts / shots, probs[s])
            rows = []
            for (l0, l1), n in zip(itertools.product((0, 1), repeat=2), counts):
                rows += [(l0, l1)] * n
            for k, (l0, l1) in enumerate(rows):
                states[j, s, k, pos[0]] = 2 ** l0
                states[j, s, k, pos[1]] = 2 ** l1
                for other in range(len(qubits_read)):
                    if other not in pos:
                        states[j, s, k, other] = 1
    return {"meta": {"axis": {"init": {"def": list(range(16))}, "meas": {"def": list(range(9))}},
                     "other": {"qubits_read": qubits_read}},
            "data": {"state": states}}


@pytest.fixture
def image_dir(tmp_path, monkeypatch):
    folder = tmp_path / "images"
    monkeypatch.setenv("ZUZAR_IMAGE_PATH", str(folder))
    return folder


def report_for(pair):
    return types.SimpleNamespace(index=42, config={"measure": {"caliMatrix": {pair: np.eye(4)}}})


@pytest.mark.parametrize("qubits_read", [["Q0", "Q1"], ["Q1", "Q7", "Q0"]])
def test_rho_cz_of_a_simulated_cz(qubits_read, image_dir, capsys):
    res = cz_tomography_record(qubits_read)
    ret1, real, rot = dt.rho_CZ(res, report_for("Q0Q1"), ["Q0", "Q1"], "ignored", "ignored", show=False)
    assert real == {"Q0_Q1": 1.0} and rot == {"Q0_Q1": 1.0}
    phases = (np.asarray(ret1.x) + np.pi) % (2 * np.pi) - np.pi
    assert np.allclose(phases, 0, atol=1e-3)
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("realFidelity_CZ ") and float(out[0].split()[1]) == pytest.approx(1, abs=1e-6)
    assert out[1].startswith("CZ: ") and out[2].startswith("fsim: ")
    assert 0 <= float(out[2].split()[1]) <= 1 + 1e-9   # the fSim fit starts at a stationary point
    saved = sorted(p.name for p in image_dir.iterdir())
    assert out[3] == str(image_dir / saved[1]) and saved[1].endswith(".png") and saved[0].endswith(".json")
    assert saved[1].startswith("CZ__Q0_Q1_Q0Q1_")


def test_rho_cz_fits_phase_corrections_and_keeps_the_figure_open(image_dir, capsys):
    # a CZ followed by phases pi/2 and -pi/2 on the two qubits: the CZ model finds them
    u = seq2mat([("CZ", (0, 1)), (("Rz", np.pi / 2), 0), (("Rz", -np.pi / 2), 1)])
    res = cz_tomography_record(["Q0", "Q1"], unitary=u)
    plt.close("all")
    ret1, real, rot = dt.rho_CZ(res, report_for("Q0Q1"), ("Q0", "Q1"), None, None)
    fig = plt.gcf()
    assert plt.get_fignums() == [fig.number]
    assert fig._suptitle.get_text() == "CZ_('Q0', 'Q1') id=42"
    assert fig.axes[0].get_title() == f"realFidelity_CZ={real['Q0_Q1']}"
    assert fig.axes[0].get_xticklabels()[5].get_text() == "XX"
    assert rot["Q0_Q1"] == pytest.approx(1, abs=1e-3) and real["Q0_Q1"] < 0.99
    phases = (np.asarray(ret1.x) + np.pi) % (2 * np.pi) - np.pi
    assert np.allclose(phases, [np.pi / 2, -np.pi / 2], atol=1e-3)
    plt.close(fig)


def test_rho_cz_errors(image_dir):
    res = cz_tomography_record(["Q0", "Q1"])
    with pytest.raises(ValueError):
        dt.rho_CZ(res, report_for("Q0Q2"), ["Q0", "Q2"], None, None)
    with pytest.raises(KeyError):
        dt.rho_CZ(res, report_for("Q1Q0"), ["Q0", "Q1"], None, None)
    assert not image_dir.exists()


def test_module_names_in_import_order(surface):
    s = surface(dt)
    assert list(s)[1:] == [
        "Counter", "product", "plt", "np", "scipy", "afl", "lstsq", "state2pop", "qptInitList", "qstOpList",
        "qpt_fidelity", "functools", "itertools", "seq2mat", "U_to_chi", "applyChi", "applyOp", "chi_to_U",
        "dagger", "pauli_basis", "qpt", "qptBases", "qst_mle", "real_pauli_basis", "tensorMatrix", "minimize",
        "plot_mat", "fun", "fun1", "fun2", "comChi", "rho_CZ"]
    assert s["state2pop"][1] == "(result, idxLst=[0, 1], statenum=2, caliMatrix=None, reshape=True)"
    assert s["plot_mat"][1] == "(m, fig=None, ax1=None, ax2=None, reim=True)"
    assert s["rho_CZ"][1] == "(result, report, qubits, name, method, n_gate=1, show=True)"
    assert [s[n][1] for n in ("qpt_fidelity", "fun", "fun1", "fun2", "comChi")] == [
        "(chi, chi_id)", "(x, chi)", "(x, chi, n_gate)", "(x, chi)", "(data)"]
