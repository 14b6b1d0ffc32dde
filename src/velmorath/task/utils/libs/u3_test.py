"""The gate library: registrations, virtual-Z rules, logical decompositions and every pulse-level
gate run through the stand-in compile loop, its commands compared whole."""
import inspect
import math

import numpy as np
import pytest

from waveforms import coshPulse, cosPulse, gaussian, mixing, square, step, wave_eval, zero
from waveforms import cos as wcos
from waveforms import sin as wsin
from waveforms.waveform import drag

PI = math.pi

TABLE = [
    ("R", "opaque"), ("R12", "opaque"), ("R23", "opaque"), ("P", "opaque"),
    ("U", "gate"), ("u3", "gate"), ("u2", "gate"), ("u1", "gate"), ("H", "gate"), ("I", "gate"), ("X", "gate"),
    ("Y", "gate"), ("XH", "gate"), ("Z", "gate"), ("S", "gate"), ("-S", "gate"), ("T", "gate"), ("-T", "gate"),
    ("X/2", "gate"), ("-X/2", "gate"), ("Y/2", "gate"), ("-Y/2", "gate"), ("Rx", "gate"), ("Ry", "gate"),
    ("W/2", "gate"), ("-W/2", "gate"), ("V/2", "gate"), ("-V/2", "gate"), ("Rz", "gate"), ("Cnot", "gate"),
    ("crz", "gate"), ("Delay", "opaque"), ("Barrier", "opaque"), ("rfPulse", "opaque"), ("fluxPulse", "opaque"),
    ("Pulse", "opaque"), ("setBias", "opaque"), ("Measure", "opaque"), ("Amplify", "opaque"), ("CZ", "opaque"),
    ("CZ_aw", "opaque"), ("CZ_cosh", "opaque"), ("CZ_std", "opaque"), ("CZ_cos", "opaque"), ("CZ_sin", "opaque"),
    ("Reset", "opaque"), ("Reset_qc", "opaque"), ("Reset_lm", "opaque"), ("iSWAP", "opaque"), ("CZ_lm", "opaque"),
]


# -- the module ---------------------------------------------------------------------------------

def test_library_holds_the_fifty_gates_in_order(u3):
    from radeva import Library

    assert isinstance(u3.lib, Library)
    assert [(name, u3.lib[name].kind) for name in u3.lib] == TABLE
    assert {u3.lib[n].qubits for n, kind in TABLE if kind == "gate" and n not in ("Cnot", "crz")} == {1}
    assert u3.lib["Cnot"].qubits == u3.lib["crz"].qubits == 2
    # every registration binds the body's own name; W2 and CZ_1 name the last of their bodies
    assert u3.lib["R"].body is u3._R and u3.lib["Measure"].body is u3.measure and u3.lib["CZ_cosh"].body is u3.CZ_2
    assert u3.lib["-V/2"].body is u3.W2 and u3.lib["W/2"].body is not u3.W2
    assert u3.lib["CZ_sin"].body is u3.CZ_1 and u3.lib["CZ_cos"].body is not u3.CZ_1
    assert len({u3.lib[n].body for n in ("W/2", "-W/2", "V/2", "-V/2")}) == 4
    assert "R" not in [u3.lib[n].body.__name__ for n in u3.lib] and u3.R.__name__ == "R"


def test_workflow_tree_reaches_the_same_library(u3, monkeypatch):
    import importlib
    import sys
    from pathlib import Path

    workflows = Path(__file__).resolve().parents[5] / "standins" / "workflows"
    monkeypatch.setattr(sys, "path", [str(workflows)] + sys.path)
    for name in [k for k in sys.modules if k == "utils" or k.startswith("utils.")]:
        monkeypatch.delitem(sys.modules, name)
    assert importlib.import_module("utils.libs.u3") is u3
    from radeva.compiler import resolve_object

    assert resolve_object("utils.libs.u3:lib", "gate library") is u3.lib


@pytest.mark.parametrize(
    "name, signature",
    [
        ("_R", "(ctx, qubits, phi=0)"), ("R", "(ctx, qubits, phi=0, level1=0, level2=1)"),
        ("P", "(ctx, qubits, phi)"), ("U", "(q, theta, phi, lambda_)"), ("crz", "(qubits, lambda_)"),
        ("setBias", "(ctx, qubits, channel, bias, edge=0, buffer=0)"), ("measure", "(ctx, qubits, cbit=None)"),
        ("get_frequency_phase", "(ctx, qubit, phi, level1, level2)"),
        ("DRAG", "(t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase)"),
        ("_VZ_R", "(st, phaseList)"),
    ],
)
def test_signatures(u3, name, signature):
    assert str(inspect.signature(getattr(u3, name))) == signature


def test_virtual_z_registrations(u3):
    from radeva.library import get_VZ_rule

    assert get_VZ_rule("R") is u3._VZ_R
    for name in ("Pulse", "setBias", "Barrier", "Delay", "Amplify"):
        assert get_VZ_rule(name) is u3._VZ_commutable
    for name in ("R12", "P", "Measure", "Cnot", "CZ", "rfPulse"):
        assert get_VZ_rule(name) is None


# -- virtual-Z rules --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "st, phases, expected",
    [
        ((("R", 1.0), "Q3"), [0.25], (("R", 0.75), "Q3")),
        ((("R", 0.5), "Q3"), [1.0], (("R", 2 * PI - 0.5), "Q3")),
        ((("R", 2 * PI), "Q3"), [0.0], (("R", 0.0), "Q3")),
        ((("R", 0.3, ("with", ("param:amp", 0.1))), "Q0"), [0.1], (("R", 0.3 - 0.1, ("with", ("param:amp", 0.1))), "Q0")),
        ((("R", 1.0), ("Q3",)), [0.5, 9.0], (("R", 0.5), ("Q3",))),
    ],
)
def test_vz_R_rewrites_the_angle_and_keeps_the_phase_list(u3, st, phases, expected):
    statements, out = u3._VZ_R(st, phases)
    assert out is phases and len(statements) == 1
    (gate, target), = statements
    assert target == expected[1] and gate[0] == "R" and gate[2:] == expected[0][2:]
    assert gate[1] == pytest.approx(expected[0][1], abs=1e-12) and 0 <= gate[1] < 2 * PI


@pytest.mark.parametrize(
    "st, phases, error",
    [
        (("R", "Q0"), [0.0], ValueError),  # a bare name has no angle
        ((("R", 1.0), "Q0", "extra"), [0.0], ValueError),
        ((("R", 1.0), "Q0"), [], IndexError),
        ((5, "Q0"), [0.0], TypeError),
    ],
)
def test_vz_R_failures(u3, st, phases, error):
    with pytest.raises(error):
        u3._VZ_R(st, phases)


def test_the_other_rules(u3):
    st, phases = (("Delay", 1e-6), "Q0"), [0.3, 1.2]
    kept = u3._VZ_commutable(st, phases)
    assert kept[0] == [st] and kept[0][0] is st and kept[1] is phases
    cleared = u3._VZ_clear(st, phases)
    assert cleared[1] == [0, 0] and all(type(x) is int for x in cleared[1]) and phases == [0.3, 1.2]
    assert u3._VZ_clear(st, [])[1] == []
    swapped = u3._VZ_swap(st, [0.1, 0.2])
    assert swapped == ([st], [0.2, 0.1])


