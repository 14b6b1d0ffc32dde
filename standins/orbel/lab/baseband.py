"""Complex envelopes of played waveforms around one carrier, without sampling the carrier.

An AWG channel pair holds I and Q as waveform-algebra expressions: per piece a sum of terms,
each a coefficient times a product of factors (cosines, sines and slow shapes).  Writing every
cosine and sine as two exponentials turns a term into a sum of tones; the tones that lie within
`cutoff` of the carrier are kept and shifted down.  What remains is smooth, so it is evaluated on
a coarse grid (a few samples per nanosecond) however high the carrier is.
"""

from __future__ import annotations

import bisect
import itertools
import math
from typing import NamedTuple

import numpy as np

from waveforms._terms import KINDS

from .cache import Remembered

__all__ = ["spans", "envelope", "pieces", "tones", "TonePlan", "TonePiece", "FlatTone", "grid_of", "grid_rows",
           "held_step", "flat_tone"]

TWO_PI = 2.0 * np.pi

_MISSING = object()  # what a table answers for a key it does not hold (None is a value it may hold)


class ToneGroup(NamedTuple):
    """Tones of one offset from the carrier with the same slow factors: they add up to one row."""
    offset_key: float        # the offset (rad/s) rounded, which the tones share
    slow_factors: tuple      # (kind, params) of each slow factor
    slow_origins: tuple      # the indices of their origins among the piece's origins


class TonePlan(NamedTuple):
    """How the terms of a piece of one shape make tones around a carrier (see `_plan`)."""
    freqs: np.ndarray        # (origins, tones): the signed angular frequency of each origin in each tone
    offsets: np.ndarray      # (tones): each tone's offset df from the carrier
    base: np.ndarray         # (tones): its amplitude from the halves of the exponentials
    term: np.ndarray         # (tones): the term it comes from
    member: np.ndarray       # (tones, groups): which group it adds to
    groups: tuple            # the `ToneGroup`s
    group_offsets: np.ndarray  # (groups): each group's offset df


class TonePiece(NamedTuple):
    """The envelope of a piece starting at `start`: `amplitudes @ rows`, the rows e^{i df (t - start)}
    times the slow factors of each group of `plan`, the slow factors at their `origins`."""
    amplitudes: np.ndarray
    plan: TonePlan
    origins: list
    start: float


class FlatTone(NamedTuple):
    """E(t) = amplitude e^{i offset (t - start)}: one tone of constant amplitude, offset in rad/s."""
    offset: float
    amplitude: complex


def _pieces(w):
    bounds, seq = w._pieces()
    lo = -math.inf
    for hi, expr in zip(bounds, seq):
        yield lo, hi, expr
        lo = hi


def spans(waves) -> list:
    """[(start, stop)]: the disjoint time spans, in order, where any of `waves` (None: silent) is not
    zero; spans that touch (to 1e-12 s) are one.  A non-zero piece reaching to infinity is refused
    with ValueError: nothing plays for ever."""
    found = []
    for w in waves:
        if w is None:
            continue
        for a, b, expr in _pieces(w):
            if expr.terms:
                if not (math.isfinite(a) and math.isfinite(b)):
                    raise ValueError(f"a waveform plays for ever: {str(w)[:80]}")
                found.append((a, b))
    found.sort()
    merged = []
    for a, b in found:
        if merged and a <= merged[-1][1] + 1e-12:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return [(a, b) for a, b in merged]


_SIGNATURES = Remembered("baseband signatures", 2 << 20)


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
    return _SIGNATURES.put(key, (tuple(kept), tuple(osc), slow))


_PLANS = Remembered("baseband plans", 4 << 20)


