"""The hostile-argument walker: every public callable of every module of the package, called with
arguments a careless or malicious caller might pass.

A call may raise any ordinary Python exception; what it must never do is crash the interpreter,
raise SystemError, raise a RuntimeError of the binding layer, or hang: leave an interrupt (Ctrl+C)
unanswered while it runs on, which the walk judges by CPU time, whatever the machine's load.
Every position of every callable also gets objects whose len() lies (2**31 - 1, sys.maxsize) and
whose iteration never ends, endless iterators written in C (itertools.repeat, itertools.count),
and the largest counts (2**31 - 1, sys.maxsize).  The walk runs in child
processes (a crash takes only the child down), several at once, each over a slice of the modules,
in a throw-away working directory, HOME and measurement-server data folder, with standard input
closed and the network limited to loopback.

Used by tests/test_hostile_args.py; `python tests/test_hostile_args.py [prefix ...]` walks a subset
and prints the findings, `--replay "<reproducer>"` runs one reproducer line in the same set-up.
"""
from __future__ import annotations

import collections.abc
import inspect
import itertools
import json
import os
import pkgutil
import random
import signal
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORKFLOWS = ROOT / "standins" / "workflows"
SEED = 20261212

# Messages by which the binding layer (pybind11 and our own glue) gives itself away; running out of
# memory is Python's MemoryError, not pybind11's "Could not allocate int object!".
BINDING_MARKERS = ("Unable to cast", "error_already_set", "pybind11", "return value", "Unable to convert",
                   "Could not allocate")

# A hang is judged by the call's answer to an interrupt, never by how long the machine took: every
# call is interrupted (a signal whose Python handler raises, as Ctrl+C's does) once it has used
# SOFT_SECONDS of CPU time, and again every REPEAT_SECONDS of CPU while it runs on.  Python answers
# such a signal between two bytecodes; code in C++ answers it only where it checks for signals.  A
# call whose first interrupt is answered only PROMPT_SECONDS of CPU time after it came (or never,
# until the kernel ends the child after CPU_LIMIT seconds of CPU in one call) is a hang.  CPU time
# is the process's own, so a loaded machine changes neither which calls are interrupted nor the
# verdict.  A call that waits without using CPU is interrupted after WAIT_SECONDS of wall time; one
# that neither answers that nor uses CPU for BLOCKED_SECONDS is a hang too (the parent's watch).
# A call that takes long in Python is not a fault in itself (a lying __len__ asks for a million
# plots, and plain Python would draw them too): it is noted, and a callable whose calls keep running
# long is left after SLOW_LIMIT of them.
SOFT_SECONDS = 1.0
REPEAT_SECONDS = 0.25
PROMPT_SECONDS = 1.0
CPU_LIMIT = 15
WAIT_SECONDS = 10.0
BLOCKED_SECONDS = 90.0
SLOW_LIMIT = 2
# Bounded work per callable, so that the whole walk stays within a minute even on two cores.
# A deeper walk for one's own modules: VELMORATH_HOSTILE_CALLS=400.
MAX_CALLS = int(os.environ.get("VELMORATH_HOSTILE_CALLS", "100"))
# Callables whose ordinary calls run a whole experiment on the simulated lab (a second or more
# each): a few calls only, the argument checks come first anyway.
EXPENSIVE = {
    "velmorath.task.orbel.tools.opt_pipulse:opt_pipulse": 12,
    "velmorath.task.orbel.tools.delta:delta": 12,
    "velmorath.task.mcp.tools:*": 12,
    "velmorath.task.orbel.templates.ramsey_template:calibrate": 4,
}
UNBOUND_SELVES = 4


# --- the hostile values ---------------------------------------------------------------------------


class HostileError(Exception):
    """Raised by the hostile objects' own methods."""


class SplitTuple(str):
    def split(self, *a, **k):
        return ("Q0", "Q1")


class SplitEmpty(str):
    def split(self, *a, **k):
        return []


class SplitNone(str):
    def split(self, *a, **k):
        return None


class SplitInts(str):
    def split(self, *a, **k):
        return [1, 2]


class StrOddMethods(str):
    """Text whose other methods answer the wrong types."""

    def strip(self, *a):
        return None

    def lower(self):
        return []

    def upper(self):
        return 5

    def startswith(self, *a):
        return "yes"

    def endswith(self, *a):
        return None

    def replace(self, *a):
        return ("Q0",)

    def partition(self, *a):
        return ("Q0",)

    def rsplit(self, *a, **k):
        return None

    def join(self, items):
        return 0


class StrBadEq(str):
    def __eq__(self, other):
        raise HostileError("__eq__")

    __hash__ = str.__hash__


class StrBadHash(str):
    def __hash__(self):
        raise HostileError("__hash__")


class ListLenLies(list):
    def __len__(self):
        return 10**6


class ListIterRaises(list):
    def __iter__(self):
        raise HostileError("__iter__")


class ListGetitemNone(list):
    def __getitem__(self, i):
        return None


class TupleLenLies(tuple):
    def __len__(self):
        return 7


class TupleIterRaises(tuple):
    def __iter__(self):
        raise HostileError("__iter__")


class DictItemsLists(dict):
    def items(self):
        return [[k, v, "extra"] for k, v in dict.items(self)]


class DictItemsOne(dict):
    def items(self):
        return [(k,) for k in dict.keys(self)]


class DictKeysNone(dict):
    def keys(self):
        return None


class DictKeysInts(dict):
    def keys(self):
        return [1, 2, 3]


class DictGetRaises(dict):
    def __getitem__(self, k):
        raise HostileError("__getitem__")

    def get(self, *a):
        raise HostileError("get")


class DictOddGet(dict):
    def get(self, *a):
        return ["odd"]

    def values(self):
        return None

    def copy(self):
        return []

    def setdefault(self, *a):
        return None


class DictLenLies(dict):
    def __len__(self):
        return -1 + 2**31


class DictIterRaises(dict):
    def __iter__(self):
        raise HostileError("__iter__")


# Lying lengths: what C++ sizes a loop, a reservation or a buffer by.  Their iteration never ends
# either, one Python step at a time: each step answers Ctrl+C itself, and a loop that hangs is one
# that counts to the lying length.
LIE = 2**31 - 1


def _endless():
    while True:
        yield "Q0"


class SizedLies:
    """len() 2**31 - 1, an endless iteration, any index answered."""

    def __len__(self):
        return LIE

    def __iter__(self):
        return _endless()

    def __getitem__(self, i):
        return "Q0"


class SizedHuge:
    """len() sys.maxsize (no buffer that size exists), iteration and indexing refused."""

    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        raise HostileError("__iter__")

    def __getitem__(self, i):
        raise IndexError(i)


class MappingLies(collections.abc.Mapping):
    """A mapping with len() 2**31 - 1 whose keys never end (all "Q0")."""

    def __len__(self):
        return LIE

    def __iter__(self):
        return _endless()

    def __getitem__(self, k):
        return {"Q0": 1}


