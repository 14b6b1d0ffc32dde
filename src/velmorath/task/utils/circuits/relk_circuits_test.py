"""Circuit builders of the main chip family: chip queries, the circuit head, readout, bias states
and neighbour moves, on small fake chips and on the simulated server's demo chip."""
import inspect
import math
from types import MappingProxyType

import numpy as np
import pytest

import velmorath.task.utils.circuits as package
from velmorath.task.utils.circuits import base, relk_circuits as rc

A2 = ("Q0", "Q1")
HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]


@pytest.fixture
def demo_ctx():
    from orbel import demo_chip
    from orbel.context import CompileContext

    return CompileContext(demo_chip.build())


# ---------------------------------------------------------------------------------------------
# The package and the module's surface

SIGNATURES = {
    "query_all_qubits": "(ctx)",
    "query_all_couplers": "(ctx)",
    "get_layout": "(ctx) -> mappingproxy",
    "query_neighbours": "(ctx, qubit, distance=1, type='qubit', inrange=False)",
    "query_idle_bias": "(ctx, qubit_or_coupler)",
    "query_iso_bias": "(ctx, qubit_or_coupler)",
    "query_read_bias": "(ctx, coupler)",
    "query_rest_bias": "(ctx, qubit_or_coupler)",
    "set_iso_bias": "(ctx, qubits_del=[], couplers_del=[], delaycali=-3e-07, **kw)",
    "init_bias": "(ctx, qubits=[], couplers=[], delaycali=-3e-07, **kw)",
    "set_rest_bias": "(ctx, buffer=0, **kw)",
    "read_bias_setbias": "(ctx, couplers=[], delay=None, **kw)",
    "read_bias_c": "(ctx, couplers=[], duration=0, space=0, buffer=0, ring_up_time=0, **kw)",
    "read_bias_q": "(ctx, qubits=[], **kw)",
    "init_bias_iso": "(ctx, *qubits, distance=1, buffer=0, to_isobias=False, incluce_coupler=False, **kw)",
    "clear_bias": "(ctx, buffer=1e-07, couplers=True, qubits=True, **kw)",
    "amplify": "(ctx, *jpas, **with_args)",
    "readout": "(ctx, *qubits, index=None, jpalst=(), **with_args)",
    "readout_multi": "(ctx, *qubits, jpas=[], index=None, **with_args)",
    "move_neighbours_away": "(ctx, *qubits, distance=1, incluce_coupler=False, delay=5e-06)",
    "move_neighbours_away_isobias": "(ctx, *qubits, distance=1, incluce_coupler=False, isobias=None)",
    "move_neighbours_back": "(ctx, *qubits, distance=1, incluce_coupler=False)",
}


