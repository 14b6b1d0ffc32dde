"""C++ generators and coroutines against their Python twins.

Every body in selftest/generators.cc has a twin here with the same name.  Most tests drive both
with the same steps and compare what comes out: values, return values, exception types and
messages, and what the bodies logged on the way.
"""
import asyncio
import collections.abc
import copy
import gc
import inspect
import pickle
import re
import sys
import types
import warnings
import weakref

import pytest

cpp = pytest.importorskip("_velmorath_selftest")


class twins:
    """Python versions of the C++ bodies."""

    @staticmethod
    def countdown(n):
        got = []
        while n > 0:
            got.append((yield n))
            n -= 1
        return got

    @staticmethod
    def guarded(log):
        i = 0
        try:
            while True:
                try:
                    sent = yield i
                    log.append(("sent", sent))
                except ValueError as e:
                    log.append(("caught", str(e)))
                i += 1
        except GeneratorExit:
            log.append("exit")
            raise
        finally:
            log.append("finally")

    @staticmethod
    def stubborn(log):
        try:
            yield 1
        except GeneratorExit:
            log.append("ignored")
        yield 2
        log.append("end")

    @staticmethod
    def raiser(exc):
        yield 1
        raise exc

    @staticmethod
    def next_of(it):
        yield 1
        return next(it)

    @staticmethod
    def returns(value):
        yield 1
        return value

    @staticmethod
    def cpp_fails():
        yield 1
        raise RuntimeError("plain C++ error")

    @staticmethod
    def delegator(inner):
        r = yield from inner
        yield ("inner returned", r)
        return "outer done"

    @staticmethod
    def reenter():
        f = yield "ready"
        yield f()

    @staticmethod
    def holder(obj, log):
        try:
            while True:
                yield obj
        finally:
            log.append("released")

    @staticmethod
    async def awaiting(aw):
        return await aw

    @staticmethod
    async def sleep_then(log, aw):
        await asyncio.sleep(0)
        log.append("slept")
        r = await aw
        return ("done", r)

    @staticmethod
    async def cancellable(log, swallow=False):
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            log.append("cancelled")
            if not swallow:
                raise
            return "swallowed"
        return "finished"


IMPLS = {"python": twins, "cpp": cpp}


class Token:
    """Something to hold a weak reference to."""


def drive(gen, steps):
    """Applies the steps to `gen` and records each outcome.

    A step is ("next",), ("send", value), ("throw", exc_type, *exc_args), ("throw_args", *args),
    ("close",) or ("send_fn", f): send a callable that runs f(gen) when the body calls it.
    Thrown exceptions are made fresh per run, and the record says whether the very object thrown
    in came back out.
    """
    out = []
    for step in steps:
        op, args = step[0], step[1:]
        thrown = None
        try:
            if op == "next":
                r = next(gen)
            elif op == "send":
                r = gen.send(args[0])
            elif op == "throw":
                thrown = args[0](*args[1:])
                r = gen.throw(thrown)
            elif op == "throw_args":
                r = gen.throw(*args)
            elif op == "close":
                r = gen.close()
            elif op == "send_fn":
                r = gen.send(lambda: args[0](gen))
            else:
                raise AssertionError(op)
            out.append(("value", r))
        except StopIteration as e:
            out.append(("stop", e.value))
        except BaseException as e:  # noqa: B036 - GeneratorExit is an outcome here
            out.append(("raised", type(e), str(e), e is thrown))
    return out


def both(name, steps, make_args=lambda: ()):
    """Runs the same steps on the Python twin and the C++ body; returns both (trace, args)."""
    results = {}
    for impl, ns in IMPLS.items():
        args = make_args()
        gen = getattr(ns, name)(*args)
        results[impl] = (drive(gen, steps), args)
    return results["python"], results["cpp"]


def assert_same(name, steps, make_args=lambda: ()):
    """Checks that both implementations behave alike; returns the C++ (trace, args)."""
    python, ours = both(name, steps, make_args)
    assert ours[0] == python[0]
    # What the bodies logged (arguments of other kinds are fresh objects per run).
    assert [a for a in ours[1] if type(a) is list] == [a for a in python[1] if type(a) is list]
    return ours


N, S0, C = ("next",), ("send", None), ("close",)


def T(exc_type, *a):
    return ("throw", exc_type, *a)


