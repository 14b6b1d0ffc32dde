"""`YAMLMCP`: tools registered from their signatures, described by a YAML
file, served over standard input/output or streamable HTTP with the official
MCP SDK's low-level server.
"""

from __future__ import annotations

import asyncio
import copy
import ipaddress
import json
import logging
import os
import signal
import sys
import threading
from contextlib import AsyncExitStack, suppress
from typing import Any, Callable, Iterable, TypeVar
from urllib.parse import urlsplit

import anyio
import mcp_types as types
from mcp.server.lowlevel import Server
from mcp.server.stdio import stdio_server
from mcp.server.transport_security import TransportSecuritySettings
from mcp.shared.exceptions import MCPError

from .connections import REQUEST_TIMEOUT, BoundedServer, connection_budget, raise_descriptor_limit
from .descriptions import Descriptions, load_descriptions
from .net import client_url
from .stopping import Stop
from .tools import RegisteredTool, build_tool

__all__ = ["YAMLMCP"]

logger = logging.getLogger("kelvamcp")

_F = TypeVar("_F", bound=Callable[..., Any])

DEFAULT_NAME = "kelvamcp"
# The one client of a service over standard input/output, as the service's stop knows it.
STDIO_CLIENT = "(standard input/output)"
HTTP_TRANSPORTS = ("http", "streamable-http")
EVERY_INTERFACE = ("0.0.0.0", "::", "")
# How often the HTTP transport looks again at what uvicorn does not announce (its start, the end
# of the event streams it was asked to end).
_LOOK_AGAIN = 0.05


