"""Decorators shared by the executor's commands."""

from __future__ import annotations

import asyncio
import functools

import click


def log_options(func):
    """Add --debug/--quiet to a command (accepted; the stand-in logs nothing more for them)."""
    func = click.option("--debug", is_flag=True, default=False, help="Enable debug mode")(func)
    func = click.option("--quiet", is_flag=True, default=False, help="Suppress all output")(func)
    return func


def async_command(func):
    """Run a coroutine function as a plain click command."""

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return asyncio.run(func(*args, **kwargs))

    return wrapper


__all__ = ["async_command", "log_options"]
