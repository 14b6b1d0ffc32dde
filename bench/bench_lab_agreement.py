"""How far the simulated lab's populations are from an independent solution of the master equation.

The reference (`standins/tests/lindblad_reference.py`) integrates the driven, relaxing three-level
transmon with the drive as the continuous waveform (fourth-order Magnus steps of 0.025 or 0.05 ns;
its own convergence, against half the step, is printed as well); the lab steps the drive on its
0.5 ns grid, each piece of drive on a grid of its own.  The cases are the reference's
(`lindblad_reference.cases`: 1-2 Rabi scans, far flat tones, trains, pulses a few ns apart, a long
flat top, Ramsey pairs off resonance on every qubit, DRAG pulses of 4 and 8 ns on every qubit,
overlapping tones, Stark tones 120 and 400 MHz away, a flux pulse in a Ramsey gap, a square flux
pulse switching off the grid inside a drive pulse, composite square pulses of odd lengths, short
DRAG pulses back to back, pulses of 1 to 4 ns whose spectrum reaches 500 MHz and more from their
carrier, gaussian and cosh pulses with DRAG), the templates' state-2 preparation R R R12 R12 and
the R gate in the shapes "gaussian" and "coshPulse" with DRAG through the product's road, and the
DRAG pair scan (20 blocks of R(0) R(0) R(pi/2), beta -0.4 to 1.2 ns), as the reference writes its
pulses and as the gate library plays them through the road (both pairs).

Printed per case: the largest difference of the three populations, lab against reference, and the
bound the tests hold it to.

Run: .venv/bin/python bench/bench_lab_agreement.py [--only TEXT] [--no-scan]
"""
from __future__ import annotations

import argparse
import os
import sys

# one thread for the libraries: the reference's exponentials are many small ones
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import _build  # noqa: F401,E402  (VELMORATH_BUILD_DIR: a development build)
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "standins" / "tests"))

import lindblad_reference  # noqa: E402
from orbel import demo_chip  # noqa: E402
from orbel.lab import ChipModel, Lab, baseband  # noqa: E402
from radeva.commands import WRITE  # noqa: E402

TREE = demo_chip.build()
MODEL = ChipModel.of(TREE)


def lab_populations(cmds, qubit):
    return next(p for (q, _), p in Lab(MODEL, TREE, seed=1).populations(cmds).items() if q == qubit)


def run(case):
    """(lab, reference, reference at half the step) of a case."""
    got = lab_populations(lindblad_reference.commands(case, TREE, MODEL), case.qubit)
    want = lindblad_reference.reference(case, MODEL)
    finer = lindblad_reference.reference(case, MODEL, tau=case.tau / 2)
    return got, want, finer


HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


def road_case(body, tree=TREE):
    """(lab, reference, finer) of a circuit on Q0 through the product's road, read at its Measure."""
    from orbel.lab import road

    q0 = MODEL.qubits["Q0"]
    circuit = HEAD + body + [(("Measure", 0), "Q0")]
    cmds = road.Road(tree, "population", 16, seed=1).instrument_commands(circuit)
    (t_read, got), = [(t, p) for (q, t), p in Lab(MODEL, TREE, seed=1).populations(cmds).items() if q == "Q0"]
    regs = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
    pairs = [(regs["Q0.waveform.RF.I"], 1.0), (regs["Q0.waveform.RF.Q"], 1j)]
    carrier = q0.f01 - TREE["Q0"]["setting"]["LO"]

    def drive(t):  # every tone of the drive, as far from the carrier as the lab keeps them
        return baseband.envelope(pairs, carrier, np.asarray(t, dtype=float), cutoff_hz=q0.f01)

    spans = [(a, min(b, t_read)) for a, b in baseband.spans([w for w, _ in pairs]) if a < t_read]
    physics = (0.0, q0.alpha, q0.rabi_per_amp, q0.t1, q0.t2)
    want = lindblad_reference.populations(drive, spans, t_read, physics)
    finer = lindblad_reference.populations(drive, spans, t_read, physics, tau=1.25e-11)
    return got, want, finer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default="", help="only the cases whose name holds this text")
    parser.add_argument("--no-scan", action="store_true", help="leave out the DRAG pair scan")
    args = parser.parse_args()
    todo = [(case.name, case.bound, lambda case=case: run(case)) for case in lindblad_reference.cases(MODEL)]
    todo.append(("Q0 state 2: R R R12 R12 (road)", 1e-5,
                 lambda: road_case([(("R", 0), "Q0"), (("R", 0), "Q0"), (("R12", 0), "Q0"), (("R12", 0), "Q0")])))
    import copy

    for shape, eps in (("gaussian", 1), ("coshPulse", 0), ("coshPulse", 1)):
        for beta in (0.0, MODEL.truth("Q0")["drag_beta"]):
            tree = copy.deepcopy(TREE)
            tree["gate"]["R"]["Q0"]["params"].update(shape=shape, eps=eps, beta=float(beta), amp=0.3, width=2e-8,
                                                     frequency=MODEL.qubits["Q0"].f01)
            todo.append((f"Q0 R {shape} eps {eps}, beta {beta * 1e9:.2f} ns (road)", 1e-5,
                         lambda tree=tree: road_case([(("R", 0.3), "Q0")], tree)))
    if not args.no_scan:
        # the gate library's own DRAG pulses, on the qubit's true frequency: 20 blocks of
        # R(0) R(0) R(pi/2) and of R(pi/2) R(pi/2) R(0)
        tree = copy.deepcopy(TREE)
        tree["gate"]["R"]["Q0"]["params"]["frequency"] = MODEL.truth("Q0")["f01"]
        for beta in np.linspace(-0.4e-9, 1.2e-9, 5):
            for first, last in ((0.0, np.pi / 2), (np.pi / 2, 0.0)):
                with_beta = ("with", ("param:beta", float(beta)))
                block = [(("R", first, with_beta), "Q0"), (("R", first, with_beta), "Q0"), (("R", last, with_beta), "Q0")]
                todo.append((f"Q0 DRAG pair {first:.2f} {last:.2f}, beta {beta * 1e9:+.1f} ns (road)", 1e-5,
                             lambda block=block, tree=tree: road_case(block * 20, tree)))
        todo += [(case.name, case.bound, lambda case=case: run(case))
                 for case in lindblad_reference.drag_pair_scan(MODEL)]
    print(f"{'case':46s} {'lab P0, P1, P2':>26s} {'|lab-ref|':>9s} {'bound':>6s} {'ref conv':>8s} {'s':>5s}")
    for name, bound, go in todo:
        if args.only not in name:
            continue
        t = time.perf_counter()
        got, want, finer = go()
        took = time.perf_counter() - t
        err = float(np.abs(np.asarray(got) - want).max())
        conv = float(np.abs(want - finer).max())
        print(f"{name:46s} {np.array2string(np.asarray(got), precision=5):>26s} {err:9.2e} {bound:6.0e} "
              f"{conv:8.1e} {took:5.1f}", flush=True)


if __name__ == "__main__":
    main()