def test_loop_applies_the_R_rule_with_the_frame_phase(gate):
    g = gate({"R": {"Q0": {"amp": 0}}})
    g.ctx.phases["Q0"] = 0.25
    g.run((("R", 1.0), "Q0"))
    assert g.ctx.phases["Q0"] == 0.25  # the rule hands the same list back


# -- logical gates ------------------------------------------------------------------------------

def expand(u3, statement):
    """Statements down to the opaque gates, before any virtual-Z rule acts."""
    gate, target = statement
    name = gate if isinstance(gate, str) else gate[0]
    args = () if isinstance(gate, str) else gate[1:]
    entry = u3.lib[name]
    if entry.kind == "opaque":
        return [statement]
    return [s for st in entry.body(target, *args) for s in expand(u3, st)]


@pytest.mark.parametrize(
    "statement, first",
    [
        (("U", 0.1, 0.2, 0.3), [(("R", -0.3), "Q3"), (("R", ((-PI) - 0.1) - 0.3), "Q3"), (("P", (0.1 + 0.2) + 0.3), "Q3")]),
        (("u3", 0.1, 0.2, 0.3), [(("U", 0.1, 0.2, 0.3), "Q3")]),
        (("u2", 0.2, 0.3), [(("U", PI / 2, 0.2, 0.3), "Q3")]),
        (("u1", 0.3), [(("P", 0.3), "Q3")]),
        ("H", [(("u2", 0, PI), "Q3")]),
        ("I", [(("u3", 0, 0, 0), "Q3")]),
        ("X", [(("u3", PI, 0, PI), "Q3")]),
        ("Y", [(("u3", PI, PI / 2, PI / 2), "Q3")]),
        ("XH", [(("u3", PI / 2, PI, PI), "Q3")]),
        ("Z", [(("u1", PI), "Q3")]),
        ("S", [(("u1", PI / 2), "Q3")]),
        ("-S", [(("u1", -PI / 2), "Q3")]),
        ("T", [(("u1", PI / 4), "Q3")]),
        ("-T", [(("u1", -PI / 4), "Q3")]),
        ("X/2", [("-S", "Q3"), ("H", "Q3"), ("-S", "Q3")]),
        ("-X/2", [("S", "Q3"), ("H", "Q3"), ("S", "Q3")]),
        ("Y/2", [("Z", "Q3"), ("H", "Q3")]),
        ("-Y/2", [("H", "Q3"), ("Z", "Q3")]),
        (("Rx", 0.7), [(("u3", 0.7, -PI / 2, PI / 2), "Q3")]),
        (("Ry", 0.7), [(("u3", 0.7, 0, 0), "Q3")]),
        ("W/2", [(("u3", PI / 2, -PI / 4, PI / 4), "Q3")]),
        ("-W/2", [(("u3", -PI / 2, -PI / 4, PI / 4), "Q3")]),
        ("V/2", [(("u3", PI / 2, (-3 * PI) / 4, (3 * PI) / 4), "Q3")]),
        ("-V/2", [(("u3", -PI / 2, (-3 * PI) / 4, (3 * PI) / 4), "Q3")]),
        (("Rz", 0.7), [(("u1", 0.7), "Q3")]),
    ],
)
def test_one_qubit_decompositions(u3, statement, first):
    name = statement if isinstance(statement, str) else statement[0]
    args = () if isinstance(statement, str) else statement[1:]
    got = list(u3.lib[name].body("Q3", *args))
    assert got == first
    # ints stay ints, floats are computed exactly as written
    assert [[type(x) for x in (g if isinstance(g, tuple) else ())] for g, _ in got] == \
        [[type(x) for x in (g if isinstance(g, tuple) else ())] for g, _ in first]


@pytest.mark.parametrize(
    "gate, opaque",
    [
        ("I", [("R", 0), ("R", -PI), ("P", 0)]),
        ("X", [("R", -PI), ("R", -3 * PI), ("P", 2 * PI)]),
        ("H", [("R", -PI), ("R", -5 * PI / 2), ("P", 3 * PI / 2)]),
        ("Y", [("R", -PI / 2), ("R", -5 * PI / 2), ("P", 2 * PI)]),
    ],
)
def test_decompositions_reach_two_pulses_and_a_phase_gate(u3, gate, opaque):
    got = expand(u3, (gate, "Q0"))
    assert [g[0] for g, _ in got] == [name for name, _ in opaque]
    assert [g[1] for g, _ in got] == pytest.approx([a for _, a in opaque], abs=1e-12)
    assert {t for _, t in got} == {"Q0"}


def test_two_qubit_decompositions(u3):
    assert list(u3.lib["Cnot"].body(("Q1", "Q2"))) == [("H", "Q2"), ("CZ", ("Q1", "Q2")), ("H", "Q2")]
    assert list(u3.crz(("Q1", "Q2"), 0)) == [(("u1", 0.0), "Q2"), ("Cnot", ("Q1", "Q2")), (("u1", -0.0), "Q2"),
                                            ("Cnot", ("Q1", "Q2"))]
    assert list(u3.crz(["Q1", "Q2"], 0.5))[2] == (("u1", -0.25), "Q2")


@pytest.mark.parametrize("target, error", [(("Q1",), ValueError), (("Q1", "Q2", "Q3"), ValueError), (5, TypeError)])
@pytest.mark.parametrize("name, args", [("Cnot", ()), ("crz", (0.1,))])
def test_two_qubit_targets_must_unpack(u3, name, args, target, error):
    gen = u3.lib[name].body(target, *args)  # nothing happens before the first request
    with pytest.raises(error):
        next(gen)


def test_argument_errors_of_logical_gates(u3):
    with pytest.raises(TypeError):
        u3.U("Q0", 0.1, 0.2)
    with pytest.raises(TypeError):
        u3.H("Q0", 1)


# -- drive pulses -------------------------------------------------------------------------------

def test_R_with_no_parameters(gate):
    g = gate()
    g.ctx.time["Q0"] = 1e-6
    g.run(("R", "Q0"))
    (play, to), (add, q) = g.log
    assert to == ("RF", "Q0") and add == ("!add_time", 5e-9) and q == "Q0"
    # phase 0 - 0 - 0 with an odd level difference
    assert play == ("!play", 0.5 * 1 * drag(0.5, 5e-9, 0.0, 0, None, 0.0, 1e-6 + 5e-9 / 2 - 5e-9 / 2 - 0.0 / 2))
    assert g.ctx.time["Q0"] == 1e-6 + 5e-9


@pytest.mark.parametrize("amp", [0, 0.0])
def test_R_with_zero_amplitude_only_takes_time(gate, amp):
    g = gate({"R": {"Q0": {"amp": amp, "width": 2e-8, "plateau": 1e-8, "buffer": 5e-9, "shape": object()}}})
    g.run((("R", 0.2), "Q0"))
    assert g.log == [(("!add_time", (2e-8 + 1e-8) + 5e-9), "Q0")]


