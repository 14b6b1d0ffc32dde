"""The compile loop: circuits to compiled programs.

    program = compile(circuit, lib=None, cfg=AUTO, arch=AUTO, signal=None, shots=1024)

A circuit is a list of instructions `(gate, target)`, optionally headed by
directives: `("!path", folder)` puts `folder` (user-expanded) at the head of
the module search path when it is an existing folder, `("!import", module,
name)` takes the gate library `module.name`, `("!arch", "module:attr")` takes
the architecture object `module.attr`. Arguments given to `compile` win over
directives: `lib=` replaces "!import", `arch=` replaces "!arch" (`arch=None`
compiles without an architecture), `cfg=` is the configuration object. Left
out, it is the architecture's snapshot configuration (`snapshot_factory`) over
`tree=` (default: the demo chip's tree); without an architecture, the loop's
own answer over that tree (`tree_config.TreeConfig`). The architecture named
by "!arch" (or passed as `arch=`, an `Architecture` or a registered name) must
be registered (`radeva.arch.register_arch`).

A gate is a name or a tuple `(name, *args)`, whose last item may be the
parameter override `("with", ("param:<key>", value), ...)`. Logical gates are
expanded depth first, one statement at a time; a pulse-level (opaque) gate
runs against the compile context: the loop asks the configuration for the
gate's parameters (`cfg._getGateConfig(name, *qubits).params`, copied, the
override applied) and sets them as `ctx.params`, applies the gate's virtual-Z
rule when one is registered, and then draws the gate's pulse commands one by
one, applying each to the context before it resumes the gate.

The compile context (`CompileContext`) shows:
  params      the running gate's parameter dict
  time        qubit -> schedule time (s); 0.0 for a qubit not seen yet
  phases      qubit -> frame phase (rad); 0.0 for a qubit not seen yet. The
              phase list handed to a virtual-Z rule is [phases[q] for q in the
              statement's qubits], and the list the rule answers is written back
  phases_ext  qubit -> per-level phases [l0, l1, l2, l3], all 0.0: level phases
              are not tracked by this loop (frame phases go through the rules)
  biases      channel target -> the "!set_bias" value (bias, edge, buffer) in
              force; 0 for a channel never set
  measures    captures so far: ("result", n) is filed under n, any other cbit
              under itself
  cfg         the configuration object
and, for the loop's own use, `lib`, `program` and `compiler`.

Commands: "!play" (waveform onto a channel target (channel, *qubits); plays on
one target add up), "!add_time", "!set_time", "!set_phase", "!add_phase" (on a
bare qubit name), "!set_bias" (on a channel target), "!capture" (a `Capture`
on its cbit; the loop fills in `hardware` = `cfg._getADChannel(qubit)`).

The compiled `Program` holds `waveforms` (waveform key -> waveform, in the
order the keys were first played), `measures` (cbit -> Capture), `plays`
(channel target -> list of the waveforms played, before channel resolution),
`biases` (list of (channel target, value, time)), `signal`, `shots`,
`arch`, `end_time` and the context `ctx`.
"""

from __future__ import annotations

import copy
import importlib
import inspect
import math
import os
import sys
from typing import Any

from .capture import Capture
from .library import Library, get_VZ_rule

__all__ = ["AUTO", "Checkpoint", "CompileContext", "Compiler", "Program", "checkpoint", "compile", "resolve_arch",
           "resolve_object", "resume"]


class _Auto:
    def __repr__(self):
        return "AUTO"


AUTO = _Auto()
MAX_DEPTH = 64


class _Zeroed(dict):
    """A table whose missing keys read as 0.0 without being added."""

    def __missing__(self, key):
        return 0.0


class _LevelPhases(dict):
    def __missing__(self, key):
        value = [0.0, 0.0, 0.0, 0.0]
        self[key] = value
        return value


class _MeasureTable(dict):
    pass


class CompileContext:
    """What a pulse-level gate reads while it runs (see the module documentation)."""

    def __init__(self, cfg=None, lib=None, program=None, compiler=None):
        self.params: dict = {}
        self.time = _Zeroed()
        self.phases = _Zeroed()
        self.phases_ext = _LevelPhases()
        self.biases = _Zeroed()
        self.measures = _MeasureTable()
        self.cfg = cfg
        self.lib = lib
        self.program = program
        self.compiler = compiler

    def __repr__(self):
        return f"<CompileContext of {len(self.time)} qubits>"


