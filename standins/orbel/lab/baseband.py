"""Complex envelopes of played waveforms around one carrier, without sampling the carrier.

An AWG channel pair holds I and Q as waveform-algebra expressions: per piece a sum of terms,
each a coefficient times a product of factors (cosines, sines and slow shapes).  Writing every
cosine and sine as two exponentials turns a term into a sum of tones; the tones that lie within
`cutoff` of the carrier are kept and shifted down (the tones left out are kept apart, so that a
caller can tell whether they carried anything).  What remains is smooth, so it is evaluated on
a coarse grid (a few samples per nanosecond) however high the carrier is.
"""

from __future__ import annotations

import bisect
import functools
import itertools
import math
from typing import NamedTuple

import numpy as np

from waveforms._terms import KINDS

from .cache import Remembered

__all__ = ["spans", "envelope", "pieces", "tones", "TonePlan", "TonePiece", "FlatTone", "grid_of", "grid_rows",
           "grid_scales", "group_scales", "span_scales", "held_step", "flat_tone"]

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
    member: np.ndarray       # (kept tones, groups): which group a kept tone adds to
    groups: tuple            # the `ToneGroup`s
    group_offsets: np.ndarray  # (groups): each group's offset df
    lost: "TonePlan | None" = None  # the groups of the tones beyond the cut-off above the carrier, or None
    reach: tuple = (0.0, None)  # the kept tones' largest |offset|, and per origin its largest |frequency|
    slow: bool = False       # whether any group has slow factors


class TonePiece(NamedTuple):
    """The envelope of a piece starting at `start`: `amplitudes @ rows`, the rows e^{i df (t - start)}
    times the slow factors of each group of `plan`, the slow factors at their `origins`.  `lost`:
    the group amplitudes of the tones the cut-off left out above the carrier (of `plan.lost`), None
    when none was, when they were not asked for, or when they add up to nothing (`NEGLIGIBLE`)."""
    amplitudes: np.ndarray
    plan: TonePlan
    origins: list
    start: float
    lost: np.ndarray | None = None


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

# The kinds of factor that oscillate: each makes a pair of tones; the others are slow factors.
_CARRIERS = frozenset(("cos", "sin"))


def _signature(factors, wc, wcut):
    """The tones that a term of these factors ((kind, params) each) makes around the carrier `wc`,
    whatever the origins of its factors: (kept, the indices of the oscillating factors, of the slow
    ones, left out), kept and left out each [(base amplitude, angular frequencies of the
    oscillating factors with their signs, offset from the carrier, grouping key)], kept the tones
    within `wcut` of the carrier, left out those beyond it above the carrier (those below it, the
    caller takes for the other half of a real signal).  An origin t0 of a cosine or sine only turns
    the phase of each tone, by exp(-i s w t0); the caller applies that.  Remembered: a pulse played
    at another time has the same signature."""
    key = (factors, wc, wcut)
    got = _SIGNATURES.get(key)
    if got is not None:
        return got
    osc = [i for i, (kind, _) in enumerate(factors) if kind in _CARRIERS]
    slow = tuple(i for i, (kind, _) in enumerate(factors) if kind not in _CARRIERS)
    kept, left = [], []
    for signs in itertools.product((1.0, -1.0), repeat=len(osc)):
        amp = 1.0 + 0j
        f = 0.0
        for i, s in zip(osc, signs):
            kind, params = factors[i]
            amp *= 0.5 if kind == "cos" else (0.5 / 1j if s > 0 else -0.5 / 1j)
            f += s * params[0]
        if abs(f - wc) < wcut:
            into = kept
        elif f > wc:
            into = left
        else:
            continue
        ws = tuple([s * factors[i][1][0] for i, s in zip(osc, signs)])
        # the offset summed exactly: a carrier of some GHz against the frame leaves a few MHz, whose
        # rounding in a plain sum would turn a tone's phase late in a sequence
        df = math.fsum(ws + (-wc,))
        into.append((amp, ws, df, round(df, 3)))
    return _SIGNATURES.put(key, (tuple(kept), tuple(osc), slow, tuple(left)))


_PLANS = Remembered("baseband plans", 6 << 20)


