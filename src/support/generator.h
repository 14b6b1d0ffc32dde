// Python generators and coroutines written as C++20 coroutines.
//
// Gate bodies are lazy: the circuit compiler applies each command a gate yields before it resumes
// the gate, and it may send values in, throw into the gate or close it.  A C++ coroutine returning
// `vm::PyGen<>` is such a body; wrapped by `vm::make_generator` (or defined with
// `vm::def_generator`) it becomes a `velmorath.generator`, which speaks Python's whole generator
// protocol and is a registered `collections.abc.Generator`.  `vm::PyCoro<>` is the same for
// `async def`: a `velmorath.coroutine` is a registered `collections.abc.Coroutine`, so
// `asyncio.run(obj)`, `await obj` and tasks accept it.
//
//   // def countdown(n):
//   //     got = []
//   //     while n > 0:
//   //         got.append((yield n))
//   //         n -= 1
//   //     return got
//   vm::PyGen<py::list> countdown(long n) {
//       py::list got;
//       for (; n > 0; --n) got.append(co_yield n);   // co_yield gives back what send() passed
//       co_return got;                                // becomes StopIteration.value
//   }
//   vm::def_generator(m, {"countdown", {vm::p("n")}}, countdown);
//
//   // async def fetch(aw): return await aw
//   vm::PyCoro<py::object> fetch(py::object aw) { co_return co_await vm::await(aw); }
//   vm::def_coroutine(m, {"fetch", {vm::p("aw")}}, fetch);
//
// What a body may do:
//   - `co_yield v` (generators): v is anything py::cast accepts; the expression's value is the
//     object passed to send(), None for next().
//   - `co_await vm::yield_from(iterable)` (generators) is `yield from iterable`, and
//     `co_await vm::await(awaitable)` (coroutines) is `await awaitable`: values of the inner
//     iterator pass straight out, sent values and throw()/close() pass in, and the inner return
//     value is the value of the expression.
//   - `PyGen<>`/`PyCoro<>` end with `co_return;` or by reaching the end, returning None.
//     `PyGen<R>`/`PyCoro<R>` must end with `co_return value;` (R is anything py::cast accepts):
//     C++ cannot offer both forms on one coroutine type, and reaching the end of a body that
//     returns a value is undefined behaviour, so the choice is part of the type.
//   - Exceptions thrown in by throw()/close() arrive as `py::error_already_set` at the suspension
//     point.  Catch it to go on (`e.matches(PyExc_ValueError)`), or let it propagate.  C++ forbids
//     co_yield/co_await inside a catch handler: note what happened and yield after the handler.
//   - Whatever escapes the body leaves __next__/send/throw with its own Python type (C++
//     exceptions through pybind11's translation); a StopIteration becomes RuntimeError
//     "generator raised StopIteration", as in Python.
//
// Lifetimes: the frame outlives the call that made it, so bodies take their parameters by value
// (py::object, or numbers and strings, converted by pybind11 when the function is called), never
// references, never `const Args&`, and they must not be lambdas with captures.  Locals are
// ordinary RAII objects: when an unfinished generator is closed or collected, GeneratorExit is
// thrown in as Python does, and the frame is destroyed with the GIL held.  A body always holds
// the GIL: no vm::Unlocked scope may span a co_yield or co_await.
//
// Costs and limits:
//   - Throwing into a body (throw(), close(), collecting an unfinished generator) is a C++
//     exception, a few microseconds; a gate body that runs to its end never pays it.
//   - References held only in frame locals are invisible to the cycle collector: a cycle through
//     them is never collected, so a generator that may end up in one must be finished or closed.
//   - Chains of delegation deeper than sys.getrecursionlimit() raise RecursionError, like Python.
//   - There is no gi_frame / gi_code: inspect.isgenerator() and inspect.getgeneratorstate() do
//     not apply; isinstance(x, collections.abc.Generator) does (and asyncio.iscoroutine for
//     coroutines).
#pragma once

#include "support/module.h"

#include <coroutine>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vm {

