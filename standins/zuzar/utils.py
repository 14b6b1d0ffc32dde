"""Executor-wide helpers."""

from __future__ import annotations

import os


def combined_env(extra: dict | None = None) -> dict:
    """The process environment with `extra` laid over it (texts only)."""
    env = dict(os.environ)
    for key, value in (extra or {}).items():
        env[str(key)] = str(value)
    return env


__all__ = ["combined_env"]
