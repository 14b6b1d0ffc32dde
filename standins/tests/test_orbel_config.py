import numbers

import pytest

import orbel
from orbel import demo_chip
from orbel.app import Recipe, get_data_by_rid, login, s, submit
from orbel.context import CompileContext

QUBITS = ["Q0", "Q1", "Q2", "Q3", "Q4", "Q5"]
JPAS = ["Q_JPA_T0", "Q_JPA_T1"]


def _num(v):
    return isinstance(v, numbers.Real) and not isinstance(v, bool)


def _names(v):
    return isinstance(v, list) and all(isinstance(x, str) for x in v)


# Keys that the circuit builders, templates and architecture configuration read,
# with what they expect of the value.
CHIP_KEYS = [
    ("measure.all_qubits", lambda v: v == QUBITS),
    ("measure.all_couplers", lambda v: v == [f"C{k}" for k in range(7)]),
    ("measure.qubits_use", _names),
    ("measure.couplers_use", _names),
    ("measure.qubits_other", lambda v: v == []),
    ("measure.reset_meas", _names),
    ("measure.reset_data", lambda v: isinstance(v, list)),
    ("measure.jpa_on", lambda v: v == "ON"),
    ("measure.jpa_use", lambda v: v == JPAS),
    *[(f"measure.{k}", _num) for k in ("delaybeforerun", "delaybeforeread", "delayafterread", "edge",
                                        "duration", "buffer", "space", "rsing_edge_time", "ring_up_time")],
    *[(f"{j}.setting.OUTPUT", lambda v: v == "ON") for j in JPAS],
    *[(f"{j}.probe", lambda v: v in ("M0", "M1")) for j in JPAS],
    *[(f"gate.Amplify.{j}.params.{k}", _num) for j in JPAS for k in ("amp", "duration", "phase", "frequency")],
    *[(f"{q}.biaslst.{b}", _num) for q in QUBITS + ["C0", "C6"] + JPAS
      for b in ("idle_bias", "iso_bias", "read_bias", "rest_bias")],
    *[(f"{q}.{k}", _names) for q in QUBITS for k in ("couplers",)],
    *[(f"{q}.probe", lambda v: v in ("M0", "M1")) for q in QUBITS],
    *[(f"{q}.maxfreq", _num) for q in QUBITS],
    *[(f"{q}.specparams", lambda v: isinstance(v, dict) and all(_num(x) for x in v.values())) for q in QUBITS],
    *[(f"{q}.waveform.{w}", lambda v: v == "zero()") for q in QUBITS for w in ("DDS", "Z", "RF")],
    *[(f"{q}.channel.{c}", lambda v: isinstance(v, str)) for q in QUBITS for c in ("I", "Q", "LO", "Z")],
    *[(f"{q}.setting.LO", _num) for q in QUBITS + ["M0", "M1"]],
    *[(f"gate.R.{q}.params.{k}", _num) for q in QUBITS
      for k in ("amp", "width", "plateau", "buffer", "frequency", "alpha", "beta", "delta", "eps")],
    *[(f"gate.R.{q}.params.shape", lambda v: v == "cosPulse") for q in QUBITS],
    *[(f"gate.R12.{q}.params.{k}", _num) for q in QUBITS
      for k in ("frequency", "width", "plateau", "eps", "amp", "alpha", "delta", "beta", "buffer")],
    *[(f"gate.Measure.{q}.params.{k}", _num) for q in QUBITS
      for k in ("amp", "duration", "frequency", "bias", "ring_up_amp", "ring_up_time")],
    *[(f"gate.Reset_qc.{q}.params.duration", _num) for q in QUBITS],
    *[(f"C{k}.qubits", lambda v: _names(v) and len(v) == 2) for k in range(7)],
    *[(f"C{k}.channel.Z", lambda v: isinstance(v, str)) for k in range(7)],
    *[(f"M{r}.{k}", _num) for r in (0, 1) for k in ("adcsr", "setting.TRIGD", "setting.triggerClockCycle")],
    *[(f"M{r}.channel.{c}", lambda v: isinstance(v, str) and v) for r in (0, 1) for c in ("ADC", "TRIG", "I", "LO")],
    ("gate.CZ.__order_senstive__", lambda v: v is False),
    ("gate.CZ.Q0_Q1.params.width", _num),
    ("gate.iSWAP.Q1_Q4.params.duration", _num),
    ("etc.driver_paths", lambda v: v == []),
    ("station.triggercmds", lambda v: v == []),
    ("dev.AWG1.type", lambda v: isinstance(v, str)),
]


