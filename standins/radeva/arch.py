"""Architectures known to the compiler.

`Architecture(name, description, assembly_code, assembly_data, config_factory,
snapshot_factory)` bundles what the compiler needs of one control architecture: the command
assembly, the result assembly, the live configuration class and the snapshot configuration class.
`register_arch` enters one under its name, in registration order; a circuit selects one with the
directive ("!arch", "<module>:<attribute>") or by its bare registered name (`resolve_arch`).
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass
from typing import Any, Callable

__all__ = ["Architecture", "register_arch", "get_arch", "registered_archs", "resolve_arch"]


@dataclass(frozen=True, eq=False)
class Architecture:
    name: str
    description: str
    assembly_code: Callable
    assembly_data: Callable
    config_factory: Any = None
    snapshot_factory: Any = None


_REGISTRY: dict = {}


def register_arch(arch: Architecture) -> Architecture:
    if not isinstance(arch, Architecture):
        raise TypeError(f"register_arch takes an Architecture, not {type(arch).__name__}")
    _REGISTRY[arch.name] = arch
    return arch


def get_arch(name: str) -> Architecture:
    try:
        return _REGISTRY[name]
    except KeyError:
        raise KeyError(f"no architecture registered under {name!r}") from None


def registered_archs() -> list:
    """Names of the registered architectures, in registration order."""
    return list(_REGISTRY)


def resolve_arch(named) -> Architecture:
    """The architecture a directive names: "pkg.module:attr" (imported now) or a registered name.

    The object found must be registered: a directive can only select what registration offers.
    """
    if isinstance(named, Architecture):
        arch = named
    elif isinstance(named, str) and ":" in named:
        module, _, attr = named.partition(":")
        arch = getattr(importlib.import_module(module), attr)
        if not isinstance(arch, Architecture):
            raise TypeError(f"{named!r} is a {type(arch).__name__}, not an Architecture")
    elif isinstance(named, str):
        return get_arch(named)
    else:
        raise TypeError(f"architecture directive must be text, not {type(named).__name__}")
    if _REGISTRY.get(arch.name) is not arch:
        raise KeyError(f"architecture {arch.name!r} ({named!r}) is not registered")
    return arch