def test_R_buffer_channel_and_cosine_family(gate):
    params = {"amp": 0.4, "width": 20e-9, "plateau": 0, "buffer": 10e-9, "alpha": 2, "beta": 0.5, "delta": 3e6,
              "frequency": 5e9, "channel": "Z", "shape": "hanning"}
    g = gate({"R": {"Q0": params}})
    g.ctx.time["Q0"] = 1e-7
    g.run((("R", 0.0), "Q0"))
    (play, target), (add, _) = g.log
    block = (-1 / (2 * PI)) / (0.5 / 2)
    t = 30e-9 / 2 + 1e-7
    assert target == ("Z", "Q0") and add == ("!add_time", (20e-9 + 0) + 10e-9)
    assert play[1] == (0.4 * 2) * drag(5e9, 20e-9, 0, 3e6, block, 0.0, t - 20e-9 / 2 - 0 / 2)
    assert t - 20e-9 / 2 == pytest.approx(1e-7 + 5e-9)


@pytest.mark.parametrize(
    "shape, envelope",
    [
        ("coshPulse", lambda w, p, e: coshPulse(w, plateau=p, eps=e)),
        ("CoshPulse", lambda w, p, e: coshPulse(w, plateau=p, eps=e)),
        ("gaussian", lambda w, p, e: gaussian(w, plateau=p)),
        ("Gaussian", lambda w, p, e: gaussian(w, plateau=p)),
        ("square", lambda w, p, e: gaussian(w, plateau=p)),
        ("cospulse", lambda w, p, e: gaussian(w, plateau=p)),
    ],
)
def test_R_mixing_families(gate, shape, envelope):
    params = {"amp": 0.3, "width": 4e-8, "plateau": 1e-8, "alpha": 1.5, "beta": 0, "delta": 2e6, "eps": 3,
              "frequency": 4.5e9, "shape": shape}
    g = gate({"R": {"Q2": params}})
    g.ctx.time["Q2"] = 2e-7
    g.run((("R", PI / 2), "Q2"))
    t = (4e-8 + 1e-8) / 2 + 2e-7
    i, q = mixing((0.3 * 1.5) * envelope(4e-8, 1e-8, 3), phase=PI / 2, freq=2e6, DRAGScaling=0 / 1.5)
    expected, _ = mixing(i >> t, q >> t, freq=4.5e9)
    assert g.log[0] == (("!play", expected), ("RF", "Q2"))


def test_R_alpha_zero_is_a_division_error(gate):
    g = gate({"R": {"Q0": {"alpha": 0, "shape": "gaussian"}}})
    with pytest.raises(ZeroDivisionError):
        g.run(("R", "Q0"))
    assert g.log == []
    g = gate({"R": {"Q0": {"alpha": 0, "beta": 0}}})  # cosine family without DRAG never divides
    g.run(("R", "Q0"))


class PhaseCtx:
    def __init__(self, params, ext):
        self.params = params
        self.phases_ext = {"Q0": ext}


@pytest.mark.parametrize(
    "phi, expected", [(PI, PI), (3 * PI / 2, -PI / 2), (-PI / 2, -PI / 2), (2 * PI, 0.0), (0.3, 0.3)]
)
def test_phase_wraps_into_minus_pi_to_pi(u3, phi, expected):
    freq, phase = u3.get_frequency_phase(PhaseCtx({}, [0, 0, 0, 0]), "Q0", phi, 0, 1)
    assert freq == 0.5 and phase == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    "params, levels, ext, expected",
    [
        ({"freq": 7.0}, (0, 1), [0, 0, 0, 0], (7.0, 0.1)),
        ({"freq": 7.0, "frequency": 8.0}, (0, 1), [0, 0, 0, 0], (8.0, 0.1)),
        ({}, (1, 2), [0, 0.5, 0.2, 0], (0.5, 0.1 + 0.5 - 0.2)),  # R12 reads levels 1 and 2
        ({}, (2, 3), [0, 9, 0.5, 0.2], (0.5, 0.1 + 0.5 - 0.2)),
        ({}, (0, 2), [0, 0, 0, 0], (0.5, (0.1 - PI) / 2)),  # an even difference turns the axis by pi
    ],
)
def test_frequency_and_level_phases(u3, params, levels, ext, expected):
    freq, phase = u3.get_frequency_phase(PhaseCtx(params, ext), "Q0", 0.1, *levels)
    assert freq == expected[0] and phase == pytest.approx(expected[1], abs=1e-12)


def test_R12_and_R23_use_their_own_levels_and_records(gate, u3):
    g = gate({"R12": {"Q0": {"amp": 0, "width": 1e-8}}, "R23": {"Q0": {"amp": 0}}, "R": {"Q0": {"amp": 0, "width": 9e-8}}})
    g.ctx.phases_ext["Q0"][:] = [0.0, 0.0, 0.0, 0.0]
    g.run((("R12", 0.2), "Q0"), (("R23", 0.2), "Q0"))
    assert [c[0] for c in g.log] == [("!add_time", 1e-8), ("!add_time", 5e-9)]


def test_R_needs_exactly_one_qubit(gate):
    with pytest.raises(ValueError, match="too many values to unpack"):
        gate().run(("R", ("Q0", "Q1")))


# -- the phase gate -----------------------------------------------------------------------------

def test_P_folds_the_frame_phase_into_four_random_pulses(gate, monkeypatch):
    import radeva.assembly

    calls = []
    real = radeva.assembly.call_opaque

    def recording(statement, ctx, lib):
        calls.append((statement, ctx.phases["Q0"]))
        return real(statement, ctx, lib)

    monkeypatch.setattr(radeva.assembly, "call_opaque", recording)
    g = gate({"R": {"Q0": {"amp": 0.5, "width": 1e-8}}})
    g.ctx.phases["Q0"] = 0.4
    np.random.seed(11)
    u, k = np.random.random(), np.random.randint(0, 2)
    np.random.seed(11)
    g.run((("P", 1.0), ("Q0",)))
    x = (2 * PI) * u
    y = PI * k + x
    assert [s for s, _ in calls] == [(("R", x), ("Q0",))] * 2 + [(("R", (1.0 + 0.4) / 2 + y), ("Q0",))] * 2
    assert [p for _, p in calls] == [0] * 4  # "!set_phase" was applied before the pulses
    assert g.commands() == [("!set_phase", "Q0")] + [(("!play"), ("RF", "Q0")), ("!add_time", "Q0")] * 4
    assert g.ctx.time["Q0"] == pytest.approx(4e-8)


def test_P_reproduces_with_a_seeded_generator(gate):
    plays = []
    for _ in range(2):
        g = gate({"R": {"Q0": {"amp": 0.5}}})
        np.random.seed(2024)
        g.run((("P", 0.3), "Q0"), (("P", 0.3), "Q0"))
        plays.append([c[0][1] for c in g.log if c[0][0] == "!play"])
    assert plays[0] == plays[1] and len(plays[0]) == 8
    assert plays[0][0] != plays[0][4]  # two uses draw their axes independently