# ---------------------------------------------------------------------------------------------
# The generator protocol


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param([N, ("send", "a"), ("send", "b"), ("send", "c"), N, ("send", 1)], id="send-and-return"),
        pytest.param([("send", 1), N], id="non-None-to-fresh"),
        pytest.param([T(KeyError, "k"), N, ("send", 2)], id="throw-before-start"),
        pytest.param([C, N, C], id="close-before-start"),
        pytest.param([N, N, N, N, T(KeyError, "after"), C, N], id="exhausted"),
        pytest.param([N, C, N, ("send", 1)], id="close-suspended"),
    ],
)
def test_countdown(steps):
    assert_same("countdown", steps, lambda: (3,))


def test_iteration_and_return_value():
    assert list(cpp.countdown(4)) == [4, 3, 2, 1]
    g = cpp.countdown(1)
    assert next(g) == 1
    with pytest.raises(StopIteration) as info:
        next(g)
    assert info.value.value == [None]


@pytest.mark.parametrize(
    "value",
    [None, 5, (1, 2), (), ValueError("returned, not raised"), StopIteration(9)],
    ids=repr,
)
def test_return_value_is_not_taken_apart(value):
    trace, _ = assert_same("returns", [N, N], lambda: (value,))
    assert trace[1][1] is value


@pytest.mark.parametrize(
    "steps",
    [
        pytest.param([N, ("send", "a"), T(ValueError, "bad"), ("send", "b"), C, N], id="caught-then-close"),
        pytest.param([N, T(KeyError, "k"), N], id="uncaught"),
        pytest.param([N, T(GeneratorExit), N], id="throw-GeneratorExit"),
        pytest.param([N, T(ValueError, "x"), T(ValueError, "y"), T(StopIteration, "z")], id="StopIteration-thrown"),
        pytest.param([T(ValueError, "early"), N], id="throw-before-start"),
    ],
)
def test_throw_and_close(steps):
    assert_same("guarded", steps, lambda: ([],))


def test_guarded_logs_match():
    (python, (plog,)), (ours, (olog,)) = both(
        "guarded", [N, ("send", "a"), T(ValueError, "bad"), C], lambda: ([],)
    )
    assert ours == python
    assert olog == plog == [("sent", "a"), ("caught", "bad"), "exit", "finally"]


@pytest.mark.parametrize(
    "args",
    [
        (),
        (ValueError, "v", None, 4),
        (1,),
        (ValueError("a"), 1),
        (ValueError, 1, 5),
        (Token,),
        (ValueError,),
        (ValueError, "v"),
        (ValueError, ("two", "args")),
        (ValueError, ValueError("same")),
        (ValueError, KeyError("other")),
        (LookupError, KeyError("subclass")),
        (KeyError, None, None),
        (ValueError("instance"), None, None),
    ],
    ids=repr,
)
def test_throw_arguments(args):
    """Every form of throw(), legacy three-argument form and its errors included."""
    traces = {}
    for impl, ns in IMPLS.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            trace = drive(ns.guarded([]), [N, ("throw_args", *args)])
        traces[impl] = trace, [(w.category, str(w.message)) for w in caught]
    assert traces["cpp"] == traces["python"]


def test_throw_with_traceback():
    try:
        raise KeyError("tb")
    except KeyError as e:
        tb = e.__traceback__
    g = cpp.guarded([])
    next(g)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(KeyError) as info:
            g.throw(KeyError, KeyError("tb"), tb)
    chain = []
    t = info.value.__traceback__
    while t is not None:
        chain.append(t)
        t = t.tb_next
    assert tb in chain


@pytest.mark.parametrize(
    "steps,expected",
    [
        pytest.param(
            [N, C, N, N],
            [("value", 1), ("raised", RuntimeError, "generator ignored GeneratorExit", False), ("stop", None),
             ("stop", None)],
            id="close-ignored",
        ),
        pytest.param([N, T(GeneratorExit), C], [("value", 1), ("value", 2), ("value", None)],
                     id="throw-GeneratorExit-ignored"),
        pytest.param([N, N, C], [("value", 1), ("value", 2), ("value", None)], id="close-at-second-yield"),
    ],
)
def test_ignoring_generator_exit(steps, expected):
    trace, _ = assert_same("stubborn", steps, lambda: ([],))
    assert trace == expected