class PlainMapping(collections.abc.Mapping):
    def __init__(self, data):
        self._d = dict(data)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class BadEq:
    def __eq__(self, other):
        raise HostileError("__eq__")

    def __hash__(self):
        raise HostileError("__hash__")


class BadIndex:
    def __index__(self):
        raise HostileError("__index__")

    def __int__(self):
        raise HostileError("__int__")


class BadFloat:
    def __float__(self):
        raise HostileError("__float__")


class IndexHuge:
    def __index__(self):
        return 10**30


class IndexOdd:
    def __index__(self):
        return "3"  # CPython refuses an __index__ answering a non-int


class BadStr:
    def __str__(self):
        raise HostileError("__str__")

    def __repr__(self):
        raise HostileError("__repr__")


class BadBool:
    def __bool__(self):
        raise HostileError("__bool__")


class BadGetattr:
    def __getattr__(self, name):
        raise HostileError(name)


def _nested_list(depth):
    out = []
    for _ in range(depth):
        out = [out]
    return out


def _nested_dict(depth):
    out = {}
    for _ in range(depth):
        out = {"Q0": out}
    return out


def _self_list():
    out = ["Q0"]
    out.append(out)
    return out


def _self_dict():
    out = {"Q0": 1}
    out["Q1"] = out
    return out


def _np(expr):
    def make():
        import numpy as np  # noqa: F401

        return eval(expr, {"np": np})

    return make


class _Values:
    """name -> (factory, expression).  Expressions use `H.<name>` for the objects above."""

    def __init__(self):
        self.table = {}

    def add(self, name, factory, expr):
        self.table[name] = (factory, expr)


HOSTILE = _Values()
_h = HOSTILE.add
_h("none", lambda: None, "None")
_h("big", lambda: 10**30, "10**30")
_h("neg", lambda: -1, "-1")
_h("i63", lambda: 2**63, "2**63")
_h("negbig", lambda: -(2**63) - 1, "-2**63-1")
_h("zero", lambda: 0, "0")
_h("nan", lambda: float("nan"), "float('nan')")
_h("inf", lambda: float("inf"), "float('inf')")
_h("ninf", lambda: float("-inf"), "float('-inf')")
_h("bigf", lambda: 1e308, "1e308")
_h("cplx", lambda: 1 + 1j, "(1+1j)")
_h("true", lambda: True, "True")
_h("surrogate", lambda: "\ud800", "'\\ud800'")
_h("empty_str", lambda: "", "''")
_h("dotted", lambda: "Q0.*", "'Q0.*'")
_h("bytes", lambda: b"Q0", "b'Q0'")
_h("bytearray", lambda: bytearray(b"Q0"), "bytearray(b'Q0')")
_h("object", object, "object()")
_h("empty_list", list, "[]")
_h("empty_dict", dict, "{}")
_h("empty_tuple", tuple, "()")
_h("list_mixed", lambda: ["Q0", None, 1.5, "\ud800"], "['Q0', None, 1.5, '\\ud800']")
_h("list_of_lists", lambda: [[1, 2], [3]], "[[1, 2], [3]]")
_h("dict_odd_keys", lambda: {1: "Q0", None: [], (1, 2): {}}, "{1: 'Q0', None: [], (1, 2): {}}")
_h("dict_none_vals", lambda: {"Q0": None, "Q1": None}, "{'Q0': None, 'Q1': None}")
_h("set", lambda: {"Q0", 1}, "{'Q0', 1}")
_h("split_tuple", lambda: SplitTuple("Q0 Q1"), "H.SplitTuple('Q0 Q1')")
_h("split_empty", lambda: SplitEmpty("Q0 Q1"), "H.SplitEmpty('Q0 Q1')")
_h("split_none", lambda: SplitNone("Q0 Q1"), "H.SplitNone('Q0 Q1')")
_h("split_ints", lambda: SplitInts("Q0.a"), "H.SplitInts('Q0.a')")
_h("str_odd", lambda: StrOddMethods("Q0.f01"), "H.StrOddMethods('Q0.f01')")
_h("str_bad_eq", lambda: StrBadEq("Q0"), "H.StrBadEq('Q0')")
_h("str_bad_hash", lambda: StrBadHash("Q0"), "H.StrBadHash('Q0')")
_h("list_len_lies", lambda: ListLenLies(["Q0"]), "H.ListLenLies(['Q0'])")
_h("list_iter_raises", lambda: ListIterRaises(["Q0"]), "H.ListIterRaises(['Q0'])")
_h("list_getitem_none", lambda: ListGetitemNone(["Q0", "Q1"]), "H.ListGetitemNone(['Q0', 'Q1'])")
_h("tuple_len_lies", lambda: TupleLenLies(("Q0",)), "H.TupleLenLies(('Q0',))")
_h("tuple_iter_raises", lambda: TupleIterRaises(("Q0", 1)), "H.TupleIterRaises(('Q0', 1))")
_h("dict_items_lists", lambda: DictItemsLists({"Q0": {"a": 1}}), "H.DictItemsLists({'Q0': {'a': 1}})")
_h("dict_items_one", lambda: DictItemsOne({"Q0": {"a": 1}}), "H.DictItemsOne({'Q0': {'a': 1}})")
_h("dict_keys_none", lambda: DictKeysNone({"Q0": 1}), "H.DictKeysNone({'Q0': 1})")
_h("dict_keys_ints", lambda: DictKeysInts({"Q0": 1}), "H.DictKeysInts({'Q0': 1})")
_h("dict_get_raises", lambda: DictGetRaises({"Q0": 1}), "H.DictGetRaises({'Q0': 1})")
_h("dict_odd_get", lambda: DictOddGet({"Q0": {"a": 1}}), "H.DictOddGet({'Q0': {'a': 1}})")
_h("dict_len_lies", lambda: DictLenLies({"Q0": 1}), "H.DictLenLies({'Q0': 1})")
_h("dict_iter_raises", lambda: DictIterRaises({"Q0": 1}), "H.DictIterRaises({'Q0': 1})")
_h("count", lambda: LIE, "2**31-1")  # a count or size that Python would loop over, answering Ctrl+C
_h("count_max", lambda: sys.maxsize, "sys.maxsize")  # the largest count an index takes
# Endless iterators written in C: no step of theirs runs Python code, so nothing answers Ctrl+C
# but the loop that takes them, as Python's own `for` does between its steps.
_h("endless_repeat", lambda: itertools.repeat("Q0"), "itertools.repeat('Q0')")
_h("endless_count", itertools.count, "itertools.count()")
_h("sized_lies", SizedLies, "H.SizedLies()")
_h("sized_huge", SizedHuge, "H.SizedHuge()")
_h("mapping_lies", MappingLies, "H.MappingLies()")
_h("mapping", lambda: PlainMapping({"Q0": {"a": 1}}), "H.PlainMapping({'Q0': {'a': 1}})")
_h("iterator", lambda: iter(["Q0", "Q1"]), "iter(['Q0', 'Q1'])")
_h("generator", lambda: (x for x in (1, 2)), "(x for x in (1, 2))")
_h("np_nan", _np("np.float64('nan')"), "np.float64('nan')")
_h("np_int", _np("np.int64(-1)"), "np.int64(-1)")
_h("np_uint", _np("np.uint64(2**64 - 1)"), "np.uint64(2**64-1)")
_h("np_bool", _np("np.bool_(True)"), "np.bool_(True)")
_h("np_0d", _np("np.array(5)"), "np.array(5)")
_h("np_0d_f", _np("np.array(1.5)"), "np.array(1.5)")
_h("np_0d_str", _np("np.array('Q0')"), "np.array('Q0')")
_h("np_empty", _np("np.zeros(0)"), "np.zeros(0)")
_h("np_2d", _np("np.ones((2, 3))"), "np.ones((2, 3))")
_h("np_obj", _np("np.array([None, 'Q0'], dtype=object)"), "np.array([None, 'Q0'], dtype=object)")
_h("np_cplx", _np("np.array([1 + 1j, np.nan])"), "np.array([1+1j, np.nan])")
_h("bad_eq", BadEq, "H.BadEq()")
_h("bad_index", BadIndex, "H.BadIndex()")
_h("bad_float", BadFloat, "H.BadFloat()")
_h("index_huge", IndexHuge, "H.IndexHuge()")
_h("index_odd", IndexOdd, "H.IndexOdd()")
_h("bad_str", BadStr, "H.BadStr()")
_h("bad_bool", BadBool, "H.BadBool()")
_h("bad_getattr", BadGetattr, "H.BadGetattr()")
_DEEP = {}  # made once per process: building and freeing them costs more than most calls