def test_P_with_two_qubits_fails_inside_R(gate):
    g = gate()
    with pytest.raises(ValueError):
        g.run((("P", 0.0), ("Q0", "Q1")))
    assert g.log[0] == (("!set_phase", 0), "Q0")


# -- measurement --------------------------------------------------------------------------------

MEASURE = {"amp": 0.1, "duration": 2e-6, "frequency": 6.5e9}


def measure(gate, params, cbit=None, time=0.0, qubit="Q1", measures=(), biases=None):
    g = gate({"Measure": {qubit: params}})
    g.ctx.time[qubit] = time
    for key in measures:
        g.ctx.measures[key] = object()
    if biases is not None:
        g.ctx.biases = biases
    statement = (("Measure", cbit), qubit) if cbit is not None else ("Measure", qubit)
    return g, g.run(statement)


@pytest.mark.parametrize(
    "cbit, measures, expected",
    [
        (3, (), ("result", 3)),
        (None, (), ("result", 0)),
        (None, (0, 1), ("result", 2)),
        (("result", 5), (), ("result", 5)),
        ("c[2]", (), ("c", 2)),
        ("flag", (), ("flag", None)),
    ],
)
def test_measure_cbits(gate, cbit, measures, expected):
    g, log = measure(gate, MEASURE, cbit, measures=measures)
    assert [c for c, _ in g.commands()] == ["!play", "!capture", "!set_time", "!set_phase"]
    capture = log[1][0][1]
    assert log[1][1] == expected and capture.cbit == expected


@pytest.mark.parametrize("bias, count", [(None, 3), (0.2, 4)])
def test_measure_with_a_negative_cbit_plays_but_captures_nothing(gate, bias, count):
    params = dict(MEASURE, bias=bias)
    g, log = measure(gate, params, -1)
    assert len(log) == count and "!capture" not in [c for c, _ in g.commands()]
    assert g.ctx.time["Q1"] == 2e-6 and g.ctx.measures == {}


def test_measure_worked_example(gate):
    params = dict(MEASURE, bias=0.3, buffer=1e-7, space=2e-7, ring_up_amp=0.25, ring_up_time=5e-8, edge_z=1e-8,
                  signal="iq", threshold=0.5)
    t = 2e-6
    g, log = measure(gate, params, 0, time=t, biases={("Z", "Q1"): (0.1, 0, 0)})
    assert g.commands() == [("!play", ("readoutLine.RF", "Q1")), ("!play", ("Z", "Q1")), ("!capture", ("result", 0)),
                            ("!set_time", "Q1"), ("!set_phase", "Q1")]
    t0 = (t + 2e-7 / 2) + 1e-7 / 2
    assert t0 == pytest.approx(t + 1.5e-7)
    readout = log[0][0][1]
    carrier = wcos((2 * PI) * 6.5e9)
    pulse = 0.25 * (step(5e-9) >> t0) - (0.25 - 0.1) * (step(5e-9) >> t0 + 5e-8) - 0.1 * (step(5e-9) >> t0 + 2e-6)
    assert readout == pulse * carrier
    # the envelope: ring-up, then the amplitude, then nothing
    envelope = [pulse(x) for x in (t0 + 2e-8, t0 + 1e-6, t0 + 2.1e-6, t0 - 1e-8)]
    assert envelope == pytest.approx([0.25, 0.1, 0.0, 0.0])
    flux = log[1][0][1]
    assert flux == (((0.3 - 0.1) * square(2e-6 + 2e-7, 1e-8)) >> ((2e-6 + 2e-7) + 1e-7) / 2) >> t
    assert flux(t + 1e-6) == pytest.approx(0.2) and flux(t + 2.3e-6) == 0
    capture = log[2][0][1]
    assert (capture.qubit, capture.cbit, capture.time, capture.signal) == ("Q1", ("result", 0), t0, "iq")
    assert capture.params["pulse"] == (pulse << t) * carrier
    assert capture.params["threshold"] == 0.5 and capture.params["w"] is None
    assert capture.params["weight"] == "square(2e-06) >> 1e-06"
    assert list(capture.params)[-3:] == ["w", "weight", "pulse"]
    assert log[3][0] == ("!set_time", ((t + 2e-6) + 2e-7) + 1e-7) and log[4][0] == ("!set_phase", 0)
    assert g.ctx.time["Q1"] == pytest.approx(t + 2.3e-6)
    assert "w" not in params and "pulse" not in params  # the gate's parameters are not changed


@pytest.mark.parametrize(
    "extra, w, weight",
    [
        ({}, None, "square(2e-06) >> 1e-06"),
        ({"duration": 1.5e-6}, None, "square(1.5e-06) >> 7.5e-07"),
        ({"duration": 2}, None, "square(2) >> 1.0"),
        ({"weight": "square(1e-06) >> 5e-07"}, None, "square(1e-06) >> 5e-07"),
        ({"w": None}, None, None),
        ({"w": [1, 2], "weight": "ignored"}, [1, 2], None),
    ],
)
def test_measure_weights(gate, extra, w, weight):
    g, log = measure(gate, dict(MEASURE, **extra), 0)
    capture = log[1][0][1]
    assert capture.params["w"] == w and capture.params["weight"] == weight


class Params(dict):
    def __init__(self, data, failure):
        super().__init__(data)
        self.failure = failure

    def __getitem__(self, key):
        if key == "w":
            raise self.failure
        return super().__getitem__(key)


def run_measure_gate(u3, params, biases=None):
    class Ctx:
        pass

    ctx = Ctx()
    ctx.params, ctx.time, ctx.measures, ctx.biases = params, {"Q1": 0.0}, {}, biases or {}
    return list(u3.measure(ctx, ("Q1",), 0))


def test_measure_w_lookup_catches_ordinary_errors_only(u3):
    commands = run_measure_gate(u3, Params(MEASURE, RuntimeError("broken")))
    assert commands[1][0][1].params["weight"] == "square(2e-06) >> 1e-06"
    with pytest.raises(KeyboardInterrupt):
        run_measure_gate(u3, Params(MEASURE, KeyboardInterrupt()))


@pytest.mark.parametrize("missing", ["amp", "duration", "frequency"])
def test_measure_required_parameters(gate, missing):
    g = gate({"Measure": {"Q1": {k: v for k, v in MEASURE.items() if k != missing}}})
    with pytest.raises(KeyError, match=missing):
        g.run((("Measure", 0), "Q1"))
    assert g.log == []


def test_measure_failures_after_the_readout(u3, gate):
    with pytest.raises(KeyError):  # bias set but the flux channel was never set
        run_measure_gate(u3, dict(MEASURE, bias=0.2))
    with pytest.raises(ValueError):
        gate().run((("Measure", 0), ("Q0", "Q1")))
    g = gate({"Measure": {"Q1": MEASURE}})
    with pytest.raises(TypeError):  # a cbit that cannot be indexed
        g.run((("Measure", 1.5), "Q1"))
    assert g.commands() == [("!play", ("readoutLine.RF", "Q1"))]


