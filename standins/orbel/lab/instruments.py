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

What a command list costs grows with what it samples: every drive step, every step of a readout
window, every shot value.  Before anything is simulated the list's samples are counted, and a list
that needs more than `ORBEL_LAB_MAX_SAMPLES` (read when the lab is made) is refused with
`SampleBoundError`, so no request can grow the process beyond that.
"""

from __future__ import annotations

import bisect
import math
import os

import numpy as np

from waveforms import Waveform

from .baseband import _sum, envelope, pieces, support
from .model import IQ_NOISE, TWO_PI, ChipModel

__all__ = ["InstrumentError", "Lab", "MAX_SAMPLES", "SampleBoundError", "lab_max_samples"]

DRIVE_STEP = 5e-10      # s, grid of the drive envelopes
READ_STEP = 4e-9        # s, grid of the readout tone over the capture window

# Samples one command list may need.  A drive step costs about a kilobyte on its way through the
# step propagators, so this keeps a point near a quarter of a gigabyte and a few seconds; every
# tool's default point needs a few thousand.
MAX_SAMPLES = 1 << 18


class InstrumentError(RuntimeError):
    """A command the simulated instruments cannot execute."""


class SampleBoundError(InstrumentError):
    """A command list needs more samples than the lab computes for one point."""


def lab_max_samples() -> int:
    """The most samples one command list may need (`ORBEL_LAB_MAX_SAMPLES`, default `MAX_SAMPLES`)."""
    text = os.environ.get("ORBEL_LAB_MAX_SAMPLES", "").strip()
    if not text:
        return MAX_SAMPLES
    try:
        value = int(text)
    except ValueError:
        raise ValueError(f"ORBEL_LAB_MAX_SAMPLES must be a whole number, not {text!r}") from None
    if value < 1:
        raise ValueError(f"ORBEL_LAB_MAX_SAMPLES must be at least 1, not {value}")
    return value


def _intervals(w_list):
    """Disjoint sorted (start, stop) spans where any waveform of `w_list` is not zero."""
    spans = []
    for w in w_list:
        if w is None:
            continue
        bounds, seq = w._pieces()
        lo = -math.inf
        for hi, expr in zip(bounds, seq):
            if expr.terms:
                if not (math.isfinite(lo) and math.isfinite(hi)):
                    raise InstrumentError(f"a waveform plays for ever: {str(w)[:80]}")
                spans.append([lo, hi])
            lo = hi
    spans.sort()
    merged = []
    for a, b in spans:
        if merged and a <= merged[-1][1] + 1e-12:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return merged


def _silent(w, a, b):
    """Whether the waveform `w` is zero over a..b (a flux line idle while the drive plays)."""
    bounds, seq = w._pieces()
    lo, hi = np.searchsorted(bounds, [a, b], side="right")
    return all(not e.terms for e in seq[lo:hi + 1])


def _chunks(t, waves, a, b):
    """[(i0, i1)]: the steps of the grid `t` (over a..b) cut where a piece of `waves` ends."""
    cuts = set()
    for w in waves:
        if w is not None:
            bounds = w._pieces()[0]
            lo, hi = np.searchsorted(bounds, [a, b], side="right")
            cuts.update(bounds[lo:hi])
    edges = [0] + [int(i) for i in np.searchsorted(t, sorted(cuts), side="left")] + [len(t)]
    return [(i0, i1) for i0, i1 in zip(edges, edges[1:]) if i1 > i0]


def _lower(n=3):
    a = np.zeros((n, n))
    for k in range(1, n):
        a[k - 1, k] = np.sqrt(k)
    return a


_A = _lower()


def _phase_of(values, size):
    """A phase g (|g| = 1) that turns with the array: g(c v) = (c / |c|) g(v).  The sum weighted by
    the magnitudes, which ties between equal samples cannot move; the largest sample when that
    sum vanishes."""
    total = complex(np.dot(values, size))
    if abs(total) <= 1e-9 * float(np.dot(size, size)):
        total = complex(values[int(np.argmax(size))])
    return total / abs(total)


_PROPAGATORS: dict = {}
_PROPAGATORS_KEPT = 512  # stretches remembered at most (each key holds its envelope)
# Envelopes are compared relative to their largest sample, to this many binary digits.
_ENVELOPE_BITS = 2.0**40


def _held(x: float) -> float:
    """`x` (> 0) to 40 significant binary digits: the strength a remembered drive is keyed by."""
    m, e = math.frexp(x)
    return math.ldexp(round(m * 2**40), e - 40)


def _propagator(E, detuning_hz, alpha_hz, rabi_per_amp, dt):
    """`_step_product`, remembered: a pulse that every sweep point plays alike at the same
    flux is integrated once.

    A drive that differs only by one phase, E' = g E with |g| = 1, is the same drive in a frame
    turned by g: H(g E) = D H(E) D^dagger with D = diag(1, g*, g*^2), and so is the product of
    its steps.  A pulse played later, or after a virtual Z, is remembered by its envelope with
    the phase of its largest sample taken out."""
    E = np.ascontiguousarray(E, dtype=complex)
    detuning_hz = np.ascontiguousarray(detuning_hz, dtype=float)
    g = 1.0 + 0j
    size = np.abs(E)
    top = float(size.max()) if len(E) else 0.0
    if top > 0.0:
        g = _phase_of(E, size)
    if top > 0.0:
        top = _held(top)
        shape = np.round((E * g.conjugate()).view(float) * (_ENVELOPE_BITS / top))
        # integrated from what the key holds, so that what is remembered never depends on which
        # of the drives alike came first
        unit = (shape * (top / _ENVELOPE_BITS)).view(complex)
        key = (shape.tobytes(), top, detuning_hz.tobytes(), float(alpha_hz),
               float(rabi_per_amp), float(dt))
    else:
        unit = E
        key = (len(E), detuning_hz.tobytes(), float(alpha_hz), float(rabi_per_amp), float(dt))
    U = _PROPAGATORS.get(key)
    if U is None:
        U = _step_product(unit, detuning_hz, alpha_hz, rabi_per_amp, dt)
        U.flags.writeable = False
        if len(_PROPAGATORS) >= _PROPAGATORS_KEPT:
            _PROPAGATORS.clear()
        _PROPAGATORS[key] = U
    return _turned(U, g)


def _turned(U, g):
    """D U D^dagger, D = diag(1, g*, g*^2): the steps of a drive turned by the phase g."""
    if g == 1.0:
        return U
    d = (1.0, g.conjugate(), g.conjugate() ** 2)
    return U * np.array([[x * y.conjugate() for y in d] for x in d])


def _tone_propagator(amplitudes, rows, rows_key, detuning_hz, alpha_hz, rabi_per_amp, dt):
    """`_propagator` of the drive `amplitudes @ rows` (one piece, see `baseband.pieces`), keyed
    by the rows and the few tone amplitudes with their phase taken out instead of by the samples;
    None for a silent piece."""
    tones = amplitudes.tolist()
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
    scale = _ENVELOPE_BITS / top
    shape = tuple([(round((x * gc).real * scale), round((x * gc).imag * scale)) for x in tones])
    detuning_hz = np.ascontiguousarray(detuning_hz, dtype=float)
    key = ("tones", rows_key, shape, top, detuning_hz.tobytes(), float(alpha_hz),
           float(rabi_per_amp), float(dt))
    U = _PROPAGATORS.get(key)
    if U is None:
        # from the amplitudes the key holds: the same for every drive alike, whichever came first
        held = np.array([complex(re, im) for re, im in shape]) / scale
        U = _step_product(held @ rows, detuning_hz, alpha_hz, rabi_per_amp, dt)
        U.flags.writeable = False
        if len(_PROPAGATORS) >= _PROPAGATORS_KEPT:
            _PROPAGATORS.clear()
        _PROPAGATORS[key] = U
    return _turned(U, g)


def _span_propagator(parts, E, detuning, t, waves, a, b, alpha_hz, rabi_per_amp, dt):
    """The product of the step propagators over one stretch of drive, piece by piece: a train
    of like pulses is integrated once per pulse shape, strength and detuning.  Pieces of the I
    and Q waveforms over one interval come from `baseband.pieces`; where the two waveforms' pieces
    do not line up, the steps are cut at every bound of either and keyed by their samples."""
    tiles = sorted((i0, i1, c, rows, key) for i0, i1, c, rows, key in parts)
    lined_up = all(x[0] >= y[1] for x, y in zip(tiles[1:], tiles))
    chunks = []
    if lined_up:
        pos = 0
        for i0, i1, c, rows, key in tiles:
            if i0 > pos:
                chunks.append((pos, i0, None))
            chunks.append((i0, i1, (c, rows, key)))
            pos = i1
        if pos < len(E):
            chunks.append((pos, len(E), None))
    else:
        chunks = [(i0, i1, None) for i0, i1 in _chunks(t, waves, a, b)]
    U = None
    for i0, i1, tone in chunks:
        step = None
        if tone is not None:
            step = _tone_propagator(*tone, detuning[i0:i1], alpha_hz, rabi_per_amp, dt)
        if step is None:
            step = _propagator(E[i0:i1], detuning[i0:i1], alpha_hz, rabi_per_amp, dt)
        U = step if U is None else step @ U
    return U


def _step_product(E, detuning_hz, alpha_hz, rabi_per_amp, dt):
    """The product of the step propagators exp(-i H_k dt) of a three-level transmon in the frame
    of its own frequency: H = 2 pi (delta n + alpha n(n-1)/2) + (k/2)(E a + E* a^dagger)."""
    n = len(E)
    H = np.zeros((n, 3, 3), dtype=complex)
    levels = np.arange(3)
    diag = TWO_PI * (np.outer(detuning_hz, levels) + alpha_hz * levels * (levels - 1) / 2.0)
    H[:, levels, levels] = diag
    half = 0.5 * rabi_per_amp * E
    H += half[:, None, None] * _A[None] + np.conj(half)[:, None, None] * _A.T[None]
    w, v = np.linalg.eigh(H)
    U = (v * np.exp(-1j * w * dt)[:, None, :]) @ np.conj(np.swapaxes(v, 1, 2))
    while len(U) > 1:
        if len(U) % 2:
            U = np.concatenate([U, np.eye(3)[None]], axis=0)
        U = U[1::2] @ U[0::2]
    return U[0]


def _decay(rho, tau, t1, t2):
    if tau <= 0:
        return rho
    g = 1.0 / t1
    e1, e2 = np.exp(-g * tau), np.exp(-2 * g * tau)
    p = np.real(np.diag(rho)).copy()
    p2 = p[2] * e2
    p1 = p[1] * e1 + 2.0 * p[2] * (e1 - e2)
    out = rho.copy()
    d = np.exp(-tau / t2)
    out[0, 1] *= d
    out[1, 0] *= d
    out[1, 2] *= d * e1
    out[2, 1] *= d * e1
    out[0, 2] *= d * d
    out[2, 0] *= d * d
    out[2, 2], out[1, 1], out[0, 0] = p2, p1, max(0.0, 1.0 - p1 - p2)
    return out


def _steps(length, step) -> int:
    """The steps of `step` that cover `length` (at least one); lengths beyond any bound saturate."""
    count = length / step
    return max(1, math.ceil(count)) if count < 2.0**62 else 1 << 62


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
        self._memo: dict = {}
        self._spans: dict = {}  # (qubit, read time) -> its drive spans, as the count found them
        self.max_samples = lab_max_samples() if max_samples is None else max_samples

    # -- registers -------------------------------------------------------------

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

    def _bias_at(self, q, times):
        """`_bias` at every time of the ascending array `times`."""
        steps = self.registers.get(f"{q}.Z.BiasSteps")
        if not steps:
            return np.full(times.shape, self._bias(q))
        when = [float(w) for w, _ in steps]
        if len(times) and all(x <= y for x, y in zip(when, when[1:])):
            # a stretch within one step (the common case) holds one bias
            first = bisect.bisect_right(when, float(times[0]) + 1e-15)
            if first == bisect.bisect_right(when, float(times[-1]) + 1e-15):
                return np.full(times.shape, float(steps[max(first - 1, 0)][1]))
        when = np.array(when)
        value = np.array([v for _, v in steps], dtype=float)
        index = np.searchsorted(when, times + 1e-15, side="right") - 1
        return value[np.clip(index, 0, None)]

    def _free_phase(self, q, a, b, f_frame):
        """Phase (rad) that qubit `q` gathers against the frame `f_frame` from `a` to `b` at its
        DC bias steps."""
        steps = self.registers.get(f"{q}.Z.BiasSteps")
        qubit = self.model.qubits[q]
        if not steps:
            return 2 * np.pi * (float(qubit.freq(self._bias(q))) - f_frame) * (b - a)
        cuts = sorted({a, b} | {w for w, _ in steps if a < w < b})
        return sum(2 * np.pi * (float(qubit.freq(self._bias(q, lo))) - f_frame) * (hi - lo)
                   for lo, hi in zip(cuts, cuts[1:]))

    # -- qubits ------------------------------------------------------------------

    def _populations(self, q, t_read):
        """Populations of levels 0, 1, 2 of qubit `q` at time `t_read`."""
        key = (q, t_read)
        if key not in self._memo:
            self._memo[key] = self._evolve(q, t_read)
        return self._memo[key]

    def _drive_spans(self, q, t_read):
        """(I, Q, [(start, stop, steps)]): the drive waveforms of qubit `q` and the stretches before
        `t_read` where they play, each with the number of drive steps it is integrated in."""
        I = self._wave(f"{q}.waveform.RF.I")
        Q = self._wave(f"{q}.waveform.RF.Q")
        spans = []
        for a, b in _intervals([I, Q]):
            if a < t_read:
                b = min(b, t_read)
                spans.append((a, b, _steps(b - a, DRIVE_STEP)))
        return I, Q, spans

    def _evolve(self, q, t_read):
        qubit = self.model.qubits[q]
        # the count before the run found them at the same read, from the same registers
        found = self._spans.pop((q, t_read), None)
        I, Q, spans = self._drive_spans(q, t_read) if found is None else found
        Z = self._wave(f"{q}.waveform.Z")
        rho = np.zeros((3, 3), dtype=complex)
        rho[0, 0] = 1.0
        if not spans:
            return np.array([1.0, 0.0, 0.0])
        lo = self._lo(q)
        # the frame turns at the qubit's frequency at the first pulse; pulses at other biases
        # see the difference as detuning, and the gaps between them turn the phase
        f_ref = float(qubit.freq(self._bias(q, spans[0][0])))
        now = spans[0][0]
        levels = np.arange(3)
        for a, b, n in spans:
            rho = _decay(rho, a - now, qubit.t1, qubit.t2)
            phi = self._free_phase(q, now, a, f_ref)
            if phi:
                turn = np.exp(-1j * phi * levels)
                rho = turn[:, None] * rho * np.conj(turn)[None, :]
            dt = (b - a) / n
            t = a + (np.arange(n) + 0.5) * dt
            parts = pieces([(I, 1.0), (Q, 1j)], f_ref - lo, t)
            E = _sum(parts, t)
            dc = self._bias_at(q, t)
            flux = dc + Z(t) if Z is not None and not _silent(Z, a, b) else dc
            detuning = np.broadcast_to(qubit.freq(flux) - f_ref, (n,))
            U = _span_propagator(parts, E, detuning, t, [I, Q], a, b, qubit.alpha, qubit.rabi_per_amp, dt)
            rho = U @ rho @ np.conj(U.T)
            rho = _decay(rho, b - a, qubit.t1, qubit.t2) if b - a > 1e-7 else rho
            now = b
        rho = _decay(rho, t_read - now, qubit.t1, qubit.t2)
        p = np.clip(np.real(np.diag(rho)), 0.0, None)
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

    def _shots(self, adc):
        """(mapped IQ values shots x entries, levels shots x entries) of one acquisition channel."""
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
                p = self._populations(name, t0)
                state[:, j] = _draw(self.rng, p, shots)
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

    def sampled_length(self, cmds) -> int:
        """The samples that executing `cmds` computes: drive steps, readout steps and shot values.
        Counted up to the first command the instruments refuse (executing the list says why); the
        registers are left as they were."""
        from radeva.commands import READ, WRITE

        kept, self.registers = self.registers, dict(self.registers)
        total = 0
        self._spans = {}  # a qubit's drive is integrated once per read time

        def read(adc):
            line, shots, _, n, entries = self._windows(adc)
            names = self.model.lines[line]
            count = 0
            for _, t0 in entries:
                count += n + shots * (len(names) + 1)
                for name in names:
                    if (name, t0) not in self._spans:
                        found = self._spans[(name, t0)] = self._drive_spans(name, t0)
                        count += sum(steps for _, _, steps in found[2])
            return count

        counted = False
        try:
            for c in cmds:
                if isinstance(c, WRITE):
                    if not isinstance(c.address, str) or not c.address:
                        break
                    self.registers[c.address] = c.value
                elif isinstance(c, READ):
                    base, _, kind = c.address.rpartition(".")
                    if kind in ("IQ", "TraceIQ"):
                        total += read(base)
                        if kind == "TraceIQ":
                            total += 2 * self._armed(base)[2] * _trace_length(self.registers[f"{base}.Coefficient"])
                    elif kind == "Counts":
                        counted = True
                    else:
                        break
            if counted:
                for adc in self._armed_channels():
                    total += read(adc)
        except Exception:  # noqa: BLE001 - executing the list meets it again and says what it is
            pass
        finally:
            self.registers = kept
        return total

    def execute(self, cmds) -> dict:
        """Run `cmds` in order; answer {"READ": {address: data}}.  A list that needs more samples
        than `max_samples` is refused before anything is simulated."""
        from radeva.commands import READ, SYNC, TRIG, WRITE

        cmds = cmds if isinstance(cmds, (list, tuple)) else list(cmds)
        need = self.sampled_length(cmds)
        if need > self.max_samples:
            raise SampleBoundError(
                f"these instrument commands need {need} samples (drive steps, readout steps and shot "
                f"values); the simulated lab computes at most {self.max_samples} per point "
                "(ORBEL_LAB_MAX_SAMPLES)"
            )
        out = {}
        counts_channels = []
        self._memo = {}
        for c in cmds:
            if isinstance(c, WRITE):
                if not isinstance(c.address, str) or not c.address:
                    raise InstrumentError(f"instrument address must be non-empty text, not {c.address!r}")
                self.registers[c.address] = c.value
            elif isinstance(c, READ):
                base, _, kind = c.address.rpartition(".")
                if kind == "IQ":
                    iq, _ = self._shots(base)
                    out[c.address] = (iq.real.copy(), iq.imag.copy())
                elif kind == "TraceIQ":
                    iq, _ = self._shots(base)
                    length = _trace_length(self.registers[f"{base}.Coefficient"])
                    noise = self.rng.normal(0.0, IQ_NOISE, size=(2,) + (iq.shape[0], length))
                    first = iq[:, :1] if iq.shape[1] else np.zeros((iq.shape[0], 1))
                    out[c.address] = (first.real + noise[0], first.imag + noise[1])
                elif kind == "Counts":
                    counts_channels.append(c.address)
                    out[c.address] = None
                else:
                    raise InstrumentError(f"the simulated instruments cannot read {c.address!r}")
            elif isinstance(c, (TRIG, SYNC)):
                continue
            else:
                raise InstrumentError(f"not an instrument command: {c!r}")
        if counts_channels:
            out.update(self._counts(counts_channels))
        return {"READ": out}

    def _counts(self, addresses):
        armed = self._armed_channels()
        columns = [self._shots(adc)[0] for adc in armed]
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
