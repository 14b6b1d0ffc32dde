"""Option lookup: environment variable, then ini file, then the caller's default.

An option is set for all commands by the variable ``ZUZAR_<OPTION>`` or the
ini section ``[common]``, or for one command by ``ZUZAR_<COMMAND>_<OPTION>`` or
the section named exactly as the command. The ini file is found anew on every
lookup (see `find_config_file`); nothing is cached.

Found texts are converted: ``bool`` reads "true", "1" and "yes" (any case) as
true and anything else as false; an option whose name contains "path", or a
path type, gives a `pathlib.Path` with "~" expanded; any other type is called
with the text. Defaults are answered as given, never converted.
"""

from __future__ import annotations

import configparser
import os
from pathlib import Path

ENV_PREFIX = "ZUZAR_"
DEFAULT_CONFIG_PATH = Path(os.path.expanduser("~/.zuzar.ini"))
CONFIG_FILE_NAME = "zuzar.ini"


def find_config_file() -> Path | None:
    """The ini file to read: $ZUZAR_CONFIG_PATH, else zuzar.ini in the working
    directory, else zuzar.ini in the nearest folder above it that holds uv.lock
    (the root when none does), else ~/.zuzar.ini; the last three only if they exist."""
    env = os.environ.get(ENV_PREFIX + "CONFIG_PATH")
    if env:
        return Path(env)
    cwd = Path.cwd()
    local = cwd / CONFIG_FILE_NAME
    if local.exists():
        return local
    folder = cwd
    while not (folder / "uv.lock").exists():
        parent = folder.parent
        if parent == folder:
            break
        folder = parent
    project = folder / CONFIG_FILE_NAME
    if project.exists():
        return project
    if DEFAULT_CONFIG_PATH.exists():
        return DEFAULT_CONFIG_PATH
    return None


def _convert(option_name: str, text: str, type_cast):
    if type_cast is bool:
        return text.lower() in ("true", "1", "yes")
    if "path" in option_name or issubclass(type_cast, Path):
        return Path(text).expanduser()
    return type_cast(text)


def _get_config_value(option_name: str, type_cast=str, command_name: str | None = None, default=None):
    """One lookup in one scope: the command's when `command_name` is truthy, else "common"."""
    if command_name:
        variable = f"{ENV_PREFIX}{command_name.upper()}_{option_name.upper()}"
        section = command_name
    else:
        variable = f"{ENV_PREFIX}{option_name.upper()}"
        section = "common"
    text = os.environ.get(variable)
    if text:
        return _convert(option_name, text, type_cast)
    parser = configparser.ConfigParser()
    try:
        parser.add_section(section)
    except ValueError:
        return default  # the reader's own DEFAULT section cannot be asked for
    path = find_config_file()
    if path is not None:
        parser.read(path)
    text = parser.get(section, option_name, fallback=None)
    if not text:
        return default
    return _convert(option_name, text, type_cast)


def get_config_value(option_name: str, type_cast: type = str, command_name: str | None = None, default=None):
    """The option for `command_name` (if given), falling back to the common scope
    when that answers None."""
    value = _get_config_value(option_name, type_cast, command_name, default)
    if value is None and command_name is not None:
        value = _get_config_value(option_name, type_cast, None, default)
    return value


__all__ = ["CONFIG_FILE_NAME", "DEFAULT_CONFIG_PATH", "ENV_PREFIX", "find_config_file", "get_config_value"]