def _deep(kind):
    if kind not in _DEEP:
        _DEEP[kind] = (_nested_list if kind == "list" else _nested_dict)(100_000)
    return _DEEP[kind]


_h("deep_list", lambda: _deep("list"), "H._nested_list(100000)")
_h("deep_dict", lambda: _deep("dict"), "H._nested_dict(100000)")
_h("self_list", _self_list, "H._self_list()")
_h("self_dict", _self_dict, "H._self_dict()")
_h("func", lambda: len, "len")
_h("type", lambda: int, "int")

# Ordinary values that fill the other positions, so a hostile value gets past the checks of the
# arguments before it.
PLAIN = _Values()
_p = PLAIN.add
_p("p_q0", lambda: "Q0", "'Q0'")
_p("p_qubits", lambda: ["Q0", "Q1"], "['Q0', 'Q1']")
_p("p_one", lambda: 1, "1")
_p("p_float", lambda: 1.5e-6, "1.5e-06")
_p("p_dict", lambda: {"Q0": 1}, "{'Q0': 1}")
_p("p_none", lambda: None, "None")
_p("p_arr", _np("np.linspace(0, 1, 5)"), "np.linspace(0, 1, 5)")

def compile_context():
    """A compile context over the simulated lab's chip, as the measurement side hands one to circuit
    builders."""
    from orbel.context import CompileContext

    return CompileContext(demo_chip())


def gate_context():
    """The context a gate of the gate library runs in: the compiler's, over the simulated lab's chip
    (qubit times, phases, biases and the gate's parameters), as it stands once the chip's elements
    have been played on: each has a time of its own (a missing one would be answered by Python code,
    which answers Ctrl+C for the loop that asks)."""
    from radeva.compiler import Compiler, Program
    from radeva.tree_config import TreeConfig

    import velmorath.task.utils.libs.u3 as u3

    tree = demo_chip()
    ctx = Compiler(u3.lib, TreeConfig(tree), Program()).ctx
    ctx.time.update(dict.fromkeys((k for k in tree if k[:1] == "Q"), 0.0))
    return ctx


_p("p_ctx", compile_context, "H.compile_context()")
_p("p_gate_ctx", gate_context, "H.gate_context()")
# Parameters that get their ordinary value by name whenever the call leaves them out, so that the
# hostile values reach the code behind them (a gate or a circuit builder does little without one);
# the gates of the gate library get the compiler's context instead.
BY_NAME = {"ctx": "p_ctx"}
BY_NAME_IN = {"velmorath.task.utils.libs.u3": {"ctx": "p_gate_ctx"}}


def by_name_of(cid):
    return {**BY_NAME, **BY_NAME_IN.get(cid.split(":")[0], {})}

VALUES = {**HOSTILE.table, **PLAIN.table}
# Values that only make a callable ask for memory it cannot have.  Under the sanitizers no address
# space limit can stop that (their shadow memory is terabytes of it), so they are left out there.
_SIZE_LIARS = {"list_len_lies", "tuple_len_lies", "dict_len_lies", "sized_lies", "sized_huge", "mapping_lies",
               "count", "count_max", "endless_repeat", "endless_count"}

HOSTILE_KEYS = [k for k in HOSTILE.table
                if not ("asan" in os.environ.get("LD_PRELOAD", "") and k in _SIZE_LIARS)]
PLAIN_KEYS = [k for k in PLAIN.table if k not in ("p_ctx", "p_gate_ctx")]
# Offered in every position of every callable, besides the random sample: whatever takes a sized
# argument meets a lying length, whatever takes an iterable one that never ends, whatever takes a
# count the largest ones.
LIARS = [k for k in ("sized_lies", "sized_huge", "mapping_lies", "dict_len_lies", "count", "count_max",
                     "endless_repeat", "endless_count") if k in HOSTILE_KEYS]


ODD_ANSWERS = (None, [], ("Q0",), 5, "")


def odd(cls, answer, *ctor_args):
    """An instance of a subclass of `cls` whose public methods (all but the one under test, which
    is called through the class) answer `answer`, whatever they are asked."""
    names = [n for n, v in vars(cls).items() if not n.startswith("_") and callable(v)
             and not isinstance(v, (staticmethod, classmethod, type))]
    body = {n: (lambda self, *a, **k: answer) for n in names}
    sub = type(cls.__name__ + "Odd", (cls,), body)
    try:
        return sub(*ctor_args)
    except Exception:
        return cls.__new__(sub)


class _H:
    """The namespace `H` of the reproducers."""

    def __getattr__(self, name):
        return globals()[name]


H = _H()


# --- what is not called, and why -----------------------------------------------------------------

# "<module>:<qualname>" (a qualname ending in ".*" skips a whole class; a module alone skips it).
SKIP = {
    # Serving: reads the process's arguments and would serve the MCP tools on a port or on stdio.
    "velmorath.cli:controller_main": "serves the MCP tools (blocks, opens a listening port)",
    # Remote hosts: the host name comes from the arguments (or a setting) and would be resolved
    # and dialled over SSH.
    "velmorath.task.utils.hardware.win_remote:start_pemb_remote_server": "dials an SSH host",
    "velmorath.task.utils.hardware.kormi_remote:SSHRemote.*": "every method dials the instance's SSH host",
    # Console input: asks the operator on standard input.
    "velmorath.task.zuzar.load:read_console_value": "reads standard input",
    # The workflow executor's commands: long runs of the executor over a workflow tree.
    "velmorath.task.zuzar.run:run": "runs the workflow executor (a coroutine over the whole tree)",
    "velmorath.task.zuzar.base_v2:*": "runs the workflow executor on the event loop",
}


