"""HTTP connections within the process's descriptors.

Clients that open connections and never finish a request must not lock everyone else out, nor
make the service spin on a listening socket it cannot accept from. So, over HTTP:

- the soft limit on open descriptors is raised to the hard one when serving starts;
- at most a bounded number of connections is open at once, well below that limit (the tools need
  descriptors of their own: files, pipes, sockets); a client beyond it waits in the listening
  socket's backlog until a connection ends, rather than failing to be accepted;
- a client has `request_timeout` seconds from the start of its connection (or from the end of the
  previous answer on it) to deliver a complete request, header and body; a connection still short
  of one then is closed;
- a failure to accept is logged at most once per `ACCEPT_LOG_INTERVAL`, and accepting pauses for a
  moment instead of retrying at once.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import logging
import os
import socket
import sys
import time
from typing import Any, Callable, Iterator

import h11
import uvicorn
from uvicorn.config import STARTUP_FAILURE

from .net import client_url

__all__ = ["BoundedServer", "REQUEST_TIMEOUT", "connection_budget", "raise_descriptor_limit"]

logger = logging.getLogger("kelvamcp")

# Descriptors left to the rest of the process beyond those open when serving starts.
RESERVED_DESCRIPTORS = 64
# Connections open at once, however many descriptors there are.
MAX_CONNECTIONS = 1024
# Seconds a client has to deliver a complete request.
REQUEST_TIMEOUT = 10.0
# After a failed accept for want of resources: the pause, and how often it is logged.
ACCEPT_RETRY_DELAY = 0.5
ACCEPT_LOG_INTERVAL = 60.0
# Accept failures that say nothing about the service (the client gave up first).
_CLIENT_GAVE_UP = {errno.ECONNABORTED, errno.ECONNRESET, errno.EPROTO, errno.EAGAIN, errno.EINTR}


def raise_descriptor_limit() -> int | None:
    """Raises the soft limit on open descriptors to the hard one; answers the soft limit now in
    force (None: unlimited, or not known on this system)."""
    try:
        import resource
    except ImportError:  # not a Unix
        return None
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard and hard != resource.RLIM_INFINITY:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError) as exc:
            logger.warning("could not raise the limit on open files from %d to %d: %s", soft, hard, exc)
    return None if soft == resource.RLIM_INFINITY else soft


def _open_descriptors() -> int:
    for folder in ("/proc/self/fd", "/dev/fd"):
        try:
            return len(os.listdir(folder))
        except OSError:
            continue
    return 16


def connection_budget(limit: int | None) -> int:
    """How many connections may be open at once under a limit of `limit` open descriptors."""
    if limit is None:
        return MAX_CONNECTIONS
    return max(4, min(MAX_CONNECTIONS, limit - _open_descriptors() - RESERVED_DESCRIPTORS))


def _guarded_protocol(base: type, request_timeout: float) -> type:
    """uvicorn's HTTP/1.1 protocol (h11), which closes a connection whose client does not finish a
    request in time and says when the connection has ended."""

    class GuardedProtocol(base):  # type: ignore[misc, valid-type]
        def __init__(self, *args: Any, ended: Callable[[], None], **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            self._ended = ended
            self._request_due: asyncio.TimerHandle | None = None

        def connection_made(self, transport: Any) -> None:
            super().connection_made(transport)
            self._await_request()

        def connection_lost(self, exc: Exception | None) -> None:
            self._forget_request_due()
            try:
                super().connection_lost(exc)
            finally:
                self._ended()

        def on_response_complete(self) -> None:
            super().on_response_complete()
            self._await_request()

        def _forget_request_due(self) -> None:
            if self._request_due is not None:
                self._request_due.cancel()
                self._request_due = None

        def _await_request(self) -> None:
            self._forget_request_due()
            if not self.transport.is_closing():
                self._request_due = self.loop.call_later(request_timeout, self._request_overdue)

        def _request_overdue(self) -> None:
            self._request_due = None
            # IDLE: the header is not complete; SEND_BODY: the body is not.
            if self.conn.their_state in (h11.IDLE, h11.SEND_BODY) and not self.transport.is_closing():
                logger.debug("closed a connection whose request was not complete after %s s", request_timeout)
                self.transport.close()

    GuardedProtocol.__name__ = GuardedProtocol.__qualname__ = f"Guarded{base.__name__}"
    return GuardedProtocol


async def _listening_sockets(host: str | None, port: int, backlog: int) -> list[socket.socket]:
    """Bound, listening, non-blocking sockets for every address of `host` (all interfaces for
    "" or None), as the event loop's own servers make them."""
    loop = asyncio.get_running_loop()
    infos = await loop.getaddrinfo(host or None, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    sockets: list[socket.socket] = []
    seen = set()
    try:
        for family, kind, proto, _, address in infos:
            if (family, address) in seen:
                continue
            seen.add((family, address))
            sock = socket.socket(family, kind, proto)
            sockets.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6 and hasattr(socket, "IPPROTO_IPV6"):
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            sock.bind(address)
            sock.listen(backlog)
            sock.setblocking(False)
    except OSError:
        for sock in sockets:
            sock.close()
        raise
    return sockets


class _Acceptor:
    """Accepts connections on the listening sockets while fewer than `max_connections` are open.
    Stands where uvicorn keeps its servers: `close()` stops accepting, `wait_closed()` waits for
    that and closes the sockets."""

    def __init__(self, sockets: list[socket.socket], make_protocol: Callable[..., Any], max_connections: int):
        self.sockets = sockets
        self._make_protocol = make_protocol
        self._slots = asyncio.Semaphore(max_connections)
        self._open = 0
        self._last_logged = -ACCEPT_LOG_INTERVAL
        self._tasks = [asyncio.create_task(self._accept(sock)) for sock in sockets]

    def close(self) -> None:
        for task in self._tasks:
            task.cancel()

    async def wait_closed(self) -> None:
        await asyncio.gather(*self._tasks, return_exceptions=True)
        for sock in self.sockets:
            sock.close()

    def _slot(self) -> Callable[[], None]:
        """The call that gives a connection's slot back, once."""
        self._open += 1
        given_back = False

        def give_back() -> None:
            nonlocal given_back
            if not given_back:
                given_back = True
                self._open -= 1
                self._slots.release()

        return give_back

    def _accept_failed(self, exc: OSError) -> None:
        now = time.monotonic()
        if now - self._last_logged >= ACCEPT_LOG_INTERVAL:
            self._last_logged = now
            logger.error(
                "cannot accept connections: %s (%d open); retrying (this is logged at most once in %d s)",
                exc, self._open, ACCEPT_LOG_INTERVAL,
            )

    async def _accept(self, sock: socket.socket) -> None:
        loop = asyncio.get_running_loop()
        while True:
            await self._slots.acquire()
            give_back = self._slot()
            try:
                conn, _ = await loop.sock_accept(sock)
            except OSError as exc:
                give_back()
                if exc.errno not in _CLIENT_GAVE_UP:
                    self._accept_failed(exc)
                    await asyncio.sleep(ACCEPT_RETRY_DELAY)
                continue
            except BaseException:
                give_back()
                raise
            try:
                if conn.family in (socket.AF_INET, socket.AF_INET6):
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                await loop.connect_accepted_socket(lambda: self._make_protocol(ended=give_back), conn)
            except OSError as exc:
                conn.close()
                give_back()
                logger.debug("a connection ended before it was served: %s", exc)
            except BaseException:
                conn.close()
                give_back()
                raise


class BoundedServer(uvicorn.Server):
    """uvicorn's server, accepting at most `max_connections` connections at once and closing those
    whose client does not deliver a complete request within `request_timeout` seconds.

    Its start-up line names the whole URL that clients use (with `path`; on every interface, the
    loopback address). Signals are left to the caller (Ctrl+C, SIGTERM and SIGHUP are the
    framework's: its stop decides when `should_exit` is set)."""

    def __init__(self, config: uvicorn.Config, *, max_connections: int, request_timeout: float = REQUEST_TIMEOUT,
                 path: str = ""):
        super().__init__(config)
        self.max_connections = max_connections
        self.request_timeout = request_timeout
        self.path = path

    @contextlib.contextmanager
    def capture_signals(self) -> Iterator[None]:
        yield

    def _log_started_message(self, listeners: list[socket.socket]) -> None:
        config = self.config
        port = config.port or listeners[0].getsockname()[1]
        logging.getLogger("uvicorn.error").info(
            "Uvicorn running on %s (Press CTRL+C to quit)", client_url(config.host, port, self.path))

    async def startup(self, sockets: list[socket.socket] | None = None) -> None:
        await self.lifespan.startup()
        if self.lifespan.should_exit:
            sys.exit(STARTUP_FAILURE)
        config = self.config
        try:
            listeners = await _listening_sockets(config.host, config.port, config.backlog)
        except OSError as exc:
            logging.getLogger("uvicorn.error").error(exc)
            await self.lifespan.shutdown()
            sys.exit(STARTUP_FAILURE)
        protocol = _guarded_protocol(config.http_protocol_class, self.request_timeout)

        def make_protocol(ended: Callable[[], None]) -> Any:
            return protocol(config=config, server_state=self.server_state, app_state=self.lifespan.state, ended=ended)

        self.servers = [_Acceptor(listeners, make_protocol, self.max_connections)]  # type: ignore[list-item]
        self._log_started_message(listeners)
        self.started = True
