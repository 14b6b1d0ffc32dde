"""Stand-in for the circuit compiler `radeva` (what this system calls of it)."""

from .arch import Architecture, get_arch, register_arch, registered_archs, resolve_arch

__all__ = ["Architecture", "get_arch", "register_arch", "registered_archs", "resolve_arch"]