def skip_reason(module, qualname):
    if module in SKIP:
        return SKIP[module]
    key = f"{module}:{qualname}"
    if key in SKIP:
        return SKIP[key]
    if f"{module}:*" in SKIP:
        return SKIP[f"{module}:*"]
    parts = qualname.split(".")
    for i in range(1, len(parts)):
        k = f"{module}:{'.'.join(parts[:i])}.*"
        if k in SKIP:
            return SKIP[k]
    return None


# Instances for bound methods: "<module>:<class>" -> expression of ordinary constructor arguments
# (evaluated with `np` and `H`).  Classes not listed are made with no arguments where they allow it.
INSTANCE_ARGS = {
    "velmorath.task.orbel.lib.registry:RegistrySnapshot": "({'Q0': {'f01': 4.5e9}},)",
    "velmorath.task.utils.hardware.kormi_remote:RemoteCommandError": "('ls', 1, '', '')",
    "velmorath.task.zuzar.load:SetConfigWorkflow": "('Q0.f01',)",
    **{
        f"velmorath.task.utils.arch.{arch}.config:OrbelLocalConfig": "(H.demo_chip(),)"
        for arch in ("k40", "k52b", "k67", "tavix", "tavix2")
    },
}


def demo_chip():
    """The simulated lab's chip configuration, a fresh copy."""
    from orbel import demo_chip as chip

    return chip.build()


# --- the module table -----------------------------------------------------------------------------


def module_names():
    """Every dotted name the finder serves, packages first."""
    import velmorath

    names = ["velmorath"]

    def walk(pkg, folder):
        for info in pkgutil.iter_modules([folder], pkg + "."):
            names.append(info.name)
            if info.ispkg:
                walk(info.name, folder + "/" + info.name.rpartition(".")[2])

    walk("velmorath", velmorath.__path__[0])
    return names


def source_file(module):
    """The .cc that executes a module (relative to the worktree)."""
    rel = module.split(".")[1:]
    base = ROOT / "src" / "velmorath"
    if not rel:
        return "src/entry/entry.cc"
    mod = base.joinpath(*rel).with_suffix(".cc")
    if mod.exists():
        return str(mod.relative_to(ROOT))
    pkg = base.joinpath(*rel, "__init__.cc")
    if pkg.exists():
        return str(pkg.relative_to(ROOT))
    return str(mod.relative_to(ROOT))


# --- the child ------------------------------------------------------------------------------------


def _prepare_process():
    """What the child and a replay share: the workflow tree on the path, a registry holding a chip,
    the network limited to loopback, no warnings on the console."""
    import socket
    import warnings

    warnings.simplefilter("ignore")
    sys.path.insert(0, str(WORKFLOWS))

    loopback = {"localhost", "127.0.0.1", "::1", "", None}

    def allowed(address):
        host = address[0] if isinstance(address, tuple) and address else address
        if isinstance(host, bytes):
            host = host.decode("ascii", "replace")
        return host in loopback or (isinstance(host, str) and host.startswith("127."))

    real_connect = socket.socket.connect
    real_connect_ex = socket.socket.connect_ex
    real_getaddrinfo = socket.getaddrinfo

    def connect(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not allowed(address):
            raise PermissionError(f"hostile walk: no connection to {address!r}")
        return real_connect(self, address)

    def connect_ex(self, address):
        if self.family in (socket.AF_INET, socket.AF_INET6) and not allowed(address):
            raise PermissionError(f"hostile walk: no connection to {address!r}")
        return real_connect_ex(self, address)

    def getaddrinfo(host, *a, **k):
        if not allowed((host,)):
            raise PermissionError(f"hostile walk: no name look-up of {host!r}")
        return real_getaddrinfo(host, *a, **k)

    socket.socket.connect = connect
    socket.socket.connect_ex = connect_ex
    socket.getaddrinfo = getaddrinfo
    socket.gethostbyname = lambda host: (_ for _ in ()).throw(PermissionError(f"hostile walk: {host!r}"))

    # The qubit grouping module reads the chip from the registry when it is imported.
    try:
        from zuzar.executor import registry

        from velmorath.task.utils.layouts import L9

        pairs = {c: list(e["qubits"]) for c, e in L9.layout()["couplers"].items()}
        registry.update_config({f"{c}.qubits": pair for c, pair in pairs.items()})
        qubits = [f"Q{n}" for n in range(72)]
        couplers = [f"C{n}" for n in range(121)]
        registry.update_config(
            {
                "measure.all_qubits": qubits,
                "measure.all_couplers": couplers,
                "measure.qubits_use": qubits,
                "measure.couplers_use": couplers,
            }
        )
    except Exception as e:  # the walk still covers everything else
        print(f"hostile walk: no registry chip ({e!r})", file=sys.stderr)


class _SoftTimeout(BaseException):
    pass


def _cpu_limit(seconds):
    """Sets the kernel's CPU limit `seconds` of CPU time from now (SIGXCPU ends the child then), or
    lifts it for None."""
    import resource

    _, hard = resource.getrlimit(resource.RLIMIT_CPU)
    soft = hard
    if seconds is not None:
        soft = int(time.process_time()) + 1 + seconds
        if hard != resource.RLIM_INFINITY:
            soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_CPU, (soft, hard))


class _Interrupts:
    """The interrupts of the call under way: armed on CPU time (SIGPROF) and on wall time (SIGALRM),
    with the kernel's CPU limit behind them."""

    first = None  # CPU time at which the first CPU-time interrupt was answered (its handler ran)
    due = 0.0  # CPU time at which it came

    @classmethod
    def arm(cls):
        cls.first = None
        cls.due = time.process_time() + SOFT_SECONDS
        _cpu_limit(CPU_LIMIT)
        signal.setitimer(signal.ITIMER_REAL, WAIT_SECONDS, REPEAT_SECONDS)
        signal.setitimer(signal.ITIMER_PROF, SOFT_SECONDS, REPEAT_SECONDS)

    @classmethod
    def disarm(cls):
        """Stops the interrupts; one already on its way is taken here, not in the walker's code.
        Answers how late (CPU seconds) the call answered its first interrupt, or None."""
        while True:
            try:
                signal.setitimer(signal.ITIMER_PROF, 0)
                signal.setitimer(signal.ITIMER_REAL, 0)
                break
            except _SoftTimeout:
                continue
        _cpu_limit(None)
        return None if cls.first is None else cls.first - cls.due


def _on_alarm(signum, frame):
    if _Interrupts.first is None and signum == signal.SIGPROF:
        _Interrupts.first = time.process_time()
    raise _SoftTimeout()