def _plan(shape, wc, wcut, lost=True):
    """How the terms of a piece of this shape (the kinds and parameters of every term's factors,
    their origins left open but for which slow factors stand at one time, `_staged`) make tones
    around the carrier `wc`:

    - `freqs` (origins x tones): the signed angular frequency of each origin's cosine or sine in
      each tone (0 for the factors a tone does not come from), so that a tone relative to the
      piece's start `a` has the phase df a - sum(s w t0);
    - `offsets` (tones): the tone's offset df from the carrier;
    - `base` (tones): its amplitude from the halves of the exponentials; `term` (tones): its term;
    - `member` (kept tones x groups) and `groups`: tones of one offset (and the same slow factors)
      add up, one `ToneGroup` each;
    - `lost`: the `member`, `groups` and `group_offsets` of the tones beyond the cut-off above the
      carrier (None when no term has any, or when `lost` is false), which follow the kept ones in
      `freqs`, `offsets`, `base` and `term`, so that the amplitudes of both are taken at once.
    None when a piece of this shape makes no tone either way."""
    kept, kept_groups, left, left_groups = _tone_rows(shape, wc, wcut, lost)
    if not kept and not left:
        return None
    n_origins = sum(len(factors) for factors in shape)
    tones = kept + left
    freqs = np.zeros((n_origins, len(tones)))
    for column, (ws, _, _, _, _) in enumerate(tones):
        for origin, w in ws:
            freqs[origin, column] = w
    offsets = np.array([df for _, df, _, _, _ in tones])
    base = np.array([amp for _, _, amp, _, _ in tones], dtype=complex)
    term = np.array([index for _, _, _, index, _ in tones], dtype=int)
    lost = None
    if left:
        lost = TonePlan(None, None, None, None, _membership(left, left_groups), tuple(left_groups),
                        np.array([df for _, df in left_groups.values()]),
                        slow=any([group.slow_factors for group in left_groups]))
    reach = (float(np.abs(offsets[:len(kept)]).max(initial=0.0)), np.abs(freqs[:, :len(kept)]).max(axis=1, initial=0.0))
    return TonePlan(freqs, offsets, base, term, _membership(kept, kept_groups), tuple(kept_groups),
                    np.array([df for _, df in kept_groups.values()]), lost, reach,
                    any([group.slow_factors for group in kept_groups]))


def _membership(tones, groups):
    member = np.zeros((len(tones), len(groups)))
    member[np.arange(len(tones)), [group for _, _, _, _, group in tones]] = 1.0
    return member


def _tone_rows(shape, wc, wcut, lost=True):
    """The tones kept and those left out of the terms' `_signature`s, each [(their frequencies
    [(origin, signed angular frequency)], offset, base amplitude, term, group)] with their groups
    {ToneGroup: (index, offset)}: (kept, their groups, left out, their groups); none left out
    unless `lost`."""
    kept, left = [], []
    kept_groups: dict = {}
    left_groups: dict = {}
    origin = 0
    for index, factors in enumerate(shape):
        first = origin
        origin += len(factors)
        in_band, osc, slow, beyond = _signature(tuple([factor[:2] for factor in factors]), wc, wcut)
        if not lost:
            beyond = ()
        if not in_band and not beyond:
            continue
        slow_factors, slow_origins = tuple([factors[i][:2] for i in slow]), tuple([factors[i][2] for i in slow])
        for chosen, tones, groups in ((in_band, kept, kept_groups), (beyond, left, left_groups)):
            for amp, ws, df, k in chosen:
                g = ToneGroup(k, slow_factors, slow_origins)
                got = groups.get(g)
                if got is None:
                    got = groups[g] = (len(groups), df)
                tones.append(([(first + i, w) for i, w in zip(osc, ws)], df, amp, index, got[0]))
    return kept, kept_groups, left, left_groups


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
    return tuple([round((origins[i] - a) / quantum) for group in plan.groups for i in group.slow_origins])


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


_SLOW_PEAKS = {
    "gauss": lambda p, lo, hi: math.exp(-0.5 * ((0.0 if lo <= 0.0 <= hi else min(abs(lo), abs(hi))) / p[0]) ** 2),
    "tpow": lambda p, lo, hi: max(abs(lo), abs(hi)) ** p[0],
    "cosh": lambda p, lo, hi: math.cosh(min(700.0, abs(p[0]) * max(abs(lo), abs(hi)))),
    "sinh": lambda p, lo, hi: abs(math.sinh(min(700.0, abs(p[0]) * max(abs(lo), abs(hi))))),
}


