"""Reading waveforms from text.

`wave_eval(text)` reads a waveform expression such as

    "zero()"
    "square(1e-06) >> 5e-07"
    "0.5 * cosPulse(2e-08, plateau=1e-08) * cos(2 * pi * 5e6) >> 1e-07"

Grammar (the operators and their precedence are Python's)::

    expr    := sum (('>>' | '<<') sum)*         time shift of a waveform by a number
    sum     := product (('+' | '-') product)*
    product := unary (('*' | '/') unary)*       '/' only by a number
    unary   := ('-' | '+') unary | power
    power   := atom ['**' unary]                numbers only
    atom    := NUMBER | 'pi' | 'inf' | NAME '(' [arg (',' arg)*] ')' | '(' expr ')'
    arg     := expr | NAME '=' expr

NAME in a call is one of the waveform functions in `FUNCTIONS`; their
arguments are numbers. A text that evaluates to a number gives the constant
waveform of that value.

The text is parsed into a syntax tree by Python's own parser (which runs
nothing) and the tree is walked here node by node: only the forms above are
accepted, everything else (attribute access, subscripts, other names, strings,
comprehensions, lambdas, ...) is refused with `WaveformParseError` before any
value is computed. Nothing is ever passed to `eval` or `exec`.
"""

from __future__ import annotations

import ast
import math
import operator

from . import waveform as _wf
from .waveform import Waveform, _is_real

# Functions a text may call, by the name it calls them with.
FUNCTIONS = {
    "zero": _wf.zero,
    "one": _wf.one,
    "const": _wf.const,
    "step": _wf.step,
    "square": _wf.square,
    "cos": _wf.cos,
    "sin": _wf.sin,
    "cosPulse": _wf.cosPulse,
    "coshPulse": _wf.coshPulse,
    "gaussian": _wf.gaussian,
    "window": _wf.window,
    # the elementary factors of the canonical text of a waveform
    "cosh": _wf.cosh_,
    "sinh": _wf.sinh_,
    "gauss": _wf.gauss_,
    "tpow": _wf.tpow_,
}
CONSTANTS = {"pi": math.pi, "inf": math.inf}
MAX_LENGTH = 100_000
MAX_DEPTH = 100

_OPERATORS = {
    ast.FloorDiv: "'//'",
    ast.Mod: "'%'",
    ast.MatMult: "'@'",
    ast.BitAnd: "'&'",
    ast.BitOr: "'|'",
    ast.BitXor: "'^'",
    ast.Invert: "'~'",
    ast.Not: "'not'",
}

_DESCRIBE = {
    ast.Attribute: "attribute access",
    ast.Subscript: "subscripts",
    ast.Lambda: "lambda",
    ast.ListComp: "comprehensions",
    ast.SetComp: "comprehensions",
    ast.DictComp: "comprehensions",
    ast.GeneratorExp: "comprehensions",
    ast.Compare: "comparisons",
    ast.BoolOp: "'and'/'or'",
    ast.IfExp: "conditional expressions",
    ast.NamedExpr: "assignment expressions",
    ast.JoinedStr: "text literals",
    ast.List: "lists",
    ast.Tuple: "tuples",
    ast.Dict: "dicts",
    ast.Set: "sets",
    ast.Starred: "'*' unpacking",
    ast.Await: "await",
}


class WaveformParseError(ValueError):
    """A waveform text that cannot be read."""


def _short(text: str) -> str:
    return repr(text if len(text) <= 80 else text[:77] + "...")


