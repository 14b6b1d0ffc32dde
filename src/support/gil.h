// Running C++ without the GIL, and what happens to such a thread when the interpreter ends.
//
//     {
//         vm::Unlocked unlocked;   // the GIL is given up here ...
//         ...work on buffers, wait for a file descriptor...
//     }                            // ... and taken back here
//
// Every region of the package that runs without the GIL is an `Unlocked` scope; never
// py::gil_scoped_release.  The difference shows only at the interpreter's end: a daemon thread
// that asks for the GIL back after finalization began is ended by CPython (3.11 to 3.13 call
// pthread_exit, newer versions block the thread for good).  glibc's pthread_exit unwinds the
// stack like an exception that cannot be caught for good.  Through pybind11's scope, whose
// destructor may not throw, that is std::terminate ("terminate called without an active
// exception", SIGABRT); through any other frame of ours it runs destructors that release Python
// objects with no thread state, which is a segfault in the allocator.
//
// So a thread the interpreter ends never unwinds through our code: it stops where it is, holding
// nothing of Python's, and vanishes with the process (CPython's own C frames have nothing to
// undo; ours do).  `Unlocked` does that where it takes the GIL back; for a thread ended inside a
// Python call made from our code (the evaluation loop also gives up the GIL between bytecodes),
// the unwinder stops it at our first frame (gil.cc).  The main thread, which runs the
// finalization, is never ended: it takes the GIL back as usual, also in __del__ methods.
//
// A kernel may still be running on such a thread while the process exits and destroys its
// statics: what a region without the GIL reads is the caller's buffers, its own locals, or
// statics that are never destroyed (`static const T& t = *new T(...)`).
#pragma once

#include <Python.h>

namespace vm {

// Gives up the GIL for the scope's lifetime.  Holds the GIL when made; may not span a co_yield
// or co_await (the frame would resume on another thread's GIL state).
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    ~Unlocked() { retake_gil(state_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

    // Takes the GIL back for `state`, the thread state PyEval_SaveThread gave; a thread the
    // interpreter ends at its finalization stays here for good instead of unwinding.
    static void retake_gil(PyThreadState* state) noexcept;

private:
    PyThreadState* state_;
};

// Blocks the calling thread for the rest of the process, holding nothing; for a thread the
// interpreter has ended.
[[noreturn]] void park_thread_for_good() noexcept;

// Whether the interpreter has begun to finalize: from then on only the thread that finalizes runs
// Python; every other thread stays where it asks for the GIL, for good, with whatever it holds.
bool interpreter_finalizing() noexcept;

}  // namespace vm
