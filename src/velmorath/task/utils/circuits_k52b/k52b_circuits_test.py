"""Circuit builders of chip k52b: the opening block, the coupler read pulses and the readout block."""
import inspect

import pytest
from waveforms import square

import velmorath.task.utils.circuits_k52b as package
from velmorath.task.utils.circuits import relk_circuits as rc
from velmorath.task.utils.circuits_k52b import base, k52b_circuits as k

DIRECTIVES = [("!arch", "utils.arch:k52b"), ("!import", "utils.libs.u3", "lib")]
A2 = ("Q0", "Q1")

SIGNATURES = {
    "query_all_qubits": "(ctx)",
    "query_all_couplers": "(ctx)",
    "get_layout": "(ctx) -> mappingproxy",
    "query_neighbours": "(ctx, qubit, distance=1, type='qubit', inrange=False)",
    "query_idle_bias": "(ctx, qubit_or_coupler)",
    "query_iso_bias": "(ctx, qubit_or_coupler)",
    "query_read_bias": "(ctx, coupler)",
    "query_rest_bias": "(ctx, qubit_or_coupler)",
    "get_idle_bias": "(qubit_or_coupler, ctx=None)",
    "get_iso_bias": "(qubit_or_coupler, ctx=None)",
    "get_read_bias": "(coupler, ctx=None)",
    "circuit_init_bias": "(qubits=[], couplers=[], delaycali=-1, net_bias=0, net_time=1e-06, ctx=None, **kw)",
    "read_bias_c": "(couplers=[], duration=0, space=0, buffer=0, ring_up_time=0, ctx=None, move_read=False, **kw)",
    "readout": "(*qubits, index=None, jpalst=(), ctx=None, **with_args)",
}


