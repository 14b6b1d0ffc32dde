"""Smooth pieces of a waveform: sums of products of shifted elementary functions.

A piece is an `Expr`: a sum of terms, each term a coefficient times a product of
factors. A factor is one elementary function of shifted time, held as the tuple
`(kind, params, t0)` and meaning `f_kind(params; t - t0)`. Terms are kept
normalised (factors sorted, like terms combined, zero coefficients dropped), so
two pieces built the same way compare equal and hash alike.

New shapes (gaussian, cosh, ...) are added by registering a factor kind in
`KINDS`: how to evaluate it and how to write it as waveform text.
"""

from __future__ import annotations

import math
from typing import Callable, NamedTuple

import numpy as np


class Kind(NamedTuple):
    evaluate: Callable[[tuple, np.ndarray], np.ndarray]  # (params, tau) -> values
    call_text: Callable[[tuple], str]  # params -> text of the function call at t0 = 0
    # params -> the derivative as [(coef, ((kind, params), ...))], factors at the same t0
    derivative: Callable[[tuple], list] | None = None


def num_text(x) -> str:
    """Shortest text that reads back as the same number."""
    if isinstance(x, bool):
        raise TypeError("a truth value is not a number here")
    if isinstance(x, (int, np.integer)):
        return str(int(x))
    return repr(float(x))


def _tpow_derivative(p):
    n = p[0]
    if n == 1:
        return [(1.0, ())]
    return [(n, (("tpow", (n - 1,)),))]


# cos(w t), sin(w t), cosh(w t), sinh(w t), the gaussian exp(-t**2 / (2 sigma**2))
# and the power t**n, each of the time since the factor's own origin t0
KINDS: dict[str, Kind] = {
    "cos": Kind(
        lambda p, tau: np.cos(p[0] * tau),
        lambda p: f"cos({num_text(p[0])})",
        lambda p: [(-p[0], (("sin", p),))],
    ),
    "sin": Kind(
        lambda p, tau: np.sin(p[0] * tau),
        lambda p: f"sin({num_text(p[0])})",
        lambda p: [(p[0], (("cos", p),))],
    ),
    "cosh": Kind(
        lambda p, tau: np.cosh(p[0] * tau),
        lambda p: f"cosh({num_text(p[0])})",
        lambda p: [(p[0], (("sinh", p),))],
    ),
    "sinh": Kind(
        lambda p, tau: np.sinh(p[0] * tau),
        lambda p: f"sinh({num_text(p[0])})",
        lambda p: [(p[0], (("cosh", p),))],
    ),
    "gauss": Kind(
        lambda p, tau: np.exp(-0.5 * (tau / p[0]) ** 2),
        lambda p: f"gauss({num_text(p[0])})",
        lambda p: [(-1.0 / (p[0] * p[0]), (("tpow", (1.0,)), ("gauss", p)))],
    ),
    "tpow": Kind(
        lambda p, tau: tau ** p[0],
        lambda p: f"tpow({num_text(int(p[0]))})",
        _tpow_derivative,
    ),
}


def factor_text(factor: tuple) -> str:
    """Text of one factor; a shifted factor is parenthesised so it can stand in a product."""
    kind, params, t0 = factor
    call = KINDS[kind].call_text(params)
    if t0 == 0:
        return call
    if t0 > 0:
        return f"({call} >> {num_text(t0)})"
    return f"({call} << {num_text(-t0)})"


def join_sum(parts: list[str], group: int = 8) -> str:
    """Join signed terms into one sum; long sums are grouped in balanced
    parentheses so that reading the text back never nests deeply."""
    if len(parts) > group:
        half = (len(parts) + 1) // 2
        return f"({join_sum(parts[:half], group)}) + ({join_sum(parts[half:], group)})"
    out = parts[0]
    for p in parts[1:]:
        out += f" - {p[1:]}" if p.startswith("-") else f" + {p}"
    return out


