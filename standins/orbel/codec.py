"""Loss-free text form for circuits, recipe items, configuration values and data.

Records and the configuration tree are kept as JSON text in SQLite.  Plain JSON
would turn tuples into lists and lose numpy types, so the few types that JSON
cannot say are written as one-key objects with a tag:

    tuple            {"$t": [...]}
    complex          {"$c": [re, im]}
    bytes            {"$b": "<base64>"}
    numpy scalar     {"$s": ["<dtype>", <value>]}
    numpy array      {"$a": ["<dtype>", [shape...], "<base64 of the C-order bytes>"]}
    dict with keys that are not text, or with a key starting with "$"
                     {"$d": [[key, value], ...]}
    any other object {"$p": "<base64 pickle>"}, only when it pickles and loads back
                     through the restricted loader (classes of allowed packages only)

`pack`/`unpack` are the bulk form used for the circuits of a record: a
pickle (fast for the many small tuples of large sweeps) that is checked at
`pack` time to load back through the same restricted loader, so what is
stored can always be read and reading never runs foreign code.

Floats keep their exact value (shortest repr), including nan and +-inf.  Text,
int, bool and None are plain JSON.  Decoding never runs arbitrary code: the
pickle branch resolves only names from `allowed_modules()` and numpy's array
reconstruction helpers.
"""

from __future__ import annotations

import base64
import io
import json
import pickle

import numpy as np

__all__ = [
    "pack",
    "unpack",
    "encode",
    "decode",
    "dumps",
    "loads",
    "allow_module",
    "allowed_modules",
    "EncodeError",
]


class EncodeError(TypeError):
    """A value that cannot be stored loss-free."""


# Packages whose classes may travel inside records through the pickle branch.
# Waveform objects of the waveform package appear in circuits (flux pulses).
_ALLOWED_PREFIXES = ["waveforms"]

# numpy names that pickles of arrays and scalars refer to.
_NUMPY_NAMES = {
    ("numpy", "ndarray"),
    ("numpy", "dtype"),
    ("numpy.core.multiarray", "_reconstruct"),
    ("numpy.core.multiarray", "scalar"),
    ("numpy._core.multiarray", "_reconstruct"),
    ("numpy._core.multiarray", "scalar"),
    ("numpy._core.numeric", "_frombuffer"),
    ("numpy.core.numeric", "_frombuffer"),
}
_BUILTIN_NAMES = {"complex", "set", "frozenset", "slice", "range", "bytearray"}


def allow_module(prefix: str) -> None:
    """Let objects whose classes live in package `prefix` be stored in records."""
    if not isinstance(prefix, str) or not prefix or prefix.startswith("."):
        raise ValueError(f"not a package name: {prefix!r}")
    if prefix not in _ALLOWED_PREFIXES:
        _ALLOWED_PREFIXES.append(prefix)


def allowed_modules() -> tuple:
    return tuple(_ALLOWED_PREFIXES)


def _module_allowed(module: str) -> bool:
    for prefix in _ALLOWED_PREFIXES:
        if module == prefix or module.startswith(prefix + "."):
            return True
    return False


class _RestrictedUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if (module, name) in _NUMPY_NAMES:
            return super().find_class(module, name)
        if module == "builtins" and name in _BUILTIN_NAMES:
            return super().find_class(module, name)
        if module == "copyreg" and name in ("_reconstructor", "__newobj__", "__newobj_ex__"):
            return super().find_class(module, name)
        if _module_allowed(module):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"refusing to load {module}.{name}")


def _restricted_loads(data: bytes):
    return _RestrictedUnpickler(io.BytesIO(data)).load()


_TAGS = ("$t", "$c", "$b", "$s", "$a", "$d", "$p")


def _encode_array(a: np.ndarray):
    if a.dtype.hasobject:
        # An array of objects: keep the shape and the elements one by one.
        return {"$a": ["object", list(a.shape), [encode(x) for x in a.ravel(order="C").tolist()]]}
    if a.dtype.fields is not None:
        raise EncodeError("structured numpy arrays cannot be stored")
    c = np.ascontiguousarray(a)
    return {"$a": [c.dtype.str, list(c.shape), base64.b64encode(c.tobytes()).decode("ascii")]}


def _decode_array(body):
    dtype, shape, payload = body
    if dtype == "object":
        out = np.empty(len(payload), dtype=object)
        for i, x in enumerate(payload):
            out[i] = decode(x)
        return out.reshape(shape)
    raw = base64.b64decode(payload)
    return np.frombuffer(raw, dtype=np.dtype(dtype)).reshape(shape).copy()


def _encode_other(x):
    # Called for everything that is not a list, tuple, dict or plain JSON scalar.
    t = type(x)
    if t is complex:
        return {"$c": [x.real, x.imag]}
    if isinstance(x, np.ndarray):
        return _encode_array(x)
    if isinstance(x, np.generic):
        if isinstance(x, np.complexfloating):
            v = [float(x.real), float(x.imag)]
        elif isinstance(x, (np.str_, np.bytes_, np.void, np.datetime64, np.timedelta64)):
            raise EncodeError(f"numpy scalar of type {t.__name__} cannot be stored")
        else:
            v = x.item()
        return {"$s": [x.dtype.str, v]}
    if t is bytes:
        return {"$b": base64.b64encode(x).decode("ascii")}
    # Everything else, subclasses of str/int/float included (they would lose
    # their type as plain JSON), goes through the checked pickle branch.
    return _encode_pickled(x)


