// The driver behind velmorath.generator / velmorath.coroutine: it resumes the C++ frame, passes
// values and exceptions in and out, and steps a delegate iterator while the body is suspended in
// `yield from` / `await`.  Messages and corner cases follow CPython's own generator objects, since
// callers (the circuit compiler, asyncio, `yield from` in Python code) rely on them.
#include "support/generator.h"
#include "support/probe.h"

#include <pybind11/detail/exception_translation.h>

#include <new>

namespace vm {
namespace detail {

// Hands over the pending Python error as one exception instance and leaves no error set; the
// result is empty when nothing was pending. Before 3.12 the (type, value, traceback) triple is
// normalised so the value is a real instance, the traceback is attached to it, and the type and
// traceback references are dropped because the instance now carries both.
py::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
#endif
}

namespace {

// Sets `exc` (an exception instance) as the error being raised.
void restore_error(py::object exc) {
#if PY_VERSION_HEX >= 0x030C0000
    // The reference is released because the call takes ownership of the instance.
    PyErr_SetRaisedException(exc.release().ptr());
#else
    PyObject* value = exc.release().ptr();
    // PyErr_Restore takes all three references: a new one to the type, the released instance, and
    // the new reference that PyException_GetTraceback returns.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, PyException_GetTraceback(value));
#endif
}

}  // namespace

// Sets the exception before throwing, so the error_already_set captures that same instance and
// callers further up see exactly this object.
void throw_error(py::object exc) {
    restore_error(std::move(exc));
    throw py::error_already_set();
}

namespace {

// Frames are made and destroyed with the GIL held (see generator.h), which guards the pool.
constexpr std::size_t kFrameGrain = 64;
// A frame of `size` bytes lands in class ceil(size/64); only classes 0 to 63 are pooled.
constexpr std::size_t kFrameClasses = 64;  // frames up to 4 KiB are pooled
// Frees beyond this count per class go back to the global allocator, so the pool holds at most 16
// frames of each class.
constexpr int kFramesPerClass = 16;  // gates nest a few deep: a few frames per class are reused

// A pooled frame's own first bytes hold the link to the next free frame, so the free lists need no
// storage of their own.
struct FreeFrame {
    FreeFrame* next;
};
// One singly linked free list and its length per size class; both start zeroed.
struct FramePool {
    FreeFrame* head[kFrameClasses] = {};
    int count[kFrameClasses] = {};
};
FramePool frame_pool;

// Rounds up to whole grains: 100 bytes gives class 2 and 128 bytes gives class 2, while 129 bytes
// gives class 3.
std::size_t frame_class(std::size_t size) { return (size + kFrameGrain - 1) / kFrameGrain; }

}  // namespace

// Reuses a pooled frame of the same class when there is one; otherwise it allocates the full class
// size (class 2 gets 128 bytes even for a 100-byte request), so any frame later pooled in that
// class can serve any request that maps to it.
void* PromiseBase::operator new(std::size_t size) {
    std::size_t c = frame_class(size);
    if (c < kFrameClasses) {
        if (FreeFrame* f = frame_pool.head[c]) {
            frame_pool.head[c] = f->next;
            --frame_pool.count[c];
            return f;
        }
        return ::operator new(c * kFrameGrain);
    }
    // A frame of 4033 bytes or more gives class 64 or higher and bypasses the pool entirely.
    return ::operator new(size);
}

// The sized delete recomputes the class from the same size that new saw, so a frame returns to the
// list it would have been drawn from.
void PromiseBase::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t c = frame_class(size);
    if (c < kFrameClasses && frame_pool.count[c] < kFramesPerClass) {
        auto* f = static_cast<FreeFrame*>(frame);
        f->next = frame_pool.head[c];
        frame_pool.head[c] = f;
        ++frame_pool.count[c];
        return;
    }
    ::operator delete(frame);
}

// Turns whatever escaped the body into a Python exception instance stored in `error`, which resume
// later raises to the caller.
void PromiseBase::unhandled_exception() noexcept {
    try {
        // Rethrows the in-flight exception so its type can be told apart.
        throw;
    } catch (py::error_already_set& e) {
        // The same exception object, so callers see exactly what was raised or thrown in.
        error = e.value();
        return;
    } catch (...) {
        // Runs pybind11's registered translators, which set a Python error for known C++ exception
        // types; a translator that itself throws, or an exception none of them handles, is
        // swallowed here.
        try {
            py::detail::try_translate_exceptions();
        } catch (...) {
        }
    }
    // When no translator set an error, a SystemError stands in so `error` is never left empty.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "unknown C++ exception escaped a generator body");
    error = fetch_error();
}

