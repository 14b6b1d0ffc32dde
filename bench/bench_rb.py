"""Randomized-benchmarking sequence generation: ours against a plain-Python transcription and against
qiskit-experiments' `StandardRB`, in one run.

  one qubit   lengths 1, 101, ..., 901, 10 sequences each (100 sequences):
              `_one_qubit_rb_circuit(length, seed)`, each closed by the gate that inverts it;
  two qubits  lengths 1, 11, ..., 101, 10 sequences each (110 sequences):
              `mapping_qubits(_two_qubit_rb_sequence(length, seed), qubits)`, the CZ-interleaved
              circuit of `length` random two-qubit Cliffords and their inverse.

  python      the same generation written plainly in Python (random.Random draws, numpy matrix
              products per gate or per Clifford, the inverse looked up / decomposed the same way);
  peer        qiskit-experiments `StandardRB(...).circuits()` for the same lengths and sample count,
              run in its own environment (never a dependency of the package).

Every sequence we generate is checked afterwards (outside the timing) to multiply to the identity up
to a global phase.  Prints the times and the ratios python / ours and peer / ours (goal: the peer at
least 10x slower).

The peer's environment: `--setup-peer` creates build/bench-peer/venv and installs
qiskit-experiments there; `--peer-python PATH` (or VELMORATH_BENCH_PEER_PYTHON) names another
interpreter that has it.  Without one the peer is reported absent and the rest still runs.

Run: .venv/bin/python bench/bench_rb.py [--rounds N] [--setup-peer]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from qlisp import seq2mat
from qlisp.circuits.utils import mapping_qubits as q_mapping
from qlisp.matricies import Unitary2Angles

import velmorath.task.utils.one_qubit_rb as rb

ROOT = Path(__file__).resolve().parent.parent
PEER_VENV = ROOT / "build" / "bench-peer" / "venv"
ONE_Q = [(length, seed) for length in range(1, 902, 100) for seed in range(10)]
TWO_Q = [(length, seed) for length in range(1, 102, 10) for seed in range(10)]

PEER_SCRIPT = r"""
import json, sys, time
from qiskit_experiments.library import StandardRB
rounds = int(sys.argv[1])
out = {}
for name, qubits, lengths in (("one", [0], range(1, 902, 100)), ("two", [0, 1], range(1, 102, 10))):
    best = float("inf")
    for r in range(rounds):
        exp = StandardRB(physical_qubits=qubits, lengths=list(lengths), num_samples=10, seed=r)
        t = time.perf_counter()
        circuits = exp.circuits()
        best = min(best, time.perf_counter() - t)
    out[name] = {"seconds": best, "circuits": len(circuits)}
