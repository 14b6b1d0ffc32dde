"""The compile loop of the radeva stand-in, driven by a small library written here."""

import math

import pytest

import radeva
from radeva import AUTO, Capture, Library, add_VZ_rule, compile
from radeva.assembly import call_opaque
from radeva.library import VZ_RULES
from radeva.libs.stdlib import extract_variable_and_index_if_match
from radeva.tree_config import TreeConfig
from waveforms import square, zero


@pytest.fixture
def rules():
    saved = dict(VZ_RULES)
    VZ_RULES.clear()
    yield VZ_RULES
    VZ_RULES.clear()
    VZ_RULES.update(saved)


def make_lib(seen):
    lib = Library()

    @lib.opaque("Pulse1")
    def pulse(ctx, qubits, phi=0.5):
        (q,) = qubits
        seen.append(("pulse", q, phi, dict(ctx.params), ctx.time[q]))
        yield ("!play", ctx.params.get("amp", 1) * square(1e-8) >> ctx.time[q] + 5e-9), ("RF", q)
        yield ("!add_time", 0.25), q
        seen.append(("after", q, ctx.time[q]))

    @lib.opaque("Wrap")
    def wrap(ctx, qubits):
        seen.append(("wrap-params", dict(ctx.params)))
        yield ("!set_phase", 0), qubits[0]
        call_opaque((("Pulse1", 1.0), qubits), ctx, lib)
        seen.append(("wrap-params-after", dict(ctx.params)))

    @lib.opaque("Read")
    def read(ctx, qubits, cbit):
        yield ("!capture", Capture(qubits[0], ("result", cbit), ctx.time[qubits[0]], "state", {})), ("result", cbit)
        yield ("!set_bias", (0.2, 0, 0)), ("Z", qubits[0])

    @lib.gate()
    def Two(q):
        yield ("Pulse1", 0.1), q
        yield "Pulse1", q

    @lib.gate(2)
    def Pair(qubits):
        a, b = qubits
        yield "Two", a
        yield ("Wrap", (b,))

    return lib


TREE = {
    "Q0": {"probe": "M0", "couplers": ["C0"], "channel": {"DDS": "AWG.CH1", "Z": "AWG.CH2"}, "setting": {}},
    "Q1": {"probe": "M0", "couplers": ["C0"], "channel": {"I": "AWG.CH3", "Q": "AWG.CH4"}, "setting": {"LO": 4e9}},
    "M0": {"channel": {"ADC": "AD.CH1", "TRIG": "AWG.M1", "I": "AWG.CH5"}, "setting": {"LO": 6e9}, "adcsr": 1e9},
    "C0": {"channel": {"Z": "AWG.CH6"}},
    "gate": {
        "Pulse1": {"Q0": {"type": "default", "params": {"amp": 0.5}}, "Q1": {"params": {"amp": 0.25}}},
        "Wrap": {"Q1": {"params": {"w": 1}}},
    },
}


def test_expansion_order_params_and_time_between_commands(rules):
    seen = []
    lib = make_lib(seen)
    program = compile([(("Pair"), ("Q0", "Q1")), ((("Pulse1", 0.3, ("with", ("param:amp", 0.9)))), "Q0")],
                      lib=lib, cfg=TreeConfig(TREE), arch=None)
    assert seen == [
        ("pulse", "Q0", 0.1, {"amp": 0.5}, 0.0),
        ("after", "Q0", 0.25),  # the "!add_time" was applied before the gate resumed
        ("pulse", "Q0", 0.5, {"amp": 0.5}, 0.25),  # bare name: the body's default
        ("after", "Q0", 0.5),
        ("wrap-params", {"w": 1}),
        ("pulse", "Q1", 1.0, {"amp": 0.25}, 0.0),  # call_opaque looks up the inner gate's parameters
        ("after", "Q1", 0.25),
        ("wrap-params-after", {"w": 1}),  # and gives the outer gate its own back
        ("pulse", "Q0", 0.3, {"amp": 0.9}, 0.5),  # the override, on a copy
        ("after", "Q0", 0.75),
    ]
    assert TREE["gate"]["Pulse1"]["Q0"]["params"] == {"amp": 0.5}
    assert program.ctx.time == {"Q0": 0.75, "Q1": 0.25}
    assert program.end_time == 0.75
    # plays add up per waveform key; the I/Q pair is down-converted
    assert list(program.waveforms) == ["Q0.waveform.DDS", "Q1.waveform.RF.I", "Q1.waveform.RF.Q"]
    dds = program.waveforms["Q0.waveform.DDS"].simplify()
    assert [dds(t) for t in (5e-9, 0.25 + 5e-9, 0.5 + 5e-9, 0.2)] == pytest.approx([0.5, 0.5, 0.9, 0])
    i_wave = program.waveforms["Q1.waveform.RF.I"]
    assert i_wave(3e-9) == pytest.approx(0.25 * 2 * math.cos(2 * math.pi * 4e9 * 3e-9))