// Sends None into the delegate before suspending. When it yields at once, the body suspends with
// that value and the delegate kept for send_ex and throw_ex to drive; when it returns at once, its
// value goes in `sent` and the body carries on without suspending.
bool DelegateAwaiter::await_ready() {
    PyObject* r = nullptr;
    switch (PyIter_Send(iter.ptr(), Py_None, &r)) {
        case PYGEN_NEXT:
            p.yielded = py::reinterpret_steal<py::object>(r);
            p.delegate = std::move(iter);
            return false;
        case PYGEN_RETURN:
            p.sent = py::reinterpret_steal<py::object>(r);
            return true;
        case PYGEN_ERROR:
            break;
    }
    // The delegate failed on the first step: the error goes in `thrown` and the body is not
    // suspended.
    p.thrown = fetch_error();
    return true;
}

}  // namespace detail

namespace {
using detail::GenKind;
using detail::PromiseBase;

// The Python object for one suspended C++ body. `promise` points into the frame, so it is only
// read while `frame` is set; `name` and `qualname` are owned references; `started` records that
// the body has been resumed once; `running` is true while the body or its delegate executes.
struct GenObject {
    PyObject_HEAD
    std::coroutine_handle<> frame;  // empty once the body has finished or was discarded
    // Cleared together with `frame` by discard_frame.
    PromiseBase* promise;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
    GenKind kind;
    bool started;
    bool running;
};

// What `await coro` iterates: CPython's coroutine_wrapper.
struct WrapperObject {
    // Holds a strong reference to the coroutine it steps.
    PyObject_HEAD
    GenObject* coro;
};

// Zero-filled type objects; init_types fills in their slots and readies them on first use.
PyTypeObject GeneratorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Valid for both GenObject types; the wrapper type must go through `wrapped` instead.
GenObject* as_gen(PyObject* o) { return reinterpret_cast<GenObject*>(o); }

// An attribute name made once: a name made from C text each time is decoded and hashed anew.
// Interned names are never freed, so the pointer is kept for the process's life.
PyObject* name_of(PyObject*& slot, const char* text) {
    // When interning fails the slot stays null with the error set, and the next call tries again.
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}
PyObject* getattr_named(PyObject* o, PyObject*& slot, const char* text) {
    PyObject* name = name_of(slot, text);
    // Null with the error set when either the name or the attribute lookup fails; otherwise a new
    // reference.
    return name ? PyObject_GetAttr(o, name) : nullptr;
}
PyObject* s_close = nullptr;
PyObject* s_throw = nullptr;
PyObject* s_value = nullptr;
PyObject* s_gi_code = nullptr;
PyObject* s_cr_await = nullptr;
// Picks the word used in every error message, so a coroutine's messages say "coroutine".
const char* kind_name(const GenObject* g) { return g->kind == GenKind::Generator ? "generator" : "coroutine"; }

// After this the object counts as finished: send answers PYGEN_RETURN, and a coroutine reports
// reuse.
void discard_frame(GenObject* g) {
    // Cleared first: destructors in the frame run Python code, which may look at this object.
    std::coroutine_handle<> h = std::exchange(g->frame, {});
    g->promise = nullptr;
    // Destroying the frame runs the destructors of the body's locals and of the promise.
    if (h) h.destroy();
}

// Guards against re-entry: a call made from inside the body or its delegate into the same object
// would resume a frame that is already executing.
bool already_running(GenObject* g) {
    if (!g->running) return false;
    PyErr_Format(PyExc_ValueError, "%s already executing", kind_name(g));
    return true;
}

// A finished coroutine may not be resumed again, while a finished generator simply reports that it
// is exhausted.
bool reused_coroutine(GenObject* g) {
    if (g->kind != GenKind::Coroutine) return false;
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return true;
}

bool is_stop_iteration(PyObject* exc) {
    // Matches subclasses of StopIteration as well.
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exc)), PyExc_StopIteration);
}

// A StopIteration leaving the body would end the caller's loop silently; it becomes an error.
py::object replace_stop_iteration(GenObject* g, py::object error) {
    // RuntimeError("generator raised StopIteration") or its coroutine form, with the original as
    // both its __cause__ and __context__.
    PyObject* rt = PyObject_CallFunction(PyExc_RuntimeError, "s",
                                         g->kind == GenKind::Generator ? "generator raised StopIteration"
                                                                       : "coroutine raised StopIteration");
    // If the RuntimeError cannot be built, the failure of that call is what gets raised instead.
    if (!rt) return detail::fetch_error();
    // PyException_SetCause takes a reference, hence the extra one; SetContext then takes the one
    // released from `error`.
    PyException_SetCause(rt, Py_NewRef(error.ptr()));
    PyException_SetContext(rt, error.release().ptr());
    return py::reinterpret_steal<py::object>(rt);
}

