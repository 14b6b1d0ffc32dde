// Loops in C++ whose length a caller chooses (a count, a sequence's len(), an iterable that may
// never end) answer Ctrl+C as Python's own loop would: the interpreter checks for signals between
// bytecodes, our loops do it every few thousand steps.  The check itself is one branch per step.
//
//     for (Py_ssize_t k = 0; k < n; ++k) {
//         vm::check_signals(k);
//         ...
//     }
//
// A loop that runs with the GIL released (a numeric kernel over a caller's buffer) uses
// `check_signals_unlocked`, which takes the GIL back only for the check, and only on the main
// thread: Python runs signal handlers there alone, so a kernel on another thread never waits for
// the GIL to look.
//
// A caller's iterable that C++ takes whole (list(x), tuple(x)) goes through `pyexpr::list_of` /
// `pyexpr::tuple_of`, which check as they go: an endless iterator written in C runs no Python code
// that would look for signals.
//
// Python objects built in such loops come from `vm::int_object` and the pyexpr helpers: a failed
// allocation is the pending MemoryError, never pybind11's "Could not allocate ..." RuntimeError.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <cstddef>

#ifdef __linux__
#include <unistd.h>
#endif

namespace vm {
namespace py = pybind11;

// Steps between two checks: rare enough to cost nothing measurable, frequent enough that the
// slowest loop body of the package (a few microseconds) answers within a few milliseconds.
inline constexpr std::size_t kSignalStride = 4096;

// Runs the Python signal handlers every kSignalStride-th step (`step` counts from 0); a handler
// that raises (KeyboardInterrupt) ends the loop with that exception.  The GIL must be held.
template <std::integral I>
inline void check_signals(I step) {
    if ((static_cast<std::size_t>(step) & (kSignalStride - 1)) == kSignalStride - 1 && PyErr_CheckSignals() < 0)
        throw py::error_already_set();
}

// Whether this thread is the one that runs Python's signal handlers (the process's main thread);
// on any other thread PyErr_CheckSignals answers 0 without looking.  Asked without the GIL.
inline bool runs_signal_handlers() {
#ifdef __linux__
    return ::gettid() == ::getpid();
#else
    return true;
#endif
}

// The check itself, for code that counts its steps its own way (a kernel calling back every few
// thousand steps): on the main thread the GIL is taken for it, and a handler's exception leaves
// the kernel as the pending Python exception (the GIL is back when the caller sees it).
inline void check_signals_now_unlocked() {
    if (!runs_signal_handlers()) return;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// The same check every kSignalStride-th step of a loop that runs with the GIL released.
template <std::integral I>
inline void check_signals_unlocked(I step) {
    if ((static_cast<std::size_t>(step) & (kSignalStride - 1)) == kSignalStride - 1) check_signals_now_unlocked();
}

// One step of a loop over a caller's iterable: the steps of all such loops are counted together
// (under the GIL), so every 4096th checks.  For loops whose body has no counter at hand.
inline std::size_t signal_steps = 0;
inline void signal_tick() {
    if ((++signal_steps & (kSignalStride - 1)) == 0 && PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// A counter for loops without an index of their own (walks over an iterable).
class SignalCheck {
public:
    void operator()() { check_signals(n_++); }

private:
    std::size_t n_ = 0;
};

// int(v) as a new object; a failed allocation raises Python's MemoryError.
inline py::object int_object(long long v) {
    PyObject* o = PyLong_FromLongLong(v);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace vm
