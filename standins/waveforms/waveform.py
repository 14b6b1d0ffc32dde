"""Waveforms as piecewise functions of time.

A `Waveform` is a piecewise function: `bounds` is a strictly increasing tuple of
times whose last entry is +inf, and `seq` holds one piece per interval; piece i
covers [bounds[i-1], bounds[i]) (the first piece starts at -inf). Each piece is
an `Expr` (a sum of products of shifted cosines and sines), so sums, products,
scaling and time shifts stay exact and two waveforms built the same way compare
equal. Waveforms are immutable apart from `bounds` (assignable, for rounding)
and the sampling window `start`, `stop`, `sample_rate`.

Every waveform has a text form that `waveforms.waveform_parser.wave_eval` reads
back as an equal waveform: the expression it was built from
("square(1e-06) >> 5e-07"), or, where there is none (after `bounds` was changed,
or for stacks), a canonical sum of windowed pieces.
"""

from __future__ import annotations

import math
from numbers import Real

import numpy as np

from ._terms import ONE, ZERO, Expr, join_sum, num_text

pi = math.pi
inf = math.inf

# precedence of the text forms, as in Python: shifts bind loosest
_SHIFT, _SUM, _PROD, _UNARY, _ATOM = 1, 2, 3, 4, 5
# construction texts longer than this are dropped in favour of the canonical form,
# so that long chains of operations stay linear in cost
MAX_TEXT = 4096
MAX_TEXT_DEPTH = 64
_WINDOW_ATTRS = ("start", "stop", "sample_rate")


def _is_real(x) -> bool:
    t = type(x)
    if t is float or t is int:
        return True
    return isinstance(x, Real) and t is not bool and not isinstance(x, bool)


def _real(name: str, x, *, nonnegative: bool = False, finite: bool = True) -> float:
    if type(x) is float and finite and not nonnegative and x - x == 0.0:
        return x  # a finite float: the common case
    if not _is_real(x):
        raise TypeError(f"{name} must be a real number, not {type(x).__name__}")
    v = float(x)
    if math.isnan(v) or (finite and math.isinf(v)):
        raise ValueError(f"{name} must be a finite number, not {v!r}")
    if nonnegative and v < 0:
        raise ValueError(f"{name} must not be negative, not {v!r}")
    return v


def _normalise(bounds, seq) -> tuple[tuple, tuple]:
    """Drop empty intervals and merge neighbouring pieces that are equal."""
    nb: list[float] = []
    ns: list[Expr] = []
    prev = -inf
    for b, e in zip(bounds, seq):
        if b <= prev:
            continue
        if ns and (ns[-1] is e or ns[-1].terms == e.terms):
            nb[-1] = b
        else:
            nb.append(b)
            ns.append(e)
        prev = b
    return tuple(nb), tuple(ns)


def _as_expr(x) -> Expr:
    if isinstance(x, Expr):
        return x
    return Expr.const(_real("a piece", x))


def _check_bounds(bounds, n: int | None = None) -> tuple:
    try:
        values = [float(b) for b in bounds]
    except TypeError:
        raise TypeError("bounds must be a sequence of numbers") from None
    if not values or values[-1] != inf:
        raise ValueError("the last bound must be +inf")
    if any(math.isnan(v) for v in values):
        raise ValueError("bounds must not be NaN")
    if any(b > a for a, b in zip(values[1:], values)):
        raise ValueError("bounds must not decrease")
    if n is not None and len(values) != n:
        raise ValueError(f"{len(values)} bounds given for {n} pieces")
    return tuple(values)