// Chains of generators delegating to generators nest on the C stack; like Python's own, a deep
// chain raises RecursionError instead of overflowing it.  The depth is counted here rather than
// with Py_EnterRecursiveCall: that would leave the interpreter no headroom for the C++ exception
// that carries the RecursionError back out through every body of the chain.
// Initial-exec: the counter is read and written on every resume, and the general TLS model would
// cost a call into the dynamic loader each time.  One int fits the static TLS that the loader
// keeps spare for libraries opened later.
[[gnu::tls_model("initial-exec")]] thread_local int nesting = 0;

// Counts one level of nesting on this thread for its lifetime; when the limit is already reached
// it sets RecursionError and leaves the counter unchanged.
struct RecursionGuard {
    bool ok;
    // The limit is at least 1, so the outermost resume needs no look at it (a look is a call
    // into the runtime and a thread-local read there).
    RecursionGuard() : ok(nesting == 0 || nesting < Py_GetRecursionLimit()) {
        if (ok)
            ++nesting;
        else
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    }
    RecursionGuard(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        // Only a guard that counted a level takes it back, so a refused resume leaves the depth as
        // it found it.
        if (ok) --nesting;
    }
};

// Resumes the body with `value` as the result of its suspended expression, or with `exc`
// raised there, and runs it to its next suspension or its end.
PySendResult resume(GenObject* g, py::object value, py::object exc, PyObject** out) {
    // Refused before any state changes, so the body remains suspended where it was.
    RecursionGuard depth;
    if (!depth.ok) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    PromiseBase& p = *g->promise;
    // `sent` and `thrown` are mutually exclusive here; every caller passes an empty object for one
    // of them.
    p.sent = std::move(value);
    p.thrown = std::move(exc);
    // Set before the first resume, so a later throw or close delivers its exception into the body
    // instead of discarding the frame.
    g->started = true;
    g->running = true;
    g->frame.resume();
    g->running = false;
    // Suspended: the yielded value is handed to the caller, and a yield that left `yielded` empty
    // counts as yielding None.
    if (!g->frame.done()) {
        *out = p.yielded ? p.yielded.release().ptr() : Py_NewRef(Py_None);
        return PYGEN_NEXT;
    }
    // The outcome is moved out of the promise first, because discard_frame destroys the promise
    // along with the frame.
    py::object error = std::move(p.error);
    py::object result = std::move(p.result);
    discard_frame(g);
    if (error) {
        if (is_stop_iteration(error.ptr())) error = replace_stop_iteration(g, std::move(error));
        detail::restore_error(std::move(error));
        *out = nullptr;
        return PYGEN_ERROR;
    }
    *out = result ? result.release().ptr() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Takes the delegate away from the body: it ends as soon as it has returned or raised.
void drop_delegate(GenObject* g) {
    // Moving into a local releases the delegate when the function returns, which may run the
    // delegate's own cleanup, and leaves the slot empty so later steps resume the body directly.
    py::object d = std::move(g->promise->delegate);
}

// One step driven by send() or next(). While the body waits in yield from or await, the value goes
// straight to the delegate and the body is resumed only once the delegate has finished.
PySendResult send_ex(GenObject* g, PyObject* arg, PyObject** out) {
    *out = nullptr;
    if (already_running(g)) return PYGEN_ERROR;
    // Finished or discarded: a generator answers as exhausted with None, while a coroutine raises
    // RuntimeError.
    if (!g->frame) {
        if (reused_coroutine(g)) return PYGEN_ERROR;
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    // Before its first resume the body is not waiting at a yield, so there is nothing that could
    // receive a value.
    if (!g->started && arg != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind_name(g));
        return PYGEN_ERROR;
    }
    // The delegate runs under its own depth guard, since a chain of delegates nests on the C stack
    // just as resumes do.
    if (g->promise->delegate) {
        RecursionGuard depth;
        if (!depth.ok) return PYGEN_ERROR;
        PyObject* r = nullptr;
        // Marked running while the delegate executes, so a delegate that calls back into this
        // object gets ValueError.
        g->running = true;
        PySendResult s = PyIter_Send(g->promise->delegate.ptr(), arg, &r);
        g->running = false;
        // The delegate yielded: its value passes to the caller without resuming the body.
        if (s == PYGEN_NEXT) {
            *out = r;
            return PYGEN_NEXT;
        }
        // The delegate returned: its return value becomes the value of the body's yield from or
        // await expression.
        if (s == PYGEN_RETURN) {
            py::object value = py::reinterpret_steal<py::object>(r);
            drop_delegate(g);
            return resume(g, std::move(value), {}, out);
        }
        // The delegate raised: the error is raised inside the body at the point where it was
        // suspended.
        py::object error = detail::fetch_error();
        drop_delegate(g);
        return resume(g, {}, std::move(error), out);
    }
    return resume(g, py::reinterpret_borrow<py::object>(arg), {}, out);
}

// Closes a delegate on the way out; 0 on success, -1 with the error set.
int close_iter(PyObject* iter) {
    RecursionGuard depth;
    if (!depth.ok) return -1;
    // Looking up the attribute runs Python code, which is why it counts toward the depth like a
    // resume.
    PyObject* close = getattr_named(iter, s_close, "close");
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(iter);
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// One step driven by throw(). The exception goes to the delegate when there is one, following the
// rules of yield from, and otherwise is raised in the body.
PySendResult throw_ex(GenObject* g, py::object exc, PyObject** out) {
    *out = nullptr;
    if (already_running(g)) return PYGEN_ERROR;
    // Throwing into a finished generator simply raises the exception at the caller.
    if (!g->frame) {
        if (reused_coroutine(g)) return PYGEN_ERROR;
        detail::restore_error(std::move(exc));
        return PYGEN_ERROR;
    }
    if (!g->started) {
        // Raised before the first statement: nothing in the body can see it.
        discard_frame(g);
        detail::restore_error(std::move(exc));
        return PYGEN_ERROR;
    }
    PromiseBase& p = *g->promise;
    // GeneratorExit closes the delegate instead of being thrown into it; if closing fails, that
    // error is what the body receives.
    if (p.delegate) {
        RecursionGuard depth;
        if (!depth.ok) return PYGEN_ERROR;
        PyObject* exc_type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
        if (PyErr_GivenExceptionMatches(exc_type, PyExc_GeneratorExit)) {
            g->running = true;
            int err = close_iter(p.delegate.ptr());
            g->running = false;
            if (err < 0) exc = detail::fetch_error();
            drop_delegate(g);
            return resume(g, {}, std::move(exc), out);
        }
        // A delegate without a throw method is dropped and the exception is raised in the body.
        PyObject* meth = getattr_named(p.delegate.ptr(), s_throw, "throw");
        if (!meth) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
            PyErr_Clear();
            drop_delegate(g);
            return resume(g, {}, std::move(exc), out);
        }
        g->running = true;
        PyObject* r = PyObject_CallOneArg(meth, exc.ptr());
        g->running = false;
        Py_DECREF(meth);
        // The delegate handled the exception and yielded, so the body stays suspended.
        if (r) {
            *out = r;
            return PYGEN_NEXT;
        }
        py::object error = detail::fetch_error();
        drop_delegate(g);
        // StopIteration from the delegate's throw means that it returned; its `value` becomes the
        // result of the body's yield from or await.
        if (is_stop_iteration(error.ptr())) {
            PyObject* value = getattr_named(error.ptr(), s_value, "value");
            // Reading `value` failed, so that error is raised in the body.
            if (!value) return resume(g, {}, detail::fetch_error(), out);
            return resume(g, py::reinterpret_steal<py::object>(value), {}, out);
        }
        return resume(g, {}, std::move(error), out);
    }
    return resume(g, {}, std::move(exc), out);
}

// Returns a new reference, or null with an error set. An unfinished body first has its delegate
// closed, then receives GeneratorExit, or the delegate's close error when that failed.
PyObject* close_gen(GenObject* g) {
    if (already_running(g)) return nullptr;
    if (!g->frame) Py_RETURN_NONE;
    // Never resumed: nothing in the body can handle the exception, so the frame is just destroyed.
    if (!g->started) {
        discard_frame(g);
        Py_RETURN_NONE;
    }
    py::object exc;
    if (g->promise->delegate) {
        g->running = true;
        int err = close_iter(g->promise->delegate.ptr());
        g->running = false;
        if (err < 0) exc = detail::fetch_error();
        drop_delegate(g);
    }
    if (!exc) {
        exc = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_GeneratorExit));
        if (!exc) return nullptr;
    }
    PyObject* r = nullptr;
    switch (resume(g, {}, std::move(exc), &r)) {
        // The body caught GeneratorExit and yielded again, which close() does not allow; the body
        // stays suspended.
        case PYGEN_NEXT:
            Py_DECREF(r);
            PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind_name(g));
            return nullptr;
        case PYGEN_RETURN:
