"""How far the simulated lab's populations are from an independent solution of the master equation.

The reference (`standins/tests/lindblad_reference.py`) integrates the driven, relaxing three-level
transmon with the drive as the continuous waveform (fourth-order Magnus, 0.025 ns steps; its own
convergence, against 0.0125 ns, is printed as well); the lab holds the drive on its 0.5 ns grid.
Cases, on the demo chip's Q0 (its true parameters):

- a 1-2 Rabi scan: a flip of 0-1 (one 40 ns cosine pulse), then a 40 ns cosine pulse at
  f01 + alpha of growing amplitude;
- the state-2 preparation the templates play, R R R12 R12 with the chip's stored parameters, through
  the product's road;
- a far tone as a flat pulse: a flip, then a square pulse at f01 + alpha of 64 and 65 drive steps
  (32 and 32.5 ns; the lab steps the first and takes the second in closed form);
- trains: four 10 ns cosine pulses at amplitude 1 40 ns apart, and 24 stored R pulses back to back;
- cases that agreed before: two 10 ns pulses with gaps of 0 to 8 ns, a 2 us flat top 1.3 MHz off
  resonance, a Ramsey pair 2 MHz off over 300 ns.

Printed per case: the largest difference of the three populations, lab against reference.

Run: .venv/bin/python bench/bench_lab_agreement.py
"""
from __future__ import annotations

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
from radeva.commands import READ, SYNC, TRIG, WRITE  # noqa: E402
from waveforms import cos, cosPulse, sin, square  # noqa: E402

TREE = demo_chip.build()
MODEL = ChipModel.of(TREE)
Q0 = MODEL.qubits["Q0"]
LO = TREE["Q0"]["setting"]["LO"]
PHYSICS = (0.0, Q0.alpha, Q0.rabi_per_amp, Q0.t1, Q0.t2)
T0 = 1e-6
W = 4e-8
FLIP = 2 * MODEL.pi_amplitude("Q0", W / 2)  # one 40 ns cosine pulse that flips 0-1


def iq(pulses):
    """I and Q (at the intermediate frequency, no image) of [(envelope waveform, frequency)]."""
    i = q = None
    for env, f in pulses:
        pi, pq = env * cos(2 * np.pi * (f - LO)), env * sin(2 * np.pi * (f - LO))
        i, q = (pi, pq) if i is None else (i + pi, q + pq)
    return i, q


def read_commands(i, q, t_read):
    lo_m = TREE["M0"]["setting"]["LO"]
    entry = {"Delta": Q0.fr_config - lo_m, "t0": t_read, "phi": 0.0, "threshold": 0.0, "w": None}
    return [WRITE("Q0.waveform.RF.I", i), WRITE("Q0.waveform.RF.Q", q), WRITE("AD1.CH1.Shot", 4),
            WRITE("AD1.CH1.Coefficient", {"start": t_read, "stop": t_read + 1e-6, "wList": [entry]}),
            TRIG(None), SYNC(None), READ("AD1.CH1.IQ")]


def lab_populations(cmds, qubit="Q0"):
    return next(p for (q, _), p in Lab(MODEL, TREE, seed=1).populations(cmds).items() if q == qubit)


def case(pulses, t_read):
    """(lab, reference, reference at half the step) of pulses [(envelope fn, envelope waveform, f)]."""
    i, q = iq([(w, f) for _, w, f, _ in pulses])
    got = lab_populations(read_commands(i, q, t_read))

    def drive(t):
        return sum(fn(t) * np.exp(2j * np.pi * (f - Q0.f01) * t) for fn, _, f, _ in pulses)

    # each pulse a span of its own: a pulse that starts at once does so at a span's bound
    spans = sorted((start, start + width) for start, width in (p[3] for p in pulses))
    want = lindblad_reference.populations(drive, spans, t_read, PHYSICS)
    finer = lindblad_reference.populations(drive, spans, t_read, PHYSICS, tau=1.25e-11)
    return got, want, finer


def cos_pulse(amp, width, start, f):
    def fn(t):
        x = t - start
        return np.where((x >= 0) & (x < width), amp * 0.5 * (1 - np.cos(2 * np.pi * x / width)), 0.0)
    return fn, amp * cosPulse(width) >> start + width / 2, f, (start, width)


def flat_pulse(amp, width, start, f):
    def fn(t):
        x = t - start
        return np.where((x >= 0) & (x < width), amp, 0.0)
    return fn, amp * square(width) >> start + width / 2, f, (start, width)


