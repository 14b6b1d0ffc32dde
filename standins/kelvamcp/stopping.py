"""The end of a service: one object that knows whether the stop has been asked for, by which
signal, which calls will still run, which clients are still being answered, and when serving
ends.

The rules, in one place:

- Once the stop is asked (`ask`: `stop()`, the first Ctrl+C or SIGTERM), no call begins any
  more: a call that comes, or that still waits for its turn, answers at once "the call was not
  run: the service is stopping". A call that has begun runs to its end and its client gets the
  answer.
- The clients still being served are answered meanwhile (a client that has just read a call's
  answer may ask for more to make sense of it: the SDK's client asks for the tool list). New
  clients are refused by the transport (HTTP 503).
- Serving ends once no call runs and every client has closed its session or stayed quiet for
  `QUIET` seconds, and at the latest `LIMIT` seconds after the last call that ran answered (or
  after the stop was asked, when none ran): a client that keeps asking cannot hold the service.
- A second signal ends the process at once (the application says how).

A call is counted from the moment it holds its worker thread. A tool that must wait for a turn
of its own there (a lock shared with other tools) says so with `waits()` and asks `begins()` once
it has its turn: a call that waits is not one that will run, and `begins()` answers False once
the stop has been asked. `running()` names the calls that will run, so what the service says at
the first Ctrl+C names only those; and a call named then runs, even if it had still to wait for
its turn when the stop was asked.
"""

from __future__ import annotations

import signal
import threading
import time
from contextlib import contextmanager, suppress
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

__all__ = ["NOT_RUN", "Stop"]

NOT_RUN = "the call was not run: the service is stopping"

# The signals that ask for the stop.
SIGNALS = (signal.SIGINT, signal.SIGTERM)


@dataclass(eq=False)
class Call:
    """A tool call that holds its worker thread."""

    name: str
    cancel: threading.Event = field(default_factory=threading.Event)
    waiting: bool = False
    # Counted among the calls that will run when the stop was asked: it may still begin.
    admitted: bool = False

    @property
    def will_run(self) -> bool:
        return self.admitted or not self.waiting


@dataclass
class _Client:
    busy: int = 0
    last_seen: float = 0.0
    closed: bool = False


# The call that runs in this context: the worker thread gets a copy of the calling task's context.
_current: ContextVar[Call | None] = ContextVar("kelvamcp_call", default=None)


