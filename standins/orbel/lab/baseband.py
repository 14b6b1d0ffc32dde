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


_KEPT: dict = {}


def _kept(factors, wc, wcut):
    """The tones of one term within `wcut` of the carrier `wc`, shifted down, each with the key
    that like tones of other terms share, and the term's slow factors; remembered."""
    key = (factors, wc, wcut)
    got = _KEPT.get(key)
    if got is None:
        tones, slow = _tones(factors)
        kept = tuple((amp, round(f - wc, 3), f - wc) for amp, f in tones if abs(f - wc) < wcut)
        if len(_KEPT) > 50_000:
            _KEPT.clear()
        got = _KEPT[key] = (kept, tuple(slow))
    return got


_PIECES: dict = {}
_PIECES_KEPT = 1024  # pieces remembered at most (each holds its grid and its values)
_MISSING = object()


def _piece(expr, wc, wcut, tt):
    """The kept tones of one piece on the grid `tt` (None when no tone is kept).  Remembered:
    the pieces that every sweep point plays alike come back at every point."""
    key = (expr, wc, wcut, tt.tobytes())
    got = _PIECES.get(key, _MISSING)
    if got is not _MISSING:
        return got
    freqs: dict = {}
    by_slow: dict = {}
    for factors, coef in expr.terms:
        kept, slow = _kept(factors, wc, wcut)
        if not kept:
            continue
        amps = by_slow.get(slow)
        if amps is None:
            amps = by_slow[slow] = {}
        for amp, k, df in kept:
            if k not in freqs:
                freqs[k] = df
            amps[k] = amps.get(k, 0j) + coef * amp
    acc = None
    if freqs:
        keys = list(freqs)
        phasors = np.exp(1j * np.outer([freqs[k] for k in keys], tt))
        acc = np.zeros(tt.shape, dtype=complex)
        for slow, amps in by_slow.items():
            value = np.array([amps.get(k, 0j) for k in keys]) @ phasors
            for kind, params, t0 in slow:
                value = value * KINDS[kind].evaluate(params, tt - t0)
            acc += value
        acc.flags.writeable = False
    if len(_PIECES) >= _PIECES_KEPT:
        _PIECES.clear()
    _PIECES[key] = acc
    return acc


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
            acc = _piece(expr, wc, wcut, t[i0:i1])
            if acc is not None:
                out[i0:i1] += weight * acc
    return out
