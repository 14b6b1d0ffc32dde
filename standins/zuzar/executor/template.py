"""What workflow templates use of the executor, and the template engine.

A template is a workflow file whose parameters are written as calls of `VAR`
at the top of the file, one per line:

    qubits = VAR("qubits")
    stage = VAR("stage", 1)

`inject_mapping(text, mapping, path)` replaces the `VAR(...)` call of every
name in the mapping by the literal text of its value (`repr`, checked to read
back as an equal value), so the generated file holds the values themselves and
never pastes caller text into code.  A name that the template does not declare
is a `TemplateKeyError`; a value without a literal form is a `TemplateTypeError`.
The hash string is taken over the generated text, so one file is generated per
distinct instantiation.
"""

from __future__ import annotations

import ast
import hashlib
import re
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

# VAR("name") or VAR('name', <default without parentheses>) on one line.
_VAR_CALL = re.compile(r"""VAR\(\s*(["'])([A-Za-z_]\w*)\1\s*(?:,[^()\n]*)?\)""")


class TemplateKeyError(KeyError):
    """A mapping names a parameter that the template does not declare.  args[0] is the message."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


class TemplateTypeError(TypeError):
    """A mapping value that cannot be written into a workflow file as a literal."""


def VAR(name: str, default=None):
    """Parameter placeholder of a workflow template.

    Answers `default` when it is truthy, else the value under `name` in the
    mapping `input` of the calling module (None when the module has no such
    mapping or it holds no such name). `input` is read at call time, so the
    executor can fill it before the template's body runs."""
    if default:
        return default
    values = sys._getframe(1).f_globals.get("input")
    if isinstance(values, Mapping):
        return values.get(name, None)
    return None


@dataclass(frozen=True)
class ManualAnalysis:
    """The answer of an `analyze` that leaves the judgement to a person."""

    result: Any = None
    message: str = "needs a person's review"
    state: str = "Manual"


def manual_analysis(result=None, message: str = "needs a person's review") -> ManualAnalysis:
    """Mark `result` for review by a person instead of an automatic decision."""
    return ManualAnalysis(result, message)


def template_parameters(text: str) -> list[str]:
    """The parameter names a template declares, in the order of the file."""
    names = []
    for match in _VAR_CALL.finditer(text):
        if match.group(2) not in names:
            names.append(match.group(2))
    return names


def _literal(key, value) -> str:
    if hasattr(value, "tolist") and not isinstance(value, (str, bytes)):
        value = value.tolist()  # numpy arrays and scalars become plain lists and numbers
    text = repr(value)
    try:
        same = ast.literal_eval(text) == value
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        same = False
    if not same:
        raise TemplateTypeError(f"value of {key!r} has no literal form: {text}")
    return text


def inject_mapping(text: str, mapping: dict, path: str = "") -> tuple[str, str]:
    """The template `text` with the values of `mapping` filled in, and the hash string of the result."""
    declared = set(template_parameters(text))
    for key in mapping:
        if key not in declared:
            raise TemplateKeyError(f"'{key}' is not a parameter of template {path}")
    rendered = {key: _literal(key, value) for key, value in mapping.items()}

    def fill(match: re.Match) -> str:
        name = match.group(2)
        return rendered[name] if name in rendered else match.group(0)

    filled = _VAR_CALL.sub(fill, text)
    return filled, hashlib.sha256(filled.encode("utf-8")).hexdigest()[:8]


def decode_mapping(text: str) -> dict:
    """A mapping written as a dict literal, read back (literals only)."""
    value = ast.literal_eval(text)
    if not isinstance(value, dict):
        raise TemplateTypeError(f"not a mapping: {text}")
    return value


def workflow_template(path) -> str:
    """The text of a template file (UTF-8)."""
    with open(path, encoding="utf-8") as file:
        return file.read()


__all__ = [
    "ManualAnalysis",
    "TemplateKeyError",
    "TemplateTypeError",
    "VAR",
    "decode_mapping",
    "inject_mapping",
    "manual_analysis",
    "template_parameters",
    "workflow_template",
]