def _slow_peak(kind, params, lo, hi) -> float:
    """The largest magnitude of a slow factor over lo <= tau <= hi (tau from its origin): each
    known kind is largest at an end of the span or at its origin."""
    peak = _SLOW_PEAKS.get(kind)
    if peak is not None:
        return peak(params, lo, hi)
    return float(np.abs(KINDS[kind].evaluate(params, np.array([lo, hi]))).max())


def group_scales(plan, slow_origins, lo, hi) -> np.ndarray:
    """How large each tone group's slow factors grow over lo..hi (the times relative to the piece's
    start; `slow_origins` their origins, relative too, in the order of `plan.groups`): the product
    of the largest magnitude of each, 1 for a group without.  A group amplitude times its scale is
    what the group adds to the envelope at most, so amplitudes of groups whose slow factors carry a
    power of time (in units of s^-n) compare with the rest once scaled."""
    out = np.ones(len(plan.groups))
    shifts = iter(slow_origins)
    for row, group in enumerate(plan.groups):
        scale = 1.0
        for kind, params in group.slow_factors:
            origin = next(shifts)
            scale *= _slow_peak(kind, params, lo - origin, hi - origin)
        if 0.0 < scale < math.inf:
            out[row] = scale
    return out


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
    plan = piece.plan
    slow = _slow_origins(plan, piece.origins, piece.start, _DRIVE_QUANTUM)
    return plan.groups, slow, round(first / _DRIVE_QUANTUM), held_step(step)


@functools.lru_cache(maxsize=256)
def _ones(n):
    """A read-only row of n ones: the scales of groups without slow factors."""
    out = np.ones(n)
    out.flags.writeable = False
    return out


@functools.lru_cache(maxsize=4096)
def _grid_scales(groups, slow_origins, first, step, count):
    plan = TonePlan(None, None, None, None, None, groups, None)
    out = group_scales(plan, [o * _DRIVE_QUANTUM for o in slow_origins], first * _DRIVE_QUANTUM,
                       first * _DRIVE_QUANTUM + count * step)
    out.flags.writeable = False
    return out


def grid_scales(piece: TonePiece, first, step, count) -> np.ndarray:
    """`group_scales` of a tone piece over the `count` steps of its grid from `first` (see
    `grid_of`), from what `grid_of` keeps of them: a drive remembered by its grid and its scaled
    amplitudes is the same drive whichever of the pieces alike came first."""
    if not piece.plan.slow:
        return _ones(len(piece.plan.groups))
    groups, slow_origins, first, step = grid_of(piece, first, step)
    return _grid_scales(groups, slow_origins, first, step, int(count))


def span_scales(piece: TonePiece, plan: TonePlan, a, b) -> np.ndarray:
    """`group_scales` of the groups of `plan` (the piece's own or its `lost`) over a..b from the
    piece's start, remembered by what fixes them, as `grid_scales` is: the pieces of a train alike
    take them once."""
    if not plan.slow:
        return _ones(len(plan.groups))
    slow = _slow_origins(plan, piece.origins, piece.start, _DRIVE_QUANTUM)
    return _grid_scales(plan.groups, slow, round(a / _DRIVE_QUANTUM), held_step(b - a), 1)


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


def flat_tone(piece: TonePiece, scales=None) -> FlatTone | None:
    """The `FlatTone` of a piece that is one tone of constant amplitude (no slow factor),
    E(t) = amplitude e^{i offset (t - start)}; None for any other piece.  Such a piece is a
    constant drive in a frame turning at its offset.  Tones that cancel (the image of an I/Q pair,
    whose I and Q parts leave a few units of the last digit) are left out; `scales` (see
    `group_scales`) weigh groups with slow factors by what they add over the span at most."""
    sizes = np.abs(piece.amplitudes) if scales is None else np.abs(piece.amplitudes) * scales
    kept = np.flatnonzero(sizes > 1e-12 * sizes.max())
    if len(kept) != 1:
        return None
    k = int(kept[0])
    if piece.plan.groups[k].slow_factors:
        return None
    return FlatTone(float(piece.plan.group_offsets[k]), complex(piece.amplitudes[k]))


