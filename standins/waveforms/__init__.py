"""waveforms: a small waveform algebra.

Waveforms are piecewise functions of time (seconds). Build them from shapes,
combine them with operators, read them from text and sample them::

    from waveforms import square, cosPulse, cos, pi, zero, wave_eval

    p = 0.3 * square(1e-6, edge=2e-8) >> 5e-7        # scaled, moved later
    q = cosPulse(2e-8) * cos(2 * pi * 5e6) << 1e-8   # product with a carrier
    r = p + q - zero()
    str(p)                     # '0.3 * square(1e-06, edge=2e-08) >> 5e-07', the text it was built from
    wave_eval(str(r)) == r     # True: every waveform reads back from its text
    r(1e-7)                    # value at one time; r(array) for many
    r.sample(sample_rate=1e9, start=0, stop=2e-6)     # numpy array

Shapes (`waveforms.waveform`): `zero()`, `one()`, `const(v)`, `step(edge)`,
`square(width, edge=0)`, `cos(w)`, `sin(w)`, `cosPulse(width, plateau=0)`,
`coshPulse(width, plateau=0, eps=1)`, `gaussian(width, plateau=0)`,
`window(start, stop)`, the drive pulse `drag(freq, width, plateau, delta,
block_freq, phase, t0)`; constants `pi`, `inf`. `mixing(I, Q, freq=)` and
`mixing(wave, phase=, freq=, DRAGScaling=)` up-convert an envelope and answer
the pair (I, Q); `w.derivative()` is the time derivative. Operators: `w >> t`, `w << t`
(time shifts by a number), `w + v`, `w - v`, `w * v`, `a * w`, `w / a`, `-w`.
`WaveVStack` is a lazy sum of parts with `simplify()`. Text: `wave_eval`
(`waveforms.waveform_parser`), a restricted reader that never runs code.
"""

from .utils import freeze
from .waveform import (
    WaveVStack,
    Waveform,
    const,
    cos,
    cosh_,
    coshPulse,
    cosPulse,
    drag,
    gauss_,
    gaussian,
    inf,
    mixing,
    one,
    pi,
    sin,
    sinh_,
    square,
    step,
    tpow_,
    window,
    zero,
)
from .waveform_parser import WaveformParseError, wave_eval

__all__ = [
    "WaveVStack",
    "Waveform",
    "WaveformParseError",
    "const",
    "cos",
    "cosPulse",
    "coshPulse",
    "drag",
    "freeze",
    "gaussian",
    "inf",
    "mixing",
    "one",
    "pi",
    "sin",
    "square",
    "step",
    "wave_eval",
    "window",
    "zero",
]