class Program:
    """A compiled program (see the module documentation)."""

    def __init__(self, signal=None, shots=1024, arch=None):
        self.waveforms: dict[str, Any] = {}
        self.measures: dict = {}
        self.plays: dict[tuple, list] = {}
        self.biases: list = []
        self.signal = signal
        self.shots = shots
        self.arch = arch
        self.end_time = 0.0
        self.ctx: CompileContext | None = None

    def __repr__(self):
        return f"<Program: {len(self.waveforms)} waveforms, {len(self.measures)} captures>"


def resolve_object(text: str, what: str):
    """`module:attr` (or `module.attr`) imported now."""
    if not isinstance(text, str) or not text:
        raise TypeError(f"{what} is named by a text 'module:attr', not {text!r}")
    module, sep, attr = text.partition(":")
    if not sep:
        module, _, attr = text.rpartition(".")
    if not module or not attr:
        raise ValueError(f"{what} {text!r} is not of the form 'module:attr'")
    obj = importlib.import_module(module)
    try:
        return getattr(obj, attr)
    except AttributeError:
        raise ImportError(f"cannot import {attr!r} from {module!r} for {what} {text!r}") from None


def resolve_arch(text):
    """The registered architecture that a "!arch" directive (or a bare registered name) names."""
    from . import arch as _arch

    if isinstance(text, str) and ":" in text:
        resolve_object(text, "architecture")  # the module's own errors first
    return _arch.resolve_arch(text)


def _split_gate(gate):
    """(name, args, overrides) of a gate: a name or (name, *args[, ("with", ...)])."""
    if isinstance(gate, str):
        return gate, (), None
    if not isinstance(gate, tuple) or not gate or not isinstance(gate[0], str):
        raise ValueError(f"a gate is a name or a tuple (name, *arguments), not {gate!r}")
    args = gate[1:]
    overrides = None
    if args and isinstance(args[-1], tuple) and args[-1] and args[-1][0] == "with":
        overrides = args[-1][1:]
        args = args[:-1]
    return gate[0], args, overrides


def _apply_overrides(params: dict, overrides, name):
    for item in overrides:
        if not (isinstance(item, tuple) and len(item) == 2 and isinstance(item[0], str)):
            raise ValueError(f"a parameter override of gate {name!r} is ('param:<key>', value), not {item!r}")
        key, value = item
        if not key.startswith("param:") or len(key) == len("param:"):
            raise ValueError(f"unknown override {key!r} of gate {name!r}: overrides are 'param:<key>'")
        params[key[len("param:"):]] = value


def _qubits_of(target) -> tuple:
    if isinstance(target, tuple):
        return target
    if isinstance(target, list):
        return tuple(target)
    return (target,)


def _split_statement(statement):
    if not isinstance(statement, tuple) or len(statement) != 2:
        raise ValueError(f"a gate statement is a pair (gate, target), not {statement!r}")
    return statement


