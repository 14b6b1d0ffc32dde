"""Simulated instruments: they run an instrument command list against the chip model.

Registers hold what WRITE commands set.  The AWG channels' waveforms drive the qubits and the
readout lines; flux sources hold the DC bias of each qubit ("<qubit>.Z.Bias"); acquisition
channels ("<ADC>.Shot", ".Coefficient", ".TriggerDelay", ".CaptureMode", ".StartCapture") say
how many shots to take and which tones to demodulate when.  A READ answers:

- "<ADC>.IQ": (I, Q), two float arrays shots x demodulation entries;
- "<ADC>.TraceIQ": (I, Q), shots x samples (1 ns) of the demodulated first entry;
- "<ADC>.Counts": {joint levels of every entry of every armed channel: shots}.

Anything else read, a read of a channel that nobody armed, or a waveform register holding
something that is not a waveform is refused with `InstrumentError`.

The qubits evolve as `orbel.lab.evolution` says: drive and relaxation at once, a flat stretch of
drive and the gaps between stretches in closed form, shaped drive step by step.  What a command
list costs grows with what it samples: every step of shaped drive, every step of a readout window,
every shot value (a flat stretch costs `FLAT_SAMPLES`, whatever its length).  Before anything is
simulated the list is walked once (`Lab.plan`): what it cannot run is refused there, its reads are
noted with the registers they see, its samples are counted, and how the drive of every qubit read
is integrated is laid out (a `DrivePlan` of `Stretch`es of `Segment`s).  Executing follows that
walk and nothing else.  A list that needs more than `ORBEL_LAB_MAX_SAMPLES` (read when the lab is
made) is refused with `SampleBoundError`, so no request can run for hours.
"""

from __future__ import annotations

import bisect
import cmath
import contextlib
import functools
import math
import warnings
from typing import NamedTuple

import numpy as np

from waveforms import Waveform

from .. import settings
from . import baseband, evolution
from .baseband import envelope
from .cache import Remembered
from .model import IQ_NOISE, ChipModel

__all__ = ["DrivePlan", "InstrumentError", "Lab", "MAX_SAMPLES", "Read", "SampleBoundError", "Segment",
           "Stretch", "Walk", "lab_max_samples"]

DRIVE_STEP = 5e-10      # s, grid of the drive envelopes
READ_STEP = 4e-9        # s, grid of the readout tone over the capture window

# Samples one command list may need: twice the two million waveform samples the service lets one
# sweep point play, so that every point it admits runs here with what its fixed parts add
# (readout windows, shots, stored pulses).  Shaped drive is taken a block of steps at a time, so
# a point at the bound stays near a hundred megabytes and some seconds of physics; a flat
# stretch counts `FLAT_SAMPLES` whatever its length.
MAX_SAMPLES = 1 << 22


class InstrumentError(RuntimeError):
    """A command the simulated instruments cannot execute."""


class SampleBoundError(InstrumentError):
    """A command list needs more samples than the lab computes for one point."""


def lab_max_samples() -> int:
    """The most samples one command list may need (`ORBEL_LAB_MAX_SAMPLES`, default `MAX_SAMPLES`)."""
    value = settings.whole_number("ORBEL_LAB_MAX_SAMPLES")
    if value is None:
        return MAX_SAMPLES
    if value < 1:
        raise ValueError(f"ORBEL_LAB_MAX_SAMPLES must be at least 1, not {value}")
    return value


class Segment(NamedTuple):
    """The part `start` .. `stop` of a stretch over which the drive is one piece (`baseband.tones`;
    None for silence), the DC bias one value and the Z waveform one piece (`flux`: it plays), on a
    grid of its own: `steps` steps of (stop - start) / steps, at most `DRIVE_STEP` each.  Wherever
    the drive or the flux is not smooth (a pulse's ends, a joint between pieces, a square edge) one
    segment ends and the next begins, so no step straddles it and no piece's formula is taken
    outside its own bounds."""
    start: float
    stop: float
    steps: int
    piece: baseband.TonePiece | None
    flat: baseband.FlatTone | None  # the tone, when the segment is taken in closed form
    bias: float
    flux: bool
    taken: int = 0  # the fourth-order steps the segment is taken in (`_taken`; 0: in closed form)
    scales: np.ndarray | None = None  # `baseband.grid_scales` of the piece over the segment's grid


class Stretch(NamedTuple):
    """A span where the drive plays, in segments."""
    start: float
    stop: float
    segments: list


class DrivePlan(NamedTuple):
    """How the drive of one qubit is integrated up to a read: its stretches, the frequency of the
    frame they are taken in, what that costs toward the bound (`samples`), and the registers it
    was laid out from (its evolution reads the flux there)."""
    stretches: list
    frame_hz: float
    samples: int
    registers: dict


class Read(NamedTuple):
    """A read of a command list: its address, what it reads ("IQ", "TraceIQ" or "Counts"), the
    acquisition channel, and the registers as they stood when it was read."""
    address: str
    kind: str
    channel: str
    registers: dict


class Walk(NamedTuple):
    """What a command list asks of the instruments (`Lab.plan`): the samples it computes, its
    reads in order, how the drive of every qubit read is integrated ({(qubit, read time):
    DrivePlan}), and the registers after the list."""
    samples: int
    reads: list
    drives: dict
    registers: dict