def _merge(a: tuple, b: tuple, op) -> tuple[tuple, tuple]:
    """Combine two piecewise functions interval by interval."""
    (ab, aseq), (bb, bseq) = a, b
    # one side the same everywhere (a number, a carrier): the other side's intervals stay
    if len(bseq) == 1:
        only = bseq[0]
        return _normalise(ab, [op(x, only) for x in aseq])
    if len(aseq) == 1:
        only = aseq[0]
        return _normalise(bb, [op(only, y) for y in bseq])
    bounds, seq = [], []
    i = j = 0
    while True:
        x, y = ab[i], bb[j]
        edge = x if x < y else y
        bounds.append(edge)
        seq.append(op(aseq[i], bseq[j]))
        if edge == inf:
            break
        if x == edge:
            i += 1
        if y == edge:
            j += 1
    return _normalise(bounds, seq)


def _sum_parts(parts: list) -> tuple[tuple, tuple]:
    """The sum of many piecewise functions in one sweep over their bounds.

    Pulses are short and far apart, so at any time only a few parts are non-zero: the sweep adds
    up only those, in part order (so like terms are combined in the same order as adding the
    parts one after another)."""
    if not parts:
        return (inf,), (ZERO,)
    current = [0] * len(parts)
    active = {i for i, (_, seq) in enumerate(parts) if not seq[0].is_zero}
    events = sorted((b, i, k + 1) for i, (bounds, _) in enumerate(parts) for k, b in enumerate(bounds[:-1]))

    def total():
        if not active:
            return ZERO
        if len(active) == 1:
            (i,) = active
            return parts[i][1][current[i]]
        return Expr([t for i in sorted(active) for t in parts[i][1][current[i]].terms])

    bounds, seq = [], []
    n = len(events)
    k = 0
    while k < n:
        edge = events[k][0]
        bounds.append(edge)
        seq.append(total())
        while k < n and events[k][0] == edge:
            _, i, piece = events[k]
            current[i] = piece
            if parts[i][1][piece].is_zero:
                active.discard(i)
            else:
                active.add(i)
            k += 1
    bounds.append(inf)
    seq.append(total())
    return _normalise(bounds, seq)


def _wrap(text: str, prec: int, need: int, right: bool) -> str:
    if prec < need or (right and prec == need):
        return f"({text})"
    return text


