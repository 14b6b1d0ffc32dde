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
]
# Results whose size is known at once: N of them cannot fit under the cap and are refused before any
# work; sizes that fit (a few hundred MB at the least) run the loops, and the interrupt lands there.
SIZED = [
    ("velmorath.task.utils.group", "m.popfromx([1, 2, 3], {})", 10**7),
    ("velmorath.task.utils.group", "m.L9map({0}, {0})", 200),
    ("velmorath.task.utils.layouts.square_lattice", "m.square_lattice({0}, {0})", 400),
]
# Loops over the caller's qubits that take one name after another from an iterator written in C
# (which runs no Python code of its own): each step is where Ctrl+C is answered.
ITERATED = [
    ("velmorath.task.orbel.templates.singleshot_template", "m.circuit_singleshot(['Q0'], '0', ENDLESS, ctx=CTX)"),
    ("velmorath.task.orbel.templates.rabi_in_group", "m.circuit_rabi(['Q0'], 1, 1, ENDLESS, ctx=CTX)"),
]
# Loops that a review found and the walk's own arguments do not reach: each gets what reaches it.
# `DATA` is made before the interrupt is armed; an unmatched code (3.0) makes state2pop compare each
# shot with all 1,024 levels, and squared times keep exp_func off its evenly spaced shortcut, so
# both kernels have seconds of work.
REACHED = [
    ("velmorath.task.utils.libs.u3", "list(m.barrier(DATA, ENDLESS))",
     "__import__('types').SimpleNamespace(time={'Q0': 0.0})"),  # the gate context's times
    ("velmorath.task.utils.arch.tavix2.code",
     "m.align_delay({'start': 0.0, 'stop': 1e-6, 'triggers': itertools.count(), 'triggerDelay': 0.0, 'wList': [],"
     " 'waveform': None})", None),
    ("velmorath.task.zuzar.tools.rabi", "m.rabi(['Q0'], drive_amp=itertools.repeat(0.5))", None),
    ("velmorath.task.orbel.templates.allxy_drag", "m.circuit_drag(['Q0'], 0.1, N, 1, ctx=CTX)", None),
    ("velmorath.task.orbel.templates.opt_pipulse", "m.circuit_opt_pi(1.0, N, 0, ['Q0'], ctx=CTX)", None),
    ("velmorath.task.orbel.templates.opt_delta", "m.circuit_opt_delta(0.1, N, 0, ['Q0'], ctx=CTX)", None),
    ("velmorath.task.orbel.templates.opt_delta", "m.circuit_opt_delta(0.1, 1, 0, ['Q0'], qubits_ex=LIES, ctx=CTX)", None),
    ("velmorath.task.utils.data_tools", "m.state2pop(DATA, idxLst=[0], statenum=1024)",
     "{'meta': {'axis': {'p': {'def': [0]}}}, 'data': {'state': np.full((1, 4_000_000, 1), 3.0)}}"),
    ("velmorath.task.utils.sample_waveform", "m.exp_func(*DATA)", "(np.linspace(0, 1, 10**6) ** 2, np.ones(1000))"),
]
# Benchmarking sequences: N cycles ask for their draws' memory at once; counts whose draws fit run
# the drawing, the sequence's loops and the two-qubit composition (with the GIL released).
RB_INTERRUPTED = [(ONE_QUBIT_RB, "m._one_qubit_rb_circuit(2 * 10**7, 1)"),
                  (ONE_QUBIT_RB, "m._two_qubit_rb_sequence(10**7, 1)")]
RB_OUT_OF_MEMORY = [(ONE_QUBIT_RB, "m._one_qubit_rb_circuit(N, 1)"), (ONE_QUBIT_RB, "m._two_qubit_rb_sequence(N, 1)")]


def run(subprocess_env, mode, module, call, data=None):
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MPLBACKEND": "Agg"}
    done = subprocess.run([sys.executable, CHILD, mode, str(CAP), module, call, *([data] if data else [])], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("module, call, data", [(m, c, None) for m, c in CALLS + ITERATED + RB_INTERRUPTED] +
                         [(m, c.format(n), None) for m, c, n in SIZED] + REACHED)
def test_ctrl_c_is_answered_inside_the_loop(subprocess_env, module, call, data):
    # "KeyboardInterrupt after MemoryError" would be a loop that never looked: the interrupt was
    # answered only once memory ran out; "KeyboardInterrupt late" one that looked only after its work.
    assert run(subprocess_env, "interrupt", module, call, data) == "KeyboardInterrupt in the call"


def test_a_shortest_path_search_ends_when_one_side_has_nowhere_to_go(subprocess_env):
    # A qubit without neighbours (a chip whose couplers are all gone): no path at any bound, answered
    # at once rather than after counting to the bound.
    call = "(setattr(m, 'get_neighbours', lambda q: []), m.get_shortest_path('Q0', 'Q1', 10**18))[1] == [] or 0/0"
    assert run(subprocess_env, "interrupt", "velmorath.task.utils.layouts.L9", call) == "returned"


@pytest.mark.parametrize("module, call", CALLS + [(m, c.format("N")) for m, c, _ in SIZED] + RB_OUT_OF_MEMORY)
def test_running_out_of_memory_is_memory_error(subprocess_env, address_space_cap, module, call):
    assert run(subprocess_env, "memory", module, call).startswith("MemoryError")
