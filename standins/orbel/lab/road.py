"""One circuit through the product's road on the simulated lab.

compile (directives "!path", "!arch", "!import", against the configuration tree of the task)
-> the architecture's `assembly_code` (instrument commands and data map) -> the simulated
instruments (`Lab.execute`) -> the architecture's `assembly_data` (results).
"""

from __future__ import annotations

import contextlib
import marshal
import importlib
import io
import sys
import threading
import warnings
from pathlib import Path

from .instruments import Lab, lab_max_samples
from .model import ChipModel

__all__ = ["available", "check_circuit", "CompileError", "Road", "TaskRoad", "ROAD_SIGNALS"]

_STDOUT_SWAP = threading.Lock()
# Recording warnings swaps process-wide state too: one task at a time records them.
_WARNINGS_SWAP = threading.Lock()
# Distinct compiler warnings kept with a record, at most.
MAX_WARNINGS = 50

# The record signal kinds that the road answers (the network-analyser "S" is not a readout).
ROAD_SIGNALS = ("iq_avg", "iq", "state", "population")

# The workflow tree shipped with the stand-ins: "utils.arch", "utils.libs" for circuits whose
# "!path" folder does not exist on this machine.
WORKFLOWS = Path(__file__).resolve().parents[2] / "workflows"


def _ensure_workflows():
    try:
        importlib.import_module("utils.arch")
        return True
    except ImportError:
        pass
    if WORKFLOWS.is_dir() and str(WORKFLOWS) not in sys.path:
        sys.path.append(str(WORKFLOWS))
    for name in [m for m in sys.modules if m == "utils" or m.startswith("utils.")]:
        if sys.modules[name] is None:
            del sys.modules[name]
    try:
        importlib.import_module("utils.arch")
        importlib.import_module("utils.libs.u3")
        return True
    except ImportError:
        return False


def available() -> bool:
    """Whether the compiler, the architectures and the gate library can be loaded here."""
    try:
        importlib.import_module("radeva.compiler")
        importlib.import_module("radeva.program")
    except ImportError:
        return False
    return _ensure_workflows()