// The operand of `co_await` in a generator body: delegate to `iterable` as `yield from` does.
struct YieldFrom {
    py::object iterable;
};
inline YieldFrom yield_from(py::object iterable) { return {std::move(iterable)}; }

// The operand of `co_await` in a coroutine body: await a Python awaitable.
struct Await {
    py::object awaitable;
};
inline Await await(py::object awaitable) { return {std::move(awaitable)}; }

namespace detail {

enum class GenKind : unsigned char { Generator, Coroutine };

// The exception being raised, as an exception instance; the error indicator is cleared.
py::object fetch_error();
// Raises `exc` (an exception instance) as a C++ py::error_already_set.
[[noreturn]] void throw_error(py::object exc);

// What the driver (generator.cc) and the body share; the promise types add only the typed parts.
struct PromiseBase {
    py::object yielded;   // what the last suspension produced for the caller
    py::object sent;      // the value of the expression the body resumes at ...
    py::object thrown;    // ... unless this exception is to be raised there instead
    py::object error;     // the exception that escaped the body
    py::object result;    // the return value
    py::object delegate;  // the iterator a `yield from` / `await` is suspended in

    // Frames come from a pool of recent frames of the same size class: gates make and drop one
    // per call, and the general allocator costs more than the rest of a short body.
    static void* operator new(std::size_t size);
    static void operator delete(void* frame, std::size_t size) noexcept;

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept;

    py::object resume_value() {
        if (thrown) throw_error(std::move(thrown));
        return std::move(sent);
    }
};

template <class T>
py::object to_object(T&& v) {
    if constexpr (std::is_convertible_v<T&&, py::object>)
        return py::object(std::forward<T>(v));
    else
        return py::cast(std::forward<T>(v));
}

template <class R>
struct ReturnSlot : PromiseBase {
    void return_value(R v) { result = to_object(std::move(v)); }
};
template <>
struct ReturnSlot<void> : PromiseBase {
    void return_void() noexcept {}
};

struct YieldAwaiter {
    PromiseBase& p;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return p.resume_value(); }
};

// Suspends in `iter` until it returns.  The first step is taken here, in the body; the driver
// takes the others while the body stays suspended.
struct DelegateAwaiter {
    PromiseBase& p;
    py::object iter;
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const { return p.resume_value(); }
};

// The iterator `yield from x` / `await x` delegates to, with Python's checks and messages.
py::object yield_from_iter(py::handle iterable);
py::object await_iter(py::handle awaitable);

template <GenKind K, class R>
class [[nodiscard]] Body {
public:
    struct promise_type : ReturnSlot<R> {
        Body get_return_object() { return Body(std::coroutine_handle<promise_type>::from_promise(*this)); }

        template <class T>
            requires(K == GenKind::Generator)
        YieldAwaiter yield_value(T&& v) {
            this->yielded = to_object(std::forward<T>(v));
            return {*this};
        }
        DelegateAwaiter await_transform(YieldFrom d)
            requires(K == GenKind::Generator)
        {
            return {*this, yield_from_iter(d.iterable)};
        }
        DelegateAwaiter await_transform(Await d)
            requires(K == GenKind::Coroutine)
        {
            return {*this, await_iter(d.awaitable)};
        }
    };

