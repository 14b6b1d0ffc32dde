"""kelvamcp: a small MCP server framework over the official MCP Python SDK.

Tools are plain synchronous callables registered from their signatures; what a
client reads about them comes from a YAML file::

    from kelvamcp import YAMLMCP

    mcp = YAMLMCP(yaml_path="tools.yaml")      # str or pathlib.Path

    @mcp.tool                                  # or mcp.tool(fn); answers fn unchanged
    def scan(qubits: list[str] = ["Q0"], points: int = 101) -> str:
        ...

    mcp.run(transport="stdio")                 # or:
    mcp.run(transport="http", show_banner=False, host="127.0.0.1", port=8008, path="/mcp")

The tool-description file ("tools.yaml"); every key is optional::

    name: velmorath                  # server name announced to clients (default "kelvamcp")
    instructions: |                  # server instructions announced to clients
      ...
    tools:
      scan:
        description: Scan the readout resonators.
        parameters:
          qubits: Names of the qubits to scan.
          points: Number of frequency points.
      info: Greet the caller.        # short form: only the tool's description

A tool's name is the callable's `__name__`. Its parameters, their JSON schema
(from the annotations: `str`, `int`, `float`, `bool`, `list[...]`,
`X | None`, ...) and their defaults come from `inspect.signature(fn)`, so any
callable with a real `__signature__` can be registered, not only Python
functions. A parameter with a default is optional and shows its default; an
argument the client leaves out is not passed, so the callable's own default
object applies. A tool without an entry in the file is described by its
documentation string, if any.

Calls: arguments are validated against the parameters (unknown or ill-typed
arguments answer an error result; true and false are not numbers); the callable runs in a worker thread of
its tool: calls of one tool run one at a time, in the order they came, and
wait in the event loop meanwhile, so other tools (and listings) answer at once
and a waiting call whose client cancels it never runs. A call already in its
worker thread cannot be stopped: `kelvamcp.cancel_event()`, read inside the tool,
is the call's flag, set once its client cancels, so a tool that waits for
something of its own can give up by raising. Its result is answered
as text (`str(result)`; None answers no content). A tool that raises answers
an MCP error result (isError) carrying
"Error executing tool <name>: <ExceptionType>: <message>", and the service
keeps serving; its traceback is logged, except for a refusal (a
`kelvamcp.ToolError`, or an exception marked with `kelvamcp.refusal(exc)`),
which is logged in one line. A call to an unknown tool is a protocol error.

Ending: `mcp.ending` (`kelvamcp.stopping.Stop`) owns the service's stop.
`stop()` (or Ctrl+C, SIGTERM or SIGHUP, while their handlers are Python's own)
runs no further call (one that comes answers "the call was not run: the service is
stopping"), lets the calls under way finish and answer, answers the clients
being served until each has closed its session or gone quiet (within a hard
limit), refuses new ones (HTTP 503), and then `run` returns (raises
KeyboardInterrupt after Ctrl+C; ends the process by the signal after SIGTERM or
SIGHUP);
`running_calls()` names the calls that will still run.

Serving: over standard input/output nothing but protocol messages reaches
standard output (stray output goes to standard error), and every request
received before input ends is answered before `run` returns; over streamable
HTTP the service answers at http://<host>:<port><path>, refuses with 403 a
request whose `Origin` header is neither a loopback origin nor one of
`YAMLMCP(..., allowed_origins=[...])` (also settable as the attribute
`allowed_origins` before `run`), refuses with 421, on a loopback address, a
request whose `Host` names neither a loopback host nor the host of an allowed
origin, holds fewer connections than it has descriptors, closes connections
whose request is not complete after `request_timeout` seconds, and warns when
it serves on every interface. The framework's logging
(logger "kelvamcp", the SDK's and uvicorn's) goes to standard error unless the
application configures logging otherwise; kelvamcp itself never configures the
root logger.
"""

__version__ = "0.1.0"

from .descriptions import DescriptionError, Descriptions, ToolDescription, load_descriptions, parse_descriptions
from .net import wait_until_listening
from .server import YAMLMCP
from .tools import ToolError, cancel_event, refusal

__all__ = [
    "YAMLMCP",
    "DescriptionError",
    "ToolError",
    "cancel_event",
    "Descriptions",
    "ToolDescription",
    "load_descriptions",
    "parse_descriptions",
    "refusal",
    "wait_until_listening",
    "__version__",
]