def _plan(shape, wc, wcut):
    """How the terms of a piece of this shape (the kinds and parameters of every term's factors,
    their origins left open) make tones around the carrier `wc`:

    - `freqs` (origins x tones): the signed angular frequency of each origin's cosine or sine in
      each tone (0 for the factors a tone does not come from), so that a tone relative to the
      piece's start `a` has the phase df a - sum(s w t0);
    - `offsets` (tones): the tone's offset df from the carrier;
    - `base` (tones): its amplitude from the halves of the exponentials; `term` (tones): its term;
    - `member` (tones x groups) and `groups`: tones of one offset (and the same slow factors) add
      up, one `ToneGroup` each."""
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
        slow_factors, slow_origins = tuple(factors[i] for i in slow), tuple(first + i for i in slow)
        for amp, ws, df, k in kept:
            column = [0.0] * n_origins
            for i, w in zip(osc, ws):
                column[first + i] = w
            freqs.append(column)
            offsets.append(df)
            base.append(amp)
            term.append(index)
            g = ToneGroup(k, slow_factors, slow_origins)
            if g not in groups:
                groups[g] = (len(groups), df)
            group_of.append(groups[g][0])
    if not base:
        return None
    member = np.zeros((len(base), len(groups)))
    member[np.arange(len(base)), group_of] = 1.0
    return TonePlan(np.array(freqs).T.copy(), np.array(offsets), np.array(base), np.array(term), member,
                    tuple(groups), np.array([df for _, df in groups.values()]))


def _rows(plan, slow_origins, rel, quantum):
    """e^{i df rel} times the slow factors, one row per tone group of `plan`, on the times `rel`
    relative to the piece's start (`slow_origins` in units of `quantum`, relative too)."""
    shifts = iter(slow_origins)
    rows = np.exp(1j * np.outer(plan.group_offsets, rel))
    for row, group in enumerate(plan.groups):
        for (kind, params), _ in zip(group.slow_factors, group.slow_origins):
            rows[row] *= KINDS[kind].evaluate(params, rel - next(shifts) * quantum)
    rows.flags.writeable = False
    return rows


def _slow_origins(plan, origins, a, quantum):
    """The origins of the slow factors of `plan`'s groups relative to `a`, in units of `quantum`."""
    return tuple(round((origins[i] - a) / quantum) for group in plan.groups for i in group.slow_origins)


# Rows of the readout, on the sampled grids `envelope` is asked for: known by the grid's times
# relative to the piece, compared after rounding to this many seconds (far below anything that
# changes an envelope, far above the rounding of times near microseconds).
_READOUT_QUANTUM = 1e-19
_READOUT_ROWS = Remembered("baseband readout rows", 4 << 20)


def _readout_rows(plan, origins, rel, a):
    """The rows e^{i df (t - a)} times the slow factors, one per tone group of `plan`, on the grid
    `rel` = t - a: what the group amplitudes of any piece of that shape add up from.  Remembered:
    a piece moved in time, turned in phase or scaled is made of the same rows."""
    slow_origins = _slow_origins(plan, origins, a, _READOUT_QUANTUM)
    grid = np.round(rel / _READOUT_QUANTUM)
    key = (plan.groups, slow_origins, grid.tobytes())
    rows = _READOUT_ROWS.get(key)
    if rows is None:
        # made from the times the key holds: the same rows for every piece alike, whichever came
        # first
        rows = _READOUT_ROWS.put(key, _rows(plan, slow_origins, grid * _READOUT_QUANTUM, _READOUT_QUANTUM))
    return rows


def held_step(dt: float) -> float:
    """A grid step to 40 significant binary digits: grids of like pulses in stretches of lengths
    that differ in the last digits are the same grid."""
    m, e = math.frexp(dt)
    return math.ldexp(round(m * 2**40), e - 40)


# Rows of the drive, on the uniform grids of the lab's stretches: known by the grid's first time
# and the slow factors' origins relative to the piece, compared after rounding to this many
# seconds (a femtosecond moves no envelope measurably, and times late in a long train, a
# millisecond from its start, carry rounding of a few 1e-19 s, which must not tell like pulses
# apart), and by the step to 40 binary digits.
_DRIVE_QUANTUM = 1e-15
_DRIVE_ROWS = Remembered("baseband drive rows", 12 << 20)