class YAMLMCP:
    """An MCP tool service whose descriptions come from a YAML file.

    `YAMLMCP(yaml_path)` reads and checks the file at once (a missing file or
    a wrong shape raises here). `tool(fn)` registers `fn` and answers it
    unchanged; `run(...)` serves the registered tools and blocks for the life
    of the service.
    """

    def __init__(
        self,
        yaml_path: Any,
        *,
        name: str | None = None,
        instructions: str | None = None,
        allowed_origins: Iterable[str] = (),
    ):
        self.yaml_path = yaml_path
        # Over HTTP, a request that carries an `Origin` header (a web page in a browser) is served
        # only from a loopback origin or from one of these ("http://lab-pc:3000", exact text);
        # clients that send no Origin are not affected.
        self.allowed_origins: list[str] = list(allowed_origins)
        self.descriptions: Descriptions = load_descriptions(yaml_path)
        self.name = name or self.descriptions.name or DEFAULT_NAME
        self._tools: dict[str, RegisteredTool] = {}
        # The service's stop: whether it is asked, by which signal, which calls still run, which
        # clients are still answered, and when serving ends.  Everything that serves asks it.
        self.ending = Stop()
        self.server: Server[Any] = Server(
            self.name,
            version=_version(),
            instructions=instructions if instructions is not None else self.descriptions.instructions,
            get_tool_input_schema=self._input_schema,
            on_list_tools=self._on_list_tools,
            on_call_tool=self._on_call_tool,
        )

    # registration

    def tool(self, fn: _F | None = None) -> _F | Callable[[_F], _F]:
        """Register `fn` as a tool named `fn.__name__`; answers `fn` itself.

        Usable as `mcp.tool(fn)`, `@mcp.tool` and `@mcp.tool()`.
        """
        if fn is None:
            return self.tool
        registered = build_tool(fn, self.descriptions.tools.get(getattr(fn, "__name__", None)))
        if registered.name in self._tools:
            raise ValueError(f"a tool named {registered.name!r} is already registered")
        self._tools[registered.name] = registered
        return fn

    @property
    def tools(self) -> dict[str, types.Tool]:
        """The listings of the registered tools, by name, in registration order."""
        return {name: t.listing for name, t in self._tools.items()}

    def running_calls(self) -> list[str]:
        """The names of the tools whose calls will still run (they hold their worker threads and
        do not wait for a turn of their own), in the order they came."""
        return self.ending.running()

    @property
    def stopping(self) -> bool:
        """True once `stop()` (or Ctrl+C, SIGTERM or SIGHUP) has asked the service to end, until `run`
        returns."""
        return self.ending.asked

    def stop(self) -> None:
        """Ends the service that `run` serves, as Ctrl+C does: no call begins any more (one that
        comes answers at once that it was not run), the calls under way finish and their answers
        are delivered, the clients being served are answered until each has closed its session
        or stayed quiet for a few seconds (`Stop.QUIET`), at the latest `Stop.LIMIT` seconds
        after the last call answered, and then `run` returns. New clients are refused (HTTP
        503). Callable from a signal handler or any thread; asked for before serving begins, it
        ends `run` as soon as serving has begun."""
        self.ending.ask()

    # request handlers

    def _input_schema(self, name: str) -> dict[str, Any] | None:
        registered = self._tools.get(name)
        return None if registered is None else registered.input_schema

    async def _on_list_tools(self, ctx: Any, params: Any) -> types.ListToolsResult:
        return types.ListToolsResult(tools=[t.listing for t in self._tools.values()])

    async def _on_call_tool(self, ctx: Any, params: types.CallToolRequestParams) -> types.CallToolResult:
        registered = self._tools.get(params.name)
        if registered is None:
            raise MCPError(code=types.INVALID_PARAMS, message=f"Unknown tool: {params.name}")
        return await registered.call(params.arguments or {}, self.ending)

    # serving

    def run(
        self,
        transport: str = "stdio",
        *,
        show_banner: bool = True,
        host: str = "127.0.0.1",
        port: int = 8000,
        path: str = "/mcp",
        log_level: str = "info",
        request_timeout: float = REQUEST_TIMEOUT,
    ) -> None:
        """Serve the registered tools; blocks for the life of the service.

        transport "stdio": over the process's standard input and output; ends
        when standard input closes. Only protocol messages reach standard
        output while serving: anything else written there (by `print` or
        below Python) goes to standard error.

        transport "http" (or "streamable-http"): streamable HTTP at
        http://<host>:<port><path>, served by uvicorn; its logs go to
        standard error. A request whose `Origin` header is neither a
        loopback origin nor one of `allowed_origins` is refused with 403
        (a web page must not drive the tools: DNS rebinding); served on a
        loopback address, a request whose `Host` header names neither a
        loopback host nor the host of one of `allowed_origins` is refused
        with 421. Serving on every interface logs a warning at start. The
        service raises its limit of open files to the hard limit, keeps the
        connections it holds open well below it (further clients wait to be
        accepted), and closes a connection whose client has not delivered a
        complete request `request_timeout` seconds after the connection
        began or its previous answer ended.

        Over standard input/output every request received before input
        ends is answered before `run` returns.

        Ctrl+C (SIGINT), SIGTERM and SIGHUP (a closed terminal), when `run`
        is called in the main thread and the signal's handler is still
        Python's default, end the service as `stop()` does, and then `run`
        raises KeyboardInterrupt (SIGINT) or ends the process as the signal
        does. A second one raises KeyboardInterrupt in the event loop
        (SIGINT), or ends the process (SIGTERM, SIGHUP); a call still running
        in its worker thread holds the process until it returns. An application that must say something
        or end at once takes the signals itself, with
        `ending.taking_signals(announce, at_once)` around `run`.

        `show_banner` writes one line to standard error saying what is served
        where. `host`, `port`, `path`, `log_level` and `request_timeout` apply
        to HTTP only.
        """
        if transport not in ("stdio", *HTTP_TRANSPORTS):
            raise ValueError(f"unknown transport {transport!r}: use 'stdio' or 'http'")
        if transport != "stdio":
            if not isinstance(path, str) or not path.startswith("/"):
                raise ValueError(f"path must begin with '/': {path!r}")
            port = int(port)
        self.ending.serving_begins()
        try:
            with self.ending.taking_signals(only_defaults=True) as taken:
                if transport == "stdio":
                    if show_banner:
                        self._banner("standard input/output")
                    anyio.run(self._serve_stdio)
                else:
                    if show_banner:
                        self._banner(f"streamable HTTP at {client_url(host, port, path)}")
                    anyio.run(self._serve_http, host, port, path, log_level, float(request_timeout))
        finally:
            self.ending.served()
        # Ended by a signal taken here: end as that signal asks, now that its handler is back.
        if self.ending.by in taken:
            if self.ending.by == signal.SIGINT:
                raise KeyboardInterrupt
            signal.raise_signal(self.ending.by)

    def _banner(self, where: str) -> None:
        print(f"kelvamcp: serving {self.name!r} ({len(self._tools)} tools) over {where}", file=sys.stderr, flush=True)

    async def _serve_stdio(self) -> None:
        async with AsyncExitStack() as stack:
            # The wire is the process's own standard input/output, whatever
            # objects sys.stdin/sys.stdout are now (a caller may have pointed
            # sys.stdout at standard error to keep its prints off the wire).
            # The SDK claims descriptors 0 and 1 from these objects and points
            # descriptor 1 at standard error for as long as it serves.
            # The wire's input is read by a thread of our own, not the SDK's, so that a service
            # ended before its client closed the input does not hold the process open.
            lines = _InputLines(*_claim_input())
            stack.callback(lines.release)
            kept = sys.stdout
            try:
                if sys.__stdout__ is not None:
                    sys.stdout = sys.__stdout__
                read_stream, write_stream = await stack.enter_async_context(stdio_server(stdin=lines))
            finally:
                sys.stdout = kept
            ending = self.ending

            async def end_when_served() -> None:
                # The client is still read and answered (the call under way, what it asks to
                # make sense of the answer, calls that are not run) until it goes quiet.
                await ending.wait_asked()
                await ending.until_ended()
                lines.end()

            stack.callback(asyncio.get_running_loop().create_task(end_when_served()).cancel)
            # Text printed before serving that still sits in a buffer leaves
            # now, through the diverted descriptor, so it cannot reach the wire.
            for stream in {id(s): s for s in (sys.__stdout__, sys.stdout) if s is not None}.values():
                with suppress(Exception):
                    stream.flush()
            await _serve_until_answered(self.server, read_stream, write_stream, ending)

    async def _serve_http(self, host: str, port: int, path: str, log_level: str, request_timeout: float) -> None:
        import uvicorn

        if host in EVERY_INTERFACE:
            logger.warning(
                "serving on every interface (%r): any host that reaches this machine can call the tools; "
                "use host 127.0.0.1 to accept local clients only",
                host,
            )
        # One rule for origins (and, on a loopback address, for the Host header), ours, whatever
        # the host: the SDK's own checks, which it adds for some loopback hosts only, would refuse
        # origins that ours allows.
        sdk_app = self.server.streamable_http_app(
            streamable_http_path=path, host=host,
            transport_security=TransportSecuritySettings(enable_dns_rebinding_protection=False),
        )
        requests = _Requests(sdk_app, self.ending)
        app = _OriginGuard(requests, self.allowed_origins, check_host=_loopback_name(host))
        limit = raise_descriptor_limit()
        config = uvicorn.Config(app, host=host, port=port, log_level=log_level, log_config=_uvicorn_log_config(),
                                http="h11")
        server = BoundedServer(config, max_connections=connection_budget(limit), request_timeout=request_timeout,
                               path=path)

        async def serve_then_shut_down() -> None:
            await self.ending.wait_asked()
            while not server.started and not server.should_exit:  # a stop asked for during start-up
                await anyio.sleep(_LOOK_AGAIN)
            # The listeners stay open: a client being served may ask on a new connection, and a
            # new client is told at once (503) instead of waiting in the backlog.
            await self.ending.until_ended()
            await requests.end_streams()
            # Only now: the server's shutdown, once asked for, also cuts every event stream that
            # is still open, answers under way among them (sse-starlette watches for it).
            server.should_exit = True

        shutting_down = asyncio.get_running_loop().create_task(serve_then_shut_down())
        try:
            await server.serve()
        finally:
            shutting_down.cancel()