def test_exceptions_from_the_body():
    exc = ValueError("from the body")
    ours = drive(cpp.raiser(exc), [N, N, N])
    assert ours == drive(twins.raiser(exc), [N, N, N])
    assert ours[1] == ("raised", ValueError, "from the body", False)
    g = cpp.raiser(exc)
    next(g)
    with pytest.raises(ValueError) as info:
        next(g)
    assert info.value is exc
    assert_same("cpp_fails", [N, N, N])


@pytest.mark.parametrize(
    "name,make_args",
    [
        ("raiser", lambda: (StopIteration("inside"),)),
        ("raiser", lambda: (type("MyStop", (StopIteration,), {})(),)),
        ("next_of", lambda: (iter([]),)),
    ],
)
def test_stop_iteration_in_body_becomes_runtime_error(name, make_args):
    """PEP 479: a StopIteration escaping the body must not end the caller's loop silently."""
    trace, _ = assert_same(name, [N, N, N], make_args)
    assert trace[1][:3] == ("raised", RuntimeError, "generator raised StopIteration")
    args = make_args()
    g = getattr(cpp, name)(*args)
    next(g)
    with pytest.raises(RuntimeError) as info:
        next(g)
    assert isinstance(info.value.__cause__, StopIteration)
    assert info.value.__context__ is info.value.__cause__
    assert info.value.__suppress_context__


def test_next_of_returns_the_value():
    assert_same("next_of", [N, N], lambda: (iter([5]),))


# ---------------------------------------------------------------------------------------------
# yield from, in both directions


def returns_on_throw():
    try:
        yield 1
    except ValueError as e:
        return ("returned on throw", str(e))


INNERS = {
    "py-returns-on-throw": lambda impl: returns_on_throw(),
    "py-countdown": lambda impl: twins.countdown(2),
    "cpp-countdown": lambda impl: cpp.countdown(2),
    "py-guarded": lambda impl: twins.guarded([]),
    "cpp-guarded": lambda impl: cpp.guarded([]),
    "list-iterator": lambda impl: iter([1, 2]),
    "py-stubborn": lambda impl: twins.stubborn([]),
    "cpp-stubborn": lambda impl: cpp.stubborn([]),
}

DELEGATION_STEPS = {
    "send-through": [N, ("send", "a"), ("send", "b"), N, N],
    "throw-caught-inside": [N, T(ValueError, "in"), ("send", "x"), C],
    "throw-uncaught": [N, T(KeyError, "k"), N],
    "close": [N, C, N],
    "throw-GeneratorExit": [N, T(GeneratorExit), N],
    "next-only": [N, N, N, N, N],
}


@pytest.mark.parametrize("steps", DELEGATION_STEPS.values(), ids=DELEGATION_STEPS.keys())
@pytest.mark.parametrize("inner", INNERS.keys())
@pytest.mark.parametrize("outer", ["python", "cpp"])
def test_yield_from(outer, inner, steps):
    """Ours delegating to anything, and Python's `yield from` delegating to ours."""
    reference = drive(twins.delegator(INNERS[inner.replace("cpp-", "py-")]("python")), steps)
    got = drive(IMPLS[outer].delegator(INNERS[inner](outer)), steps)
    assert got == reference