# A remembered drive is known by what each tone group adds to the envelope at most (its amplitude
# times how large its slow factors grow over the span, `baseband.group_scales`: a DRAG term of a
# gaussian carries a power of time, in units of s^-1), relative to the largest of them, to
# `_SHAPE_BITS` binary digits, and by that largest to `_STRENGTH_BITS`; it is integrated from
# those numbers, so its map is the same whichever of the drives alike came first.  What that
# changes of the drive (2^-33 of its peak, a part in 1e10) moves no population measurably, while
# the rounding of the phases of pulses late in a long train (a part in 1e12, from their start
# times) leaves like pulses alike.  The strength holds more digits: a long drive turns the qubit
# thousands of times over, and a part in 1e8 of its strength (the 24 digits it once held) moved
# a 2 us flat top's populations by 1.6e-6.
_SHAPE_BITS = 32
_STRENGTH_BITS = 44
# What a flat stretch counts toward the bound (and the shortest stretch taken in closed form):
# one exponential of the 9x9 generator costs about as much as this many steps.
FLAT_SAMPLES = 64

# Evolution maps remembered: a pulse that every sweep point plays alike, or a train plays again
# and again, is integrated once.
_MAPS = Remembered("lab evolution maps", 8 << 20)


def _held(x: float) -> float:
    """`x` (> 0) to `_STRENGTH_BITS` significant binary digits: the strength a remembered drive is
    keyed by."""
    m, e = math.frexp(x)
    return math.ldexp(round(m * 2**_STRENGTH_BITS), e - _STRENGTH_BITS)


def _phase_out(tones, scales=None):
    """(phase, size, shape): the tone amplitudes as a remembered drive is keyed by, each scaled by
    its group's `scales` (None: all 1): phase times size times shape.  The phase g (|g| = 1) turns
    with them, g(c v) = (c / |c|) g(v) (their sum weighted by their magnitudes, which ties between
    equal tones cannot move; the largest tone when that sum vanishes); the size is their largest
    magnitude to `_STRENGTH_BITS` binary digits, and the shape the scaled amplitudes with g taken
    out, (re, im) in units of 2^-`_SHAPE_BITS` size.  None when all are zero."""
    tones = [complex(x) for x in (tones if scales is None else np.asarray(tones) * scales)]
    sizes = [abs(x) for x in tones]
    top = max(sizes)
    if top == 0.0:
        return None
    total = sum([x * m for x, m in zip(tones, sizes)])
    if abs(total) <= 1e-9 * top * top:
        total = tones[sizes.index(top)]
    g = total / abs(total)
    gc = g.conjugate()
    top = _held(top)
    scale = 2.0**_SHAPE_BITS / top
    shape = tuple([(round((x * gc).real * scale), round((x * gc).imag * scale)) for x in tones])
    return g, top, shape


def _flat_map(amplitude, offset, detuning_hz, alpha_hz, rabi_per_amp, steps, dt, t1, t2):
    """`evolution.flat_map` of `steps` steps of `dt`, remembered: the drive's phase is taken
    out (its map is the turned map of the drive with the phase taken out) and its strength held
    to `_STRENGTH_BITS` binary digits; what is remembered is computed from what the key holds."""
    held = _phase_out([amplitude])
    if held is None:  # silence: the free evolution, in closed form
        tau = steps * dt
        return evolution.free_map(tau, 2.0 * math.pi * detuning_hz * tau, alpha_hz, t1, t2)
    g, size, _ = held
    key = ("flat", size, float(offset), float(detuning_hz), float(alpha_hz), float(rabi_per_amp), int(steps),
           float(dt), float(t1), float(t2))
    m = _MAPS.get(key)
    if m is None:
        m = evolution.flat_map(size, offset, detuning_hz, alpha_hz, rabi_per_amp, steps * dt, t1, t2)
        m.flags.writeable = False
        m = _MAPS.put(key, m)
    return evolution.turned(m, g)


@functools.lru_cache(maxsize=4096)
def _frame_of(offsets: tuple, weights: tuple) -> float:
    """The frame (rad/s from the qubit's) a piece of drive is stepped in, from its tones' offsets
    w_j and magnitudes a_j (relative to the largest): the f that makes sum a_j (w_j - f)^4
    least.  What a fourth-order step leaves out grows with the fourth power of how far the drive
    turns in it, so the frame in which it turns least needs the fewest steps (`_taken`): a lone
    tone holds still in its own (a pulse on the 1-2 transition, which would take three steps a
    grid step in the qubit's frame), and two tones alike turn half as fast each about their
    middle as either does about the other.  A pulse a few MHz off resonance agrees alike in
    either frame (a Ramsey pair 2 or 10 MHz off: 2e-8 to 1e-7 in both)."""
    lo, hi = min(offsets), max(offsets)
    if hi - lo < 1e-6:
        return lo
    for _ in range(60):  # the slope sum a_j (f - w_j)^3 rises with f: bisect its zero
        mid = 0.5 * (lo + hi)
        if sum([a * (mid - w) ** 3 for w, a in zip(offsets, weights)]) > 0.0:
            hi = mid
        else:
            lo = mid
    return 0.5 * (lo + hi)


# A fourth-order step of a drive that changes by a turn theta (rad) within it, in its frame,
# leaves out about theta^4 of the step's own turn: a piece of drive is taken in steps in which its
# fastest part turns at most this much (127 MHz from the frame in a 0.5 ns step: a 4 ns pulse,
# whose shape puts tones 250 MHz either side of its carrier, takes two steps a grid step, a tone
# 400 MHz from another two or three).  A gate-length piece takes no step longer than the grid's:
# steps of 1 ns for a slow drive (a 40 ns pulse turning 25 MHz from the frame) left R R R12 R12
# 5x and Ramsey pairs 2x further from the smooth drive's master equation than the grid's held
# steps had been (2.6e-7 against 5e-8, 7e-8 against 4e-8); at the grid's they are 1e-8 and 5e-9.
# A piece longer than `_LONG_PIECE` (a saturation or a long Rabi pulse, where the cost is) takes
# steps up to `_LONGEST_STEP`, which a fourth-order step affords there (a 2 us flat top agrees
# to 1.6e-6, and its error is the drive strength's rounding for shared maps, not the step).
_TURN_PER_STEP = 0.3
_GRID_STEP = 5e-10
_LONGEST_STEP = 1e-9
_LONG_PIECE = 1e-6
# how fast a slow factor changes (rad/s) over the pieces it shapes
_SLOW_SPEED = {"cosh": lambda p: abs(p[0]), "sinh": lambda p: abs(p[0]), "gauss": lambda p: 3.0 / abs(p[0])}


