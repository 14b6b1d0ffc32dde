import re

import numpy as np
import pytest
from scipy.signal import lfilter, savgol_filter
from waveforms import square, step
from wath.signal import exp_decay_distortion

import velmorath.task.utils.sample_waveform as sw


# -- plain transcriptions of the two correctors, for comparison ------------------------------------------
def factor(D, f, rate):
    return 1 / (1 - (2j * np.pi) * f * D / rate)


def ref_exp(t, p):
    p = np.asarray(p)
    return np.sum(p[::2, None] * np.exp(-t[None, :] / p[1::2, None]), axis=0) * (t >= 0)


def ref_expfit(distortion, rate, cmd):
    n = int(5e-06 * rate)
    wav = np.concatenate([np.full(n, cmd[0]), cmd, np.full(n, cmd[-1])])
    N = len(wav)
    f = np.fft.rfftfreq(N, 1 / rate)
    t = np.arange(N) / rate
    Y = 1
    for params in distortion["expfit"]:
        Y = Y * factor(np.fft.rfft(ref_exp(t, params)), f, rate)
    out = np.real(np.fft.irfft(Y * np.fft.rfft(wav), N))
    return out[n:N - n] if n else out


def ref_multfit(distortion, rate, cmd):
    factors = []
    for params in distortion["multfit"]:
        N = cmd.shape[0]
        f = np.fft.rfftfreq(N, 1 / rate)
        t = np.arange(0, (1 / rate) * N, 1 / rate)
        sp, cut, poly, expp = params
        idx = np.argmin(np.abs(t - cut))
        d = np.append(np.polyval(poly, t[:idx]), ref_exp(t[idx:], expp))
        part = d[idx - sp: idx + sp]
        d[idx - sp: idx + sp] = np.linspace(part[0], part[-1], len(part))
        d = savgol_filter(d, 21, 5)
        factors.append(factor(np.fft.rfft(d, N), f, rate))
    prod = factors[0]
    for x in factors[1:]:
        prod = x * prod
    return np.fft.irfft(prod * np.fft.rfft(cmd, N), N)


def test_exp_func():
    t = np.array([-1e-6, -1e-9, 0.0, 1e-9, 5e-8])
    assert np.allclose(sw.exp_func(t, [0.2, 1e-8]), [0, 0, 0.2, 0.2 * np.exp(-0.1), 0.2 * np.exp(-5)])
    assert sw.exp_func(np.array([0.0]), [0.1, 1e-8, 0.3, 2e-9])[0] == pytest.approx(0.4)
    # far before the step the model is 0, not NaN
    assert sw.exp_func(np.array([-1e-3]), [0.1, 1e-9]).tolist() == [0.0]
    with pytest.raises(ValueError):
        sw.exp_func(t, [0.1, 1e-8, 0.3])
    # long evenly spaced grids, with and without times before the step
    for grid in (np.arange(100000) / 2e9, (np.arange(100000) - 500) / 2e9):
        p = [0.03, 2e-9, -0.01, 3e-7, 0.5, 1e-4]
        assert np.allclose(sw.exp_func(grid, p), ref_exp(grid, p), rtol=1e-13, atol=0)


RATE = 2e9


@pytest.mark.parametrize("models", [[[0.05, 20e-9]], [[0.05, 20e-9], [-0.02, 3e-9, 0.01, 200e-9]]])
@pytest.mark.parametrize("length", [400, 401])
def test_expfit_matches_its_transcription_and_keeps_the_length(models, length):
    cmd = np.zeros(length)
    cmd[100:300] = 0.5
    out = sw.expfit_caliZ({"expfit": models}, RATE, cmd)
    # the record's own length goes to the inverse transform: an odd record loses no sample
    assert out.shape == (length,)
    assert np.allclose(out, ref_expfit({"expfit": models}, RATE, cmd), atol=1e-12)
    if len(models) == 2:
        swapped = sw.expfit_caliZ({"expfit": models[::-1]}, RATE, cmd)
        assert np.allclose(out, swapped, atol=1e-12)


def test_expfit_edges():
    cmd = np.linspace(0, 1, 64)
    assert sw.expfit_caliZ({"expfit": []}, RATE, cmd).tolist() == cmd.tolist()
    assert np.allclose(sw.expfit_caliZ({"expfit": [[0.0, 1e-8]]}, RATE, cmd), cmd, atol=1e-12)
    assert np.allclose(sw.expfit_caliZ({"expfit": [[0.0, 1e-8]]}, 1.2e5, cmd), cmd, atol=1e-12)
    with pytest.raises(KeyError):
        sw.expfit_caliZ({}, RATE, cmd)


