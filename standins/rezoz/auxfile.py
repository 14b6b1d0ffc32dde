"""Auxiliary side files: small JSON records kept next to measurement data."""

from __future__ import annotations

import json
import os
import re
import tempfile
import time
from pathlib import Path

import numpy as np


def _plain(x):
    if isinstance(x, np.ndarray):
        if np.iscomplexobj(x):
            return {"real": x.real.tolist(), "imag": x.imag.tolist()}
        if x.dtype == object:
            raise TypeError("cannot store an object array in an auxiliary file")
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


_UNSAFE = re.compile(r"(?:[^A-Za-z0-9_.-]|\.{2,})+")


def safe_name(title, limit=120):
    """`title` as one file name: runs of anything but letters, digits, "_", "." and "-" become "_",
    so do runs of dots, no leading dot, at most `limit` characters; "untitled" when nothing is left."""
    name = _UNSAFE.sub("_", str(title)).lstrip(".")[:limit].strip("_")
    return name or "untitled"


def _atomic_write(path: Path, write):
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".", suffix=".tmp", dir=path.parent)
    os.close(fd)
    try:
        write(tmp)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _leaves(data, prefix=""):
    if isinstance(data, dict):
        for k, v in data.items():
            yield from _leaves(v, f"{prefix}{k}/")
    else:
        yield prefix.rstrip("/"), data


_REPORT_EXTS = (".png", ".json", ".npz")


def _claim(folder: Path, stem: str, data_ext: str, with_figure: bool):
    """A name no other report in `folder` holds: "<stem>", else "<stem>-1", "<stem>-2", ...

    The files this save will write are created empty and exclusively, so two saves racing on one
    title never get the same name; a name where a record of the other kind already lies is skipped."""
    mine = (data_ext, ".png") if with_figure else (data_ext,)
    n = 0
    while True:
        name = stem if n == 0 else f"{stem}-{n}"
        n += 1
        if any((folder / f"{name}{ext}").exists() for ext in _REPORT_EXTS if ext not in mine):
            continue
        made = []
        try:
            for ext in mine:
                os.close(os.open(folder / f"{name}{ext}", os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666))
                made.append(folder / f"{name}{ext}")
        except FileExistsError:
            for path in made:
                path.unlink()
            continue
        return name, made


def saveconfig_old(data, title, fig=None, basepath=None):
    """Stores a report: the figure as "<name>.png" and the data as "<name>.json" (or, where JSON
    cannot hold them, "<name>.npz" of plain arrays, never pickled) in the folder `basepath`.

    <name> is the title made safe as one file name (`safe_name`) followed by the time of saving; a
    name already taken gets a counter.  Answers the path of the figure (of the data without one)."""
    if basepath is None:
        raise ValueError("saveconfig_old: no folder to save in (basepath is None)")
    folder = Path(basepath).expanduser()
    folder.mkdir(parents=True, exist_ok=True)
    stem = f"{safe_name(title)}_{time.strftime('%Y%m%d-%H%M%S')}"
    try:
        text = json.dumps(data, default=_plain, ensure_ascii=False)
        ext = ".json"

        def write(tmp):
            Path(tmp).write_text(text, encoding="utf-8")
    except TypeError:
        arrays = {key or "data": np.asarray(v) for key, v in _leaves(data)}
        for key, v in arrays.items():
            if v.dtype == object:
                raise TypeError(f"saveconfig_old: {key!r} holds objects that cannot be stored without pickle")
        ext = ".npz"

        def write(tmp):
            with open(tmp, "wb") as f:
                np.savez(f, allow_pickle=False, **arrays)

    name, claimed = _claim(folder, stem, ext, fig is not None)
    data_path = folder / f"{name}{ext}"
    fig_path = folder / f"{name}.png"
    try:
        _atomic_write(data_path, write)
        if fig is not None:
            _atomic_write(fig_path, lambda tmp: fig.savefig(tmp, format="png"))
    except BaseException:
        # what was claimed and never written is let go; a record already written stays
        for path in claimed:
            if path.exists() and path.stat().st_size == 0:
                path.unlink()
        raise
    return data_path if fig is None else fig_path


__all__ = ["load", "safe_name", "save", "saveconfig_old"]
