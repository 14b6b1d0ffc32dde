"""The executor's configuration registry behind a replaceable configuration API.

The configuration API is five functions, held as module variables:

    query_config(name)       the value under a dotted key (KeyError when missing)
    update_config(updates)   set every key of the dict `updates` to its value
    delete_config(name)      remove the entry under a dotted key
    export_config()          a dict of the whole configuration
    clear_config()           empty the configuration

By default they keep a nested dict in memory, addressed by dotted keys
("Q0.probe" is the entry "probe" of the entry "Q0"). `set_config_api` installs
other functions (for example those of a module that keeps the configuration on
the measurement server); a `Registry` captures the five that are current when
it is built and keeps using them.
"""

from __future__ import annotations

import copy
import importlib

_MISSING = object()
_store: dict = {}


def _walk(name: str):
    """The dict that holds the last part of `name`, and that part; KeyError when a level is missing."""
    parts = name.split(".")
    node = _store
    for part in parts[:-1]:
        if not isinstance(node, dict) or part not in node:
            raise KeyError(name)
        node = node[part]
    if not isinstance(node, dict):
        raise KeyError(name)
    return node, parts[-1]


def _query_config(name: str):
    node, last = _walk(name)
    if last not in node:
        raise KeyError(name)
    return copy.deepcopy(node[last])


def _update_config(updates: dict) -> None:
    for key, value in updates.items():
        node = _store
        parts = key.split(".")
        for part in parts[:-1]:
            child = node.get(part)
            if not isinstance(child, dict):
                child = node[part] = {}
            node = child
        node[parts[-1]] = copy.deepcopy(value)


def _delete_config(name: str) -> None:
    try:
        node, last = _walk(name)
    except KeyError:
        return
    node.pop(last, None)


def _export_config() -> dict:
    return copy.deepcopy(_store)


def _clear_config() -> None:
    _store.clear()


query_config = _query_config
update_config = _update_config
delete_config = _delete_config
export_config = _export_config
clear_config = _clear_config


def set_config_api(query_method, update_method, delete_method, export_method, clear_method=None):
    """Install a configuration API.

    The query method takes a dotted key and returns its value; the update method
    takes a dict of updates; the delete method takes a key and deletes it; the
    export method returns a dict of the configuration; the clear method clears it.
    Returns the five functions now installed."""
    global query_config, update_config, delete_config, export_config, clear_config
    query_config = query_method
    update_config = update_method
    delete_config = delete_method
    export_config = export_method
    clear_config = clear_method
    return query_config, update_config, delete_config, export_config, clear_config


def use_config_api(module_name: str):
    """Install the five functions of the module `module_name` (all five must exist)."""
    module = importlib.import_module(module_name)
    names = ("query_config", "update_config", "delete_config", "export_config", "clear_config")
    missing = [n for n in names if not callable(getattr(module, n, None))]
    if missing:
        raise AttributeError(f"configuration API module {module_name!r} lacks {', '.join(missing)}")
    return set_config_api(*(getattr(module, n) for n in names))


def use_default_config_api():
    """Install the in-memory configuration again (its content is kept)."""
    return set_config_api(_query_config, _update_config, _delete_config, _export_config, _clear_config)


class Registry:
    """The configuration as seen through the API current when the object was built."""

    def __init__(self):
        self.api = {
            "query": query_config,
            "update": update_config,
            "delete": delete_config,
            "export": export_config,
            "clear": clear_config,
        }

    def query(self, key: str):
        return self.api["query"](key)

    def get(self, key: str, default=_MISSING):
        """The value under `key`; without a default a missing key raises KeyError."""
        if default is _MISSING:
            return self.query(key)
        try:
            return self.query(key)
        except KeyError:
            return default

    def export(self) -> dict:
        return self.api["export"]()

    def set(self, key: str, value):
        return self.api["update"]({key: value})

    def update(self, parameters: dict):
        return self.api["update"](parameters)

    def delete(self, key: str):
        return self.api["delete"](key)

    def clear(self):
        return self.api["clear"]()


__all__ = [
    "Registry",
    "clear_config",
    "delete_config",
    "export_config",
    "query_config",
    "set_config_api",
    "update_config",
    "use_config_api",
    "use_default_config_api",
]
