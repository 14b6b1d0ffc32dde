"""A registered tool: the callable, its argument model and its MCP listing.

Everything about the parameters is read from `inspect.signature(fn)`, never
from `__code__`, so any callable with a real signature serves: plain
functions, and objects of other types that carry `__signature__` (the
product's own compiled functions among them).
"""

from __future__ import annotations

import inspect
import logging
import threading
import warnings
from dataclasses import dataclass
from types import UnionType
from typing import Annotated, Any, Callable, Union, get_args, get_origin

import anyio
import anyio.lowlevel
import anyio.to_thread
import mcp_types as types
from pydantic import BaseModel, BeforeValidator, ConfigDict, Field, ValidationError, create_model
from pydantic.json_schema import PydanticJsonSchemaWarning

from .descriptions import ToolDescription
from .stopping import Stop, current_call

__all__ = ["RegisteredTool", "ToolError", "build_tool", "cancel_event", "loggable", "refusal", "result_content"]

logger = logging.getLogger("kelvamcp")

class ToolError(Exception):
    """A tool's refusal of a call (its arguments ask for something it does not do), not a fault.

    The client's answer is the one for any error ("Error executing tool <name>: <type>: <message>"),
    and the log gets one line instead of a traceback. A tool whose callers expect a built-in
    type (ValueError) raises that, marked with `refusal()`.
    """


# The mark that `refusal` leaves on an exception.
_REFUSED = "__kelvamcp_refusal__"


def refusal(exc: BaseException) -> BaseException:
    """Marks `exc` as the tool's refusal of the call, as if it were a ToolError, and answers it:
    `raise kelvamcp.refusal(ValueError("qubits: 'q9' is not a qubit"))`. Its type stays what it
    is, for callers that catch it."""
    setattr(exc, _REFUSED, True)
    return exc


def _refused(exc: BaseException) -> bool:
    return isinstance(exc, ToolError) or getattr(exc, _REFUSED, False) is True


def cancel_event() -> threading.Event:
    """The cancellation flag of the tool call running in this thread.

    It is set once the call's client cancels the call. A worker thread cannot be interrupted,
    so a tool that waits (for a lock, a device, ...) checks the flag while it waits and gives
    up by raising; a tool that ignores it runs to its end. Outside a tool call: a flag that is
    never set.
    """
    call = current_call()
    return threading.Event() if call is None else call.cancel


def loggable(text: Any) -> str:
    """`text` as a log line may carry it: characters that could end the line or start another
    (line breaks, other controls) are shown escaped, so a client's text cannot forge a line."""
    text = str(text)
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() else repr(ch)[1:-1] for ch in text)


async def _run_in_worker(fn: Callable[[], Any], cancel: threading.Event) -> Any:
    """`fn()` in a worker thread. The thread cannot be cancelled, and anyio holds the cancellation
    back until it returns; so a watcher task that the cancellation does reach sets `cancel` for
    the thread to see."""
    done = False
    outcome: list[Any] = []

    def run() -> None:
        # The outcome is kept, not raised: an error raised in the task group would reach the
        # caller wrapped in an exception group.
        try:
            outcome.append((True, fn()))
        except BaseException as exc:
            outcome.append((False, exc))

    async def watch() -> None:
        try:
            await anyio.sleep_forever()
        finally:
            if not done:
                cancel.set()

    async with anyio.create_task_group() as tg:
        tg.start_soon(watch)
        try:
            await anyio.to_thread.run_sync(run)
        finally:
            done = True
            tg.cancel_scope.cancel()
    ok, value = outcome[0]
    if ok:
        return value
    raise value


async def _take_turn(limiter: anyio.CapacityLimiter, ending: Stop) -> bool:
    """Takes a token of `limiter`, unless the stop is asked first: answers whether it holds one."""
    try:
        limiter.acquire_nowait()
        return True
    except anyio.WouldBlock:
        pass
    got = False
    async with anyio.create_task_group() as tg:

        async def give_up() -> None:
            await ending.wait_asked()
            tg.cancel_scope.cancel()

        tg.start_soon(give_up)
        await limiter.acquire()
        got = True
        tg.cancel_scope.cancel()
    return got


def _signature(fn: Callable[..., Any]) -> inspect.Signature:
    try:
        # eval_str resolves text annotations of plain functions (modules with
        # `from __future__ import annotations`) in the function's own globals;
        # a callable that carries `__signature__` answers it unchanged.
        return inspect.signature(fn, eval_str=True)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"cannot register {fn!r} as a tool: it has no readable signature ({exc})") from exc


