"""Client of the measurement server: recipes, submission, tasks, records.

    from orbel.app import Recipe, submit, get_data_by_rid

    rcp = Recipe("Rabi", signal="population", shots=1024)
    rcp.circuit = circuit_rabi          # called once per sweep point
    rcp["qubits"] = ("Q0", "Q1")        # a tuple, number, text, ... is fixed
    rcp["amp"] = np.linspace(0, 1, 51)  # a list or 1-D array is a swept axis
    task = submit(rcp.export(), block=True, preview=["Q0"], plot=True)
    task.bar(interval=1)
    record = get_data_by_rid(task.rid)

Several swept axes form their product in item order, the first axis slowest;
the data arrays have one leading dimension per axis in that order.  An item
given the very object of an earlier axis (`rcp["b"] = rcp["a"]`) follows that
axis instead of adding a dimension; the record lists it under meta["follows"].

The server is simulated in this process (see `orbel.server`): circuits that
name their architecture and gate library run on the simulated lab (`orbel.lab`:
`record["meta"]["simulated"] == "lab"`), other circuits get noise
(`record["meta"]["simulated"] == "noise"`).  Settings: ORBEL_DATA_DIR, the
folder of the database, read at every call (default ~/.orbel); ORBEL_LAB_SEED,
a whole number that fixes the data's noise (default: fresh for every task; a
record keeps its seed as `meta["lab"]["seed"]`, or `meta["noise"]["seed"]`).
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Mapping

import numpy as np

from . import codec
from .config_service import ConfigConnection, connect
from .server import (
    SIGNALS,
    CircuitError,
    Job,
    MAX_SWEEP_POINTS,
    OrbelError,
    TaskFailed,
    get_server,
    run as _run_job,
)

__all__ = [
    "SIGNALS",
    "OrbelError",
    "TaskFailed",
    "CircuitError",
    "Recipe",
    "Task",
    "Client",
    "s",
    "login",
    "submit",
    "get_data_by_rid",
    "connect",
    "ConfigConnection",
]

_FORMAT = "orbel.recipe/1"
_RESERVED = ("ctx", "signal")


def _is_axis(value) -> bool:
    return isinstance(value, list) or (isinstance(value, np.ndarray) and value.ndim == 1)


def _check_signal(signal):
    if not isinstance(signal, str) or signal not in SIGNALS:
        raise ValueError(
            f"unknown signal kind {signal!r}; the simulated server records {', '.join(map(repr, SIGNALS))}"
        )
    return signal


def _check_shots(shots):
    if isinstance(shots, bool) or not isinstance(shots, (int, np.integer)) or shots < 1:
        raise ValueError(f"shots must be a positive integer, not {shots!r}")
    return int(shots)


def _check_name(name):
    if not isinstance(name, str) or not name:
        raise ValueError(f"a recipe name is non-empty text, not {name!r}")
    return name


def _check_item_key(key):
    if not isinstance(key, str) or not key:
        raise TypeError(f"recipe item keys are non-empty text, not {key!r}")
    if key in _RESERVED:
        raise ValueError(f"{key!r} cannot be a recipe item: the server supplies it")
    return key


class Recipe:
    """A measurement: name, signal kind, shots, circuit and items.

    `circuit` is a circuit builder (called with every item as a keyword and
    `ctx`, a compile context) or a list of circuits (one for every sweep point,
    or a single one used at every point).  `rcp[key] = value` sets an item: a
    list or 1-D array is a swept axis, anything else is fixed and reaches every
    call unchanged.  `rcp[key]` gives back the value set; assigning what a
    swept item gives back to another key (`rcp["b"] = rcp["a"]`, the very same
    object) makes "b" follow axis "a": it takes a's point, adding no dimension.

    The class attributes `before_the_task` and `after_the_task` hold
    (address, value) settings that the server applies to its instruments
    before and after every task.
    """

    before_the_task: list = []
    after_the_task: list = []

    def __init__(self, name, signal="iq_avg", shots=1024):
        self.name = _check_name(name)
        self.signal = _check_signal(signal)
        self.shots = _check_shots(shots)
        self.circuit = None
        self.syspath = None
        self._items: dict = {}

    def __setitem__(self, key, value):
        _check_item_key(key)
        if _is_axis(value) and len(value) == 0:
            raise ValueError(f"swept axis {key!r} is empty; an axis needs at least one point")
        self._items[key] = value

    def __getitem__(self, key):
        try:
            return self._items[key]
        except KeyError:
            raise KeyError(f"recipe {self.name!r} has no item {key!r}") from None

    def __delitem__(self, key):
        del self._items[key]

    def __contains__(self, key):
        return key in self._items

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)

    def keys(self):
        return list(self._items)

    @property
    def axes(self) -> dict:
        """Swept items, in item order."""
        return {k: v for k, v in self._items.items() if _is_axis(v)}

    @property
    def fixed(self) -> dict:
        """Fixed items, in item order."""
        return {k: v for k, v in self._items.items() if not _is_axis(v)}

    def __repr__(self):
        return f"<Recipe {self.name!r} signal={self.signal!r} shots={self.shots} items={list(self._items)}>"

    def export(self) -> dict:
        """The recipe as `submit` takes it (axes copied, so later changes don't leak in).

        Items are (key, kind, value) with kind "axis" (value: the points),
        "fixed" (value: the item) or "follows" (value: the key of an earlier
        axis whose very object this item holds; it takes that axis's point).
        """
        items = []
        leaders = {}
        for k, v in self._items.items():
            if _is_axis(v):
                if id(v) in leaders:
                    items.append((k, "follows", leaders[id(v)]))
                    continue
                leaders[id(v)] = k
                items.append((k, "axis", list(v) if isinstance(v, list) else v.copy()))
            else:
                items.append((k, "fixed", v))
        return {
            "format": _FORMAT,
            "name": self.name,
            "signal": self.signal,
            "shots": self.shots,
            "circuit": self.circuit,
            "items": items,
            "before_the_task": list(self.before_the_task),
            "after_the_task": list(self.after_the_task),
            "syspath": None if self.syspath is None else list(self.syspath),
        }


def _settings(value, which):
    if not isinstance(value, (list, tuple)):
        raise TypeError(f"{which} is a list of (address, value) pairs, not {type(value).__name__}")
    out = []
    for i, pair in enumerate(value):
        if not isinstance(pair, (list, tuple)) or len(pair) != 2 or not isinstance(pair[0], str) or not pair[0]:
            raise ValueError(f"{which}[{i}] is not an (address, value) pair: {pair!r}")
        out.append((pair[0], pair[1]))
    return out


def _builder_name(fn) -> str:
    module = getattr(fn, "__module__", None) or "?"
    qual = getattr(fn, "__qualname__", None) or getattr(fn, "__name__", None) or type(fn).__name__
    return f"{module}.{qual}"


def _make_job(recipe, preview, plot, user) -> Job:
    if isinstance(recipe, Recipe):
        exported = recipe.export()
    elif isinstance(recipe, Mapping) and recipe.get("format") == _FORMAT:
        exported = recipe
    else:
        raise TypeError(
            f"submit takes the export of a Recipe (rcp.export()), not {type(recipe).__name__}"
        )
    job = Job()
    job.name = _check_name(exported.get("name"))
    job.signal = _check_signal(exported.get("signal"))
    job.shots = _check_shots(exported.get("shots"))

    raw_items = exported.get("items")
    if not isinstance(raw_items, (list, tuple)):
        raise TypeError("the exported recipe has no item list")
    seen = set()
    axes, fixed, links = [], [], []
    for entry in raw_items:
        try:
            key, kind, value = entry
        except (TypeError, ValueError):
            raise TypeError(f"recipe items are (key, kind, value) triples, not {entry!r}") from None
        _check_item_key(key)
        if key in seen:
            raise ValueError(f"recipe item {key!r} appears twice")
        seen.add(key)
        if kind == "axis":
            if not _is_axis(value):
                raise TypeError(f"swept item {key!r} must be a list or a 1-D array")
            if len(value) == 0:
                raise ValueError(f"swept axis {key!r} is empty; an axis needs at least one point")
            axes.append((key, value))
        elif kind == "fixed":
            fixed.append((key, value))
        elif kind == "follows":
            if value not in {k for k, _ in axes}:
                raise ValueError(f"recipe item {key!r} follows {value!r}, which is no earlier swept axis")
            links.append((key, value))
        else:
            raise ValueError(f"recipe item {key!r} has unknown kind {kind!r}")
    job.axes = axes
    job.links = links
    job.fixed = fixed
    job.shape = tuple(len(v) for _, v in axes)
    total = 1
    for n in job.shape:
        total *= n
    if total > MAX_SWEEP_POINTS:
        raise OrbelError(
            f"recipe {job.name!r} sweeps {total} points (shape {job.shape}); "
            f"the simulated server builds circuits for at most {MAX_SWEEP_POINTS}"
        )
    job.total = total

    circuit = exported.get("circuit")
    job.builder = None
    job.circuits = None
    if circuit is None:
        raise ValueError(
            f"recipe {job.name!r} has no circuit: set rcp.circuit to a circuit builder or a list of circuits"
        )
    if callable(circuit):
        job.builder = circuit
        job.builder_name = _builder_name(circuit)
    elif isinstance(circuit, list):
        if not circuit:
            raise ValueError(f"recipe {job.name!r} has an empty list of circuits")
        circuits = circuit if all(type(c) is list for c in circuit) else [circuit]
        if len(circuits) not in (1, total):
            raise ValueError(
                f"recipe {job.name!r} has {len(circuits)} circuits for {total} sweep points; "
                "give one circuit, or one per sweep point"
            )
        codec.pack(circuits)
        job.circuits = [list(c) for c in circuits]
        job.builder_name = "static"
    else:
        raise CircuitError(
            f"a recipe's circuit is a circuit builder or a list of circuits, not {type(circuit).__name__}"
        )

    job.before = _settings(exported.get("before_the_task", []), "before_the_task")
    job.after = _settings(exported.get("after_the_task", []), "after_the_task")
    syspath = exported.get("syspath")
    if syspath is not None:
        if not isinstance(syspath, (list, tuple)):
            raise TypeError(f"syspath must be a list of folder names, not {type(syspath).__name__}")
        syspath = [str(p) for p in syspath]
    job.syspath = syspath
    if preview is None:
        preview = []
    if not isinstance(preview, (list, tuple)) or not all(isinstance(p, str) for p in preview):
        raise TypeError(f"preview must be a list of element names, not {preview!r}")
    job.preview = list(preview)
    if not isinstance(plot, bool):
        raise TypeError(f"plot must be True or False, not {plot!r}")
    job.plot = plot

    other = {k: v for k, v in fixed}
    other["signal"] = job.signal
    meta = {
        "name": job.name,
        "signal": job.signal,
        "shots": job.shots,
        "axis": {k: {"def": v} for k, v in axes},
        "other": other,
        "follows": dict(links),
        "shape": job.shape,
        "points": total,
        "circuit": job.builder_name,
        "before_the_task": job.before,
        "after_the_task": job.after,
        "preview": job.preview,
        "plot": plot,
        "syspath": syspath,
        "user": user,
        "simulated": "noise",
    }
    codec.encode(meta)  # anything that cannot be stored is refused now, before a task exists
    job.meta_items = meta
    return job


class Task:
    """A submitted recipe.

    `tid` is the task id; `rid` the id of the stored record once the task has
    finished (None before, and for a failed task); `bar(interval)` shows the
    progress on standard output; `result()` waits for the end and answers a
    summary, or raises `TaskFailed` with the builder's error as its cause.
    """

    def __init__(self, server, tid: int, job: Job):
        self._server = server
        self._job = job
        self.tid = tid
        self.rid = None
        self.name = job.name
        self.total = job.total
        self.done = 0
        self.status = "running"
        self.error = None
        self.simulated = None
        self._exc = None
        self._ended = threading.Event()

    def __repr__(self):
        return f"<Task tid={self.tid} {self.name!r} {self.status} {self.done}/{self.total} rid={self.rid}>"

    def _execute(self) -> None:
        job = self._job
        try:
            meta, data, circuits = _run_job(job, self.tid, self)
            rid = self._server.finish_task(self.tid, job, meta, data, circuits)
            self.simulated = codec.loads(meta).get("simulated", "noise")
        except BaseException as exc:
            self._exc = exc
            self.error = f"{type(exc).__name__}: {exc}"
            try:
                self._server.fail_task(self.tid, job, self.error)
            finally:
                self.status = "failed"
                self._ended.set()
            if not isinstance(exc, Exception):
                raise
        else:
            self.rid = rid
            self.status = "finished"
            self._ended.set()

    def _line(self) -> str:
        width = 40
        filled = width if self.total == 0 else (width * self.done) // self.total
        line = f"{self.name} tid={self.tid} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}"
        if self.status == "finished":
            return f"{line} finished rid={self.rid}"
        if self.status == "failed":
            return f"{line} failed: {self.error}"
        return f"{line} running"

    def bar(self, interval=1):
        """Print the progress until the task ends, one update per `interval` seconds.

        Writes to `sys.stdout` as it is at each write (callers may silence it).
        """
        if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not interval >= 0:
            raise ValueError(f"interval must be a number of seconds >= 0, not {interval!r}")
        wait = max(float(interval), 0.01)
        lead = ""
        while not self._ended.wait(wait):
            out = sys.stdout
            out.write("\r" + self._line())
            out.flush()
            lead = "\r"
        out = sys.stdout
        out.write(lead + self._line() + "\n")
        out.flush()

    def wait(self, timeout=None) -> bool:
        return self._ended.wait(timeout)

    def result(self, timeout=None) -> dict:
        """Wait for the end; the task's summary, or `TaskFailed` if it failed."""
        if not self._ended.wait(timeout):
            raise TimeoutError(f"task {self.tid} ({self.name}) is still running")
        if self.status == "failed":
            raise TaskFailed(f"task {self.tid} ({self.name}) failed: {self.error}") from self._exc
        return {
            "tid": self.tid,
            "rid": self.rid,
            "name": self.name,
            "status": self.status,
            "points": self.total,
            "simulated": self.simulated,
        }


class Client:
    """The client object `s`: configuration, tasks and instrument registers."""

    def __init__(self):
        self.user = None

    def __repr__(self):
        return f"<orbel client user={self.user!r}>"

    def login(self, user_name=None, password=None):
        """Log in (any name; nothing is checked) and answer the client itself."""
        if user_name is not None and not isinstance(user_name, str):
            raise TypeError(f"user name must be text, not {type(user_name).__name__}")
        if user_name:
            self.user = user_name
        return self

    def start(self):
        """Open the session; the in-process server needs nothing."""
        get_server()
        return None

    def query(self, key):
        """The value at the dotted configuration key (None when nothing is stored there)."""
        return get_server().config_get(key)

    def update(self, key, value):
        """Set the configuration value at the dotted `key`."""
        get_server().config_apply([("set", key, value)])

    def delete(self, key):
        """Remove the configuration entry at `key` (KeyError when there is none)."""
        get_server().config_apply([("delete", key)])

    def ss(self) -> ConfigConnection:
        """The configuration store (`create`, `clear`, `query`, `update`, ...)."""
        return ConfigConnection()

    def lookup(self):
        """The tasks as a pandas DataFrame, newest first (columns tid, name, status, rid, ...)."""
        import pandas as pd

        columns = ["tid", "name", "status", "rid", "signal", "shots", "points", "user",
                   "created", "finished", "error"]
        table = pd.DataFrame(get_server().task_rows(), columns=columns)
        table["rid"] = table["rid"].astype("Int64")  # no record yet / failed: <NA>, not a float NaN
        return table

    def snapshot(self, tid) -> dict:
        """The configuration tree recorded at the start of task `tid`."""
        return get_server().task_snapshot(tid)

    def task(self, tid) -> dict:
        """The task table row of `tid` (status, rid, error, times)."""
        return get_server().task_row(tid)

    def read(self, name):
        """The value last written to an instrument address."""
        return get_server().read_register(name)

    def write(self, name, value):
        """Write a value to an instrument address."""
        get_server().write_registers([(name, value)])


s = Client()


def login(user_name=None, password=None) -> Client:
    """Log in; answers the server connection (the client object `s`)."""
    return s.login(user_name, password)


def submit(recipe, block=True, preview=None, plot=False) -> Task:
    """Start a task for an exported recipe and answer its task object.

    With `block` true the task has ended when `submit` returns (its record is
    stored, or it failed and `result()` raises).  With `block` false it runs in
    a background thread.  Bad recipes are refused here, before any task exists.
    `preview` (element names) and `plot` are kept in the record's meta; the
    simulated server shows and draws nothing.
    """
    if not isinstance(block, bool):
        raise TypeError(f"block must be True or False, not {block!r}")
    job = _make_job(recipe, preview, plot, s.user)
    server = get_server()
    tid = server.start_task(job, s.user)
    task = Task(server, tid, job)
    if block:
        task._execute()
    else:
        threading.Thread(target=task._execute, name=f"orbel-task-{tid}", daemon=True).start()
    return task


def get_data_by_rid(rid) -> dict:
    """The stored record `rid`.

    Layout: {"rid", "tid", "name",
             "meta": {"name", "signal", "shots", "tid", "axis": {key: {"def": points}},
                      "other": {fixed items..., "signal"}, "follows": {item: axis},
                      "shape", "points", "circuit",
                      "before_the_task", "after_the_task", "preview", "plot", "syspath",
                      "user", "simulated": "noise", "config": <tree at task start>},
             "data": {<signal kind>: numpy array},
             "circuits": [circuit of each sweep point, in sweep order]}
    """
    return get_server().record(rid)