def test_yield_from_errors_match():
    async def coro():
        pass

    for bad in [5, None]:
        assert drive(cpp.delegator(bad), [N]) == drive(twins.delegator(bad), [N])
    for make in [coro, lambda: cpp.awaiting(None)]:
        c = make()
        assert drive(cpp.delegator(c), [N]) == [
            ("raised", TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator", False)
        ]
        c.close()


def test_gi_yieldfrom_and_running():
    inner = twins.countdown(2)
    g = cpp.delegator(inner)
    assert g.gi_yieldfrom is None and not g.gi_suspended and not g.gi_running
    next(g)
    assert g.gi_yieldfrom is inner and g.gi_suspended
    g.send(None)
    assert next(g) == ("inner returned", [None, None])
    assert g.gi_yieldfrom is None
    g.close()
    assert not g.gi_suspended

    r = cpp.reenter()
    next(r)
    assert r.send(lambda: (r.gi_running, r.gi_suspended)) == (True, False)


@pytest.mark.parametrize(
    "action",
    [lambda g: next(g), lambda g: g.send(1), lambda g: g.throw(ValueError()), lambda g: g.close()],
    ids=["next", "send", "throw", "close"],
)
def test_reentrancy(action):
    steps = [N, ("send_fn", action), N]
    trace, _ = assert_same("reenter", steps)
    assert trace[1][:3] == ("raised", ValueError, "generator already executing")


def test_reentrancy_through_delegation():
    """An inner iterator calling back into the generator delegating to it."""
    holder = []

    def inner():
        yield 1
        next(holder[0])

    for ns in IMPLS.values():
        g = ns.delegator(inner())
        holder[:] = [g]
        assert next(g) == 1
        with pytest.raises(ValueError, match="^generator already executing$"):
            next(g)


@pytest.mark.parametrize("impl", IMPLS)
def test_deep_delegation_chain_raises_recursion_error(impl):
    """A chain deeper than the recursion limit fails like Python's instead of overflowing the stack."""
    g = twins.countdown(1)
    for _ in range(sys.getrecursionlimit() + 500):
        g = IMPLS[impl].delegator(g)
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        next(g)
    g = twins.countdown(1)
    for _ in range(200):
        g = IMPLS[impl].delegator(g)
    assert next(g) == 1


# ---------------------------------------------------------------------------------------------
# The Python surface


def test_surface():
    g = cpp.countdown(1)
    assert type(g).__name__ == "generator" and type(g).__module__ == "velmorath"
    assert isinstance(g, collections.abc.Generator)
    assert isinstance(g, collections.abc.Iterator)
    assert iter(g) is g
    assert (g.__name__, g.__qualname__) == ("countdown", "countdown")
    assert re.fullmatch(r"<generator object countdown at 0x[0-9a-f]+>", repr(g))
    assert str(inspect.signature(cpp.countdown)) == "(n)"
    assert not isinstance(cpp.countdown, types.FunctionType)

    h = cpp.made_by_hand(2)
    assert (h.__name__, h.__qualname__) == ("made_by_hand", "Hand.made")
    assert list(h) == [0, 1]

    gates = cpp.Gates()
    gates.name = "q1"
    p = gates.pulses(2)
    assert p.__qualname__ == "Gates.pulses"
    assert list(p) == [("q1", 0), ("q1", 1)]


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
def test_names_are_settable_strings(attr):
    outcomes = []
    for ns in IMPLS.values():
        g = ns.countdown(1)
        setattr(g, attr, "renamed")
        try:
            setattr(g, attr, 5)
        except TypeError as e:
            outcomes.append((getattr(g, attr), str(e)))
    assert outcomes[0] == outcomes[1] == ("renamed", f"{attr} must be set to a string object")


def test_not_picklable():
    import pickle

    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(cpp.countdown(1))


# ---------------------------------------------------------------------------------------------
# Lifetimes: what the frame holds is released, and cleanup runs with the GIL held


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize(
    "advance,expected_log",
    [(0, []), (1, ["released"]), (3, ["released"])],
    ids=["unstarted", "suspended", "suspended-later"],
)
def test_dropping_an_unfinished_generator(impl, advance, expected_log):
    obj, log = Token(), []
    ref = weakref.ref(obj)
    g = IMPLS[impl].holder(obj, log)
    for _ in range(advance):
        assert next(g) is obj
    del obj
    assert ref() is not None
    gref = weakref.ref(g)
    del g
    assert gref() is None
    assert ref() is None
    assert log == expected_log


@pytest.mark.parametrize("finish", ["close", "throw", "exhaust"])
def test_finishing_releases_the_frame_at_once(finish):
    obj, log = Token(), []
    ref = weakref.ref(obj)
    if finish == "exhaust":
        g = cpp.delegator(iter([obj]))
        list(g)
    else:
        g = cpp.holder(obj, log)
        next(g)
        if finish == "close":
            g.close()
        else:
            with pytest.raises(KeyError):
                g.throw(KeyError("stop"))
        assert log == ["released"]
    del obj
    assert ref() is None
    assert not g.gi_suspended


def test_collected_generator_is_closed_like_python(monkeypatch):
    """A collected generator is closed; one that ignores GeneratorExit is reported, not fatal."""
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append((type(u.exc_value), str(u.exc_value))))
    logs = {}
    for impl, ns in IMPLS.items():
        log = []
        g = ns.guarded(log)
        next(g)
        s = ns.stubborn(log)
        next(s)
        del g, s
        gc.collect()
        logs[impl] = log
    assert logs["cpp"] == logs["python"] == ["exit", "finally", "ignored"]
    assert reports == [(RuntimeError, "generator ignored GeneratorExit")] * 2