def test_measure_bias_equal_to_current_still_plays(gate):
    g, log = measure(gate, dict(MEASURE, bias=0.2), 0, biases={("Z", "Q1"): 0.2})
    assert log[1][1] == ("Z", "Q1") and log[1][0][1](1e-6) == 0


# -- amplify, timing and channel gates ----------------------------------------------------------

def test_amplify(gate):
    params = {"amp": 0.3, "duration": 1e-6, "phase": 0.2, "frequency": 6e9, "buffer": 2e-8}
    g = gate({"Amplify": {"Q_JPA_T0": params}})
    g.ctx.time["Q_JPA_T0"] = 0.0
    g.run(("Amplify", "Q_JPA_T0"), ("Barrier", ("Q_JPA_T0",)))
    env = (0.3 * square(1e-6 + 2e-8)) >> 0.0 + 1e-6 / 2
    assert g.log[0] == (("!play", env * wcos(((2 * PI) * 6e9) + 0.2)), ("RF", "Q_JPA_T0"))
    assert env(-0.9e-8) == 0.3 and env(-1.1e-8) == 0 and env(1.009e-6) == 0.3
    assert g.log[1] == (("!set_time", 0.0), "Q_JPA_T0")  # the tone took no time
    g0 = gate({"Amplify": {"J": dict(params, amp=0)}})
    g0.run(("Amplify", "J"))
    assert len(g0.log) == 1
    with pytest.raises(KeyError, match="phase"):
        gate({"Amplify": {"J": {"amp": 0.3, "duration": 1e-6}}}).run(("Amplify", "J"))
    with pytest.raises(ValueError):
        gate({"Amplify": {"J_K": params}}).run(("Amplify", ("J", "K")))


@pytest.mark.parametrize("target", ["Q3", ("Q3",)])
@pytest.mark.parametrize("time, end", [(1e-6, 3e-6), (0, 2e-6), (-3e-7, 1.7e-6)])
def test_delay(gate, target, time, end):
    g = gate()
    g.ctx.time["Q3"] = 2e-6
    g.run((("Delay", time), target))
    assert g.log == [(("!play", zero()), ("RF", "Q3")), (("!play", zero()), ("Z", "Q3")),
                     (("!play", zero()), ("readoutLine.RF", "Q3")), (("!add_time", time), "Q3")]
    assert g.ctx.time["Q3"] == pytest.approx(end)
    plays = [c[0][1] for c in g.log[:3]]
    assert len({id(w) for w in plays}) == 3


def test_delay_with_two_qubits_yields_nothing(u3):
    gen = u3.delay(None, ("Q3", "Q4"), 1e-6)
    with pytest.raises(ValueError):
        next(gen)


def test_barrier_pulse_and_set_bias(gate):
    g = gate()
    g.ctx.time.update({"Q2": 2e-7, "Q11": 1e-6})
    g.run(("Barrier", ("Q2", "Q11")))
    assert g.log == [(("!set_time", 1e-6), "Q2"), (("!set_time", 1e-6), "Q11")]
    g.log.clear()
    g.ctx.time["Q2"] = 5e-7
    g.run((("Pulse", "coupler.Z", "square(1e-07) >> 5e-08"), ("Q2", "Q11")))
    assert g.log == [(("!play", wave_eval("square(1e-07) >> 5e-08") >> 1e-6), ("coupler.Z", "Q2", "Q11"))]
    assert g.ctx.time == {"Q2": 5e-7, "Q11": 1e-6}
    g.log.clear()
    g.run((("setBias", "coupler.Z", 0.1, 0, 2e-8), ("Q2", "Q11")))
    assert g.log == [(("!set_bias", (0.1, 0, 2e-8)), ("coupler.Z", "Q11", "Q2")),
                     (("!set_time", 1e-6 + 2e-8), "Q11"), (("!set_time", 1e-6 + 2e-8), "Q2")]
    assert g.ctx.biases[("coupler.Z", "Q11", "Q2")] == (0.1, 0, 2e-8)


@pytest.mark.parametrize(
    "channel, target, expected",
    [
        ("Z", "Q3", ("Z", "Q3")),
        ("coupler.Z", ("Q4", "Q3", "Q11"), ("coupler.Z", "Q4", "Q3", "Q11")),
        ("Z", ("Q4", "Q3"), ("Z", "Q4", "Q3")),
    ],
)
def test_set_bias_targets(gate, channel, target, expected):
    g = gate()
    g.run((("setBias", channel, 0.2), target))
    assert g.log[0] == (("!set_bias", (0.2, 0, 0)), expected)


def test_set_bias_reads_the_times_after_its_bias_command(gate):
    g = gate()
    g.ctx.time["Q0"] = 1e-6
    # a compiler that moves the qubit while it sets the bias
    g.hooks["!set_bias"] = lambda compiler, command: compiler.ctx.time.__setitem__("Q0", 4e-6)
    g.run((("setBias", "Z", 0.3), "Q0"))
    assert g.log[-1] == (("!set_time", 4e-6), "Q0")


def test_set_bias_with_no_qubits(u3):
    class Ctx:
        time = {}

    gen = u3.setBias(Ctx(), (), "Z", 0.1)
    assert next(gen) == (("!set_bias", (0.1, 0, 0)), ("Z",))
    with pytest.raises(ValueError, match="empty"):
        next(gen)


@pytest.mark.parametrize("name, channel", [("rfPulse", "RF"), ("fluxPulse", "Z")])
def test_rf_and_flux_pulses(gate, name, channel):
    g = gate()
    g.ctx.time["Q0"] = 3e-7
    g.run(((name, "0.5 * square(1e-07) >> 5e-08"), ("Q0",)), ((name, cosPulse(2e-8)), ("Q0",)))
    assert g.log == [(("!play", (0.5 * square(1e-7) >> 5e-8) >> 3e-7), (channel, "Q0")),
                     (("!play", cosPulse(2e-8) >> 3e-7), (channel, "Q0"))]
    assert g.ctx.time["Q0"] == 3e-7


@pytest.mark.parametrize("text", ["__import__('os').system('echo hacked')", "square.__class__", "open('x')"])
def test_waveform_text_is_parsed_never_run(gate, text):
    from waveforms import WaveformParseError

    g = gate()
    with pytest.raises(WaveformParseError):
        g.run((("rfPulse", text), ("Q0",)))
    assert g.log == []


# -- flux resets --------------------------------------------------------------------------------

@pytest.mark.parametrize("current", [0.25, (0.25, 0, 0)])
@pytest.mark.parametrize("net_zero", [False, True])
def test_reset_qc(gate, current, net_zero):
    params = {"duration": 1e-6, "bias": 0.5, "buffer": 1e-8, "edge_z": 0, "net_zero": net_zero}
    g = gate({"Reset_qc": {"Q0": params}})
    g.ctx.time["Q0"] = 2e-6
    g.ctx.biases[("Z", "Q0")] = current
    g.run(("Reset_qc", "Q0"))
    h = (1e-6 + 0) / 2
    if net_zero:
        pulse = ((-0.25 * square(1e-6, 0)) >> h) + (((0.25 * square(1e-6, 0)) >> h) >> 1e-6 + 0)
        length = 2 * 1e-6 + 2 * 1e-8 + 2 * 0
    else:
        pulse = (0.25 * square(1e-6, 0)) >> h
        length = 1e-6 + 2 * 1e-8 + 0
    assert g.log == [(("!play", pulse >> 2e-6 + 1e-8), ("Z", "Q0")), (("!add_time", length), "Q0")]