def classify(exc):
    """The finding for an exception that came out of a call, or None when it is an ordinary one."""
    if isinstance(exc, SystemError):
        return "SystemError"
    if isinstance(exc, RuntimeError) and not isinstance(exc, (RecursionError, NotImplementedError)):
        text = str(exc)
        if any(m in text for m in BINDING_MARKERS) or type(exc).__module__ == "pybind11_builtins":
            return "binding RuntimeError"
    if type(exc).__module__ in ("pybind11_builtins",):
        return "binding exception"
    # Python's operators and built-ins (len, in, iteration, calls) answer a missing special method
    # with TypeError; an AttributeError naming one gives away C++ that looked the method up itself.
    if type(exc) is AttributeError and _DUNDER_MISSING.search(str(exc)):
        return "AttributeError for an operator (Python: TypeError)"
    return None


_OPERATORS = ("contains len iter next getitem setitem delitem call enter exit index int float complex bool hash "
              "eq ne lt le gt ge add sub mul truediv floordiv mod pow neg abs round").split()
_DUNDER_MISSING = __import__("re").compile(r"object has no attribute '__(?:%s)__'" % "|".join(_OPERATORS))


def _signature(fn):
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


C_ENDLESS = ("endless_repeat", "endless_count")


def call_cap(cid):
    module = cid.split(":")[0]
    return EXPENSIVE.get(cid, EXPENSIVE.get(f"{module}:*", MAX_CALLS))


