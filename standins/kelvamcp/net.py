"""Waiting for an HTTP service to accept connections (for scripts and tests)."""

from __future__ import annotations

import socket
import time
from typing import Callable

__all__ = ["wait_until_listening"]


def wait_until_listening(
    host: str,
    port: int,
    timeout: float = 10.0,
    alive: Callable[[], bool] | None = None,
    interval: float = 0.05,
) -> None:
    """Return once a TCP connection to (host, port) succeeds.

    `alive`, when given, is asked between attempts; when it answers false (the
    server process ended) this raises RuntimeError at once instead of waiting
    out the timeout. Raises TimeoutError when nothing listens in time.
    """
    deadline = time.monotonic() + timeout
    while True:
        try:
            with socket.create_connection((host, port), timeout=max(interval, 0.5)):
                return
        except OSError:
            pass
        if alive is not None and not alive():
            raise RuntimeError(f"the server ended before it listened on {host}:{port}")
        if time.monotonic() >= deadline:
            raise TimeoutError(f"nothing listened on {host}:{port} within {timeout} s")
        time.sleep(interval)