class Compiler:
    """One compilation: the loop's state. `compile()` makes one per circuit."""

    def __init__(self, lib: Library, cfg, program: Program):
        self.lib = lib
        self.cfg = cfg
        self.program = program
        self.ctx = CompileContext(cfg, lib, program, self)
        program.ctx = self.ctx
        self._gate_params: dict = {}
        self._ad: dict = {}
        self._defaults: dict = {}
        self._awg: dict = {}
        self._finished: dict | None = None

    def _copy(self, finished=None) -> Compiler:
        """A compiler in this one's state that shares nothing mutable with it.

        Waveforms are immutable and shared; captures, the context's tables and the program's
        lists are copied.  The answers read from the configuration (gate parameters, channel
        records) are shared: the configuration is the same."""
        other = Compiler.__new__(Compiler)
        other.lib, other.cfg = self.lib, self.cfg
        other._gate_params, other._ad, other._defaults, other._awg = (
            self._gate_params, self._ad, self._defaults, self._awg)
        other._finished = finished
        memo: dict = {}
        program = Program.__new__(Program)
        ctx = CompileContext.__new__(CompileContext)
        memo[id(self.program)], memo[id(self.ctx)], memo[id(self)] = program, ctx, other
        for name, value in vars(self.program).items():
            setattr(program, name, _state_copy(value, memo))
        for name, value in vars(self.ctx).items():
            setattr(ctx, name, _state_copy(value, memo))
        other.program, other.ctx = program, ctx
        return other

    # -- gates ----------------------------------------------------------------
    def run(self, statement, depth: int = 0, vz: bool = True, lib: Library | None = None):
        """Expand one gate statement down to pulse commands and apply them."""
        if depth > MAX_DEPTH:
            raise RecursionError(f"gate expansion deeper than {MAX_DEPTH} levels at {statement!r}")
        lib = self.lib if lib is None else lib
        gate, target = _split_statement(statement)
        name, args, overrides = _split_gate(gate)
        entry = lib[name]
        if entry.kind == "gate":
            if overrides is not None:
                raise ValueError(f"parameter overrides apply to pulse-level gates, not to {name!r}")
            for st in entry.body(target, *args):
                self.run(st, depth + 1, lib=lib)
            return
        rule = get_VZ_rule(name) if vz else None
        if rule is None:
            self._run_opaque(entry, name, args, overrides, target)
            return
        qubits = _qubits_of(target)
        if isinstance(gate, str):
            gate = (name, *self._positional_defaults(entry))
        phases = [self.ctx.phases[q] for q in qubits]
        statements, new_phases = rule((gate, target), phases)
        for q, p in zip(qubits, new_phases):
            self.ctx.phases[q] = p
        for st in statements:
            self.run(st, depth + 1, vz=False, lib=lib)

    def _positional_defaults(self, entry) -> tuple:
        """Defaults of the body's arguments after (ctx, qubits), for bare-name statements."""
        if entry.name not in self._defaults:
            try:
                params = list(inspect.signature(entry.body).parameters.values())[2:]
            except (TypeError, ValueError):
                params = []
            values = []
            for p in params:
                if p.kind not in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) or p.default is p.empty:
                    break
                values.append(p.default)
            self._defaults[entry.name] = tuple(values)
        return self._defaults[entry.name]

    def gate_params(self, name, qubits) -> dict:
        key = (name, qubits)
        if key not in self._gate_params:
            self._gate_params[key] = self.cfg._getGateConfig(name, *qubits).params
        return self._gate_params[key]

    def _run_opaque(self, entry, name, args, overrides, target):
        qubits = _qubits_of(target)
        params = dict(self.gate_params(name, qubits))
        if overrides is not None:
            _apply_overrides(params, overrides, name)
        ctx = self.ctx
        saved = ctx.params
        ctx.params = params
        try:
            apply = self.apply
            for command in entry.body(ctx, qubits, *args):
                apply(command)
        finally:
            ctx.params = saved

    # -- commands -------------------------------------------------------------
    def apply(self, command):
        """Apply one pulse command to the context and the program."""
        try:
            (op, value), target = command
        except (TypeError, ValueError):
            raise ValueError(f"a pulse command is ((command, value), target), not {command!r}") from None
        ctx = self.ctx
        if op == "!play":
            if not isinstance(target, tuple) or len(target) < 2:
                raise ValueError(f"'!play' needs a channel target (channel, *qubits), not {target!r}")
            self.program.plays.setdefault(target, []).append(value)
        elif op == "!add_time":
            ctx.time[target] = ctx.time[target] + value
        elif op == "!set_time":
            ctx.time[target] = value
        elif op == "!set_phase":
            ctx.phases[target] = value
        elif op == "!add_phase":
            ctx.phases[target] = ctx.phases[target] + value
        elif op == "!set_bias":
            if not isinstance(target, tuple) or not target:
                raise ValueError(f"'!set_bias' needs a channel target (channel, *qubits), not {target!r}")
            ctx.biases[target] = value
            when = max((ctx.time[q] for q in target[1:]), default=0.0)
            self.program.biases.append((target, value, when))
        elif op == "!capture":
            if not isinstance(value, Capture):
                raise TypeError(f"'!capture' carries a Capture, not {type(value).__name__}")
            if value.hardware is None:
                value.hardware = self._ad_channel(value.qubit)
            self.program.measures[target] = value
            key = target[1] if isinstance(target, tuple) and len(target) == 2 and target[0] == "result" else target
            ctx.measures[key] = value
        else:
            raise ValueError(f"unknown pulse command {op!r}")

    def _ad_channel(self, qubit):
        if qubit not in self._ad:
            getter = getattr(self.cfg, "_getADChannel", None)
            self._ad[qubit] = getter(qubit) if getter is not None else None
        return self._ad[qubit]

    # -- channels -------------------------------------------------------------
    def finish(self):
        """Resolve every played channel into waveform keys and add up the plays."""
        from waveforms import Waveform, WaveVStack, cos, sin  # the loop's only use of the algebra

        program = self.program
        per_key: dict[str, list] = {}
        for target, parts in program.plays.items():
            keys = self._awg.get(target)
            if keys is None:
                keys = self._awg[target] = _keys_of(self.cfg._getAWGChannel(target[0], *target[1:]))
            for key, kind, lo in keys:
                per_key.setdefault(key, []).append((kind, lo, parts))
        finished = self._finished
        totals: dict = {}  # id(plays) -> (the live plays, their sum): the I and Q keys share one
        for key, groups in per_key.items():
            if finished is not None:
                # a channel whose plays are the very waveforms of an earlier finish adds up to
                # the same waveform
                made = finished.get(key)
                if made is not None and _same_plays(made[0], groups):
                    program.waveforms[key] = made[1]
                    continue
            waves = []
            for kind, lo, parts in groups:
                got = totals.get(id(parts))
                if got is None:
                    live = [w for w in parts if not _is_zero(w, Waveform)]
                    got = totals[id(parts)] = (live, WaveVStack(live).simplify() if len(live) > 1 else None)
                live, total = got
                if not live:
                    continue
                if kind is None:
                    waves.extend(live)
                    continue
                if total is None:
                    total = live[0]
                # the stand-in's down-conversion: the product with the local
                # oscillator; the sum-frequency image is left to the instrument
                waves.append(total * _lo_carrier(kind, lo, cos, sin))
            program.waveforms[key] = WaveVStack(waves) if len(waves) != 1 else waves[0]
            if finished is not None:
                finished[key] = ([(kind, lo, tuple(parts)) for kind, lo, parts in groups], program.waveforms[key])
        program.end_time = max(self.ctx.time.values(), default=0.0)
        return program


