"""Runs one call in a process of its own and prints how it ended: for the tests of loops whose length
the caller chooses (Ctrl+C answers them, running out of memory is MemoryError).

    python tests/interrupt_child.py <mode> <address-space cap in bytes, 0 for none> <module> <expression> [<data>]

`mode` "interrupt": a Ctrl+C (SIGINT's own handler) comes after 50 ms of the process's CPU time,
so it lands inside the call however loaded the machine is; "memory": no interrupt, the call runs
into the cap.  The expression is evaluated with the module as `m` and these names:
`LIES` (len() 2**31 - 1, iteration without end, any index answered "Q0"), `MAPPING_LIES` (a dict
holding "Q0" whose len() is 2**31 - 1), `N` (2**31 - 1), `ENDLESS` (an iterator written in C that
never ends: a loop over it runs no Python code that would look for signals), `CTX` (a compile
context over the simulated lab's chip), `itertools` and `np`; `DATA` is what the optional <data>
expression made before the interrupt was armed (the large arrays a kernel is given).

Printed: "returned", "KeyboardInterrupt in the call" (answered inside it), "KeyboardInterrupt late
(<s> s of CPU)" (answered only after LATE seconds of CPU time had passed since it came: a loop that
looks only after its work, or a kernel that runs on once the call has been interrupted),
"KeyboardInterrupt after <error>" (the call ended with <error> before the interrupt was answered:
it never looked), or the exception's type and message.  CPU time is the process's own, so a loaded
machine changes neither when the interrupt comes nor the verdict.
"""
import importlib
import itertools
import os
import resource
import signal
import sys
import time
from pathlib import Path

N = 2**31 - 1
# CPU seconds after the interrupt came within which it must be answered: thousands of times the
# gap between two checks of any loop, and a small part of the work each call below is given.
LATE = 1.0
SOON = 0.05
WORKFLOWS = Path(__file__).resolve().parent.parent / "standins" / "workflows"


class Lies:
    def __len__(self):
        return N

    def __iter__(self):
        return itertools.repeat("Q0")

    def __getitem__(self, i):
        return "Q0"


class MappingLies(dict):
    def __len__(self):
        return N


def chip_in_registry():
    """The L9 chip in the workflow registry: the qubit grouping module reads it when imported."""
    from zuzar.executor import registry

    from velmorath.task.utils.layouts import L9

    registry.update_config({f"{c}.qubits": list(e["qubits"]) for c, e in L9.layout()["couplers"].items()})
    qubits, couplers = [f"Q{n}" for n in range(72)], [f"C{n}" for n in range(121)]
    registry.update_config({"measure.all_qubits": qubits, "measure.all_couplers": couplers,
                            "measure.qubits_use": qubits, "measure.couplers_use": couplers})


def compile_context():
    """A compile context over the simulated lab's chip, as the compiler hands one to circuit builders."""
    from orbel import demo_chip
    from orbel.context import CompileContext

    return CompileContext(demo_chip.build())


def main(mode, cap, module, expression, data="None"):
    import numpy as np

    sys.path.insert(0, str(WORKFLOWS))  # the workflow tree's `utils.*`, as the templates find it
    chip_in_registry()
    module = importlib.import_module(module)
    names = {"m": module, "LIES": Lies(), "MAPPING_LIES": MappingLies({"Q0": 1}), "N": N,
             "ENDLESS": itertools.repeat("Q0"), "CTX": compile_context(), "itertools": itertools, "np": np}
    names["DATA"] = eval(data, names)
    code = compile(expression, "<call>", "eval")
    # (No cap under AddressSanitizer, whose shadow memory needs terabytes of address space: there
    # the interrupt alone ends the call, and the tests that need the cap are skipped.)
    if int(cap) and "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (int(cap), int(cap)))
    answered = []

    def interrupt(signum, frame):
        answered.append(time.process_time())
        raise KeyboardInterrupt

    if mode == "interrupt":
        signal.signal(signal.SIGPROF, interrupt)
        due = time.process_time() + SOON
        signal.setitimer(signal.ITIMER_PROF, SOON)
    try:
        try:
            eval(code, names)
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
        print("returned")
    except KeyboardInterrupt as e:
        late = answered[0] - due if answered else 0.0
        if e.__context__:
            print(f"KeyboardInterrupt after {type(e.__context__).__name__}")
        elif late > LATE:
            print(f"KeyboardInterrupt late ({late:.1f} s of CPU)")
        else:
            print("KeyboardInterrupt in the call")
    except BaseException as e:  # noqa: BLE001 - the test reads what it was
        print(f"{type(e).__name__}: {str(e)[:200]}")


if __name__ == "__main__":
    main(*sys.argv[1:])
