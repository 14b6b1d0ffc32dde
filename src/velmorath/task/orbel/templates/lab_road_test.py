"""Experiment templates on the simulated lab: each runs its calibration through the whole road
(compile, instrument commands, physics, results) and the quantity it measures is found where the
chip model puts it."""
import warnings

import numpy as np
import pytest


@pytest.fixture
def lab_run(load, run):
    def go(name, **params):
        from orbel.lab import ChipModel

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # gates the demo chip leaves uncalibrated compile with defaults
            _, record = run(load(name), **params)
        assert record["meta"]["simulated"] == "lab"
        assert record["meta"]["lab"]["producer"] == "simulated lab"
        return record, ChipModel.of(record["meta"]["config"])

    return go


def axis(record, name):
    return np.asarray(record["meta"]["axis"][name]["def"], dtype=float)


def test_s21_dip_at_the_dressed_resonator(lab_run):
    record, model = lab_run("S21_template", qubits_use=["Q0", "Q1"], frequency_start=-4e6, frequency_end=4e6,
                        sample_num=41)
    data = np.abs(record["data"]["iq_avg"])
    freq = axis(record, "freq")
    for k, q in enumerate(["Q0", "Q1"]):
        assert data[:, k].min() < 0.4 < 0.9 < np.median(data[:, k])  # a dip, not noise
        found = model.qubits[q].fr_config + freq[np.argmin(data[:, k])]
        assert found == pytest.approx(model.truth(q)["resonator"], abs=3e5)


