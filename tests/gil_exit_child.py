"""Ends the program while a daemon thread is inside a call of the package: for the tests of calls
that give up the GIL (tests/test_gil_at_exit.py).

    python tests/gil_exit_child.py <where> <setup> <call>

<setup> runs first (imports, data; the names it binds are the call's); then a daemon thread
evaluates the expression <call> over and over, and the main thread returns, so the interpreter
finalizes, as soon as it has seen the thread at <where>:

  "unlocked"  inside the call without the GIL: the thread's innermost Python frame is the one
              making the call while this thread holds the GIL (a kernel, a wait);
  "python"    running Python code that the call called (a callback, numpy's Python functions, an
              iterator written in Python), with frames of the package's C++ below it.

The thread asks for the GIL again while the interpreter finalizes.  A sound end is exit status 0
and nothing on standard error.  Status 3: the thread was never seen at <where> (a wrong case).
"""
import sys
import threading
import time

where, setup, call = sys.argv[1:4]
names = {"__name__": "__setup__"}
exec(setup, names)
code = compile(call, "<call>", "eval")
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


thread = threading.Thread(target=run, daemon=True)
thread.start()
started.wait()
deadline = time.monotonic() + 120
while not seen(sys._current_frames().get(thread.ident)):
    if time.monotonic() > deadline or not thread.is_alive():
        sys.exit(3)
    time.sleep(0.001)
