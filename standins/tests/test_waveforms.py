"""Waveform algebra: values, operators, equality, text forms and the restricted reader."""

import ast
import math
import pickle

import numpy as np
import pytest

from waveforms import (
    WaveformParseError,
    WaveVStack,
    Waveform,
    const,
    cos,
    cosPulse,
    freeze,
    one,
    pi,
    sin,
    square,
    step,
    wave_eval,
    window,
    zero,
)

# a time grid that steps over, not onto, the edges of the pieces
T = np.linspace(-3e-6, 3e-6, 1201) + 1.7e-10


# -- values of the shapes --------------------------------------------------------

@pytest.mark.parametrize(
    "wave, times, expected",
    [
        (zero(), [-1.0, 0.0, 1e-9], [0, 0, 0]),
        (one(), [-1.0, 0.0, 1e-9], [1, 1, 1]),
        (const(-0.25), [-1.0, 5.0], [-0.25, -0.25]),
        # rectangle of width 1 us centred on 0: [-0.5 us, 0.5 us)
        (square(1e-6), [-6e-7, -5e-7, 0.0, 4.99e-7, 5e-7], [0, 1, 1, 1, 0]),
        # edges: raised-cosine ramps of 0.2 us centred on +-0.5 us
        (square(1e-6, edge=2e-7), [-6e-7, -5e-7, -4e-7, 0.0, 4e-7, 5e-7, 6e-7], [0, 0.5, 1, 1, 1, 0.5, 0]),
        (square(1e-6, edge=2e-7), [-5.5e-7, 5.5e-7], [0.5 - 0.5 * math.cos(math.pi / 4)] * 2),
        (square(0), [0.0], [0]),
        (step(0), [-1e-12, 0.0, 1.0], [0, 1, 1]),
        (step(1e-8), [-5e-9, 0.0, 5e-9], [0, 0.5, 1]),
        (window(-1e-6, 2e-6), [-1.1e-6, -1e-6, 1.99e-6, 2e-6], [0, 1, 1, 0]),
        (window(-math.inf, 0), [-1e9, -1e-9, 0.0], [1, 1, 0]),
        (cosPulse(2e-8), [-1e-8, -5e-9, 0.0, 5e-9, 1e-8], [0, 0.5, 1, 0.5, 0]),
        (cosPulse(2e-8, plateau=1e-8), [-1.5e-8, -1e-8, -5e-9, 0.0, 5e-9, 1e-8, 1.5e-8], [0, 0.5, 1, 1, 1, 0.5, 0]),
        (cos(2 * pi * 1e6), [0.0, 2.5e-7, 5e-7], [1, 0, -1]),
        (sin(2 * pi * 1e6), [0.0, 2.5e-7, 7.5e-7], [0, 1, -1]),
    ],
)
def test_shape_values(wave, times, expected):
    assert np.allclose(wave(np.array(times)), expected, atol=1e-9)
    assert wave(times[0]) == pytest.approx(expected[0], abs=1e-9)
    assert isinstance(wave(times[0]), float)


def test_sample_points_of_a_shifted_square():
    # the T1 pulse form: amplitude times square(delay), moved so it starts at 0
    w = 0.4 * square(1e-6) >> 5e-7
    s = w.sample(sample_rate=1e9, start=0, stop=2e-6)
    assert s.shape == (2000,)
    assert np.all(s[:1000] == 0.4) and np.all(s[1000:] == 0)
    w.start, w.stop, w.sample_rate = -1e-8, 1e-8, 1e9
    assert np.array_equal(w.sample(), [0.0] * 10 + [0.4] * 10)


def test_sampling_needs_a_window():
    with pytest.raises(ValueError, match="start, stop and sample_rate"):
        square(1e-6).sample()
    with pytest.raises(ValueError, match="positive"):
        square(1e-6).sample(sample_rate=0, start=0, stop=1)


# -- operators ----------------------------------------------------------------------

A = square(1e-6, edge=1e-7) >> 2e-7
B = cosPulse(4e-7, plateau=2e-7) * cos(2 * pi * 5e6)


