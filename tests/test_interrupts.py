"""Loops in C++ whose length the caller chooses (a count, a len() that lies, an iteration without
end) answer Ctrl+C as the same loop in Python would, and a call that runs out of memory raises
MemoryError, not the binding layer's "Could not allocate ..." RuntimeError.

The figure layouts' own cases are in src/velmorath/task/utils/plot_test.py.  Each call runs in a
process of its own (tests/interrupt_child.py) under an address-space cap, so a
loop that never looks for signals ends there instead of eating the machine's memory.
"""
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = str(Path(__file__).resolve().parent / "interrupt_child.py")
CAP = 1024**3
ONE_QUBIT_RB = "velmorath.task.utils.one_qubit_rb"

# (module, call): `LIES` has len() 2**31 - 1 and an endless iteration, `MAPPING_LIES` is a dict
# whose len() is 2**31 - 1, `N` is 2**31 - 1, `ENDLESS` an endless itertools.repeat, `CTX` a compile
# context over the simulated lab's chip.
CALLS = [
    ("velmorath.task.utils.libs.u3", "m._VZ_clear((('R', 0), 'Q0'), LIES)"),
    ("velmorath.task.utils.group", "m.popfromx([1, 2, 3], N)"),
    ("velmorath.task.utils.group", "m.L9map(N, N)"),
    ("velmorath.task.utils.layouts.square_lattice", "m.square_lattice(N, N)"),
]
# Loops over the caller's qubits that take one name after another from an iterator written in C
# (which runs no Python code of its own): each step is where Ctrl+C is answered.
ITERATED = [
    ("velmorath.task.orbel.templates.singleshot_template", "m.circuit_singleshot(['Q0'], '0', ENDLESS, ctx=CTX)"),
    ("velmorath.task.orbel.templates.rabi_in_group", "m.circuit_rabi(['Q0'], 1, 1, ENDLESS, ctx=CTX)"),
]
# Benchmarking sequences: N cycles ask for their draws' memory at once; counts whose draws fit run
# the drawing, the sequence's loops and the two-qubit composition (with the GIL released).
RB_INTERRUPTED = [(ONE_QUBIT_RB, "m._one_qubit_rb_circuit(5 * 10**7, 1)"),
                  (ONE_QUBIT_RB, "m._two_qubit_rb_sequence(10**8, 1)")]
RB_OUT_OF_MEMORY = [(ONE_QUBIT_RB, "m._one_qubit_rb_circuit(N, 1)"), (ONE_QUBIT_RB, "m._two_qubit_rb_sequence(N, 1)")]


def run(subprocess_env, mode, module, call):
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MPLBACKEND": "Agg"}
    done = subprocess.run([sys.executable, CHILD, mode, str(CAP), module, call], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("module, call", CALLS + ITERATED + RB_INTERRUPTED)
def test_ctrl_c_is_answered_inside_the_loop(subprocess_env, module, call):
    # "KeyboardInterrupt after MemoryError" would be a loop that never looked: the interrupt was
    # answered only once memory ran out.
    assert run(subprocess_env, "interrupt", module, call) == "KeyboardInterrupt in the call"


@pytest.mark.parametrize("module, call", CALLS + RB_OUT_OF_MEMORY)
def test_running_out_of_memory_is_memory_error(subprocess_env, address_space_cap, module, call):
    assert run(subprocess_env, "memory", module, call).startswith("MemoryError")
