"""The configuration modules of the five architectures (one implementation, five modules).

Behaviour shared by all five runs on every module; where the tavix family (tavix, tavix2) and the
k family (k40, k52b, k67) differ, the tables say so.  The compiler-facing answers are checked on
both configuration classes over the same tree: `OrbelConfig` over a recording connection and
`OrbelLocalConfig` over a snapshot.
"""

import collections.abc
import copy
import gc
import importlib
import inspect
import types
import warnings
import weakref

import pytest

from radeva.config import ADChannel, AWGChannel, GateConfig, MultADChannel, MultAWGChannel
from radeva.namespace import DictDriver

NAMES = ["tavix", "tavix2", "k40", "k52b", "k67"]
TAVIX_FAMILY = {"tavix", "tavix2"}


def load(name):
    return importlib.import_module(f"velmorath.task.utils.arch.{name}.config")


@pytest.fixture(params=NAMES)
def mod(request):
    return load(request.param)


def family(mod):
    return "tavix" if mod.__name__.split(".")[-2] in TAVIX_FAMILY else "k"


class Connection:
    """A configuration-service connection over an in-memory tree that records every call."""

    def __init__(self, tree=None, fail=None):
        self.tree = copy.deepcopy(tree or {})
        self.calls = []
        self.fail = fail or {}  # key -> exception raised by query/create of that key

    def _raise(self, key):
        if key in self.fail:
            raise self.fail[key]

    def query(self, key, keyword=None):
        self.calls.append(("query", key) if keyword is None else ("query", key, keyword))
        if keyword is not None:
            return ["listing", key, keyword]
        self._raise(key)
        try:
            return copy.deepcopy(DictDriver(self.tree).query(key))
        except KeyError:
            return None

    def create(self, key, value):
        self.calls.append(("create", key, value))
        self._raise(key)
        DictDriver(self.tree).update(key, value)

    def update(self, key, value):
        self.calls.append(("update", key, value))
        DictDriver(self.tree).update(key, value)

    def batchup(self, data):
        self.calls.append(("batchup", data))

    def clear(self):
        self.calls.append(("clear",))
        self.tree.clear()

    def snapshot(self):
        self.calls.append(("snapshot",))
        return copy.deepcopy(self.tree)

    def checkpoint(self):
        self.calls.append(("checkpoint",))
        return "cp-1"


def chip():
    return {
        "Q0": {"probe": "M0", "couplers": ["C1", "C2"], "setting": {"LO": 4.35e9},
               "channel": {"I": "AWG1.CH1", "Q": None, "DDS": None, "Z": "AWG2.CH1"}},
        # an empty DDS output counts as wired
        "Q1": {"probe": "M0", "couplers": ["C2", "C1"], "channel": {"DDS": "", "I": "AWG1.CH3", "Z": "AWG2.CH2"}},
        "Q2": {"probe": "M1", "couplers": ["C3"], "channel": {"I": None, "Q": None}},
        "Q3": {"couplers": ["C9"], "channel": {"I": "AWG1.CH5", "Q": "AWG1.CH6"}, "setting": {"LO": 5e9}},
        "C1": {"channel": {"Z": "AWG3.CH1"}},
        "C2": {"channel": {"Z": "AWG3.CH2"}},
        "C3": {"channel": {"Z": "AWG3.CH3"}},
        "M0": {"adcsr": 1e9, "setting": {"LO": 6.75852e9, "TRIGD": 5e-07},
               "channel": {"ADC": "AD3.CH1", "LO": "PSG128.CH1", "TRIG": "AWG142.CH3.Marker1", "I": "AWG142.CH3",
                           "Q": "AWG142.CH4", "DDS": None}},
        "M1": {"channel": {"ADC": "AD3.CH2", "TRIG": ""}},
        "gate": {
            "R": {"__order_senstive__": False, "Q0": {"type": "default", "params": {"amp": 0.5}}},
            "CZ": {"Q1_Q0": {"params": {"a": 1}}},
            "iSWAP": {"__order_senstive__": False, "Q0_Q1": 0, "Q1_Q0": {"params": {"b": 2}}},
            "Txt": {"__order_senstive__": "false", "Q1_Q0": {"params": {}}},
            "CCZ": {"__order_senstive__": False, "Q2_Q0_Q1": {"params": {"c": 3}}},
            "X": {"": {"params": {"x": 1}}},
            "Both": {"__order_senstive__": False, "Q0_Q1": {"params": {"o": 1}}, "Q1_Q0": {"params": {"o": 2}}},
            "Typed": {"Q0": {"default_type": "cosh", "params": {"p": 1}, "cosh": {"c": 1}}},
            "Ghost": {"Q0": {"default_type": "missing", "params": {"p": 2}}},
            "NoParams": {"Q0": {"type": "default"}},
            "Six": {"__order_senstive__": True, "Q0_Q1_Q2_Q3_Q4_Q5": {"params": {"six": 6}}},
            "Old": {"Q0": {"params": {}, "qubits": ["stale"]}},
        },
    }


def make(mod, kind, tree=None):
    tree = chip() if tree is None else tree
    if kind == "server":
        return mod.OrbelConfig(server=Connection(tree))
    return mod.OrbelLocalConfig(tree)


KINDS = ["server", "local"]


# ---- module surface ---------------------------------------------------------------------------