# what `_tones_of` needs of a tone plan, by the plan object (`baseband` remembers one per shape;
# each entry holds its plan, so no other plan takes its id while the entry lasts)
_PLAN_INFO: dict = {}


def _plan_info(plan):
    """(`_combining` of its groups, `_group_keys` of its groups) of a tone plan."""
    got = _PLAN_INFO.get(id(plan))
    if got is None or got[0] is not plan:
        if len(_PLAN_INFO) > 4096:
            _PLAN_INFO.clear()
        offsets = plan.group_offsets.tobytes()
        got = _PLAN_INFO[id(plan)] = (plan, _combining(plan.groups, offsets), _group_keys(plan.groups, offsets))
    return got[1], got[2]


@functools.lru_cache(maxsize=1024)
def _combining(groups, offsets_bytes):
    """(groups x offsets matrix that adds up the groups of one offset, those offsets) of a plan's
    groups when none has slow factors; None when any has (their origins tell them apart)."""
    if any(group.slow_factors for group in groups):
        return None
    offsets = np.frombuffer(offsets_bytes)
    keys = sorted({group.offset_key for group in groups})
    member = np.zeros((len(groups), len(keys)))
    first = {}
    for row, group in enumerate(groups):
        column = keys.index(group.offset_key)
        member[row, column] = 1.0
        first.setdefault(column, offsets[row])
    return member, np.array([first[c] for c in range(len(keys))])


@functools.lru_cache(maxsize=1024)
def _group_keys(groups, offsets_bytes):
    """[((offset key, slow factors), their origins' indices, offset, speed)] of a plan's groups."""
    offsets = np.frombuffer(offsets_bytes).tolist()
    return [((group.offset_key, group.slow_factors), group.slow_origins, offset,
             sum(_SLOW_SPEED[kind](params) if kind in _SLOW_SPEED else math.inf for kind, params in group.slow_factors))
            for group, offset in zip(groups, offsets)]


def _tones_of(piece, amplitudes, scales=None):
    """(offsets, magnitudes relative to the largest, speeds) of the tones of a piece that carry
    at least 1e-3 of the largest: groups of one offset whose slow factors are alike at the same
    origins added up first (an I/Q pair's image cancels so), each weighed by what it adds to the
    envelope at most (`scales`, see `baseband.group_scales`; None: all 1) and given with how fast
    its slow factors change (rad/s; infinite for a power of time, whose speed depends on where it
    is taken)."""
    combine, keys = _plan_info(piece.plan)
    if combine is not None:  # no slow factors: the groups of one offset add up
        member, offsets = combine
        sizes = np.abs(np.asarray(amplitudes) @ member)
        top = float(sizes.max()) if len(sizes) else 0.0
        if top == 0.0:
            return (), (), ()
        kept = sizes >= 1e-3 * top
        return (tuple(offsets[kept].tolist()), tuple(np.round(sizes[kept] / top, 6).tolist()),
                (0.0,) * int(kept.sum()))
    combined: dict = {}
    origins = piece.origins
    scales = [1.0] * len(keys) if scales is None else np.asarray(scales).tolist()
    for (static, slow_origins, offset, speed), amplitude, scale in zip(keys, np.asarray(amplitudes).tolist(), scales):
        key = (static, tuple([origins[i] for i in slow_origins]))
        got = combined.get(key)
        combined[key] = (amplitude, offset, speed, scale) if got is None else (got[0] + amplitude, offset, speed, scale)
    sizes = [(abs(total) * scale, offset, speed) for total, offset, speed, scale in combined.values()]
    top = max([size for size, _, _ in sizes], default=0.0)
    if top == 0.0:
        return (), (), ()
    kept = [(offset, round(size / top, 6), speed) for size, offset, speed in sizes if size >= 1e-3 * top]
    return tuple(k[0] for k in kept), tuple(k[1] for k in kept), tuple(k[2] for k in kept)


def _taken(piece, count, dt, amplitudes=None, scales=None) -> int:
    """The fourth-order steps `count` grid steps of `dt` of a piece of drive are taken in: as
    many as keep each within `_TURN_PER_STEP` of its fastest part and `_LONGEST_STEP` long."""
    length = count * dt
    longest = _LONGEST_STEP if length > _LONG_PIECE else _GRID_STEP
    shortest = max(1, math.ceil(length / longest * (1.0 - 1e-12)))
    if piece is None or not piece.plan.groups:
        return shortest
    offsets, weights, speeds = _tones_of(piece, piece.amplitudes if amplitudes is None else amplitudes, scales)
    if not offsets:
        return shortest
    frame = _frame_of(offsets, weights)
    fastest = max(abs(w - frame) + v for w, v in zip(offsets, speeds))
    if not math.isfinite(fastest):
        return count
    return max(shortest, math.ceil(fastest * length / _TURN_PER_STEP * (1.0 - 1e-12)))