def test_no_reference_leaks():
    """Values going in and out, exceptions, returns and delegation keep refcounts balanced."""
    value, exc = Token(), ValueError("counted")

    def exercise():
        for _ in range(50):
            g = cpp.countdown(3)
            next(g)
            g.send(value)
            g.send(value)
            try:
                g.send(value)
            except StopIteration:
                pass
            h = cpp.holder(value, [])
            next(h)
            h.close()
            r = cpp.raiser(exc)
            next(r)
            try:
                next(r)
            except ValueError:
                pass
            q = cpp.guarded([])
            next(q)
            q.throw(exc)
            del q
            d = cpp.delegator(cpp.returns(value))
            next(d)
            next(d)
            list(cpp.returns(value))
            asyncio.run(cpp.awaiting(asyncio.sleep(0, value)))
            cpp.holder(value, [])

    def settle():
        exc.__traceback__ = None  # it would keep the last run's frame, and the locals in it
        gc.collect()

    exercise()
    settle()
    before = sys.getrefcount(value), sys.getrefcount(exc)
    exercise()
    settle()
    assert (sys.getrefcount(value), sys.getrefcount(exc)) == before


def test_generator_garbage_is_freed():
    refs = []
    for _ in range(100):
        g = cpp.holder(Token(), [])
        next(g)
        refs.append(weakref.ref(g))
        del g
    assert all(r() is None for r in refs)


# ---------------------------------------------------------------------------------------------
# Coroutines


class Step:
    """An awaitable that yields once to whoever drives it and returns what was sent."""

    def __await__(self):
        sent = yield "step"
        return ("sent", sent)


def test_coroutine_surface():
    c = cpp.awaiting(Step())
    try:
        assert type(c).__name__ == "coroutine" and type(c).__module__ == "velmorath"
        assert isinstance(c, collections.abc.Coroutine)
        assert isinstance(c, collections.abc.Awaitable)
        assert not isinstance(c, collections.abc.Iterator)
        assert asyncio.iscoroutine(c)
        assert inspect.isawaitable(c)
        assert re.fullmatch(r"<coroutine object awaiting at 0x[0-9a-f]+>", repr(c))
        assert (c.__name__, c.__qualname__) == ("awaiting", "awaiting")
        assert asyncio.iscoroutinefunction(cpp.awaiting)
        assert asyncio.iscoroutinefunction(cpp.Gates.later)
        # Before 3.12 inspect knows coroutine functions only by their code objects; asyncio's marker
        # is what such a Python offers.
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(cpp.awaiting)
            assert inspect.iscoroutinefunction(cpp.Gates.later)
        assert str(inspect.signature(cpp.cancellable)) == "(log, swallow=False)"
        w = c.__await__()
        assert iter(w) is w
        assert isinstance(w, collections.abc.Generator)
        assert next(w) == "step"
        assert c.cr_await is not None and c.cr_suspended and not c.cr_running
        with pytest.raises(StopIteration) as info:
            w.send(7)
        assert info.value.value == ("sent", 7)
    finally:
        c.close()


CORO_STEPS = {
    "send": [S0, ("send", 3), ("send", None), N],
    "non-None-first": [("send", 1), C],
    "throw-suspended": [S0, T(KeyError, "k"), ("send", None), T(KeyError, "again"), C],
    "throw-fresh": [T(KeyError, "k"), S0],
    "close": [S0, C, S0, C],
}


@pytest.mark.parametrize("steps", CORO_STEPS.values(), ids=CORO_STEPS.keys())
def test_coroutine_protocol(steps):
    assert_same("awaiting", [s for s in steps if s != N], lambda: (Step(),))
    # The same through __await__'s iterator, which also answers next().
    traces = [drive(ns.awaiting(Step()).__await__(), steps) for ns in IMPLS.values()]
    assert traces[0] == traces[1]


class RaisesStop:
    def __await__(self):
        raise StopIteration("from __await__")


class ReturnsInt:
    def __await__(self):
        return 5


class ReturnsCoroutine:
    def __await__(self):
        return cpp.awaiting(None)


@pytest.mark.parametrize(
    "make",
    [lambda: 1, lambda: None, object, ReturnsInt, RaisesStop, ReturnsCoroutine, lambda: iter([1])],
    ids=["int", "None", "object", "returns-int", "raises-StopIteration", "returns-coroutine", "iterator"],
)
@pytest.mark.filterwarnings("ignore:coroutine 'awaiting' was never awaited")
def test_await_errors(make):
    traces = [drive(ns.awaiting(make()), [S0, S0]) for ns in IMPLS.values()]
    assert traces[0] == traces[1]
    assert traces[1][0][0] == "raised"


