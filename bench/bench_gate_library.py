"""Compiling a circuit with the gate library against the same gates written in plain Python.

A mixed circuit of 1,000 gates on the six qubits of the demo chip (R, X/2, CZ, Barrier, Delay and
Measure, drawn with a fixed seed) is compiled through the compiler stand-in's loop twice per round:

  library   with `velmorath.task.utils.libs.u3.lib`, the package's C++ gate bodies;
  python    with a plain-Python transcription of the same gate bodies and virtual-Z rules,
            registered in a Library of their own, run through the same loop;

and prints library / python (goal: at most 1.0x), best of several rounds and the median of the
per-round ratios, the two timed in turns (alternating which goes first). Both
runs draw the phase gate's random axes from the same seed, and the two compiled programs are
checked to be equal (same waveforms, captures and times) before anything is timed.

Both sides build every pulse with the same Python waveform algebra, which does most of the work.
To show the gates' own share, the loop is timed once more with every waveform operation replaced
by a stub that costs nothing (the channel resolution at the end left out): what remains is the
gate bodies, the virtual-Z rules and the loop. `--profile` prints where the time of one library
run goes.

`--stubbed` times only that second comparison (quick, and free of the algebra's noise).

Run: .venv/bin/python bench/bench_gate_library.py [--rounds N] [--stubbed]
"""
import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import argparse
import cProfile
import pstats
import random
import time

import numpy as np
from numpy import mod, pi

from orbel import demo_chip
from radeva import Capture, Library, compile
from radeva.library import VZ_RULES
from radeva.tree_config import TreeConfig
from waveforms import coshPulse, gaussian, mixing, square, zero

import velmorath.task.utils.libs.u3 as u3

# -- the plain-Python transcription ---------------------------------------------------------------

plib = Library()


def get_frequency_phase(ctx, qubit, phi, level1, level2):
    freq = ctx.params.get("frequency", ctx.params.get("freq", 0.5))
    phase = mod(phi + ctx.phases_ext[qubit][level1] - ctx.phases_ext[qubit][level2], 2 * pi)
    if abs(level2 - level1) % 2 == 0:
        phase = phase - pi
    if phase > pi:
        phase = phase - 2 * pi
    return freq, phase / (level2 - level1)


def DRAG(t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase):
    from waveforms.waveform import drag

    if shape in ("hanning", "cosPulse", "CosPulse"):
        block_freq = None if beta == 0 else -1 / (2 * pi) / (beta / alpha)
        return (amp * alpha) * drag(freq, width, plateau, delta, block_freq, phase, t - width / 2 - plateau / 2)
    if shape in ("coshPulse", "CoshPulse"):
        pulse = coshPulse(width, plateau=plateau, eps=eps)
    else:
        pulse = gaussian(width, plateau=plateau)
    I, Q = mixing(amp * alpha * pulse, phase=phase, freq=delta, DRAGScaling=beta / alpha)
    wav, _ = mixing(I >> t, Q >> t, freq=freq)
    return wav


def R(ctx, qubits, phi=0, level1=0, level2=1):
    (qubit,) = qubits
    freq, phase = get_frequency_phase(ctx, qubit, phi, level1, level2)
    amp = ctx.params.get("amp", 0.5)
    width = ctx.params.get("width", 5e-9)
    plateau = ctx.params.get("plateau", 0.0)
    buffer = ctx.params.get("buffer", 0)
    duration = width + plateau + buffer
    if amp != 0:
        shape = ctx.params.get("shape", "cosPulse")
        alpha = ctx.params.get("alpha", 1)
        beta = ctx.params.get("beta", 0)
        delta = ctx.params.get("delta", 0)
        eps = ctx.params.get("eps", 1)
        channel = ctx.params.get("channel", "RF")
        t = duration / 2 + ctx.time[qubit]
        wav = DRAG(t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase)
        yield ("!play", wav), (channel, qubit)
    yield ("!add_time", duration), qubit


@plib.opaque("R")
def _R(ctx, qubits, phi=0):
    yield from R(ctx, qubits, phi, 0, 1)