class Waveform:
    """A waveform: piecewise smooth function of time (seconds)."""

    # numpy scalars and arrays defer to our operators instead of broadcasting
    __array_ufunc__ = None

    def __init__(self, bounds=(inf,), seq=(0.0,)):
        seq = tuple(_as_expr(e) for e in seq)
        bounds = _check_bounds(bounds, len(seq))
        self._bounds, self._seq = _normalise(bounds, seq)
        self._text: str | None = None
        self._prec = _SUM
        self._depth = 1
        self.start = None
        self.stop = None
        self.sample_rate = None

    @classmethod
    def _make(cls, pieces, text=None, prec=_ATOM, sources=(), depth=1) -> Waveform:
        w = Waveform.__new__(Waveform)
        w._bounds, w._seq = pieces
        keep = text is not None and len(text) <= MAX_TEXT and depth <= MAX_TEXT_DEPTH
        w._text = text if keep else None
        w._prec = prec if keep else _SUM
        w._depth = depth if keep else 1
        w.start = w.stop = w.sample_rate = None
        for s in sources:
            if (getattr(s, "start", None) is not None or getattr(s, "stop", None) is not None
                    or getattr(s, "sample_rate", None) is not None):
                break
        else:
            return w
        for attr in _WINDOW_ATTRS:
            for s in sources:
                value = getattr(s, attr, None)
                if value is not None:
                    setattr(w, attr, value)
                    break
        return w

    # -- the pieces ---------------------------------------------------------
    def _pieces(self) -> tuple[tuple, tuple]:
        return self._bounds, self._seq

    @property
    def bounds(self) -> tuple:
        return self._bounds

    @bounds.setter
    def bounds(self, value):
        new = _check_bounds(value, len(self._seq))
        if new != self._bounds:
            self._bounds, self._seq = _normalise(new, self._seq)
            self._text = None
            self._prec = _SUM
            self._depth = 1

    @property
    def seq(self) -> tuple:
        return self._seq

    def simplify(self) -> Waveform:
        """An equivalent waveform with the fewest pieces (a plain waveform already is one)."""
        return self

    # -- text -----------------------------------------------------------------
    def _operand(self) -> tuple[str | None, int, int]:
        return self._text, self._prec, self._depth

    def canonical(self) -> str:
        """Text made from the pieces alone: a sum of windowed pieces."""
        bounds, seq = self._pieces()
        if len(seq) == 1:
            e = seq[0]
            c = e.constant
            if c == 0.0:
                return "zero()"
            if c is not None:
                return f"const({num_text(c)})"
            return e.text()
        parts = []
        lo = -inf
        for hi, e in zip(bounds, seq):
            if not e.is_zero:
                body = e.text()
                if len(e.terms) > 1:
                    body = f"({body})"
                parts.append(f"{body} * window({num_text(lo)}, {num_text(hi)})")
            lo = hi
        return join_sum(parts) if parts else "zero()"

    def __str__(self) -> str:
        return self._text if self._text is not None else self.canonical()

    def __repr__(self) -> str:
        return f"wave_eval({str(self)!r})"

    # -- identity -----------------------------------------------------------
    def __eq__(self, other) -> bool:
        if not isinstance(other, Waveform):
            return NotImplemented
        return self._pieces() == other._pieces()

    def __hash__(self) -> int:
        return hash(self._pieces())

    # -- algebra ------------------------------------------------------------
    def _binary(self, other, op, symbol: str, prec: int, reflected: bool = False):
        if isinstance(other, Waveform):
            o_pieces, (o_text, o_prec, o_depth) = other._pieces(), other._operand()
            sources = (other, self) if reflected else (self, other)
        elif _is_real(other):
            v = _real("a number in a waveform expression", other)
            o_pieces = ((inf,), (Expr._normalised((((), v),)) if v != 0.0 else ZERO,))
            o_text, o_prec, o_depth = num_text(other), (_UNARY if v < 0 else _ATOM), 1
            sources = (self,)
        else:
            return NotImplemented
        s_text, s_prec, s_depth = self._operand()
        if reflected:
            pieces = _merge(o_pieces, self._pieces(), op)
            lt, lp, rt, rp = o_text, o_prec, s_text, s_prec
        else:
            pieces = _merge(self._pieces(), o_pieces, op)
            lt, lp, rt, rp = s_text, s_prec, o_text, o_prec
        text = None
        if lt is not None and rt is not None:
            text = f"{_wrap(lt, lp, prec, False)} {symbol} {_wrap(rt, rp, prec, True)}"
        return Waveform._make(pieces, text, prec, sources, max(s_depth, o_depth) + 1)

    def __add__(self, other):
        return self._binary(other, Expr.__add__, "+", _SUM)

    def __radd__(self, other):
        return self._binary(other, Expr.__add__, "+", _SUM, reflected=True)

    def __sub__(self, other):
        return self._binary(other, Expr.__sub__, "-", _SUM)

    def __rsub__(self, other):
        return self._binary(other, Expr.__sub__, "-", _SUM, reflected=True)

    def __mul__(self, other):
        return self._binary(other, Expr.__mul__, "*", _PROD)

    def __rmul__(self, other):
        return self._binary(other, Expr.__mul__, "*", _PROD, reflected=True)

    def __truediv__(self, other):
        if not _is_real(other):
            return NotImplemented
        v = _real("a divisor", other)
        if v == 0:
            raise ZeroDivisionError("waveform divided by zero")
        bounds, seq = self._pieces()
        text, prec, depth = self._operand()
        if text is not None:
            text = f"{_wrap(text, prec, _PROD, False)} / {_wrap(num_text(other), _UNARY if v < 0 else _ATOM, _PROD, True)}"
        pieces = _normalise(bounds, tuple(Expr((f, c / v) for f, c in e.terms) for e in seq))
        return Waveform._make(pieces, text, _PROD, (self,), depth + 1)

    def __neg__(self):
        bounds, seq = self._pieces()
        text, prec, depth = self._operand()
        if text is not None:
            text = "-" + _wrap(text, prec, _UNARY, False)
        return Waveform._make((bounds, tuple(-e for e in seq)), text, _UNARY, (self,), depth + 1)

    def __pos__(self):
        return self

    def _shifted(self, dt, symbol: str):
        if not _is_real(dt):
            return NotImplemented
        v = _real("a time shift", dt)
        if symbol == "<<":
            v = -v
        bounds, seq = self._pieces()
        text, prec, depth = self._operand()
        if text is not None:
            text = f"{_wrap(text, prec, _SHIFT, False)} {symbol} {num_text(dt)}"
        isfinite = math.isfinite
        moved = tuple([b + v if isfinite(b) else b for b in bounds])
        for b, old in zip(moved, bounds):
            if not isfinite(b) and isfinite(old):
                raise OverflowError("waveform time shift out of range")
        pieces = (moved, tuple([e.shift(v) for e in seq]))
        return Waveform._make(pieces, text, _SHIFT, (self,), depth + 1)

    def __rshift__(self, dt):
        """The waveform moved later by `dt` seconds."""
        return self._shifted(dt, ">>")

    def __lshift__(self, dt):
        """The waveform moved earlier by `dt` seconds."""
        return self._shifted(dt, "<<")

    def derivative(self) -> Waveform:
        """The time derivative, piece by piece (the jumps between pieces are left out)."""
        bounds, seq = self._pieces()
        pieces = _normalise(bounds, tuple(e.derivative() for e in seq))
        return Waveform._make(pieces, None, _SUM, (self,))

    # -- values ---------------------------------------------------------------
    def __call__(self, t):
        """Values at time(s) `t`: a float for a number, an array for an array."""
        scalar = np.ndim(t) == 0
        t = np.asarray(t, dtype=float)
        bounds, seq = self._pieces()
        flat = t.reshape(-1)
        idx = np.minimum(np.searchsorted(np.asarray(bounds), flat, side="right"), len(seq) - 1)
        out = np.zeros(flat.shape, dtype=float)
        for i in np.unique(idx):
            mask = idx == i
            out[mask] = seq[i](flat[mask])
        out = out.reshape(t.shape)
        return float(out) if scalar else out

    def sample(self, sample_rate=None, start=None, stop=None) -> np.ndarray:
        """Samples at start + k / sample_rate for every such time before stop.

        Arguments left out are taken from the waveform's own `sample_rate`,
        `start` and `stop`."""
        rate = self.sample_rate if sample_rate is None else sample_rate
        start = self.start if start is None else start
        stop = self.stop if stop is None else stop
        if rate is None or start is None or stop is None:
            raise ValueError("sampling needs start, stop and sample_rate")
        rate = _real("sample_rate", rate)
        start = _real("start", start)
        stop = _real("stop", stop)
        if rate <= 0:
            raise ValueError("sample_rate must be positive")
        n = int(round((stop - start) * rate))
        if n < 0:
            raise ValueError("stop lies before start")
        return self(start + np.arange(n) / rate)


