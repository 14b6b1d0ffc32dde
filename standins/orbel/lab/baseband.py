"""Complex envelopes of played waveforms around one carrier, without sampling the carrier.

An AWG channel pair holds I and Q as waveform-algebra expressions: per piece a sum of terms,
each a coefficient times a product of factors (cosines, sines and slow shapes).  Writing every
cosine and sine as two exponentials turns a term into a sum of tones; the tones that lie within
`cutoff` of the carrier are kept and shifted down.  What remains is smooth, so it is evaluated on
a coarse grid (a few samples per nanosecond) however high the carrier is.
"""

from __future__ import annotations

import itertools

import numpy as np

from waveforms._terms import KINDS

__all__ = ["support", "envelope", "zero_waveform"]

TWO_PI = 2.0 * np.pi


def _pieces(w):
    bounds, seq = w._pieces()
    lo = -np.inf
    for hi, expr in zip(bounds, seq):
        yield lo, hi, expr
        lo = hi


def zero_waveform(w) -> bool:
    return all(not expr.terms for _, _, expr in _pieces(w))


def support(waves):
    """(start, stop) of the time span where any of `waves` is not zero; None when all are zero.

    A non-zero piece reaching to infinity is refused: nothing plays forever."""
    lo, hi = np.inf, -np.inf
    for w in waves:
        if w is None:
            continue
        for a, b, expr in _pieces(w):
            if expr.terms:
                if not (np.isfinite(a) and np.isfinite(b)):
                    raise ValueError(f"a waveform plays for ever: {str(w)[:80]}")
                lo, hi = min(lo, a), max(hi, b)
    if lo > hi:
        return None
    return lo, hi


_TONES: dict = {}


def _tones(factors):
    """`_split(factors)`, remembered: the same terms come back at every sweep point."""
    got = _TONES.get(factors)
    if got is None:
        if len(_TONES) > 50_000:
            _TONES.clear()
        got = _TONES[factors] = _split(factors)
    return got


def _split(factors):
    """Split the factors of one term: [(amplitude, angular frequency)] of its tones, and the
    slow factors.  cos(w (t - t0)) = (e^{i w (t-t0)} + e^{-i w (t-t0)}) / 2, sin likewise."""
    tones = [(1.0 + 0j, 0.0)]
    slow = []
    for kind, params, t0 in factors:
        if kind in ("cos", "sin"):
            w = params[0]
            plus = 0.5 * np.exp(-1j * w * t0)
            minus = 0.5 * np.exp(1j * w * t0)
            if kind == "sin":
                plus, minus = plus / 1j, -minus / 1j
            tones = [(a * c, f + s * w) for (a, f), (c, s) in itertools.product(tones, ((plus, 1.0), (minus, -1.0)))]
        else:
            slow.append((kind, params, t0))
    return tones, slow


def envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """Complex envelope E(t) on the grid `t` of sum(weight * waveform) around `carrier_hz`.

    `pairs`: (waveform, complex weight), e.g. [(I, 1), (Q, 1j)] for an I/Q pair.  The tones of
    the weighted sum within `cutoff_hz` of the carrier form sum(a e^{i(w - wc) t}) = E(t)."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    out = np.zeros(t.shape, dtype=complex)
    for w, weight in pairs:
        if w is None:
            continue
        for a, b, expr in _pieces(w):
            if not expr.terms:
                continue
            i0, i1 = np.searchsorted(t, [a, b], side="left")
            if i1 <= i0:
                continue
            tt = t[i0:i1]
            # the kept tones of every term, their amplitudes per term (slow factors alike share)
            freqs: dict = {}
            rows = []
            for factors, coef in expr.terms:
                tones, slow = _tones(factors)
                kept = [(amp, f - wc) for amp, f in tones if abs(f - wc) < wcut]
                if kept:
                    rows.append((coef, kept, slow))
                    for _, df in kept:
                        freqs.setdefault(round(df, 3), df)
            if not rows:
                continue
            keys = list(freqs)
            phasors = np.exp(1j * np.outer([freqs[k] for k in keys], tt))
            index = {k: i for i, k in enumerate(keys)}
            acc = np.zeros(tt.shape, dtype=complex)
            by_slow: dict = {}
            for coef, kept, slow in rows:
                amps = by_slow.setdefault(tuple(slow), np.zeros(len(keys), dtype=complex))
                for amp, df in kept:
                    amps[index[round(df, 3)]] += coef * amp
            for slow, amps in by_slow.items():
                value = amps @ phasors
                for kind, params, t0 in slow:
                    value = value * KINDS[kind].evaluate(params, tt - t0)
                acc += value
            out[i0:i1] += weight * acc
    return out