def _not_a_boolean(value: Any) -> Any:
    if isinstance(value, bool):
        raise ValueError("a boolean is not a number")
    return value


def _numbers_only(annotation: Any) -> Any:
    """`annotation` with true and false refused where it means a number: lax validation would read
    them as 1 and 0, and a client that sends `true` for a length or a count did not mean one.
    Applies to `int` and `float`, also as list items and union members (not where `bool` is a
    member of the union itself)."""
    if annotation is int or annotation is float:
        return Annotated[annotation, BeforeValidator(_not_a_boolean)]
    origin, args = get_origin(annotation), get_args(annotation)
    if origin is list and len(args) == 1:
        return list[_numbers_only(args[0])]
    if origin in (Union, UnionType) and bool not in args:
        return Union[tuple(_numbers_only(a) for a in args)]
    return annotation


def _field_name(index: int) -> str:
    # The model's own attribute names are positional; the parameter's name is
    # the alias. So a parameter may be called anything ("copy", "schema",
    # "model_config") without clashing with BaseModel's attributes.
    return f"p{index}"


@dataclass
class RegisteredTool:
    name: str
    fn: Callable[..., Any]
    signature: inspect.Signature
    model: type[BaseModel]
    listing: types.Tool
    # Calls of one tool run one at a time, each tool with a worker thread of its own: calls that
    # wait do so in the event loop, not in a thread, so a quick tool never queues behind a slow
    # one, and a call whose client cancels it while it waits never runs.  (One limiter per event
    # loop: a limiter belongs to the loop it was first used in.)
    _limiter: Any = None
    _limiter_loop: Any = None

    def limiter(self) -> anyio.CapacityLimiter:
        import asyncio

        loop = asyncio.get_running_loop()
        if self._limiter is None or self._limiter_loop is not loop:
            self._limiter, self._limiter_loop = anyio.CapacityLimiter(1), loop
        return self._limiter

    @property
    def input_schema(self) -> dict[str, Any]:
        return self.listing.input_schema

    def bind(self, arguments: dict[str, Any]) -> tuple[list[Any], dict[str, Any]]:
        """Validate the client's arguments and split them into the call's
        positional and keyword parts. Only the arguments the client gave are
        passed: an omitted one takes the callable's own default object."""
        validated = self.model.model_validate(arguments)
        given = validated.model_fields_set
        args: list[Any] = []
        kwargs: dict[str, Any] = {}
        for index, param in enumerate(self.signature.parameters.values()):
            field = _field_name(index)
            if field not in given:
                continue
            value = getattr(validated, field)
            if param.kind is inspect.Parameter.POSITIONAL_ONLY:
                args.append(value)
            else:
                kwargs[param.name] = value
        return args, kwargs

    async def call(self, arguments: dict[str, Any], ending: Stop | None = None) -> types.CallToolResult:
        """Run the tool and answer its result; any ordinary error becomes an
        error result carrying its message, and the service goes on. Once `ending` (the service's
        stop) has been asked, the call is not run and answers so at once."""
        ending = ending or Stop()
        if ending.asked:
            return self._failed(ending.not_run())
        try:
            args, kwargs = self.bind(arguments)
        except ValidationError as exc:
            text = _validation_text(exc)
            logger.warning("tool %r refused the call: invalid arguments: %s", self.name, loggable(text))
            return _error_result(f"Invalid arguments for tool {self.name}: {text}")
        cancel = threading.Event()

        def call() -> Any:
            # Counted from the moment the call holds its worker thread: a call that still waits
            # for its turn has not begun.
            with ending.call(self.name, cancel) as entry:
                if entry is None:
                    raise ending.not_run()
                return self.fn(*args, **kwargs)

        limiter = self.limiter()
        if not await _take_turn(limiter, ending):
            return self._failed(ending.not_run())
        try:
            # Tools are synchronous and may block for a whole experiment: they
            # run in a worker thread so the event loop keeps serving (pings,
            # other sessions, cancellation notices).
            result = await _run_in_worker(call, cancel)
        except Exception as exc:
            if cancel.is_set():
                # The client cancelled the call and the tool gave up: nobody waits for an answer,
                # and the pending cancellation ends the request here.
                logger.info("tool %r gave up: its client cancelled the call (%s)", self.name,
                            loggable(_exception_text(exc)))
                await anyio.lowlevel.checkpoint()
            return self._failed(exc)
        finally:
            limiter.release()
        return types.CallToolResult(content=result_content(result))

    def _failed(self, exc: BaseException) -> types.CallToolResult:
        if _refused(exc):
            # The tool refused the call: the client reads why; a traceback would say nothing.
            logger.warning("tool %r refused the call: %s", self.name, loggable(exc))
        else:
            logger.exception("tool %r raised", self.name, exc_info=exc)
        return _error_result(f"Error executing tool {self.name}: {_exception_text(exc)}")