def test_reset_qc_without_bias_or_duration(gate):
    g = gate({"Reset_qc": {"Q0": {"duration": 1e-6}}})
    g.run(("Reset_qc", "Q0"))
    assert g.log == [] and g.ctx.time == {}
    with pytest.raises(KeyError, match="duration"):
        gate({"Reset_qc": {"Q0": {}}}).run(("Reset_qc", "Q0"))


def test_reset_lm(gate):
    assert gate().run(("Reset_lm", "Q0")) == []
    with pytest.raises(KeyError, match="triangle"):
        gate({"Reset_lm": {"Q0": {"shape": "triangle"}}}).run(("Reset_lm", "Q0"))
    params = {"width": 1e-6, "shape": "square", "plateau": 5e-7, "amp": 0.2, "frequency": 1e6, "phi": 0.1,
              "bias": 0.05, "space": 1e-8, "edge": 2e-8, "buffer": 0}
    g = gate({"Reset_lm": {"Q0": params}})
    g.ctx.time["Q0"] = 1e-6
    g.run(("Reset_lm", "Q0"))
    shift = 1e-6 / 2 + 1e-8
    wav = ((0.2 * square(1e-6)) * wcos(2 * PI * 1e6 + 0.1)) >> shift
    wav = wav + ((0.05 * square(1e-6 + 2 * 1e-8, 2e-8)) >> shift)
    assert g.log == [(("!play", wav >> (1e-6 + 0) + 2e-8 / 2), ("Z", "Q0")),
                     (("!add_time", 1e-6 + 2 * 0 + 2e-8 + 2 * 1e-8), "Q0")]
    g = gate({"Reset_lm": {"Q0": dict(params, shape="Gaussian")}})
    g.run(("Reset_lm", "Q0"))
    assert g.log[1][0] == ("!add_time", 1.5e-6 + 0 + 2e-8 + 2e-8)


# -- two-qubit flux gates -----------------------------------------------------------------------

CZ_EXAMPLE = {"width": 4e-8, "plateau": 2e-8, "buffer": 1e-8, "ampc": 0.3, "amp1": 0, "amp2": -0.05,
              "phi1": 0.1, "phi2": -0.2}


def two_qubit(gate, name, params, qubits=("Q1", "Q2"), times=(1e-6, 1.2e-6)):
    g = gate({name: {"_".join(qubits): params}})
    for q, t in zip(qubits, times):
        g.ctx.time[q] = t
    g.run((name, qubits))
    return g


def test_cz_worked_example(gate):
    g = two_qubit(gate, "CZ", CZ_EXAMPLE)
    env = coshPulse(4e-8, plateau=2e-8, eps=1.0)
    start, half = 1.2e-6 + 1e-8, (4e-8 + 2e-8) / 2
    assert g.log[:2] == [(("!play", ((0.3 * env) >> half) >> start), ("coupler.Z", "Q1", "Q2")),
                         (("!play", ((-0.05 * env) >> half) >> start), ("Z", "Q2"))]
    assert g.commands()[2:] == [("!set_time", "Q1"), ("!set_time", "Q2"), ("!add_phase", "Q1"), ("!add_phase", "Q2")]
    assert g.log[2][0][1] == pytest.approx(1.28e-6) and g.log[4][0][1] == 0.1 and g.log[5][0][1] == -0.2
    assert g.ctx.phases == {"Q1": 0.1, "Q2": -0.2}


@pytest.mark.parametrize("name", ["CZ", "CZ_aw", "CZ_cosh", "CZ_lm"])
def test_cz_family_without_parameters(gate, name):
    g = two_qubit(gate, name, {})
    assert g.log == [(("!set_time", 1.2e-6 + 1e-8), "Q1"), (("!set_time", 1.2e-6 + 1e-8), "Q2"),
                     (("!add_phase", 0), "Q1"), (("!add_phase", 0), "Q2")]


def test_cz_family_zero_length_three_qubits_and_errors(gate):
    g = two_qubit(gate, "CZ", {"width": 0, "plateau": 0, "ampc": 0.3, "buffer": 1e-8}, ("Q1", "Q0", "Q5"), (0, 1e-6, 0))
    assert g.commands() == [("!set_time", "Q1"), ("!set_time", "Q0"), ("!set_time", "Q5"),
                            ("!add_phase", "Q1"), ("!add_phase", "Q0")]
    g = two_qubit(gate, "CZ", {"ampc": 0.3, "amp1": 0.1, "amp2": 0.2}, ("Q1", "Q0", "Q5"), (0, 0, 0))
    assert [t for c, t in g.commands() if c == "!play"] == [("coupler.Z", "Q1", "Q0", "Q5"), ("Z", "Q1"), ("Z", "Q0")]
    g = gate({"CZ": {"Q1": {"ampc": 0.3}}})
    with pytest.raises(IndexError):
        g.run(("CZ", ("Q1",)))
    assert g.log == []
    with pytest.raises(ValueError):
        gate().run(("CZ", ()))


def test_cz_aw_modulates_only_the_coupler(gate):
    params = dict(CZ_EXAMPLE, amp1=0.2, delta=5e6, phi=0.3)
    g = two_qubit(gate, "CZ_aw", params)
    env = coshPulse(4e-8, plateau=2e-8, eps=1.0)
    start = 1.2e-6 + 1e-8
    half = (4e-8 + 2e-8) / 2
    assert g.log[0][0][1] == (((0.3 * env) >> half) * wcos(2 * PI * 5e6 + 0.3)) >> start
    assert g.log[1][0][1] == ((0.2 * env) >> half) >> start
    g = two_qubit(gate, "CZ_aw", dict(params, delta=0))
    assert g.log[0][0][1] == ((0.3 * env) >> half) >> start


def test_cz_cosh_adds_a_base_and_has_no_buffer(gate):
    params = dict(CZ_EXAMPLE, ampb=0.05)
    g = two_qubit(gate, "CZ_cosh", params)
    env = coshPulse(4e-8, plateau=2e-8, eps=1.0)
    start, d = 1.2e-6, 4e-8 + 2e-8
    base = (0.05 * square(d, edge=0)) >> d / 2
    assert g.log[0][0][1] == (((0.3 * env) >> d / 2) + base) >> start
    assert g.log[2][0] == ("!set_time", 1.2e-6 + d)
    g = two_qubit(gate, "CZ_cosh", {"ampb": 0.05})
    assert "!play" not in [c for c, _ in g.commands()]