@pytest.mark.parametrize(
    "built, expected",
    [
        (A >> 3e-7, lambda t: A(t - 3e-7)),
        (A << 3e-7, lambda t: A(t + 3e-7)),
        ((A >> 1e-7) << 1e-7, A),
        (A + B, lambda t: A(t) + B(t)),
        (A - B, lambda t: A(t) - B(t)),
        (A * B, lambda t: A(t) * B(t)),
        (2.5 * A, lambda t: 2.5 * A(t)),
        (A * -3, lambda t: -3 * A(t)),
        (A / 4, lambda t: A(t) / 4),
        (-A, lambda t: -A(t)),
        (1 + A, lambda t: 1 + A(t)),
        (A - 0.5, lambda t: A(t) - 0.5),
        (1 - A, lambda t: 1 - A(t)),
        (np.float64(0.5) * A >> np.float64(1e-7), lambda t: 0.5 * A(t - 1e-7)),
    ],
)
def test_operators_act_pointwise(built, expected):
    assert isinstance(built, Waveform)
    assert np.allclose(built(T), expected(T), atol=1e-12)


@pytest.mark.parametrize(
    "bad",
    [
        lambda: A >> A,
        lambda: A << "1e-6",
        lambda: A + "x",
        lambda: A * None,
        lambda: 2 / A,
        lambda: A / A,
    ],
)
def test_operator_type_errors(bad):
    with pytest.raises(TypeError):
        bad()


@pytest.mark.parametrize(
    "bad, error",
    [
        (lambda: A >> math.inf, ValueError),
        (lambda: A >> math.nan, ValueError),
        (lambda: A / 0, ZeroDivisionError),
        (lambda: square(-1e-6), ValueError),
        (lambda: square(1e-6, edge=-1), ValueError),
        (lambda: square(True), TypeError),
        (lambda: window(1, 1), ValueError),
        (lambda: square(1) * 1e308 * 1e308, OverflowError),
        (lambda: cos(1.0) >> 1e308 >> 1e308, OverflowError),
        (lambda: square(1) << 1e308 << 1e308, OverflowError),
    ],
)
def test_invalid_values_are_refused(bad, error):
    with pytest.raises(error):
        bad()


def test_in_place_shift_keeps_the_sampling_window():
    w = square(1e-6)
    w.start, w.stop, w.sample_rate = 0, 2e-6, 1e9
    original = w
    w >>= 5e-7
    assert w is not original and original == square(1e-6)
    assert (w.start, w.stop, w.sample_rate) == (0, 2e-6, 1e9)


# -- equality and text ------------------------------------------------------------

@pytest.mark.parametrize(
    "left, right",
    [
        (square(1e-6) >> 5e-7, square(1e-6) >> 5e-7),
        (A + B, B + A),
        (A + A, 2 * A),
        (0 * square(1e-6), zero()),
        (zero() + zero(), zero()),
        (cos(0), one()),
        (square(1e-6, edge=0), square(1e-6)),
        (cosPulse(0, plateau=1e-6), square(1e-6)),
        (const(1), one()),
    ],
)
def test_equal_values_compare_equal(left, right):
    assert left == right
    assert hash(left) == hash(right)


@pytest.mark.parametrize(
    "left, right",
    [
        (square(1e-6) >> 5e-7, square(1e-6) >> 4e-7),
        (square(1e-6), square(1e-6, edge=1e-9)),
        (cos(1.0), sin(1.0)),
        (zero(), one()),
    ],
)
def test_different_waveforms_differ(left, right):
    assert left != right


def test_waveforms_are_usable_as_keys_and_pickle():
    table = {square(1e-6) >> 5e-7: "a"}
    assert table[wave_eval("square(1e-6) >> 5e-7")] == "a"
    assert pickle.loads(pickle.dumps(A + B)) == A + B