class Expr:
    """Immutable normalised sum of products; `terms` is a tuple of (factors, coef)."""

    __slots__ = ("terms", "_hash")

    def __init__(self, terms=()):
        combined: dict[tuple, float] = {}
        get = combined.get
        for factors, coef in terms:
            # a product of fewer than two factors is sorted already
            key = factors if (type(factors) is tuple and len(factors) < 2) else tuple(sorted(factors))
            old = get(key)
            combined[key] = float(coef) if old is None else old + float(coef)
        isfinite = math.isfinite
        for c in combined.values():
            if not isfinite(c):
                raise OverflowError("waveform value out of range")
        self.terms = tuple(sorted([(k, c) for k, c in combined.items() if c != 0.0]))
        self._hash = None

    @classmethod
    def _normalised(cls, terms: tuple) -> Expr:
        """An Expr of terms that are normalised already (sorted, combined, finite, no zeros)."""
        e = cls.__new__(cls)
        e.terms = terms
        e._hash = None
        return e

    # -- construction -------------------------------------------------------
    @classmethod
    def const(cls, value) -> Expr:
        return cls((((), value),))

    @classmethod
    def factor(cls, kind: str, params: tuple, t0: float = 0.0, coef: float = 1.0) -> Expr:
        return cls(((((kind, tuple(float(p) for p in params), float(t0)),), coef),))

    # -- algebra ------------------------------------------------------------
    def __add__(self, other: Expr) -> Expr:
        if not other.terms:
            return self
        if not self.terms:
            return other
        return Expr(self.terms + other.terms)

    def __neg__(self) -> Expr:
        return self.scale(-1.0)

    def __sub__(self, other: Expr) -> Expr:
        return self + (-other)

    def scale(self, c: float) -> Expr:
        c = float(c)
        if c == 1.0:
            return self
        if c == 0.0 or not math.isfinite(c):
            return Expr((f, coef * c) for f, coef in self.terms)
        # a finite non-zero factor keeps the factors and their order; only a product that
        # overflows or underflows needs the general path
        terms = tuple([(f, coef * c) for f, coef in self.terms])
        for _, v in terms:
            if v == 0.0 or not math.isfinite(v):
                return Expr(terms)
        return Expr._normalised(terms)

    def __mul__(self, other: Expr) -> Expr:
        a, b = self.terms, other.terms
        if not a or not b:
            return ZERO
        # a constant factor (a number in the waveform expression) only scales
        if len(b) == 1 and not b[0][0]:
            return self.scale(b[0][1])
        if len(a) == 1 and not a[0][0]:
            return other.scale(a[0][1])
        if len(b) == 1:
            # distinct terms times one term stay distinct: only the order needs making again
            fb, cb = b[0]
            isfinite = math.isfinite
            terms = []
            for fa, ca in a:
                c = ca * cb
                if c == 0.0 or not isfinite(c):
                    break
                f = fa + fb
                terms.append((f if len(f) < 2 else tuple(sorted(f)), c))
            else:
                terms.sort()
                return Expr._normalised(tuple(terms))
        return Expr((fa + fb, ca * cb) for fa, ca in self.terms for fb, cb in other.terms)

    def derivative(self) -> Expr:
        """The piece's derivative in time (product rule over the factors)."""
        out = []
        for factors, coef in self.terms:
            for i, (kind, params, t0) in enumerate(factors):
                rest = factors[:i] + factors[i + 1:]
                for c, parts in KINDS[kind].derivative(params):
                    out.append((rest + tuple((k, p, t0) for k, p in parts), coef * c))
        return Expr(out)

    def shift(self, dt: float) -> Expr:
        """The same piece moved later by `dt` seconds."""
        if dt == 0:
            return self
        terms = self.terms
        if not terms or (len(terms) == 1 and not terms[0][0]):
            return self  # zero and constants stay what they are
        terms = tuple([(tuple([(kind, params, t0 + dt) for kind, params, t0 in factors]), coef)
                       for factors, coef in terms])
        isfinite = math.isfinite
        for factors, _ in terms:
            for f in factors:
                if not isfinite(f[2]):
                    raise OverflowError("waveform time shift out of range")
        # moving every origin by the same amount keeps the order, unless rounding makes two
        # origins meet: then the general path sorts and combines again
        for i in range(1, len(terms)):
            if not terms[i - 1][0] < terms[i][0]:
                return Expr(terms)
        for factors, _ in terms:
            for i in range(1, len(factors)):
                if not factors[i - 1] < factors[i]:
                    if factors[i - 1] == factors[i]:
                        continue
                    return Expr(terms)
        return Expr._normalised(terms)

    # -- reading ------------------------------------------------------------
    @property
    def is_zero(self) -> bool:
        return not self.terms

    @property
    def constant(self) -> float | None:
        """The value when the piece is a constant, else None."""
        if not self.terms:
            return 0.0
        if len(self.terms) == 1 and not self.terms[0][0]:
            return self.terms[0][1]
        return None

    def __call__(self, t: np.ndarray) -> np.ndarray:
        out = np.zeros(np.shape(t), dtype=float)
        for factors, coef in self.terms:
            value = np.full(np.shape(t), coef, dtype=float)
            for kind, params, t0 in factors:
                value *= KINDS[kind].evaluate(params, t - t0)
            out += value
        return out

    def text(self) -> str:
        """Waveform text of the piece (a sum of products; parenthesise it inside a product)."""
        if not self.terms:
            return "zero()"
        parts = []
        for factors, coef in self.terms:
            body = " * ".join(factor_text(f) for f in factors)
            if not factors:
                parts.append(num_text(coef))
            elif coef == 1.0:
                parts.append(body)
            elif coef == -1.0:
                parts.append("-" + body)
            else:
                parts.append(f"{num_text(coef)} * {body}")
        return join_sum(parts)

    # -- identity -----------------------------------------------------------
    def __eq__(self, other) -> bool:
        if not isinstance(other, Expr):
            return NotImplemented
        return self.terms == other.terms

    def __hash__(self) -> int:
        if self._hash is None:
            self._hash = hash(self.terms)
        return self._hash

    def __repr__(self) -> str:
        return f"Expr({self.text()!r})"

    def __getstate__(self):
        return self.terms

    def __setstate__(self, terms):
        self.terms = terms
        self._hash = None


ZERO = Expr()
ONE = Expr.const(1.0)

__all__ = ["Expr", "KINDS", "Kind", "ONE", "ZERO", "factor_text", "join_sum", "num_text"]