class _Reader:
    def __init__(self, text: str):
        self.text = text

    def fail(self, message: str):
        raise WaveformParseError(f"{message} in waveform expression {_short(self.text)}")

    def value(self, node: ast.AST, depth: int = 0):
        if depth > MAX_DEPTH:
            self.fail("too deeply nested")
        if isinstance(node, ast.Constant):
            v = node.value
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                return v
            if isinstance(v, (str, bytes)):
                self.fail("text literals not allowed")
            self.fail(f"the literal {v!r} is not allowed")
        if isinstance(node, ast.Name):
            if node.id in CONSTANTS:
                return CONSTANTS[node.id]
            self.fail(f"unknown name {node.id!r}")
        if isinstance(node, ast.UnaryOp):
            operand = self.value(node.operand, depth + 1)
            if isinstance(node.op, ast.USub):
                return -operand
            if isinstance(node.op, ast.UAdd):
                return operand
            self.fail(f"the operator {_OPERATORS.get(type(node.op), type(node.op).__name__)} is not allowed")
        if isinstance(node, ast.BinOp):
            return self.binary(node, depth)
        if isinstance(node, ast.Call):
            return self.call(node, depth)
        self.fail(f"{_DESCRIBE.get(type(node), type(node).__name__)} not allowed")

    def binary(self, node: ast.BinOp, depth: int):
        # Walk a left-leaning chain such as "a + b + c + ..." in a loop, so long
        # sums cost no nesting depth; only right operands and arguments nest.
        chain = []
        while isinstance(node, ast.BinOp):
            chain.append(node)
            node = node.left
        value = self.value(node, depth + 1)
        for link in reversed(chain):
            value = self.apply(link.op, value, self.value(link.right, depth + 1))
        return value

    def apply(self, op: ast.operator, left, right):
        try:
            if isinstance(op, ast.Add):
                return left + right
            if isinstance(op, ast.Sub):
                return left - right
            if isinstance(op, ast.Mult):
                return left * right
            if isinstance(op, ast.Div):
                if not _is_real(right):
                    self.fail("only division by a number is allowed")
                return left / right
            if isinstance(op, ast.Pow):
                if not (_is_real(left) and _is_real(right)):
                    self.fail("'**' is allowed between numbers only")
                return math.pow(float(left), float(right))
            if isinstance(op, (ast.RShift, ast.LShift)):
                if not isinstance(left, Waveform) or not _is_real(right):
                    self.fail("a shift needs a waveform on the left and a number on the right")
                return operator.rshift(left, right) if isinstance(op, ast.RShift) else operator.lshift(left, right)
        except WaveformParseError:
            raise
        except (ArithmeticError, ValueError, TypeError) as exc:
            self.fail(f"{type(exc).__name__}: {exc}")
        self.fail(f"the operator {_OPERATORS.get(type(op), type(op).__name__)} is not allowed")

    def call(self, node: ast.Call, depth: int):
        func = node.func
        if isinstance(func, ast.Attribute):
            self.fail("attribute access not allowed")
        if not isinstance(func, ast.Name):
            self.fail("only waveform functions may be called")
        if func.id not in FUNCTIONS:
            self.fail(f"unknown function {func.id!r}")
        args = []
        for a in node.args:
            if isinstance(a, ast.Starred):
                self.fail("'*' unpacking not allowed")
            args.append(self.argument(func.id, a, depth))
        kwargs = {}
        for k in node.keywords:
            if k.arg is None:
                self.fail("'**' unpacking not allowed")
            kwargs[k.arg] = self.argument(func.id, k.value, depth)
        try:
            return FUNCTIONS[func.id](*args, **kwargs)
        except (TypeError, ValueError, ArithmeticError) as exc:
            self.fail(f"bad arguments to {func.id}(): {exc}")

    def argument(self, name: str, node: ast.AST, depth: int):
        v = self.value(node, depth + 1)
        if not _is_real(v):
            self.fail(f"the arguments of {name}() must be numbers")
        return v


def wave_eval(text: str) -> Waveform:
    """The waveform written in `text` (see the module documentation for the grammar)."""
    if not isinstance(text, str):
        raise TypeError(f"wave_eval needs a text, not {type(text).__name__}")
    if len(text) > MAX_LENGTH:
        raise WaveformParseError(f"waveform expression longer than {MAX_LENGTH} characters")
    reader = _Reader(text)
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
        msg = exc.msg if isinstance(exc, SyntaxError) else str(exc) or type(exc).__name__
        raise WaveformParseError(f"cannot parse waveform expression {_short(text)}: {msg}") from None
    try:
        result = reader.value(tree.body)
    except RecursionError:
        reader.fail("too deeply nested")
    if isinstance(result, Waveform):
        return result
    if _is_real(result):
        try:
            return _wf.const(result)
        except (TypeError, ValueError) as exc:
            reader.fail(str(exc))
    reader.fail("not a waveform")


__all__ = ["CONSTANTS", "FUNCTIONS", "WaveformParseError", "wave_eval"]