def _claim_input() -> tuple[Any, Any]:
    """The wire's input as a binary stream, and what puts descriptor 0 back afterwards (None: it
    was not touched). While serving, descriptor 0 reads the null device, so that the tools and
    their children cannot take the client's messages; the wire is read from a private copy."""
    stream = sys.__stdin__ if sys.__stdin__ is not None else sys.stdin
    try:
        backed = stream.buffer.fileno() == 0
    except (AttributeError, OSError, ValueError):
        backed = False
    if not backed:
        return stream.buffer, None
    try:
        import fcntl

        private = fcntl.fcntl(0, fcntl.F_DUPFD_CLOEXEC, 3)
    except (ImportError, OSError):
        return stream.buffer, None
    try:
        null = os.open(os.devnull, os.O_RDONLY)
        try:
            os.dup2(null, 0)
        finally:
            os.close(null)
    except OSError:
        return stream.buffer, None

    def put_back() -> None:
        with suppress(OSError):
            os.dup2(private, 0)

    # Never closed: the reading thread may still wait on it after serving ends.
    return os.fdopen(private, "rb", closefd=False), put_back


class _InputLines:
    """The lines of the wire's input as an async iterator of text, read by a daemon thread: a
    thread blocked reading the input must not keep the process from ending once serving has
    ended (a client that keeps its end open). `end()`, called in the event loop, ends the
    iteration at once; lines read and not yet taken are dropped."""

    def __init__(self, source: Any, put_back: Callable[[], None] | None):
        self._loop = asyncio.get_running_loop()
        self._lines: asyncio.Queue = asyncio.Queue()
        self._ended = False
        self._put_back = put_back
        threading.Thread(target=self._read, args=(source,), name="kelvamcp input", daemon=True).start()

    def _read(self, source: Any) -> None:
        try:
            for line in iter(source.readline, b""):
                if not self._deliver(line):
                    return
        except (OSError, ValueError):
            pass
        self._deliver(None)

    def _deliver(self, line: bytes | None) -> bool:
        try:
            self._loop.call_soon_threadsafe(self._lines.put_nowait, line)
            return True
        except RuntimeError:  # the loop has closed: nobody reads any more
            return False

    def end(self) -> None:
        self._ended = True
        self._lines.put_nowait(None)

    def release(self) -> None:
        if self._put_back is not None:
            self._put_back()
            self._put_back = None

    def __aiter__(self) -> "_InputLines":
        return self

    async def __anext__(self) -> str:
        line = None if self._ended else await self._lines.get()
        if line is None or self._ended:
            raise StopAsyncIteration
        return line.decode("utf-8", errors="replace")


