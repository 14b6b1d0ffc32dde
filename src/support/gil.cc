#include "support/gil.h"

#include <unistd.h>

#ifdef __linux__
#include <unwind.h>
#endif

namespace vm {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

void park_thread_for_good() noexcept {
    // The process is ending: exit() takes the thread down with it.  Signals that wake it (Python's
    // handlers only note them for the main thread) put it back to sleep.
    for (;;) pause();
}

void Unlocked::retake_gil(PyThreadState* state) noexcept {
    // A C function throws nothing: what can come out of PyEval_RestoreThread is the unwinding of
    // a thread the finalizing interpreter ends (pthread_exit).  Leaving this function would run
    // the destructors of the frames above without a thread state; staying is what CPython itself
    // does to such threads from 3.14 on.
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        park_thread_for_good();
    }
}

}  // namespace vm

#ifdef __linux__
// The unwinder asks the C++ personality routine what to do in each frame that has destructors to
// run or catch clauses; the linker routes every such frame of the package here (--wrap).  A thread
// the interpreter ends at its finalization while a Python call made from our code runs (a
// callback, numpy, the evaluation loop between bytecodes) arrives here as a forced unwind at our
// innermost frame, before any of its destructors: it stops there.  Every other exception, and a
// forced unwind while the interpreter lives (pthread_cancel, a thread's own pthread_exit), goes
// on as usual.
extern "C" {
_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class kind,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

_Unwind_Reason_Code __wrap___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class kind,
                                                _Unwind_Exception* exception, _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && vm::interpreter_finalizing()) vm::park_thread_for_good();
    return __real___gxx_personality_v0(version, actions, kind, exception, context);
}
}
#endif