def test_cz_lm_branches(gate):
    env = coshPulse(4e-8, plateau=2e-8, eps=1.0)
    start = 1.2e-6 + 1e-8
    sine = wsin(2 * PI * 2e6 + 0.4)
    half = (4e-8 + 2e-8) / 2
    params = dict(CZ_EXAMPLE, frequency=2e6, amplm=0.06, phi=0.4)
    g = two_qubit(gate, "CZ_lm", params)
    pulse = (0.3 * env) >> half
    assert g.log[0][0][1] == (pulse + (0.06 / 0.3) * pulse * sine) >> start
    assert g.log[1][0][1] == ((-0.05 * env) >> half) >> start  # flux lines never carry the sine
    g = two_qubit(gate, "CZ_lm", dict(params, ampc=0))
    assert g.log[0] == (("!play", ((0.06 * sine * env) >> half) >> start), ("coupler.Z", "Q1", "Q2"))
    g = two_qubit(gate, "CZ_lm", dict(params, amplm=0))
    assert g.log[0][0][1] == (pulse + (0 / 0.3) * pulse * sine) >> start


def test_swapping_the_qubits_swaps_their_parameters(gate):
    g = two_qubit(gate, "CZ", dict(CZ_EXAMPLE, amp1=0.1), ("Q2", "Q1"), (1.2e-6, 1e-6))
    assert [t for _, t in g.commands()] == [("coupler.Z", "Q2", "Q1"), ("Z", "Q2"), ("Z", "Q1"), "Q2", "Q1", "Q2", "Q1"]
    assert [c[0][1] for c in g.log[-2:]] == [0.1, -0.2]


# -- coupler gates ------------------------------------------------------------------------------

@pytest.mark.parametrize("name", ["CZ_std", "iSWAP"])
def test_square_coupler_gates(gate, name):
    g = two_qubit(gate, name, {"duration": 4e-8}, times=(1e-6, 3e-6))
    shape = square(4e-8, edge=0) >> 4e-8 / 2
    assert g.log == [(("!play", (0 * shape) >> 3e-6), ("Z", "Q1")), (("!play", (0 * shape) >> 3e-6), ("Z", "Q2")),
                     (("!play", (0 * shape) >> 3e-6), ("coupler.Z", "Q1", "Q2")),
                     (("!set_time", 3e-6 + 4e-8 + 0), "Q1"), (("!set_time", 3e-6 + 4e-8 + 0), "Q2"),
                     (("!add_phase", 0), "Q1"), (("!add_phase", 0), "Q2")]
    g = two_qubit(gate, name, {"duration": 4e-8, "buffer": 1e-8, "ampc": 0.2, "edge": 5e-9}, times=(1e-6, 3e-6))
    assert g.log[2][0][1] == ((0.2 * square(4e-8, edge=5e-9)) >> 2e-8) >> 3e-6 + 1e-8
    assert g.log[3][0][1] == pytest.approx(3.06e-6)
    with pytest.raises(KeyError, match="duration"):
        two_qubit(gate, name, {})


def test_iswap_reads_its_own_record(gate):
    g = gate({"CZ_std": {"Q1_Q2": {"duration": 4e-8, "ampc": 0.5}}, "iSWAP": {"Q1_Q2": {"duration": 8e-8}}})
    g.run(("iSWAP", ("Q1", "Q2")))
    assert g.ctx.time["Q1"] == 8e-8


def test_cz_cos_and_cz_sin(gate):
    g = two_qubit(gate, "CZ_cos", {"width": 2e-8, "plateau": 3e-8, "ampc": 0.4, "amp1": 0.9}, times=(0, 0))
    assert g.log[0] == (("!play", (0.4 * (cosPulse(width=2e-8, plateau=3e-8) >> 5e-8 / 2)) >> 0.0),
                        ("coupler.Z", "Q1", "Q2"))
    assert g.commands()[1:] == [("!set_time", "Q1"), ("!set_time", "Q2"), ("!add_phase", "Q1"), ("!add_phase", "Q2")]
    assert g.log[1][0][1] == 5e-8
    for r in (1, 0, None):
        params = {"width": 4e-8, "ampc": 0.5, "edge": 5e-9}
        if r is not None:
            params["r"] = r
        g = two_qubit(gate, "CZ_sin", params, times=(0, 0))
        wave = g.log[0][0][1]
        w = r if r is not None else 0.1
        arch = (wcos(w=2 * PI / 4e-8 / 2) * square(4e-8)) >> 2e-8
        flat = square(4e-8, edge=5e-9) >> 2e-8
        assert wave == ((w * 0.5 * arch) + ((1 - w) * 0.5 * flat)) >> 0.0
        t = np.linspace(1e-9, 3.9e-8, 50)
        expected = w * 0.5 * np.sin(PI * t / 4e-8) + (1 - w) * 0.5 * flat(t)
        assert np.allclose(wave(t), expected, atol=1e-12)
    with pytest.raises(ZeroDivisionError):
        two_qubit(gate, "CZ_sin", {"width": 0})


def test_coupler_gates_with_one_qubit_fail_part_way(gate):
    g = gate({"CZ_std": {"Q1": {"duration": 4e-8}}, "CZ_cos": {"Q1": {"width": 1e-8, "plateau": 0}}})
    with pytest.raises(IndexError):
        g.run(("CZ_std", ("Q1",)))
    assert g.commands() == [("!play", ("Z", "Q1"))]
    g.log.clear()
    with pytest.raises(IndexError):
        g.run(("CZ_cos", ("Q1",)))
    assert g.commands() == [("!play", ("coupler.Z", "Q1")), ("!set_time", "Q1"), ("!add_phase", "Q1")]


# -- sideband reset -----------------------------------------------------------------------------

R12 = {"frequency": 4.2e9, "shape": "cosPulse", "width": 2e-8, "plateau": 0, "eps": 1, "amp": 0.3, "alpha": 1,
       "delta": 0, "beta": 0, "buffer": 0}
RESET = {"amp_fg": 0.4, "frequency_fg": 2e8, "duration_fg": 2e-7}


def reset(gate, own=RESET, r12=R12, qubits="Q1"):
    g = gate({"Reset": {"_".join(qubits) if isinstance(qubits, tuple) else qubits: own}, "R12": {"Q1": r12}})
    g.ctx.time["Q1"] = 0.0
    g.run(("Reset", qubits))
    return g


def test_reset_worked_example(gate):
    g = reset(gate)
    assert g.commands() == [("!play", ("Z", "Q1")), ("!add_time", "Q1"), ("!add_time", "Q1"), ("!play", ("RF", "Q1")),
                            ("!add_time", "Q1"), ("!add_time", "Q1"), ("!play", ("Z", "Q1")), ("!add_time", "Q1"),
                            ("!add_time", "Q1")]
    times = [c[0][1] for c in g.log if c[0][0] == "!add_time"]
    assert times == [2e-7, 1e-6, 2e-8, 2e-7, 2e-7, 1e-6]
    s = ((0.4 * coshPulse(width=5e-8, plateau=2e-7 - 5e-8)) * wcos(2 * PI * 2e8)) >> 2e-7 / 2
    assert g.log[0][0][1] == s >> 0.0
    T3 = ((((0.0 + 2e-7) + 1e-6) + 2e-8) + 2e-7)
    assert g.log[6][0][1] == s >> T3 and T3 == pytest.approx(1.42e-6)
    i, q = mixing((0.3 * 1) * cosPulse(2e-8, plateau=0), phase=0, freq=0, DRAGScaling=0 / 1)
    T2 = (2e-8 + 0 + 0) / 2 + (2e-7 + 1e-6)
    wav, _ = mixing(i >> T2, q >> T2, freq=4.2e9)
    assert g.log[3][0][1] == wav and T2 == pytest.approx(1.21e-6)
    assert g.ctx.time["Q1"] == pytest.approx(2.62e-6)