class _Requests:
    """ASGI wrapper that tells the service's stop which clients are being served and ends HTTP
    serving gracefully.

    A client is a session (the `mcp-session-id` that an answer gave it, until it closes the
    session with DELETE), or, for the SDK's newer protocol, whose requests carry no session,
    all such requests together. While the stop is asked, a request of a session being served is
    answered; a request that begins a session (`initialize`, `server/discover`) or names an
    unknown one is refused with 503 at once, as is a new event stream (GET); other requests
    without a session are answered (a call among them answers that it was not run).
    `end_streams()` ends the event streams, which never end on their own."""

    STATELESS = "(requests without a session)"
    # Methods that begin a session, refused while stopping.
    BEGINNINGS = ("initialize", "server/discover")
    # The most of a request's body read to find its method (a larger one is passed on unread).
    PEEK = 1 << 20

    def __init__(self, app: Any, ending: Stop):
        self.app = app
        self.ending = ending
        self._streams: set[anyio.CancelScope] = set()

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope.get("type") != "http":
            await self.app(scope, receive, send)
            return
        if scope.get("method") == "GET":
            if self.ending.asked:
                await _refuse_stopping(send)
            else:
                await self._stream(scope, receive, send)
            return
        sessions = [v.decode("latin-1") for k, v in scope.get("headers", []) if k.lower() == b"mcp-session-id"]
        session = sessions[0] if sessions else None
        if self.ending.asked:
            if session is not None:
                if not self.ending.known(session):
                    await _refuse_stopping(send)
                    return
            else:
                begins, receive = await _begins_session(receive, self.PEEK, self.BEGINNINGS)
                if begins:
                    await _refuse_stopping(send)
                    return
        if session is not None and not self.ending.known(session):
            # No session this service gave, or one that was closed (the SDK answers that it does
            # not know it): nobody to serve on, and nothing to remember.
            await self.app(scope, receive, send)
            return
        client = session if session is not None else self.STATELESS
        ending = self.ending

        async def noted(message: dict) -> None:
            if message["type"] == "http.response.start" and message.get("status", 500) < 400:
                for key, value in message.get("headers", []):
                    if key.lower() == b"mcp-session-id":
                        ending.client_seen(value.decode("latin-1"))
            await send(message)

        ending.client_asks(client)
        closed = False
        try:
            await self.app(scope, receive, noted)
            closed = scope.get("method") == "DELETE" and session is not None
        finally:
            ending.client_answered(client, closed=closed)

    async def _stream(self, scope: dict, receive: Any, send: Any) -> None:
        started = ended = False

        async def noted(message: dict) -> None:
            nonlocal started, ended
            if message["type"] == "http.response.start":
                started = True
            elif message["type"] == "http.response.body" and not message.get("more_body", False):
                ended = True
            await send(message)

        with anyio.CancelScope() as stream:
            self._streams.add(stream)
            try:
                await self.app(scope, receive, noted)
            finally:
                self._streams.discard(stream)
        if stream.cancelled_caught and not ended:
            # The stream's end as the client expects it, not a connection cut mid-response.
            if started:
                await send({"type": "http.response.body", "body": b"", "more_body": False})
            else:
                await _refuse_stopping(send)

    async def end_streams(self) -> None:
        for stream in list(self._streams):
            stream.cancel()
        while self._streams:
            await anyio.sleep(_LOOK_AGAIN)