def _readout_tones(parts, wc, wcut, a):
    """(plan, group amplitudes, origins) of the weighted pieces `parts` starting at `a` as `tones` makes
    them, for the readout: its envelope is averaged over a window, so the phases of its tones need
    not be kept to the last digits, and the one sum `df a - sum s w t0` serves (None when no
    tone is kept)."""
    staged = _staged(parts, wc, wcut, False)
    if staged is None or not len(staged[0].member):
        return None
    plan, weights, origins = staged
    kept = len(plan.member)
    turn = plan.offsets[:kept] * a - np.array(origins) @ plan.freqs[:, :kept]
    values = plan.base[:kept] * np.array(weights)[plan.term[:kept]] * np.exp(1j * turn)
    return plan, values @ plan.member, origins


def _staged(parts, wc, wcut, lost=False):
    """(plan, weights, origins) of the weighted pieces `parts`: the `_plan` of their shape, each
    term's weight times its coefficient and the origins of its factors; None when they make no
    tone.  The plan holds the tones left out above the cut-off when `lost` is true.  What a piece's
    terms make of their factors and its rows depend on its shape and grid relative to its start
    only, so a pulse played later, turned or scaled reuses both; only its amplitudes are computed
    afresh (`_amplitudes`)."""
    shape = []
    origins = []
    weights = []
    # a slow factor names the first origin of the piece where the same factor stands at the same
    # time: the I and Q terms of one tone (or of an image that cancels between them) then make one
    # group, as tones without slow factors do
    first_of: dict = {}
    for expr, weight in parts:
        for factors, coef in expr.terms:
            row = []
            for kind, params, t0 in factors:
                if kind in _CARRIERS:
                    row.append((kind, params))
                else:
                    row.append((kind, params, first_of.setdefault((kind, params, t0), len(origins))))
                origins.append(t0)
            shape.append(tuple(row))
            weights.append(weight * coef)
    key = (tuple(shape), wc, wcut, lost)
    plan = _PLANS.get(key, _MISSING)
    if plan is _MISSING:
        plan = _PLANS.put(key, _plan(key[0], wc, wcut, lost))
    return None if plan is None else (plan, weights, origins)


def _amplitudes(staged, starts, wc, lost):
    """The `TonePiece`s (or None where no tone is kept) of pieces `staged` (`_staged`, all of one
    plan) starting at `starts`: their tone amplitudes are taken at once (a train of like pulses
    is one array operation)."""
    plan = staged[0][0]
    kept = len(plan.member)
    if not kept and not lost:
        return [None] * len(staged)
    # the tones left out are taken along (a few more columns cost less than cutting the arrays)
    values = _tone_amplitudes(plan, np.array([w for _, w, _ in staged]), [o for _, _, o in staged], starts, wc)
    groups = values[:, :kept] @ plan.member
    left = values[:, kept:] @ plan.lost.member if lost and plan.lost is not None else None
    keep = None
    if left is not None:
        # what an I/Q pair's image leaves above the cut-off (a few units of the last digit) is no
        # tone: without slow factors against the kept tones, with them against the group's own
        # parts (its slow factors scale them alike, whatever they grow to)
        if not plan.lost.slow and not plan.slow:
            keep = np.abs(left).max(axis=1) > NEGLIGIBLE * (np.abs(groups).max(axis=1) if kept else 0.0)
        else:
            keep = (np.abs(left) > NEGLIGIBLE * (np.abs(values[:, kept:]) @ plan.lost.member)).any(axis=1)
        if not keep.any():
            left = None
    out = []
    for k, (_, _, origins) in enumerate(staged):
        lost_k = None if left is None or (keep is not None and not keep[k]) else left[k]
        out.append(TonePiece(groups[k], plan, origins, starts[k], lost_k))
    return out


# A tone left out whose amplitude is at most this share of the largest kept one is none: the image
# an I/Q pair cancels leaves a few units of the last digit.
NEGLIGIBLE = 1e-9