def test_rabi_finds_the_pi_amplitude(lab_run):
    from scipy.optimize import curve_fit
    from waveforms import coshPulse

    amps = np.linspace(0.0, 1.0, 41)
    record, model = lab_run("rabi_in_group", qubits=["Q0", "Q1"], drive_amp=amps, width=4e-8)
    data = np.asarray(record["data"]["iq_avg"])
    # the template drives with a cosh pulse of the given width
    area = coshPulse(4e-8).sample(1e12, -4e-8, 4e-8).sum() / 1e12
    first = slice(0, len(amps) * 3 // 4)  # the first fringe, up to the pair's full turn
    for k, q in enumerate(["Q0", "Q1"]):
        swing = np.abs(data[:, k] - data[0, k])  # the state moves the readout away from ground
        assert swing.max() > 0.5
        # the top of the fringe is flat: its furthest point is the noise's pick (two grid steps
        # off at 3.6 sd), so the fringe is fitted (off by -0.002 and -0.0002, sd 0.001, over 100
        # seeds)
        (_, flip), _ = curve_fit(lambda a, depth, r: depth / 2 * (1 - np.cos(np.pi * a / r)), amps[first],
                                 swing[first], p0=(swing.max(), amps[np.argmax(swing[first])]))
        assert flip == pytest.approx(model.pi_amplitude(q, area), abs=0.01)


@pytest.mark.parametrize("arch", ["tavix", "tavix2"])
def test_t1_decay(lab, lab_run, monkeypatch, arch):
    from scipy.optimize import curve_fit

    if arch == "tavix2":  # the multi-trigger architecture reads the lines with DDS instruments
        from orbel.app import s

        monkeypatch.setenv("ZUZAR_ARCH", "utils.arch:tavix2")
        for n, line in enumerate(("M0", "M1")):
            s.update(f"{line}.channel.DDS", f"NS_DDS2.CH{2 * n + 1}")
            s.update(f"{line}.channel.ADC", f"NS_DDS2.CH{2 * n + 2}")
    record, model = lab_run("t1_1d", qubits=["Q0"], delay=np.linspace(0.0, 8e-5, 21))
    assert ("!arch", f"utils.arch:{arch}") in record["circuits"][0]
    delay = axis(record, "delay")
    pop = np.asarray(record["data"]["population"])[:, 0]
    assert pop[0] > 0.9
    (a, t1, b), _ = curve_fit(lambda t, a, t1, b: a * np.exp(-t / t1) + b, delay, pop, p0=(1.0, 2e-5, 0.0))
    assert t1 == pytest.approx(model.truth("Q0")["T1"], rel=0.15)


def test_spectrum_peak_at_the_qubit_frequency(lab_run):
    freq = np.linspace(-6e6, 6e6, 49)
    record, model = lab_run("spectrum", qubits=["Q0"], freq=freq, drive_amp=0.01, duration=2e-6,
                        from_idle=True, absolute=False, signal="population", build_dependencies=False)
    pop = np.asarray(record["data"]["population"])[:, 0]
    stored = record["meta"]["config"]["Q0"]["qubit"]["f01"]
    found = stored + axis(record, "freq")[np.argmax(pop)]
    assert pop.max() > 0.3
    assert found == pytest.approx(model.truth("Q0")["f01"], abs=5e5)


def test_ramsey_fringes_decay_with_t2(lab_run):
    from scipy.optimize import curve_fit

    record, model = lab_run("ramsey_template", qubits=["Q0"], delta=2e6, delay=1.5e-5, scale=8, stage=1)
    delay = axis(record, "delay")
    pop = np.asarray(record["data"]["population"])[:, 0]

    def fringe(t, a, t2, f, phi, b):
        return a * np.exp(-t / t2) * np.cos(2 * np.pi * f * t + phi) + b

    spectrum = np.abs(np.fft.rfft(pop - pop.mean()))
    f0 = np.fft.rfftfreq(len(pop), delay[1] - delay[0])[np.argmax(spectrum)]
    (a, t2, f, phi, b), _ = curve_fit(fringe, delay, pop, p0=(0.5, 1e-5, f0, 0.0, 0.5), maxfev=20000)
    # 0.997 of the truth, sd 0.013, over 200 seeds
    assert abs(t2) == pytest.approx(model.truth("Q0")["T2"], rel=0.1)


def test_drag_pulse_pairs_cross_at_the_drag_coefficient(lab, lab_run):
    from orbel.app import s
    from orbel.demo_chip import build
    from orbel.lab import ChipModel

    # the drive on the qubit's true frequency first, else the detuning swamps the phase error
    s.update("gate.R.Q0.params.frequency", ChipModel.of(build()).truth("Q0")["f01"])
    # 97 points: with 13 the crossing spread with sd 5.4e-11, too wide to tell a DRAG pulse of
    # half or twice the strength; with 97, sd 2.0e-11 around 3.19e-10 over 160 seeds
    lamb = np.linspace(-1.2e-9, 1.2e-9, 97)
    record, model = lab_run("allxy_drag", qubits=["Q0"], lamb=lamb, N_repeat=3, pulsePair=[0, 1], stage=1)
    pop = np.asarray(record["data"]["population"])[..., 0]
    assert pop.shape == (2, len(lamb)) and list(record["meta"]["axis"]) == ["pulsePair", "lamb"]
    slope, offset = np.polyfit(lamb, pop[0] - pop[1], 1)
    assert slope > 0
    assert -offset / slope == pytest.approx(model.truth("Q0")["drag_beta"], abs=1.4e-10)


def dips(record, qubits):
    """Readout frequency of the deepest transmission, per point of the leading axis and qubit."""
    data = np.abs(np.asarray(record["data"]["iq_avg"]))
    freq = axis(record, "freq")
    stored = [record["meta"]["config"]["gate"]["Measure"][q]["params"]["frequency"] for q in qubits]
    return np.array([[stored[k] + freq[np.argmin(data[i, :, k])] for k in range(len(qubits))]
                     for i in range(data.shape[0])])


def test_powershift_moves_the_dip_to_the_bare_resonator(lab_run):
    power = [0.02, 2.0]
    record, model = lab_run("powershift", qubits=["Q0"], power=power, freq=np.linspace(-8e6, 8e6, 81))
    q = model.qubits["Q0"]
    found = dips(record, ["Q0"])[:, 0]
    expected = [q.resonator(q.idle_bias, amp)[0] for amp in power]
    assert found == pytest.approx(expected, abs=3e5)
    assert found[0] - found[1] > 4e6  # the strong tone sees the resonator near its bare frequency


def test_s21vsflux_follows_the_qubit_through_the_dispersive_shift(lab_run):
    bias = [0.0, 0.3]
    record, model = lab_run("S21vsflux_scan", qubits=["Q0"], qubits_read=["Q0"], qubits_scan=["Q0"],
                            freq=np.linspace(-6e6, 6e6, 61), read_bias=bias)
    q = model.qubits["Q0"]
    found = dips(record, ["Q0"])[:, 0]
    expected = [q.resonator(b, q.readout_amp)[0] for b in bias]
    assert found == pytest.approx(expected, abs=3e5)
    assert found[0] - found[1] > 1e6


def test_singleshot_clouds_split_by_the_stored_discriminator(lab_run):
    record, model = lab_run("singleshot_template", qubits=["Q0", "Q1"], stage=1)
    iq = np.asarray(record["data"]["iq"])
    bitstrings = list(record["meta"]["axis"]["bitstring"]["def"])
    assert iq.shape[0] == len(bitstrings) and iq.shape[-1] == 2
    params = record["meta"]["config"]["gate"]["Measure"]
    for i, bits in enumerate(bitstrings):
        for k, q in enumerate(["Q0", "Q1"]):
            p = params[q]["params"]
            excited = np.mean((iq[i, :, k] * np.exp(-1j * p["phi"])).real > p["threshold"])
            want = int(str(bits)[k])
            assert abs(excited - want) < 0.06, (bits, q, excited)


def test_s21_with_the_tools_defaults_shows_each_dip(lab_run):
    # what the s21 tool sends with its defaults: Q0 and Q1, -40..40 MHz around the stored frequency
    record, model = lab_run("S21_template", qubits_use=["Q0", "Q1"], frequency_start=-4e7, frequency_end=4e7,
                            sample_num=101)
    data = np.abs(record["data"]["iq_avg"])
    assert data.shape == (101, 2)
    assert (data.min(axis=0) < 0.4).all() and (np.median(data, axis=0) > 0.95).all()
    assert (np.abs(axis(record, "freq")[data.argmin(axis=0)]) <= 8e5).all()


def test_spectrum_2d_follows_the_flux_model(lab_run):
    bias = [0.0, 0.06]
    freq = np.linspace(-20e6, 5e6, 51)
    record, model = lab_run("spectrum_2d", qubits=["Q0"], drive_amp=0.02, duration=2e-6, freq=freq, bias=bias,
                            from_idle=True, absolute=False)
    data = np.asarray(record["data"]["iq_avg"])[..., 0]
    assert data.shape == (2, len(freq)) and list(record["meta"]["axis"]) == ["bias", "freq"]
    q = model.qubits["Q0"]
    stored = record["meta"]["config"]["gate"]["R"]["Q0"]["params"]["frequency"]
    for i, b in enumerate(bias):
        # the drive moves the readout away from its ground-state value most on resonance
        swing = np.abs(data[i] - np.median(data[i]))
        found = stored + freq[np.argmax(swing)]
        assert found == pytest.approx(float(q.freq(q.idle_bias + b)), abs=7.5e5)


def test_opt_pipulse_trains_peak_at_the_true_pi_amplitude(lab_run):
    record, model = lab_run("opt_pipulse", qubits=["Q0"], stage=1)
    axes = list(record["meta"]["axis"])
    factor, repeats = axis(record, "amp"), axis(record, "N_list")
    pop = np.asarray(record["data"]["population"])[..., 0]
    if axes.index("amp") > axes.index("N_list"):
        pop = pop.T
    assert pop.shape == (len(factor), len(repeats)) and list(repeats) == [1, 5, 15]
    # each block of two R pulses is a pi pulse at the true amplitude: an odd number of them
    # flips the qubit.  A long train also flips it wherever it winds an odd number of half
    # turns, but only at the true amplitude do all trains flip it
    stored = record["meta"]["config"]["gate"]["R"]["Q0"]["params"]["amp"]
    expected = model.truth("Q0")["pi_amp"] / stored
    assert 0.8 < expected < 1.2  # the sweep brackets it
    every = pop.min(axis=1)
    assert every.max() > 0.85
    # 1.2 % below it: the stored drive frequency is a little off the true one (on it, within
    # 0.5 %); the top is flat, so the noise picks a point a grid step either way: 0.02 left the
    # point two steps below at 4.2 sd (over 100 seeds), 0.025 leaves the nearest outside at 7.7 sd
    assert factor[np.argmax(every)] == pytest.approx(expected, abs=0.025)
    longest = pop[:, -1]
    # far from it the long train has wound away; the single pulse barely notices
    far = np.abs(factor - expected) > 0.1
    assert longest[far].min() < 0.5 < pop[far, 0].min()


def test_opt_delta_circuits_compile_with_the_servers_setup_and_null_the_detuning(lab_run):
    # the template's circuits name no architecture: the server compiles them with its own
    record, model = lab_run("opt_delta", qubits=["Q0", "Q1"], stage=1)
    assert not any(ins[0] in ("!arch", "!import") for ins in record["circuits"][0] if isinstance(ins[0], str))
    assert list(record["meta"]["axis"]) == ["N_list", "amp"]
    shift = axis(record, "amp")
    pop = np.asarray(record["data"]["population"])
    assert pop.shape == (3, len(shift), 2)
    for k, q in enumerate(["Q0", "Q1"]):
        # R(0) R(0) R(pi) R(pi) undoes itself only on resonance: the long train stays in the ground
        # state where the pulse's frequency shift makes up for the stored frequency's error
        error = model.truth(q)["f01"] - record["meta"]["config"]["gate"]["R"][q]["params"]["frequency"]
        longest = pop[2, :, k]
        # the train lasts microseconds, so relaxation during its pulses leaves a few per cent
        # excited even on resonance
        assert longest.max() > 0.5 and longest.min() < 0.12
        # the long train alone dips every 0.7 MHz, each dip about as deep: which one is lowest
        # is the noise's pick.  Only at the null does every train stay near the ground state (the
        # short ones dip broadly), and that null sits 0.12 MHz above the error (0.118 and 0.121
        # MHz, sd 0.014 MHz, over 100 seeds; the nearest shift outside the bound at 8.5 sd)
        every = pop[:, :, k].max(axis=0)
        assert shift[np.argmin(every)] == pytest.approx(error, abs=2e5)
