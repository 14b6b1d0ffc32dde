"""The simulated measurement server behind the client package.

Everything lives in one SQLite file, `orbel.sqlite3`, in the data folder:

- the configuration tree, one row per top-level entry (kept in order), with a
  version counter so that a process notices writes made by another one;
- the tasks (id, recipe name, status, error, the configuration recorded at the
  start of the task);
- the records of finished tasks (recipe, axes, fixed items, the circuit of every
  sweep point, data arrays);
- the simulated instrument registers that `s.write`/`s.read` and the recipes'
  before/after settings use.

The data folder is the environment variable ORBEL_DATA_DIR, read at each call,
else `~/.orbel`.  A folder without a database starts with the demo chip.

What the server does with a recipe: it applies `before_the_task`, records the
configuration, calls the circuit builder once per sweep point (the product of
the swept axes in item order, the first axis slowest) with a compile context,
stores every circuit, and makes the data, applies `after_the_task` and stores
the record, all or nothing.

Circuits run on the simulated lab (`orbel.lab`): each point is compiled
against the task's configuration with the architecture and gate library its
directives name ("!arch", "!import"; this server's own, `default_setup()`,
where they name none), turned into instrument commands by the architecture, executed
by simulated instruments over a physics model of the chip, and its results
assembled by the architecture; the record says `meta["simulated"] == "lab"` and
names the model under `meta["lab"]`.  The network-analyser signal "S" gets
random noise of the shape the signal kind implies, `meta["simulated"] == "noise"`;
a sweep of more than `lab_max_points()` points fails its task, naming the bound.
The points go part by part (`PART_POINTS`): built, stored, run and dropped, so
what a task holds follows the part, not the sweep.

Each task draws fresh noise, as an instrument does: repeated measurements differ.
`ORBEL_LAB_SEED` (`lab_seed`) fixes the seed; the record keeps the seed it ran with.
"""

from __future__ import annotations

import copy
import datetime as _dt
import hashlib
import itertools
import json
import math
import os
import secrets
import socket
import sqlite3
import threading
import zlib
from pathlib import Path

import numpy as np

from . import codec
from . import demo_chip
from . import settings
from . import tree as _tree
from .context import CompileContext

__all__ = [
    "SIGNALS",
    "MAX_DATA_ELEMENTS",
    "MAX_SWEEP_POINTS",
    "OrbelError",
    "TaskFailed",
    "Server",
    "data_dir",
    "get_server",
]

DB_NAME = "orbel.sqlite3"
SCHEMA_VERSION = 1

# Signal kinds and the shape of the data each one records, for a sweep of
# shape S, `shots` repetitions and n read-outs (the classical bits 0..n-1 of the
# circuits' Measure gates):
#   "iq_avg"      complex, S + (n,)          averaged IQ value per read-out
#   "iq"          complex, S + (shots, n)    one IQ point per shot and read-out
#   "state"       int,     S + (shots, n)    state codes 1 (ground) or 2 (excited)
#   "population"  float,   S + (n,)          excited-state population per read-out
#   "S"           complex, S + (points,)     network-analyser trace of the one GET
#                 read (S + (g, points) for g GET reads); points is the recipe's
#                 "<channel>.NumberOfPoints" item, 1 when absent
SIGNALS = ("iq_avg", "iq", "state", "population", "S")

# Noise arrays above this many elements are refused instead of exhausting memory.
MAX_DATA_ELEMENTS = 1 << 25

# Sweeps up to this many points run on the simulated lab (see `lab_max_points`): every sweep the
# MCP service admits with its defaults (a 1-qubit sweep of up to 250,000 points) goes the whole road.
LAB_MAX_POINTS = 1 << 18

# Recipes that sweep more points than this are refused when submitted, before a task exists and
# before any circuit is built: a record keeps every point's circuit, and reading it back holds
# them all.
MAX_SWEEP_POINTS = LAB_MAX_POINTS

# A task builds, stores, runs and drops the circuits of this many points at a time (see `run`).
PART_POINTS = 4096

_SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS config (
    key TEXT PRIMARY KEY, ord INTEGER NOT NULL, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS snapshots (hash TEXT PRIMARY KEY, tree TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS checkpoints (
    cid INTEGER PRIMARY KEY AUTOINCREMENT, created TEXT NOT NULL,
    hash TEXT NOT NULL REFERENCES snapshots(hash));
CREATE TABLE IF NOT EXISTS tasks (
    tid INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL, signal TEXT NOT NULL, shots INTEGER NOT NULL,
    points INTEGER NOT NULL, user TEXT, status TEXT NOT NULL, error TEXT,
    created TEXT NOT NULL, finished TEXT, rid INTEGER,
    snapshot TEXT NOT NULL REFERENCES snapshots(hash),
    host TEXT NOT NULL, pid INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS records (
    rid INTEGER PRIMARY KEY AUTOINCREMENT,
    tid INTEGER NOT NULL UNIQUE REFERENCES tasks(tid),
    name TEXT NOT NULL, signal TEXT NOT NULL, created TEXT NOT NULL,
    meta TEXT NOT NULL, data TEXT NOT NULL, circuits BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS instrument (name TEXT PRIMARY KEY, value TEXT NOT NULL);
"""


class OrbelError(Exception):
    """Errors of the simulated measurement server."""


class TaskFailed(OrbelError, RuntimeError):
    """The task ended with an error; `__cause__` holds it when it ran in this process."""


class CircuitError(OrbelError, TypeError):
    """A circuit builder answered something that is not a circuit."""


def _now() -> str:
    return _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="microseconds")


def data_dir() -> Path:
    """The data folder: ORBEL_DATA_DIR, else ~/.orbel."""
    env = os.environ.get("ORBEL_DATA_DIR")
    if env:
        return Path(env).expanduser()
    return Path.home() / ".orbel"


_servers_lock = threading.Lock()
_current: list = [None, None]  # [resolved data folder, Server]


def get_server() -> "Server":
    """The server of the current data folder (a new one when the folder changed)."""
    path = data_dir().resolve()
    with _servers_lock:
        cur = _current[1]
        if _current[0] == path and cur is not None and not cur.closed and cur.pid == os.getpid():
            return cur
        server = Server(path)
        _current[0], _current[1] = path, server
    if cur is not None and cur.pid == os.getpid():
        cur.close_when_idle()
    # a server inherited through fork is left alone: its connection belongs to the parent
    return server


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    except OSError:
        return False
    return True


class Server:
    """One data folder: configuration tree, tasks, records and instrument registers."""

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.path = self.folder / DB_NAME
        self._lock = threading.RLock()
        self._active: set = set()
        self.closed = False
        self.pid = os.getpid()
        self._db = sqlite3.connect(
            str(self.path), timeout=30.0, isolation_level=None, check_same_thread=False
        )
        self._db.execute("PRAGMA busy_timeout = 30000")
        self._db.execute("PRAGMA journal_mode = WAL")
        self._db.execute("PRAGMA synchronous = NORMAL")
        self._db.execute("PRAGMA foreign_keys = ON")
        # cached configuration: decoded entries, their JSON rows, the version read
        self._tree: dict = {}
        self._rows: dict = {}
        self._version = None
        try:
            with self._transaction():
                for stmt in _SCHEMA.strip().split(";"):
                    if stmt.strip():
                        self._db.execute(stmt)
                row = self._db.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone()
                if row is None:
                    self._db.execute(
                        "INSERT INTO meta (key, value) VALUES ('schema', ?)", (str(SCHEMA_VERSION),)
                    )
                    self._db.execute("INSERT INTO meta (key, value) VALUES ('config_version', '0')")
                    self._write_tree_rows(demo_chip.build(), replace_all=True)
                elif int(row[0]) != SCHEMA_VERSION:
                    raise OrbelError(
                        f"{self.path} has schema version {row[0]}, this server reads {SCHEMA_VERSION}"
                    )
                self._mark_abandoned_tasks()
        except BaseException:
            self.close()
            raise

    # -- plumbing -----------------------------------------------------------

    class _Tx:
        def __init__(self, server):
            self.server = server

        def __enter__(self):
            self.server._lock.acquire()
            try:
                self.server._db.execute("BEGIN IMMEDIATE")
            except BaseException:
                self.server._lock.release()
                raise
            return self.server._db

        def __exit__(self, exc_type, exc, tb):
            db = self.server._db
            try:
                if exc_type is None:
                    try:
                        db.execute("COMMIT")
                    except BaseException:
                        if db.in_transaction:
                            db.execute("ROLLBACK")
                        raise
                else:
                    db.execute("ROLLBACK")
            finally:
                self.server._lock.release()
            return False

    def _transaction(self):
        self._check_open()
        return Server._Tx(self)

    def _check_open(self):
        if self.closed:
            raise OrbelError(f"the server of {self.folder} is closed")

    def close(self) -> None:
        with self._lock:
            if not self.closed:
                self.closed = True
                self._db.close()

    def close_when_idle(self) -> None:
        """Close unless a task of this server is still running (it closes nothing then)."""
        with self._lock:
            if not self._active:
                self.close()

    def _mark_abandoned_tasks(self) -> None:
        host = socket.gethostname()
        rows = self._db.execute(
            "SELECT tid, pid FROM tasks WHERE status = 'running' AND host = ?", (host,)
        ).fetchall()
        for tid, pid in rows:
            if pid != os.getpid() and not _pid_alive(pid):
                self._db.execute(
                    "UPDATE tasks SET status = 'failed', error = ?, finished = ? WHERE tid = ?",
                    ("interrupted: the process that ran the task ended", _now(), tid),
                )

    # -- configuration tree -------------------------------------------------

    def _db_version(self) -> int:
        row = self._db.execute("SELECT value FROM meta WHERE key = 'config_version'").fetchone()
        return int(row[0])

    def _refresh(self) -> None:
        """Reload the cached tree if another connection changed it. Caller holds the lock."""
        version = self._db_version()
        if version == self._version:
            return
        rows = self._db.execute("SELECT key, value FROM config ORDER BY ord").fetchall()
        self._rows = {k: v for k, v in rows}
        self._tree = {k: codec.loads(v) for k, v in rows}
        self._version = version

    def _write_tree_rows(self, view: dict, touched=None, replace_all=False):
        """Write entries of `view` to the config table inside an open transaction.

        Answers the new cache (rows, tree, version), to be kept once the
        transaction has committed.
        """
        new_rows = {}
        if replace_all:
            self._db.execute("DELETE FROM config")
            for i, (k, v) in enumerate(view.items()):
                text = codec.dumps(v)
                self._db.execute(
                    "INSERT INTO config (key, ord, value) VALUES (?, ?, ?)", (k, i, text)
                )
                new_rows[k] = text
        else:
            new_rows = dict(self._rows)
            for k in touched:
                if k in view:
                    text = codec.dumps(view[k])
                    cur = self._db.execute("SELECT ord FROM config WHERE key = ?", (k,)).fetchone()
                    if cur is None:
                        (top,) = self._db.execute("SELECT COALESCE(MAX(ord), -1) FROM config").fetchone()
                        self._db.execute(
                            "INSERT INTO config (key, ord, value) VALUES (?, ?, ?)", (k, top + 1, text)
                        )
                    else:
                        self._db.execute("UPDATE config SET value = ? WHERE key = ?", (text, k))
                    new_rows[k] = text
                else:
                    self._db.execute("DELETE FROM config WHERE key = ?", (k,))
                    new_rows.pop(k, None)
            new_rows = {k: new_rows[k] for k in view}
        version = self._db_version() + 1
        self._db.execute(
            "UPDATE meta SET value = ? WHERE key = 'config_version'", (str(version),)
        )
        return new_rows, view, version

    @staticmethod
    def _top(key: str) -> str:
        top = key.split(".", 1)[0]
        if not top:
            raise ValueError(f"configuration key {key!r} does not begin with a name")
        if top.startswith("$"):
            raise ValueError(f"top-level names must not begin with '$': {key!r}")
        return top

    def config_apply(self, ops) -> None:
        """Apply write operations atomically.

        ops: ("set", key, value), ("delete", key), ("clear",), ("load", tree).
        Keys and values are checked before anything changes; a failure leaves
        the tree as it was.
        """
        checked = []
        for op in ops:
            kind = op[0]
            if kind == "set":
                key = _tree.check_key(op[1])
                self._top(key)
                codec.encode(op[2])  # refuse what cannot be stored before writing
                checked.append(("set", key, op[2]))
            elif kind == "delete":
                key = _tree.check_key(op[1])
                self._top(key)
                checked.append(("delete", key))
            elif kind == "clear":
                checked.append(("clear",))
            elif kind == "load":
                data = op[1]
                if not isinstance(data, dict):
                    raise TypeError(f"a configuration tree is a dict, not {type(data).__name__}")
                for k in data:
                    if not isinstance(k, str):
                        raise TypeError(f"top-level names must be text, not {type(k).__name__}")
                    if not k or "." in k:
                        raise ValueError(f"not a top-level name: {k!r}")
                    self._top(k)
                codec.encode(data)
                checked.append(("load", data))
            else:  # pragma: no cover - internal misuse
                raise ValueError(f"unknown configuration operation {kind!r}")
        with self._lock:
            with self._transaction():
                self._refresh()
                view = dict(self._tree)
                touched: dict = {}
                replace_all = False
                for op in checked:
                    kind = op[0]
                    if kind == "clear":
                        view = {}
                        replace_all = True
                        touched = {}
                    elif kind == "load":
                        view = copy.deepcopy(op[1])
                        replace_all = True
                        touched = {}
                    else:
                        key = op[1]
                        top = self._top(key)
                        if top not in touched and top in view:
                            view[top] = copy.deepcopy(view[top])
                        touched[top] = True
                        if kind == "set":
                            value = copy.deepcopy(op[2])
                            if "." in key:
                                if top not in view or view[top] is None:
                                    view[top] = {}
                                _tree.set_value(view, key, value)
                            else:
                                view[key] = value
                        else:
                            _tree.delete(view, key)
                if replace_all:
                    cache = self._write_tree_rows(view, replace_all=True)
                else:
                    cache = self._write_tree_rows(view, touched=list(touched))
            self._rows, self._tree, self._version = cache

    def config_get(self, key: str):
        """A copy of the value at `key` (None when nothing is stored there)."""
        _tree.check_key(key)
        with self._lock:
            self._check_open()
            self._refresh()
            return copy.deepcopy(_tree.get(self._tree, key))

    def config_keys(self, namespace: str = ".", keyword: str = "*") -> list:
        with self._lock:
            self._check_open()
            self._refresh()
            return _tree.list_keys(self._tree, namespace, keyword)

    def config_tree(self) -> dict:
        """A copy of the whole tree."""
        with self._lock:
            self._check_open()
            self._refresh()
            return copy.deepcopy(self._tree)

    def _snapshot_locked(self) -> str:
        """Store the current tree as a snapshot and answer its hash. Inside a transaction."""
        self._refresh()
        text = "{" + ",".join(json.dumps(k) + ":" + v for k, v in self._rows.items()) + "}"
        digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
        self._db.execute(
            "INSERT OR IGNORE INTO snapshots (hash, tree) VALUES (?, ?)", (digest, text)
        )
        return digest

    def _load_snapshot(self, digest: str) -> dict:
        row = self._db.execute("SELECT tree FROM snapshots WHERE hash = ?", (digest,)).fetchone()
        if row is None:  # pragma: no cover - foreign keys keep them
            raise OrbelError(f"snapshot {digest} is missing from {self.path}")
        return codec.loads(row[0])

    def checkpoint(self) -> int:
        with self._transaction():
            digest = self._snapshot_locked()
            cur = self._db.execute(
                "INSERT INTO checkpoints (created, hash) VALUES (?, ?)", (_now(), digest)
            )
            return int(cur.lastrowid)

    def restore(self, cid) -> None:
        cid = _as_id(cid, "checkpoint")
        with self._lock:
            self._check_open()
            row = self._db.execute("SELECT hash FROM checkpoints WHERE cid = ?", (cid,)).fetchone()
            if row is None:
                raise KeyError(f"no checkpoint with id {cid}")
            tree = self._load_snapshot(row[0])
        self.config_apply([("load", tree)])

    # -- instrument registers ------------------------------------------------

    def _set_registers(self, pairs) -> None:
        """Write (address, value) pairs inside an open transaction."""
        if pairs:
            self._db.executemany(
                "INSERT INTO instrument (name, value) VALUES (?, ?) "
                "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                [(name, codec.dumps(value)) for name, value in pairs],
            )

    def write_registers(self, pairs) -> None:
        pairs = list(pairs)
        for name, value in pairs:
            if not isinstance(name, str) or not name:
                raise ValueError(f"instrument address must be non-empty text, not {name!r}")
            codec.encode(value)
        with self._transaction():
            self._set_registers(pairs)

    def read_register(self, name: str):
        if not isinstance(name, str):
            raise TypeError(f"instrument address must be text, not {type(name).__name__}")
        with self._lock:
            self._check_open()
            row = self._db.execute("SELECT value FROM instrument WHERE name = ?", (name,)).fetchone()
        if row is None:
            raise KeyError(f"nothing has been written to instrument address {name!r}")
        return codec.loads(row[0])

    # -- tasks and records -----------------------------------------------------

    def start_task(self, job: "Job", user) -> int:
        """Apply the before-settings, record the configuration and open the task row."""
        with self._transaction():
            self._set_registers(job.before)
            digest = self._snapshot_locked()
            snapshot_text = self._db.execute(
                "SELECT tree FROM snapshots WHERE hash = ?", (digest,)
            ).fetchone()[0]
            cur = self._db.execute(
                "INSERT INTO tasks (name, signal, shots, points, user, status, created, snapshot, host, pid)"
                " VALUES (?, ?, ?, ?, ?, 'running', ?, ?, ?, ?)",
                (
                    job.name,
                    job.signal,
                    job.shots,
                    job.total,
                    user,
                    _now(),
                    digest,
                    socket.gethostname(),
                    os.getpid(),
                ),
            )
            tid = int(cur.lastrowid)
        self._active.add(tid)
        job.config_text = snapshot_text
        job.snapshot = digest
        return tid

    def finish_task(self, tid: int, job: "Job", record_meta: str, data: str, circuits: bytes) -> int:
        try:
            with self._transaction():
                self._set_registers(job.after)
                cur = self._db.execute(
                    "INSERT INTO records (tid, name, signal, created, meta, data, circuits)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)",
                    (tid, job.name, job.signal, _now(), record_meta, data, circuits),
                )
                rid = int(cur.lastrowid)
                self._db.execute(
                    "UPDATE tasks SET status = 'finished', finished = ?, rid = ? WHERE tid = ?",
                    (_now(), rid, tid),
                )
            return rid
        finally:
            self._active.discard(tid)

    def fail_task(self, tid: int, job: "Job", error: str) -> None:
        try:
            with self._transaction():
                self._set_registers(job.after)
                self._db.execute(
                    "UPDATE tasks SET status = 'failed', error = ?, finished = ? WHERE tid = ?",
                    (error, _now(), tid),
                )
        finally:
            self._active.discard(tid)

    def task_row(self, tid) -> dict:
        tid = _as_id(tid, "task")
        with self._lock:
            self._check_open()
            cur = self._db.execute(
                "SELECT tid, name, status, rid, signal, shots, points, user, created, finished, error"
                " FROM tasks WHERE tid = ?",
                (tid,),
            )
            row = cur.fetchone()
            if row is None:
                raise KeyError(f"no task with id {tid}")
            return dict(zip([d[0] for d in cur.description], row))

    def task_rows(self) -> list:
        with self._lock:
            self._check_open()
            cur = self._db.execute(
                "SELECT tid, name, status, rid, signal, shots, points, user, created, finished, error"
                " FROM tasks ORDER BY tid DESC"
            )
            cols = [d[0] for d in cur.description]
            return [dict(zip(cols, r)) for r in cur.fetchall()]

    def task_snapshot(self, tid) -> dict:
        tid = _as_id(tid, "task")
        with self._lock:
            self._check_open()
            row = self._db.execute("SELECT snapshot FROM tasks WHERE tid = ?", (tid,)).fetchone()
            if row is None:
                raise KeyError(f"no task with id {tid}")
            return self._load_snapshot(row[0])

    def record(self, rid) -> dict:
        rid = _as_id(rid, "record")
        with self._lock:
            self._check_open()
            row = self._db.execute(
                "SELECT r.rid, r.tid, r.meta, r.data, r.circuits, t.snapshot"
                " FROM records r JOIN tasks t ON t.tid = r.tid WHERE r.rid = ?",
                (rid,),
            ).fetchone()
            if row is None:
                raise KeyError(f"no record with id {rid}")
            config = self._load_snapshot(row[5])
        meta = codec.loads(row[2])
        meta["config"] = config
        return {
            "rid": row[0],
            "tid": row[1],
            "name": meta["name"],
            "meta": meta,
            "data": codec.loads(row[3]),
            "circuits": _unpack_circuits(row[4]),
        }


def _unpack_circuits(blob: bytes) -> list:
    """The circuits of a record: the packed lists of its parts, one after another in one
    compressed stream (a record of one part, as every record of a sweep that fits one, holds
    one list)."""
    return [circuit for part in codec.unpack_each(zlib.decompress(blob)) for circuit in part]


def _as_id(value, what: str) -> int:
    """Accept an int (numpy ints too) or its decimal text; refuse everything else."""
    if isinstance(value, bool):
        raise TypeError(f"{what} id must be an integer, not bool")
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, str) and value.strip().isdigit():
        return int(value.strip())
    raise TypeError(f"{what} id must be an integer, not {value!r}")


# ---------------------------------------------------------------------------
# Running a recipe


class Job:
    """A checked recipe, ready to run."""

    __slots__ = (
        "name",
        "signal",
        "shots",
        "builder",
        "circuits",
        "axes",
        "links",
        "fixed",
        "before",
        "after",
        "syspath",
        "preview",
        "plot",
        "total",
        "shape",
        "meta_items",
        "config_text",
        "snapshot",
        "builder_name",
    )


def _read_counts(circuit):
    """(number of read-outs, GET targets) of one circuit."""
    top = -1
    gets = []
    for ins in circuit:
        if type(ins) is tuple and len(ins) == 2:
            g = ins[0]
            if type(g) is tuple and g:
                head = g[0]
                if head == "Measure":
                    if len(g) > 1 and type(g[1]) is int and g[1] > top:
                        top = g[1]
                elif head == "GET":
                    gets.append(ins[1])
    return top + 1, gets


class _Reads:
    """The read-outs and GET reads of the circuits seen so far, and the data shape they make."""

    def __init__(self, job: Job):
        self.job = job
        self.n_read = 0
        self.n_get = 0
        self.targets = []

    def add(self, circuits) -> tuple:
        """The shape of the recipe's data once `circuits` are seen too (every read-out bit up to
        the highest one a column), refused when it would hold more than `MAX_DATA_ELEMENTS`
        values."""
        counted = {}
        for c in circuits:
            key = id(c)
            if key not in counted:
                counted[key] = _read_counts(c)
            n, gets = counted[key]
            self.n_read = max(self.n_read, n)
            if len(gets) > self.n_get:
                self.n_get, self.targets = len(gets), gets
        return self.shape()

    def shape(self) -> tuple:
        job = self.job
        shape = job.shape
        sig = job.signal
        if sig == "S":
            points = 1
            if self.targets:
                item = f"{self.targets[0]}.NumberOfPoints"
                fixed = dict(job.fixed)
                if item in fixed:
                    points = fixed[item]
                    if isinstance(points, bool) or not isinstance(points, (int, np.integer)) or points < 1:
                        raise OrbelError(f"{item} must be a positive integer, not {points!r}")
                    points = int(points)
                elif any(k == item for k, _ in job.axes) or any(k == item for k, _ in job.links):
                    raise OrbelError(f"{item} cannot be swept: every trace of a record has one length")
            full = shape + ((points,) if self.n_get == 1 else (self.n_get, points))
        elif sig in ("iq", "state"):
            full = shape + (job.shots, self.n_read)
        else:
            full = shape + (self.n_read,)
        size = math.prod(full)
        if size > MAX_DATA_ELEMENTS:
            raise OrbelError(
                f"the data of this recipe would hold {size} values (shape {full}); "
                f"the simulated server makes at most {MAX_DATA_ELEMENTS}"
            )
        return full


def _simulate(job: Job, full: tuple, rng) -> np.ndarray:
    """Noise of the data shape `full` (`_Reads.shape`) drawn from `rng`, as the signal kind makes it."""
    sig = job.signal
    if sig == "population":
        return rng.uniform(0.0, 1.0, size=full)
    if sig == "state":
        return np.where(rng.uniform(size=full) < 0.5, 1, 2).astype(np.int64)
    if sig == "S":
        return (1.0 + 0.05 * rng.standard_normal(full)) * np.exp(1j * rng.uniform(0, 2 * np.pi, full))
    return rng.standard_normal(full) + 1j * rng.standard_normal(full)


def lab_max_points() -> int:
    """The largest sweep the simulated lab runs (ORBEL_LAB_MAX_POINTS, read at each task, default
    `LAB_MAX_POINTS`): a larger one fails its task."""
    value = settings.whole_number("ORBEL_LAB_MAX_POINTS", OrbelError)
    return LAB_MAX_POINTS if value is None else max(0, value)


def lab_seed() -> int:
    """The seed a task draws its noise from: `ORBEL_LAB_SEED` (read at each task), else a fresh
    one from the operating system, so that a measurement repeated on an unchanged chip gives
    data of its own, as an instrument does.  The record keeps it (`meta["lab"]["seed"]`, or
    `meta["noise"]["seed"]`): with the setting at that value the same recipe on the same
    configuration gives the same data again."""
    value = settings.whole_number("ORBEL_LAB_SEED", OrbelError)
    if value is None:
        return secrets.randbits(64)
    if value < 0:
        raise OrbelError(f"ORBEL_LAB_SEED must be a whole number of 0 or more, not {str(value)!r}")
    return value


def _task_stream(seed: int, job: Job) -> int:
    """The task's random stream, from `seed`, the configuration the task runs with and the recipe
    (a seed set for a run of several recipes still gives each its own noise).  Every point draws
    from this and its own index, so how the sweep is cut into parts or dealt to workers changes
    nothing."""
    text = repr((seed, job.snapshot, job.name, job.signal, job.shots, tuple(job.shape)))
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")


# The compile set-up of this server, for circuits that do not name their own: the architecture
# (`ORBEL_DEFAULT_ARCH`, read at each task; "none": such circuits are not compiled and get noise)
# and the gate library of the workflow tree.
DEFAULT_ARCH = "utils.arch:tavix"
DEFAULT_LIB = ("!import", "utils.libs.u3", "lib")


def default_setup() -> tuple:
    """The directives this server compiles circuits with where they name none; () for none."""
    arch = os.environ.get("ORBEL_DEFAULT_ARCH", "").strip() or DEFAULT_ARCH
    if arch.lower() == "none":
        return ()
    return (("!arch", arch), DEFAULT_LIB)


def _leading_directives(circuit) -> int:
    n = 0
    for ins in circuit:
        if not (type(ins) is tuple and ins and isinstance(ins[0], str) and ins[0].startswith("!")):
            break
        n += 1
    return n


def _with_setup(circuit, setup):
    """`circuit` with the directives of `setup` that its leading directives do not name
    inserted after them; None when it names neither an architecture nor a gate library and
    `setup` is empty."""
    n = _leading_directives(circuit)
    named = {ins[0] for ins in circuit[:n]}
    missing = [d for d in setup if d[0] not in named]
    if not missing:
        return circuit if {"!arch", "!import"} <= named else None
    return list(circuit[:n]) + missing + list(circuit[n:])


def _lab_road(job: Job):
    """The road module when the task's points may run on the lab: the readout signals, with the
    compiler, the architectures and the gate library loadable here; else None (noise data, as
    for the network-analyser signal)."""
    from .lab import road

    if job.signal not in road.ROAD_SIGNALS or not road.available():
        return None
    return road


def _parts(job: Job, ctx, progress):
    """The circuit of every sweep point, in sweep order (the first axis slowest), in lists of at
    most `PART_POINTS`."""
    size = max(1, PART_POINTS)
    part = []
    if job.builder is not None:
        keys = [k for k, _ in job.axes]
        values = [v for _, v in job.axes]
        links = [(k, keys.index(leader)) for k, leader in job.links]
        builder = job.builder
        base = dict(job.fixed)
        base["ctx"] = ctx
        for index, point in enumerate(itertools.product(*values)):
            kw = base.copy()
            kw.update(zip(keys, point))
            for k, pos in links:
                kw[k] = point[pos]
            circ = builder(**kw)
            if type(circ) is not list:
                raise CircuitError(
                    f"the circuit builder {job.builder_name} answered a {type(circ).__name__} "
                    f"at sweep point {index}; a circuit is a list of instructions"
                )
            part.append(circ)
            progress.done = index + 1
            if len(part) == size:
                yield part
                part = []
    else:
        static = job.circuits
        for index in range(job.total):
            part.append(list(static[0] if len(static) == 1 else static[index]))
            if len(part) == size:
                progress.done = index + 1
                yield part
                part = []
        progress.done = job.total
    if part:
        yield part


class _SweepRun:
    """The parts of one task's sweep on their way to a record.

    Each part's circuits are packed for the record (what cannot be stored, or data that would be
    too large, fail the task there) and, on the lab, handed to the workers; while they run it the
    next part is built.  The part under way is settled (its values kept, its first failing point
    failing the task) before the next is handed over, so what the task holds follows the part.
    Whether the points may run on the lab at all (the signal kind, the compiler and its
    architectures loadable here) is known before the first part; one circuit that names no
    architecture on a server without a set-up of its own (`ORBEL_DEFAULT_ARCH=none`) is seen only
    once built, and sends the whole task to noise from there."""

    def __init__(self, job: Job, tid: int, progress):
        self.job = job
        self.tid = tid
        self.progress = progress
        self.seed = lab_seed()  # before anything is built: a malformed setting fails the task at once
        self.stream = _task_stream(self.seed, job)
        self.road = _lab_road(job)  # the lab's road module; None: noise data for every part
        self.setup = default_setup() if self.road is not None else ()
        self.lab = None  # the task's road on the lab, from its first part
        self.pending = None  # the part under way on the lab while the next one is built
        self.packer = zlib.compressobj(1)
        self.packed = []
        self.reads = _Reads(job)

    def run(self) -> tuple:
        """(meta text, data text, compressed circuits) of the task."""
        job = self.job
        ctx = CompileContext(codec.loads(job.config_text), tid=self.tid)
        try:
            for part in _parts(job, ctx, self.progress):
                self.keep(part)
                if self.road is not None:
                    self.measure(part)
            self.settle()
        except Exception:
            self.settle()  # a point before the one that failed here fails the task first
            raise
        except BaseException:  # an interrupt goes through as it is, starting no further jobs
            self.abandon()
            raise
        return self.finish()

    def keep(self, part) -> None:
        """Pack the part's circuits for the record and note the read-outs they add to the data."""
        self.packed.append(self.packer.compress(codec.pack(part)))
        self.reads.add(part)

    def measure(self, part) -> None:
        """Settle the part under way and hand this one to the lab (started on the first part)."""
        compiled = [_with_setup(c, self.setup) for c in part]  # the circuits as the lab compiles them
        if any(c is None for c in compiled):
            self.abandon()
            self.road = self.lab = None
            return
        self.settle()
        if self.lab is None:
            self.lab = self.start_lab()
        self.pending = self.lab.start_part(compiled)

    def start_lab(self):
        job = self.job
        bound = lab_max_points()
        if job.total > bound:
            raise OrbelError(
                f"the sweep has {job.total} points; the simulated lab runs at most {bound} "
                "(ORBEL_LAB_MAX_POINTS)"
            )
        return self.road.TaskRoad(codec.loads(job.config_text), job.signal, job.shots, seed=self.stream)

    def settle(self) -> None:
        """Keep the values of the part under way; its first failing point fails the task."""
        part, self.pending = self.pending, None
        if part is not None:
            self.lab.finish_part(part)

    def abandon(self) -> None:
        """Start no further jobs of the part under way: the task ends without its values."""
        part, self.pending = self.pending, None
        if part is not None:
            self.lab.abandon_part(part)

    def finish(self) -> tuple:
        job = self.job
        meta = dict(job.meta_items)
        meta["tid"] = self.tid
        circuits_blob = b"".join(self.packed) + self.packer.flush()
        self.packed = []
        if self.lab is not None:
            data = {job.signal: self.lab.data(job.shape)}
            meta["simulated"] = "lab"
            meta["lab"] = self.lab.describe()
            meta["lab"]["seed"] = self.seed
        else:
            rng = np.random.default_rng(self.stream)
            data = {job.signal: _simulate(job, self.reads.shape(), rng)}
            meta["noise"] = {"seed": self.seed}
        return codec.dumps(meta), codec.dumps(data), circuits_blob


def run(job: Job, tid: int, progress) -> tuple:
    """Build the circuits of every sweep point and simulate the data.

    Answers (meta text, data text, compressed circuits).  Raises whatever the
    builder raises.  `progress` is any object with an integer attribute `done`.

    The points go part by part (`PART_POINTS` of them): each part's circuits are built, packed
    for the record, run on the lab and dropped, so what the task holds follows the part, not the
    sweep; while the workers run a part, the next one is built (`_SweepRun`).  The first point
    that fails, in point order, fails the task.  Nothing is stored unless every point went
    through: the caller stores what this answers.
    """
    return _SweepRun(job, tid, progress).run()