class WaveVStack(Waveform):
    """A lazy sum of waveform parts, kept apart until `simplify()` adds them up.

    `wlist` is a list of (bounds, seq) pairs, each describing one part as a plain
    waveform does; it may be read and assigned. Adding a waveform to a stack
    gives a longer stack."""

    def __init__(self, wlist=()):
        self._sum = None
        self.wlist = [(w.bounds, w.seq) if isinstance(w, Waveform) else tuple(w) for w in wlist]
        self._text = None
        self._prec = _SUM
        self._depth = 1
        self.start = None
        self.stop = None
        self.sample_rate = None

    def simplify(self) -> Waveform:
        wlist = self.wlist
        made = self.__dict__.get("_sum")
        if made is not None and made[0] is wlist and len(made[1]) == len(wlist) and all(
                a is b for a, b in zip(made[1], wlist)):
            return Waveform._make(made[2], None, _SUM, (self,))
        parts = []
        for bounds, seq in wlist:
            seq = tuple(_as_expr(e) for e in seq)
            parts.append(_normalise(_check_bounds(bounds, len(seq)), seq))
        pieces = _sum_parts(parts)
        # the sum is remembered while the parts stay the very same immutable ones (an assigned
        # or extended `wlist`, or parts holding lists, are added up afresh)
        if type(wlist) is list and all(type(b) is tuple and type(q) is tuple for b, q in wlist):
            self._sum = (wlist, tuple(wlist), pieces)
        return Waveform._make(pieces, None, _SUM, (self,))

    def _pieces(self):
        return self.simplify()._pieces()

    @property
    def bounds(self) -> tuple:
        return self._pieces()[0]

    @property
    def seq(self) -> tuple:
        return self._pieces()[1]

    def _parts(self, other) -> list | None:
        if isinstance(other, WaveVStack):
            return list(other.wlist)
        if isinstance(other, Waveform):
            return [other._pieces()]
        if _is_real(other):
            return [((inf,), (Expr.const(_real("a number in a waveform expression", other)),))]
        return None

    def __add__(self, other):
        parts = self._parts(other)
        if parts is None:
            return NotImplemented
        out = WaveVStack(self.wlist + parts)
        for attr in _WINDOW_ATTRS:
            setattr(out, attr, getattr(self, attr) if getattr(self, attr) is not None else getattr(other, attr, None))
        return out

    def __radd__(self, other):
        parts = self._parts(other)
        if parts is None:
            return NotImplemented
        out = WaveVStack(parts + self.wlist)
        for attr in _WINDOW_ATTRS:
            setattr(out, attr, getattr(other, attr, None) if getattr(other, attr, None) is not None else getattr(self, attr))
        return out