@pytest.mark.parametrize(
    "text, canonical",
    [
        ("zero()", "zero()"),
        ("square(1e-6) >> 5e-7", "square(1e-06) >> 5e-07"),
        ("square(1e-06) >> 5e-07", "square(1e-06) >> 5e-07"),
        ("square(2e-6, edge=1e-8) << 1e-6", "square(2e-06, edge=1e-08) << 1e-06"),
        ("0.5 * cosPulse(2e-8, plateau=0) * cos(w=2*pi*5e6)", "0.5 * cosPulse(2e-08) * cos(31415926.535897933)"),
        ("-(square(1) + zero())", "-(square(1) + zero())"),
        ("(square(1) >> 1) * 2", "(square(1) >> 1) * 2"),
        ("square(1) - (zero() - one())", "square(1) - (zero() - one())"),
        ("square(1) / 2 >> -1e-9", "square(1) / 2 >> -1e-09"),
        ("3", "const(3)"),
    ],
)
def test_text_round_trip(text, canonical):
    w = wave_eval(text)
    assert str(w) == canonical
    assert str(wave_eval(str(w))) == canonical
    assert wave_eval(str(w)) == w
    assert repr(w) == f"wave_eval({canonical!r})"


def _pulse_train(n):
    w = zero()
    for k in range(n):
        w = w + ((0.1 * (k + 1)) * square(1e-8, edge=2e-9) >> (k * 3e-8))
    return w


@pytest.mark.parametrize(
    "wave",
    [
        A + B,
        A * B - 0.25,
        _pulse_train(300),  # too long for its construction text: written in canonical form
        WaveVStack([square(1e-6), cos(3.0) * window(0, 1e-6)]),
    ],
    ids=["sum", "product", "long train", "stack"],
)
def test_every_waveform_reads_back_from_its_text(wave):
    assert wave_eval(str(wave)) == wave
    assert wave_eval(wave.canonical()) == wave


def test_long_train_values():
    w = _pulse_train(300)
    assert str(w) == w.canonical()  # its construction text grew too long to keep
    assert len(w.bounds) > 1000
    assert w(0.0) == pytest.approx(0.1)
    assert w(299 * 3e-8) == pytest.approx(30.0)
    assert w(299 * 3e-8 + 1.5e-8) == 0


# -- bounds, stacks -------------------------------------------------------------------

def test_rounded_bounds_keep_the_waveform():
    w = (square(1e-6, edge=3e-9) >> 1.1e-7) * cos(2 * pi * 4.3e6)
    before = w(T)
    w.bounds = tuple(np.round(w.bounds, 18))
    assert isinstance(w.bounds, tuple)
    assert np.allclose(w(T), before)
    assert wave_eval(str(w)) == w


@pytest.mark.parametrize(
    "bounds",
    [(0.0, 1.0), (0.0, 1.0, 2.0, math.inf), (1.0, 0.0, math.inf), ("a", "b", math.inf)],
)
def test_bad_bounds_are_refused(bounds):
    w = square(1.0)
    with pytest.raises((ValueError, TypeError)):
        w.bounds = bounds
    assert w == square(1.0)


def test_stack_is_a_lazy_sum():
    parts = [square(1e-6), square(1e-6) >> 2e-6, 0.5 * cos(1e6)]
    stack = WaveVStack(parts)
    assert isinstance(stack, Waveform)
    assert len(stack.wlist) == 3 and all(len(p) == 2 for p in stack.wlist)
    total = parts[0] + parts[1] + parts[2]
    assert stack.simplify() == total == stack
    assert np.allclose(stack(T), total(T))
    longer = stack + (square(1e-6) >> 5e-6)
    assert isinstance(longer, WaveVStack) and len(longer.wlist) == 4
    # parts' bounds may be replaced, as the command assembly does when it rounds them
    stack.wlist = [(tuple(np.round(b, 18)), s) for b, s in stack.wlist]
    assert np.allclose(stack(T), total(T))
    assert wave_eval(str(stack)) == stack


# -- the reader refuses everything but waveform expressions ------------------------------