    Body(Body&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Body& operator=(Body&&) = delete;
    ~Body() {
        if (h_) h_.destroy();
    }
    std::coroutine_handle<promise_type> release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Body(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// Takes over the frame; `qualname` empty means the same as `name`.
py::object wrap_frame(GenKind kind, std::coroutine_handle<> frame, PromiseBase* promise, py::object name,
                      py::object qualname);

template <class F>
struct BodyTraits;
template <class Ret, class... A>
struct BodyTraits<Ret (*)(A...)> {
    using result = Ret;
    using args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
    static constexpr bool by_value = (!std::is_reference_v<A> && ...);
};

template <class T>
T body_arg(const py::object& v) {
    if constexpr (std::is_same_v<T, py::object>)
        return v;
    else
        return v.cast<T>();
}

template <GenKind K, class T>
constexpr bool is_body = false;
template <GenKind K, class R>
constexpr bool is_body<K, Body<K, R>> = true;

template <GenKind K, class F>
Impl body_impl(F body, const FnSpec& spec) {
    using Fn = decltype(+body);  // function pointers and capture-free lambdas only
    using Traits = BodyTraits<Fn>;
    static_assert(is_body<K, typename Traits::result>,
                  "def_generator takes a body returning PyGen<...>, def_coroutine one returning PyCoro<...>");
    static_assert(Traits::by_value,
                  "a generator body outlives the call: take its parameters by value, not by reference");
    if (Traits::arity != spec.params.size())
        throw std::logic_error("body of " + spec.name + " takes " + std::to_string(Traits::arity) +
                               " arguments for " + std::to_string(spec.params.size()) + " parameters");
    Fn fn = +body;
    py::object name = py::str(spec.name);
    py::object qualname = py::str(spec.qualname.empty() ? spec.name : spec.qualname);
    return [fn, name, qualname](const Args& a) -> py::object {
        auto frame = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return fn(body_arg<std::tuple_element_t<I, typename Traits::args>>(a[I])...);
        }(std::make_index_sequence<Traits::arity>());
        auto h = frame.release();
        return wrap_frame(K, h, &h.promise(), name, qualname);
    };
}

py::object mark_coroutine_function(py::object fn);

}  // namespace detail

// A generator body: `co_yield`, `co_await vm::yield_from(...)`, `co_return;` (R void, the
// default) or `co_return value;`.
template <class R = void>
using PyGen = detail::Body<detail::GenKind::Generator, R>;

// An `async def` body: `co_await vm::await(...)`, `co_return;` / `co_return value;`.
template <class R = void>
using PyCoro = detail::Body<detail::GenKind::Coroutine, R>;

// A Python generator / coroutine object running `body`; `qualname` defaults to `name`.
template <class R>
py::object make_generator(PyGen<R>&& body, py::str name, py::object qualname = {}) {
    auto h = body.release();
    return detail::wrap_frame(detail::GenKind::Generator, h, &h.promise(), std::move(name), std::move(qualname));
}
template <class R>
py::object make_coroutine(PyCoro<R>&& body, py::str name, py::object qualname = {}) {
    auto h = body.release();
    return detail::wrap_frame(detail::GenKind::Coroutine, h, &h.promise(), std::move(name), std::move(qualname));
}

// A generator function: a function (see function.h) whose call binds its arguments, calls
// `body` with one argument per parameter (cast to the body's parameter types) and returns the
// generator.  `body` is a function or a capture-free lambda returning PyGen<...>.
template <class F>
py::object def_generator(py::module_& m, FnSpec spec, F body) {
    Impl impl = detail::body_impl<detail::GenKind::Generator>(body, spec);
    return def(m, std::move(spec), std::move(impl));
}
// The same as a method of a class under construction.
template <class F>
py::object def_generator(ClassBody& c, FnSpec spec, F body) {
    if (spec.qualname.empty()) spec.qualname = c.qualname() + "." + spec.name;
    Impl impl = detail::body_impl<detail::GenKind::Generator>(body, spec);
    return c.def(std::move(spec), std::move(impl));
}

// An `async def` function: calling it returns a coroutine object, and inspect / asyncio see a
// coroutine function (so frameworks that inspect their callbacks await it).
template <class F>
py::object def_coroutine(py::module_& m, FnSpec spec, F body) {
    Impl impl = detail::body_impl<detail::GenKind::Coroutine>(body, spec);
    return detail::mark_coroutine_function(def(m, std::move(spec), std::move(impl)));
}
template <class F>
py::object def_coroutine(ClassBody& c, FnSpec spec, F body) {
    if (spec.qualname.empty()) spec.qualname = c.qualname() + "." + spec.name;
    Impl impl = detail::body_impl<detail::GenKind::Coroutine>(body, spec);
    return detail::mark_coroutine_function(c.def(std::move(spec), std::move(impl)));
}

// True for velmorath generators / coroutines.
bool is_generator(py::handle obj);
bool is_coroutine(py::handle obj);

}  // namespace vm