# -- shapes -------------------------------------------------------------------
def _remembered(builder):
    """`builder` (a shape of plain numbers) made once per argument list: the pieces and text of a
    call are kept, and every call answers a waveform of its own with them.  Arguments are told
    apart by type and by their text too (1, 1.0, 0.0 and -0.0 write differently)."""
    memo: dict = {}

    def shape(*args, **kwargs):
        try:
            key = (tuple([(type(a), a, repr(a)) for a in args]),
                   tuple(sorted([(k, type(v), v, repr(v)) for k, v in kwargs.items()])))
            got = memo.get(key)
        except TypeError:  # an argument that is not a plain value
            return builder(*args, **kwargs)
        if got is None:
            w = builder(*args, **kwargs)
            if type(w) is not Waveform or w.start is not None or w.stop is not None or w.sample_rate is not None:
                return w
            if len(memo) >= 4096:
                memo.clear()
            got = memo[key] = (w._bounds, w._seq, w._text, w._prec, w._depth)
        w = Waveform.__new__(Waveform)
        w._bounds, w._seq, w._text, w._prec, w._depth = got
        w.start = w.stop = w.sample_rate = None
        return w

    shape.__name__ = builder.__name__
    shape.__qualname__ = builder.__qualname__
    shape.__doc__ = builder.__doc__
    shape.__wrapped__ = builder
    return shape


def _const_waveform(value: float, text: str) -> Waveform:
    return Waveform._make(((inf,), (Expr.const(value),)), text)


def zero() -> Waveform:
    """The waveform that is 0 at every time."""
    return Waveform._make(((inf,), (ZERO,)), "zero()")


def one() -> Waveform:
    """The waveform that is 1 at every time."""
    return Waveform._make(((inf,), (ONE,)), "one()")


@_remembered
def const(value) -> Waveform:
    """The waveform that is `value` at every time."""
    return _const_waveform(_real("value", value), f"const({num_text(value)})")


@_remembered
def window(start, stop) -> Waveform:
    """1 on [start, stop), 0 elsewhere; either end may be infinite."""
    a = _real("start", start, finite=False)
    b = _real("stop", stop, finite=False)
    if not a < b:
        raise ValueError("window needs start < stop")
    pieces = _normalise((a, b, inf), (ZERO, ONE, ZERO))
    return Waveform._make(pieces, f"window({num_text(start)}, {num_text(stop)})")