def test_awaiting_a_coroutine_twice():
    async def main(ns):
        inner = ns.awaiting(asyncio.sleep(0, "once"))
        first = await ns.awaiting(inner)
        try:
            await ns.awaiting(inner)
        except RuntimeError as e:
            return first, str(e)

    assert asyncio.run(main(cpp)) == asyncio.run(main(twins)) == ("once", "cannot reuse already awaited coroutine")


def test_coroutine_reentrancy():
    holder = []

    class Reenter:
        def __await__(self):
            yield "suspended"
            holder[0].send(None)

    for ns, name in [(twins, "coroutine"), (cpp, "coroutine")]:
        c = ns.awaiting(Reenter())
        holder[:] = [c]
        assert c.send(None) == "suspended"
        with pytest.raises(ValueError, match=f"^{name} already executing$"):
            c.send(None)


async def python_value(v):
    await asyncio.sleep(0)
    return v


@pytest.mark.parametrize("outer", IMPLS)
@pytest.mark.parametrize(
    "make_inner",
    [
        lambda: python_value("py"),
        lambda: cpp.awaiting(asyncio.sleep(0, "cpp")),
        lambda: cpp.awaiting(cpp.awaiting(python_value("nested"))),
        lambda: asyncio.sleep(0, "sleep"),
        lambda: cpp.Gates.later(types.SimpleNamespace(name="method")),
    ],
    ids=["python-coroutine", "cpp-coroutine", "nested", "sleep", "method"],
)
def test_asyncio_run(outer, make_inner):
    log = []
    result = asyncio.run(IMPLS[outer].sleep_then(log, make_inner()))
    expected = asyncio.run(twins.sleep_then([], make_inner()))
    assert result == expected
    assert log == ["slept"]


def test_awaited_from_python_and_in_tasks():
    async def main():
        direct = await cpp.awaiting(python_value(1))
        task = asyncio.ensure_future(cpp.sleep_then([], python_value(2)))
        assert "sleep_then" in repr(task)
        gathered = await asyncio.gather(cpp.awaiting(python_value(3)), task)
        return direct, gathered

    assert asyncio.run(main()) == (1, [3, ("done", 2)])


@pytest.mark.parametrize("swallow", [False, True])
def test_task_cancelled_while_awaiting(swallow):
    async def scenario(ns):
        log = []
        task = asyncio.ensure_future(ns.cancellable(log, swallow))
        await asyncio.sleep(0)
        task.cancel()
        try:
            outcome = ("result", await task)
        except asyncio.CancelledError:
            outcome = ("cancelled",)
        return outcome, log, task.cancelled()

    ours = asyncio.run(scenario(cpp))
    assert ours == asyncio.run(scenario(twins))
    assert ours[1] == ["cancelled"]
    assert ours[0] == (("result", "swallowed") if swallow else ("cancelled",))


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="^coroutine 'awaiting' was never awaited$"):
        c = cpp.awaiting(None)
        del c
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = cpp.nothing()
        c.close()
        del c
        c = cpp.nothing()
        with pytest.raises(StopIteration):
            c.send(None)
        del c
        gc.collect()


def test_coroutine_stop_iteration_becomes_runtime_error():
    c = cpp.awaiting(RaisesStop())
    with pytest.raises(RuntimeError, match="^coroutine raised StopIteration$") as info:
        c.send(None)
    assert isinstance(info.value.__cause__, StopIteration)


def test_generators_and_coroutines_refuse_pickling_and_copying_as_pythons_do():
    # Python's cannot be pickled or copied either: the same TypeError, never a crash or a copy that
    # shares the running body.
    async def python_coroutine():
        pass

    pairs = [(lambda: cpp.count(3), lambda: twins.countdown(3)), (cpp.nothing, python_coroutine)]
    ways = [lambda x, proto=proto: pickle.dumps(x, proto) for proto in range(pickle.HIGHEST_PROTOCOL + 1)]
    for make_ours, make_theirs in pairs:
        for way in ways + [copy.copy, copy.deepcopy]:
            refusals = []
            for make in (make_ours, make_theirs):
                obj = make()
                with pytest.raises(TypeError) as caught:
                    way(obj)
                refusals.append(str(caught.value).replace("'velmorath.", "'"))
                obj.close()
            assert refusals[0] == refusals[1]