def test_module_namespace_and_class_members(mod):
    names = [n for n in vars(mod) if not n.startswith("__")]
    records = ["ABCCompileConfigMixin", "ADChannel", "AWGChannel", "ConfigProxy", "GateConfig", "MultADChannel",
               "MultAWGChannel"] + (["_flattenDictIter"] if family(mod) == "k" else []) + ["_foldDict", "_query",
                                                                                          "_update"]
    assert names == ["copy", "functools", "warnings", "permutations", *records, "DictDriver", "_NO_DEFAULT",
                     "_getSharedCoupler", "_makeAWGChannelInfo", "CompileConfigMixin", "OrbelConfig",
                     "OrbelLocalConfig"]
    assert type(mod._NO_DEFAULT) is object
    assert mod.CompileConfigMixin.__bases__ == (mod.ABCCompileConfigMixin,)
    assert mod.OrbelConfig.__bases__ == mod.OrbelLocalConfig.__bases__ == (mod.ConfigProxy, mod.CompileConfigMixin)

    def members(cls):
        return [n for n in vars(cls) if not n.startswith("__") or n == "__init__"
                if not n.startswith("_abc")]

    assert members(mod.CompileConfigMixin) == ["_get_raw_AWG_channel", "_map_repetitive_channel", "_getAWGChannel",
                                               "_getADChannel", "_getGateConfig", "_getAllQubitLabels"]
    new = ["newGate", "newQubit", "newCoupler", "newReadout"] if family(mod) == "tavix" else []
    assert members(mod.OrbelConfig) == [
        "__init__", "connect", "set_server", "conn", "init_namespace", *new, "getQubit", "getCoupler", "getReadout",
        "getReadoutLine", "getGate", "getChannel", "clear_buffer", "commit", "rollback", "query", "get", "keys",
        "_cache_result", "update", "update_all", "checkpoint", "export", "load"]
    assert members(mod.OrbelLocalConfig) == [
        "__init__", "reset", "query", "get", "keys", "update", "getQubit", "getCoupler", "getReadout",
        "getReadoutLine", "getGate", "clear_buffer", "export", "_getGateConfig"]
    for cls in (mod.CompileConfigMixin, mod.OrbelConfig, mod.OrbelLocalConfig):
        assert cls.__doc__ is None and cls.__module__ == mod.__name__ and cls.__qualname__ == cls.__name__
        for name, value in vars(cls).items():
            fn = value.fget if isinstance(value, property) else value
            if callable(fn) and not name.startswith("_abc"):
                assert (fn.__qualname__, fn.__module__) == (f"{cls.__name__}.{name}", mod.__name__)
    assert mod._getSharedCoupler.__qualname__ == "_getSharedCoupler"


def signature_table(cls):
    out = {}
    for name, value in vars(cls).items():
        if isinstance(value, property):
            out[name] = ("property", str(inspect.signature(value.fget)), value.__doc__)
        elif callable(value):
            out[name] = (str(inspect.signature(value)), value.__doc__)
    return out


def test_signatures_defaults_annotations_and_docstrings(mod):
    server = signature_table(mod.OrbelConfig)
    expected = {
        "__init__": ("(self, host='127.0.0.1', port=2088, server=None)", None),
        "connect": ("(self)", "Connect to the orbel server."),
        "set_server": ("(self, server)", None),
        "conn": ("property", "(self)", "Return the connection to the orbel server."),
        "init_namespace": ("(self)", None),
        "getQubit": ("(self, q)", "Get a qubit."),
        "getCoupler": ("(self, c)", "Get a coupler."),
        "getReadout": ("(self, r)", "Get a readout line."),
        "getReadoutLine": ("(self, r)", "Get a readout line. (deprecated)"),
        "getGate": ("(self, name, *qubits)", "Get a gate."),
        "getChannel": ("(self, name)", None),
        "clear_buffer": ("(self)", "Clear the cache."),
        "commit": ("(self)", None),
        "rollback": ("(self)", None),
        "query": ("(self, q)", "Query the orbel server."),
        "get": ("(self, key, default=<object object at {}>)".format(hex(id(mod._NO_DEFAULT))), None),
        "keys": ("(self, pattern='*')", "Get keys."),
        "_cache_result": ("(self, q, ret, record_history=False)", "Cache the result."),
        "update": ("(self, q, v, cache=False)", "Update config."),
        "update_all": ("(self, data, cache=False)", "Update all config."),
        "checkpoint": ("(self)", "Checkpoint."),
        "export": ("(self)", "Export."),
        "load": ("(self, data)", "Load."),
    }
    if family(mod) == "tavix":
        expected.update({
            "newGate": ("(self, name, *qubits)", "Create a new gate."),
            "newQubit": ("(self, q)", "Create a new qubit."),
            "newCoupler": ("(self, c)", "Create a new coupler."),
            "newReadout": ("(self, r)", "Create a new readout."),
        })
    assert server == expected
    assert mod.OrbelConfig.get.__defaults__[0] is mod._NO_DEFAULT
    assert mod.OrbelLocalConfig.get.__defaults__[0] is mod._NO_DEFAULT

    local = signature_table(mod.OrbelLocalConfig)
    assert local["__init__"] == ("(self, data) -> None", None)
    assert local["_getGateConfig"] == ("(self, name, *qubits, type=None) -> radeva.config.GateConfig", None)
    assert local["getQubit"] == ("(self, name)", None)

    mixin = signature_table(mod.CompileConfigMixin)
    assert mixin == {
        "_get_raw_AWG_channel": ("(self, channel: str)", None),
        "_map_repetitive_channel": ("(self, channel: str)", None),
        "_getAWGChannel": ("(self, name, *qubits) -> radeva.config.AWGChannel | radeva.config.MultAWGChannel", None),
        "_getADChannel": ("(self, qubit) -> radeva.config.ADChannel | radeva.config.MultADChannel", None),
        "_getGateConfig": ("(self, name, *qubits, type=None) -> radeva.config.GateConfig", None),
        "_getAllQubitLabels": ("(self) -> list[str]", None),
    }
    assert mod._getSharedCoupler.__annotations__ == {"qubitsDict": list[dict], "return": set[str]}
    assert mod._makeAWGChannelInfo.__annotations__ == {"section": str, "cfgDict": dict, "name": str,
                                                       "return": str | dict}
    with pytest.raises(AttributeError):
        make(mod, "server").conn = None


def test_every_module_owns_its_classes_sentinel_and_cache():
    mods = [load(n) for n in NAMES]
    for attr in ("CompileConfigMixin", "OrbelConfig", "OrbelLocalConfig", "_NO_DEFAULT"):
        assert len({id(getattr(m, attr)) for m in mods}) == 5
    configs = [m.OrbelLocalConfig(chip()) for m in mods]
    answers = [c._getGateConfig("R", "Q0") for c in configs]
    configs[0].reset(chip())
    for c, a in zip(configs[1:], answers[1:]):
        assert c._getGateConfig("R", "Q0") is a
    assert configs[0]._getGateConfig("R", "Q0") is not answers[0]
    # another module's sentinel is just a default like any other
    with pytest.raises(KeyError):
        configs[0].get("nothing.here")
    assert configs[0].get("nothing.here", mods[1]._NO_DEFAULT) is mods[1]._NO_DEFAULT


# ---- channel records --------------------------------------------------------------------------