def test_vz_rule_gets_the_frame_phases_and_writes_back(rules):
    seen = []
    lib = make_lib(seen)
    calls = []

    def rule(st, phases):
        calls.append((st, list(phases)))
        (name, phi), target = st
        return [((name, phi - phases[0]), target)], [p + 1 for p in phases]

    add_VZ_rule("Pulse1", rule)
    program = compile([(("Pulse1", 2.0), "Q0"), ("Pulse1", "Q0")], lib=lib, cfg=TreeConfig(TREE), arch=None)
    assert calls == [((("Pulse1", 2.0), "Q0"), [0.0]), ((("Pulse1", 0.5), "Q0"), [1.0])]
    assert [s[2] for s in seen if s[0] == "pulse"] == [2.0, -0.5]
    assert program.ctx.phases["Q0"] == 2.0


def test_captures_biases_and_hardware(rules):
    lib = make_lib([])
    program = compile([(("Read", 3), "Q1"), (("Read", 0), "Q0")], lib=lib, cfg=TreeConfig(TREE), arch=None)
    assert list(program.measures) == [("result", 3), ("result", 0)]
    assert sorted(program.ctx.measures) == [0, 3]
    cap = program.measures[("result", 3)]
    assert cap.hardware.name == "AD.CH1" and cap.hardware.trigger == "M0.waveform.TRIG"
    assert program.ctx.biases[("Z", "Q1")] == (0.2, 0, 0)
    assert program.ctx.biases[("Z", "Q5")] == 0.0
    assert program.biases[0] == (("Z", "Q1"), (0.2, 0, 0), 0.0)


@pytest.mark.parametrize(
    "circuit, error, text",
    [
        ([("Nope", "Q0")], KeyError, "not in the library"),
        ([(("Two", ("with", ("param:amp", 1))), "Q0")], ValueError, "pulse-level"),
        ([(("Pulse1", 0.1, ("with", ("amp", 1))), "Q0")], ValueError, "param:"),
        ([("Pulse1",)], ValueError, "pair"),
        ([("!bogus", 1)], ValueError, "unknown directive"),
    ],
)
def test_bad_circuits(rules, circuit, error, text):
    with pytest.raises(error, match=text):
        compile(circuit, lib=make_lib([]), cfg=TreeConfig(TREE), arch=None)


def test_unknown_command_and_runaway_expansion(rules):
    lib = Library()

    @lib.opaque("Bad")
    def bad(ctx, qubits):
        yield ("!warp", 1), qubits[0]

    @lib.gate()
    def Loop(q):
        yield "Loop", q

    with pytest.raises(ValueError, match="unknown pulse command '!warp'"):
        compile([("Bad", "Q0")], lib=lib, cfg=TreeConfig(TREE), arch=None)
    with pytest.raises(RecursionError):
        compile([("Loop", "Q0")], lib=lib, cfg=TreeConfig(TREE), arch=None)


