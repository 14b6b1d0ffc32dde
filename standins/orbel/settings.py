"""Whole-number settings of the simulated server and lab, read from the environment at each use."""

from __future__ import annotations

import os


def whole_number(name: str, error: type[Exception] = ValueError) -> int | None:
    """The environment variable `name` as a whole number, or None where it is unset or blank; any
    other text raises `error` naming the setting."""
    text = os.environ.get(name, "").strip()
    if not text:
        return None
    try:
        return int(text)
    except ValueError:
        raise error(f"{name} must be a whole number, not {text!r}") from None