def grid_of(piece: TonePiece, first, step):
    """What fixes the rows of a tone piece (see `tones`) on the uniform grid first + (k + 0.5) step
    relative to the piece's start: its tone groups, the origins of its slow factors and the first
    time to `_DRIVE_QUANTUM`, and the step to 40 binary digits."""
    _, plan, origins, start = piece
    slow = tuple([round((origins[i] - start) / _DRIVE_QUANTUM)
                  for group in plan.groups for i in group.slow_origins])
    return plan.groups, slow, round(first / _DRIVE_QUANTUM), held_step(step)


def grid_rows(piece: TonePiece, first, step, start, count):
    """The rows of a tone piece on the uniform grid `first + (k + 0.5) step` (see `grid_of`),
    k = start .. start + count - 1.  They are remembered by the grid as numbers, never by its
    samples: the rows of a long pulse, taken a block at a time, are known by a few numbers each."""
    groups, slow_origins, first, step = grid_of(piece, first, step)
    key = (groups, slow_origins, first, step, int(start), int(count))
    rows = _DRIVE_ROWS.get(key)
    if rows is None:
        rel = first * _DRIVE_QUANTUM + (np.arange(start, start + count) + 0.5) * step
        rows = _DRIVE_ROWS.put(key, _rows(piece.plan, slow_origins, rel, _DRIVE_QUANTUM))
    return rows


def flat_tone(piece: TonePiece) -> FlatTone | None:
    """The `FlatTone` of a piece that is one tone of constant amplitude (no slow factor),
    E(t) = amplitude e^{i offset (t - start)}; None for any other piece.  Such a piece is a
    constant drive in a frame turning at its offset.  Tones that cancel (the image of an I/Q pair,
    whose I and Q parts leave a few units of the last digit) are left out."""
    sizes = np.abs(piece.amplitudes)
    kept = np.flatnonzero(sizes > 1e-12 * sizes.max())
    if len(kept) != 1:
        return None
    k = int(kept[0])
    if piece.plan.groups[k].slow_factors:
        return None
    return FlatTone(float(piece.plan.group_offsets[k]), complex(piece.amplitudes[k]))


def _tones(parts, wc, wcut, a) -> TonePiece | None:
    """The `TonePiece` of the weighted pieces `parts` [(expr, weight)], which all span the same
    interval starting at `a`: their kept tones add up to `amplitudes @ rows`, the rows
    e^{i df (t - a)} times the slow factors of its plan (None when no tone is kept).

    Each tone is taken relative to the piece's start: its amplitude exp(i df a) times the phases
    exp(-i s w t0) of its cosines and sines.  What a piece's terms make of their factors (`_plan`)
    and the rows depend on the piece's shape and grid relative to its start only, so a pulse
    played later, turned or scaled reuses both; only its amplitudes are computed afresh."""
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
        plan = _PLANS.put(key, _plan(key[0], wc, wcut))
    if plan is None:
        return None
    freqs, offsets, base, term, member, _, _ = plan
    values = base * np.array(scales)[term] * np.exp(1j * (offsets * a - np.array(origins) @ freqs))
    return TonePiece(values @ member, plan, origins, a)