def test_reset_without_r12_pulse_and_with_other_shapes(gate):
    g = reset(gate, r12=dict(R12, width=0, plateau=0))
    assert len(g.log) == 6 and g.ctx.time["Q1"] == pytest.approx(2 * 2e-7 + 2e-6)
    g = reset(gate, r12=dict(R12, amp=0))
    assert len(g.log) == 9
    g = reset(gate, r12=dict(R12, shape="Gaussian", eps=object()))
    i, q = mixing((0.3 * 1) * gaussian(2e-8, plateau=0), phase=0, freq=0, DRAGScaling=0 / 1)
    T2 = 1e-8 + 1.2e-6
    assert g.log[3][0][1] == mixing(i >> T2, q >> T2, freq=4.2e9)[0]
    g = reset(gate, qubits=("Q1", "Q2"))  # further qubits are ignored
    assert {t if isinstance(t, str) else t[1] for _, t in g.commands()} == {"Q1"}


def test_reset_unknown_shape_fails_after_the_first_sideband(gate):
    g = gate({"Reset": {"Q1": RESET}, "R12": {"Q1": dict(R12, shape="hanning")}})
    with pytest.raises(KeyError, match="hanning"):
        g.run(("Reset", "Q1"))
    assert len(g.log) == 3


@pytest.mark.parametrize("missing", ["amp_fg", "frequency_fg", "duration_fg"])
def test_reset_needs_its_sideband_calibration(gate, missing):
    own = {k: v for k, v in RESET.items() if k != missing}
    g = gate({"Reset": {"Q1": own}, "R12": {"Q1": R12}})
    with pytest.raises(KeyError, match=missing):
        g.run(("Reset", "Q1"))
    assert g.log == []  # never a full-scale, one-second default pulse


def test_reset_reads_the_r12_record_key_by_key(u3):
    queries = []

    class Cfg:
        def query(self, key):
            queries.append(key)
            return R12[key.rsplit(".", 1)[1]]

    class Ctx:
        params = RESET
        cfg = Cfg()
        time = {"Q3": 0.0}

    next(u3.Reset(Ctx(), ("Q3",)))
    assert queries == [f"gate.R12.Q3.params.{k}" for k in
                       ("frequency", "shape", "width", "plateau", "eps", "amp", "alpha", "delta", "beta", "buffer")]
    with pytest.raises(ValueError):
        next(u3.Reset(Ctx(), ()))


def test_capture_params_are_a_new_dict(u3):
    class Ctx:
        pass

    ctx = Ctx()
    ctx.params = dict(MEASURE, signal="iq")
    ctx.time, ctx.measures, ctx.biases = {"Q1": 0.0}, {}, {}
    commands = list(u3.measure(ctx, ("Q1",), 0))
    capture = commands[1][0][1]
    assert capture.params is not ctx.params and ctx.params == dict(MEASURE, signal="iq")
    assert capture.params["signal"] == "iq" and capture.params["w"] is None


def test_replaced_helpers_are_used(u3, gate, monkeypatch):
    calls = []

    def frequency_phase(ctx, qubit, phi, level1, level2):
        calls.append(("fp", qubit, level1, level2))
        return 1e9, 0.0

    def shaper(*args):
        calls.append(("DRAG", args[1]))
        return zero()

    monkeypatch.setattr(u3, "get_frequency_phase", frequency_phase)
    monkeypatch.setattr(u3, "DRAG", shaper)
    g = gate({"R12": {"Q0": {"amp": 0.2}}})
    g.run((("R12", 0.5), "Q0"))
    assert calls == [("fp", "Q0", 1, 2), ("DRAG", "cosPulse")]
    assert g.log[0] == (("!play", zero()), ("RF", "Q0"))

    def other_R(ctx, qubits, phi=0, level1=0, level2=1):
        yield ("!add_time", level2), qubits[0]

    monkeypatch.setattr(u3, "R", other_R)
    g = gate()
    g.run((("R23", 0.5), "Q0"))
    assert g.log == [(("!add_time", 3), "Q0")]


FOLDS = [0.0, -0.0, 0.3, -0.3, 2 * PI, -2 * PI, 7 * PI, -7 * PI, 1e-300, -1e-300, 1e12 + 0.1, -1e12 - 0.1,
         1e101, -1e101, np.float64(-5.5), float("inf"), float("nan")]


@pytest.mark.parametrize("angle", FOLDS)
def test_phase_folds_match_numpy_mod(u3, angle):
    # The same value to the last bit, the sign of a zero and the numpy.float64 type, wherever the
    # remainder is taken; the rule folds `angle - phase`, get_frequency_phase `phi + 0.0 - 0.0`.
    with np.errstate(all="raise"):
        try:
            expected = np.mod(angle - 0.0, 2 * PI)
        except FloatingPointError:
            expected = None
    with np.errstate(all="raise"):
        try:
            (((_, rule), _),), _ = u3._VZ_R((("R", angle), "Q0"), [0.0])
        except FloatingPointError:
            rule = None
    if expected is None:
        assert rule is None
        return
    assert type(rule) is np.float64
    assert (np.isnan(expected) and np.isnan(rule)) or (
        rule == expected and math.copysign(1, rule) == math.copysign(1, expected))
    ctx = PhaseCtx({}, [0.0, 0.0, 0.0, 0.0])
    _, phase = u3.get_frequency_phase(ctx, "Q0", angle, 0, 1)
    folded = expected - 2 * PI if expected > PI else expected
    assert type(phase) is np.float64 and (np.isnan(phase) or phase == folded)


def test_a_replaced_mod_is_called(u3, monkeypatch):
    calls = []

    def mod(a, b):
        calls.append((a, b))
        return 0.25

    monkeypatch.setattr(u3, "mod", mod)
    (((_, angle), _),), _ = u3._VZ_R((("R", 1.0), "Q0"), [0.5])
    _, phase = u3.get_frequency_phase(PhaseCtx({}, [0.0, 0.0, 0.0, 0.0]), "Q0", 0.1, 0, 1)
    assert angle == 0.25 and phase == 0.25 and calls == [(0.5, 2 * PI), (0.1, 2 * PI)]
    monkeypatch.delattr(u3, "mod")
    with pytest.raises(NameError, match="'mod'"):
        u3._VZ_R((("R", 1.0), "Q0"), [0.5])