def test_expfit_corrects_the_line_it_models():
    # The line answers the corrected record with the command: the correction divides by the
    # line's response, which is the inverse of the correction factor.
    models = [[0.04, 15e-9, -0.02, 120e-9]]
    cmd = np.zeros(1000)
    cmd[200:700] = 0.3
    corrected = sw.expfit_caliZ({"expfit": models}, RATE, cmd)
    n = int(5e-06 * RATE)
    wav = np.concatenate([np.full(n, corrected[0]), corrected, np.full(n, corrected[-1])])
    N = len(wav)
    f = np.fft.rfftfreq(N, 1 / RATE)
    D = np.fft.rfft(ref_exp(np.arange(N) / RATE, models[0]))
    played = np.fft.irfft(np.fft.rfft(wav) / factor(D, f, RATE), N)[n:N - n]
    assert np.allclose(played, cmd, atol=2e-3)


MULT = [6, 10.25e-9, [1e6, 0.01], [0.03, 8e-9]]


@pytest.mark.parametrize("models, length", [([MULT], 200), ([MULT], 201), ([MULT, [4, 20e-9, [0.02], [0.01, 4e-8]]], 256)])
def test_multfit_matches_its_transcription(models, length):
    cmd = np.sin(np.arange(length) / 17.0)
    out = sw.multfit_caliZ({"multfit": models}, RATE, cmd)
    assert out.shape == (length,)
    assert np.allclose(out, ref_multfit({"multfit": models}, RATE, cmd), atol=1e-12)


def test_multfit_edges():
    cmd = np.cos(np.arange(100) / 9.0)
    assert sw.multfit_caliZ({"multfit": []}, RATE, cmd).tolist() == cmd.tolist()
    zero = [3, 10e-9, [0.0], [0.0, 1e-8]]
    assert np.allclose(sw.multfit_caliZ({"multfit": [zero]}, RATE, cmd), cmd, atol=1e-12)
    # a cut halfway between two samples takes the earlier one (the transcription agrees)
    half = [[4, 10.25e-9, [2e6, 0.0], [0.05, 5e-9]]]
    assert np.allclose(sw.multfit_caliZ({"multfit": half}, 2e9, cmd), ref_multfit({"multfit": half}, 2e9, cmd))
    with pytest.raises(ValueError, match="blend window"):
        sw.multfit_caliZ({"multfit": [[30, 10e-9, [0.0], [0.0, 1e-8]]]}, RATE, cmd)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 4, got 3\)"):
        sw.multfit_caliZ({"multfit": [[3, 10e-9, [0.0]]]}, RATE, cmd)


@pytest.mark.parametrize("rate", [1e30, -1e9, float("nan"), float("inf")])
def test_expfit_fails_where_its_padding_cannot_be_made(rate):
    # at these rates the 5 us of padding is no count of samples numpy can hold: numpy's error
    d, cmd = {"expfit": [[0.1, 1e-6]]}, np.zeros(10)
    with pytest.raises(Exception) as plain:
        ref_expfit(d, rate, cmd)
    with pytest.raises(type(plain.value), match=re.escape(str(plain.value))):
        sw.expfit_caliZ(d, rate, cmd)


@pytest.mark.parametrize("smooth_points, error, match", [
    (10 ** 30, ValueError, "blend window"),
    (-(10 ** 30), ValueError, "blend window"),
    (2 ** 63, ValueError, "blend window"),
    (3.0, TypeError, "slice indices must be integers"),
    (np.float64(3), TypeError, "slice indices must be integers"),
    ("3", TypeError, "slice indices must be integers"),
])
def test_multfit_blend_width_is_a_count_inside_the_record(smooth_points, error, match):
    with pytest.raises(error, match=match):
        sw.multfit_caliZ({"multfit": [[smooth_points, 1e-8, [0.0], [0.0, 1e-6]]]}, 1e9, np.zeros(100))
    # an integer of any kind is a width
    d = {"multfit": [[np.int64(3), 10e-9, [0.0], [0.02, 1e-8]]]}
    assert np.allclose(sw.multfit_caliZ(d, 1e9, np.ones(100)), ref_multfit(d, 1e9, np.ones(100)))


class Unanswerable:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("flag", ["support_waveform_object", "with_x"])
def test_sample_waveform_flags_without_truth_value(flag):
    with pytest.raises(ZeroDivisionError, match="no truth value"):
        sw.sample_waveform(square(4e-9), {}, 1e9, stop=8e-9, **{flag: Unanswerable()})