def _ramp(edge: float) -> Expr:
    """Raised-cosine rise from 0 at -edge/2 to 1 at +edge/2."""
    return Expr.const(0.5) + Expr.factor("cos", (pi / edge,), edge / 2, 0.5)


def _step_pieces(edge: float) -> tuple:
    if edge == 0:
        return (0.0, inf), (ZERO, ONE)
    return _normalise((-edge / 2, edge / 2, inf), (ZERO, _ramp(edge), ONE))


@_remembered
def step(edge) -> Waveform:
    """Step from 0 to 1 at time 0; the rise (a raised cosine) takes `edge` seconds,
    centred on 0. With edge 0 the value at 0 itself is 1."""
    e = _real("edge", edge, nonnegative=True)
    return Waveform._make(_step_pieces(e), f"step({num_text(edge)})")


@_remembered
def square(width, edge=0) -> Waveform:
    """Rectangle of height 1 and `width` seconds centred on 0.

    With an `edge`, each side is a raised-cosine ramp of `edge` seconds centred
    on +-width/2 (so the half-height width, and the area, stay `width`)."""
    w = _real("width", width, nonnegative=True)
    e = _real("edge", edge, nonnegative=True)
    bounds, seq = _step_pieces(e)
    rise = (tuple(b - w / 2 for b in bounds), tuple(x.shift(-w / 2) for x in seq))
    fall = (tuple(b + w / 2 for b in bounds), tuple(x.shift(w / 2) for x in seq))
    pieces = _merge(rise, fall, Expr.__sub__)
    text = f"square({num_text(width)})" if e == 0 else f"square({num_text(width)}, edge={num_text(edge)})"
    return Waveform._make(pieces, text)


@_remembered
def cos(w) -> Waveform:
    """cos(w * t) for every time t; `w` in radians per second."""
    v = _real("w", w)
    e = ONE if v == 0 else Expr.factor("cos", (v,))
    return Waveform._make(((inf,), (e,)), f"cos({num_text(w)})")


@_remembered
def sin(w) -> Waveform:
    """sin(w * t) for every time t; `w` in radians per second."""
    v = _real("w", w)
    e = ZERO if v == 0 else Expr.factor("sin", (v,))
    return Waveform._make(((inf,), (e,)), f"sin({num_text(w)})")


def _factor(kind: str, value: float, text: str) -> Waveform:
    return Waveform._make(((inf,), (Expr.factor(kind, (value,)),)), text)


def cosh_(w) -> Waveform:
    """cosh(w * t) for every time t (an elementary factor of waveform text)."""
    v = _real("w", w)
    return Waveform._make(((inf,), (ONE,)), f"cosh({num_text(w)})") if v == 0 else _factor("cosh", v, f"cosh({num_text(w)})")


def sinh_(w) -> Waveform:
    """sinh(w * t) for every time t (an elementary factor of waveform text)."""
    v = _real("w", w)
    return Waveform._make(((inf,), (ZERO,)), f"sinh({num_text(w)})") if v == 0 else _factor("sinh", v, f"sinh({num_text(w)})")


def gauss_(sigma) -> Waveform:
    """exp(-t**2 / (2 sigma**2)) for every time t (an elementary factor of waveform text)."""
    v = _real("sigma", sigma)
    if v <= 0:
        raise ValueError(f"sigma must be positive, not {v!r}")
    return _factor("gauss", v, f"gauss({num_text(sigma)})")


def tpow_(n) -> Waveform:
    """t**n for every time t, n a whole number (an elementary factor of waveform text)."""
    if isinstance(n, float) and n.is_integer():
        n = int(n)
    if isinstance(n, bool) or not isinstance(n, int) or n < 0 or n > 64:
        raise ValueError(f"tpow takes a whole number from 0 to 64, not {n!r}")
    if n == 0:
        return Waveform._make(((inf,), (ONE,)), "tpow(0)")
    return _factor("tpow", n, f"tpow({n})")


