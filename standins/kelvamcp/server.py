"""`YAMLMCP`: tools registered from their signatures, described by a YAML
file, served over standard input/output or streamable HTTP with the official
MCP SDK's low-level server.
"""

from __future__ import annotations

import copy
import ipaddress
import logging
import sys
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
from .tools import RegisteredTool, build_tool

__all__ = ["YAMLMCP"]

logger = logging.getLogger("kelvamcp")

_F = TypeVar("_F", bound=Callable[..., Any])

DEFAULT_NAME = "kelvamcp"
HTTP_TRANSPORTS = ("http", "streamable-http")
EVERY_INTERFACE = ("0.0.0.0", "::", "")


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
        return await registered.call(params.arguments or {})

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

        `show_banner` writes one line to standard error saying what is served
        where. `host`, `port`, `path`, `log_level` and `request_timeout` apply
        to HTTP only.
        """
        if transport == "stdio":
            if show_banner:
                self._banner("standard input/output")
            anyio.run(self._serve_stdio)
        elif transport in HTTP_TRANSPORTS:
            if not isinstance(path, str) or not path.startswith("/"):
                raise ValueError(f"path must begin with '/': {path!r}")
            port = int(port)
            if show_banner:
                shown = f"[{host}]" if ":" in host else host
                self._banner(f"streamable HTTP at http://{shown}:{port}{path}")
            anyio.run(self._serve_http, host, port, path, log_level, float(request_timeout))
        else:
            raise ValueError(f"unknown transport {transport!r}: use 'stdio' or 'http'")

    def _banner(self, where: str) -> None:
        print(f"kelvamcp: serving {self.name!r} ({len(self._tools)} tools) over {where}", file=sys.stderr, flush=True)

    async def _serve_stdio(self) -> None:
        async with AsyncExitStack() as stack:
            # The wire is the process's own standard input/output, whatever
            # objects sys.stdin/sys.stdout are now (a caller may have pointed
            # sys.stdout at standard error to keep its prints off the wire).
            # The SDK claims descriptors 0 and 1 from these objects and points
            # descriptor 1 at standard error for as long as it serves.
            kept = sys.stdin, sys.stdout
            try:
                if sys.__stdin__ is not None:
                    sys.stdin = sys.__stdin__
                if sys.__stdout__ is not None:
                    sys.stdout = sys.__stdout__
                read_stream, write_stream = await stack.enter_async_context(stdio_server())
            finally:
                sys.stdin, sys.stdout = kept
            # Text printed before serving that still sits in a buffer leaves
            # now, through the diverted descriptor, so it cannot reach the wire.
            for stream in {id(s): s for s in (sys.__stdout__, sys.stdout) if s is not None}.values():
                with suppress(Exception):
                    stream.flush()
            await _serve_until_answered(self.server, read_stream, write_stream)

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
        app = _OriginGuard(sdk_app, self.allowed_origins, check_host=_loopback_name(host))
        limit = raise_descriptor_limit()
        config = uvicorn.Config(app, host=host, port=port, log_level=log_level, log_config=_uvicorn_log_config(),
                                http="h11")
        await BoundedServer(config, max_connections=connection_budget(limit), request_timeout=request_timeout).serve()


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


async def _serve_until_answered(server: Server[Any], read_stream: Any, write_stream: Any) -> None:
    """Run `server` over the streams, holding back the end of input until every request received
    before it has been answered (or cancelled by its client): the SDK ends the session, and with it
    the calls still running, as soon as its input ends."""
    pending: set = set()
    settled = anyio.Event()
    settled.set()
    inbound_send, inbound_receive = anyio.create_memory_object_stream[Any](0)
    outbound_send, outbound_receive = anyio.create_memory_object_stream[Any](0)

    def answered(request_id: Any) -> None:
        nonlocal settled
        pending.discard(request_id)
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
                elif isinstance(message, types.JSONRPCNotification) and message.method == "notifications/cancelled":
                    request_id = (message.params or {}).get("requestId")
                    if request_id is not None:
                        answered(request_id)
                await inbound_send.send(item)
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