def _same(a, b) -> bool:
    """Equal and of the same types all the way down: 1, 1.0 and True compile apart."""
    if type(a) is not type(b):
        return False
    if type(a) in (tuple, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    try:
        return bool(a == b)
    except Exception:  # values that do not compare (arrays): not the same
        return False


_PLAIN = (str, int, float, complex, bool, type(None))  # not bytes: numpy scalars marshal as bytes


def _plain(value) -> bool:
    """Built of text, numbers, None, tuples and lists only: its repr says its value and types."""
    if type(value) in (tuple, list):
        return all(_plain(x) for x in value)
    return type(value) in _PLAIN


def common_head(circuits) -> int:
    """The number of leading instructions that every circuit of `circuits` holds alike."""
    first = circuits[0]
    n = len(first)
    # plain instructions compare by their repr, which tells 1, 1.0 and True apart; a run of
    # them compares in one piece by its marshalled form, which tells them apart too (and
    # marks anything else, numpy scalars included, as other than plain values)
    shown = [repr(ins) if _plain(ins) else None for ins in first]
    plain = next((k for k, text in enumerate(shown) if text is None), len(first))
    runs: dict = {}
    for c in circuits[1:]:
        if n == 0:
            break
        k = 0
        m = min(n, plain, len(c))
        if m:
            run = runs.get(m)
            if run is None:
                run = runs[m] = marshal.dumps(list(first[:m]), 2)
            try:
                alike = marshal.dumps(list(c[:m]), 2) == run
            except ValueError:  # something that does not marshal: compared one by one
                alike = False
            if alike:
                if m == n:
                    continue
                k = m
        limit = min(n, len(c))
        while k < limit:
            a, b = c[k], first[k]
            if not (a is b or (repr(a) == shown[k] if shown[k] is not None else _same(a, b))):
                break
            k += 1
        n = k
    return n


class CompileError(ValueError):
    """A circuit names what the configuration does not hold."""


def check_circuit(circuit, tree) -> None:
    """Refuse, before compiling, the targets the configuration does not hold and bias settings
    without a value (a bias the configuration misses reads as None)."""
    for index, ins in enumerate(circuit):
        if not (type(ins) is tuple and len(ins) == 2):
            continue
        gate, target = ins
        if isinstance(gate, str) and (gate.startswith("!") or gate == "Barrier"):
            continue  # a barrier over elements the chip lacks orders nothing
        names = (target,) if isinstance(target, str) else target if isinstance(target, (tuple, list)) else ()
        for name in names:
            if isinstance(name, str) and name not in tree:
                raise CompileError(
                    f"instruction {index} {ins!r}: the configuration holds no element {name!r}"
                )
        if type(gate) is tuple and gate and gate[0] == "setBias" and len(gate) > 2 and gate[2] is None:
            raise CompileError(
                f"instruction {index} {ins!r}: the bias of {target!r} is missing "
                f"(None): set it in the configuration before running"
            )


def _reads(circuit) -> bool:
    """Whether the circuit holds a read-out ("Measure")."""
    for ins in circuit:
        if type(ins) is tuple and len(ins) == 2:
            gate = ins[0]
            if gate == "Measure" or (type(gate) is tuple and gate and gate[0] == "Measure"):
                return True
    return False


def _nothing_read(signal, shots):
    """The value of a point whose circuit reads nothing: no columns, as the signal shapes them."""
    import numpy as np

    dtype = {"iq_avg": complex, "iq": complex, "population": float, "state": np.int64}[signal]
    return np.zeros((shots, 0) if signal in ("iq", "state") else (0,), dtype=dtype)


class Road:
    """Compile-assemble-execute-assemble for the points of one task."""

    def __init__(self, tree: dict, signal: str, shots: int, seed: int = 0, model: ChipModel | None = None,
                 max_samples: int | None = None):
        from radeva.program import Signal

        # the samples one point may need, read once per task: workers get it with every job
        self.max_samples = lab_max_samples() if max_samples is None else max_samples
        _ensure_workflows()
        self.tree = tree
        self.signal = signal
        self.flags = Signal.from_name(signal)
        self.shots = shots
        self.model = ChipModel.of(tree) if model is None else model
        self.seed = seed
        self.point = 0
        self._configs = {}
        self.time_ours = 0.0   # compile + command assembly + result assembly
        self.time_lab = 0.0    # the simulated instruments
        self.time_compile = 0.0   # of time_ours: the compile loop with the gate library
        self.time_assembly = 0.0  # of time_ours: the architecture's command and result assembly
        self._head = 0            # statements every circuit of the task starts with
        self._checkpoint = None   # the compile loop's state after them

    def _config(self, circuit):
        """The configuration answer of the circuit's architecture over the task's tree, made once
        per architecture: every point of a task reads the same snapshot."""
        from radeva.compiler import AUTO, _directive, resolve_arch

        named = next((ins[1] for ins in circuit if _directive(ins) and ins[0] == "!arch" and len(ins) > 1), None)
        if named is None:
            return AUTO
        key = named if isinstance(named, str) else id(named)
        if key not in self._configs:
            arch = resolve_arch(named)
            factory = getattr(arch, "snapshot_factory", None)
            self._configs[key] = AUTO if factory is None else factory(self.tree)
        return self._configs[key]

    def _compile(self, circuit):
        """The program of one circuit.  The statements every circuit of the task starts with
        are compiled once; each point resumes from the loop's state after them."""
        from radeva.compiler import _directive, checkpoint, resume
        from radeva.compiler import compile as compile_circuit

        head = self._head
        if head and len(circuit) >= head and not any(_directive(ins) for ins in circuit[head:]):
            if self._checkpoint is None:
                self._checkpoint = checkpoint(circuit[:head], cfg=self._config(circuit), signal=self.flags,
                                              shots=self.shots, tree=self.tree)
            return resume(self._checkpoint, circuit[head:])
        return compile_circuit(circuit, cfg=self._config(circuit), signal=self.flags, shots=self.shots,
                               tree=self.tree)

    def share_head(self, circuits) -> int:
        """Note the statements that all `circuits` start with (compiled once for all of them)."""
        self._head = common_head(circuits) if len(circuits) > 1 else 0
        self._checkpoint = None
        return self._head

    @staticmethod
    def _instrument_commands(program):
        """(commands, data map) of a compiled program: the architecture's command assembly, and
        before it the flux sources' steps through the program's bias settings in time order."""
        from radeva.commands import WRITE
        from radeva.instruments import assemble

        cmds, data_map = assemble(program)
        steps: dict = {}
        for target, value, when in program.biases:
            if isinstance(target, tuple) and len(target) == 2 and target[0] == "Z":
                bias = value[0] if isinstance(value, tuple) else value
                steps.setdefault(target[1], []).append((float(when), float(bias)))
        writes = [WRITE(f"{q}.Z.BiasSteps", sorted(s, key=lambda step: step[0])) for q, s in steps.items()]
        return writes + list(cmds), data_map

    def instrument_commands(self, circuit) -> list:
        """The instrument commands `run` hands the simulated instruments for `circuit`."""
        check_circuit(circuit, self.tree)
        return self._instrument_commands(self._compile(circuit))[0]

    def run(self, circuit):
        """The result of one circuit: the array of the task's signal."""
        import time

        t0 = time.perf_counter()
        check_circuit(circuit, self.tree)
        program = self._compile(circuit)
        ta = time.perf_counter()
        cmds, data_map = self._instrument_commands(program)
        t1 = time.perf_counter()
        lab = Lab(self.model, self.tree, seed=(self.seed, self.point), max_samples=self.max_samples)
        raw = lab.execute(cmds)
        t2 = time.perf_counter()
        # the result assembly prints a report of the raw data; the lab keeps it off the
        # server's output.  Swapping sys.stdout is process-wide: one task at a time swaps it,
        # so concurrent tasks always put back what they found
        with _STDOUT_SWAP, contextlib.redirect_stdout(io.StringIO()):
            result = program.arch.assembly_data(raw, data_map)
        t3 = time.perf_counter()
        self.time_compile += ta - t0
        self.time_assembly += (t1 - ta) + (t3 - t2)
        self.time_ours += (t1 - t0) + (t3 - t2)
        self.time_lab += t2 - t1
        self.point += 1
        if self.signal not in result:
            if not _reads(circuit):
                return _nothing_read(self.signal, self.shots)
            raise KeyError(f"the results of the circuit hold no {self.signal!r} (keys: {sorted(result)})")
        return result[self.signal]


class TaskRoad(Road):
    """The road for every point of one task; the data of all points in the task's shape.

    The points may come in parts, in point order (`start_part` and `finish_part` for each, then
    `data`): a large sweep is built, run and dropped part by part, and its data are those of one
    run over all points."""

    def __init__(self, tree, signal, shots, seed=0):
        import hashlib

        digest = hashlib.sha256(str(seed).encode()).digest()
        super().__init__(tree, signal, shots, seed=int.from_bytes(digest[:8], "little"))
        self.blocks = []          # the values of every part so far, in point order, one array each
        self._shape = None        # the shape of point 0's value
        self._started = 0         # the points started so far
        self.warnings = []
        self.workers = 1
        self.time_road = 0.0
        self._first = None        # the circuit of point 0, which every part's head is compared with

    def _note_head(self, circuits) -> None:
        """The shared head of the points so far: what the first part's circuits start with alike,
        shortened by later parts that share less of it with point 0."""
        if self._first is None:
            self._first = circuits[0]
            self.share_head(circuits)
            return
        if self._head:
            head = common_head([self._first[: self._head], *circuits])
            if head < self._head:
                self._head = head
                self._checkpoint = None

    def start_part(self, circuits):
        """Start the next points of the task (`circuits`, following those started so far) and
        answer them under way, for `finish_part`: on the workers they run while the task's
        thread goes on (builds the next part, say)."""
        import time

        from .pool import start_points

        t0 = time.perf_counter()
        first = self._started
        self._started += len(circuits)
        self._note_head(circuits)
        self.point = first
        return circuits, first, start_points(self, circuits), t0

    def finish_part(self, part) -> None:
        """Wait for the points of `start_part`'s answer (or run them here: few points, or a worker
        that ended) and keep their values; the first that failed fails the task.  What the
        compiler warns about (gates compiled without calibrated parameters, say) belongs to the
        record, as a measurement server running in its own process would keep it: it is kept
        for `meta["lab"]["warnings"]` instead of reaching the output of the process that
        submitted the task."""
        import numpy as np

        import time

        from .pool import finish_points

        circuits, first, points, t0 = part
        values = None if points is None else finish_points(self, points)
        if values is None:
            self.point = first
            with _WARNINGS_SWAP, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                values = [np.asarray(self.run(c)) for c in circuits]
            self.warnings = list(dict.fromkeys(
                self.warnings + [f"{w.category.__name__}: {w.message}" for w in caught]))
        # every point reads the same bits; a part's values are kept as one array, so that no
        # small object per point outlives its part (they would pin the memory the part's
        # circuits were built in)
        if self._shape is None:
            self._shape = values[0].shape
        for k, v in enumerate(values):
            if v.shape != self._shape:
                raise ValueError(
                    f"sweep point {first + k} answered {self.signal} of shape {v.shape}, point 0 of shape "
                    f"{self._shape}: every point of a record reads the same bits"
                )
        self.blocks.append(np.stack(values))
        self.time_road += time.perf_counter() - t0

    @staticmethod
    def abandon_part(part) -> None:
        """Start no further jobs of `start_part`'s answer: the task ends without its values."""
        if part[2] is not None:
            part[2].abandon()

    def data(self, shape):
        """The values of every point run, in the task's shape."""
        import numpy as np

        blocks = self.blocks
        return (blocks[0] if len(blocks) == 1 else np.concatenate(blocks)).reshape(tuple(shape) + self._shape)

    def run_all(self, circuits, shape):
        """The data of every point of `circuits`, run in one part."""
        self.finish_part(self.start_part(circuits))
        return self.data(shape)

    def describe(self) -> dict:
        from .model import MODEL_VERSION

        return {
            "producer": "simulated lab",
            "model": MODEL_VERSION,
            "seed": self.seed,
            "workers": self.workers,
            "time_compile_assembly": round(self.time_ours, 6),
            "time_compile": round(self.time_compile, 6),
            "time_assembly": round(self.time_assembly, 6),
            "time_instruments": round(self.time_lab, 6),
            "time_road": round(self.time_road, 6),
            "warnings": self.warnings[:MAX_WARNINGS],
        }
