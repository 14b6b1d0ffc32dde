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

__all__ = ["support", "envelope", "pieces", "zero_waveform"]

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


# Grids and origins relative to a piece are compared after rounding to this many seconds: far
# below anything that changes an envelope, far above the rounding of times near microseconds.
_TIME_QUANTUM = 1e-19

_PLANS: dict = {}
_BASES: dict = {}
_KEPT = 1024  # plans and bases remembered at most (a basis holds its grid and its values)


def _plan(shape, wc, wcut):
    """How the terms of a piece of this shape (the kinds and parameters of every term's factors,
    their origins left open) make tones around the carrier `wc`:

    - `freqs` (origins x tones): the signed angular frequency of each origin's cosine or sine in
      each tone (0 for the factors a tone does not come from), so that a tone relative to the
      piece's start `a` has the phase df a - sum(s w t0);
    - `offsets` (tones): the tone's offset df from the carrier;
    - `base` (tones): its amplitude from the halves of the exponentials; `term` (tones): its term;
    - `member` (tones x groups) and `groups`: tones of one offset (and the same slow factors) add
      up; a group is (offset key, slow factors, the origins they take)."""
    freqs, offsets, base, term, group_of = [], [], [], [], []
    groups: dict = {}
    origin = 0
    n_origins = sum(len(factors) for factors in shape)
    for index, factors in enumerate(shape):
        first = origin
        origin += len(factors)
        kept, osc, slow = _signature(tuple((kind, params, 0.0) for kind, params in factors), wc, wcut)
        if not kept:
            continue
        slow_spec = (tuple(factors[i] for i in slow), tuple(first + i for i in slow))
        for amp, ws, df, k in kept:
            column = [0.0] * n_origins
            for i, w in zip(osc, ws):
                column[first + i] = w
            freqs.append(column)
            offsets.append(df)
            base.append(amp)
            term.append(index)
            g = (k, slow_spec)
            if g not in groups:
                groups[g] = (len(groups), df)
            group_of.append(groups[g][0])
    if not base:
        return None
    member = np.zeros((len(base), len(groups)))
    member[np.arange(len(base)), group_of] = 1.0
    return (np.array(freqs).T.copy(), np.array(offsets), np.array(base), np.array(term), member,
            tuple(groups), np.array([df for _, df in groups.values()]))


def _basis(plan, origins, rel, a):
    """(rows, key): the rows e^{i df (t - a)} times the slow factors, one per tone group of
    `plan`, on the grid `rel` = t - a: what the group amplitudes of any piece of that shape add up
    from.  Remembered under `key`: a piece moved in time, turned in phase or scaled is made of the
    same rows."""
    _, _, _, _, _, groups, dfs = plan
    slow_origins = tuple(round((origins[i] - a) / _TIME_QUANTUM) for _, (_, idx) in groups for i in idx)
    grid = np.round(rel / _TIME_QUANTUM)
    key = (groups, slow_origins, grid.tobytes())
    rows = _BASES.get(key)
    if rows is None:
        # made from the times the key holds: the same rows for every piece alike, whichever came
        # first
        rel = grid * _TIME_QUANTUM
        shifts = iter(slow_origins)
        rows = np.exp(1j * np.outer(dfs, rel))
        for row, (_, (specs, idx)) in enumerate(groups):
            for (kind, params), i in zip(specs, idx):
                rows[row] *= KINDS[kind].evaluate(params, rel - next(shifts) * _TIME_QUANTUM)
        rows.flags.writeable = False
        if len(_BASES) >= _KEPT:
            _BASES.clear()
        _BASES[key] = rows
    return rows, key


def _piece(parts, wc, wcut, tt, a):
    """(amplitudes, rows, rows key) of the weighted pieces `parts` [(expr, weight)], which all
    span the same interval starting at `a`, on the grid `tt`: their kept tones there are
    `amplitudes @ rows` (None when no tone is kept).

    Each tone is taken relative to the piece's start: its amplitude exp(i df a) times the phases
    exp(-i s w t0) of its cosines and sines, on the rows e^{i df (t - a)} (`_basis`).  What a
    piece's terms make of their factors (`_plan`) and the rows depend on the piece's shape and
    grid relative to its start only, so a pulse played later, turned or scaled reuses both; only
    its amplitudes are computed afresh."""
    shape = []
    origins = []
    scales = []
    for expr, weight in parts:
        for factors, coef in expr.terms:
            shape.append(tuple([(kind, params) for kind, params, _ in factors]))
            origins.extend([t0 for _, _, t0 in factors])
            scales.append(weight * coef)
    key = (tuple(shape), wc, wcut)
    plan = _PLANS.get(key, _MISSING)
    if plan is _MISSING:
        plan = _plan(key[0], wc, wcut)
        if len(_PLANS) >= _KEPT:
            _PLANS.clear()
        _PLANS[key] = plan
    if plan is None:
        return None
    freqs, offsets, base, term, member, _, _ = plan
    t0 = np.array(origins)
    values = base * np.array(scales)[term] * np.exp(1j * (offsets * a - t0 @ freqs))
    rows, rows_key = _basis(plan, origins, tt - a, a)
    return values @ member, rows, rows_key


_MISSING = object()


def pieces(pairs, carrier_hz, t, cutoff_hz=5e8):
    """[(i0, i1, amplitudes, rows, rows key)]: the envelope of `pairs` around `carrier_hz` on the
    grid `t` (see `envelope`) piece by piece: on t[i0:i1] it adds `amplitudes @ rows`.  The
    pieces of all waveforms over one interval go together (an I/Q pair shares them)."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    spans: dict = {}
    for w, weight in pairs:
        if w is None:
            continue
        for a, b, expr in _pieces(w):
            if expr.terms:
                spans.setdefault((a, b), []).append((expr, weight))
    if not spans:
        return []
    edges = sorted({x for span in spans for x in span})
    index = dict(zip(edges, np.searchsorted(t, edges, side="left").tolist()))
    out = []
    for (a, b), parts in spans.items():
        i0, i1 = index[a], index[b]
        if i1 <= i0:
            continue
        got = _piece(parts, wc, wcut, t[i0:i1], a if np.isfinite(a) else float(t[i0]))
        if got is not None:
            out.append((i0, i1) + got)
    return out


def envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """Complex envelope E(t) on the grid `t` of sum(weight * waveform) around `carrier_hz`.

    `pairs`: (waveform, complex weight), e.g. [(I, 1), (Q, 1j)] for an I/Q pair.  The tones of
    the weighted sum within `cutoff_hz` of the carrier form sum(a e^{i(w - wc) t}) = E(t)."""
    return _sum(pieces(pairs, carrier_hz, t, cutoff_hz), t)


def _sum(parts, t):
    out = np.zeros(t.shape, dtype=complex)
    for i0, i1, amplitudes, rows, _ in parts:
        out[i0:i1] += amplitudes @ rows
    return out
