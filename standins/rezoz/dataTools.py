"""The qubit spectrum model: frequency against flux bias, and back.

Model (frequencies in GHz, bias in the units of the Z line)::

    f(b) = (fmax + Ec) * sqrt(|cos(pi * (b - offset) / period)|) - Ec

`specparams` is the list [fmax, period, offset, Ec] (offset and Ec may be left
out: 0 and 0.2 GHz), as a spectroscopy fit stores it.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np

DEFAULT_EC = 0.2


def _params(specparams: Sequence) -> tuple[float, float, float, float]:
    values = [float(v) for v in specparams]
    if not 2 <= len(values) <= 4:
        raise ValueError(f"specparams needs 2 to 4 numbers (fmax, period, offset, Ec), got {len(values)}")
    fmax, period = values[0], values[1]
    offset = values[2] if len(values) > 2 else 0.0
    ec = values[3] if len(values) > 3 else DEFAULT_EC
    if period == 0 or not math.isfinite(period):
        raise ValueError("the period of the spectrum must be a finite number other than 0")
    if not fmax + ec > 0:
        raise ValueError("fmax + Ec must be positive")
    return fmax, period, offset, ec


def flux2freq(bias, specparams: Sequence):
    """Qubit frequency (GHz) at `bias` (a number or an array)."""
    fmax, period, offset, ec = _params(specparams)
    c = np.abs(np.cos(np.pi * (np.asarray(bias, dtype=float) - offset) / period))
    f = (fmax + ec) * np.sqrt(c) - ec
    return float(f) if np.ndim(f) == 0 else f


def freq2flux(freq, f0, b0, specparams: Sequence) -> float:
    """Bias change from the idle bias `b0` that moves the qubit to `freq`.

    `f0` is the qubit's measured frequency at `b0` (GHz); the move asked for is
    the detuning `freq - f0`, applied to the model around its value at `b0`, so
    a model that is slightly off in absolute frequency still gives the right
    detuning. The answer stays on the slope of the spectrum that holds `b0`.
    ValueError when the frequency lies outside the range of the model."""
    fmax, period, offset, ec = _params(specparams)
    freq, f0, b0 = float(freq), float(f0), float(b0)
    target = freq - f0 + flux2freq(b0, specparams)
    c = ((target + ec) / (fmax + ec)) ** 2
    if not (target + ec >= 0 and c <= 1):
        raise ValueError(f"{freq} GHz lies outside the range of the spectrum model (up to {fmax} GHz)")
    half = abs(period) / math.pi * math.acos(c)
    centre = offset + round((b0 - offset) / period) * period
    side = 1.0 if b0 >= centre else -1.0
    return float(centre + side * half - b0)


__all__ = ["DEFAULT_EC", "flux2freq", "freq2flux"]
