// Generator and coroutine bodies for the tests and the benchmark.  Each one has a Python twin in
// generator_test.py (quoted above it here), so the two can be driven side by side.
#include "support/generator.h"

namespace {
using namespace vm;

[[noreturn]] void raise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// `finally: log.append(item)` — a destructor, so it also runs when the frame is destroyed.
struct AppendOnExit {
    py::list log;
    py::object item;
    ~AppendOnExit() {
        if (PyList_Append(log.ptr(), item.ptr()) < 0) PyErr_WriteUnraisable(log.ptr());
    }
};

// def countdown(n):
//     got = []
//     while n > 0:
//         got.append((yield n))
//         n -= 1
//     return got
PyGen<py::list> countdown(long n) {
    py::list got;
    for (; n > 0; --n) got.append(co_yield n);
    co_return got;
}

// def guarded(log):
//     i = 0
//     try:
//         while True:
//             try:
//                 sent = yield i
//                 log.append(("sent", sent))
//             except ValueError as e:
//                 log.append(("caught", str(e)))
//             i += 1
//     except GeneratorExit:
//         log.append("exit")
//         raise
//     finally:
//         log.append("finally")
PyGen<> guarded(py::list log) {
    AppendOnExit fin{log, py::str("finally")};
    for (long i = 0;; ++i) {
        try {
            py::object sent = co_yield i;
            log.append(py::make_tuple("sent", sent));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) {
                if (e.matches(PyExc_GeneratorExit)) log.append("exit");
                throw;
            }
            log.append(py::make_tuple("caught", py::str(e.value())));
        }
    }
}

// def stubborn(log):
//     try:
//         yield 1
//     except GeneratorExit:
//         log.append("ignored")
//     yield 2
//     log.append("end")
PyGen<> stubborn(py::list log) {
    try {
        co_yield 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_GeneratorExit)) throw;
        log.append("ignored");
    }
    co_yield 2;
    log.append("end");
}

// def raiser(exc):
//     yield 1
//     raise exc
PyGen<> raiser(py::object exc) {
    co_yield 1;
    raise(exc);
}

// def next_of(it):
//     yield 1
//     return next(it)
PyGen<py::object> next_of(py::object it) {
    co_yield 1;
    co_return builtin("next")(it);
}

// def returns(value):
//     yield 1
//     return value
PyGen<py::object> returns(py::object value) {
    co_yield 1;
    co_return value;
}

// def cpp_fails():
//     yield 1
//     raise RuntimeError("plain C++ error")
PyGen<> cpp_fails() {
    co_yield 1;
    throw std::runtime_error("plain C++ error");
}

// def lazy_long(value):
//     yield 1
//     yield int(value) + 1   (a conversion inside the body, after the call returned)
PyGen<> lazy_long(py::object value) {
    co_yield 1;
    co_yield py::int_(value.cast<long>() + 1);
}

// def delegator(inner):
//     r = yield from inner
//     yield ("inner returned", r)
//     return "outer done"
PyGen<py::object> delegator(py::object inner) {
    py::object r = co_await yield_from(inner);
    co_yield py::make_tuple("inner returned", r);
    co_return py::str("outer done");
}

// def reenter():
//     f = yield "ready"
//     yield f()
PyGen<> reenter() {
    py::object f = co_yield py::str("ready");
    co_yield f();
}

// def holder(obj, log):
//     try:
//         while True:
//             yield obj
//     finally:
//         log.append("released")
PyGen<> holder(py::object obj, py::list log) {
    AppendOnExit fin{log, py::str("released")};
    for (;;) co_yield obj;
}

// def count(n):
//     for i in range(n):
//         yield i
PyGen<> count(long n) {
    for (long i = 0; i < n; ++i) co_yield i;
}

// def commands(n):
//     for i in range(n):
//         yield ("X", i)
PyGen<> commands(long n) {
    py::str name("X");
    for (long i = 0; i < n; ++i) {
        py::tuple command(2);
        PyTuple_SET_ITEM(command.ptr(), 0, name.inc_ref().ptr());
        PyTuple_SET_ITEM(command.ptr(), 1, PyLong_FromLong(i));
        co_yield std::move(command);
    }
}

// async def awaiting(aw):
//     return await aw
PyCoro<py::object> awaiting(py::object aw) { co_return co_await await(aw); }

// async def sleep_then(log, aw):
//     await asyncio.sleep(0)
//     log.append("slept")
//     r = await aw
//     return ("done", r)
PyCoro<py::tuple> sleep_then(py::list log, py::object aw) {
    co_await await(py::module_::import("asyncio").attr("sleep")(0));
    log.append("slept");
    py::object r = co_await await(aw);
    co_return py::make_tuple("done", r);
}

// async def cancellable(log, swallow):
//     try:
//         await asyncio.sleep(10)
//     except asyncio.CancelledError:
//         log.append("cancelled")
//         if not swallow:
//             raise
//         return "swallowed"
//     return "finished"
PyCoro<py::str> cancellable(py::list log, bool swallow) {
    py::module_ asyncio = py::module_::import("asyncio");
    bool cancelled = false;
    try {
        co_await await(asyncio.attr("sleep")(10));
    } catch (py::error_already_set& e) {
        if (!e.matches(asyncio.attr("CancelledError"))) throw;
        log.append("cancelled");
        if (!swallow) throw;
        cancelled = true;
    }
    co_return cancelled ? "swallowed" : "finished";
}

// async def nothing():
//     pass
PyCoro<> nothing() { co_return; }

}  // namespace

void add_generator_examples(pybind11::module_& m) {
    def_generator(m, {"countdown", {p("n")}}, countdown);
    def_generator(m, {"guarded", {p("log")}}, guarded);
    def_generator(m, {"stubborn", {p("log")}}, stubborn);
    def_generator(m, {"raiser", {p("exc")}}, raiser);
    def_generator(m, {"next_of", {p("it")}}, next_of);
    def_generator(m, {"returns", {p("value")}}, returns);
    def_generator(m, {"cpp_fails", {}}, cpp_fails);
    def_generator(m, {"lazy_long", {p("value")}}, lazy_long);
    def_generator(m, {"delegator", {p("inner")}}, delegator);
    def_generator(m, {"reenter", {}}, reenter);
    def_generator(m, {"holder", {p("obj"), p("log")}}, holder);
    def_generator(m, {"count", {p("n")}}, count);
    def_generator(m, {"commands", {p("n")}}, commands);
    def_coroutine(m, {"awaiting", {p("aw")}}, awaiting);
    def_coroutine(m, {"sleep_then", {p("log"), p("aw")}}, sleep_then);
    def_coroutine(m, {"cancellable", {p("log"), p("swallow").d(false)}}, cancellable);
    def_coroutine(m, {"nothing", {}}, nothing);

    // The lower-level road: any function body may hand out a generator it made itself.
    def(m, {"made_by_hand", {p("n")}},
        [](const Args& a) { return make_generator(count(a[0].cast<long>()), "made_by_hand", py::str("Hand.made")); });

    // Methods: the qualified name carries the class.
    m.attr("Gates") = new_class(m, "Gates", py::make_tuple(), [](ClassBody& c) {
        def_generator(c, {"pulses", {p("self"), p("n")}}, [](py::object self, long n) -> PyGen<> {
            for (long i = 0; i < n; ++i) co_yield py::make_tuple(self.attr("name"), i);
        });
        def_coroutine(c, {"later", {p("self")}}, [](py::object self) -> PyCoro<py::object> {
            co_await await(py::module_::import("asyncio").attr("sleep")(0));
            co_return self.attr("name");
        });
    });
}
