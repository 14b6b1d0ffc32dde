"""Runs one call in a process of its own and prints how it ended: for the tests of loops whose length
the caller chooses (Ctrl+C answers them, running out of memory is MemoryError).

    python tests/interrupt_child.py <mode> <address-space cap in bytes, 0 for none> <module> <expression>

`mode` "interrupt": a Ctrl+C (SIGINT's own handler) comes after 50 ms of the process's CPU time,
so it lands inside the call however loaded the machine is; "memory": no interrupt, the call runs
into the cap.  The expression is evaluated with the module as `m` and these names:
`LIES` (len() 2**31 - 1, iteration without end, any index answered "Q0"), `MAPPING_LIES` (a dict
holding "Q0" whose len() is 2**31 - 1), `N` (2**31 - 1), `ENDLESS` (an iterator written in C that
never ends: a loop over it runs no Python code that would look for signals) and `CTX` (a compile
context over the simulated lab's chip).

Printed: "returned", "KeyboardInterrupt in the call" (answered inside it), "KeyboardInterrupt after
<error>" (the call ended with <error> before the interrupt was answered: it never looked), or the
exception's type and message.
"""
import importlib
import itertools
import os
import resource
import signal
import sys

N = 2**31 - 1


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


def main(mode, cap, module, expression):
    chip_in_registry()
    module = importlib.import_module(module)
    names = {"m": module, "LIES": Lies(), "MAPPING_LIES": MappingLies({"Q0": 1}), "N": N,
             "ENDLESS": itertools.repeat("Q0"), "CTX": compile_context()}
    code = compile(expression, "<call>", "eval")
    # (No cap under AddressSanitizer, whose shadow memory needs terabytes of address space: there
    # the interrupt alone ends the call, and the tests that need the cap are skipped.)
    if int(cap) and "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (int(cap), int(cap)))
    if mode == "interrupt":
        signal.signal(signal.SIGPROF, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_PROF, 0.05)
    try:
        try:
            eval(code, names)
        finally:
            signal.setitimer(signal.ITIMER_PROF, 0)
        print("returned")
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt " + (f"after {type(e.__context__).__name__}" if e.__context__ else "in the call"))
    except BaseException as e:  # noqa: BLE001 - the test reads what it was
        print(f"{type(e).__name__}: {str(e)[:200]}")


if __name__ == "__main__":
    main(*sys.argv[1:])