def test_sample_waveform_fills_window_and_returns_objects():
    w = square(20e-9) >> 30e-9
    obj = sw.sample_waveform(w, {"delay": 5e-9, "distortion": {"decay": [(0.1, 1e-6)]}}, 1e9,
                             support_waveform_object=True, with_x=True)
    assert (obj.start, obj.stop, obj.sample_rate) == (0, 0.0001, 1e9)
    assert obj(36e-9) == 1.0 and obj(21e-9) == 0.0   # moved later by the delay
    own = square(20e-9) >> 30e-9
    own.start, own.stop = 10e-9, 50e-9
    x, y = sw.sample_waveform(own, {}, 1e9, with_x=True)
    assert len(y) == 40 and x[0] == 0 and x[1] == pytest.approx(0.0001 / 40)
    # no calibration: the samples pass unchanged, the last one restored
    plain = sw.sample_waveform(square(20e-9) >> 30e-9, {}, 1e9, stop=1e-7)
    assert np.array_equal(plain, (square(20e-9) >> 30e-9).sample(1e9, 0, 1e-7))


def test_decay_filters_predistort_for_the_line():
    fs, pairs = 1e9, [(0.1, 20e-9), (-0.05, 100e-9)]
    w = square(200e-9) >> 150e-9
    out = sw.sample_waveform(w, {"distortion": {"decay": pairs}}, fs, stop=1e-6)
    ideal = w.sample(fs, 0, 1e-6)
    played = out
    for amp, tau in pairs:
        a, b = exp_decay_distortion(amp, tau, fs)
        played = lfilter(b, a, played)
    assert np.allclose(played[:-1], ideal[:-1], atol=1e-9) and out[-1] == ideal[-1]
    # another container than list, tuple or array: no filter
    for decay in ({"a": 1}, "xy"):
        assert np.array_equal(sw.sample_waveform(w, {"distortion": {"decay": decay}}, fs, stop=1e-6), ideal)
    assert np.array_equal(sw.sample_waveform(w, {"distortion": None}, fs, stop=1e-6), ideal)


def test_predistort_without_initial_level(monkeypatch):
    calls = []

    def predistort(points, filters, ker, **kw):
        calls.append(kw)
        if kw:
            raise TypeError("no initial here")
        return np.cumsum(points)

    monkeypatch.setattr(sw, "predistort", predistort)
    w = step(0) >> 2e-9
    out = sw.sample_waveform(w, {}, 1e9, stop=5e-9)
    samples = w.sample(1e9, 0, 5e-9)          # 0 0 1 1 1 (edge at 2 ns)
    expected = np.cumsum(np.hstack([np.full(5, samples[-1]), samples]))[-5:]
    expected[-1] = samples[-1]
    assert np.array_equal(out, expected) and calls == [{"initial": samples[-1]}, {}]


def test_corrections_run_in_order_and_keep_the_first_sample_last(monkeypatch):
    seen = []

    def fake(name):
        def f(params, rate, points):
            seen.append((name, points.copy()))
            return points + (1 if name == "expfit" else 10)
        return f

    monkeypatch.setattr(sw, "expfit_caliZ", fake("expfit"))
    monkeypatch.setattr(sw, "multfit_caliZ", fake("multfit"))
    w = square(4e-9) >> 3e-9
    cal = {"distortion": {"expfit": [[0.1, 1e-8]], "multfit": [MULT]}}
    out = sw.sample_waveform(w, cal, 1e9, stop=8e-9)
    base = w.sample(1e9, 0, 8e-9)
    assert [n for n, _ in seen] == ["expfit", "multfit"]
    after_exp = base + 1
    after_exp[-1] = base[0]
    assert np.array_equal(seen[1][1], after_exp)
    assert out[-1] == after_exp[0] and np.array_equal(out[:-1], after_exp[:-1] + 10)
    seen.clear()
    sw.sample_waveform(w, {"distortion": {"expfit": ([0.1, 1e-8],), "multfit": []}}, 1e9, stop=8e-9)
    assert seen == []


def test_empty_records():
    w = square(4e-9)
    assert len(sw.sample_waveform(w, {"distortion": {"decay": [(0.1, 1e-6)]}}, 1e9, stop=0)) == 0
    with pytest.raises(IndexError):
        sw.sample_waveform(square(4e-9), {"distortion": {"expfit": [[0.1, 1e-8]]}}, 1e9, stop=0)
    with pytest.raises(AttributeError):
        sw.sample_waveform(w, None, 1e9)


def test_surface(surface):
    s = surface(sw)
    assert s["sample_waveform"][1] == ("(waveform, calibration, sample_rate, start=0, stop=0.0001, "
                                       "support_waveform_object=False, with_x=False)")
    assert s["sample_waveform"][2].startswith("Sample a waveform with calibration parameters.")
    assert [s[n][1] for n in ("expfit_caliZ", "exp_func", "multfit_caliZ")] == [
        "(distortion, sample_rate, cmd)", "(t, p)", "(distortion, sample_rate, cmd)"]
    assert list(vars(sw))[-7:] == ["np", "exp_decay_filter", "predistort", "sample_waveform", "expfit_caliZ",
                                   "exp_func", "multfit_caliZ"]