def python_refuses(text):
    """Whether the parser of the Python that runs the tests refuses `text`."""
    try:
        ast.parse(text, mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return True
    return False


@pytest.mark.parametrize(
    "text, message",
    [
        ("__import__('os').system('echo hacked')", "attribute access"),
        ("__import__('os')", "unknown function '__import__'"),
        ("eval('zero()')", "unknown function 'eval'"),
        ("open('/etc/passwd')", "unknown function 'open'"),
        ("square.__class__", "attribute access"),
        ("().__class__.__bases__[0]", "not allowed"),
        ("zero().bounds", "attribute access"),
        ("square(1)[0]", "subscripts"),
        ("lambda: zero()", "lambda"),
        ("[zero() for _ in range(9)]", "comprehensions"),
        ("'a' * 3", "text literals"),
        ("zero() if 1 else one()", "conditional"),
        ("x", "unknown name 'x'"),
        ("(x := zero())", "assignment"),
        ("square(*[1])", "unpacking"),
        ("square(**{'width': 1})", "unpacking"),
        ("9 ** 9 ** 9 ** 9", "OverflowError"),
        ("square(1e-6) >> square(1)", "shift needs"),
        ("3 >> 1", "shift needs"),
        ("1 / 0", "ZeroDivisionError"),
        ("zero() // 2", "'//'"),
        ("zero() @ one()", "'@'"),
        ("square(-1)", "bad arguments to square()"),
        ("square(1, bogus=2)", "bad arguments to square()"),
        ("square(zero())", "must be numbers"),
        ("square(True)", "literal True"),
        ("square(1e-6", "cannot parse"),
        ("", "cannot parse"),
        ("zero(); zero()", "cannot parse"),
        ("1e999 * zero()", "finite"),
        ("square(1e-6) * 1e308 * 1e308", "out of range"),
        ("-" * 500 + "zero()", "too deeply nested"),
        # Deeper still, the reader gives Python's own verdict: a text that this Python's parser
        # refuses cannot be parsed; one it takes (3.13 takes 5,000 signs) is too deeply nested.
        *[(text, "cannot parse" if python_refuses(text) else "too deeply nested")
          for text in ("(" * 250 + "zero()" + ")" * 250, "-" * 5000 + "zero()")],
    ],
)
def test_hostile_or_bad_text_is_refused(text, message):
    with pytest.raises(WaveformParseError, match=message):
        wave_eval(text)


def test_refused_text_runs_nothing(tmp_path):
    marker = tmp_path / "ran"
    for text in (
        f"__import__('pathlib').Path({str(marker)!r}).touch()",
        f"open({str(marker)!r}, 'w')",
        f"[c for c in ().__class__.__base__.__subclasses__()]",
    ):
        with pytest.raises(WaveformParseError):
            wave_eval(text)
    assert not marker.exists()


def test_reader_limits():
    with pytest.raises(TypeError):
        wave_eval(b"zero()")
    with pytest.raises(WaveformParseError, match="longer than"):
        wave_eval("zero() + " * 20000 + "zero()")
    # long flat sums are read without nesting
    assert wave_eval(" + ".join(["one()"] * 500)) == const(500)


# -- freeze ---------------------------------------------------------------------------

def test_freeze_makes_a_read_only_copy():
    from collections import namedtuple

    Pair = namedtuple("Pair", "a b")
    source = {"qubits": {"Q0": {"couplers": ["C0"], "pos": [0, 1]}}, "names": ["Q0", "Q1"], "p": Pair([1], 2), "s": {1}}
    frozen = freeze(source)
    assert frozen["qubits"]["Q0"]["couplers"] == ("C0",)
    assert frozen["names"] == ("Q0", "Q1")
    assert frozen["p"] == Pair((1,), 2) and type(frozen["p"]) is Pair
    assert frozen["s"] == frozenset({1})
    with pytest.raises(TypeError):
        frozen["qubits"]["Q1"] = {}
    source["qubits"]["Q0"]["couplers"].append("C1")
    assert frozen["qubits"]["Q0"]["couplers"] == ("C0",)
    assert freeze(["Q0", "Q1"]) == ("Q0", "Q1")


# -- the pulse shapes of the drive and flux gates, sampled against closed forms --------

from waveforms import coshPulse, drag, gaussian, mixing  # noqa: E402
from waveforms import waveform as waveform_module  # noqa: E402


def _cosh_bump(tau, width, eps):
    if eps == 0:
        return 1 - (2 * tau / width) ** 2
    return (np.cosh(eps / 2) - np.cosh(eps * tau / width)) / (np.cosh(eps / 2) - 1)


def _gauss_bump(tau, width):
    sigma = width / 6
    floor = np.exp(-4.5)
    return (np.exp(-0.5 * (tau / sigma) ** 2) - floor) / (1 - floor)


def _with_plateau(bump, t, width, plateau):
    half = (width + plateau) / 2
    inner = np.where(t < -plateau / 2, bump(t + plateau / 2), np.where(t > plateau / 2, bump(t - plateau / 2), 1.0))
    return np.where(np.abs(t) < half, inner, 0.0)


@pytest.mark.parametrize(
    "wave, closed",
    [
        (coshPulse(4e-8, plateau=1e-8, eps=4), lambda t: _with_plateau(lambda x: _cosh_bump(x, 4e-8, 4), t, 4e-8, 1e-8)),
        (coshPulse(4e-8, eps=-4), lambda t: _with_plateau(lambda x: _cosh_bump(x, 4e-8, 4), t, 4e-8, 0)),
        (coshPulse(width=4e-8, plateau=0), lambda t: _with_plateau(lambda x: _cosh_bump(x, 4e-8, 1), t, 4e-8, 0)),
        (coshPulse(4e-8, eps=0), lambda t: _with_plateau(lambda x: _cosh_bump(x, 4e-8, 0), t, 4e-8, 0)),
        (gaussian(6e-8, plateau=2e-8), lambda t: _with_plateau(lambda x: _gauss_bump(x, 6e-8), t, 6e-8, 2e-8)),
        (gaussian(6e-8), lambda t: _with_plateau(lambda x: _gauss_bump(x, 6e-8), t, 6e-8, 0)),
    ],
)
def test_cosh_and_gaussian_pulses(wave, closed):
    t = np.linspace(-6e-8, 6e-8, 2401) + 1.3e-12
    assert np.allclose(wave(t), closed(t), atol=1e-12)
    assert wave(0.0) == pytest.approx(1.0)
    assert wave_eval(str(wave)) == wave


def test_derivative_of_each_factor_kind():
    t = np.linspace(-3e-8, 3e-8, 601) + 1.1e-12
    for wave in (cosPulse(2e-8, plateau=1e-8) >> 3e-9, coshPulse(4e-8, eps=3), gaussian(5e-8) << 2e-9,
                 coshPulse(4e-8, eps=0), sin(3e8) * cos(1e8)):
        numeric = (wave(t + 1e-13) - wave(t - 1e-13)) / 2e-13
        assert np.allclose(wave.derivative()(t), numeric, rtol=1e-4, atol=1e-4 * np.max(np.abs(numeric)))
        assert wave_eval(str(wave.derivative())) == wave.derivative()


def test_mixing_both_forms():
    t = np.linspace(-2e-7, 1.2e-6, 1401) + 1.7e-12
    env = square(1e-6, edge=1e-7) >> 5e-7
    theta = 2 * np.pi * 3e6 * t + 0.4
    d = env.derivative()(t)
    i, q = mixing(env, phase=0.4, freq=3e6, DRAGScaling=2e-9)
    assert np.allclose(i(t), env(t) * np.cos(theta) + 2e-9 * d * np.sin(theta), atol=1e-12)
    assert np.allclose(q(t), env(t) * np.sin(theta) - 2e-9 * d * np.cos(theta), atol=1e-12)
    i0, q0 = mixing(env, phase=0.4, freq=3e6)  # no DRAG scaling: the quadrature is the carrier's sine
    assert np.allclose(q0(t), env(t) * np.sin(theta), atol=1e-12)
    other = cosPulse(4e-7) >> 3e-7
    up, _ = mixing(env, other, freq=5e6)
    w = 2 * np.pi * 5e6 * t
    assert np.allclose(up(t), env(t) * np.cos(w) - other(t) * np.sin(w), atol=1e-12)
    with pytest.raises(TypeError):
        mixing(env, other, freq=1.0, DRAGScaling=1.0)


@pytest.mark.parametrize("block_freq", [None, -2e8, 5e7])
def test_drag_pulse(block_freq):
    freq, width, plateau, delta, phase, t0 = 1e8, 2e-8, 1e-8, 2e6, 0.7, 4e-8
    wave = waveform_module.drag(freq, width, plateau, delta, block_freq, phase, t0)
    t = np.linspace(0, 1e-7, 2001) + 1.3e-12
    env = cosPulse(width, plateau=plateau) >> t0 + (width + plateau) / 2
    theta = 2 * np.pi * (freq + delta) * t + phase
    expected = env(t) * np.cos(theta)
    if block_freq is not None:
        expected = expected - env.derivative()(t) / (2 * np.pi * block_freq) * np.sin(theta)
    assert np.allclose(wave(t), expected, atol=1e-9)
    assert np.all(wave(t[(t < t0) | (t > t0 + width + plateau)]) == 0)
    assert drag is waveform_module.drag
    assert wave_eval(str(wave)) == wave


@pytest.mark.parametrize("block_freq", [-1.1e7, 3e7])
def test_drag_block_frequency_nulls_the_spectrum_there_and_agrees_with_mixing(block_freq):
    # The two DRAG forms must shape a pulse alike: a block frequency b is the mixing scaling
    # -1 / (2 pi b), which is how the gate library maps one coefficient onto both pulse families.
    width = 4e-8
    wave = waveform_module.drag(0.0, width, 0.0, 0.0, block_freq, 0.0, 0.0)
    env = cosPulse(width) >> width / 2
    i, _ = mixing(env, freq=0.0, DRAGScaling=-1 / (2 * np.pi * block_freq))
    t = np.linspace(0.0, width, 4001)
    assert np.allclose(wave(t), i(t), atol=1e-12)
    # Around the carrier the shaped spectrum is the plain pulse's times (1 - nu / b): nulled at the
    # carrier plus b, doubled at the carrier minus b.
    carrier, dt = 5e9, 1e-12
    t = np.arange(0.0, width, dt)
    shaped = waveform_module.drag(carrier, width, 0.0, 0.0, block_freq, 0.0, 0.0)(t)
    plain = waveform_module.drag(carrier, width, 0.0, 0.0, None, 0.0, 0.0)(t)

    def spectrum(signal, nu):
        return abs(np.sum(signal * np.exp(-2j * np.pi * (carrier + nu) * t)))

    for nu in (block_freq, -block_freq, block_freq / 2):
        assert spectrum(shaped, nu) == pytest.approx(abs(1 - nu / block_freq) * spectrum(plain, nu), rel=1e-3,
                                                    abs=1e-5 * spectrum(plain, 0.0))


@pytest.mark.parametrize("text", ["__import__('os').system('true')", "drag(1, 2, 3, 4, None, 5, 6)", "gauss(0)"])
def test_new_shapes_keep_the_reader_restricted(text):
    with pytest.raises(WaveformParseError):
        wave_eval(text)


def test_stack_sum_matches_adding_the_parts_one_by_one():
    import functools
    import random

    rng = random.Random(5)
    parts = []
    for _ in range(40):
        width = rng.choice([1e-8, 2e-8, 5e-8])
        start = rng.choice([0.0, 1e-8, 3e-8, 1e-7, 2e-7])
        shape = rng.choice([square(width, edge=width / 4), cosPulse(width), coshPulse(width, eps=2), gaussian(width)])
        parts.append(rng.uniform(-1, 1) * (shape * cos(2 * pi * 5e7) >> start + width / 2))
    parts.append(zero())
    stacked = WaveVStack(parts).simplify()
    assert stacked == functools.reduce(lambda a, b: a + b, parts)
    assert WaveVStack([]).simplify() == zero()