class Stop:
    """The stop of one service (see the module's documentation)."""

    # Seconds a client that has not closed its session must stay quiet before serving may end.
    QUIET = 5.0
    # Seconds after the last call that ran answered (or after the stop was asked, when none ran)
    # at which serving ends, whoever still asks.
    LIMIT = 10.0
    # How often waiting code looks again.
    POLL = 0.05

    def __init__(self) -> None:
        # Reentrant: the signal handler that asks runs in the main thread, between two steps of
        # whatever that thread does, possibly inside one of these methods.
        self._lock = threading.RLock()
        self._wakers: list[Callable[[], None]] = []
        self._signals_taken = False
        self.by: int | None = None
        self._clear()

    def _clear(self) -> None:
        self.asked = False
        self.asked_at = 0.0
        self._calls: dict[Call, None] = {}
        self._last_answered = 0.0
        self._clients: dict[str, _Client] = {}

    # -- asking

    def ask(self, by: int | None = None) -> bool:
        """Asks for the stop, by the signal `by` (None: by the application); answers True the
        first time. Callable from a signal handler or any thread."""
        with self._lock:
            if self.asked:
                return False
            self.asked, self.asked_at, self.by = True, time.monotonic(), by
            # What is said now names these calls: they run, whatever they still wait for.
            for entry in self._calls:
                entry.admitted = entry.will_run
            wakers = list(self._wakers)
        for wake in wakers:
            wake()
        return True

    def on_ask(self, wake: Callable[[], None]) -> Callable[[], None]:
        """Calls `wake()` when the stop is asked (at once if it has been); answers what forgets
        it. `wake` runs wherever `ask` is called (a signal handler): it only hands over."""
        with self._lock:
            self._wakers.append(wake)
            asked = self.asked
        if asked:
            wake()

        def forget() -> None:
            with self._lock, suppress(ValueError):
                self._wakers.remove(wake)

        return forget

    def served(self) -> None:
        """Serving has ended: the stop is forgotten (`by` is kept for the caller of `run`, who ends
        as the signal asks), and a later `run` serves afresh."""
        with self._lock:
            self._clear()

    def serving_begins(self) -> None:
        with self._lock:
            if not self.asked:
                self.by = None

    async def wait_asked(self) -> None:
        """Returns once the stop has been asked."""
        import anyio

        while not self.asked:
            await anyio.sleep(self.POLL)

    # -- calls

    @contextmanager
    def call(self, name: str, cancel: threading.Event) -> Iterator[Call | None]:
        """A tool call in its worker thread: yields the call, or None when the stop has been asked
        (the call must not begin)."""
        entry = Call(name, cancel)
        with self._lock:
            if self.asked:
                entry = None
            else:
                self._calls[entry] = None
        if entry is None:
            yield None
            return
        token = _current.set(entry)
        try:
            yield entry
        finally:
            _current.reset(token)
            with self._lock:
                self._calls.pop(entry, None)
                if entry.will_run:
                    self._last_answered = time.monotonic()

    def waits(self) -> None:
        """The call that runs in this thread waits for its turn: it is not among the calls that
        will run until `begins()` says so."""
        entry = _current.get()
        if entry is not None:
            with self._lock:
                entry.waiting = True

    def may_begin(self) -> bool:
        """Whether the call that runs in this thread may still begin once it has its turn (a call
        that waits looks while it waits, and gives up when not)."""
        entry = _current.get()
        with self._lock:
            return not self.asked or (entry is not None and entry.admitted)

    def begins(self) -> bool:
        """The call that runs in this thread has its turn: answers whether it may begin (False
        once the stop has been asked, unless the call was counted among those that will run when
        it was; a call that may not begin answers `not_run()`)."""
        entry = _current.get()
        with self._lock:
            if not self.may_begin():
                return False
            if entry is not None:
                entry.waiting = False
            return True

    def running(self) -> list[str]:
        """The names of the calls that will still run (or run now), in the order they came."""
        with self._lock:
            return [c.name for c in self._calls if c.will_run]

    def waiting(self) -> list[str]:
        """The names of the calls that wait for their turn in their worker threads."""
        with self._lock:
            return [c.name for c in self._calls if not c.will_run]

    @staticmethod
    def not_run() -> BaseException:
        """What a call that may not begin raises: a RuntimeError, marked as the tool's refusal."""
        from .tools import refusal

        return refusal(RuntimeError(NOT_RUN))

    # -- clients

    def client_asks(self, key: str) -> None:
        """Client `key` (a session, or one of the transport's own) sent a request."""
        with self._lock:
            client = self._clients.setdefault(key, _Client())
            client.busy += 1
            client.last_seen = time.monotonic()

    def client_answered(self, key: str, closed: bool = False) -> None:
        """Client `key` got an answer (`closed`: the answer closed its session)."""
        with self._lock:
            client = self._clients.setdefault(key, _Client())
            client.busy = max(0, client.busy - 1)
            client.last_seen = time.monotonic()
            client.closed = client.closed or closed

    def client_seen(self, key: str) -> None:
        """Client `key` sent something that needs no answer."""
        with self._lock:
            self._clients.setdefault(key, _Client()).last_seen = time.monotonic()

    def client_closed(self, key: str) -> None:
        with self._lock:
            self._clients.setdefault(key, _Client()).closed = True

    def known(self, key: str) -> bool:
        """Whether `key` is a client being served (seen and not closed)."""
        with self._lock:
            client = self._clients.get(key)
            return client is not None and not client.closed

    # -- the end

    def deadline(self) -> float | None:
        """The moment serving ends whoever still asks (time.monotonic()), once no call runs;
        None while one does or before the stop is asked."""
        with self._lock:
            if not self.asked or self._calls:
                return None
            return max(self.asked_at, self._last_answered) + self.LIMIT

    def ended(self) -> bool:
        """Whether serving may end now."""
        now = time.monotonic()
        with self._lock:
            deadline = self.deadline()
            if deadline is None:
                return False
            if now >= deadline:
                return True
            return all(c.closed or (c.busy == 0 and now - c.last_seen >= self.QUIET) for c in self._clients.values())

    async def until_ended(self) -> None:
        """Returns once the stop has been asked and serving may end."""
        import anyio

        while not self.ended():
            await anyio.sleep(self.POLL)

    # -- signals

    @contextmanager
    def taking_signals(self, announce: Callable[[int], Any] | None = None,
                       at_once: Callable[[int], Any] | None = None,
                       only_defaults: bool = False) -> Iterator[set[int]]:
        """SIGINT and SIGTERM ask for the stop while this holds (in the main thread; elsewhere it
        does nothing). The first calls `announce(signal)` once the stop is asked; a second one
        calls `at_once(signal)`, which should end the process; without it a second SIGINT raises
        KeyboardInterrupt and a second SIGTERM ends the process as SIGTERM does. With
        `only_defaults`, a signal whose handler is not Python's default is left alone. Yields the
        signals taken here (none when an outer holder has taken them already)."""
        taken: set[int] = set()
        if self._signals_taken or threading.current_thread() is not threading.main_thread():
            yield taken
            return

        def on_signal(signum: int, frame: Any) -> None:
            if self.ask(signum):
                if announce is not None:
                    announce(signum)
                return
            if at_once is not None:
                at_once(signum)
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            signal.signal(signum, signal.SIG_DFL)
            signal.raise_signal(signum)

        defaults = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
        kept = {}
        for s in SIGNALS:
            if not only_defaults or signal.getsignal(s) is defaults[s]:
                kept[s] = signal.signal(s, on_signal)
                taken.add(s)
        self._signals_taken = True
        try:
            yield taken
        finally:
            self._signals_taken = False
            for s, handler in kept.items():
                signal.signal(s, handler)


def current_call() -> Call | None:
    """The tool call that runs in this context, if any."""
    return _current.get()
