"""Running opaque gates from inside other gates."""

from __future__ import annotations

__all__ = ["call_opaque"]


def call_opaque(statement, ctx, lib):
    """Run the pulse-level gate of `statement` against `ctx` now: its parameters
    are looked up and its commands applied as if the statement stood in the
    circuit at this point (virtual-Z rule included). Answers None."""
    compiler = getattr(ctx, "compiler", None)
    if compiler is None:
        raise TypeError("call_opaque needs a compile context of the compile loop")
    compiler.run(statement, lib=lib)