DEMO_CTX = CompileContext(demo_chip.build())


@pytest.mark.parametrize("key, check", CHIP_KEYS, ids=[k for k, _ in CHIP_KEYS])
def test_demo_chip_holds_the_keys_that_are_read(key, check):
    # what a builder's compile context answers on a fresh server
    assert check(DEMO_CTX.query(key)), DEMO_CTX.query(key)


def test_fresh_server_starts_with_the_demo_chip():
    assert orbel.connect().snapshot() == demo_chip.build()


def test_demo_chip_is_a_consistent_lattice():
    tree = s.ss().snapshot()
    assert list(tree)[:7] == ["dev", "etc", "station", "tmp", "apps", "gate", "home"]
    pairs = {c: tuple(tree[c]["qubits"]) for c in tree["measure"]["all_couplers"]}
    assert set(pairs.values()) == {("Q0", "Q1"), ("Q1", "Q2"), ("Q3", "Q4"), ("Q4", "Q5"),
                                   ("Q0", "Q3"), ("Q1", "Q4"), ("Q2", "Q5")}
    for q in QUBITS:
        assert sorted(tree[q]["couplers"]) == sorted(c for c, p in pairs.items() if q in p)
        assert q in tree[tree[q]["probe"]]["qubits"]
    for a, b in pairs.values():
        assert f"{a}_{b}" in tree["gate"]["CZ"] and f"{a}_{b}" in tree["gate"]["iSWAP"]
    channels = [tree[e]["channel"][k] for e in tree if e[0] in "QCM" for k in tree[e]["channel"]
                if k != "TRIG" and tree[e]["channel"][k]]
    assert len(channels) == len(set(channels)), "no physical output is wired twice"
    assert demo_chip.build() == demo_chip.build() and demo_chip.build() is not demo_chip.build()


@pytest.mark.parametrize(
    "namespace, keyword, expected",
    [
        (".", "Q", QUBITS + JPAS),
        (".", "M", ["M0", "M1"]),
        (".", "m", ["measure"]),
        ("gate.CZ", "Q1", ["Q1_Q2", "Q1_Q4"]),
        ("Q1", "*", list(demo_chip.build()["Q1"])),
        ("Q1.setting", "*", ["LO", "POW", "OFFSET"]),
        ("no.such", "*", []),
    ],
)
def test_query_with_keyword_lists_names(namespace, keyword, expected):
    assert orbel.connect("OrbelServer", host="127.0.0.1", port=2088).query(namespace, keyword=keyword) == expected


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("Q*", QUBITS + JPAS),
        ("gate.CZ.Q1*", ["Q1_Q2", "Q1_Q4"]),
        ("Q1.setting", ["LO", "POW", "OFFSET"]),
        ("Q1.setting.*", ["LO", "POW", "OFFSET"]),
        ("*", list(demo_chip.build())),
    ],
)
def test_keys_patterns(pattern, expected):
    assert orbel.connect().keys(pattern) == expected


@pytest.mark.parametrize(
    "args, match",
    [(("Other",), "unknown service"), (("OrbelServer", "", 2088), "host"), (("OrbelServer", "h", 70000), "port"),
     (("OrbelServer", "h", "2088"), "port")],
)
def test_connect_refuses_bad_arguments(args, match):
    with pytest.raises(ValueError, match=match):
        orbel.connect(*args)


