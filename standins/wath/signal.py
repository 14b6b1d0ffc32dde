"""Predistortion of control-line waveforms against exponential settling.

A line whose step response settles as 1 + amp * exp(-t / tau) is, sampled at rate fs, the IIR filter

    H(z) = ((1 + amp) - (alpha + amp) z^-1) / (1 - alpha z^-1),   alpha = exp(-1 / (tau fs)).

`exp_decay_distortion` gives that filter, `exp_decay_filter` its inverse (the predistortion), both
as (a, b): denominator first, numerator second.  `predistort` runs a record through a cascade of
(b, a) filters, optionally convolved with an FIR kernel, starting from the state in which the input
has rested at `initial` for ever (so a record that begins at that level starts without a jump).
"""

from __future__ import annotations

import math

import numpy as np
from scipy import signal as _signal


def _alpha(tau, sample_rate):
    tau, sample_rate = float(tau), float(sample_rate)
    if not (tau > 0 and sample_rate > 0):
        raise ValueError(f"tau and sample_rate must be positive (tau={tau!r}, sample_rate={sample_rate!r})")
    return math.exp(-1.0 / (tau * sample_rate))


def exp_decay_distortion(amp, tau, sample_rate):
    """(a, b) of the line itself: its step response is 1 + amp * exp(-n / (tau * sample_rate))."""
    alpha = _alpha(tau, sample_rate)
    return np.array([1.0, -alpha]), np.array([1.0 + amp, -(alpha + amp)])


def exp_decay_filter(amp, tau, sample_rate):
    """(a, b) of the predistortion filter that undoes `exp_decay_distortion(amp, tau, sample_rate)`."""
    a_line, b_line = exp_decay_distortion(amp, tau, sample_rate)
    if b_line[0] == 0:
        raise ValueError("amp = -1 has no inverse filter")
    b, a = a_line / b_line[0], b_line / b_line[0]
    if abs(a[1]) >= 1:
        raise ValueError(f"the inverse filter for amp={amp!r} is unstable")
    return a, b


def predistort(points, filters, ker=None, initial=None):
    """`points` through every (b, a) of `filters` in order, then convolved with `ker` (same length)."""
    y = np.array(points, dtype=float)
    if initial is not None:
        initial = float(initial)
        if not math.isfinite(initial):
            raise ValueError("initial must be finite")
    for b, a in filters:
        b, a = np.asarray(b, dtype=float), np.asarray(a, dtype=float)
        if len(y) == 0:
            continue
        if initial is None:
            y = _signal.lfilter(b, a, y)
        else:
            zi = _signal.lfilter_zi(b, a) * initial
            y, _ = _signal.lfilter(b, a, y, zi=zi)
            initial = initial * np.sum(b) / np.sum(a)
    if ker is not None and len(y):
        y = np.convolve(y, np.asarray(ker, dtype=float))[: len(y)]
    return y


__all__ = ["exp_decay_distortion", "exp_decay_filter", "predistort"]
