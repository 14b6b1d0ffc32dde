"""Auxiliary side files: small JSON records kept next to measurement data."""

from __future__ import annotations

import json
import os
import tempfile
from pathlib import Path

import numpy as np


def _plain(x):
    if isinstance(x, np.ndarray):
        return x.tolist()
    if isinstance(x, np.generic):
        return x.item()
    if isinstance(x, complex):
        return {"real": x.real, "imag": x.imag}
    raise TypeError(f"cannot store a {type(x).__name__} in an auxiliary file")


def save(path, data) -> Path:
    """Write `data` as JSON to `path`, atomically (a temporary file beside it is moved into place)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, default=_plain, ensure_ascii=False, indent=1)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    return path


def load(path, default=None):
    """The record stored at `path`; `default` when there is no such file."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


__all__ = ["load", "save"]