import qiskit_experiments
out["version"] = qiskit_experiments.__version__
print(json.dumps(out))
"""


# -- the plain-Python transcriptions --------------------------------------------------------------
def py_one_qubit(cycles, seed):
    r = random.Random()
    if seed is not None:
        r.seed(int(seed))
    seq = []
    for _ in range(cycles):
        g = r.choice(rb.one_qubit_clifford_seq)
        seq.append((("U", *g[1:]), 0))
        seq.append((("Delay", 8e-08), 0))
    theta, phi, lam, *_ = Unitary2Angles(np.linalg.inv(seq2mat(seq)))
    seq.append((("U", theta, phi, lam), 0))
    return seq


class PyTwoQubit:
    """Two-qubit sequences in plain Python over the same group table."""

    def __init__(self):
        self.group = rb._two_qubit_clifford_group()
        self.mats = [seq2mat(rb.mapping_qubits(p, (0, 1))) for p in self.group]
        self.index = {self.key(m): i for i, m in enumerate(self.mats)}
        self.mul = rb.one_qubit_clifford_mul_table.tolist()

    @staticmethod
    def key(u):
        flat = u.ravel()
        lead = flat[np.argmax(np.abs(flat) > 0.25)]
        return tuple(np.round(flat * (abs(lead) / lead) * 4096).tolist())

    def sequence(self, cycles, seed):
        r = random.Random()
        if seed is not None:
            r.seed(int(seed))
        a, b = [], []
        total = np.eye(4, dtype=complex)

        def append(pair):
            pa, pb = pair
            if a:
                a[-1] = self.mul[a[-1]][pa[0]]
                b[-1] = self.mul[b[-1]][pb[0]]
                pa, pb = pa[1:], pb[1:]
            a.extend(pa)
            b.extend(pb)

        for _ in range(cycles):
            k = r.randrange(len(self.group))
            append(self.group[k])
            total = self.mats[k] @ total
        append(self.group[self.index[self.key(total.conj().T)]])
        return [a, b]


# -- timing ------------------------------------------------------------------------------------------
def best_of(rounds, fn):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def ours_one():
    return [rb._one_qubit_rb_circuit(length, seed) for length, seed in ONE_Q]


def ours_two():
    return [rb.mapping_qubits(rb._two_qubit_rb_sequence(length, seed), ("Q0", "Q1")) for length, seed in TWO_Q]


def identity_up_to_phase(u):
    return np.allclose(u / u[0, 0], np.eye(u.shape[0]), atol=1e-8) and abs(abs(u[0, 0]) - 1) < 1e-8


def verify(one, two):
    for seq in one:
        assert identity_up_to_phase(seq2mat(seq)), "a one-qubit sequence does not invert"
    for circ in two:
        idx = q_mapping([(g, t) for g, t in circ], {"Q0": 0, "Q1": 1})
        assert identity_up_to_phase(seq2mat(idx)), "a two-qubit sequence does not invert"


def peer_python(args):
    if args.peer_python:
        return Path(args.peer_python)
    env = os.environ.get("VELMORATH_BENCH_PEER_PYTHON")
    if env:
        return Path(env)
    return PEER_VENV / "bin" / "python"


def setup_peer():
    if not (PEER_VENV / "bin" / "python").exists():
        subprocess.run([sys.executable, "-m", "venv", str(PEER_VENV)], check=True)
    subprocess.run([str(PEER_VENV / "bin" / "python"), "-m", "pip", "install", "-q", "qiskit-experiments"], check=True)


def run_peer(python, rounds):
    if not python.exists():
        return None, f"no interpreter at {python}"
    proc = subprocess.run([str(python), "-c", PEER_SCRIPT, str(rounds)], capture_output=True, text=True)
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--setup-peer", action="store_true", help="create build/bench-peer/venv with qiskit-experiments")
    ap.add_argument("--peer-python", help="an interpreter that has qiskit-experiments")
    args = ap.parse_args()
    if args.setup_peer:
        setup_peer()

    rb._two_qubit_rb_sequence(1, 0)  # the group table is built once per process, not timed
    t1, one = best_of(args.rounds, ours_one)
    t2, two = best_of(args.rounds, ours_two)
    verify(one, two)
    py2 = PyTwoQubit()
    p1, _ = best_of(args.rounds, lambda: [py_one_qubit(length, seed) for length, seed in ONE_Q])
    p2, _ = best_of(args.rounds, lambda: [rb.mapping_qubits(py2.sequence(length, seed), ("Q0", "Q1"))
                                          for length, seed in TWO_Q])
    print(f"one qubit:  {len(one)} sequences (lengths 1..901 step 100, 10 each), all verified to invert")
    print(f"  ours    {t1 * 1e3:9.2f} ms")
    print(f"  python  {p1 * 1e3:9.2f} ms   python / ours = {p1 / t1:7.1f}x")
    print(f"two qubits: {len(two)} sequences (lengths 1..101 step 10, 10 each), all verified to invert")
    print(f"  ours    {t2 * 1e3:9.2f} ms")
    print(f"  python  {p2 * 1e3:9.2f} ms   python / ours = {p2 / t2:7.1f}x")

    python = peer_python(args)
    peer, why = run_peer(python, args.rounds)
    if peer is None:
        print(f"peer (qiskit-experiments StandardRB): absent ({why}); run with --setup-peer to install it "
              f"in {PEER_VENV.relative_to(ROOT)}")
        return
    print(f"peer: qiskit-experiments {peer['version']} StandardRB.circuits()")
    for name, ours, n in (("one", t1, len(one)), ("two", t2, len(two))):
        s = peer[name]["seconds"]
        print(f"  {name} qubit(s): {peer[name]['circuits']} circuits in {s * 1e3:9.2f} ms;"
              f" ours {n} in {ours * 1e3:.2f} ms   peer / ours = {s / ours:7.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