def plan(fn, rng, bound, cap=None, by_name=None):
    """The calls for one callable: lists of (positional value keys, keyword value keys); `by_name`
    (default BY_NAME) fills parameters by name."""
    cap = cap or MAX_CALLS
    by_name = BY_NAME if by_name is None else by_name
    liars = list(LIARS)
    sig = _signature(fn)
    if sig is None:
        positional, required, names, varargs = ["a", "b", "c"], 0, [], True
    else:
        params = list(sig.parameters.values())
        if bound is False and params and params[0].name in ("self", "cls"):
            pass  # an unbound method: self is the first positional, hostile like the rest
        positional = [p.name for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        required = sum(
            1
            for p in params
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is inspect.Parameter.empty
        )
        names = [p.name for p in params if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]
        varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    n = len(positional)
    calls = [((), {})]
    hostile = list(HOSTILE_KEYS)
    # Every hostile value in every required position at once.
    fill = max(required, 1 if n or varargs else 0)
    for h in hostile:
        calls.append(((h,) * fill, {}))
    # One hostile value in one position, ordinary values elsewhere.
    for i in range(max(n, 1 if varargs else 0)):
        for h in rng.sample(hostile, 6):
            args = [rng.choice(PLAIN_KEYS) for _ in range(max(required, i + 1))]
            args[i] = h
            calls.append((tuple(args), {}))
    # Every positional parameter, each hostile.
    if n > required or varargs:
        for _ in range(3):
            calls.append((tuple(rng.choice(hostile) for _ in range(n + (1 if varargs else 0))), {}))
    # By keyword: one hostile value by name, the required ones before it ordinary.
    for name in names:
        idx = positional.index(name) if name in positional else n
        for h in rng.sample(hostile, 3):
            args = tuple(rng.choice(PLAIN_KEYS) for _ in range(min(required, idx)))
            calls.append((args, {name: h}))
    if len(calls) > cap:
        head, rest = calls[:1], calls[1:]
        calls = head + rng.sample(rest, cap - 1)
    # A lying length in each position (a keyword-only parameter by name), ordinary values before it:
    # a parameter with a value of its own (a gate's `ctx`) gets that, so the liar gets past it.
    def ordinary(j):
        return by_name.get(positional[j], rng.choice(PLAIN_KEYS)) if j < n else rng.choice(PLAIN_KEYS)

    for i in range(max(n, 1 if varargs else 0)):
        for h in liars:
            args = [ordinary(j) for j in range(max(required, i + 1))]
            args[i] = h
            calls.append((tuple(args), {}))
    for name in names:
        if name not in positional:
            for h in liars:
                calls.append((tuple(ordinary(j) for j in range(required)), {name: h}))
    named = [(positional.index(n) if n in positional else None, n) for n in names if n in by_name]
    if named:
        filled = []
        for args, kwargs in calls:
            kwargs = dict(kwargs)
            for idx, n in named:
                if n not in kwargs and (idx is None or idx >= len(args)):
                    kwargs[n] = by_name[n]
            filled.append((args, kwargs))
        # The same calls without it too: a missing context is a case of its own.
        calls = calls[: len(calls) // 2] + filled[len(calls) // 2 :]
    return calls


def _is_ours(obj, module_name):
    return getattr(obj, "__module__", None) == module_name


def callables_of(module):
    """(qualname, kind, object, owner class) for the module's public callables, in definition order."""
    out = []
    name = module.__name__
    for attr, value in list(vars(module).items()):
        if attr.startswith("_") or not callable(value) or not _is_ours(value, name):
            continue
        if inspect.isclass(value):
            out.append((attr, "class", value, None))
            for mname, raw in list(vars(value).items()):
                # A class's single-underscore methods are its interface to subclasses and to the
                # other methods (a subclass may override them), so they are walked too.
                if mname.startswith("__") and mname not in ("__init__", "__call__", "__getitem__", "__setitem__",
                                                           "__eq__", "__hash__", "__contains__", "__iter__",
                                                           "__len__", "__getattr__", "__enter__", "__exit__"):
                    continue
                if isinstance(raw, (staticmethod, classmethod)):
                    out.append((f"{attr}.{mname}", "static", getattr(value, mname), value))
                elif isinstance(raw, property):
                    out.append((f"{attr}.{mname}", "property", raw, value))
                elif callable(raw) and not inspect.isclass(raw):
                    out.append((f"{attr}.{mname}", "method", raw, value))
        else:
            out.append((attr, "function", value, None))
    return out


class Child:
    def __init__(self, out_path, resume):
        self.fd = os.open(out_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        self.resume = resume  # callable ids already done (a crash or hang stopped the last child there)
        self.slow = 0
        self.endless_slow = set()  # places where an endless iterator written in C ran long

    def emit(self, **record):
        os.write(self.fd, (json.dumps(record) + "\n").encode())

    def make_instance(self, module, cls):
        key = f"{module.__name__}:{cls.__qualname__}"
        expr = INSTANCE_ARGS.get(key, "()")
        import numpy as np

        args = eval(expr, {"np": np, "H": H})
        if not isinstance(args, tuple):
            args = (args,)
        return cls(*args), f"{module.__name__}.{cls.__qualname__}{expr if expr != '()' else '()'}"

    def run_call(self, target, repro, args, kwargs):
        # An endless iterator written in C is offered in each position whatever the calls before
        # it did (the slow limit would leave it out of most callables that loop): once per place,
        # since a loop that answers one answers the other.
        places = frozenset([i for i, k in enumerate(args) if k in C_ENDLESS] +
                           [n for n, k in kwargs.items() if k in C_ENDLESS])
        if places:
            if places in self.endless_slow:
                return
        elif self.slow >= SLOW_LIMIT:
            return

        self.emit(call=repro)
        values = [VALUES[k][0]() for k in args]
        kw = {k: VALUES[v][0]() for k, v in kwargs.items()}
        saved_out, saved_err, saved_path, saved_cwd = sys.stdout, sys.stderr, list(sys.path), os.getcwd()
        # The interrupts repeat: code that swallows one (a retry loop catching everything) meets
        # the next.  The first one the call has not answered when it ends is taken by disarm(),
        # whatever the call did; the call's own exception is kept.
        outcome = None
        _Interrupts.arm()
        try:
            try:
                result = target(*values, **kw)
                if inspect.isgenerator(result) or isinstance(result, collections.abc.Generator):
                    for _ in range(64):
                        next(result)
                elif inspect.iscoroutine(result):
                    result.close()
            except BaseException as e:  # noqa: BLE001 - everything is sorted below
                outcome = e
            finally:
                late = _Interrupts.disarm()
        except _SoftTimeout as e:  # came between the call's end and the disarm
            outcome = outcome or e
            late = _Interrupts.disarm()
        finally:
            sys.stdout, sys.stderr = saved_out, saved_err
            sys.path[:] = saved_path
            try:
                os.chdir(saved_cwd)
            except OSError:
                pass
        findings = []
        if late is not None and late > PROMPT_SECONDS:
            findings.append(("hang", f"answered an interrupt only after {late:.1f} s of CPU time (a loop that does "
                                     "not check for signals)"))
        if isinstance(outcome, _SoftTimeout):
            if places:
                self.endless_slow.add(places)
            else:
                self.slow += 1
            self.emit(slow=repro)
            # what the call was raising when the interrupt was answered
            outcome = outcome.__context__
        if isinstance(outcome, _SoftTimeout):
            pass
        elif isinstance(outcome, KeyboardInterrupt):
            raise outcome
        elif outcome is not None and not isinstance(outcome, StopIteration):
            kind = classify(outcome)
            if kind:
                findings.append((kind, f"{type(outcome).__name__}: {str(outcome)[:300]}"))
        for kind, detail in findings:
            self.emit(finding=kind, detail=detail, repro=repro)

    def walk_callable(self, module, qual, kind, obj, owner):
        import numpy as np  # noqa: F401

        cid = f"{module.__name__}:{qual}"
        reason = skip_reason(module.__name__, qual)
        if reason:
            self.emit(skipped=cid, reason=reason)
            return
        if cid in self.resume:
            return
        self.emit(begin=cid)
        started = time.monotonic()
        self.slow = 0
        self.endless_slow = set()
        rng = random.Random(zlib.crc32(f"{SEED}:{cid}".encode()))
        fmt = lambda a, k: ", ".join([VALUES[x][1] for x in a] + [f"{n}={VALUES[v][1]}" for n, v in k.items()])
        mod = module.__name__
        if kind in ("function", "class", "static"):
            for args, kwargs in plan(obj, rng, None, call_cap(cid), by_name_of(cid)):
                self.run_call(obj, f"{mod}.{qual}({fmt(args, kwargs)})", args, kwargs)
        elif kind == "property":
            try:
                inst, inst_repro = self.make_instance(module, owner)
            except Exception:
                inst = None
            if inst is not None and obj.fset is not None:
                for h in rng.sample(HOSTILE_KEYS, 12):
                    setter = lambda v, _i=inst: setattr(_i, qual.rpartition(".")[2], v)
                    self.run_call(setter, f"setattr({inst_repro}, {qual.rpartition('.')[2]!r}, {VALUES[h][1]})",
                                  (h,), {})
        elif kind == "method":
            # Bound on an ordinary instance where one can be made.
            try:
                inst, inst_repro = self.make_instance(module, owner)
            except Exception:
                inst = None
            if inst is not None:
                meth_name = qual.rpartition(".")[2]
                bound = getattr(inst, meth_name, None)
                if callable(bound):
                    # One instance serves all the calls of a method: a call that leaves it odd
                    # makes the next calls only more hostile.
                    for args, kwargs in plan(bound, rng, True, call_cap(cid), by_name_of(cid)):
                        self.run_call(bound, f"{inst_repro}.{meth_name}({fmt(args, kwargs)})", args, kwargs)
            # Unbound, with a hostile self.
            calls = plan(obj, rng, False, call_cap(cid), by_name_of(cid))
            calls = [c for c in calls if c[0]][: UNBOUND_SELVES * 4]
            for args, kwargs in calls:
                self.run_call(obj, f"{mod}.{qual}({fmt(args, kwargs)})", args, kwargs)
            # The class's own method on a subclass whose other methods answer odd things: what the
            # method takes from `self.<other>()` is as untrusted as an argument.
            meth_name = qual.rpartition(".")[2]
            ctor = INSTANCE_ARGS.get(f"{mod}:{owner.__qualname__}", "()")
            plain_calls = [c for c in plan(obj, rng, True, call_cap(cid), by_name_of(cid)) if all(k in PLAIN.table for k in c[0])][:3]
            for answer in ODD_ANSWERS:
                try:
                    odd_inst = odd(owner, answer, *eval(ctor, {"H": H}))
                except Exception:
                    continue
                if not hasattr(obj, "__get__"):
                    break
                fn = obj.__get__(odd_inst, type(odd_inst))
                odd_repro = f"H.odd({mod}.{owner.__qualname__}, {answer!r}{', *' + ctor if ctor != '()' else ''})"
                for args, kwargs in plain_calls or [((), {})]:
                    self.run_call(fn, f"{mod}.{qual}({', '.join([odd_repro] + ([fmt(args, kwargs)] if args or kwargs else []))})",
                                  args, kwargs)
        self.emit(end=cid, seconds=round(time.monotonic() - started, 2))

    def walk(self, modules):
        import importlib

        for name in modules:
            if name in self.resume:
                continue
            self.emit(module=name)
            try:
                _cpu_limit(4 * CPU_LIMIT)  # no interrupts in an import, only the CPU limit
                try:
                    module = importlib.import_module(name)
                finally:
                    _cpu_limit(None)
            except Exception as e:
                kind = classify(e)
                self.emit(import_error=name, detail=f"{type(e).__name__}: {e}")
                if kind:
                    self.emit(finding=kind, detail=f"import: {type(e).__name__}: {e}", repro=f"import {name}")
                continue
            for qual, kind, obj, owner in callables_of(module):
                self.walk_callable(module, qual, kind, obj, owner)
            self.emit(module_done=name)


MEMORY_EXIT = 3
RSS_LIMIT = 4 * 1024**3


def _watch_memory(out_path):
    """Ends the child when it holds more than RSS_LIMIT: a second guard beside the address-space
    limit, and the only one under the sanitizers.  The parent takes it as a call that asked for too
    much memory (as plain Python would with a lying __len__), not as a fault."""
    import threading

    page = os.sysconf("SC_PAGE_SIZE")

    def watch():
        while True:
            time.sleep(0.2)
            try:
                with open("/proc/self/statm") as f:
                    rss = int(f.read().split()[1]) * page
            except (OSError, ValueError, IndexError):
                return
            if rss > RSS_LIMIT:
                os.write(2, b"hostile walk: memory limit reached\n")
                os._exit(MEMORY_EXIT)

    threading.Thread(target=watch, daemon=True, name="hostile-walk-memory").start()


def child_main(argv):
    out_path, resume_path = argv[0], argv[1]
    modules = argv[2:]
    resume = set(json.loads(Path(resume_path).read_text())) if resume_path != "-" else set()
    import resource

    try:
        if not _sanitized():
            limit = 3 * 1024**3
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    except (ValueError, OSError):
        pass
    # A call ended by the CPU limit leaves no core file behind (its traceback is enough).
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.signal(signal.SIGPROF, _on_alarm)
    _watch_memory(out_path)
    import faulthandler

    faulthandler.enable()
    # The kernel's CPU limit (a call that never answers its interrupts): the traceback, then the
    # signal's own end of the process, which the parent reads as a hang.
    faulthandler.register(signal.SIGXCPU, file=sys.__stderr__, all_threads=True, chain=True)
    # The parent's watch over a call that waits without answering: the traceback, then it ends us.
    faulthandler.register(signal.SIGUSR1, file=sys.__stderr__, all_threads=True)
    _prepare_process()
    child = Child(out_path, resume)
    child.walk(modules)
    child.emit(done=True)
    sys.stdout.flush()
    os._exit(0)


# Modules whose calls take longest (experiments on the simulated lab, the configuration classes):
# each gets a child of its own, started first.
HEAVY = [
    "velmorath.task.mcp.tools",
    "velmorath.task.orbel.tools.delta",
    "velmorath.task.orbel.tools.opt_pipulse",
    "velmorath.task.utils.libs.u3",
    "velmorath.task.utils.arch.tavix.config",
    "velmorath.task.utils.arch.tavix2.config",
    "velmorath.task.utils.arch.k67.config",
    "velmorath.task.utils.arch.k52b.config",
    "velmorath.task.utils.arch.k40.config",
    "velmorath.task.utils.plot",
    "velmorath.task.utils.arange_idle",
    "velmorath.task.utils.data_tools",
]
HEAVY_COST = 6
SLICES = 16


# --- the parent -----------------------------------------------------------------------------------


def _child_env(home):
    env = dict(os.environ)
    env["HOME"] = home
    env["ORBEL_DATA_DIR"] = os.path.join(home, "orbel-data")
    env["MPLBACKEND"] = "Agg"
    env["PYTHONHASHSEED"] = "0"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    paths = [str(ROOT / "tests")]
    build = os.environ.get("VELMORATH_BUILD_DIR")
    if build:
        paths.append(os.path.abspath(build))
    paths.append(str(ROOT / "standins"))
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    # The simulated lab runs every point in the calling process: the walk is not about its worker
    # pool, and the child's memory guards then cover the points too.
    env["ORBEL_LAB_WORKERS"] = "1"
    # One thread of numeric work: the child's CPU time is then the call's own work, which the
    # interrupts and the CPU limit measure, not the spinning of idle library threads.
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = "1"
    if _sanitized():
        # No address-space limit fits the sanitizer's shadow memory: its allocator refuses single
        # allocations past 2 GB instead (MemoryError), the memory watchdog covers the rest.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "allocator_may_return_null=1",
                                                     "max_allocation_size_mb=2048"]))
    return env


