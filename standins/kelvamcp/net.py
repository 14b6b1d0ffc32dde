"""Where an HTTP service is reached, and waiting for it to accept connections (for scripts and
tests)."""

from __future__ import annotations

import socket
import time
from typing import Callable

__all__ = ["client_url", "wait_until_listening"]

# Hosts that mean every interface, and the loopback address that reaches a service bound to them
# from its own machine.
_EVERY_INTERFACE = {"": "127.0.0.1", "0.0.0.0": "127.0.0.1", "::": "::1"}


def client_url(host: str | None, port: int, path: str) -> str:
    """The URL that a client connects to, for a service on `host`, `port` and `path`: a service
    bound to every interface ("0.0.0.0", "::") is named by the loopback address, which reaches it
    from its own machine (a client elsewhere uses the machine's address); an IPv6 address is
    bracketed."""
    host = _EVERY_INTERFACE.get(host or "", host or "")
    shown = f"[{host}]" if ":" in host else host
    return f"http://{shown}:{port}{path}"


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