async def _begins_session(receive: Any, peek: int, beginnings: tuple[str, ...]) -> tuple[bool, Any]:
    """Reads the request's body (up to `peek` bytes) to see whether it is a JSON-RPC request (or
    a batch holding one) whose method is among `beginnings`; answers that and a `receive` that
    gives the app the whole request again."""
    messages: list[dict] = []
    size = 0
    while True:
        message = await receive()
        messages.append(message)
        if message.get("type") != "http.request":
            break
        size += len(message.get("body", b""))
        if not message.get("more_body", False) or size > peek:
            break
    begins = False
    if size <= peek and messages[-1].get("type") == "http.request":
        try:
            body = json.loads(b"".join(m.get("body", b"") for m in messages))
        except ValueError:
            body = None
        for item in body if isinstance(body, list) else [body]:
            if isinstance(item, dict) and item.get("method") in beginnings and "id" in item:
                begins = True

    async def replay() -> dict:
        if messages:
            return messages.pop(0)
        return await receive()

    return begins, replay


async def _refuse_stopping(send: Any) -> None:
    await _refuse(send, 503, b"Service Unavailable: the service is stopping\n")


def _loopback_name(hostname: str | None) -> bool:
    if not hostname:
        return False
    if hostname.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(hostname.strip("[]")).is_loopback
    except ValueError:
        return False


def origin_allowed(origin: str, allowed: Iterable[str] = ()) -> bool:
    """True for an `Origin` header of a loopback page (http or https on localhost,
    127.0.0.0/8 or [::1], any port) or one listed in `allowed` (exact text)."""
    if origin in allowed:
        return True
    try:
        parts = urlsplit(origin)
        hostname = parts.hostname
        parts.port  # a port that is no number makes the origin foreign
    except ValueError:
        return False
    if parts.scheme not in ("http", "https") or not hostname:
        return False
    return _loopback_name(hostname)


def host_allowed(host: str, allowed: Iterable[str] = ()) -> bool:
    """True for a `Host` header that names a loopback host (localhost, 127.0.0.0/8 or [::1],
    any port) or the host of one of the origins in `allowed`: a page of another name that reaches
    a loopback service has had that name pointed at this machine (DNS rebinding)."""
    try:
        parts = urlsplit("//" + host)
        hostname = parts.hostname
        parts.port
    except ValueError:
        return False
    if _loopback_name(hostname):
        return True
    listed = set()
    for origin in allowed:
        try:
            listed.add(urlsplit(origin).hostname)
        except ValueError:
            continue
    return hostname is not None and hostname in listed


