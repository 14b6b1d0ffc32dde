"""The end of a service: one object that knows whether the stop has been asked for, by which
signal, which calls will still run, which clients are still being answered, and when serving
ends.

The rules, in one place:

- Once the stop is asked (`ask`: `stop()`, the first Ctrl+C, SIGTERM or SIGHUP), no call begins any
  more: a call that comes, or that still waits for its turn, answers at once "the call was not
  run: the service is stopping". A call that has begun runs to its end and its client gets the
  answer.
- The clients still being served are answered meanwhile (a client that has just read a call's
  answer may ask for more to make sense of it: the SDK's client asks for the tool list). New
  clients are refused by the transport (HTTP 503).
- Serving ends once no call runs and every client has closed its session or stayed quiet for
  `QUIET` seconds, and at the latest `LIMIT` seconds after the last call that ran answered (or
  after the stop was asked, when none ran): a client that keeps asking cannot hold the service.
- A second signal ends the process at once (the application says how). A signal that comes
  before serving begins (while the application still loads) asks for the stop all the same:
  serving then ends as soon as it begins, or the application does not serve at all.

Whoever waits for the stop learns of it, and of every change that may end serving (a call's end,
a client's request, answer or close), from `watch`: the waiting is woken, never polled.

A call is counted from the moment it holds its worker thread. A tool that must wait for a turn
of its own there (a lock shared with other tools) says so with `waits()` and asks `begins()` once
it has its turn: a call that waits is not one that will run, and `begins()` answers False once
the stop has been asked. `running()` names the calls that will run, so what the service says at
the first Ctrl+C names only those; and a call named then runs, even if it had still to wait for
its turn when the stop was asked.
"""

from __future__ import annotations

import asyncio
import signal
import threading
import time
from contextlib import contextmanager, suppress
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

__all__ = ["NOT_RUN", "Stop"]

NOT_RUN = "the call was not run: the service is stopping"