_LO_CARRIERS: dict = {}


def _lo_carrier(kind, lo, cos, sin):
    """2 cos(2 pi lo t) for "I", -2 sin(2 pi lo t) for "Q": made once per oscillator (it is only
    ever multiplied, never changed)."""
    key = (kind, type(lo), lo)
    got = _LO_CARRIERS.get(key)
    if got is None:
        got = 2 * cos(2 * math.pi * lo) if kind == "I" else -2 * sin(2 * math.pi * lo)
        if len(_LO_CARRIERS) > 256:
            _LO_CARRIERS.clear()
        _LO_CARRIERS[key] = got
    return got


def _same_plays(saved, groups) -> bool:
    if len(saved) != len(groups):
        return False
    for (kind, lo, parts), (kind2, lo2, parts2) in zip(saved, groups):
        if kind != kind2 or lo != lo2 or len(parts) != len(parts2):
            return False
        for a, b in zip(parts, parts2):
            if a is not b:
                return False
    return True


_SHARED = (str, int, float, complex, bool, type(None), tuple, frozenset, bytes)


def _state_copy(value, memo):
    """A copy of a piece of the loop's state: containers and captures copied, waveforms and
    other immutable values shared."""
    if isinstance(value, _SHARED):
        return value
    got = memo.get(id(value))
    if got is not None:
        return got
    if isinstance(value, dict):
        out = value.__class__()
        memo[id(value)] = out
        for k, v in value.items():
            out[k] = _state_copy(v, memo)
        return out
    if isinstance(value, list):
        out = []
        memo[id(value)] = out
        out.extend(_state_copy(v, memo) for v in value)
        return out
    if isinstance(value, Capture):
        out = copy.copy(value)
        memo[id(value)] = out
        if isinstance(value.params, dict):
            out.params = dict(value.params)
        return out
    return value


def _is_zero(w, plain=None) -> bool:
    if plain is not None and type(w) is plain:  # a plain waveform: its own pieces, read directly
        for e in w._seq:
            if e.terms:
                return False
        return True
    seq = getattr(w, "seq", None)
    return seq is not None and all(getattr(e, "is_zero", False) for e in seq)


def _key_name(rec):
    name = getattr(rec, "name", None)
    if isinstance(name, str):
        return name
    if isinstance(rec, str):
        return rec
    return rec[0]