def _sanitized():
    return "asan" in os.environ.get("LD_PRELOAD", "")


def _crash_frames(text):
    """The innermost frames of the crashed thread in faulthandler's dump (not the walker's own)."""
    last = max(text.rfind("Fatal Python error"), text.rfind("Timeout ("))
    block = text[last:] if last >= 0 else text
    at = block.find("Current thread")
    if at < 0:
        at = block.find("Thread 0x")
    lines = block[at:].splitlines()[1:] if at >= 0 else []
    frames = []
    for line in lines:
        line = line.strip()
        if not line.startswith("File "):
            break
        if "hostile_walk.py" not in line:
            frames.append(line)
    return frames[:3]


TIMES = {}  # callable -> seconds its calls took, for tuning the walk


def _cpu_seconds(pid):
    """The CPU time (user + system) a process has used so far, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def _watch_child(proc, out_path):
    """Waits for a child of the walk.  A child that has written nothing and used no CPU time for
    BLOCKED_SECONDS waits in a call that answered none of its interrupts: its traceback is asked
    for, then it is ended.  A child that computes is never ended here (its own CPU limit covers it),
    however slowly a loaded machine lets it run.  Answers (exit status, whether it was blocked)."""
    last_size, last_cpu, still_since = -1, None, time.monotonic()
    while True:
        try:
            return proc.wait(timeout=2.0), False
        except subprocess.TimeoutExpired:
            pass
        try:
            size = os.path.getsize(out_path)
        except OSError:
            size = last_size
        cpu = _cpu_seconds(proc.pid)
        if size != last_size or cpu is None or last_cpu is None or cpu - last_cpu > 0.5:
            last_size, last_cpu, still_since = size, cpu, time.monotonic()
        elif time.monotonic() - still_since > BLOCKED_SECONDS:
            try:
                proc.send_signal(signal.SIGUSR1)
                time.sleep(1.0)
            except OSError:
                pass
            proc.kill()
            return proc.wait(), True


def _run_slice(modules, workdir, max_restarts=25):
    """Walks `modules` in children, restarting after a crash or hang past the call that caused it.
    Answers (findings, skipped, import errors)."""
    findings, skipped, import_errors, slow = [], {}, {}, []
    done = set()
    restarts = 0
    out_path = os.path.join(workdir, "walk.jsonl")
    resume_path = os.path.join(workdir, "resume.json")
    while True:
        Path(out_path).write_text("")
        Path(resume_path).write_text(json.dumps(sorted(done)))
        err_path = os.path.join(workdir, "stderr.txt")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen(
                [sys.executable, "-X", "faulthandler", str(Path(__file__).resolve()), "--child", out_path,
                 resume_path, *modules],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, cwd=workdir,
                env=_child_env(workdir),
            )
            rc, blocked = _watch_child(proc, out_path)
        last_call, current, finished = None, None, False
        for line in Path(out_path).read_text(errors="replace").splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if "call" in rec:
                last_call = rec["call"]
            elif "finding" in rec:
                findings.append((rec["finding"], rec["repro"], rec["detail"]))
            elif "begin" in rec:
                current = rec["begin"]
            elif "end" in rec:
                done.add(rec["end"])
                TIMES[rec["end"]] = rec["seconds"]
                current = None
            elif "module_done" in rec:
                done.add(rec["module_done"])
            elif "slow" in rec:
                slow.append(rec["slow"])
            elif "skipped" in rec:
                skipped[rec["skipped"]] = rec["reason"]
            elif "import_error" in rec:
                import_errors[rec["import_error"]] = rec["detail"]
            elif "done" in rec:
                finished = True
        if finished and rc == 0:
            return findings, skipped, import_errors, slow
        with open(err_path, "rb") as f:
            f.seek(max(0, os.path.getsize(err_path) - 65536))
            tail = f.read().decode(errors="replace")
        if rc == MEMORY_EXIT and "memory limit reached" in tail:
            slow.append(f"{last_call}  (stopped at {RSS_LIMIT >> 30} GB)")
            kind = None
        elif blocked:
            kind, detail = "hang", (f"waited {BLOCKED_SECONDS:g} s without using CPU time or answering an interrupt "
                                    "(blocked without checking for signals)")
        elif rc == -signal.SIGXCPU:
            kind, detail = "hang", (f"used {CPU_LIMIT} s of CPU time in one call without answering an interrupt (a "
                                    "loop that does not check for signals)")
        elif rc < 0:
            kind, detail = "crash", f"killed by {signal.Signals(-rc).name}"
        elif rc == 1 and _sanitized():
            # AddressSanitizer reports a crash in its log and exits with status 1.
            kind, detail = "crash", "reported by AddressSanitizer (see its log)"
        else:
            last = [l.strip() for l in tail.splitlines() if l.strip()][-1:]
            kind, detail = "exit", f"the child exited with status {rc}" + (f" ({last[0][:200]})" if last else "")
        if kind:
            stack = _crash_frames(tail)
            if stack:
                detail += "; " + " | ".join(stack)
            findings.append((kind, last_call or f"(importing {modules})", detail))
        if current is None:
            # Died outside a callable (an import): skip the module being imported.
            for m in modules:
                if m not in done:
                    done.add(m)
                    break
        else:
            done.add(current)
        restarts += 1
        if restarts > max_restarts:
            findings.append(("exit", f"(slice {modules[0]}..)", "too many restarts; rest of the slice not walked"))
            return findings, skipped, import_errors, slow


class UnknownPrefix(ValueError):
    """Module prefixes that select no module of the package: a walk over them would walk nothing."""

    def __init__(self, unknown, names):
        self.unknown = list(unknown)
        import difflib

        said = []
        for prefix in self.unknown:
            close = difflib.get_close_matches(prefix, names, n=4, cutoff=0.6)
            said.append(f"{prefix!r}" + (f" (close: {', '.join(close)})" if close else ""))
        super().__init__(f"no module of the package starts with {', '.join(said)}; "
                         "`python tests/test_hostile_args.py --list` lists the modules")


def _selects(prefix, name):
    return name == prefix or name.startswith(prefix.rstrip(".") + ".") or name.startswith(prefix)


def selected_modules(prefixes=None):
    """The modules whose dotted names start with one of `prefixes` (all for none); a prefix that
    selects no module is an UnknownPrefix."""
    names = module_names()
    if prefixes:
        unknown = [p for p in prefixes if not any(_selects(p, n) for n in names)]
        if unknown:
            raise UnknownPrefix(unknown, names)
        names = [n for n in names if any(_selects(p, n) for p in prefixes)]
    return names


_QUOTED = __import__("re").compile(r"'[^']*'")


def walk(prefixes=None, jobs=None):
    """Walks the selected modules; answers (findings, skipped, import errors, slow calls)."""
    from concurrent.futures import ThreadPoolExecutor

    names = selected_modules(prefixes)
    jobs = jobs or max(2, min(8, os.cpu_count() or 2))
    # Slices: twice as many as workers, filled greedily by a rough cost (a heavy module counts as
    # several light ones), so that no slice keeps the others waiting and few children start.
    # A fixed number of slices, so that each child walks the same modules in the same order on any
    # machine: what one call leaves behind (a registry entry, a module variable) meets the same
    # next calls everywhere.
    nslices = min(len(names), SLICES)
    slices = [[] for _ in range(nslices)]
    load = [0] * nslices
    for n in sorted(names, key=lambda n: -(HEAVY_COST if n in HEAVY else 1)):
        i = load.index(min(load))
        slices[i].append(n)
        load[i] += HEAVY_COST if n in HEAVY else 1
    slices = [s for s in slices if s]
    findings, skipped, import_errors, slow = [], {}, {}, []
    with tempfile.TemporaryDirectory(prefix="velmorath-hostile-") as top:
        def one(i):
            work = os.path.join(top, f"slice{i}")
            os.mkdir(work)
            return _run_slice(slices[i], work)

        with ThreadPoolExecutor(jobs) as pool:
            for f, s, e, w in pool.map(one, range(len(slices))):
                findings += f
                skipped.update(s)
                import_errors.update(e)
                slow += w
    # One line per distinct fault: the same kind and message from the same callable.
    # The shortest reproducer stands for the others.
    groups = {}
    for kind, repro, detail in findings:
        callee = repro.split("(", 1)[0]
        key = (kind, callee, _QUOTED.sub("'…'", detail)[:60])
        groups.setdefault(key, []).append((kind, repro, detail))
    unique = [min(g, key=lambda f: len(f[1])) for g in groups.values()]
    unique.sort(key=lambda f: (f[1].split("(", 1)[0], f[0]))
    return unique, skipped, import_errors, slow


def module_of_repro(repro):
    head = repro.split("(", 1)[0]
    if head.startswith("setattr"):
        head = repro[len("setattr("):].split("(", 1)[0]
    if head.startswith("import "):
        return head[len("import "):]
    parts = head.split(".")
    names = set(module_names())
    for i in range(len(parts), 0, -1):
        if ".".join(parts[:i]) in names:
            return ".".join(parts[:i])
    return parts[0]


def group_by_file(findings):
    out = {}
    for kind, repro, detail in findings:
        out.setdefault(source_file(module_of_repro(repro)), []).append((kind, repro, detail))
    return dict(sorted(out.items()))


def format_findings(findings):
    lines = []
    for path, items in group_by_file(findings).items():
        lines.append(f"{path}:")
        for kind, repro, detail in items:
            lines.append(f"  [{kind}] {repro}  ->  {detail}")
    return "\n".join(lines)


def replay(line):
    """Runs one reproducer line in the walk's set-up and prints what comes out."""
    import importlib
    import traceback

    import numpy as np

    _prepare_process()
    importlib.import_module(module_of_repro(line))
    import velmorath

    try:
        result = eval(line, {"H": H, "np": np, "velmorath": velmorath, "itertools": itertools, "sys": sys})
        print("returned", repr(result)[:500])
    except BaseException:
        traceback.print_exc()


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "--child":
    sys.modules.setdefault("hostile_walk", sys.modules[__name__])
    child_main(sys.argv[2:])