CHANNELS = [
    ("RF", ("Q0",), MultAWGChannel(lo_freq=4.35e9, I=AWGChannel("Q0.waveform.RF.I", -1))),
    ("RF", ("Q1",), AWGChannel("Q1.waveform.DDS", -1)),
    ("RF", ("Q2",), MultAWGChannel(lo_freq=0)),
    ("RF", ("Q3",), MultAWGChannel(lo_freq=5e9, I=AWGChannel("Q3.waveform.RF.I", -1),
                                   Q=AWGChannel("Q3.waveform.RF.Q", -1))),
    ("Z", ("Q0", "Q1"), AWGChannel("Q0.waveform.Z", -1)),
    ("AD.trigger", ("Q0",), AWGChannel("Q0.waveform.TRIG", -1)),
    ("readoutLine.RF", ("Q0",), MultAWGChannel(lo_freq=6.75852e9, I=AWGChannel("M0.waveform.RF.I", -1),
                                               Q=AWGChannel("M0.waveform.RF.Q", -1))),
    ("readoutLine.AD.trigger", ("Q1",), AWGChannel("M0.waveform.TRIG", -1)),
    # the first shared coupler in the first qubit's own order
    ("coupler.Z", ("Q0", "Q1"), AWGChannel("C1.waveform.Z", -1)),
    ("coupler.Z", ("Q1", "Q0"), AWGChannel("C2.waveform.Z", -1)),
    ("coupler.Z", ("Q2",), AWGChannel("C3.waveform.Z", -1)),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, qubits, expected", CHANNELS)
def test_channel_records(mod, kind, name, qubits, expected):
    assert make(mod, kind)._getAWGChannel(name, *qubits) == expected


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, qubits, error", [
    ("coupler.Z", ("Q0", "Q2"), KeyError),
    ("coupler.Z", (), KeyError),
    ("Z", (), IndexError),
    ("readoutLine.RF", (), IndexError),
    ("readoutLine.RF", ("Q3",), KeyError),
    ("Z", ("Q9",), AttributeError),
])
def test_channel_errors(mod, kind, name, qubits, error):
    with pytest.raises(error):
        make(mod, kind)._getAWGChannel(name, *qubits)


def test_channel_helpers(mod):
    assert mod._getSharedCoupler([]) == set()
    assert mod._getSharedCoupler([{"couplers": ["C1", "C2"]}, {"couplers": ["C2", "C3"]}, {}]) == set()
    assert mod._getSharedCoupler([{"couplers": ["C1", "C2"]}, {"couplers": ["C2", "C3"]}]) == {"C2"}
    assert mod._makeAWGChannelInfo("Q0", {}, "AD.trigger") == "Q0.waveform.TRIG"
    assert mod._makeAWGChannelInfo("Q0", {}, "RF") == {"lofreq": 0}
    assert mod._makeAWGChannelInfo("Q0", {"channel": {"Q": "x"}, "setting": {"LO": 1}}, "RF") == {
        "Q": "Q0.waveform.RF.Q", "lofreq": 1}
    assert mod._makeAWGChannelInfo("C2", {}, "JPA.PUMP") == "C2.waveform.JPA.PUMP"
    cfg = make(mod, "local")
    assert cfg._get_raw_AWG_channel("Q0.waveform.RF.I") == "AWG1.CH1"
    assert cfg._get_raw_AWG_channel("M0.waveform.TRIG") == "AWG142.CH3.Marker1"
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected at least 2, got 1\)"):
        cfg._get_raw_AWG_channel("Q0")
    assert cfg._getAllQubitLabels() == ["Q0", "Q1", "Q2", "Q3"]


def splitting(answer):
    """A str subclass whose `split` answers `answer` (called anew each time when it is callable)."""
    return type("Key", (str,), {"split": lambda self, *args: answer() if callable(answer) else answer})


@pytest.mark.parametrize("answer, expected", [
    (("Q0", "waveform", "RF", "I"), "AWG1.CH1"),
    (lambda: iter(["M0", "TRIG"]), "AWG142.CH3.Marker1"),
    (("Q0",), ValueError("not enough values to unpack")),
    ([], ValueError("not enough values to unpack")),
    (5, TypeError("cannot unpack non-iterable int object")),
])
@pytest.mark.parametrize("kind", KINDS)
def test_waveform_keys_of_str_subclasses(mod, kind, answer, expected):
    key = splitting(answer)("Q0.waveform.RF.I")
    for method in ("_get_raw_AWG_channel", "_map_repetitive_channel"):
        cfg = make(mod, kind)
        if isinstance(expected, Exception):
            with pytest.raises(type(expected), match=str(expected)):
                getattr(cfg, method)(key)
            assert getattr(cfg, "dev_channels", {}) == {}
        elif method == "_get_raw_AWG_channel":
            assert cfg._get_raw_AWG_channel(key) == expected
        else:
            assert cfg._map_repetitive_channel(key) is key and cfg.dev_channels == {expected: key}


@pytest.mark.parametrize("kind", KINDS)
def test_acquisition_records(mod, kind):
    cfg = make(mod, kind)
    assert cfg._getADChannel("Q0") == MultADChannel(
        IQ=ADChannel("AD3.CH1", 1e9, "M0.waveform.TRIG", 5e-07, 8e-09, (("triggerDelayAddress", ""),)),
        LO="PSG128.CH1",
        DA=MultAWGChannel(lo_freq=6.75852e9, I=AWGChannel("M0.waveform.RF.I", -1),
                          Q=AWGChannel("M0.waveform.RF.Q", -1)),
        lo_freq=6.75852e9)
    # a readout line with nothing but its acquisition channel and an empty trigger output
    assert cfg._getADChannel("Q2") == MultADChannel(
        IQ=ADChannel("AD3.CH2", 0, "", 0, 8e-09, (("triggerDelayAddress", ""),)), LO=None,
        DA=MultAWGChannel(lo_freq=0), lo_freq=0)
    with pytest.raises(KeyError):
        cfg._getADChannel("Q3")