@plib.opaque("P")
def P(ctx, qubits, phi):
    from radeva.assembly import call_opaque

    phi += ctx.phases[qubits[0]]
    yield ("!set_phase", 0), qubits[0]
    x = 2 * pi * np.random.random()
    y = pi * np.random.randint(0, 2) + x
    call_opaque((("R", x), qubits), ctx, plib)
    call_opaque((("R", x), qubits), ctx, plib)
    call_opaque((("R", phi / 2 + y), qubits), ctx, plib)
    call_opaque((("R", phi / 2 + y), qubits), ctx, plib)


def _VZ_R(st, phaseList):
    (_, phi, *with_params), qubits = st
    return [(("R", mod(phi - phaseList[0], 2 * pi), *with_params), qubits)], phaseList


def _VZ_commutable(st, phaseList):
    return [st], phaseList


PY_RULES = {"R": _VZ_R, **{g: _VZ_commutable for g in ("Pulse", "setBias", "Barrier", "Delay", "Amplify")}}


@plib.gate()
def U(q, theta, phi, lambda_):
    yield ("R", -lambda_), q
    yield ("R", -pi - theta - lambda_), q
    yield ("P", theta + phi + lambda_), q


@plib.gate()
def u2(qubit, phi, lambda_):
    yield ("U", pi / 2, phi, lambda_), qubit


@plib.gate()
def u1(qubit, lambda_):
    yield ("P", lambda_), qubit


@plib.gate()
def H(qubit):
    yield ("u2", 0, pi), qubit


@plib.gate(name="-S")
def Sdg(q):
    yield ("u1", -pi / 2), q


@plib.gate(name="X/2")
def sx(q):
    yield "-S", q
    yield "H", q
    yield "-S", q


@plib.opaque("Delay")
def delay(ctx, qubits, time):
    qubit = qubits if isinstance(qubits, str) else qubits[0] if len(qubits) == 1 else (_ for _ in ()).throw(ValueError)
    yield ("!play", zero()), ("RF", qubit)
    yield ("!play", zero()), ("Z", qubit)
    yield ("!play", zero()), ("readoutLine.RF", qubit)
    yield ("!add_time", time), qubit


@plib.opaque("Barrier")
def barrier(ctx, qubits):
    t = max(ctx.time[q] for q in qubits)
    for q in qubits:
        yield ("!set_time", t), q


@plib.opaque("Measure")
def measure(ctx, qubits, cbit=None):
    from radeva.libs.stdlib import extract_variable_and_index_if_match
    from waveforms import cos, pi, step

    (qubit,) = qubits
    if cbit is None:
        cbit = 0 if len(ctx.measures) == 0 else max(ctx.measures.keys()) + 1
    if isinstance(cbit, int):
        cbit = ("result", cbit)
    elif isinstance(cbit, str):
        cbit = extract_variable_and_index_if_match(cbit)
    amp = ctx.params["amp"]
    duration = ctx.params["duration"]
    frequency = ctx.params["frequency"]
    bias = ctx.params.get("bias", None)
    signal = ctx.params.get("signal", "state")
    ring_up_amp = ctx.params.get("ring_up_amp", amp)
    ring_up_time = ctx.params.get("ring_up_time", 5e-8)
    rsing_edge_time = ctx.params.get("rsing_edge_time", 5e-9)
    buffer = ctx.params.get("buffer", 0)
    edge_z = ctx.params.get("edge_z", 0)
    space = ctx.params.get("space", 0)
    try:
        w = ctx.params["w"]
        weight = None
    except Exception:
        weight = ctx.params.get("weight", f"square({duration}) >> {duration / 2}")
        w = None
    t = ctx.time[qubit]
    t0 = t + space / 2 + buffer / 2
    pulse = (ring_up_amp * (step(rsing_edge_time) >> t0)
             - (ring_up_amp - amp) * (step(rsing_edge_time) >> t0 + ring_up_time)
             - amp * (step(rsing_edge_time) >> t0 + duration))
    c = cos(2 * pi * frequency)
    wav = (pulse << t) * c
    yield ("!play", pulse * c), ("readoutLine.RF", qubit)
    if bias is not None:
        b = ctx.biases[("Z", qubit)]
        if isinstance(b, tuple):
            b = b[0]
        flux = ((bias - b) * square(duration + space, edge_z)) >> (duration + space + buffer) / 2
        yield ("!play", flux >> t), ("Z", qubit)
    params = {k: v for k, v in ctx.params.items()}
    params["w"] = w
    params["weight"] = weight
    params["pulse"] = wav
    if not (cbit[0] == "result" and cbit[1] < 0):
        yield ("!capture", Capture(qubit, cbit, t0, signal, params)), cbit
    yield ("!set_time", t + duration + space + buffer), qubit
    yield ("!set_phase", 0), qubit