def road_case(circuit):
    """(lab, reference, finer) of a circuit through the product's road, read at its Measure."""
    from orbel.lab import road

    cmds = road.Road(TREE, "population", 16, seed=1).instrument_commands(circuit)
    (t_read, got), = [(t, p) for (q, t), p in Lab(MODEL, TREE, seed=1).populations(cmds).items() if q == "Q0"]
    regs = {c.address: c.value for c in cmds if isinstance(c, WRITE)}
    i, q = regs["Q0.waveform.RF.I"], regs["Q0.waveform.RF.Q"]
    pairs = [(i, 1.0), (q, 1j)]
    carrier = Q0.f01 - LO

    def drive(t):
        return baseband.envelope(pairs, carrier, np.asarray(t, dtype=float))

    spans = [(a, min(b, t_read)) for a, b in baseband.spans([i, q]) if a < t_read]
    want = lindblad_reference.populations(drive, spans, t_read, PHYSICS)
    finer = lindblad_reference.populations(drive, spans, t_read, PHYSICS, tau=1.25e-11)
    return got, want, finer


def cases():
    f01, f12 = Q0.f01, Q0.f01 + Q0.alpha
    flip12 = FLIP / np.sqrt(2)
    for frac in (0.25, 0.5, 0.75, 1.0, 1.5):
        yield f"1-2 Rabi, {frac:.2f} of the 1-2 flip", lambda frac=frac: case(
            [cos_pulse(FLIP, W, T0, f01), cos_pulse(frac * flip12, W, T0 + W, f12)], T0 + 2 * W)
    head = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]
    prep = head + [(("R", 0), "Q0"), (("R", 0), "Q0"), (("R12", 0), "Q0"), (("R12", 0), "Q0"), (("Measure", 0), "Q0")]
    yield "state 2: R R R12 R12 (road)", lambda: road_case(prep)
    for steps in (64, 65):
        width = steps * 5e-10
        amp = np.pi / (2 * np.sqrt(2) * Q0.rabi_per_amp * 32e-9)
        yield f"far tone, flat, {steps} steps", lambda width=width, amp=amp: case(
            [cos_pulse(FLIP, W, T0, f01), flat_pulse(amp, width, T0 + W, f12)], T0 + W + width)
    yield "train: 4 x 10 ns, 40 ns apart", lambda: case(
        [cos_pulse(1.0, 1e-8, T0 + k * 4e-8, f01) for k in range(4)], T0 + 3 * 4e-8 + 1e-8)
    yield "train: 16 x 10 ns, 40 ns apart", lambda: case(
        [cos_pulse(1.0, 1e-8, T0 + k * 4e-8, f01) for k in range(16)], T0 + 15 * 4e-8 + 1e-8)
    yield "train: 8 x 10 ns, back to back", lambda: case(
        [cos_pulse(1.0, 1e-8, T0 + k * 1e-8, f01) for k in range(8)], T0 + 8e-8)
    r = Q0.pi_amp  # the stored R pulse on the true frequency: 24 half turns, back to back
    yield "train: 24 R back to back", lambda: case(
        [cos_pulse(r, W, T0 + k * W, f01) for k in range(24)], T0 + 24 * W)
    for gap in (0.0, 2e-9, 8e-9):
        yield f"two 10 ns pulses, gap {gap * 1e9:.0f} ns", lambda gap=gap: case(
            [cos_pulse(1.0, 1e-8, T0, f01), cos_pulse(1.0, 1e-8, T0 + 1e-8 + gap, f01)], T0 + 2e-8 + gap)
    yield "flat top 2 us, 1.3 MHz off", lambda: case(
        [(lambda t: _flat_top(t, 0.3, 2e-6), 0.3 * (cosPulse(4e-8, plateau=2e-6) >> T0 + 2e-8 + 1e-6),
          f01 + 1.3e6, (T0, 2e-6 + 4e-8))], T0 + 2e-6 + 4e-8)
    yield "Ramsey pair, 2 MHz off, 300 ns", lambda: case(
        [cos_pulse(Q0.pi_amp, W, T0, f01 + 2e6), cos_pulse(Q0.pi_amp, W, T0 + W + 3e-7, f01 + 2e6)],
        T0 + 2 * W + 3e-7)


def _flat_top(t, amp, plateau, edge=2e-8):
    x = t - T0
    rise = amp * 0.5 * (1 - np.cos(np.pi * x / edge))
    fall = amp * 0.5 * (1 - np.cos(np.pi * (x - plateau - 2 * edge) / edge))
    out = np.where(x < edge, rise, np.where(x < edge + plateau, amp, fall))
    return np.where((x >= 0) & (x < 2 * edge + plateau), out, 0.0)


def main():
    print(f"{'case':42s} {'lab P0, P1, P2':>26s} {'reference':>26s} {'|lab-ref|':>9s} {'ref conv':>8s} {'s':>5s}")
    for name, run in cases():
        t = time.perf_counter()
        got, want, finer = run()
        took = time.perf_counter() - t
        err = float(np.abs(np.asarray(got) - want).max())
        conv = float(np.abs(want - finer).max())
        print(f"{name:42s} {np.array2string(np.asarray(got), precision=5):>26s} "
              f"{np.array2string(want, precision=5):>26s} {err:9.2e} {conv:8.1e} {took:5.1f}")


if __name__ == "__main__":
    main()