def test_writes_create_sections_and_refuse_to_write_through_values():
    conn = orbel.connect("OrbelServer", host="127.0.0.1", port=2088)
    conn.create("gate.CZ.Q5_Q4", {"type": "default", "params": {}})
    conn.update("dev.awg9.addr", "HOST:5025")
    conn.update("Q0.setting.LO", 4.4e9)
    conn.create("X9", {"index": (1, 2)})
    assert conn.query("gate.CZ.Q5_Q4") == {"type": "default", "params": {}}
    assert conn.query("dev.awg9") == {"addr": "HOST:5025"}
    assert conn.query("Q0.setting.LO") == 4.4e9
    assert conn.query("X9.index") == (1, 2), "a stored tuple stays a tuple"
    assert conn.keys()[-1] == "X9"
    before = conn.snapshot()
    with pytest.raises(ValueError, match="'Q0.probe' holds a str"):
        conn.update("Q0.probe.name", 1)
    with pytest.raises(ValueError, match="item 1"):
        conn.batchup([("Q0.setting.POW", 1), ("bad",), ("Q1.setting.POW", 2)])
    with pytest.raises(ValueError, match="holds a str"):
        conn.batchup({"Q0.setting.POW": 1, "Q0.probe.x": 2})
    with pytest.raises(KeyError):
        conn.delete("Q0.nothing")
    with pytest.raises(TypeError):
        conn.load(["not", "a", "tree"])
    with pytest.raises(TypeError):
        conn.update("Q0.x", lambda: 0)
    assert conn.snapshot() == before, "refused writes change nothing"
    conn.batchup([("Q0.setting.POW", 1), ("Q1.setting.POW", 2)])
    assert (conn.query("Q0.setting.POW"), conn.query("Q1.setting.POW")) == (1, 2)
    snap = conn.snapshot()
    snap["Q0"]["probe"] = "changed"
    assert conn.query("Q0.probe") == "M0", "a snapshot is a copy"


def test_checkpoint_restore_and_load():
    conn = orbel.connect()
    cid = conn.checkpoint()
    conn.update("Q0.setting.LO", 1.0)
    conn.delete("Q5")
    conn.restore(cid)
    assert conn.query("Q0.setting.LO") == pytest.approx(4.65e9) and conn.query("Q5.probe") == "M1"
    conn.load({"Q0": {"probe": "M0"}, "gate": {}})
    assert conn.keys() == ["Q0", "gate"]
    with pytest.raises(KeyError):
        conn.restore(cid + 1)
    conn.load(demo_chip.build())
    assert conn.snapshot() == demo_chip.build()


def test_client_object_calls():
    assert login() is s and s.login("tavix", "secret") is s and s.user == "tavix"
    assert s.start() is None
    s.update("gate.R.Q0.params.shape", "coshPulse")
    assert s.query("gate.R.Q0.params.shape") == "coshPulse"
    s.ss().create("Q9", {"probe": "M0"})
    assert s.query("Q9") == {"probe": "M0"}
    s.delete("Q9")
    assert s.query("Q9") is None and s.query("Q0.no.such.key") is None
    s.write("AWG1.CH1.Offset", 0.25)
    assert s.read("AWG1.CH1.Offset") == 0.25
    with pytest.raises(KeyError, match="nothing has been written"):
        s.read("AWG1.CH9.Offset")
    with pytest.raises(TypeError):
        s.query(3)


def test_task_snapshot_is_the_configuration_at_task_start():
    seen = []

    def circuit(ctx=None):
        seen.append(ctx.query("Q0.setting.LO"))
        return []

    s.update("Q0.setting.LO", 4.1e9)
    rcp = Recipe("snap")
    rcp.circuit = circuit
    task = submit(rcp.export())
    s.update("Q0.setting.LO", 4.2e9)
    assert seen == [4.1e9]
    newest = s.lookup().iloc[0]["tid"]  # a numpy integer, as a table gives it
    assert newest == task.tid
    assert s.snapshot(newest)["Q0"]["setting"]["LO"] == 4.1e9
    assert get_data_by_rid(task.rid)["meta"]["config"]["Q0"]["setting"]["LO"] == 4.1e9
    with pytest.raises(KeyError):
        s.snapshot(task.tid + 1)


def test_task_table_of_a_fresh_server_is_empty_with_its_columns():
    table = s.lookup()
    assert list(table.columns[:4]) == ["tid", "name", "status", "rid"] and len(table) == 0
    with pytest.raises(IndexError):
        table.iloc[0]


def test_compile_context_queries_and_read_bias():
    ctx = CompileContext(demo_chip.build())
    assert ctx.query("C0.qubits") == ["Q0", "Q1"]
    assert ctx.query("missing.key") is None
    assert ctx == ctx and ctx != CompileContext(demo_chip.build())
    assert len({ctx, CompileContext(demo_chip.build())}) == 2
    out = ctx.read_bias(["C0"], delay=1e-6, C0=0.3)
    assert out == [
        (("setBias", "coupler.Z", 0.3, 2e-08), ("Q0", "Q1")),
        (("Delay", 1e-06), "Q0"),
        (("Delay", 1e-06), "Q1"),
        (("setBias", "coupler.Z", 0.1, 2e-08), ("Q0", "Q1")),
    ]
    with pytest.raises(KeyError, match="no qubits"):
        ctx.read_bias(["C99"], delay=0)