def test_directives_name_library_and_architecture(tmp_path, monkeypatch, rules):
    pkg = tmp_path / "wf"
    pkg.mkdir()
    (pkg / "mylib.py").write_text(
        "from radeva import Library\nlib = Library()\n"
        "@lib.opaque('Wait')\ndef wait(ctx, qubits):\n    yield ('!add_time', 1e-6), qubits[0]\n"
        "from radeva.arch import Architecture, register_arch\n"
        "arch = register_arch(Architecture('demo', '', None, None))\n"
        "stray = Architecture('stray', '', None, None)\n"
    )
    monkeypatch.setattr("sys.path", list(__import__("sys").path))
    program = compile([("!path", str(pkg)), ("!import", "mylib", "lib"), ("!arch", "mylib:arch"), ("Wait", "Q0")],
                      cfg=TreeConfig(TREE))
    assert program.arch.name == "demo" and program.ctx.time["Q0"] == 1e-6
    # arguments win over directives
    assert compile([("!arch", "mylib:nothing"), ("Wait", "Q0")], lib=program.ctx.lib, cfg=TreeConfig(TREE),
                   arch=None).arch is None
    with pytest.raises(ImportError):
        compile([("!arch", "mylib:nothing"), ("Wait", "Q0")], lib=program.ctx.lib, cfg=TreeConfig(TREE))
    with pytest.raises(ValueError, match="no gate library"):
        compile([("Wait", "Q0")], cfg=TreeConfig(TREE))
    # only a registered architecture can be selected
    with pytest.raises(KeyError, match="not registered"):
        compile([("!arch", "mylib:stray"), ("Wait", "Q0")], lib=program.ctx.lib, cfg=TreeConfig(TREE))


def test_library_registration():
    lib = Library()

    @lib.gate(name="-S")
    def Sdg(q):
        yield "S", q

    @lib.gate(2)
    def Cnot(qubits):
        yield "CZ", qubits

    assert list(lib) == ["-S", "Cnot"]
    assert lib["Cnot"] == ("Cnot", "gate", 2, Cnot) and lib["-S"].qubits == 1
    assert "Sdg" not in lib and len(lib) == 2
    with pytest.raises(ValueError, match="already registered"):
        lib.gate(name="-S")(Sdg)


@pytest.mark.parametrize("text, expected", [("c[3]", ("c", 3)), ("result[0]", ("result", 0)), ("q", ("q", None))])
def test_extract_variable_and_index(text, expected):
    assert extract_variable_and_index_if_match(text) == expected


def test_call_opaque_needs_the_loop_context():
    with pytest.raises(TypeError, match="compile context"):
        call_opaque(("R", "Q0"), object(), Library())


def test_default_configuration_is_the_demo_chip(rules):
    lib = Library()

    @lib.opaque("Z1")
    def z1(ctx, qubits):
        yield ("!play", zero()), ("coupler.Z", *qubits)

    program = compile([("Z1", ("Q0", "Q1"))], lib=lib, cfg=AUTO, arch=None)
    assert list(program.waveforms) == ["C0.waveform.Z"]
    assert radeva.Capture is Capture


def _program_state(program):
    return (
        {k: w.simplify()._pieces() for k, w in program.waveforms.items()},
        {k: (c.qubit, c.cbit, c.time, c.signal, c.params, c.hardware) for k, c in program.measures.items()},
        program.biases,
        program.end_time,
        dict(program.ctx.time),
        dict(program.ctx.phases),
    )


def test_resuming_from_a_checkpoint_compiles_like_the_whole_circuit(rules):
    from radeva.compiler import checkpoint, resume

    def rule(st, phases):
        (name, phi), target = st
        return [((name, phi - phases[0]), target)], [p + 1 for p in phases]

    add_VZ_rule("Pulse1", rule)
    lib = make_lib([])
    cfg = TreeConfig(TREE)
    head = [(("Pair"), ("Q0", "Q1")), (("Read", 3), "Q1"), (("Pulse1", 0.2), "Q0")]
    tails = [[(("Pulse1", 0.7), "Q0"), (("Read", 0), "Q0")], [(("Read", 1), "Q0")], []]
    point = checkpoint(head, lib=lib, cfg=cfg, arch=None)
    # every resume starts from the same state: nothing one point changes reaches the next,
    # and a channel the tail leaves alone is the very waveform of the first finish
    programs = [resume(point, tail) for tail in tails + tails[:1]]
    for tail, program in zip(tails + tails[:1], programs):
        whole = compile(head + tail, lib=lib, cfg=cfg, arch=None)
        assert _program_state(program) == _program_state(whole)
    assert programs[0].measures[("result", 3)] is not programs[1].measures[("result", 3)]
    assert programs[1].waveforms["Q1.waveform.RF.I"] is programs[2].waveforms["Q1.waveform.RF.I"]
    with pytest.raises(ValueError, match="directives lead a circuit"):
        resume(point, [("!arch", "mylib:arch")])
