"""From a compiled program to results: the architecture's command assembly, simulated
instruments that answer every read command in the shape the commands promise, and the
architecture's result assembly.

    from radeva.instruments import run
    result, program, cmds, data_map = run(circuit, signal="population", shots=256, lib=lib)

`assemble(program)` hands the compiled program to its architecture's `assembly_code`;
`simulate(cmds)` answers the reads: ".IQ" an (I, Q) pair of shots x demodulation entries (the
length of the channel's ".Coefficient" "wList"), ".TraceIQ" a pair of shots x samples of the
readout window, ".Counts" a count table over the joint outcomes of all captures in acquisition
order (channels in text order, then demodulation entries).  The values are noise from a seeded
generator; the shapes and keys are the point.
"""

from __future__ import annotations

import numpy as np

from .commands import READ, WRITE
from .program import Signal

__all__ = ["assemble", "simulate", "run"]


def _signal(signal) -> Signal:
    if signal is None:
        return Signal.iq_avg
    if isinstance(signal, str):
        return Signal.from_name(signal)
    return Signal(signal)


def assemble(program, context=None):
    """(commands, data map) of the compiled program, from its architecture's assembly_code."""
    arch = getattr(program, "arch", None)
    if arch is None:
        raise ValueError("the program was compiled without an architecture: nothing assembles its commands")
    program.signal = _signal(program.signal)
    return arch.assembly_code(program, context)


def simulate(cmds, seed=0):
    """Raw results of the read commands, nested under "READ" (flattened: "READ.<address>")."""
    rng = np.random.default_rng(seed)
    demods, windows, shots = {}, {}, {}
    for c in cmds:
        if not isinstance(c, WRITE):
            continue
        base, _, kind = c.address.rpartition(".")
        if kind == "Coefficient":
            demods[base] = len(c.value["wList"])
            windows[base] = (c.value["start"], c.value["stop"])
        elif kind == "Shot":
            shots[base] = int(c.value)
    default_shots = max(shots.values(), default=1024)
    total = sum(demods[ch] for ch in sorted(demods))
    out = {}
    for c in cmds:
        if not isinstance(c, READ):
            continue
        base, _, kind = c.address.rpartition(".")
        n = shots.get(base, default_shots)
        if kind == "IQ":
            size = (n, demods.get(base, 0))
            out[c.address] = (rng.normal(size=size), rng.normal(size=size))
        elif kind == "TraceIQ":
            start, stop = windows.get(base, (0.0, 1.024e-06))
            size = (n, max(1, int(round((stop - start) * 1e9))))
            out[c.address] = (rng.normal(size=size), rng.normal(size=size))
        elif kind == "Counts":
            outcomes = rng.integers(0, 2, size=(n, total))
            keys, counts = np.unique(outcomes, axis=0, return_counts=True)
            out[c.address] = {tuple(int(x) for x in k): int(v) for k, v in zip(keys, counts)}
        else:
            out[c.address] = None
    return {"READ": out}


def run(circuit, signal="iq_avg", shots=1024, seed=0, **compile_args):
    """Compile, assemble, simulate and assemble the results of one circuit."""
    from .compiler import compile

    program = compile(circuit, signal=_signal(signal), shots=shots, **compile_args)
    cmds, data_map = assemble(program)
    raw = simulate(cmds, seed)
    return program.arch.assembly_data(raw, data_map), program, cmds, data_map