@_remembered
def cosPulse(width, plateau=0) -> Waveform:
    """Raised-cosine pulse of total length width + plateau centred on 0, height 1.

    The rise and the fall are the halves of a raised cosine of period `width`;
    the plateau between them is flat."""
    w = _real("width", width, nonnegative=True)
    p = _real("plateau", plateau, nonnegative=True)
    text = f"cosPulse({num_text(width)})" if p == 0 else f"cosPulse({num_text(width)}, plateau={num_text(plateau)})"
    if w == 0:
        pieces = _normalise((-p / 2, p / 2, inf), (ZERO, ONE, ZERO))
        return Waveform._make(pieces, text)
    rise = Expr.const(0.5) + Expr.factor("cos", (2 * pi / w,), -p / 2, 0.5)
    fall = Expr.const(0.5) + Expr.factor("cos", (2 * pi / w,), p / 2, 0.5)
    edge = (w + p) / 2
    pieces = _normalise((-edge, -p / 2, p / 2, edge, inf), (ZERO, rise, ONE, fall, ZERO))
    return Waveform._make(pieces, text)


@_remembered
def coshPulse(width, plateau=0, eps=1) -> Waveform:
    """Pulse of total length width + plateau centred on 0, height 1, with cosh edges.

    Without a plateau it is (cosh(eps/2) - cosh(eps*t/width)) / (cosh(eps/2) - 1)
    on [-width/2, width/2]: 1 at the centre, 0 at the ends, flatter edges for
    larger |eps| (eps 0 gives the parabola 1 - (2t/width)**2). A plateau splits
    the pulse at its centre and puts a flat top of that length between the halves."""
    w = _real("width", width, nonnegative=True)
    p = _real("plateau", plateau, nonnegative=True)
    e = abs(_real("eps", eps))
    text = f"coshPulse({num_text(width)}, plateau={num_text(plateau)}, eps={num_text(eps)})"
    if w == 0:
        return Waveform._make(_normalise((-p / 2, p / 2, inf), (ZERO, ONE, ZERO)), text)

    def edge(t0):
        if e == 0:
            return Expr.const(1.0) + Expr.factor("tpow", (2,), t0, -4.0 / (w * w))
        top = math.cosh(e / 2)
        if not math.isfinite(top):
            raise OverflowError("coshPulse: eps too large")
        return Expr.const(top / (top - 1)) + Expr.factor("cosh", (e / w,), t0, -1.0 / (top - 1))

    half = (w + p) / 2
    pieces = _normalise((-half, -p / 2, p / 2, half, inf), (ZERO, edge(-p / 2), ONE, edge(p / 2), ZERO))
    return Waveform._make(pieces, text)


# the gaussian edges reach 3 standard deviations, where they are lowered to 0
_GAUSS_SIGMAS = 3.0


@_remembered
def gaussian(width, plateau=0) -> Waveform:
    """Pulse of total length width + plateau centred on 0, height 1, with gaussian edges.

    Without a plateau it is a gaussian of standard deviation width/6, lowered and
    rescaled so that it is 0 at +-width/2 and 1 at the centre; a plateau puts a
    flat top of that length between the halves."""
    w = _real("width", width, nonnegative=True)
    p = _real("plateau", plateau, nonnegative=True)
    text = f"gaussian({num_text(width)}, plateau={num_text(plateau)})"
    if w == 0:
        return Waveform._make(_normalise((-p / 2, p / 2, inf), (ZERO, ONE, ZERO)), text)
    sigma = w / (2 * _GAUSS_SIGMAS)
    floor = math.exp(-0.5 * _GAUSS_SIGMAS**2)

    def edge(t0):
        return Expr.const(-floor / (1 - floor)) + Expr.factor("gauss", (sigma,), t0, 1 / (1 - floor))

    half = (w + p) / 2
    pieces = _normalise((-half, -p / 2, p / 2, half, inf), (ZERO, edge(-p / 2), ONE, edge(p / 2), ZERO))
    return Waveform._make(pieces, text)