def _cut_pieces(pairs, a=-math.inf, b=math.inf):
    """[(lo, hi, [(expr, weight)])]: the pieces of the weighted waveforms `pairs` that reach into
    a..b, cut at the bounds of every one of them, so that the pieces of an I/Q pair always line
    up; intervals where all are zero are left out.  Only the bounds near the window are looked
    at, so cutting the stretches of a long train one at a time costs what each stretch holds."""
    cut = []
    edges = set()
    for w, weight in pairs:
        if w is not None:
            bounds, seq = w._pieces()
            bounds = list(bounds)
            cut.append((bounds, seq, weight))
            # this waveform's bounds inside the window, and the nearest one on either side of it
            i0 = bisect.bisect_right(bounds, a) if math.isfinite(a) else 0
            i1 = bisect.bisect_left(bounds, b) if math.isfinite(b) else len(bounds)
            edges.update(x for x in bounds[max(i0 - 1, 0):i1 + 1] if math.isfinite(x))
    if not cut:
        return []
    edges = sorted(edges)
    lo = -math.inf
    if math.isfinite(a):
        first = bisect.bisect_right(edges, a)  # the intervals start at the last bound at or before a
        if first:
            lo = edges[first - 1]
        edges = edges[first:]
    if math.isfinite(b):
        edges = edges[:bisect.bisect_left(edges, b) + 1]  # and end at the first bound at or after b
    ends = edges if edges and edges[-1] >= b else edges + [math.inf]
    out = []
    for hi in ends:
        parts = []
        for bounds, seq, weight in cut:
            k = _piece_at(bounds, lo, hi)
            if seq[k].terms:
                parts.append((seq[k], weight))
        if parts:
            out.append((lo, hi, parts))
        lo = hi
    return out


def _piece_at(bounds, lo, hi):
    """The index of the piece of a waveform with these bounds that holds the interval lo..hi."""
    if math.isfinite(lo):
        return bisect.bisect_right(bounds, lo)
    return bisect.bisect_left(bounds, hi) if math.isfinite(hi) else len(bounds) - 1


def tones(pairs, carrier_hz, a, b, cutoff_hz=5e8):
    """[(lo, hi, piece)]: the envelope of `pairs` around `carrier_hz` over a..b, piece by piece
    (cut at the bounds of every waveform, so I and Q line up), each piece a `TonePiece` or None
    where no tone is kept: on lo..hi the envelope is `piece.amplitudes @ rows` (`grid_rows`).
    Nothing is sampled."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    out = []
    for lo, hi, parts in _cut_pieces(pairs, a, b):
        if hi <= a or lo >= b:
            continue
        if not (math.isfinite(lo) and math.isfinite(hi)):
            raise ValueError("a waveform plays for ever")
        out.append((lo, hi, _tones(parts, wc, wcut, lo)))
    return out


def pieces(pairs, carrier_hz, t, cutoff_hz=5e8):
    """[(i0, i1, amplitudes, rows)]: the envelope of `pairs` around `carrier_hz` on the grid `t`
    (see `envelope`) piece by piece: on t[i0:i1] it adds `amplitudes @ rows`.  The pieces of all
    waveforms are cut at the bounds of every one of them (an I/Q pair shares them)."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    cut = _cut_pieces(pairs)
    if not cut:
        return []
    edges = sorted({x for lo, hi, _ in cut for x in (lo, hi)})
    index = dict(zip(edges, np.searchsorted(t, edges, side="left").tolist()))
    out = []
    for a, b, parts in cut:
        i0, i1 = index[a], index[b]
        if i1 <= i0:
            continue
        start = a if np.isfinite(a) else float(t[i0])
        piece = _tones(parts, wc, wcut, start)
        if piece is not None:
            out.append((i0, i1, piece.amplitudes, _readout_rows(piece.plan, piece.origins, t[i0:i1] - start, start)))
    return out


def envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """Complex envelope E(t) on the grid `t` of sum(weight * waveform) around `carrier_hz`.

    `pairs`: (waveform, complex weight), e.g. [(I, 1), (Q, 1j)] for an I/Q pair.  The tones of
    the weighted sum within `cutoff_hz` of the carrier form sum(a e^{i(w - wc) t}) = E(t)."""
    out = np.zeros(t.shape, dtype=complex)
    for i0, i1, amplitudes, rows in pieces(pairs, carrier_hz, t, cutoff_hz):
        out[i0:i1] += amplitudes @ rows
    return out