def _keys_of(record):
    """[(waveform key, None | "I" | "Q", lo_freq)] of a channel record."""
    if isinstance(record, str):
        return [(record, None, 0)]
    if hasattr(record, "lo_freq") and (hasattr(record, "I") or hasattr(record, "Q")):
        lo = record.lo_freq or 0
        out = []
        for part in ("I", "Q"):
            rec = getattr(record, part, None)
            if rec is not None:
                out.append((_key_name(rec), part, lo))
        return out
    return [(_key_name(record), None, 0)]


def _default_cfg(arch=None, tree=None):
    if tree is None:
        from orbel import demo_chip

        tree = demo_chip.build()
    factory = getattr(arch, "snapshot_factory", None)
    if factory is not None:
        return factory(tree)
    from .tree_config import TreeConfig

    return TreeConfig(tree)


def _directive(instruction) -> bool:
    return (
        isinstance(instruction, tuple)
        and bool(instruction)
        and isinstance(instruction[0], str)
        and instruction[0].startswith("!")
    )


def _start(circuit, lib, cfg, arch, signal, shots, tree):
    """The compiler for `circuit` after its directives, and the circuit's gate statements."""
    if isinstance(circuit, (str, bytes)) or not hasattr(circuit, "__iter__"):
        raise TypeError(f"a circuit is a list of instructions, not {type(circuit).__name__}")
    circuit = list(circuit)
    body = []
    for instruction in circuit:
        if not _directive(instruction):
            body.append(instruction)
            continue
        kind = instruction[0]
        if kind == "!path":
            folder = os.path.expanduser(str(instruction[1]))
            if os.path.isdir(folder) and folder not in sys.path:
                sys.path.insert(0, folder)
        elif kind == "!import":
            if lib is None:
                if len(instruction) != 3:
                    raise ValueError(f"'!import' names a module and an attribute, not {instruction!r}")
                lib = resolve_object(f"{instruction[1]}:{instruction[2]}", "gate library")
        elif kind == "!arch":
            if arch is AUTO:
                arch = resolve_arch(instruction[1])
        else:
            raise ValueError(f"unknown directive {kind!r}")
    if lib is None:
        raise ValueError("no gate library: pass lib= or head the circuit with ('!import', module, name)")
    if not isinstance(lib, Library):
        raise TypeError(f"a gate library is a radeva.Library, not {type(lib).__name__}")
    if arch is AUTO:
        arch = None
    elif arch is not None:
        arch = resolve_arch(arch)
    if cfg is AUTO:
        cfg = _default_cfg(arch, tree)
    program = Program(signal=signal, shots=shots, arch=arch)
    return Compiler(lib, cfg, program), body


def compile(circuit, lib=None, cfg=AUTO, arch=AUTO, *, signal=None, shots=1024, tree=None) -> Program:  # noqa: A001
    """Compile `circuit` into a `Program` (see the module documentation)."""
    compiler, body = _start(circuit, lib, cfg, arch, signal, shots, tree)
    for instruction in body:
        compiler.run(instruction)
    return compiler.finish()


class Checkpoint:
    """The loop's state after the leading part of a circuit (`checkpoint`), to compile any
    circuit that starts with that part from (`resume`) without running its gates again.

    The loop is a fold over the statements: what it holds after a run of statements follows
    from those statements, the gate library and the configuration alone, so every circuit
    with the same leading statements reaches the same state there."""

    def __init__(self, compiler: Compiler):
        self._compiler = compiler
        self._finished: dict = {}  # waveform key -> (the plays it was made of, the waveform)

    def compiler(self) -> Compiler:
        """A compiler in the saved state, independent of the checkpoint."""
        return self._compiler._copy(self._finished)


def checkpoint(head, lib=None, cfg=AUTO, arch=AUTO, *, signal=None, shots=1024, tree=None) -> Checkpoint:
    """Run the leading part `head` of a circuit (directives included) and keep the state."""
    compiler, body = _start(head, lib, cfg, arch, signal, shots, tree)
    for instruction in body:
        compiler.run(instruction)
    return Checkpoint(compiler)


def resume(point: Checkpoint, rest) -> Program:
    """The program of the circuit `head + rest`, from the checkpoint of `head`; `rest` holds
    gate statements only (directives belong to the head)."""
    rest = list(rest)
    for instruction in rest:
        if _directive(instruction):
            raise ValueError(f"directive {instruction!r} after the checkpoint: directives lead a circuit")
    compiler = point.compiler()
    for instruction in rest:
        compiler.run(instruction)
    return compiler.finish()