#if PY_VERSION_HEX >= 0x030D0000
            return r;  // since 3.13 close() answers what the body returned
#else
            Py_DECREF(r);
            Py_RETURN_NONE;
#endif
        case PYGEN_ERROR:
            break;
    }
    // The exception the body was sent, or StopIteration, ending it counts as a clean close; any
    // other error propagates to the caller.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// StopIteration carrying a return value; a tuple or an exception must not be taken apart.
void set_stop_iteration(PyObject* value) {
    // A bare StopIteration for None.
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    // An instance is built first because PyErr_SetObject would unpack a tuple into arguments and
    // would use an exception instance as the exception itself; with this, returning (1, 2) gives
    // StopIteration((1, 2)), whose `value` is (1, 2).
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// The method result of one step: the yielded value, or StopIteration carrying the return value.
PyObject* step_result(PySendResult s, PyObject* r) {
    // The step's yielded value, whose new reference passes to the caller.
    if (s == PYGEN_NEXT) return r;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(r);
        Py_DECREF(r);
    }
    // With PYGEN_ERROR the error is already set, so null is enough.
    return nullptr;
}

// throw(value) and the old throw(type[, value[, traceback]]), made into one exception instance.
py::object exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    // The argument count is checked by hand, as METH_FASTCALL does no checking.
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return {};
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return {};
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return {};
#endif
    PyObject* typ = args[0];
    // An explicit None for the value or the traceback counts as absent.
    PyObject* val = nargs > 1 && args[1] != Py_None ? args[1] : nullptr;
    PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return {};
    }
    py::object exc;
    if (PyExceptionClass_Check(typ)) {
        // Examples: throw(ValueError, ValueError("y")) uses that instance; throw(ValueError) calls
        // ValueError(); throw(ValueError, ("a", "b")) calls ValueError("a", "b"); and
        // throw(ValueError, "x") calls ValueError("x").
        int is_inst = val ? PyObject_IsInstance(val, typ) : 0;
        if (is_inst < 0) return {};
        PyObject* made;
        if (is_inst)
            made = Py_NewRef(val);
        else if (!val)
            made = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            made = PyObject_Call(typ, val, nullptr);
        else
            made = PyObject_CallOneArg(typ, val);
        if (!made) return {};
        exc = py::reinterpret_steal<py::object>(made);
        // The class may return an object of another type, which cannot be raised.
        if (!PyExceptionInstance_Check(made)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(made)->tp_name);
            return {};
        }
    } else if (PyExceptionInstance_Check(typ)) {
        // A ready instance carries its own arguments, so a separate value cannot be used.
        if (val) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return {};
        }
        exc = py::reinterpret_borrow<py::object>(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return {};
    }
    // The traceback replaces any the instance already had.
    if (tb && PyException_SetTraceback(exc.ptr(), tb) < 0) return {};
    return exc;
}