@plib.opaque("CZ")
def CZ(ctx, qubits):
    t = max(ctx.time[q] for q in qubits)
    width = ctx.params.get("width", 1e-8)
    ampc = ctx.params.get("ampc", 0)
    amp1 = ctx.params.get("amp1", 0)
    amp2 = ctx.params.get("amp2", 0)
    eps = ctx.params.get("eps", 1.0)
    buffer = ctx.params.get("buffer", 0)
    plateau = ctx.params.get("plateau", 0.0)
    duration = width + plateau
    t += buffer
    for amp, target in [(ampc, ("coupler.Z", *qubits)), (amp1, ("Z", qubits[0])), (amp2, ("Z", qubits[1]))]:
        if amp != 0 and duration > 0:
            pulse = amp * coshPulse(width, plateau=plateau, eps=eps) >> duration / 2
            yield ("!play", pulse >> t), target
    t += buffer
    for q in qubits:
        yield ("!set_time", t + duration), q
    yield ("!add_phase", ctx.params.get("phi1", 0)), qubits[0]
    yield ("!add_phase", ctx.params.get("phi2", 0)), qubits[1]


# -- the circuit and the runs ---------------------------------------------------------------------

def make_circuit(n=1000, seed=7):
    rng = random.Random(seed)
    qubits = demo_chip.QUBITS
    pairs = demo_chip.PAIRS
    circuit = [("!path", "~/workflows"), ("!import", "utils.libs.u3", "lib")]
    cbit = 0
    for _ in range(n):
        kind = rng.choices(["R", "X/2", "CZ", "Barrier", "Delay", "Measure"], weights=[4, 3, 2, 1, 1, 1])[0]
        if kind == "R":
            circuit.append((("R", rng.uniform(-pi, pi)), rng.choice(qubits)))
        elif kind == "X/2":
            circuit.append(("X/2", rng.choice(qubits)))
        elif kind == "CZ":
            circuit.append(("CZ", rng.choice(pairs)))
        elif kind == "Barrier":
            circuit.append(("Barrier", tuple(qubits)))
        elif kind == "Delay":
            circuit.append((("Delay", rng.choice([1e-8, 5e-8, 1e-7])), rng.choice(qubits)))
        else:
            circuit.append((("Measure", cbit), rng.choice(qubits)))
            cbit += 1
    return circuit


def run(circuit, lib, rules, cfg):
    VZ_RULES.clear()
    VZ_RULES.update(rules)
    np.random.seed(123)
    return compile(circuit, lib=lib, cfg=cfg, arch=None)


class Stub:
    """A waveform that costs nothing: every operation answers a new stub."""

    __slots__ = ()

    def _op(self, other=None):
        return Stub()

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = __rshift__ = __lshift__ = __truediv__ = _op
    __neg__ = _op


def stub(*args, **kwargs):
    return Stub()


def stub_mixing(*args, **kwargs):
    return Stub(), Stub()