def _tone_amplitudes(plan, weights, origins, starts, wc):
    """The amplitudes (pieces x tones) of the tones of `plan` (kept, then left out) for pieces of
    that plan, the terms' `weights` (pieces x terms) and the factors' `origins` (one list a piece)
    each, starting at `starts`: each tone's base amplitude times its term's weight and its phase
    relative to the piece's start a, exp(i (df a - sum s w t0)).

    Taken as one sum, that phase carries the rounding of its largest part: like pulses late in a
    long train (phases of 1e5 rad) would differ between their tones by 1e-10.  Where that rounding
    could reach 1e-12 rad (the largest offset times the start, and each origin times its largest
    frequency: pieces some microseconds into a sequence, a cosine or sine of theirs moved from time
    0), it is taken as exp(i (sum s w (a - t0) - wc a)) instead: a factor whose origin lies nearer
    the piece's start than zero turns by s w (a - t0), a small angle from a difference that is
    exact; the others (a carrier tied to absolute time) by (sum s w - wc) a - s w t0, the carrier's
    frequency against the frame first, reduced to a turn (exactly) before the small angles are
    added."""
    freqs, base, term = plan.freqs, plan.base, plan.term
    times = np.array(origins, dtype=float).reshape(len(starts), freqs.shape[0])
    a = np.array(starts, dtype=float)[:, None]
    spread = float((np.abs(times) @ plan.reach[1]).max()) if len(times) else 0.0
    if spread == 0.0 or 2.3e-16 * (max(map(abs, starts)) * plan.reach[0] + spread) < 1e-12:
        # carriers all tied to time 0 add nothing to the phase but df a, which is as exact either way
        return base * weights[:, term] * np.exp(1j * (a * plan.offsets - times @ freqs))
    since = a - times
    near = np.abs(since) < np.abs(times)
    far = ~near
    # the far factors' frequencies summed (against the frame), their origins weighed, and the near
    # ones' small angles
    turn = np.fmod((far @ freqs - wc) * a - (far * times) @ freqs, 2.0 * np.pi) + (near * since) @ freqs
    return base * weights[:, term] * np.exp(1j * turn)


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


def tones(pairs, carrier_hz, a, b, cutoff_hz=5e8, lost=False):
    """[(lo, hi, piece)]: the envelope of `pairs` around `carrier_hz` over a..b, piece by piece
    (cut at the bounds of every waveform, so I and Q line up), each piece a `TonePiece` or None
    where it makes no tone: on lo..hi the envelope is `piece.amplitudes @ rows` (`grid_rows`).
    Tones beyond `cutoff_hz` of the carrier are left out, the amplitudes of those above it kept as
    the piece's `lost` when `lost` is true.  Nothing is sampled."""
    wc = TWO_PI * carrier_hz
    wcut = TWO_PI * cutoff_hz
    out = []
    alike: dict = {}  # plan -> the indices in `out` of the pieces it makes, staged
    for lo, hi, parts in _cut_pieces(pairs, a, b):
        if hi <= a or lo >= b:
            continue
        if not (math.isfinite(lo) and math.isfinite(hi)):
            raise ValueError("a waveform plays for ever")
        staged = _staged(parts, wc, wcut, lost)
        if staged is not None:
            alike.setdefault(id(staged[0]), []).append((len(out), staged))
        out.append([lo, hi, None])
    for members in alike.values():
        made = _amplitudes([staged for _, staged in members], [out[k][0] for k, _ in members], wc, lost)
        for (k, _), piece in zip(members, made):
            out[k][2] = piece
    return [tuple(x) for x in out]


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
        made = _readout_tones(parts, wc, wcut, start)
        if made is not None:
            plan, amplitudes, origins = made
            out.append((i0, i1, amplitudes, _readout_rows(plan, origins, t[i0:i1] - start, start)))
    return out


def envelope(pairs, carrier_hz, t, cutoff_hz=5e8):
    """Complex envelope E(t) on the grid `t` of sum(weight * waveform) around `carrier_hz`.

    `pairs`: (waveform, complex weight), e.g. [(I, 1), (Q, 1j)] for an I/Q pair.  The tones of
    the weighted sum within `cutoff_hz` of the carrier form sum(a e^{i(w - wc) t}) = E(t)."""
    out = np.zeros(t.shape, dtype=complex)
    for i0, i1, amplitudes, rows in pieces(pairs, carrier_hz, t, cutoff_hz):
        out[i0:i1] += amplitudes @ rows
    return out
