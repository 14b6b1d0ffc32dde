"""radeva: the circuit compiler (a stand-in).

Gate side: `Library`, `add_VZ_rule`, `Capture`, `assembly.call_opaque`,
`libs.stdlib.extract_variable_and_index_if_match`; the compile loop
`compile(circuit, lib=..., cfg=..., arch=...)` with its `CompileContext` and
`Program` (`radeva.compiler`). See README.md for the plug-in points.

Names of the other submodules (configuration records, architectures,
commands, ...) are reachable from the package too, imported on first use.
"""

from __future__ import annotations

import importlib

from .capture import Capture
from .compiler import AUTO, CompileContext, Compiler, Program, compile  # noqa: A004
from .library import GateEntry, Library, add_VZ_rule

__all__ = [
    "AUTO",
    "Capture",
    "CompileContext",
    "Compiler",
    "GateEntry",
    "Library",
    "Program",
    "add_VZ_rule",
    "compile",
]

# Submodules whose public names the package answers too, searched in this order.
_SUBMODULES = ("arch", "config", "base", "commands", "namespace")


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)
    for sub in _SUBMODULES:
        try:
            module = importlib.import_module(f"{__name__}.{sub}")
        except ModuleNotFoundError as exc:
            if exc.name != f"{__name__}.{sub}":
                raise
            continue
        if hasattr(module, name):
            return getattr(module, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
