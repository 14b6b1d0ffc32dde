"""A call whose result's size is known before the work begins (lattice sizes, counts of shares,
qubits or cycles) answers MemoryError at once when that size cannot fit, instead of filling memory
for seconds first (or meeting the OOM killer); sizes that fit are built as before."""
import json
import subprocess
import sys
import textwrap

import pytest

# Each case: (module, call).  A count of 2**31 - 1 items costs tens of GB at the least.
HUGE = [
    ("velmorath.task.utils.layouts.square_lattice", "m.square_lattice(2**31 - 1, 2**31 - 1)"),
    ("velmorath.task.utils.layouts.square_lattice", "m.square_lattice(sys.maxsize, 3)"),
    ("velmorath.task.utils.group", "m.L9map(2**31 - 1)"),
    ("velmorath.task.utils.group", "m.popfromx('Q0', sys.maxsize)"),
    ("velmorath.task.utils.group", "m.popfromx(1, 2**31 - 1)"),
    ("velmorath.task.utils.group", "m.popfromx(2**31 - 1, 2)"),
    ("velmorath.task.utils.group", "m.group_qubit(step_t=sys.maxsize)"),
    ("velmorath.task.utils.one_qubit_rb", "m._one_qubit_rb_circuit(2**31 - 1, 7)"),
    ("velmorath.task.utils.one_qubit_rb", "m._two_qubit_rb_sequence(sys.maxsize, 7)"),
]

CHILD = textwrap.dedent("""
    import importlib, json, resource, sys
    from zuzar.executor import registry
    registry.update_config({"measure.all_qubits": [f"Q{n}" for n in range(72)],
                            "measure.all_couplers": [f"C{n}" for n in range(121)]})
    registry.update_config({f"C{c}.qubits": ["Q0", "Q1"] for c in range(121)})
    out = []
    for module, call in json.loads(sys.argv[1]):
        m = importlib.import_module(module)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            eval(call, {"m": m, "sys": sys})
            kind, text = None, ""
        except BaseException as e:
            kind, text = type(e).__name__, str(e)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        out.append([call, kind, text, grown * 1024])
    print(json.dumps(out))
""")


def run_child(cases, subprocess_env, preexec=None):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                          env=subprocess_env, timeout=300, preexec_fn=preexec)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def test_sizes_beyond_memory_are_refused_before_any_work(subprocess_env):
    for call, kind, text, grown in run_child(HUGE, subprocess_env):
        assert kind == "MemoryError", (call, kind, text)
        assert "bytes, more than the" in text, (call, text)
        assert grown < 200 * 2**20, f"{call} grew by {grown / 2**30:.1f} GiB before refusing"


def test_an_address_space_limit_counts_and_sizes_that_fit_are_built(subprocess_env, address_space_cap):
    # Under a 3 GiB address-space cap a 4000 x 4000 lattice (16 million qubits) cannot fit; without it
    # the same size would be built.  Small sizes are unchanged either way.
    def cap():
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, resource.RLIM_INFINITY))

    cases = [("velmorath.task.utils.layouts.square_lattice", "m.square_lattice(4000, 4000)"),
             ("velmorath.task.utils.layouts.square_lattice", "len(m.square_lattice(30, 40)['qubits'])"),
             ("velmorath.task.utils.group", "m.popfromx(10, 3)"),
             ("velmorath.task.utils.one_qubit_rb", "m._two_qubit_rb_sequence(50, 7)")]
    results = run_child(cases, subprocess_env, preexec=cap)
    assert [r[1] for r in results] == ["MemoryError", None, None, None], results
    assert "4000 x 4000 qubits" in results[0][2]