def _exception_text(exc: BaseException) -> str:
    message = str(exc)
    return f"{type(exc).__name__}: {message}" if message else type(exc).__name__


# An answer names this many invalid arguments and counts the rest: a list of 200,000 bad values
# would otherwise answer 200,000 reasons (megabytes that no client reads).
_SHOWN_ERRORS = 5
# A place longer than this (an unknown argument's name is the client's text) is cut short.
_SHOWN_PLACE = 120


def _validation_text(exc: ValidationError) -> str:
    errors = exc.errors(include_url=False, include_input=False)
    parts = []
    for error in errors[:_SHOWN_ERRORS]:
        where = ".".join(str(part) for part in error["loc"]) or "arguments"
        if len(where) > _SHOWN_PLACE:
            where = where[:_SHOWN_PLACE] + "..."
        parts.append(f"{where}: {error['msg']}")
    if len(errors) > _SHOWN_ERRORS:
        parts.append(f"and {len(errors) - _SHOWN_ERRORS} more ({len(errors)} in all)")
    return "; ".join(parts)


def _error_result(text: str) -> types.CallToolResult:
    return types.CallToolResult(content=[types.TextContent(type="text", text=text)], is_error=True)


def result_content(result: Any) -> list[types.ContentBlock]:
    """A tool's answer as MCP content: its text form; None answers nothing."""
    if result is None:
        return []
    text = result if isinstance(result, str) else str(result)
    return [types.TextContent(type="text", text=text)]


def build_tool(fn: Callable[..., Any], described: ToolDescription | None) -> RegisteredTool:
    """Build the registration of `fn` under its `__name__`."""
    name = getattr(fn, "__name__", None)
    if not isinstance(name, str) or not name or name == "<lambda>":
        raise TypeError(f"cannot register {fn!r} as a tool: it needs a proper __name__")
    if not callable(fn):
        raise TypeError(f"cannot register {name!r} as a tool: it is not callable")
    signature = _signature(fn)
    described = described or ToolDescription()

    fields: dict[str, Any] = {}
    for index, param in enumerate(signature.parameters.values()):
        if param.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.VAR_KEYWORD):
            raise TypeError(
                f"cannot register {name!r} as a tool: parameter {param.name!r} is "
                f"{'*' if param.kind is inspect.Parameter.VAR_POSITIONAL else '**'}{param.name}; "
                "a tool's arguments are named and fixed"
            )
        annotation = param.annotation
        if annotation is inspect.Parameter.empty:
            annotation = Any
        elif isinstance(annotation, str):
            raise TypeError(
                f"cannot register {name!r} as a tool: the annotation of {param.name!r} is the text "
                f"{annotation!r}; give the type itself"
            )
        default = ... if param.default is inspect.Parameter.empty else param.default
        fields[_field_name(index)] = (
            _numbers_only(annotation),
            Field(default, alias=param.name, description=described.parameters.get(param.name)),
        )

    unknown = sorted(set(described.parameters) - set(signature.parameters))
    if unknown:
        logger.warning("tools.yaml describes parameter(s) %s that tool %r does not have", unknown, name)

    try:
        model = create_model(
            f"{name}Arguments",
            __config__=ConfigDict(extra="forbid", arbitrary_types_allowed=True),
            **fields,
        )
        with warnings.catch_warnings():
            # A default that JSON cannot carry is left out of the schema (the
            # parameter still shows as optional); that is not worth a warning
            # on every start.
            warnings.simplefilter("ignore", PydanticJsonSchemaWarning)
            schema = model.model_json_schema(by_alias=True)
    except Exception as exc:
        raise TypeError(f"cannot register {name!r} as a tool: its parameters have no JSON schema ({exc})") from exc
    schema.pop("title", None)
    schema.setdefault("properties", {})

    # The callable's own documentation string only (never its type's).
    doc = getattr(fn, "__doc__", None)
    doc = inspect.cleandoc(doc) if isinstance(doc, str) else None
    listing = types.Tool(name=name, description=described.description or doc or "", input_schema=schema)
    return RegisteredTool(name=name, fn=fn, signature=signature, model=model, listing=listing)