def _encode_pickled(x):
    try:
        data = pickle.dumps(x, protocol=4)
        back = _restricted_loads(data)
    except Exception as exc:  # noqa: BLE001 - any failure means: not storable
        raise EncodeError(
            f"cannot store an object of type {type(x).__module__}.{type(x).__qualname__} "
            f"loss-free ({exc}); allowed packages for such objects: {', '.join(_ALLOWED_PREFIXES)}"
        ) from None
    del back
    return {"$p": base64.b64encode(data).decode("ascii")}


def encode(x):
    """Turn `x` into a structure of JSON types that `decode` turns back into `x`."""
    t = type(x)
    if t is str or t is int or t is bool or x is None:
        return x
    if t is float:
        return x
    if t is tuple:
        return {"$t": [encode(v) for v in x]}
    if t is list:
        return [encode(v) for v in x]
    if t is dict:
        plain = True
        for k in x:
            if type(k) is not str or k.startswith("$"):
                plain = False
                break
        if plain:
            return {k: encode(v) for k, v in x.items()}
        return {"$d": [[encode(k), encode(v)] for k, v in x.items()]}
    return _encode_other(x)


def decode(x):
    """Inverse of `encode`."""
    t = type(x)
    if t is list:
        return [decode(v) for v in x]
    if t is dict:
        if len(x) == 1:
            (tag, body), = x.items()
            if tag in _TAGS:
                if tag == "$t":
                    return tuple([decode(v) for v in body])
                if tag == "$c":
                    return complex(body[0], body[1])
                if tag == "$d":
                    return {decode(k): decode(v) for k, v in body}
                if tag == "$s":
                    dtype, v = body
                    if isinstance(v, list):
                        v = complex(v[0], v[1])
                    return np.dtype(dtype).type(v)
                if tag == "$a":
                    return _decode_array(body)
                if tag == "$b":
                    return base64.b64decode(body)
                if tag == "$p":
                    return _restricted_loads(base64.b64decode(body))
        return {k: decode(v) for k, v in x.items()}
    return x


def dumps(x) -> str:
    """Encode `x` and render it as compact JSON text."""
    return json.dumps(encode(x), separators=(",", ":"), allow_nan=True)


def loads(text: str):
    """Read text written by `dumps`."""
    return decode(json.loads(text))


# numpy scalar types whose pickles refer only to the numpy names allowed above
_SAFE_SCALARS = (np.bool_, np.integer, np.floating, np.complexfloating)


class _CheckingPickler(pickle.Pickler):
    """Notes whether anything beyond plain types and numpy numbers was pickled.

    The plain types (None, bool, int, float, str, bytes, list, tuple, dict, set)
    never reach `reducer_override`, so for the usual circuits it runs only for
    numpy scalars.
    """

    foreign = False

    def reducer_override(self, obj):
        module = type(obj).__module__
        if not (
            (module == "numpy" and isinstance(obj, _SAFE_SCALARS))
            or (module == "numpy.dtypes" and isinstance(obj, np.dtype))
            or id(obj) in _NUMPY_OBJECTS
        ):
            self.foreign = True  # subclasses from elsewhere included
        return NotImplemented


def _numpy_objects() -> set:
    """ids of the numpy functions and classes that the allowed names resolve to."""
    import importlib
    import warnings

    found = set()
    for module, name in _NUMPY_NAMES:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # numpy.core under numpy 2
                found.add(id(getattr(importlib.import_module(module), name)))
        except (ImportError, AttributeError):
            pass
    return found


_NUMPY_OBJECTS = _numpy_objects()


def pack(x) -> bytes:
    """Bulk binary form of `x`; refuses what the restricted loader would not read back."""
    buf = io.BytesIO()
    pickler = _CheckingPickler(buf, protocol=5)
    try:
        pickler.dump(x)
    except Exception as exc:  # noqa: BLE001
        raise EncodeError(f"cannot store this value: {exc}") from None
    data = buf.getvalue()
    if pickler.foreign:
        # other objects: make sure the record can be read back before storing it
        try:
            _restricted_loads(data)
        except pickle.UnpicklingError as exc:
            raise EncodeError(
                f"cannot store it loss-free ({exc}); allowed packages for objects: "
                f"{', '.join(_ALLOWED_PREFIXES)}"
            ) from None
    return data


def unpack(data: bytes):
    """Inverse of `pack` (restricted: only plain types, numpy and allowed packages)."""
    return _restricted_loads(data)


def unpack_each(data: bytes) -> list:
    """The values of `pack`s written one after another into `data`, in order (restricted like
    `unpack`)."""
    stream = io.BytesIO(data)
    end = len(data)
    values = []
    while stream.tell() < end:
        values.append(_RestrictedUnpickler(stream).load())
    return values