// ---- the methods, shared by the generator, the coroutine and the coroutine wrapper ----

PyObject* gen_iternext(GenObject* g) {
    // Drives the tp_iternext slot.
    PyObject* r = nullptr;
    PySendResult s = send_ex(g, Py_None, &r);
    if (s == PYGEN_RETURN) {
        // An exhausted iterator answers NULL without an exception; a value needs StopIteration.
        if (r != Py_None) set_stop_iteration(r);
        Py_DECREF(r);
        return nullptr;
    }
    return step_result(s, r);
}

// With PYGEN_RETURN the result becomes StopIteration(value), as send() does for Python generators.
PyObject* gen_send(GenObject* g, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult s = send_ex(g, arg, &r);
    return step_result(s, r);
}

PyObject* gen_throw(GenObject* g, PyObject* const* args, Py_ssize_t nargs) {
    // Argument errors are raised at the caller, and the body is left as it was.
    py::object exc = exception_from_throw_args(args, nargs);
    if (!exc) return nullptr;
    PyObject* r = nullptr;
    PySendResult s = throw_ex(g, std::move(exc), &r);
    return step_result(s, r);
}

// The entry points guard against C++ exceptions: none should escape the driver, but a Python
// caller must never see a crash if one does.
template <class F>
PyObject* guarded(F&& f) {
    // The returned value passes through unchanged, so a null from f keeps the Python error it has
    // already set.
    try {
        return f();
    } catch (py::error_already_set& e) {
        // Puts a Python error thrown as C++ back as the current error.
        e.restore();
    } catch (...) {
        // Translates other C++ exceptions into a Python error by pybind11's registered
        // translators.
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The tp_iternext and method entry points each wrap one driver call in `guarded`.
PyObject* m_iternext(PyObject* self) {
    return guarded([&] { return gen_iternext(as_gen(self)); });
}
PyObject* m_send(PyObject* self, PyObject* arg) {
    return guarded([&] { return gen_send(as_gen(self), arg); });
}
PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] { return gen_throw(as_gen(self), args, nargs); });
}
PyObject* m_close(PyObject* self, PyObject*) {
    return guarded([&] { return close_gen(as_gen(self)); });
}
// The am_send slot that PyIter_Send uses; it returns a send result instead of an object, so it
// cannot share `guarded`.
PySendResult m_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    try {
        return send_ex(as_gen(self), arg, out);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

PyObject* m_repr(PyObject* self) {
    GenObject* g = as_gen(self);
    // Gives, for example, "<generator object f at 0x...>", using the current qualname.
    return PyUnicode_FromFormat("<%s object %U at %p>", kind_name(g), g->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname); }

int set_str(PyObject*& slot, PyObject* value, const char* message) {
    // A null value means the attribute is being deleted, which is refused just as assigning a
    // non-string is.
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The new string is stored before the old one is released.
    Py_XSETREF(slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_str(as_gen(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str(as_gen(self)->qualname, value, "__qualname__ must be set to a string object");
}
// Reports true only while the body or its delegate is executing.
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running); }
PyObject* get_suspended(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    // True only while the body is paused at a yield or await: it has begun, is not executing, and
    // has not finished.
    return PyBool_FromLong(g->frame && g->started && !g->running);
}
PyObject* get_delegate(PyObject* self, void*) {
    GenObject* g = as_gen(self);
    // Reports None while running, since the delegate can be dropped during that time.
    if (g->frame && !g->running && g->promise->delegate) return Py_NewRef(g->promise->delegate.ptr());
    Py_RETURN_NONE;
}

// Lets the cycle collector see the objects held by a live body, including a delegate that may
// refer back to this object. After the frame is gone `promise` no longer points anywhere valid, so
// the promise fields are skipped.
int m_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* g = as_gen(self);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    // Py_VISIT skips empty slots, so every unset field is passed over.
    if (PromiseBase* p = g->frame ? g->promise : nullptr) {
        Py_VISIT(p->delegate.ptr());
        Py_VISIT(p->yielded.ptr());
        Py_VISIT(p->sent.ptr());
        Py_VISIT(p->thrown.ptr());
        Py_VISIT(p->result.ptr());
        Py_VISIT(p->error.ptr());
    }
    return 0;
}

// Reached only for garbage whose finaliser has already closed it (or failed to): dropping the
// frame releases everything it holds.
int m_clear(PyObject* self) {
    GenObject* g = as_gen(self);
    // A frame that is running is left in place, because destroying it would pull the stack out
    // from under its own caller.
    if (!g->running) discard_frame(g);
    return 0;
}

// Like a Python generator, an unfinished one is closed when it goes away, so handlers for
// GeneratorExit run; a coroutine that never ran warns instead.
void m_finalize(PyObject* self) {
    GenObject* g = as_gen(self);
    if (!g->frame) return;
    // Finalisation may run while an error is pending; it is saved here and put back at the end so
    // that closing the body does not wipe it.
    py::object saved = PyErr_Occurred() ? detail::fetch_error() : py::object();
    if (!g->started) {
        // A never-started generator is left as it is here, and its frame is later destroyed
        // without running any of the body.
        if (g->kind == GenKind::Coroutine &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", g->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject* r = nullptr;
        try {
            // close_gen may throw C++ exceptions; they are translated so that they can be reported
            // as unraisable together with ordinary Python failures.
            r = close_gen(g);
        } catch (...) {
            py::detail::try_translate_exceptions();
        }
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(self);
    }
    if (saved) detail::restore_error(std::move(saved));
}

// Deallocation must not leave a suspended frame behind, so an unfinished body goes through the
// finaliser before its frame is destroyed.
void m_dealloc(PyObject* self) {
    GenObject* g = as_gen(self);
    // Untracked first, so the collector does not look at an object that is being torn down.
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    if (g->frame) {
        // Unfinished: the finaliser closes it (or warns), and may resurrect it.
        PyObject_GC_Track(self);
        // A negative result means the object was brought back to life, so it must not be freed.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
        PyObject_GC_UnTrack(self);
        discard_frame(g);
    }
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyObject_GC_Del(self);
}

// Declared ahead because coroutine_async, further down, refers to it.
PyObject* m_await(PyObject* self);

// Both `throw` entries take fastcall arguments, so their function pointers are cast to PyCFunction
// through a plain function pointer type.
PyMethodDef generator_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(m_send), METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\n"
     "StopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of "
     "Python."},
    {"close", m_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

// The same functions as the generator's, with wording for coroutines.
PyMethodDef coroutine_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(m_send), METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value "
     "or raise\nStopIteration.\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future "
     "version of Python."},
    {"close", m_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

// The gi_ and cr_ names share getters, so the two types report the same state.
PyGetSetDef generator_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_delegate, nullptr, "object being iterated by yield from, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_delegate, nullptr, "object being awaited on, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slots are am_await, am_aiter, am_anext and am_send: the generator has only am_send, while
// the coroutine is also awaitable.
PyAsyncMethods generator_async = {nullptr, nullptr, nullptr, m_am_send};
PyAsyncMethods coroutine_async = {m_await, nullptr, nullptr, m_am_send};

// ---- the coroutine wrapper ----

GenObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coro; }

// The wrapper's entry points step the wrapped coroutine, so iterating the result of __await__
// drives the coroutine itself.
PyObject* w_iternext(PyObject* self) {
    return guarded([&] { return gen_iternext(wrapped(self)); });
}
PyObject* w_send(PyObject* self, PyObject* arg) {
    return guarded([&] { return gen_send(wrapped(self), arg); });
}
PyObject* w_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] { return gen_throw(wrapped(self), args, nargs); });
}
PyObject* w_close(PyObject* self, PyObject*) {
    return guarded([&] { return close_gen(wrapped(self)); });
}
PySendResult w_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    // Calls the coroutine's am_send entry point, so C++ exceptions are handled in the same way.
    return m_am_send(reinterpret_cast<PyObject*>(wrapped(self)), arg, out);
}
// The reference to the coroutine has to be visible, or a cycle running through the wrapper could
// never be collected.
int w_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(wrapped(self)));
    return 0;
}
int w_clear(PyObject* self) {
    // Py_CLEAR sets the field to null before releasing the reference, so a second clear or a later
    // dealloc does nothing.
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    return 0;
}
void w_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coro);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(w_send), METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(w_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value "
     "or raise\nStopIteration."},
    {"close", w_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_async = {nullptr, nullptr, nullptr, w_am_send};

// Each await gets a new wrapper holding a strong reference to the coroutine, which keeps the
// coroutine alive while it is being iterated.
PyObject* m_await(PyObject* self) {
    // A GC-tracked allocation, since the wrapper holds a reference that can form a cycle.
    auto* w = PyObject_GC_New(WrapperObject, &WrapperType);
    if (!w) return nullptr;
    w->coro = reinterpret_cast<GenObject*>(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

// Fills the slots that the generator and the coroutine have in common and then readies the type; a
// failure becomes a C++ exception.
void ready_gen_type(PyTypeObject& t, const char* name, const char* doc, PyMethodDef* methods, PyGetSetDef* getset,
                    PyAsyncMethods* async) {
    t.tp_name = name;
    t.tp_basicsize = sizeof(GenObject);
    // No BASETYPE flag, so neither type can be subclassed, and an exact type check is enough to
    // recognise one of them.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = doc;
    t.tp_dealloc = m_dealloc;
    t.tp_finalize = m_finalize;
    t.tp_traverse = m_traverse;
    t.tp_clear = m_clear;
    t.tp_repr = m_repr;
    t.tp_methods = methods;
    t.tp_getset = getset;
    t.tp_as_async = async;
    // Lets Python code hold weak references to these objects, as it can to generators.
    t.tp_weaklistoffset = offsetof(GenObject, weakreflist);
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
}

void init_types() {
    // The generator type is readied last, so once it is ready all three types are ready.
    if (GeneratorType.tp_flags & Py_TPFLAGS_READY) return;
    ready_gen_type(CoroutineType, "velmorath.coroutine", "A coroutine written in C++.", coroutine_methods,
                   coroutine_getset, &coroutine_async);
    WrapperType.tp_name = "velmorath.coroutine_wrapper";
    WrapperType.tp_basicsize = sizeof(WrapperObject);
    WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    WrapperType.tp_dealloc = w_dealloc;
    WrapperType.tp_traverse = w_traverse;
    WrapperType.tp_clear = w_clear;
    WrapperType.tp_iter = PyObject_SelfIter;
    WrapperType.tp_iternext = w_iternext;
    WrapperType.tp_methods = wrapper_methods;
    WrapperType.tp_as_async = &wrapper_async;
    WrapperType.tp_doc = "A wrapper object implementing __await__ for coroutines.";
    if (PyType_Ready(&WrapperType) < 0) throw py::error_already_set();
    // Only the generator type is iterable itself; a coroutine is stepped through the wrapper that
    // __await__ returns.
    GeneratorType.tp_iter = PyObject_SelfIter;
    GeneratorType.tp_iternext = m_iternext;
    ready_gen_type(GeneratorType, "velmorath.generator", "A generator written in C++.", generator_methods,
                   generator_getset, &generator_async);
    // Registering the types makes isinstance checks against collections.abc.Generator and
    // Coroutine succeed for these objects.
    py::module_ abc = py::module_::import("collections.abc");
    abc.attr("Generator").attr("register")(py::handle(reinterpret_cast<PyObject*>(&GeneratorType)));
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroutineType)));
}

