"""Reading the tool-description file ("tools.yaml").

The file says what a client reads about each tool; the tool's name, its
parameters, their types and defaults come from the registered function.
The layout (every key optional)::

    name: velmorath                  # server name announced to clients
    instructions: |                  # server instructions announced to clients
      ...
    tools:
      <tool name>:
        description: <text>          # what the tool does
        parameters:
          <parameter name>: <text>   # what the parameter means

The file is read with a safe loader (plain data only) and checked before the
service is built: a wrong shape or an unknown key is an error that names the
place, so a typo does not silently drop a description.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import yaml

__all__ = ["ToolDescription", "Descriptions", "load_descriptions", "parse_descriptions"]

_TOP_KEYS = frozenset({"name", "instructions", "tools"})
_TOOL_KEYS = frozenset({"description", "parameters"})


@dataclass(frozen=True)
class ToolDescription:
    """What the file says about one tool."""

    description: str | None = None
    parameters: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True)
class Descriptions:
    """What the file says about the service and its tools."""

    name: str | None = None
    instructions: str | None = None
    tools: dict[str, ToolDescription] = field(default_factory=dict)


class DescriptionError(ValueError):
    """The tool-description file does not have the expected shape."""


def _text(value: Any, where: str, source: str) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise DescriptionError(f"{source}: {where} must be text, not {type(value).__name__}")
    return value


def _mapping(value: Any, where: str, source: str) -> dict:
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise DescriptionError(f"{source}: {where} must be a mapping, not {type(value).__name__}")
    for key in value:
        if not isinstance(key, str):
            raise DescriptionError(f"{source}: {where} has a key that is not text: {key!r}")
    return value


def _unknown(keys, allowed: frozenset, where: str, source: str) -> None:
    extra = sorted(set(keys) - allowed)
    if extra:
        raise DescriptionError(
            f"{source}: unknown key(s) {', '.join(map(repr, extra))} in {where} "
            f"(allowed: {', '.join(sorted(allowed))})"
        )


def parse_descriptions(text: str, source: str = "tools.yaml") -> Descriptions:
    """Parse the text of a tool-description file; `source` names it in errors."""
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise DescriptionError(f"{source}: not valid YAML: {exc}") from exc
    top = _mapping(data, "the file", source)
    _unknown(top, _TOP_KEYS, "the file", source)
    tools: dict[str, ToolDescription] = {}
    for tool_name, entry in _mapping(top.get("tools"), "'tools'", source).items():
        where = f"tool {tool_name!r}"
        if isinstance(entry, str):
            # A bare text is the tool's description: the short form for a
            # tool whose parameters need no words.
            tools[tool_name] = ToolDescription(description=entry)
            continue
        entry = _mapping(entry, where, source)
        _unknown(entry, _TOOL_KEYS, where, source)
        params = {}
        for pname, ptext in _mapping(entry.get("parameters"), f"the parameters of {where}", source).items():
            ptext = _text(ptext, f"parameter {pname!r} of {where}", source)
            if ptext is not None:
                params[pname] = ptext
        tools[tool_name] = ToolDescription(
            description=_text(entry.get("description"), f"the description of {where}", source),
            parameters=params,
        )
    return Descriptions(
        name=_text(top.get("name"), "'name'", source),
        instructions=_text(top.get("instructions"), "'instructions'", source),
        tools=tools,
    )


def load_descriptions(yaml_path: Any) -> Descriptions:
    """Read a tool-description file from a path (str, os.PathLike) or a
    resource object with `read_text` (what `importlib.resources.files` gives)."""
    if isinstance(yaml_path, (str, os.PathLike)):
        path = Path(yaml_path)
        return parse_descriptions(path.read_text(encoding="utf-8"), source=str(path))
    read_text = getattr(yaml_path, "read_text", None)
    if read_text is None:
        raise TypeError(
            f"yaml_path must be a path (str or os.PathLike) or a resource with read_text(), "
            f"not {type(yaml_path).__name__}"
        )
    return parse_descriptions(read_text(encoding="utf-8"), source=str(yaml_path))