_CARRIERS: dict = {}


def _carrier(freq: float, phase: float) -> tuple[Waveform, Waveform]:
    """cos(2 pi freq t + phase) and sin(2 pi freq t + phase) as waveforms.  Remembered: pulse
    builders ask for the same few carriers again and again, and only ever multiply them."""
    key = (freq, phase)
    got = _CARRIERS.get(key)
    if got is None:
        if len(_CARRIERS) > 4096:
            _CARRIERS.clear()
        got = _CARRIERS[key] = _make_carrier(freq, phase)
    return got


def _make_carrier(freq: float, phase: float) -> tuple[Waveform, Waveform]:
    w = 2 * pi * freq
    c, s = math.cos(phase), math.sin(phase)
    cw, sw = cos(w), sin(w)
    return c * cw - s * sw, s * cw + c * sw


def mixing(I, Q=None, *, phase=0.0, freq=0.0, DRAGScaling=None) -> tuple[Waveform, Waveform]:
    """Up-conversion of a complex envelope by the carrier exp(i (2 pi freq t + phase)).

    `mixing(I, Q, freq=...)`: the envelope is I + iQ. `mixing(wave, phase=..., freq=...,
    DRAGScaling=s)`: the envelope is wave - i s wave' (DRAG correction, s in seconds).
    Answers the pair (real part, imaginary part) of the product."""
    if not isinstance(I, Waveform) or (Q is not None and not isinstance(Q, Waveform)):
        raise TypeError("mixing takes waveforms")
    f = _real("freq", freq)
    ph = _real("phase", phase)
    if Q is None:
        scale = 0.0 if DRAGScaling is None else _real("DRAGScaling", DRAGScaling)
        Q = I.derivative() * -scale if scale != 0 else zero()
    elif DRAGScaling is not None:
        raise TypeError("DRAGScaling applies to the one-waveform form of mixing")
    c, s = _carrier(f, ph)
    return I * c - Q * s, I * s + Q * c


@_remembered
def drag(freq, width, plateau, delta, block_freq, phase, t0) -> Waveform:
    """A DRAG drive pulse starting at `t0`.

    The envelope E is `cosPulse(width, plateau)` moved to start at t0; with a
    `block_freq` (Hz, or None for none) the quadrature part is
    Q = E' / (2 pi block_freq): the complex envelope E + iQ has no component
    at block_freq, so the pulse's spectrum is nulled at the carrier plus
    block_freq. The pulse is E cos(theta) - Q sin(theta), theta = 2 pi (freq +
    delta) t + phase, the real part of (E + iQ) exp(i theta) as `mixing` up-
    converts an envelope: a block frequency b shapes the pulse as
    `mixing(E, DRAGScaling=-1 / (2 pi b))` does."""
    f = _real("freq", freq) + _real("delta", delta)
    ph = _real("phase", phase)
    start = _real("t0", t0)
    envelope = cosPulse(width, plateau=plateau) >> start + (_real("width", width) + _real("plateau", plateau)) / 2
    c, s = _carrier(f, ph)
    out = envelope * c
    if block_freq is not None:
        b = _real("block_freq", block_freq)
        if b == 0:
            raise ZeroDivisionError("drag: block_freq 0")
        out = out - envelope.derivative() * (1 / (2 * pi * b)) * s
    return Waveform._make(out._pieces(), None, _SUM, (out,))


__all__ = [
    "MAX_TEXT",
    "coshPulse",
    "drag",
    "gaussian",
    "mixing",
    "WaveVStack",
    "Waveform",
    "const",
    "cos",
    "cosPulse",
    "inf",
    "one",
    "pi",
    "sin",
    "square",
    "step",
    "window",
    "zero",
]