// A plain Python generator whose code carries CO_ITERABLE_COROUTINE may be awaited directly, as
// CPython allows; any other object answers false.
bool is_native_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject* code = getattr_named(o, s_gi_code, "gi_code");
    if (!code) throw py::error_already_set();
    // The flag is read only when gi_code really is a code object.
    bool flagged = PyCode_Check(code) && (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE);
    Py_DECREF(code);
    return flagged;
}

}  // namespace

namespace detail {

// Takes ownership of the frame: when any step throws before the object exists, the guard destroys
// the frame so it is not leaked.
py::object wrap_frame(GenKind kind, std::coroutine_handle<> frame, PromiseBase* promise, py::object name,
                      py::object qualname) {
    struct Guard {
        std::coroutine_handle<> h;
        ~Guard() {
            if (h) h.destroy();
        }
    } guard{frame};
    init_types();
    auto* g = PyObject_GC_New(GenObject, kind == GenKind::Generator ? &GeneratorType : &CoroutineType);
    if (!g) throw py::error_already_set();
    // Placement new, because PyObject_GC_New only allocates the memory and does not construct C++
    // members.
    new (&g->frame) std::coroutine_handle<>(std::exchange(guard.h, {}));
    g->promise = promise;
    g->name = name.release().ptr();
    // A missing or None qualname falls back to the name, with a reference of its own.
    g->qualname = qualname && !qualname.is_none() ? qualname.release().ptr() : Py_NewRef(g->name);
    g->weakreflist = nullptr;
    g->kind = kind;
    g->started = false;
    g->running = false;
    // Tracked only after every field is set, so the collector never visits a half-built object.
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

// Returns the iterator that `yield from` drives.
py::object yield_from_iter(py::handle iterable) {
    PyObject* o = iterable.ptr();
    // A coroutine is rejected in a plain generator, just as Python's own yield from rejects one.
    if (PyCoro_CheckExact(o) || is_coroutine(iterable)) {
        PyErr_SetString(PyExc_TypeError, "cannot 'yield from' a coroutine object in a non-coroutine generator");
        throw py::error_already_set();
    }
    // Generators are used as they are, so that send and throw reach them.
    if (PyGen_CheckExact(o) || is_generator(iterable)) return py::reinterpret_borrow<py::object>(o);
    PyObject* it = PyObject_GetIter(o);
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
}

// Returns the iterator that `await` drives, following the same checks that Python's own await
// makes.
py::object await_iter(py::handle awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o) || is_coroutine(awaitable)) {
        bool awaited;
        // Our own coroutine is already being awaited while it is suspended with a delegate; a
        // CPython coroutine shows the same thing through cr_await.
        if (is_coroutine(awaitable)) {
            GenObject* g = as_gen(o);
            awaited = g->frame && g->promise->delegate;
        } else {
            PyObject* inner = getattr_named(o, s_cr_await, "cr_await");
            if (!inner) throw py::error_already_set();
            awaited = inner != Py_None;
            Py_DECREF(inner);
        }
        if (awaited) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            throw py::error_already_set();
        }
        // The coroutine itself is returned as the iterator, not its __await__ wrapper.
        return py::reinterpret_borrow<py::object>(o);
    }
    if (is_native_iterable_coroutine(o)) return py::reinterpret_borrow<py::object>(o);
    unaryfunc am_await = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        throw py::error_already_set();
    }
    // The object's __await__ must return an iterator, and that iterator must not be a coroutine.
    PyObject* it = am_await(o);
    if (!it) throw py::error_already_set();
    py::object res = py::reinterpret_steal<py::object>(it);
    if (PyCoro_CheckExact(it) || is_native_iterable_coroutine(it)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw py::error_already_set();
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        throw py::error_already_set();
    }
    return res;
}

// Marks a function so that inspect and asyncio treat it as a coroutine function.
py::object mark_coroutine_function(py::object fn) {
    py::module_ inspect = py::module_::import("inspect");
    // inspect.markcoroutinefunction is used when it exists.
    if (py::object mark = optional_attr(inspect, "markcoroutinefunction")) return mark(fn);
    // Before Python 3.12 only asyncio had a marker.
    fn.attr("_is_coroutine") = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
    return fn;
}

}  // namespace detail

// Exact type comparisons, since neither type can be subclassed.
bool is_generator(py::handle obj) { return Py_TYPE(obj.ptr()) == &GeneratorType; }
bool is_coroutine(py::handle obj) { return Py_TYPE(obj.ptr()) == &CoroutineType; }

}  // namespace vm
