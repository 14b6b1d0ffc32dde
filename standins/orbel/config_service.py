"""The configuration service: `connect("OrbelServer", host=..., port=...)`.

The service runs inside this process; `host` and `port` are checked and kept
for display, and every call goes to the server of the current data folder
(ORBEL_DATA_DIR at the time of the call).
"""

from __future__ import annotations

from collections.abc import Mapping

from . import tree as _tree
from .server import get_server

__all__ = ["SERVICE_NAME", "ConfigConnection", "connect"]

SERVICE_NAME = "OrbelServer"


class ConfigConnection:
    """A connection to the configuration tree of the simulated server."""

    def __init__(self, host: str = "127.0.0.1", port: int = 2088):
        self.host = host
        self.port = port

    def __repr__(self):
        return f"<ConfigConnection {SERVICE_NAME} {self.host}:{self.port} (in-process)>"

    def query(self, key, keyword=None):
        """The value at the dotted `key` (None when nothing is stored there).

        With `keyword`, a listing instead: the names directly below the
        namespace `key` ("." for the top level), all of them for keyword "*",
        else those that begin with `keyword`.
        """
        if keyword is None:
            return get_server().config_get(key)
        return get_server().config_keys(key, keyword)

    def keys(self, pattern: str = "*") -> list:
        """Names matching `pattern`: "*", "Q*", "gate.CZ.*", "gate.CZ.Q1*", "Q1.setting"."""
        namespace, keyword = _tree.split_pattern(pattern)
        return get_server().config_keys(namespace, keyword)

    def create(self, key, value) -> None:
        """Store `value` at `key` (replacing what was there)."""
        get_server().config_apply([("set", key, value)])

    def update(self, key, value) -> None:
        """Store `value` at the dotted `key`, making missing sections on the way."""
        get_server().config_apply([("set", key, value)])

    def batchup(self, data) -> None:
        """Store many (key, value) pairs, all or none."""
        items = data.items() if isinstance(data, Mapping) else data
        ops = []
        for i, pair in enumerate(items):
            try:
                key, value = pair
            except (TypeError, ValueError):
                raise ValueError(
                    f"batchup takes (key, value) pairs; item {i} is {pair!r}"
                ) from None
            ops.append(("set", key, value))
        get_server().config_apply(ops)

    def delete(self, key) -> None:
        get_server().config_apply([("delete", key)])

    def clear(self) -> None:
        """Empty the whole tree."""
        get_server().config_apply([("clear",)])

    def load(self, tree) -> None:
        """Replace the whole tree by `tree` (checked first; all or nothing)."""
        get_server().config_apply([("load", tree)])

    def snapshot(self) -> dict:
        """The whole tree, as nested dicts (a copy)."""
        return get_server().config_tree()

    def checkpoint(self) -> int:
        """Record the current tree; answers the checkpoint id that `restore` takes."""
        return get_server().checkpoint()

    def restore(self, checkpoint_id) -> None:
        """Put back the tree recorded by `checkpoint`."""
        get_server().restore(checkpoint_id)


def connect(service: str = SERVICE_NAME, host: str = "127.0.0.1", port: int = 2088) -> ConfigConnection:
    """Connect to the configuration service `service` ("OrbelServer")."""
    if service != SERVICE_NAME:
        raise ValueError(f"unknown service {service!r}; the measurement server offers {SERVICE_NAME!r}")
    if not isinstance(host, str) or not host:
        raise ValueError(f"host must be non-empty text, not {host!r}")
    if isinstance(port, bool) or not isinstance(port, int) or not 0 <= port <= 65535:
        raise ValueError(f"port must be an integer from 0 to 65535, not {port!r}")
    return ConfigConnection(host, port)