@pytest.mark.parametrize("kind", KINDS)
def test_slots_on_one_output_share_the_first_key(mod, kind):
    tree = chip()
    tree["C1"]["channel"]["Z"] = "AWG2.CH1"  # Q0's flux output
    cfg = make(mod, kind, tree)
    assert cfg._getAWGChannel("Z", "Q0").name == "Q0.waveform.Z"
    assert cfg._getAWGChannel("coupler.Z", "Q0", "Q1").name == "Q0.waveform.Z"
    # unwired outputs (absent, None or empty) pair nothing: every such slot keeps its own key
    assert cfg._getAWGChannel("Z", "Q2").name == "Q2.waveform.Z"
    assert cfg._getAWGChannel("Z", "Q3").name == "Q3.waveform.Z"
    assert cfg._getAWGChannel("AD.trigger", "Q0").name == "Q0.waveform.TRIG"
    assert cfg.dev_channels == {"AWG2.CH1": "Q0.waveform.Z"}
    # the pairing outlives a rewiring of the tree
    cfg.update("C2.channel.Z", "AWG2.CH1")
    assert cfg._getAWGChannel("coupler.Z", "Q1", "Q0").name == "Q0.waveform.Z"


def test_reset_forgets_the_pairings_of_the_old_tree(mod):
    cfg = make(mod, "local")
    assert cfg._getAWGChannel("Z", "Q0").name == "Q0.waveform.Z"
    tree = chip()
    tree["Q1"]["channel"]["Z"] = "AWG2.CH1"
    cfg.reset(tree)
    assert cfg.dev_channels == {}
    assert cfg._getAWGChannel("Z", "Q1").name == "Q1.waveform.Z"


# ---- gate records -----------------------------------------------------------------------------