class _OriginGuard:
    """ASGI wrapper: HTTP requests from a foreign `Origin` get 403, and, with `check_host`,
    requests for a foreign `Host` get 421, before the app sees them."""

    def __init__(self, app: Any, allowed: Iterable[str], check_host: bool = False):
        self.app = app
        self.allowed = list(allowed)
        self.check_host = check_host

    async def __call__(self, scope: dict, receive: Any, send: Any) -> None:
        if scope.get("type") == "http":
            headers = scope.get("headers", [])
            origins = [v.decode("latin-1") for k, v in headers if k.lower() == b"origin"]
            hosts = [v.decode("latin-1") for k, v in headers if k.lower() == b"host"]
            if origins and not all(origin_allowed(o, self.allowed) for o in origins):
                logger.warning("refused a request from origin %r", origins[0])
                await _refuse(send, 403, b"Forbidden: requests from this origin are not served\n")
                return
            if self.check_host and not all(host_allowed(h, self.allowed) for h in hosts):
                logger.warning("refused a request for host %r", hosts[0])
                await _refuse(send, 421, b"Misdirected Request: requests for this host are not served\n")
                return
        await self.app(scope, receive, send)


async def _refuse(send: Any, status: int, body: bytes) -> None:
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain; charset=utf-8"),
                            (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


def _request_id(message: Any) -> Any:
    return getattr(message, "id", None)


async def _serve_until_answered(server: Server[Any], read_stream: Any, write_stream: Any, ending: Stop) -> None:
    """Run `server` over the streams, holding back the end of input until every request received
    before it has been answered (or cancelled by its client): the SDK ends the session, and with it
    the calls still running, as soon as its input ends. `ending` hears of the client's requests,
    answers and the end of its input."""
    pending: set = set()
    settled = anyio.Event()
    settled.set()
    inbound_send, inbound_receive = anyio.create_memory_object_stream[Any](0)
    outbound_send, outbound_receive = anyio.create_memory_object_stream[Any](0)

    def answered(request_id: Any) -> None:
        nonlocal settled
        if request_id in pending:
            pending.discard(request_id)
            ending.client_answered(STDIO_CLIENT)
        if not pending:
            settled.set()

    async def relay_input() -> None:
        nonlocal settled
        with suppress(anyio.BrokenResourceError, anyio.ClosedResourceError):
            await relay_input_items()

    async def relay_input_items() -> None:
        nonlocal settled
        async with inbound_send:
            async for item in read_stream:
                message = getattr(item, "message", None)
                if isinstance(message, types.JSONRPCRequest):
                    if not pending:
                        settled = anyio.Event()
                    pending.add(message.id)
                    ending.client_asks(STDIO_CLIENT)
                else:
                    ending.client_seen(STDIO_CLIENT)
                    if isinstance(message, types.JSONRPCNotification) and message.method == "notifications/cancelled":
                        request_id = (message.params or {}).get("requestId")
                        if request_id is not None:
                            answered(request_id)
                await inbound_send.send(item)
            ending.client_closed(STDIO_CLIENT)
            await settled.wait()

    async def relay_output() -> None:
        async with write_stream:
            async for item in outbound_receive:
                await write_stream.send(item)
                message = getattr(item, "message", None)
                if isinstance(message, (types.JSONRPCResponse, types.JSONRPCError)):
                    answered(_request_id(message))

    output_done = anyio.Event()

    async def relay_output_then_signal() -> None:
        try:
            await relay_output()
        finally:
            output_done.set()

    async with anyio.create_task_group() as tg:
        tg.start_soon(relay_input)
        tg.start_soon(relay_output_then_signal)
        # The server closes its side of both streams when it ends; what it wrote is passed on in
        # full before the input relay (which may still wait for input) is stopped.
        await server.run(inbound_receive, outbound_send, server.create_initialization_options())
        await output_done.wait()
        tg.cancel_scope.cancel()


def _uvicorn_log_config() -> dict[str, Any]:
    import uvicorn.config

    # uvicorn's own layout, with the access log moved from standard output to
    # standard error like every other log line of the framework.
    config = copy.deepcopy(uvicorn.config.LOGGING_CONFIG)
    for handler in config["handlers"].values():
        handler["stream"] = "ext://sys.stderr"
    return config


def _version() -> str:
    from . import __version__

    return __version__