def test_module_names_in_order():
    public = [n for n in vars(rc) if not n.startswith("_")]
    assert public == ["functools", "freeze", "Any", "MappingProxyType", "get_config_value", *SIGNATURES]
    from velmorath.task.orbel.lib.config import get_config_value
    from waveforms.utils import freeze

    assert rc.get_config_value is get_config_value
    assert rc.freeze is freeze


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_signatures(name, signature):
    fn = getattr(rc, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "velmorath.task.utils.circuits.relk_circuits"
    assert fn.__name__ == name


def test_caches():
    assert rc.query_all_qubits.cache_info().maxsize == 1
    assert rc.query_all_couplers.cache_info().maxsize == 1
    assert rc.get_layout.cache_info().maxsize == 1
    assert rc.query_neighbours.cache_info().maxsize == 128
    assert not hasattr(rc.query_idle_bias, "cache_info")


def test_default_lists_are_shared_and_never_changed(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    default = inspect.signature(rc.init_bias).parameters["qubits"].default
    first = rc.init_bias(ctx)
    second = rc.init_bias(ctx)
    assert first == second and first is not second
    first.append("changed")
    assert rc.init_bias(ctx) == second
    assert default == [] and inspect.signature(rc.init_bias).parameters["qubits"].default is default


def test_package_reexports_the_module_and_create_circuit():
    for name in [n for n in vars(rc) if not n.startswith("_")]:
        assert getattr(package, name) is getattr(rc, name)
    assert package.create_circuit is base.create_circuit
    own = {n for n in vars(package) if not n.startswith("_")}
    assert own == {n for n in vars(rc) if not n.startswith("_")} | {"create_circuit", "base", "relk_circuits"}


# ---------------------------------------------------------------------------------------------
# Chip queries

BIAS_VALUES = [
    # stored value, answer of idle/read/rest, answer of iso
    (0.25, 0.25, 0.25),
    (3, 3, 3),
    (True, True, True),  # a boolean counts as an integer
    (np.float64(0.5), np.float64(0.5), np.float64(0.5)),  # a float subclass is a float
    (None, 0.0, 0),  # missing
    ("0.25", 0.0, 0),  # numeric text is not a number
    ([0.1], 0.0, 0),
    (np.int64(2), 0.0, 0),  # not an int subclass
]


@pytest.mark.parametrize("stored, plain, iso", BIAS_VALUES)
@pytest.mark.parametrize("query, suffix", [
    ("query_idle_bias", "idle_bias"), ("query_read_bias", "read_bias"), ("query_rest_bias", "rest_bias"),
    ("query_iso_bias", "iso_bias"),
])
def test_bias_queries_fall_back_for_non_numbers(kit, query, suffix, stored, plain, iso):
    ctx = kit.FakeCtx({} if stored is None else {f"Q7.biaslst.{suffix}": stored})
    got = getattr(rc, query)(ctx, "Q7")
    want = iso if query == "query_iso_bias" else plain
    assert kit.typed(got) == kit.typed(want)
    assert type(got) is type(want)
    assert ctx.calls == [f"Q7.biaslst.{suffix}"]


def test_iso_bias_survives_a_failing_query_and_idle_bias_does_not(kit):
    ctx = kit.FakeCtx({}, fail={"Q7.biaslst.iso_bias", "Q7.biaslst.idle_bias"})
    assert kit.typed(rc.query_iso_bias(ctx, "Q7")) == ("int", 0)
    with pytest.raises(KeyError):
        rc.query_idle_bias(ctx, "Q7")


def test_iso_bias_lets_interrupts_through(kit):
    class Interrupting(kit.FakeCtx):
        def query(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        rc.query_iso_bias(Interrupting({}), "Q7")


def test_bias_key_uses_the_names_text(kit):
    ctx = kit.FakeCtx({"7.biaslst.idle_bias": 0.5})
    assert rc.query_idle_bias(ctx, 7) == 0.5


def test_qubit_list_cache_holds_one_context(kit):
    first, second = kit.FakeCtx(kit.chain_chip()), kit.FakeCtx(kit.chain_chip())
    answer = rc.query_all_qubits(first)
    assert rc.query_all_qubits(first) is answer
    assert first.calls == ["measure.all_qubits"]
    rc.query_all_qubits(second)
    rc.query_all_qubits(first)
    assert first.calls == ["measure.all_qubits"] * 2
    assert second.calls == ["measure.all_qubits"]


def test_failed_query_is_not_cached(kit):
    ctx = kit.FakeCtx(kit.chain_chip(), fail={"measure.all_couplers"})
    for _ in range(2):
        with pytest.raises(KeyError):
            rc.query_all_couplers(ctx)
    assert ctx.calls == ["measure.all_couplers"] * 2


def test_layout_is_frozen_and_complete(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3))
    layout = rc.get_layout(ctx)
    assert isinstance(layout, MappingProxyType)
    assert dict(layout["couplers"]["C1"]) == {"qubits": ("Q1", "Q2")}
    assert layout["qubits"]["Q1"]["couplers"] == ("C0", "C1")
    assert ctx.calls == ["measure.all_qubits", "measure.all_couplers", "C0.qubits", "C1.qubits"]
    assert rc.get_layout(ctx) is layout


def test_layout_without_couplers_queries_no_coupler(kit):
    ctx = kit.FakeCtx({"measure.all_qubits": ["Q0"], "measure.all_couplers": []})
    layout = rc.get_layout(ctx)
    assert dict(layout["couplers"]) == {}
    assert ctx.calls == ["measure.all_qubits", "measure.all_couplers"]


@pytest.mark.parametrize("qubit, distance, kind, want", [
    ("Q1", 1, "qubit", ("Q0", "Q2", "Q4")),
    ("Q1", 2, "qubit", ("Q3", "Q5")),
    ("Q1", 1, "coupler", ("C0", "C1", "C5")),
    ("Q0", 1, "qubit", ("Q1", "Q3")),
])
def test_neighbours_on_the_demo_chip(demo_ctx, qubit, distance, kind, want):
    got = rc.query_neighbours(demo_ctx, qubit, distance, kind)
    assert got == want and isinstance(got, tuple)


def test_neighbours_of_an_unknown_qubit_fail(demo_ctx):
    with pytest.raises(KeyError):
        rc.query_neighbours(demo_ctx, "Q99")


# ---------------------------------------------------------------------------------------------
# Initial bias and reset


def head_of_two_qubits(reset=(("Reset_qc", "Q0"),), swaps=()):
    """init_bias(ctx) on the two-qubit chain: the worked example, step by step."""
    return [
        *HEAD,
        (("Delay", -3e-07), "Q0"), (("Delay", -3e-07), "Q1"),
        ("Barrier", A2),
        (("setBias", "coupler.Z", 0.05, 0), A2),
        (("setBias", "Z", -0.3, 0), "Q0"), (("setBias", "Z", -0.25, 0), "Q1"),
        (("setBias", "coupler.Z", 0.1, 2e-08), A2),
        (("setBias", "Z", 0.01, 2e-08), "Q0"), (("setBias", "Z", 0.02, 2e-08), "Q1"),
        (("Delay", 1e-06 - -3e-07), "Q0"), (("Delay", 1e-06 - -3e-07), "Q1"),
        ("Barrier", A2), *reset, ("Barrier", A2),
        *swaps,
        (("Delay", 1e-06), "Q1"),
        ("Barrier", A2),
    ]


def test_init_bias_worked_example(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    assert kit.typed(rc.init_bias(ctx)) == kit.typed(head_of_two_qubits())


def test_init_bias_excludes_the_qubits_in_use_from_isolation(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    got = rc.init_bias(ctx, qubits=["Q1"], Q1=0.3, C0=0.12)
    want = [
        *HEAD,
        (("Delay", -3e-07), "Q0"), (("Delay", -3e-07), "Q1"),
        ("Barrier", A2),
        (("setBias", "coupler.Z", 0.05, 0), A2),  # isolation ignores the caller's values
        (("setBias", "Z", -0.3, 0), "Q0"),
        (("setBias", "coupler.Z", 0.12, 2e-08), A2),
        (("setBias", "Z", 0.3, 2e-08), "Q1"),
        (("Delay", 1e-06 - -3e-07), "Q0"), (("Delay", 1e-06 - -3e-07), "Q1"),
        ("Barrier", A2), ("Reset_qc", "Q0"), ("Barrier", A2),
        (("Delay", 1e-06), "Q1"),
        ("Barrier", A2),
    ]
    assert kit.typed(got) == kit.typed(want)


def test_init_bias_swap_passes(kit):
    tree = kit.chain_chip(4, **{"measure.reset_data": [[("Q0", "Q1")], [("Q2", "Q3")]],
                                "measure.reset_meas": ["Q1", "Q3"]})
    got = rc.init_bias(kit.FakeCtx(tree))
    B = ("Barrier", ("Q0", "Q1", "Q2", "Q3"))
    resets = [("Reset_qc", "Q1"), ("Reset_qc", "Q3")]
    block = lambda pair: [("iSWAP", pair), B, *resets, B]
    swaps = (block(("Q0", "Q1")) + block(("Q2", "Q3"))) * 4
    tail = [B, *resets, B, *swaps, (("Delay", 1e-06), "Q3"), B]
    assert got[-len(tail):] == tail
    assert got[-len(tail) - 1] == (("Delay", 1e-06 - -3e-07), "Q3")  # the settle wait comes first


def test_init_bias_without_resets_keeps_the_barriers(kit):
    ctx = kit.FakeCtx(kit.chain_chip(**{"measure.reset_meas": [],
                                        "measure.reset_data": [[["Q0", "Q1"]]]}))
    swaps = [("iSWAP", A2), ("Barrier", A2), ("Barrier", A2)] * 4
    assert kit.typed(rc.init_bias(ctx)) == kit.typed(head_of_two_qubits(reset=(), swaps=swaps))


def test_init_bias_final_wait_is_on_the_last_chip_qubit(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3))
    assert rc.init_bias(ctx, qubits=["Q0"])[-2] == (("Delay", 1e-06), "Q2")


def test_init_bias_chip_without_qubits(kit):
    tree = kit.chain_chip(**{"measure.all_qubits": [], "measure.all_couplers": []})
    assert rc.init_bias(kit.FakeCtx(tree), qubits=["Q0", "Q1"])[-2] == (("Delay", 1e-06), "Q1")
    with pytest.raises(ValueError, match="no qubit to carry the closing wait"):
        rc.init_bias(kit.FakeCtx(tree))


def test_init_bias_needs_sized_element_lists(kit):
    with pytest.raises(TypeError):
        rc.init_bias(kit.FakeCtx(kit.chain_chip()), qubits=None)


def test_init_bias_reads_the_architecture_on_every_call(kit, monkeypatch):
    ctx = kit.FakeCtx(kit.chain_chip())
    assert rc.init_bias(ctx)[1] == ("!arch", "utils.arch:tavix")
    monkeypatch.setenv("ZUZAR_ARCH", "utils.arch:k40")
    assert rc.init_bias(ctx)[1] == ("!arch", "utils.arch:k40")


def test_init_bias_honours_replaced_module_functions(kit, monkeypatch):
    ctx = kit.FakeCtx(kit.chain_chip())
    seen = []
    monkeypatch.setattr(rc, "set_iso_bias", lambda ctx, **kw: seen.append(kw) or [("iso",)])
    monkeypatch.setattr(rc, "query_idle_bias", lambda ctx, name: f"idle {name}")
    got = rc.init_bias(ctx, qubits=["Q1"])
    assert seen == [{"qubits_del": ["Q1"], "couplers_del": [], "delaycali": -3e-07}]
    assert got[3] == ("iso",)
    assert got[4:6] == [(("setBias", "coupler.Z", "idle C0", 2e-08), A2), (("setBias", "Z", "idle Q1", 2e-08), "Q1")]


def test_set_iso_bias_alone(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    got = rc.set_iso_bias(ctx, couplers_del={"C0"}, delaycali=0, Q0=0.2)
    want = [(("Delay", 0), "Q0"), (("Delay", 0), "Q1"), ("Barrier", A2),
            (("setBias", "Z", 0.2, 0), "Q0"), (("setBias", "Z", -0.25, 0), "Q1")]
    assert kit.typed(got) == kit.typed(want)


def test_demo_chip_circuit_of_a_template(demo_ctx):
    """init_bias(ctx, qubits=['Q1']) + readout(ctx, 'Q1') on the simulated server's demo chip."""
    from orbel import demo_chip

    qubits, pairs, jpas = demo_chip.QUBITS, [tuple(p) for p in demo_chip.PAIRS], demo_chip.JPAS
    A = tuple(qubits)
    idle = {q: round(0.02 * (n % 3) - 0.02, 6) for n, q in enumerate(qubits)}
    want = [
        *HEAD,
        *[(("Delay", -3e-07), q) for q in qubits],
        ("Barrier", A),
        *[(("setBias", "coupler.Z", 0.0, 0), p) for p in pairs],
        *[(("setBias", "Z", -0.3, 0), q) for q in qubits if q != "Q1"],
        *[(("setBias", "coupler.Z", 0.1, 2e-08), p) for p in pairs],
        (("setBias", "Z", idle["Q1"], 2e-08), "Q1"),
        *[(("Delay", 1e-06 - -3e-07), q) for q in qubits],
        ("Barrier", A), ("Barrier", A),
        (("Delay", 1e-06), "Q5"),
        ("Barrier", A),
        # readout
        (("Delay", 1e-07), "Q1"),
        ("Barrier", A + tuple(jpas)),
        *[(("Delay", 2e-07 / 2), j) for j in jpas],
        *[("Amplify", j) for j in jpas],
        (("Measure", 0), "Q1"),
    ]
    got = rc.init_bias(demo_ctx, qubits=["Q1"]) + rc.readout(demo_ctx, "Q1")
    assert [ins for ins in got if ins[0][0].startswith("!")] == HEAD  # directives once, at the head
    assert got == want


# ---------------------------------------------------------------------------------------------
# Readout and amplification

W = ("with", ("param:amp", 0.2))


def readout_chip(kit, **extra):
    return kit.FakeCtx(kit.chain_chip(6, **extra))


def test_readout_of_nothing(kit):
    assert rc.readout(readout_chip(kit)) == [("Barrier", ())]


def test_readout_example_with_other_qubits(kit):
    ctx = readout_chip(kit, **{"measure.qubits_other": ["Q3"]})
    got = rc.readout(ctx, "Q1", "Q5", Q5=W, Q9=W)
    want = [
        (("Delay", 1e-07), "Q1"), (("Delay", 1e-07), "Q5"), (("Delay", 1e-07), "Q3"),
        ("Barrier", ("Q1", "Q5", "Q3")),
        (("Measure", 0), "Q1"), (("Measure", 1, W), "Q5"), (("Measure", -1), "Q3"),
    ]
    assert kit.typed(got) == kit.typed(want)
    assert ctx.calls == [
        "measure.qubits_other", "measure.jpa_on", "measure.jpa_use", "measure.delaybeforeread",
        "measure.duration", "measure.rsing_edge_time", "measure.ring_up_time", "measure.space", "measure.buffer",
    ]


@pytest.mark.parametrize("index, bits", [(None, [0, 1]), ([3, 7], [3, 7]), ({0: 4, 1: 5}, [4, 5]), ((9, 8), [9, 8])])
def test_readout_classical_bits(kit, index, bits):
    got = rc.readout(readout_chip(kit), "Q1", "Q2", index=index)
    assert got[-2:] == [(("Measure", bits[0]), "Q1"), (("Measure", bits[1]), "Q2")]


def test_readout_repeated_and_other_qubits(kit):
    ctx = readout_chip(kit, **{"measure.qubits_other": ["Q1"]})
    got = rc.readout(ctx, "Q1", "Q2", "Q1")
    assert got == [
        (("Delay", 1e-07), "Q1"), (("Delay", 1e-07), "Q2"), ("Barrier", ("Q1", "Q2")),
        (("Measure", 0), "Q1"), (("Measure", 1), "Q2"), (("Measure", 2), "Q1"),
    ]


def test_readout_with_amplifiers(kit):
    ctx = readout_chip(kit, **{"measure.jpa_on": "ON", "measure.jpa_use": ["J1"], "measure.qubits_other": ["X"],
                                "J1.setting.OUTPUT": "ON", "J2.setting.OUTPUT": "ON"})
    got = rc.readout(ctx, "Q1", jpalst=("J2",), J2=W, Q1=W)
    A6 = tuple(f"Q{i}" for i in range(6))
    assert got == [
        (("Delay", 1e-07), "Q1"), (("Delay", 1e-07), "X"),
        ("Barrier", A6 + ("J2",)),  # amplify's barrier: the chip's qubits, not X
        (("Delay", 1e-07), "J2"),
        ("Amplify", "J2"),  # readout's overrides are not passed on
        (("Measure", 0, W), "Q1"),
        (("Measure", -1), "X"),
    ]


@pytest.mark.parametrize("jpa_on", ["on", "OFF", None, True])
def test_readout_amplifies_only_when_exactly_on(kit, jpa_on):
    ctx = readout_chip(kit, **{"measure.jpa_on": jpa_on, "measure.jpa_use": ["J1"]})
    assert rc.readout(ctx, "Q0")[1] == ("Barrier", ("Q0",))


@pytest.mark.parametrize("key", ["measure.duration", "measure.rsing_edge_time", "measure.ring_up_time",
                                 "measure.space", "measure.buffer"])
def test_readout_checks_the_readout_length(kit, key):
    with pytest.raises(TypeError):
        rc.readout(readout_chip(kit, **{key: "long"}), "Q0")


def test_readout_index_too_short(kit):
    with pytest.raises(IndexError):
        rc.readout(readout_chip(kit), "Q0", "Q1", index=[0])


def test_amplify_with_given_amplifiers(kit):
    ctx = readout_chip(kit, **{"J1.setting.OUTPUT": "ON", "J2.setting.OUTPUT": "on", "measure.space": 1})
    got = rc.amplify(ctx, "J1", "J2", J1=W, J2=W)
    A6 = tuple(f"Q{i}" for i in range(6))
    want = [("Barrier", A6 + ("J1", "J2")), (("Delay", 0.5), "J1"), (("Delay", 0.5), "J2"),
            (("Amplify", W), "J1"), (("Amplify", ("with", ("param:amp", 0))), "J2")]
    assert kit.typed(got) == kit.typed(want)
    assert "measure.jpa_use" not in ctx.calls


def test_amplify_without_amplifiers(kit):
    assert rc.amplify(readout_chip(kit)) == [("Barrier", tuple(f"Q{i}" for i in range(6)))]


def test_readout_multi(kit):
    ctx = readout_chip(kit)
    got = rc.readout_multi(ctx, "Q1", "Q2", "Q1", jpas=["J1"], Q2=W, C7=0.3)
    delay_read = 2e-06 + 2e-07 + 1e-07 / 2
    assert got == [
        ("Amplify", "J1"),
        (("Measure", 0), "Q1"), (("Measure", 1, W), "Q2"), (("Measure", 2), "Q1"),
        (("Delay", -delay_read), "Q1"), (("Delay", -delay_read), "Q2"),
        ("read_bias", ("C0", "C1", "C2"), delay_read),
    ]
    assert ctx.read_bias_calls == [(["C0", "C1", "C2"], delay_read, {"Q2": W, "C7": 0.3})]


def test_readout_multi_delay_override_is_a_duplicate_keyword(kit):
    with pytest.raises(TypeError, match=r"read_bias\(\) got multiple values for keyword argument 'delay'"):
        rc.readout_multi(readout_chip(kit), "Q1", delay=1)


# ---------------------------------------------------------------------------------------------
# Bias-state builders


def test_set_rest_bias(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    got = rc.set_rest_bias(ctx, 5, Q1=0.4)
    want = [("Barrier", A2), (("Delay", 2e-06), "Q0"), (("Delay", 2e-06), "Q1"), ("Barrier", A2),
            (("setBias", "coupler.Z", 0.02, 2e-08), A2),
            (("setBias", "Z", 0.001, 2e-08), "Q0"), (("setBias", "Z", 0.4, 2e-08), "Q1")]
    assert kit.typed(got) == kit.typed(want)


def test_read_bias_setbias(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3))
    assert rc.read_bias_setbias(ctx) == [
        (("setBias", "coupler.Z", 0.15, 2e-08), ("Q0", "Q1")),
        (("setBias", "coupler.Z", 0.16, 2e-08), ("Q1", "Q2")),
    ]
    assert rc.read_bias_setbias(ctx, ["C1", "C1", "C9"], 1e-06, C1=0.5) == [
        (("setBias", "coupler.Z", 0.5, 2e-08), ("Q1", "Q2")),
        (("Delay", 1e-06), "Q1"), (("Delay", 1e-06), "Q2"),
        (("setBias", "coupler.Z", 0.11, 2e-08), ("Q1", "Q2")),  # back to idle: no override
    ]
    assert rc.read_bias_setbias(ctx, ["C9"], 1e-06) == []


def test_read_bias_c(kit):
    from waveforms import square

    ctx = kit.FakeCtx(kit.chain_chip(3))
    got = rc.read_bias_c(ctx, ["C1"], 2e-06, 2e-07, 1e-07, 5)
    pulse = (0.16 - 0.11) * square(2e-06 + 2e-07, 2e-08) >> (2e-06 + 2e-07 + 1e-07) / 2
    assert got == [(("Pulse", "coupler.Z", pulse), ("Q1", "Q2"))]
    assert str(got[0][0][2]) == str(pulse)
    defaults = rc.read_bias_c(ctx, C0=0.2)
    assert [ins[0][2] for ins in defaults] == [(0.2 - 0.1) * square(0, 2e-08) >> 0.0,
                                               (0.16 - 0.11) * square(0, 2e-08) >> 0.0]
    assert rc.read_bias_c(ctx, ["C9"]) == []


def test_read_bias_q(kit):
    ctx = kit.FakeCtx({"measure.edge": 1e-08, "gate.Measure.Q1.params.bias": "stored"})
    assert rc.read_bias_q(ctx) == []
    assert ctx.calls == ["measure.edge"]
    assert rc.read_bias_q(ctx, ["Q1", "Q2"], Q2=0.3) == [
        (("setBias", "Z", "stored", 1e-08), "Q1"), (("setBias", "Z", 0.3, 1e-08), "Q2")]


def test_init_bias_iso(kit):
    ctx = kit.FakeCtx(kit.chain_chip(3))
    plain = [(("setBias", "coupler.Z", 0.1), ("Q0", "Q1")), (("setBias", "coupler.Z", 0.11), ("Q1", "Q2")),
             (("setBias", "Z", 0.01), "Q0"), (("setBias", "Z", 0.02), "Q1"), (("setBias", "Z", 0.03), "Q2"),
             (("Delay", 0.0), "Q0"), (("Delay", 0.0), "Q1"), (("Delay", 0.0), "Q2")]
    assert kit.typed(rc.init_bias_iso(ctx, "Q0")) == kit.typed(plain)
    iso = rc.init_bias_iso(ctx, "Q0", to_isobias=True, buffer=1)
    assert iso[2:5] == [(("setBias", "Z", 0.01), "Q0"), (("setBias", "Z", -0.25), "Q1"), (("setBias", "Z", 0.03), "Q2")]
    assert iso[:2] == plain[:2]  # couplers stay idle unless asked for
    assert kit.typed(iso[5]) == kit.typed((("Delay", 1.0), "Q0"))
    both = rc.init_bias_iso(ctx, "Q0", to_isobias=True, incluce_coupler=True, distance=2, Q2=0.7)
    assert both[:5] == [(("setBias", "coupler.Z", 0.05), ("Q0", "Q1")), (("setBias", "coupler.Z", 0.06), ("Q1", "Q2")),
                        (("setBias", "Z", 0.01), "Q0"), (("setBias", "Z", -0.25), "Q1"), (("setBias", "Z", 0.7), "Q2")]


def test_clear_bias(kit):
    ctx = kit.FakeCtx(kit.chain_chip())
    assert rc.clear_bias(ctx, couplers=False, qubits=False) == [
        ("Barrier", A2), (("Delay", 1e-07), "Q0"), ("Barrier", A2), ("Barrier", A2)]
    got = rc.clear_bias(ctx, 0)
    assert kit.typed(got[3:6]) == kit.typed([(("setBias", "coupler.Z", 0), A2), (("setBias", "Z", 0), "Q0"),
                                             (("setBias", "Z", 0), "Q1")])
    with pytest.raises(IndexError):
        rc.clear_bias(kit.FakeCtx({"measure.all_qubits": [], "measure.all_couplers": []}))


# ---------------------------------------------------------------------------------------------
# Neighbour isolation moves


@pytest.fixture
def line(kit):
    """Q0 - Q1 - Q2 - Q3 with the isolation biases of the worked example."""
    tree = kit.chain_chip(4, **{"Q0.biaslst.iso_bias": 0.2, "Q2.biaslst.iso_bias": 0.25})
    return kit.FakeCtx(tree)


A4 = ("Q0", "Q1", "Q2", "Q3")
B4 = ("Barrier", A4)
WAITS = [(("Delay", 5e-06), q) for q in A4]


def test_move_neighbours_worked_example(line):
    rc.get_layout(line)  # the layout reads every coupler's qubits once per context
    line.calls.clear()
    assert rc.move_neighbours_away(line, "Q1") == [
        B4, (("setBias", "Z", 0.2), "Q0"), (("setBias", "Z", 0.25), "Q2"), B4, (("Delay", 5e-06), "Q1"), B4]
    assert rc.move_neighbours_back(line, "Q1") == [
        B4, *WAITS, B4, (("setBias", "Z", 0.01), "Q0"), (("setBias", "Z", 0.03), "Q2")]
    assert rc.move_neighbours_away_isobias(line, "Q1") == [
        B4, (("setBias", "Z", 0.2), "Q0"), (("setBias", "Z", 0.25), "Q2"), *WAITS, B4]
    assert all(not key.endswith(".qubits") for key in line.calls)


def test_move_neighbours_distance_zero(line):
    assert rc.move_neighbours_away(line, "Q1", distance=0) == [B4, B4, (("Delay", 5e-06), "Q1"), B4]
    assert rc.move_neighbours_back(line, "Q1", distance=0) == [B4, *WAITS, B4]


def test_move_neighbours_given_qubits_stay(line):
    got = rc.move_neighbours_away(line, "Q1", "Q2", "Q1")
    assert got[1:3] == [(("setBias", "Z", 0.2), "Q0"), (("setBias", "Z", -0.15), "Q3")]
    assert got[4] == (("Delay", 5e-06), "Q1")


def test_move_neighbours_farther_and_fixed_value(line):
    got = rc.move_neighbours_away_isobias(line, "Q0", distance=2, isobias=0)
    assert [(ins[1], ins[0][2]) for ins in got if ins[0][0] == "setBias"] == [("Q1", 0), ("Q2", 0)]


def test_move_neighbours_with_couplers(line):
    got = rc.move_neighbours_away(line, "Q1", "Q3", incluce_coupler=True, delay=1e-05)
    assert got[1:4] == [(("setBias", "coupler.Z", 0.05), ("Q0", "Q1")), (("setBias", "coupler.Z", 0.06), ("Q1", "Q2")),
                        (("setBias", "coupler.Z", 0.07), ("Q2", "Q3"))]
    assert got[-2] == (("Delay", 1e-05), "Q1")


def test_move_neighbours_failures(line):
    with pytest.raises(IndexError):
        rc.move_neighbours_away(line)
    assert rc.move_neighbours_back(line) == [B4, *WAITS, B4]
    with pytest.raises(TypeError):
        rc.move_neighbours_away(line, "Q1", distance=1.0)
    with pytest.raises(TypeError, match="unexpected keyword argument 'Q0'"):
        rc.move_neighbours_back(line, "Q1", Q0=0.1)


def test_times_keep_their_number_types(kit):
    ctx = kit.FakeCtx(kit.chain_chip(**{"measure.delaybeforerun": 1}))
    assert kit.typed(rc.init_bias(ctx, delaycali=0)[-7]) == kit.typed((("Delay", 1), "Q0"))
    assert math.isclose(rc.init_bias(ctx)[-7][0][1], 1.0000003)


def test_readout_honours_a_replaced_amplify(kit, monkeypatch):
    ctx = readout_chip(kit, **{"measure.jpa_on": "ON"})
    monkeypatch.setattr(rc, "amplify", lambda ctx, *jpas: [("amplified", jpas)])
    assert rc.readout(ctx, "Q0", jpalst=["J3"]) == [(("Delay", 1e-07), "Q0"), ("amplified", ("J3",)),
                                                     (("Measure", 0), "Q0")]
