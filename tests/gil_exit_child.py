"""Ends the program in a chosen way while a daemon thread is inside a call of the package: for the
tests of calls that give up the GIL (tests/test_gil_at_exit.py).

    python tests/gil_exit_child.py <where> <how> <setup> <call> <again>

<setup> runs first (imports, data; the names it binds are the calls'); then a daemon thread
evaluates the expression <call> over and over, and the program ends in the way <how>, as soon as
it has seen the thread at <where>:

  "unlocked"  inside the call without the GIL: the thread's innermost Python frame is the one
              making the call while this thread holds the GIL (a kernel, a wait);
  "python"    running Python code that the call called (a callback, numpy's Python functions, an
              iterator written in Python), with frames of the package's C++ below it.

The ways of ending (each with the status and the last line of standard error that plain Python
gives; every other way is silent):

  return              the main module's code ends                                 0
  sys.exit            sys.exit(3)                                                 3
  exception           an exception nobody catches                                 1, its traceback
  SIGINT              Ctrl+C: KeyboardInterrupt from Python's own handler         -SIGINT, its traceback
  SIGTERM handler     a handler of SIGTERM that calls sys.exit(143)               143
  last thread         the main thread returns first, a (non-daemon) thread later  0
  atexit call         an atexit function makes the call <again>                   0
  finalizer call      a reference cycle's __del__, collected at the end, makes it 0
  os._exit            os._exit(0)                                                 0

The thread asks for the GIL again while the interpreter finalizes.  Status 3 before the end:
the thread was never seen at <where> (a wrong case).
"""
import atexit
import os
import signal
import sys
import threading
import time

where, how, setup, call, again = sys.argv[1:6]
names = {"__name__": "__setup__"}
exec(setup, names)
code = compile(call, "<call>", "eval")
code_again = compile(again, "<again>", "eval")
started = threading.Event()


def run():
    started.set()
    while True:
        eval(code, names)


def seen(frame):
    if frame is None or where == "unlocked":
        return frame is not None and frame.f_code is code
    if frame.f_code is code:
        return False
    while frame is not None and frame.f_code is not code:
        frame = frame.f_back
    return frame is not None


class CallsAgain:
    """Makes the call again when collected: a reference cycle is collected as the program ends."""

    def __del__(self):
        eval(code_again, names)


# Python's own handler, whatever the parent left (a Ctrl+C ignored by the test runner's caller).
signal.signal(signal.SIGINT, signal.default_int_handler)
thread = threading.Thread(target=run, daemon=True)
thread.start()
started.wait()
deadline = time.monotonic() + 120
while not seen(sys._current_frames().get(thread.ident)):
    if time.monotonic() > deadline or not thread.is_alive():
        sys.exit(3)
    time.sleep(0.001)

if how == "sys.exit":
    sys.exit(3)
elif how == "exception":
    raise RuntimeError("the program ends here")
elif how == "SIGINT":
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(60)
elif how == "SIGTERM handler":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(60)
elif how == "last thread":
    threading.Thread(target=time.sleep, args=(0.2,)).start()
elif how == "atexit call":
    atexit.register(eval, code_again, names)
elif how == "finalizer call":
    a, b = CallsAgain(), CallsAgain()
    a.other, b.other = b, a
    del a, b
elif how == "os._exit":
    os._exit(0)
else:
    assert how == "return", how