def test_module_names_and_package():
    from zuzar.cli.config import get_config_value

    public = [n for n in vars(k) if not n.startswith("_")]
    assert public == ["functools", "freeze", "Any", "MappingProxyType", "get_config_value", *SIGNATURES]
    assert k.get_config_value is get_config_value
    for name in public:
        assert getattr(package, name) is getattr(k, name)
    assert package.create_circuit is base.create_circuit
    assert {n for n in vars(package) if not n.startswith("_")} == {*public, "create_circuit", "base", "k52b_circuits"}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    fn = getattr(k, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "velmorath.task.utils.circuits_k52b.k52b_circuits"


def test_caches_are_the_modules_own(kit):
    assert k.query_all_qubits is not rc.query_all_qubits
    assert k.query_neighbours.cache_info().maxsize == 128
    ctx = kit.FakeCtx(kit.chain_chip())
    rc.query_all_qubits(ctx)
    k.query_all_qubits(ctx)
    assert ctx.calls == ["measure.all_qubits"] * 2


@pytest.mark.parametrize("lookup, suffix, fallback", [
    ("get_idle_bias", "idle_bias", 0.0), ("get_iso_bias", "iso_bias", 0), ("get_read_bias", "read_bias", 0.0)])
def test_bias_lookups(kit, lookup, suffix, fallback):
    fn = getattr(k, lookup)
    assert fn("C3", ctx=kit.FakeCtx({f"C3.biaslst.{suffix}": 0.4})) == 0.4
    for stored in ("0.4", None, [1]):
        got = fn("C3", kit.FakeCtx({f"C3.biaslst.{suffix}": stored}))
        assert got == fallback and type(got) is type(fallback)


def test_lookups_without_a_context():
    for call in (k.circuit_init_bias, k.read_bias_c, k.readout, lambda: k.get_idle_bias("Q0"),
                 lambda: k.get_read_bias("C0")):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'query'"):
            call()
    assert k.get_iso_bias("Q0") == 0
    with pytest.raises(AttributeError):
        k.readout(object(), "Q0")  # a context passed by position is taken as a qubit name


# ---------------------------------------------------------------------------------------------
# The opening block


def test_circuit_init_bias_worked_example(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    got = k.circuit_init_bias(ctx=ctx)
    want = [
        *DIRECTIVES,
        (("Delay", 1e-06 + -1), "Q0"), (("Delay", 1e-06 + -1), "Q1"),
        (("setBias", "Z", 0.01, 2e-08), "Q0"), (("setBias", "Z", 0.02, 2e-08), "Q1"),
        (("setBias", "coupler.Z", 0.1, 2e-08), A2),
        (("Delay", 1), "Q0"), (("Delay", 1), "Q1"),
        ("Barrier", A2),
    ]
    assert kit.typed(got) == kit.typed(want)
    assert "measure.reset_meas" not in ctx.calls


def test_circuit_init_bias_isolates_what_is_not_in_use(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    got = k.circuit_init_bias(["Q0"], ctx=ctx)
    assert got[4:7] == [(("setBias", "Z", 0.01, 2e-08), "Q0"), (("setBias", "Z", -0.25, 2e-08), "Q1"),
                        (("setBias", "coupler.Z", 0.1, 2e-08), A2)]
    got = k.circuit_init_bias(couplers=["C0"], delaycali=-2, ctx=ctx, C0=0.2)
    assert got[4:7] == [(("setBias", "Z", 0.01, 2e-08), "Q0"), (("setBias", "Z", 0.02, 2e-08), "Q1"),
                        (("setBias", "coupler.Z", 0.2, 2e-08), A2)]
    assert kit.typed(got[-2]) == kit.typed((("Delay", 2), "Q1"))


def test_circuit_init_bias_override_looks_nothing_up(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    k.circuit_init_bias(ctx=ctx, C0=0.2)
    assert not [key for key in ctx.calls if key.startswith("C0.biaslst")]


def test_circuit_init_bias_classifies_names(kit):
    ctx = kit.FakeCtx(kit.chain_chip(**{"XC9.qubits": ["Q1", "Q0"], "Q_JPA_T0.biaslst.idle_bias": 0.3}))
    got = k.circuit_init_bias(["Q0", "Q_JPA_T0"], ["XC9"], ctx=ctx)
    biases = [ins for ins in got if ins[0][0] == "setBias"]
    assert biases == [
        (("setBias", "Z", 0.01, 2e-08), "Q0"),
        (("setBias", "Z", -0.25, 2e-08), "Q1"),
        (("setBias", "coupler.Z", 0.05, 2e-08), A2),  # C0 is not in use
        (("setBias", "coupler.Z", 0.0, 2e-08), ("Q1", "Q0")),  # any name with "C" is a coupler
    ]
    assert "Q_JPA_T0.biaslst.idle_bias" in ctx.calls  # looked up, but an amplifier gets no instruction


def test_circuit_init_bias_honours_replaced_lookups(kit, monkeypatch):
    monkeypatch.setattr(k, "get_idle_bias", lambda name, ctx=None: f"idle {name}")
    got = k.circuit_init_bias(ctx=kit.FakeCtx(kit.chain_chip()))
    assert got[4][0][2] == "idle Q0"


# ---------------------------------------------------------------------------------------------
# Coupler read pulses


def test_read_bias_c_with_defaults(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3))
    circ, qubits = k.read_bias_c(ctx=ctx)
    assert circ == [
        ("Barrier", ("Q0", "Q1", "Q2")),
        (("Pulse", "coupler.Z", (0.15 - 0.1) * square(0, 2e-08) >> 0.0), ("Q0", "Q1")),
        (("Pulse", "coupler.Z", (0.16 - 0.11) * square(0, 2e-08) >> 0.0), ("Q1", "Q2")),
    ]
    assert qubits == ["Q0", "Q1", "Q2"]


def test_read_bias_c_given_couplers(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3, **{"C5.qubits": ["Q7", "Q8"], "C5.biaslst.idle_bias": 0.1}))
    circ, qubits = k.read_bias_c(["C1", "C1", "C5"], 2e-06, 2e-07, 1e-07, 5e-08, ctx=ctx, C5=0.3, move_read=True)
    pulse = (0.16 - 0.11) * square(2e-06 + 2e-07, 2e-08) >> (2e-06 + 2e-07 + 5e-08 * 2 + 1e-07) / 2
    assert circ[1:3] == [(("Pulse", "coupler.Z", pulse), ("Q1", "Q2"))] * 2
    assert circ[3][0][2] == (0.3 - 0.1) * square(2e-06 + 2e-07, 2e-08) >> (2e-06 + 2e-07 + 5e-08 * 2 + 1e-07) / 2
    assert qubits == ["Q1", "Q2", "Q7", "Q8", "Q0"]  # the chip's couplers always take part


def test_read_bias_c_edges(kit):
    assert k.read_bias_c(ctx=kit.FakeCtx({"measure.all_couplers": [], "measure.edge": 0})) == ([], [])
    tuples = kit.FakeCtx(kit.chain_chip(**{"C0.qubits": ("Q0", "Q1")}))
    with pytest.raises(TypeError, match="can only concatenate list"):
        k.read_bias_c(ctx=tuples)


# ---------------------------------------------------------------------------------------------
# The readout block


def example_chip(kit, **extra):
    """Couplers C1 (Q1, Q2) and C2 (Q2, Q3)."""
    tree = kit.chain_chip(4, **{"measure.all_qubits": ["Q1", "Q2", "Q3"], "measure.all_couplers": ["C1", "C2"]})
    tree.update(extra)
    return kit.FakeCtx(tree)


DELAY_READ = 2e-06 + 2e-07 + 1e-07 + 5e-09 + 5e-08
SHIFT = (2e-06 + 2e-07 + 5e-08 * 2 + 1e-07) / 2
P1 = (0.16 - 0.11) * square(2e-06 + 2e-07, 2e-08) >> SHIFT
P2 = (0.17 - 0.12) * square(2e-06 + 2e-07, 2e-08) >> SHIFT


def test_readout_worked_example(kit):
    ctx = example_chip(kit)
    got = k.readout("Q1", "Q2", ctx=ctx)
    assert got == [
        *DIRECTIVES,
        (("Delay", 1e-07), "Q1"), (("Delay", 1e-07), "Q2"),
        ("Barrier", ("Q1", "Q2")),
        (("Measure", 0), "Q1"), (("Measure", 1), "Q2"),
        (("Delay", -DELAY_READ), "Q1"), (("Delay", -DELAY_READ), "Q2"),
        ("Barrier", ("Q1", "Q2", "Q3")),
        (("Pulse", "coupler.Z", P1), ("Q1", "Q2")),
        (("Pulse", "coupler.Z", P2), ("Q2", "Q3")),
        (("Delay", DELAY_READ), "Q1"), (("Delay", DELAY_READ), "Q2"),
        ("Barrier", ("Q1", "Q2", "Q3")),
    ]
    assert ctx.calls[:4] == ["measure.qubits_other", "measure.all_qubits", "measure.jpa_on", "measure.jpa_use"]
    assert "Q1.couplers" in ctx.calls and "Q2.couplers" in ctx.calls


def test_readout_of_nothing(kit):
    ctx = kit.FakeCtx(kit.chain_chip(1))
    assert k.readout(ctx=ctx) == [*DIRECTIVES, ("Barrier", ()), ("Barrier", ())]


def test_readout_options(kit):
    W = ("with", ("param:amp", 0.1))
    got = k.readout("Q1", "Q2", ctx=example_chip(kit), index=[3, 7], Q2=W, couplers=["C2"])
    assert got[5:7] == [(("Measure", 3), "Q1"), (("Measure", 7, W), "Q2")]
    assert [ins for ins in got if ins[0][0] == "Pulse"] == [(("Pulse", "coupler.Z", P2), ("Q2", "Q3"))]
    with pytest.raises(TypeError, match=r"k52b_circuits\.read_bias_c\(\) got multiple values for keyword argument "
                                        r"'space'"):
        k.readout("Q1", ctx=example_chip(kit), space=1e-07)


def test_readout_with_amplifiers_still_has_its_barrier(kit):
    ctx = example_chip(kit, **{"measure.jpa_on": "ON", "measure.jpa_use": ["J0"], "J0.setting.OUTPUT": "OFF"})
    got = k.readout("Q1", ctx=ctx)
    assert got[2:8] == [
        (("Delay", 1e-07), "Q1"),
        ("Barrier", ("Q1", "Q2", "Q3", "J0")),
        (("Delay", 1e-07), "J0"),
        (("Amplify", ("with", ("param:amp", 0))), "J0"),
        ("Barrier", ("Q1",)),
        (("Measure", 0), "Q1"),
    ]


def test_opening_and_readout_join_with_directives_twice(kit):
    ctx = example_chip(kit)
    circ = k.circuit_init_bias(["Q1"], ctx=ctx) + k.readout("Q1", ctx=ctx)
    assert [i for i, ins in enumerate(circ) if ins in DIRECTIVES] == [0, 1, 14, 15]


def test_readout_calls_the_module_read_bias_c(kit, monkeypatch):
    seen = []

    def fake(**kw):
        seen.append(sorted(kw))
        return [("pulses",)], ["Q9"]

    monkeypatch.setattr(k, "read_bias_c", fake)
    got = k.readout("Q1", ctx=example_chip(kit), Q1=("with",))
    assert seen == [["Q1", "buffer", "ctx", "duration", "ring_up_time", "space"]]
    assert got[-3:] == [("pulses",), (("Delay", DELAY_READ), "Q1"), ("Barrier", ("Q1", "Q9"))]