def _stepped_map(piece, first, steps, dt, detuning_hz, alpha_hz, rabi_per_amp, t1, t2, taken=None, scales=None):
    """`evolution.stepped_map` of a piece of drive (`baseband.tones`; None for silence) over the
    `steps` steps of `dt` from `first` relative to the piece's start, taken in `taken` fourth-order
    steps (`_taken`; as many as the grid's when None), in the frame `_frame_of` chooses.  At one
    detuning (a number) it is remembered by the piece's shape, grid and scaled tone amplitudes with
    their phase taken out (`_phase_out`), and integrated from them: a pulse played later, after a
    virtual Z, or again in a train is integrated once.  `scales`: the piece's `grid_scales` over
    this grid, when known already."""
    held = None
    if piece is not None and piece.plan.groups:
        if scales is None:
            scales = baseband.grid_scales(piece, first, dt, steps)
        held = _phase_out(piece.amplitudes, scales)
    taken = steps if taken is None else taken
    h = steps * dt / taken
    if held is None:
        g, key_piece, unit = 1.0, None, None
    else:
        g, size, shape = held
        unit = np.array([complex(re, im) for re, im in shape]) * (size / 2.0**_SHAPE_BITS) / scales
        key_piece = (baseband.grid_of(piece, first, dt), shape, size)

    def samples(start, n, at):
        if unit is None:
            return np.zeros(n, dtype=complex)
        return unit @ baseband.grid_rows(piece, first + (at - 0.5) * h, h, start, n)

    def integrated():
        frame = 0.0 if unit is None else _frame_of(*_tones_of(piece, unit, scales)[:2])
        return evolution.stepped_map(samples, taken, detuning_hz, alpha_hz, rabi_per_amp, h, t1, t2, frame)

    if callable(detuning_hz):
        return evolution.turned(integrated(), g)
    key = ("stepped", key_piece, int(steps), int(taken), float(dt), float(detuning_hz), float(alpha_hz),
           float(rabi_per_amp), float(t1), float(t2))
    m = _MAPS.get(key)
    if m is None:
        m = integrated()
        m.flags.writeable = False
        m = _MAPS.put(key, m)
    return evolution.turned(m, g)


def _joints(inner, a, b) -> list:
    """a, the cuts `inner` (sorted, within a..b) and b, where a cut a few units of the last digit
    from the one before it (or from b) is the same joint: the bounds of pulses back to back,
    each computed from its own start and width, differ so, and the sliver between them is no
    piece of drive worth a step of its own (nor a map of its own)."""
    out = [a]
    for x in inner:
        if x - out[-1] > _sliver(x) and b - x > _sliver(x):
            out.append(x)
    out.append(b)
    return out


def _sliver(x: float) -> float:
    """How close two times near `x` are the same joint: 16 units of the last digit of x (a few
    1e-21 s a microsecond into a sequence), and never less than 1e-18 s."""
    return max(1e-18, 16.0 * math.ulp(x))


def _band(f_qubit: float) -> float:
    """How far (Hz) from the qubit's frequency the tones of its drive are kept: down to 0 Hz and up
    to twice its frequency.  A short pulse's own spectrum reaches far from its carrier (500 MHz at
    2 ns, 1 GHz at 1 ns), and all of it drives the qubit.  What lies at 0 Hz or below is the other
    half of a real signal (an I/Q pair that plays a real carrier mixed down by its local
    oscillator holds both), the half the envelope of the positive frequencies leaves out."""
    return abs(f_qubit)


# A tone left out above the band is named when it adds this much of the largest kept one or more.
_LEFT_OUT = baseband.NEGLIGIBLE


def _warn_left_out(q, piece, lo, hi, f_qubit):
    """Warns when the tones of `piece` (of the drive of qubit `q`, played lo..hi) above the band
    the lab keeps (`_band`: at twice the qubit's frequency or more) carry anything: the lab plays
    the piece without them.  The piece's groups alike are added up already (what cancels between
    the I and Q parts of a tone adds nothing), and each is weighed by what it adds at most."""
    plan, lost = piece.plan, np.abs(piece.lost)
    kept = np.abs(piece.amplitudes) if plan.groups else np.zeros(1)
    a, b = lo - piece.start, hi - piece.start
    lost = lost * baseband.span_scales(piece, plan.lost, a, b)
    if plan.groups:
        kept = kept * baseband.span_scales(piece, plan, a, b)
    top, most = float(lost.max()), float(kept.max())
    if top == 0.0 or top <= _LEFT_OUT * most:
        return
    far = float(plan.lost.group_offsets[int(np.argmax(lost))])
    warnings.warn(f"the simulated lab leaves out part of the drive of {q} played from {lo * 1e9:.3f} ns to "
                  f"{hi * 1e9:.3f} ns: a tone {far / (2e6 * math.pi):.0f} MHz above the qubit's frequency, at or "
                  f"above twice that frequency ({2 * f_qubit / 1e9:.4f} GHz), where the lab models no drive "
                  f"({top / (top + most):.1%} of what that part of the pulse plays)", RuntimeWarning, stacklevel=2)


def _steps(length, step) -> int:
    """The steps of `step` that cover `length` (at least one; a length a whole number of steps
    long but for the rounding of its ends is that many steps, so that a train of pulses keeps the
    grid in step with them); lengths beyond any bound saturate."""
    count = length / step
    return max(1, math.ceil(count * (1.0 - 1e-12))) if count < 2.0**62 else 1 << 62


def _trace_length(coefficient) -> int:
    """The 1 ns samples of a trace read over the capture window of `coefficient`."""
    count = (coefficient["stop"] - coefficient["start"]) * 1e9
    return max(1, int(round(count))) if count < 2.0**62 else 1 << 62


def _draw(rng, p, shots):
    """`rng.choice(3, size=shots, p=p)`, the same draws from the same stream (the inverse of the
    cumulative distribution at uniform samples), without re-checking populations that sum to 1
    by construction."""
    cdf = np.cumsum(p)
    cdf /= cdf[-1]
    return cdf.searchsorted(rng.random(shots), side="right")