# The signals that ask for the stop: Ctrl+C, `kill` (and service managers), a closed terminal.
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Python's own handlers for them, which a framework may replace.
_DEFAULTS = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL, signal.SIGHUP: signal.SIG_DFL}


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
    def __init__(self) -> None:
        # Reentrant: the signal handler that asks runs in the main thread, between two steps of
        # whatever that thread does, possibly inside one of these methods.
        self._lock = threading.RLock()
        self._watchers: list[Callable[[], None]] = []
        self._signals_taken = False
        # What the application says once the calls named at the stop have answered and serving
        # still waits for its clients (see `taking_signals`).
        self._settled: Callable[[], Any] | None = None
        self.by: int | None = None
        self._clear()

    def _clear(self) -> None:
        self.asked = False
        self.asked_at = 0.0
        self._calls: dict[Call, None] = {}
        self._last_answered = 0.0
        # The clients being served: a client is forgotten once it has closed its session and has
        # no request under way (a long-lived service sees many sessions come and go).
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
        self._changed()
        return True

    def watch(self, wake: Callable[[], None]) -> Callable[[], None]:
        """Calls `wake()` after every change that may bear on the stop: the stop asked, a call
        ended, a client's request, answer or close. Answers what forgets it. `wake` runs wherever
        the change happens (a signal handler, a worker thread): it only hands over."""
        with self._lock:
            self._watchers.append(wake)

        def forget() -> None:
            with self._lock, suppress(ValueError):
                self._watchers.remove(wake)

        return forget

    def _changed(self) -> None:
        with self._lock:
            watchers = list(self._watchers)
        for wake in watchers:
            wake()

    async def _until(self, left: Callable[[], float | None]) -> None:
        """Returns once `left()` answers 0 or less; `left` answers the seconds after which it may
        answer so with nothing changed (None: only a change can), and is asked again after each
        change. Runs in an asyncio event loop."""
        loop = asyncio.get_running_loop()
        changed = asyncio.Event()

        def wake() -> None:
            with suppress(RuntimeError):  # the loop has closed: nobody waits any more
                loop.call_soon_threadsafe(changed.set)

        forget = self.watch(wake)
        try:
            while True:
                changed.clear()
                seconds = left()
                if seconds is not None and seconds <= 0:
                    return
                with suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(changed.wait(), seconds)
        finally:
            forget()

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
        await self._until(lambda: 0.0 if self.asked else None)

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
                # The last of the calls that ran on after the stop: the application says what
                # serving still waits for, if anything.
                settled = (self._settled if self.asked and entry.admitted and not self._calls
                           and self.waits_for() is not None else None)
            self._changed()
            if settled is not None:
                settled()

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
        self._changed()

    def client_answered(self, key: str, closed: bool = False) -> None:
        """Client `key` got an answer (`closed`: the answer closed its session)."""
        with self._lock:
            client = self._clients.get(key)
            if client is not None:
                client.busy = max(0, client.busy - 1)
                client.last_seen = time.monotonic()
                client.closed = client.closed or closed
                self._forget_closed(key, client)
        self._changed()

    def client_seen(self, key: str) -> None:
        """Client `key` sent something that needs no answer."""
        with self._lock:
            client = self._clients.setdefault(key, _Client())
            client.last_seen = time.monotonic()
        self._changed()

    def client_closed(self, key: str) -> None:
        with self._lock:
            client = self._clients.get(key)
            if client is not None:
                client.closed = True
                self._forget_closed(key, client)
        self._changed()

    def _forget_closed(self, key: str, client: _Client) -> None:
        # A closed client with a request still under way is kept until it is answered: its
        # answer must not make it a new client.
        if client.closed and client.busy == 0:
            del self._clients[key]

    def known(self, key: str) -> bool:
        """Whether `key` is a client being served (seen and not closed)."""
        with self._lock:
            client = self._clients.get(key)
            return client is not None and not client.closed

    def clients(self) -> int:
        """How many clients are being served (seen and not closed)."""
        with self._lock:
            return sum(not c.closed for c in self._clients.values())

    # -- the end

    def deadline(self) -> float | None:
        """The moment serving ends whoever still asks (time.monotonic()), once no call runs;
        None while one does or before the stop is asked."""
        with self._lock:
            if not self.asked or self._calls:
                return None
            return max(self.asked_at, self._last_answered) + self.LIMIT

    def _ends_in(self) -> float | None:
        """Seconds until serving may end with nothing changed (0: it may now; None: only a
        change can let it: the stop is not asked, or a call runs)."""
        now = time.monotonic()
        with self._lock:
            deadline = self.deadline()
            if deadline is None:
                return None
            left = deadline - now
            if left <= 0:
                return 0.0
            served = [c for c in self._clients.values() if not c.closed]
            if any(c.busy for c in served):
                return left  # an answer under way: its end is a change
            quiet = max((c.last_seen + self.QUIET - now for c in served), default=0.0)
            return max(0.0, min(left, quiet))

    def ended(self) -> bool:
        """Whether serving may end now."""
        return self._ends_in() == 0.0

    def waits_for(self) -> float | None:
        """When no call runs after the stop but serving may not end yet (clients are still
        being served): the seconds after which it ends whoever still asks. Otherwise None."""
        with self._lock:
            deadline = self.deadline()
            if deadline is None or self.ended():
                return None
            return max(0.0, deadline - time.monotonic())

    async def until_ended(self) -> None:
        """Returns once the stop has been asked and serving may end."""
        await self._until(self._ends_in)

    # -- signals

    @contextmanager
    def taking_signals(self, announce: Callable[[int], Any] | None = None,
                       at_once: Callable[[int], Any] | None = None,
                       only_defaults: bool = False,
                       settled: Callable[[], Any] | None = None) -> Iterator[set[int]]:
        """SIGINT, SIGTERM and SIGHUP ask for the stop while this holds (in the main thread;
        elsewhere it does nothing), also before serving begins (an application that still loads
        holds them from its start, and serves not at all once the stop is asked). The first calls
        `announce(signal)` once the stop is asked; a second one calls `at_once(signal)`, which
        should end the process; without it a second SIGINT raises KeyboardInterrupt and a second
        SIGTERM or SIGHUP ends the process as that signal does. `settled()` is called once the
        calls that ran on after the stop have answered, if serving still waits for clients then
        (`waits_for()`), in the thread where the last of them ended. With `only_defaults`, a
        signal whose handler is not Python's default is left alone. SIGHUP ignored (`nohup`)
        stays ignored. Yields the signals taken here (none when an outer holder has taken them
        already)."""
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

        kept = {}
        for s in SIGNALS:
            handler = signal.getsignal(s)
            if only_defaults and handler is not _DEFAULTS[s]:
                continue
            if s == signal.SIGHUP and handler == signal.SIG_IGN:
                continue  # started to outlive its terminal
            kept[s] = signal.signal(s, on_signal)
            taken.add(s)
        self._signals_taken = True
        self._settled = settled
        try:
            yield taken
        finally:
            self._signals_taken = False
            self._settled = None
            for s, handler in kept.items():
                signal.signal(s, handler)


def current_call() -> Call | None:
    """The tool call that runs in this context, if any."""
    return _current.get()