def with_stub_algebra(callback):
    """Run `callback` with every waveform function the gates call replaced by `stub`."""
    import waveforms
    import waveforms.waveform

    patches = [(waveforms, name, stub) for name in ("cos", "sin", "step", "square", "zero", "cosPulse", "coshPulse",
                                                  "gaussian")]
    patches.append((waveforms.waveform, "drag", stub))
    for module in (u3, __import__(__name__)):
        for name in ("square", "zero", "cos", "sin", "cosPulse", "coshPulse", "gaussian"):
            if hasattr(module, name):
                patches.append((module, name, stub))
        if hasattr(module, "mixing"):
            patches.append((module, "mixing", stub_mixing))
    saved = [(m, n, getattr(m, n)) for m, n, _ in patches]
    try:
        for m, n, v in patches:
            setattr(m, n, v)
        return callback()
    finally:
        for m, n, v in saved:
            setattr(m, n, v)


def loop_only(circuit, lib, rules, cfg):
    """The compile loop without the channel resolution at its end."""
    from radeva.compiler import Compiler, Program

    VZ_RULES.clear()
    VZ_RULES.update(rules)
    np.random.seed(123)
    compiler = Compiler(lib, cfg, Program())
    for instruction in circuit:
        if not instruction[0][0].startswith("!"):
            compiler.run(instruction)
    return compiler


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--profile", action="store_true")
    parser.add_argument("--stubbed", action="store_true", help="only the gates and the loop, algebra stubbed")
    args = parser.parse_args()

    cxx_rules = dict(VZ_RULES)
    cfg = TreeConfig(demo_chip.build())
    circuit = make_circuit()
    try:
        a = run(circuit, u3.lib, cxx_rules, cfg)
        b = run(circuit, plib, PY_RULES, cfg)
        assert a.waveforms.keys() == b.waveforms.keys()
        assert all(a.waveforms[k] == b.waveforms[k] for k in a.waveforms), "the two libraries disagree"
        assert dict(a.ctx.time) == dict(b.ctx.time) and list(a.measures) == list(b.measures)

        def timed(compiler_run):
            """Per-round times of both libraries, in turns (alternating which goes first)."""
            times = {"library": [], "python": []}
            for r in range(args.rounds):
                order = (("library", u3.lib, cxx_rules), ("python", plib, PY_RULES))
                for name, lib, rules in order if r % 2 == 0 else order[::-1]:
                    start = time.perf_counter()
                    compiler_run(circuit, lib, rules, cfg)
                    times[name].append(time.perf_counter() - start)
            return times

        gates = sum(1 for ins in circuit if not ins[0][0].startswith("!"))
        print(f"{gates} gates, {len(a.measures)} captures, {len(a.waveforms)} waveform keys")
        if not args.stubbed:
            times = timed(run)
            best = {name: min(values) for name, values in times.items()}
            for name, seconds in best.items():
                print(f"  {name:8s} {seconds * 1e3:8.1f} ms (best of {args.rounds})")
            ratios = sorted(x / y for x, y in zip(times["library"], times["python"]))
            print(f"library / python: {best['library'] / best['python']:.2f}x best, "
                  f"{ratios[len(ratios) // 2]:.2f}x median of rounds (goal: at most 1.0x)")

        stubbed = with_stub_algebra(lambda: timed(loop_only))
        alone = {name: min(values) for name, values in stubbed.items()}
        print("the gates and the loop alone (every waveform operation a stub):")
        for name, seconds in alone.items():
            print(f"  {name:8s} {seconds * 1e3:8.1f} ms (best of {args.rounds})")
        ratios = sorted(x / y for x, y in zip(stubbed["library"], stubbed["python"]))
        print(f"library / python without the algebra: {alone['library'] / alone['python']:.2f}x best, "
              f"{ratios[len(ratios) // 2]:.2f}x median of rounds (goal: at most 1.0x)")
        if args.profile:
            profiler = cProfile.Profile()
            profiler.enable()
            run(circuit, u3.lib, cxx_rules, cfg)
            profiler.disable()
            pstats.Stats(profiler).sort_stats("tottime").print_stats(15)
    finally:
        VZ_RULES.clear()
        VZ_RULES.update(cxx_rules)


if __name__ == "__main__":
    main()
