"""Complex envelopes of played waveforms around one carrier, without sampling the carrier.

An AWG channel pair holds I and Q as waveform-algebra expressions: per piece a sum of terms,
each a coefficient times a product of factors (cosines, sines and slow shapes).  Writing every
cosine and sine as two exponentials turns a term into a sum of tones; the tones that lie within
`cutoff` of the carrier are kept and shifted down.  What remains is smooth, so it is evaluated on
a coarse grid (a few samples per nanosecond) however high the carrier is.
"""

from __future__ import annotations

import cmath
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


_SIGNATURES: dict = {}


def _signature(factors, wc, wcut):
    """The tones that a term of these factors keeps around the carrier `wc`, whatever the origins
    of its factors: [(base amplitude, angular frequencies of the oscillating factors with their
    signs, offset from the carrier, grouping key)], the indices of the oscillating factors and of
    the slow ones.  An origin t0 of a cosine or sine only turns the phase of each tone, by
    exp(-i s w t0); the caller applies that.  Remembered: a pulse played at another time has the
    same signature."""
    key = (tuple([(kind, params) for kind, params, _ in factors]), wc, wcut)
    got = _SIGNATURES.get(key)
    if got is not None:
        return got
    osc = [i for i, (kind, _, _) in enumerate(factors) if kind in ("cos", "sin")]
    slow = tuple(i for i, (kind, _, _) in enumerate(factors) if kind not in ("cos", "sin"))
    kept = []
    for signs in itertools.product((1.0, -1.0), repeat=len(osc)):
        amp = 1.0 + 0j
        f = 0.0
        for i, s in zip(osc, signs):
            kind, params, _ = factors[i]
            amp *= 0.5 if kind == "cos" else (0.5 / 1j if s > 0 else -0.5 / 1j)
            f += s * params[0]
        if abs(f - wc) < wcut:
            kept.append((amp, tuple(s * factors[i][1][0] for i, s in zip(osc, signs)), f - wc, round(f - wc, 3)))
    if len(_SIGNATURES) > 50_000:
        _SIGNATURES.clear()
    got = _SIGNATURES[key] = (tuple(kept), tuple(osc), slow)
    return got


# Origins and grids relative to a piece are compared after rounding to this many seconds: far
# below anything that changes an envelope, far above the rounding of times near microseconds.
_TIME_QUANTUM = 1e-19
# Tone amplitudes relative to the piece's reference tone are compared to this many digits.
_AMP_DIGITS = 9

_PIECES: dict = {}
_PIECES_KEPT = 1024  # pieces remembered at most (each holds its grid and its values)


def _piece(parts, wc, wcut, tt, a):
    """The kept tones of the weighted pieces `parts` [(expr, weight)], which all span the same
    interval starting at `a`, on the grid `tt` (None when no tone is kept).

    A piece played later, or with its carrier at another phase, or at another amplitude, is the
    same function of the time since its start up to one complex factor: cos(w (t - t0)) gathers
    the phase exp(-i s w t0) in each tone, and a carrier keeps its origin while the pulse moves,
    which turns all kept tones alike.  So the tones are taken relative to `a`, scaled so that a
    reference tone is 1, and the values of that unit piece on the grid relative to `a` are
    remembered; the answer is the reference amplitude times them."""
    groups: dict = {}
    slows: dict = {}
    exp = cmath.exp
    for expr, weight in parts:
        for factors, coef in expr.terms:
            kept, osc, slow = _signature(factors, wc, wcut)
            if not kept:
                continue
            if slow:
                rel = tuple([(factors[i][0], factors[i][1], factors[i][2] - a) for i in slow])
                skey = tuple([(kind, params, round(t0 / _TIME_QUANTUM)) for kind, params, t0 in rel])
                slows.setdefault(skey, rel)
            else:
                skey = ()
            scale = weight * coef
            if len(osc) == 1:
                t0 = factors[osc[0]][2]
                for amp, ws, df, k in kept:
                    # the tone relative to the piece's start: exp(i df a) exp(-i sum(s w t0))
                    value = scale * amp * exp(1j * (df * a - ws[0] * t0))
                    g = (skey, k)
                    old = groups.get(g)
                    if old is None:
                        groups[g] = [value, df]
                    else:
                        old[0] += value
                continue
            t0s = [factors[i][2] for i in osc]
            for amp, ws, df, k in kept:
                phase = df * a
                for w, t0 in zip(ws, t0s):
                    phase -= w * t0
                value = scale * amp * exp(1j * phase)
                g = (skey, k)
                old = groups.get(g)
                if old is None:
                    groups[g] = [value, df]
                else:
                    old[0] += value
    if not groups:
        return None
    top = max([abs(v[0]) for v in groups.values()])
    if top == 0.0:
        return np.zeros(tt.shape, dtype=complex)
    # tones that cancel (the image of an I/Q pair) down to rounding are left out
    order = sorted([g for g, v in groups.items() if abs(v[0]) > 1e-13 * top])
    # the reference turns with the piece: the amplitudes' sum weighted by their sizes (ties
    # between equal tones cannot move it), else the first largest one
    total = sum(groups[g][0] * abs(groups[g][0]) for g in order)
    if abs(total) <= 1e-9 * top * top:
        total = next(groups[g][0] for g in order if abs(groups[g][0]) >= 0.5 * top)
    ref = top * total / abs(total)
    units = [groups[g][0] / ref for g in order]
    rel = tt - a
    key = (tuple([(g, round(u.real, _AMP_DIGITS), round(u.imag, _AMP_DIGITS)) for g, u in zip(order, units)]),
           np.round(rel / _TIME_QUANTUM).tobytes())
    unit = _PIECES.get(key)
    if unit is None:
        dfs = np.array([groups[g][1] for g in order])
        phasors = np.exp(1j * np.outer(dfs, rel))
        unit = np.zeros(tt.shape, dtype=complex)
        by_slow: dict = {}
        for row, (skey, _) in enumerate(order):
            by_slow.setdefault(skey, []).append(row)
        for skey, rows in by_slow.items():
            value = np.array([units[r] for r in rows]) @ phasors[rows]
            for kind, params, t0 in slows.get(skey, ()):
                value = value * KINDS[kind].evaluate(params, rel - t0)
            unit += value
        unit.flags.writeable = False
        if len(_PIECES) >= _PIECES_KEPT:
            _PIECES.clear()
        _PIECES[key] = unit
    return ref * unit


def envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """Complex envelope E(t) on the grid `t` of sum(weight * waveform) around `carrier_hz`.

    `pairs`: (waveform, complex weight), e.g. [(I, 1), (Q, 1j)] for an I/Q pair.  The tones of
    the weighted sum within `cutoff_hz` of the carrier form sum(a e^{i(w - wc) t}) = E(t)."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    out = np.zeros(t.shape, dtype=complex)
    # the pieces of all waveforms over the same interval go together (an I/Q pair shares them)
    spans: dict = {}
    for w, weight in pairs:
        if w is None:
            continue
        for a, b, expr in _pieces(w):
            if expr.terms:
                spans.setdefault((a, b), []).append((expr, weight))
    if not spans:
        return out
    edges = sorted({x for span in spans for x in span})
    index = dict(zip(edges, np.searchsorted(t, edges, side="left").tolist()))
    for (a, b), parts in spans.items():
        i0, i1 = index[a], index[b]
        if i1 <= i0:
            continue
        acc = _piece(parts, wc, wcut, t[i0:i1], a if np.isfinite(a) else float(t[i0]))
        if acc is not None:
            out[i0:i1] += acc
    return out