class Lab:
    """Instruments of one run: `execute(commands)` answers the raw data of the reads."""

    def __init__(self, model: ChipModel, tree: dict, seed: int = 0, max_samples: int | None = None):
        self.model = model
        self.tree = tree
        self.rng = np.random.default_rng(seed)
        self.registers: dict = {}
        self.max_samples = lab_max_samples() if max_samples is None else max_samples

    # -- registers -------------------------------------------------------------

    @contextlib.contextmanager
    def _seeing(self, registers):
        """The instruments as they stood with `registers` (a read of a list, a walk through it),
        put back afterwards."""
        kept, self.registers = self.registers, registers
        try:
            yield registers
        finally:
            self.registers = kept

    def _wave(self, address):
        w = self.registers.get(address)
        if w is None:
            return None
        if isinstance(w, (int, float)) and w == 0:
            return None
        if not isinstance(w, Waveform):
            raise InstrumentError(f"{address} holds a {type(w).__name__}, not a waveform")
        return w

    def _lo(self, element):
        node = self.tree.get(element) or {}
        return float((node.get("setting") or {}).get("LO", 0.0) or 0.0)

    def _bias(self, q, t=None):
        """DC flux bias of qubit `q` at time `t`: the last step of "<q>.Z.BiasSteps" (a list of
        (time, bias)) at or before `t`, else "<q>.Z.Bias", else the chip's idle bias."""
        steps = self.registers.get(f"{q}.Z.BiasSteps")
        if steps:
            value = None
            for when, bias in steps:
                if t is None or when <= t + 1e-15:
                    value = bias
            if value is None:
                value = steps[0][1]
            return float(value)
        value = self.registers.get(f"{q}.Z.Bias")
        return self.model.qubits[q].idle_bias if value is None else float(value)

    def _free_phase(self, q, a, b, f_frame):
        """Phase (rad) that qubit `q` gathers against the frame `f_frame` from `a` to `b`: the
        integral of its frequency at its DC bias steps and, where its Z waveform plays, at the
        bias plus the waveform (`_flux_parts`)."""
        steps = self.registers.get(f"{q}.Z.BiasSteps")
        qubit = self.model.qubits[q]
        if not steps:
            turn = 2 * np.pi * (float(qubit.freq(self._bias(q))) - f_frame) * (b - a)
        else:
            cuts = sorted({a, b} | {w for w, _ in steps if a < w < b})
            turn = sum(2 * np.pi * (float(qubit.freq(self._bias(q, lo))) - f_frame) * (hi - lo)
                       for lo, hi in zip(cuts, cuts[1:]))
        parts = self._flux_parts(q, a, b)
        if parts:
            Z = self._wave(f"{q}.waveform.Z")
            for lo, hi, count in parts:
                bias = self._bias(q, 0.5 * (lo + hi))
                base = float(qubit.freq(bias))
                h = (hi - lo) / count
                for start in range(0, count, evolution.BLOCK):
                    k = np.arange(start, min(count, start + evolution.BLOCK))
                    # two Gauss points a step: the integral to the fourth order in the step
                    for at in evolution.GAUSS:
                        turn += np.pi * h * float(np.sum(qubit.freq(bias + Z(lo + (k + at) * h)) - base))
        return turn

    def _flux_parts(self, q, a, b):
        """[(lo, hi, steps)]: the spans within a..b where the Z waveform of qubit `q` plays, cut
        at its pieces' bounds and at the DC bias steps, each with the steps of its integral
        (`_free_phase`): one for a piece that holds a constant (a square pulse), else the
        `DRIVE_STEP`s that cover it, which a free stretch counts toward the bound as a drive
        stretch does."""
        Z = self._wave(f"{q}.waveform.Z")
        if Z is None or b <= a:
            return []
        bounds, seq = Z._pieces()
        bias_steps = sorted(float(w) for w, _ in self.registers.get(f"{q}.Z.BiasSteps") or [])
        out = []
        k = bisect.bisect_right(bounds, a)
        while k < len(seq):
            lo = max(a, bounds[k - 1] if k else -math.inf)
            if lo >= b:
                break
            hi = min(b, bounds[k] if k < len(bounds) else math.inf)
            terms = seq[k].terms
            if terms and hi > lo:
                constant = all(not factors for factors, _ in terms)
                cuts = [lo] + [w for w in bias_steps if lo < w < hi] + [hi]
                for x0, x1 in zip(cuts, cuts[1:]):
                    out.append((x0, x1, 1 if constant else _steps(x1 - x0, DRIVE_STEP)))
            k += 1
        return out

    # -- qubits ------------------------------------------------------------------

    def _drive_plan(self, q, t_read) -> DrivePlan:
        """How the drive of qubit `q` is integrated up to `t_read`, and what that costs.

        Each span where the drive plays is a `Stretch`, cut into `Segment`s wherever the drive's
        piece, the DC bias or the Z waveform changes, each on a grid of its own.  A segment of one
        tone of constant amplitude (or silence) at one detuning, longer than `FLAT_SAMPLES` steps,
        is taken in closed form (its `flat` tone, `baseband.flat_tone`) and counts `FLAT_SAMPLES`;
        any other counts its steps.

        The drive is every tone of the qubit's I/Q pair between 0 Hz and twice the qubit's
        frequency (`_band`): a short pulse's own spectrum reaches far from its carrier.  A piece
        whose tones beyond that carry anything is played without them, with a warning naming it."""
        I = self._wave(f"{q}.waveform.RF.I")
        Q = self._wave(f"{q}.waveform.RF.Q")
        try:
            played = baseband.spans([I, Q])
        except ValueError as error:
            raise InstrumentError(str(error)) from None
        spans = [(a, min(b, t_read)) for a, b in played if a < t_read]
        if not spans:
            return DrivePlan([], 0.0, 0, self.registers)
        qubit = self.model.qubits[q]
        # the frame turns at the qubit's frequency at the first pulse; pulses at other biases
        # see the difference as detuning, and the gaps between them turn the phase
        f_ref = float(qubit.freq(self._bias(q, spans[0][0])))
        carrier = f_ref - self._lo(q)
        Z = self._wave(f"{q}.waveform.Z")
        z_bounds, z_seq = ([], []) if Z is None else Z._pieces()
        bias_steps = self.registers.get(f"{q}.Z.BiasSteps") or []
        # where the flux changes: every stretch is cut there, each looking up only its own
        flux_changes = sorted([x for x in z_bounds if math.isfinite(x)] + [float(w) for w, _ in bias_steps])
        stretches, cost = [], 0
        for a, b in spans:
            if _steps(b - a, DRIVE_STEP) >= 2**53:  # beyond any grid: counted in full, and so refused
                stretches.append(Stretch(a, b, []))
                cost += _steps(b - a, DRIVE_STEP)
                continue
            drive = baseband.tones([(I, 1.0), (Q, 1j)], carrier, a, b, _band(f_ref), lost=True)
            cuts = {a, b}
            for lo, hi, _ in drive:
                cuts.update((lo, hi))
            cuts.update(flux_changes[bisect.bisect_right(flux_changes, a):bisect.bisect_left(flux_changes, b)])
            cuts = _joints(sorted(x for x in cuts if a < x < b), a, b)
            segments = []
            j = 0
            for lo, hi in zip(cuts, cuts[1:]):
                mid = 0.5 * (lo + hi)
                while j < len(drive) and drive[j][1] <= mid:
                    j += 1
                piece = drive[j][2] if j < len(drive) and drive[j][0] <= mid else None
                if piece is not None and piece.lost is not None:
                    _warn_left_out(q, piece, lo, hi, f_ref)
                if piece is not None and not piece.plan.groups:
                    piece = None
                count = _steps(hi - lo, DRIVE_STEP)
                flux = Z is not None and bool(z_seq[bisect.bisect_right(z_bounds, mid)].terms)
                flat = None
                if not flux and count > FLAT_SAMPLES:
                    flat = baseband.FlatTone(0.0, 0j) if piece is None else baseband.flat_tone(piece)
                taken = 0
                scales = None
                if flat is None:
                    if piece is not None:
                        scales = baseband.grid_scales(piece, lo - piece.start, (hi - lo) / count, count)
                    taken = _taken(piece, count, (hi - lo) / count, None, scales)
                    if flux:  # the Z waveform detunes the qubit: never longer steps than the grid's
                        taken = max(taken, count)
                cost += FLAT_SAMPLES if flat is not None else max(count, taken)
                segments.append(Segment(lo, hi, count, piece, flat, self._bias(q, mid), flux, taken, scales))
            stretches.append(Stretch(a, b, segments))
        # the free evolution between stretches (and up to the read) where the Z waveform plays
        for lo, hi in zip([s.stop for s in stretches], [s.start for s in stretches[1:]] + [t_read]):
            cost += sum(count for _, _, count in self._flux_parts(q, lo, hi))
        return DrivePlan(stretches, f_ref, cost, self.registers)

    def _free(self, q, rho, a, b, f_ref):
        """`rho` (flattened) after the free evolution of qubit `q` from `a` to `b`: relaxation, the
        anharmonicity, and the phase of its frequency at its DC bias steps against the frame
        `f_ref`."""
        if b <= a:
            return rho
        qubit = self.model.qubits[q]
        turn = self._free_phase(q, a, b, f_ref)
        return evolution.free_map(b - a, turn, qubit.alpha, qubit.t1, qubit.t2) @ rho

    def _flux_detuning(self, q, segment: Segment, f_ref):
        """detuning(start, n, at): the detuning (Hz) from the frame `f_ref` of qubit `q` at the
        times (k + at) h, k = start .. start + n - 1, of the fourth-order steps h of a segment
        while its Z waveform plays."""
        qubit = self.model.qubits[q]
        Z = self._wave(f"{q}.waveform.Z")
        h = (segment.stop - segment.start) / segment.taken
        begin = segment.start

        def detuning(start, n, at):
            return qubit.freq(segment.bias + Z(begin + (np.arange(start, start + n) + at) * h)) - f_ref

        return detuning

    def _segment_map(self, q, qubit, segment: Segment, f_ref):
        """The map of one segment of the drive of qubit `q` (the model's `qubit`) in the frame
        `f_ref`, its steps held to 40 binary digits (`baseband.held_step`: like pulses whose
        lengths differ in the last digits share their grid)."""
        physics = (qubit.alpha, qubit.rabi_per_amp)
        count = segment.steps
        step = baseband.held_step((segment.stop - segment.start) / count)
        piece = segment.piece
        if segment.flux:  # stepped, the Z waveform detuning the qubit step by step
            detuning = self._flux_detuning(q, segment, f_ref)
        else:
            detuning = float(qubit.freq(segment.bias)) - f_ref
        if segment.flat is not None:
            offset, amplitude = segment.flat
            if piece is not None:
                amplitude *= cmath.exp(1j * offset * (segment.start - piece.start))
            return _flat_map(amplitude, offset, detuning, *physics, count, step, qubit.t1, qubit.t2)
        first = 0.0 if piece is None else segment.start - piece.start
        return _stepped_map(piece, first, count, step, detuning, *physics, qubit.t1, qubit.t2, segment.taken,
                            segment.scales)

    def evolve(self, q, t_read) -> np.ndarray:
        """Populations of levels 0, 1, 2 of qubit `q` at `t_read`, from the ground state, under
        what the registers hold (its drive, its Z waveform and DC bias steps)."""
        return self._evolve(q, t_read)

    def _evolve(self, q, t_read, plan: DrivePlan | None = None):
        """Populations of qubit `q` at `t_read`, from the ground state, its drive integrated as
        `plan` says (laid out here from the registers when None)."""
        if plan is None:
            plan = self._drive_plan(q, t_read)
        if not plan.stretches:
            return np.array([1.0, 0.0, 0.0])
        qubit = self.model.qubits[q]
        rho = np.zeros(9, dtype=complex)
        rho[0] = 1.0
        now = plan.stretches[0].start
        with self._seeing(plan.registers):
            for stretch in plan.stretches:
                rho = self._free(q, rho, now, stretch.start, plan.frame_hz)
                for segment in stretch.segments:
                    rho = self._segment_map(q, qubit, segment, plan.frame_hz) @ rho
                now = stretch.stop
            rho = self._free(q, rho, now, t_read, plan.frame_hz)
        p = np.clip(np.real(rho[[0, 4, 8]]), 0.0, None)
        return p / p.sum()

    # -- readout -------------------------------------------------------------------

    def _armed(self, adc):
        coefficient = self.registers.get(f"{adc}.Coefficient")
        if not isinstance(coefficient, dict) or "wList" not in coefficient:
            raise InstrumentError(f"{adc} was read but never armed (no demodulation table written)")
        line = self.model.line_of_adc.get(adc)
        if line is None:
            raise InstrumentError(f"no readout line of the chip is wired to {adc}")
        shots = self.registers.get(f"{adc}.Shot", 1024)
        if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)) or shots < 1:
            raise InstrumentError(f"{adc}.Shot must be a positive integer, not {shots!r}")
        return coefficient, line, int(shots)

    def _trigger_origin(self):
        """Time origin of the demodulation entries: 0 for a single trigger; with a sub-trigger
        list ("<sync>.TrigDelayList") the entries count from its first sub-trigger."""
        for address, value in self.registers.items():
            if address.endswith(".TrigDelayList") and isinstance(value, (list, tuple)) and value:
                return float(value[0])
        return 0.0

    def _entry_qubit(self, line, freq):
        names = self.model.lines.get(line) or []
        if not names:
            raise InstrumentError(f"readout line {line} reads no qubit")
        return min(names, key=lambda n: abs(self.model.qubits[n].fr_config - freq))

    def _windows(self, adc):
        """(line, shots, window length, readout steps, [(entry, its start)]) of one acquisition
        channel."""
        coefficient, line, shots = self._armed(adc)
        start, stop = float(coefficient.get("start", 0.0)), float(coefficient.get("stop", 0.0))
        duration = max(stop - start, READ_STEP)
        origin = self._trigger_origin()
        entries = [(entry, float(entry.get("t0", start) or start) + origin) for entry in coefficient["wList"]]
        return line, shots, duration, _steps(duration, READ_STEP), entries

    def _shots(self, adc, populations):
        """(mapped IQ values shots x entries, levels shots x entries) of one acquisition channel,
        its qubits' levels drawn from `populations` ({(qubit, read time): populations})."""
        line, shots, duration, n, entries = self._windows(adc)
        lo = self.model.line_lo.get(line, self._lo(line))
        ri, rq = self._wave(f"{line}.waveform.RF.I"), self._wave(f"{line}.waveform.RF.Q")
        names = self.model.lines[line]
        iq = np.zeros((shots, len(entries)), dtype=complex)
        levels = np.zeros((shots, len(entries)), dtype=np.int64)
        for k, (entry, t0) in enumerate(entries):
            delta = float(entry.get("Delta", 0.0))
            freq = lo + delta
            t = t0 + (np.arange(n) + 0.5) * (duration / n)
            if ri is not None or rq is not None:
                amp = float(np.abs(np.mean(envelope([(ri, 1.0), (rq, 1j)], delta, t))))
            else:
                # no AWG waveform on the line: its DDS plays each entry's tone itself, at the
                # readout amplitude the configuration stores for the entry's qubit
                amp = self.model.qubits[self._entry_qubit(line, freq)].readout_amp
            state = np.zeros((shots, len(names)), dtype=np.int64)
            for j, name in enumerate(names):
                state[:, j] = _draw(self.rng, populations[(name, t0)], shots)
            bias = {name: self._bias(name, t0) for name in names}
            s = self.model.s21(line, freq, state, bias, amp)
            own = self._entry_qubit(line, freq)
            q = self.model.qubits[own]
            # the transmitted tone, in units of the configured readout amplitude
            scale = amp / q.readout_amp if q.readout_amp else 0.0
            noise = self.rng.normal(0.0, IQ_NOISE, size=(shots, 2))
            iq[:, k] = scale * s + noise[:, 0] + 1j * noise[:, 1]
            levels[:, k] = state[:, names.index(own)]
        return iq, levels

    # -- the command list ---------------------------------------------------------------

    def _armed_channels(self):
        return sorted(a.rpartition(".")[0] for a in self.registers if a.endswith(".Coefficient"))

    def _read_cost(self, adc, drives):
        """The samples a read of acquisition channel `adc` computes: its readout steps and shot
        values, and the drive of every qubit it reads up to each entry's start, laid out into
        `drives` ({(qubit, read time): DrivePlan}) once per qubit and read time.  What the read
        would refuse (a channel never armed, a register that holds no waveform) is raised."""
        line, shots, _, n, entries = self._windows(adc)
        self._wave(f"{line}.waveform.RF.I"), self._wave(f"{line}.waveform.RF.Q")
        names = self.model.lines[line]
        count = 0
        for _, t0 in entries:
            count += n + shots * (len(names) + 1)
            for name in names:
                if (name, t0) not in drives:
                    drives[(name, t0)] = self._drive_plan(name, t0)
                    count += drives[(name, t0)].samples
        return count

    def plan(self, cmds) -> Walk:
        """One walk through `cmds`, which executing them follows: the samples it computes (drive
        steps, readout steps and shot values), its reads, how it integrates the drive of each
        qubit it reads, and the registers it leaves (a `Walk`).  A command the instruments cannot
        run is refused here with `InstrumentError`, as is a read of a channel never armed or of a
        register that holds no waveform; the lab's registers are left as they were."""
        from radeva.commands import READ, SYNC, TRIG, WRITE

        reads: list = []
        drives: dict = {}
        total = 0
        with self._seeing(dict(self.registers)) as registers:
            for c in cmds:
                if isinstance(c, WRITE):
                    if not isinstance(c.address, str) or not c.address:
                        raise InstrumentError(f"instrument address must be non-empty text, not {c.address!r}")
                    registers[c.address] = c.value
                elif isinstance(c, READ):
                    if not isinstance(c.address, str):
                        raise InstrumentError(f"instrument address must be non-empty text, not {c.address!r}")
                    base, _, kind = c.address.rpartition(".")
                    if kind not in ("IQ", "TraceIQ", "Counts"):
                        raise InstrumentError(f"the simulated instruments cannot read {c.address!r}")
                    seen = dict(registers)  # what this read sees, whatever is written after it
                    if kind != "Counts":
                        with self._seeing(seen):
                            total += self._read_cost(base, drives)
                            if kind == "TraceIQ":
                                total += 2 * self._armed(base)[2] * _trace_length(seen[f"{base}.Coefficient"])
                    reads.append(Read(c.address, kind, base, seen))
                elif not isinstance(c, (TRIG, SYNC)):
                    raise InstrumentError(f"not an instrument command: {c!r}")
            if any(read.kind == "Counts" for read in reads):
                for adc in self._armed_channels():
                    total += self._read_cost(adc, drives)
        return Walk(total, reads, drives, registers)

    def sampled_length(self, cmds) -> int:
        """The samples that executing `cmds` computes: drive steps, readout steps and shot values
        (see `plan`)."""
        return self.plan(cmds).samples

    def _evolved(self, walk: Walk) -> dict:
        """{(qubit, read time): populations} of the drives of `walk`, once it is within the bound."""
        if walk.samples > self.max_samples:
            raise SampleBoundError(
                f"these instrument commands need {walk.samples} samples (drive steps, readout steps and "
                f"shot values); the simulated lab computes at most {self.max_samples} per point "
                "(ORBEL_LAB_MAX_SAMPLES)"
            )
        return {key: self._evolve(key[0], key[1], plan) for key, plan in walk.drives.items()}

    def populations(self, cmds) -> dict:
        """{(qubit, read time): populations of levels 0, 1, 2}: what executing `cmds` draws the
        levels of each shot from, for every qubit its reads see (the drive's effect without the
        readout's noise).  Refused as executing refuses."""
        return self._evolved(self.plan(cmds))

    def execute(self, cmds) -> dict:
        """Run `cmds` in order; answer {"READ": {address: data}}.  A list that needs more samples
        than `max_samples` is refused before anything is simulated, as is one the instruments
        cannot run (see `plan`); either leaves the registers as they were."""
        walk = self.plan(cmds)
        populations = self._evolved(walk)
        out = {}
        counts_channels = []
        for read in walk.reads:
            if read.kind == "Counts":
                counts_channels.append(read.address)
                out[read.address] = None
                continue
            with self._seeing(read.registers):
                iq, _ = self._shots(read.channel, populations)
                if read.kind == "IQ":
                    out[read.address] = (iq.real.copy(), iq.imag.copy())
                else:
                    length = _trace_length(read.registers[f"{read.channel}.Coefficient"])
                    noise = self.rng.normal(0.0, IQ_NOISE, size=(2,) + (iq.shape[0], length))
                    first = iq[:, :1] if iq.shape[1] else np.zeros((iq.shape[0], 1))
                    out[read.address] = (first.real + noise[0], first.imag + noise[1])
        if counts_channels:
            with self._seeing(walk.registers):
                out.update(self._counts(counts_channels, populations))
        self.registers = walk.registers
        return {"READ": out}

    def _counts(self, addresses, populations):
        armed = self._armed_channels()
        columns = [self._shots(adc, populations)[0] for adc in armed]
        joint = np.concatenate(columns, axis=1) if columns else np.zeros((0, 0))
        outcomes = self._classify(armed, joint)
        keys, counts = np.unique(outcomes, axis=0, return_counts=True)
        table = {tuple(int(x) for x in k): int(v) for k, v in zip(keys, counts)}
        return {a: table for a in addresses}

    def _classify(self, armed, joint):
        """Levels 0/1 by each entry's own "phi" and "threshold", as the acquisition card does."""
        rules = []
        for adc in armed:
            for entry in self.registers[f"{adc}.Coefficient"]["wList"]:
                phi = entry.get("phi") or 0.0
                thr = entry.get("threshold") or 0.0
                rules.append((float(phi), float(thr)))
        out = np.zeros(joint.shape, dtype=np.int64)
        for k, (phi, thr) in enumerate(rules):
            out[:, k] = (joint[:, k] * np.exp(-1j * phi)).real > thr
        return out