GATES = [
    # name, qubits, qubits of the answer (or None: not calibrated), family-specific
    ("R", ("Q0",), ("Q0",)),
    ("R", ("Q5",), None),
    ("CZ", ("Q0", "Q1"), None),
    ("CZ", ("Q1", "Q0"), ("Q1", "Q0")),
    ("iSWAP", ("Q0", "Q1"), ("Q1", "Q0")),
    ("Txt", ("Q0", "Q1"), None),
    ("CCZ", ("Q0", "Q1", "Q2"), ("Q2", "Q0", "Q1")),
    ("X", (), ()),
    ("Both", ("Q1", "Q0"), ("Q1", "Q0")),
    ("Old", ("Q0",), ("Q0",)),
    ("Six", ("Q0", "Q1", "Q2", "Q3", "Q4", "Q5"), ("Q0", "Q1", "Q2", "Q3", "Q4", "Q5")),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, qubits, found", GATES)
def test_gate_lookup(mod, kind, name, qubits, found):
    cfg = make(mod, kind)
    if found is None:
        with pytest.raises(Exception, match=r"^gate {} of {} not calibrated\.$".format(name, repr(qubits)
                                                                                    .replace("(", r"\(")
                                                                                    .replace(")", r"\)"))) as info:
            cfg.getGate(name, *qubits)
        assert type(info.value) is Exception
        return
    record = cfg.getGate(name, *qubits)
    assert record["qubits"] == found
    stored = cfg.query("gate.{}.{}".format(name, "_".join(found)))
    assert {k: v for k, v in record.items() if k != "qubits"} == {k: v for k, v in stored.items() if k != "qubits"}
    # the answer is a copy: the tree keeps its record as it was
    assert stored.get("qubits") == (["stale"] if name == "Old" else None)


def test_gate_lookup_reads(mod):
    cfg = make(mod, "server")
    conn = cfg._conn
    cfg.getGate("R", "Q0")
    cfg.getGate("CCZ", "Q0", "Q1", "Q2")
    cfg.getGate("Six", "Q0", "Q1", "Q2", "Q3", "Q4", "Q5")
    reads = [c[1] for c in conn.calls]
    flag = ["gate.R.__order_senstive__"] if family(mod) == "tavix" else []
    six_flag = ["gate.Six.__order_senstive__"] if family(mod) == "tavix" else []
    assert reads == [*flag, "gate.R.Q0",
                     "gate.CCZ.__order_senstive__", "gate.CCZ.Q0_Q1_Q2", "gate.CCZ.Q0_Q2_Q1", "gate.CCZ.Q1_Q0_Q2",
                     "gate.CCZ.Q1_Q2_Q0", "gate.CCZ.Q2_Q0_Q1",
                     *six_flag, "gate.Six.Q0_Q1_Q2_Q3_Q4_Q5"]


@pytest.mark.parametrize("kind", KINDS)
def test_timing_instructions(mod, kind):
    cfg = make(mod, kind)
    cases = [("Barrier", ("Q0",), "Q0"), ("Delay", (), []), ("Pulse", ("Q0", "Q1"), ["Q0", "Q1"]),
             ("setBias", ("Q1",), "Q1")]
    for name, qubits, answer_qubits in cases:
        if family(mod) == "k":
            assert cfg.getGate(name, *qubits) == {"qubits": answer_qubits, "params": {}}
            assert cfg._getGateConfig(name, *qubits) == GateConfig(name, answer_qubits, "default", {})
        else:
            with pytest.raises(Exception, match="not calibrated"):
                cfg.getGate(name, *qubits)


def test_lookup_errors(mod):
    cfg = make(mod, "local")
    # a label that is not text: on the exact key the join error itself
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        cfg.getGate("CZ", "Q0", 7)
    # in the search it ends the search; the error is kept as the cause
    with pytest.raises(Exception, match=r"gate R of \('Q0', 7\) not calibrated\.") as info:
        cfg.getGate("R", "Q0", 7)
    assert isinstance(info.value.__cause__, TypeError)


@pytest.mark.parametrize("lost", [ConnectionError("server gone"), TimeoutError("no answer"), OSError(5, "I/O error")])
def test_server_errors_reach_the_caller(mod, lost):
    cfg = mod.OrbelConfig(server=Connection(chip(), fail={"gate.CZ.Q1_Q0": lost, "gate.CCZ.Q0_Q2_Q1": lost}))
    with pytest.raises(type(lost)) as info:
        cfg._getGateConfig("CZ", "Q1", "Q0")
    assert info.value is lost
    with pytest.raises(Exception, match="not calibrated") as info:
        cfg.getGate("CCZ", "Q0", "Q1", "Q2")
    assert info.value.__cause__ is lost
    tried = [c[1] for c in cfg._conn.calls if c[1].startswith("gate.CCZ.Q")]
    assert tried == ["gate.CCZ.Q0_Q1_Q2", "gate.CCZ.Q0_Q2_Q1"]
    # a search cut short by the server still stops the compile, with the server's error as the cause
    with pytest.raises(Exception, match="not calibrated") as info:
        cfg._getGateConfig("CCZ", "Q0", "Q1", "Q2")
    assert info.value.__cause__ is lost


class Marker:
    pass


@pytest.mark.parametrize("error, reaches_caller", [(ConnectionError, True), (ValueError, False)])
def test_the_error_behind_a_cut_short_lookup_is_freed(mod, error, reaches_caller):
    refs = []

    def query(key):
        if key == "gate.CCZ.Q0_Q2_Q1":
            marker = Marker()  # held by this frame, and so by the error's traceback
            refs.append(weakref.ref(marker))
            raise error("cut short")
        return False if key.endswith("__order_senstive__") else None

    cfg = mod.OrbelConfig(server=Connection(chip()))
    cfg._conn.query = query
    for _ in range(3):
        try:
            answer = cfg._getGateConfig("CCZ", "Q0", "Q1", "Q2")
        except Exception as e:
            assert reaches_caller and type(e.__cause__) is error
        else:
            assert not reaches_caller and answer == GateConfig("CCZ", ("Q0", "Q1", "Q2"), "default", {})
    gc.collect()
    assert len(refs) == 3 and [r() for r in refs] == [None, None, None]


class KeyErrorConnection(Connection):
    """A server that answers a missing key with a KeyError instead of None."""

    def query(self, key, keyword=None):
        answer = super().query(key, keyword)
        if answer is None:
            raise KeyError(key)
        return answer


class OddRecords:
    """getGate answers chosen per gate name, for the records a derived class might hand back."""

    answers = {
        "List": ["not", "a", "record"],
        "Nothing": None,
        "NoQubits": {"params": {"a": 1}},
        "Unhashable": {"qubits": ("Q0",), "default_type": ["x"], "params": {"a": 1}},
        "Mapping": type("Rec", (dict,), {"__getitem__": lambda self, key: {"qubits": ("Q9",), "params": {"m": 1}}[key],
                                         "__contains__": lambda self, key: key in ("qubits", "params")})(),
    }

    def getGate(self, name, *qubits):
        answer = self.answers[name]
        if isinstance(answer, BaseException):
            raise answer
        return answer


FALLBACKS = [
    # kind, name, qubits, qubits of the fallback
    ("both", "CZ", ("Q0", "Q1"), ("Q0", "Q1")),                   # not calibrated
    ("both", "Nope", (), ()),
    ("both", "NoParams", ("Q0",), ("Q0",)),                      # record without params: its qubits kept
    ("both", "CZ", ("Q1", 7), ("Q1", 7)),                        # a label that is not text, exact key
    ("both", "R", ("Q0", 7), ("Q0", 7)),                         # ... and in the search
    ("server", "R", ("Q0",), ("Q0",), {"type": ["unhashable"]}),  # an odd type name (the cache needs a key)
    ("keyerror", "CZ", ("Q0", "Q1"), ("Q0", "Q1")),              # the server raises KeyError for a missing key
    ("keyerror", "CCZ", ("Q1", "Q0", "Q2"), ("Q1", "Q0", "Q2")),
    ("odd", "List", ("Q0",), ("Q0",)),                           # getGate answers something not a dict
    ("odd", "Nothing", ("Q0", "Q1"), ("Q0", "Q1")),
    ("odd", "NoQubits", ("Q0",), ("Q0",)),
    ("odd", "Unhashable", ("Q0",), ("Q0",)),
]


@pytest.mark.parametrize("case", FALLBACKS)
def test_gates_without_a_usable_record_fall_back_quietly(mod, case):
    where, name, qubits, expected_qubits, kw = (*case, {}) if len(case) == 4 else case
    if where == "keyerror":
        configs = [mod.OrbelConfig(server=KeyErrorConnection(chip()))]
    elif where == "server":
        configs = [make(mod, "server")]
    elif where == "odd":
        configs = [type("Odd", (OddRecords, cls), {})(**init) for cls, init in
                   [(mod.OrbelConfig, {"server": Connection(chip())}), (mod.OrbelLocalConfig, {"data": chip()})]]
    else:
        configs = [make(mod, kind) for kind in KINDS]
    for cfg in configs:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            answer = cfg._getGateConfig(name, *qubits, **kw)
        assert answer == GateConfig(name, expected_qubits, "default", {})
        assert type(answer.qubits) is type(expected_qubits)


def test_gate_configuration_of_a_derived_record(mod):
    class Derived(OddRecords, mod.OrbelLocalConfig):
        pass

    # a dict subclass is read through its own item access
    assert Derived(chip())._getGateConfig("Mapping", "Q0") == GateConfig("Mapping", ("Q9",), "default", {"m": 1})


class ReadOnlyRecord(collections.abc.Mapping):
    """A mapping of its own, read only through __getitem__, __iter__ and __len__."""

    def __init__(self, record):
        self._record = record

    def __getitem__(self, key):
        return self._record[key]

    def __iter__(self):
        return iter(self._record)

    def __len__(self):
        return len(self._record)


class LooksLikeARecord:
    """Item access and membership, but no mapping."""

    def __init__(self, record):
        self._record = record

    def __getitem__(self, key):
        return self._record[key]

    def __contains__(self, key):
        return key in self._record

    def get(self, key, default=None):
        return self._record.get(key, default)


class AliasDict(LooksLikeARecord, dict):
    """A dict subclass that holds nothing itself: every read goes through its own methods."""


RECORD_TYPES = [
    # how getGate's answer is wrapped, whether it is read as the record
    (dict, True),
    (type("PlainSub", (dict,), {}), True),
    (AliasDict, True),
    (collections.UserDict, True),
    (types.MappingProxyType, True),
    (ReadOnlyRecord, True),
    (LooksLikeARecord, False),
    (lambda record: list(record.items()), False),
]


@pytest.mark.parametrize("wrap, read", RECORD_TYPES)
@pytest.mark.parametrize("kind", KINDS)
def test_gate_records_of_any_mapping_type_are_read(mod, kind, wrap, read):
    drag, plain = {"amp": 0.3, "beta": 0.7}, {"amp": 0.1}
    records = {
        "R": {"qubits": ("Q0",), "default_type": "drag", "drag": drag, "params": plain},
        "X": {"qubits": ["Q1"], "params": plain},
    }

    class Wrapped(type(make(mod, kind))):
        def getGate(self, name, *qubits):
            return wrap(records[name])

    cfg = Wrapped(server=Connection(chip())) if kind == "server" else Wrapped(chip())
    got = [cfg._getGateConfig("R", "Q5"), cfg._getGateConfig("R", "Q5", type="raw"),
           cfg._getGateConfig("R", "Q5", type="params"), cfg._getGateConfig("X", "Q5")]
    if read:
        assert got == [GateConfig("R", ("Q0",), "drag", drag), GateConfig("R", ("Q0",), "raw", plain),
                       GateConfig("R", ("Q0",), "params", plain), GateConfig("X", ["Q1"], "default", plain)]
        # the record's own parameter dict, as a plain dict record hands it out
        assert got[0].params is drag and got[1].params is plain
    else:
        assert got == [GateConfig("R", ("Q5",), "default", {}), GateConfig("R", ("Q5",), "default", {}),
                       GateConfig("R", ("Q5",), "default", {}), GateConfig("X", ("Q5",), "default", {})]


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_are_not_swallowed(mod, error):
    class Interrupted(OddRecords, mod.OrbelConfig):
        answers = {"R": error}

    with pytest.raises(type(error)):
        Interrupted(server=Connection(chip()))._getGateConfig("R", "Q0")


# ---- the snapshot's gate cache ----------------------------------------------------------------

class CountingDriver(DictDriver):
    def __init__(self, dct):
        super().__init__(dct)
        self.reads = []

    def query(self, key):
        self.reads.append(key)
        return super().query(key)


def test_gate_cache(mod):
    a, b = mod.OrbelLocalConfig({}), mod.OrbelLocalConfig(chip())
    driver = CountingDriver(chip())
    a.reset(driver)
    first = a._getGateConfig("R", "Q0")
    assert a._getGateConfig("R", "Q0") is first
    assert driver.reads.count("gate.R.Q0") == 1
    # passing type explicitly is a call of its own
    assert a._getGateConfig("R", "Q0", type=None) is not first
    # an update does not reach cached answers; a reset on any instance drops them all
    b_answer = b._getGateConfig("R", "Q0")
    missing = a._getGateConfig("New", "Q0")
    a.update("gate.New.Q0", {"params": {"n": 1}})
    a.update("gate.R.Q0.params.amp", 0.9)
    assert a._getGateConfig("New", "Q0") is missing
    assert a._getGateConfig("R", "Q0") is first
    b.reset(chip())
    assert a._getGateConfig("New", "Q0") == GateConfig("New", ("Q0",), "default", {"n": 1})
    assert b._getGateConfig("R", "Q0") is not b_answer
    # the cache belongs to the class, not the instance
    assert a._getGateConfig.cache_info() == b._getGateConfig.cache_info()


def test_gate_cache_evicts_the_least_recently_used(mod):
    cfg = mod.OrbelLocalConfig(chip())
    cfg.reset(chip())
    assert cfg._getGateConfig.cache_info().maxsize == 1024
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        oldest = cfg._getGateConfig("G", "Q0")
        kept = cfg._getGateConfig("G", "Q1")
        for n in range(2, 1024):
            cfg._getGateConfig("G", f"Q{n}")
        assert cfg._getGateConfig("G", "Q1") is kept  # now the most recently used
        cfg._getGateConfig("G", "Q-new")
        assert cfg._getGateConfig("G", "Q1") is kept
        assert cfg._getGateConfig("G", "Q0") is not oldest
    cfg.reset(chip())


def test_cached_entries_keep_their_object_until_reset(mod):
    cfg = mod.OrbelLocalConfig(chip())
    cfg._getGateConfig("R", "Q0")
    ref = weakref.ref(cfg)
    del cfg
    gc.collect()
    assert ref() is not None
    ref().reset(chip())
    gc.collect()
    assert ref() is None


# ---- the server configuration -----------------------------------------------------------------

def test_construction_and_connection(mod, monkeypatch):
    import orbel

    made = []
    monkeypatch.setattr(orbel, "connect", lambda *a, **k: made.append((a, k)) or "connection")
    cfg = mod.OrbelConfig()
    assert made == [(("OrbelServer",), {"host": "127.0.0.1", "port": 2088})]
    assert (cfg.host, cfg.port, cfg._cache, cfg._history, cfg._cached_keys, cfg._conn) == (
        "127.0.0.1", 2088, {}, {}, set(), "connection")
    made.clear()
    assert mod.OrbelConfig(host=None)._conn is None and made == []
    with pytest.raises(AttributeError):
        mod.OrbelConfig(host=None).query("Q0")
    given = Connection()
    cfg = mod.OrbelConfig(host="lab", port=1, server=given)
    assert made == [] and cfg._conn is given and (cfg.host, cfg.port) == ("lab", 1)
    with pytest.warns(DeprecationWarning, match="OrbelConfig.conn is deprecated") as record:
        assert cfg.conn is given
        assert cfg.conn is given
    assert len(record) == 2 and record[0].filename == __file__


def test_reads(mod):
    cfg = make(mod, "server")
    assert cfg.getQubit("Q0")["probe"] == "M0" and cfg.getCoupler("C9") is None
    with pytest.warns(DeprecationWarning, match="`getReadoutLine` is no longer used") as record:
        assert cfg.getReadoutLine("M0") == cfg.getReadout("M0")
    assert record[0].filename == __file__
    one, two = cfg.getChannel("RF"), cfg.getChannel("RF")
    assert one == {} and one is not two
    assert cfg.commit() is None and cfg.rollback() is None and cfg._cache_result("q", 1) is None
    cfg.clear_buffer()
    assert (cfg._cache, cfg._history, cfg._cached_keys) == ({}, {}, set())
    assert cfg.checkpoint() == "cp-1" and cfg.export() == chip()
    # the buffer layer, for a derived class that fills it: a buffered key is answered without the
    # server, buffered entries below a key are laid over the server's answer
    cfg._cache["Q0.probe"] = "M5"
    cfg._cache["Q0.setting.LO"] = 1.0
    cfg._cached_keys.add("Q0")
    cfg._conn.calls.clear()
    assert cfg.query("Q0.probe") == "M5" and cfg._conn.calls == []
    assert cfg.getQubit("Q0")["setting"] == {"LO": 1.0} and cfg.getQubit("Q0")["probe"] == "M5"
    assert cfg.getQubit("Q1")["probe"] == "M0"
    cfg.clear_buffer()
    cfg._conn.fail["broken"] = KeyError("broken")
    cfg._conn.fail["down"] = ConnectionError("down")
    assert cfg.get("broken", None) is None and cfg.get("nothing", 5) is None
    with pytest.raises(KeyError):
        cfg.get("broken")
    with pytest.raises(ConnectionError):
        cfg.get("down", 5)


@pytest.mark.parametrize("pattern, sent", [
    ("*", (".", "*")), (".*", (".", "*")), ("Q*", (".", "Q")), ("Q0.*", ("Q0", "*")), ("Q0.set*", ("Q0", "set")),
    ("Q1.setting", ("Q1", "*")), ("gate.CZ.Q1*", ("gate.CZ", "Q1")), ("gate.CZ.Q1**", ("gate.CZ", "Q1*")),
])
def test_key_listing(mod, pattern, sent):
    cfg = make(mod, "server")
    assert cfg.keys(pattern) == ["listing", *sent]
    assert cfg._conn.calls == [("query", *sent)]


def test_key_listing_of_an_empty_last_part(mod):
    cfg = make(mod, "server")
    for pattern in ("", "gate."):
        with pytest.raises(IndexError):
            cfg.keys(pattern)
    assert cfg._conn.calls == []
    assert cfg.keys() == ["listing", ".", "*"]


@pytest.mark.parametrize("answer, outcome", [
    (("Q0", "set*"), ("Q0", "set")),
    (lambda: iter(["gate", "CZ", "Q1*"]), ("gate.CZ", "Q1")),
    ([], IndexError),
    (5, TypeError),
])
def test_key_listing_of_str_subclasses(mod, answer, outcome):
    cfg = make(mod, "server")
    pattern = splitting(answer)("Q0.set*")
    if isinstance(outcome, tuple):
        assert cfg.keys(pattern) == ["listing", *outcome]
    else:
        with pytest.raises(outcome):
            cfg.keys(pattern)
        assert cfg._conn.calls == []


def test_writes_are_never_dropped(mod):
    cfg = make(mod, "server")
    cfg.update("Q0.setting.LO", 4.4e9, cache=True)
    assert cfg.query("Q0.setting.LO") == 4.4e9
    pairs = [("a", 1), ("b", 2)]
    cfg.update_all(pairs)
    cfg.update_all((p for p in [("c", 3)]), cache=True)
    assert [c for c in cfg._conn.calls if c[0] in ("update", "batchup")] == [
        ("update", "Q0.setting.LO", 4.4e9), ("batchup", pairs), ("batchup", [("c", 3)])]
    assert [c for c in cfg._conn.calls if c[0] == "batchup"][0][1] is pairs
    cfg._conn.calls.clear()
    for bad, error in [([("a", 1, 2)], "too many values to unpack"), ([("a",)], "not enough values to unpack"),
                       ([("a", 1), 5], "cannot unpack non-iterable int object")]:
        with pytest.raises((ValueError, TypeError), match=error):
            cfg.update_all(bad)
    assert cfg._conn.calls == []


class Items(collections.abc.Mapping):
    """A mapping whose `items()` answers the given pairs as they are."""

    def __init__(self, pairs):
        self.pairs = pairs

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return len(self.pairs)

    def items(self):
        return self.pairs


def test_load_checks_first_and_restores_on_failure(mod):
    cfg = make(mod, "server")
    before = copy.deepcopy(cfg._conn.tree)
    for bad, error in [([("Q0", {})], TypeError), ({"": {}}, ValueError), ({"a.b": {}}, ValueError),
                       ({"Q*": {}}, ValueError), ({1: {}}, TypeError)]:
        with pytest.raises(error):
            cfg.load(bad)
    assert cfg._conn.calls == []
    cfg._conn.fail["bad"] = RuntimeError("disk full")
    with pytest.raises(RuntimeError, match="disk full"):
        cfg.load({"Q7": {"probe": "M0"}, "bad": {}, "Q8": {}})
    assert cfg._conn.tree == before
    cfg.load({"Q7": {"probe": "M0"}, "gate": {}})
    assert cfg._conn.tree == {"Q7": {"probe": "M0"}, "gate": {}}


@pytest.mark.parametrize("kind", ["Mapping", "dict"])
@pytest.mark.parametrize("pairs, error", [
    ([("Q7",)], ValueError("not enough values to unpack \\(expected 2, got 1\\)")),
    ([["Q7"]], ValueError("not enough values to unpack \\(expected 2, got 1\\)")),
    ([["Q7", {}], ("Q8", {}, 1)], ValueError("too many values to unpack")),
    ([("Q7", {}), 5], TypeError("cannot unpack non-iterable int object")),
    (5, TypeError("'int' object is not iterable")),
    ([["Q7", {"probe": "M0"}], ("gate", {})], None),
])
def test_load_of_mappings_with_odd_items(mod, odd_items, kind, pairs, error):
    mapping = Items if kind == "Mapping" else odd_items
    cfg = make(mod, "server")
    before = copy.deepcopy(cfg._conn.tree)
    if error is None:
        cfg.load(mapping(pairs))
        assert cfg._conn.tree == {"Q7": {"probe": "M0"}, "gate": {}}
        return
    with pytest.raises(type(error), match=str(error)):
        cfg.load(mapping(pairs))
    assert cfg._conn.calls == [] and cfg._conn.tree == before


@pytest.mark.parametrize("snapshot", [None, [("Q0",)], [["Q0", {}, 1]]])
def test_load_refuses_a_snapshot_it_could_not_put_back(mod, odd_items, snapshot):
    if snapshot and len(snapshot[0]) == 3:
        snapshot = odd_items(snapshot)  # a mapping whose items() answers a 3-item pair
    cfg = make(mod, "server")
    before = copy.deepcopy(cfg._conn.tree)
    cfg._conn.snapshot = lambda: snapshot
    with pytest.raises((TypeError, ValueError, AttributeError)):
        cfg.load({"Q7": {}})
    assert cfg._conn.calls == [] and cfg._conn.tree == before


def test_new_tree(mod):
    cfg = mod.OrbelConfig(server=Connection())
    cfg.init_namespace()
    cfg.init_namespace()
    creates = [c for c in cfg._conn.calls if c[0] == "create"]
    assert [c[1] for c in creates] == ["dev", "etc", "station", "tmp", "apps", "gate", "home"] * 2
    assert creates[1][2] == {"checkpoint_path": "./checkpoint.dat", "data_path": "./data", "driver_paths": []}
    assert creates[2][2] == {"sample": "Test", "triggercmds": []}
    assert creates[1][2]["driver_paths"] is not creates[8][2]["driver_paths"]
    if family(mod) == "k":
        assert not hasattr(cfg, "newQubit")
        return
    cfg._conn.calls.clear()
    cfg.newQubit("Q3")
    cfg.newQubit("Q4")
    cfg.newCoupler("C0")
    cfg.newReadout("M0")
    cfg.newGate("CZ", "Q0", "Q1")
    cfg.newGate("X")
    q3 = cfg.query("Q3")
    assert list(q3) == ["index", "color", "probe", "couplers", "qubit", "setting", "waveform", "channel",
                        "calibration"]
    assert (q3["probe"], q3["setting"]["LO"], q3["channel"]["I"], q3["channel"]["DDS"]) == ("M0", 4.35e9,
                                                                                          "AWG23.CH1", None)
    q3_sent, q4_sent = cfg._conn.calls[0][2], cfg._conn.calls[1][2]
    assert q3_sent == q4_sent and q3_sent["couplers"] is not q4_sent["couplers"]
    c0 = cfg.query("C0")
    assert list(c0) == ["index", "color", "qubits", "setting", "waveform", "channel", "calibration", "qubit"]
    assert c0["channel"]["Z"] == "AWG68.CH2" and type(c0["setting"]["LO"]) is int
    m0 = cfg.query("M0")
    assert list(m0["waveform"]) == ["SR", "LEN", "SW", "TRIG", "RF"] and m0["calibration"]["drange"] == [100, 2000]
    assert cfg._getADChannel("Q3").IQ == ADChannel("AD3.CH1", 1e9, "M0.waveform.TRIG", 5e-07, 8e-09,
                                                   (("triggerDelayAddress", ""),))
    assert cfg._getAWGChannel("RF", "Q3") == MultAWGChannel(lo_freq=4.35e9, I=AWGChannel("Q3.waveform.RF.I", -1))
    assert cfg.query("gate.CZ.Q0_Q1") == {"type": "default", "params": {}}
    assert cfg.query("gate.X") == {"": {"type": "default", "params": {}}}
    cfg._conn.calls.clear()
    for call, args, error in [(cfg.newQubit, ("",), ValueError), (cfg.newQubit, ("Q.1",), ValueError),
                              (cfg.newCoupler, ("C*",), ValueError), (cfg.newReadout, ("M0.x",), ValueError),
                              (cfg.newGate, ("CZ", "Q0", "Q1.x"), ValueError), (cfg.newGate, ("", "Q0"), ValueError),
                              (cfg.newGate, ("CZ", "Q0", 7), TypeError)]:
        with pytest.raises(error):
            call(*args)
    assert cfg._conn.calls == []


@pytest.mark.parametrize("method, args, key", [
    ("newGate", ("\ud800",), "gate.\ud800."),
    ("newGate", ("CZ", "Q\ud800", "Q1"), "gate.CZ.Q\ud800_Q1"),
    ("newQubit", ("\ud800",), "\ud800"),
    ("newReadout", ("M\udfff",), "M\udfff"),
])
@pytest.mark.parametrize("name", sorted(TAVIX_FAMILY))
def test_new_names_need_not_be_encodable(name, method, args, key):
    cfg = load(name).OrbelConfig(server=Connection())
    getattr(cfg, method)(*args)
    assert [c[1] for c in cfg._conn.calls] == [key]


# ---- the snapshot configuration ---------------------------------------------------------------

def test_snapshot(mod):
    data = chip()
    cfg = mod.OrbelLocalConfig(data)
    assert cfg._history is None
    data["Q0"]["probe"] = "M9"
    assert cfg.getQubit("Q0")["probe"] == "M0"
    exported = cfg.export()
    exported["Q0"]["probe"] = "M9"
    assert cfg.query("Q0.probe") == "M0"
    assert cfg.query("nothing.here") is None and cfg.getQubit("Q9") is None
    assert cfg.getReadoutLine("M0") == cfg.getReadout("M0")
    with pytest.raises(KeyError):
        cfg.get("nothing")
    assert cfg.get("nothing", None) is None and cfg.get("Q0.probe") == "M0"
    cfg.update("Q0.setting.LO", 4.4e9, cache=True)
    assert cfg.getQubit("Q0")["setting"]["LO"] == 4.4e9
    assert cfg.clear_buffer() is None
    assert cfg.keys() == list(chip()) and cfg.keys("Q*") == ["Q0", "Q1", "Q2", "Q3"]


@pytest.mark.parametrize("where", ["object", "class"])
def test_snapshot_asks_a_patched_tree_query(mod, monkeypatch, where):
    cfg = mod.OrbelLocalConfig(chip())
    driver = cfg._OrbelLocalConfig__driver
    asked = []

    def query(*args):
        asked.append(args[-1])
        return {"probe": "M9"}

    monkeypatch.setattr(driver if where == "object" else DictDriver, "query", query)
    assert cfg.getQubit("Q0") == {"probe": "M9"} and asked == ["Q0"]
    monkeypatch.undo()
    assert cfg.getQubit("Q0")["probe"] == "M0" and asked == ["Q0"]


def test_snapshot_reset(mod):
    cfg = mod.OrbelLocalConfig({})
    data = chip()
    cfg.reset(data)  # a plain dict is taken like the constructor takes it
    data["Q0"]["probe"] = "M9"
    assert cfg.query("Q0.probe") == "M0"
    driver = DictDriver(chip())
    cfg.reset(driver)  # a tree object is taken as it is
    driver.dct["Q0"]["probe"] = "M7"
    assert cfg.query("Q0.probe") == "M7"
    with pytest.raises(TypeError, match="reset takes a configuration tree"):
        cfg.reset([1, 2])
    assert cfg.query("Q0.probe") == "M7"

    class Tree:
        def __init__(self):
            self.written = []

        def query(self, key):
            raise RuntimeError("broken")

        def update(self, key, value):
            self.written.append((key, value))

    tree = Tree()
    cfg.reset(tree)
    assert cfg.query("Q0") is None
    with pytest.raises(RuntimeError):
        cfg.get("Q0", None)
    cfg.update("a", 1)
    assert tree.written == [("a", 1)]
    with pytest.raises(AttributeError, match="_keys"):
        cfg.keys()
    cfg._keys = ["Q0"]
    assert cfg.keys("anything") == ["Q0"]
    with pytest.raises(AttributeError):
        cfg.export()
    cfg.reset(chip())
