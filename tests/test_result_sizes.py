"""A call whose result's size is known before the work begins (lattice sizes, counts of shares,
qubits, cycles or positions) answers MemoryError at once when that size cannot fit, instead of
filling memory for seconds first (or meeting the OOM killer): every count that sizes the result
counts (a zero in one does not excuse the others), counts that must agree are compared before
anything is built, and the refusal reads as Python's own, numpy's wording, no C++ names.  The
bounds behind it sit close to what a result really costs (within a factor of two) and never above
it, so sizes that fit are built as before.

Each table runs in a child process of its own: the growth of its peak memory (ru_maxrss) shows a
call that filled memory before it answered.
"""
import json
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

SQUARE = "velmorath.task.utils.layouts.square_lattice"
GROUP = "velmorath.task.utils.group"
RB = "velmorath.task.utils.one_qubit_rb"
PLOT = "velmorath.task.utils.plot"

REFUSAL = re.compile(r"^Unable to allocate \d[\d.]* (bytes|KiB|MiB|GiB|TiB|PiB|EiB) or more for .+: "
                     r"this process can take at most \d[\d.]* (bytes|KiB|MiB|GiB|TiB|PiB|EiB) more$")
# Growth of the peak memory that a refusal may cost at the most (imports on first use included).
LITTLE = 100 * 2**20

# (module, call): sizes beyond any machine (petabytes and more).  They run under an address-space
# cap all the same, so that a check gone missing fails the test without eating the machine.
HUGE = [
    (SQUARE, "m.square_lattice(2**31 - 1, 2**31 - 1)"),
    (SQUARE, "m.square_lattice(sys.maxsize, 3)"),
    (SQUARE, "m.square_lattice(10**18, 0)"),   # no qubits, but 10**18 feedlines
    (SQUARE, "m.square_lattice(10**30, 5)"),   # beyond a C long: still a size, not an OverflowError
    (GROUP, "m.L9map(2**31 - 1)"),
    (GROUP, "m.L9map(10**5, 10**5)"),
    (GROUP, "m.popfromx('Q0', sys.maxsize)"),
    (GROUP, "m.popfromx(1, 2**31 - 1)"),
    (GROUP, "m.popfromx(2**31 - 1, 2)"),
    (GROUP, "m.popfromx(range(10**15), 3)"),
    (GROUP, "m.group_qubit(step_t=sys.maxsize)"),
    (GROUP, "m.group_qubit(10**6, 10**6, 1, 1)"),   # each share fits, lines x positions do not
    (GROUP, "m.group_qubit(10**6, 10**6, 1, 1, q_del=['Q0', 'Q1'])"),
    (RB, "m._one_qubit_rb_circuit(2**31 - 1, 7)"),
    (RB, "m._two_qubit_rb_sequence(sys.maxsize, 7)"),
    (RB, "m._two_qubit_rb_sequence(10**15)"),
    (RB, "m.circuit_one_qubit_rb(['Q0'] * 1000, 10**12, range(1000))"),
    (RB, "m.mapping_qubits([range(10**15)] * 2, ('Q0', 'Q1'))"),
    (RB, "m.connect([[1], [2]], [range(10**15), [1]])"),
    (PLOT, "m.get_pos(None, range(10**15))"),
    (PLOT, "m.make_subplots(qubits=['Q0'], subgrid=(10**5, 10**5))"),
]

# (module, call, what it answers): the sizes found filling memory before they failed, under the
# 4 GiB address-space cap they were met with; counts that disagree are refused as such, first.
CAPPED = [
    (SQUARE, "m.square_lattice(10**8, 0)", "MemoryError"),
    (SQUARE, "m.square_lattice(3000, 5000)", "MemoryError"),
    (SQUARE, "m.square_lattice(4000, 4000)", "MemoryError"),
    (GROUP, "m.group_qubit(10**5, 10**5, 1, 1)", "MemoryError"),
    (GROUP, "m.L9map(3000, 3000)", "MemoryError"),
    (GROUP, "m.popfromx(10**9, 2)", "MemoryError"),
    (RB, "m._one_qubit_rb_circuit(2 * 10**8, 1)", "MemoryError"),
    (RB, "m._two_qubit_rb_sequence(10**9, 1)", "MemoryError"),
    (RB, "m.circuit_one_qubit_rb(['Q0', 'Q1'], 3 * 10**7, [1, 2])", "MemoryError"),
    (RB, "m.circuit_one_qubit_rb(['Q0'], 10, range(10**9))", "ValueError"),
    (PLOT, "m.get_pos(None, range(10**9))", "MemoryError"),
]

# (module, call, what it answers): sizes that fit are built as before under the same cap.
FIT = [
    (SQUARE, "len(m.square_lattice(30, 40)['qubits'])", 1200),
    (SQUARE, "len(m.square_lattice(5, 0)['feedlines'])", 5),
    (SQUARE, "m.square_lattice(-10**30, 5)", {"qubits": {}, "couplers": {}, "feedlines": {}}),
    (GROUP, "m.popfromx(10, 3)", [[0, 3, 6, 9], [1, 4, 7], [2, 5, 8]]),
    (GROUP, "m.popfromx(10**12, 0)", []),  # no shares: the count is never listed
    (GROUP, "sum(map(len, m.group_qubit(300, 300, 3, 3).values()))", 90000),
    (GROUP, "m.group_qubit(10**6, 10**6, 0, 1)", {}),  # no position shares: no groups, no members
    (GROUP, "len(m.L9map(20, 20).get_offsets())", 400),
    (RB, "len(m._one_qubit_rb_circuit(10**5, 1))", 2 * 10**5 + 1),
    (RB, "len(m._two_qubit_rb_sequence(50, 7))", 2),
    (RB, "len(m.circuit_one_qubit_rb(['Q0', 'Q1'], 1000, iter([1, 2])))", 3 * 2001),
    (PLOT, "len(m.get_pos(None, range(10**5))[0])", 10**5),
    (PLOT, "m.make_subplots(qubits=['Q0', 'Q1'], subgrid=(3, 2))[0].axes.__len__()", 2 * 3 * 2),
]

# A child's start: a chip in the registry, which the grouping module reads when imported.
PRELUDE = textwrap.dedent("""
    import gc, importlib, json, re, resource, sys
    from zuzar.executor import registry
    registry.update_config({"measure.all_qubits": [f"Q{n}" for n in range(72)],
                            "measure.all_couplers": [f"C{n}" for n in range(121)]})
    registry.update_config({f"C{c}.qubits": ["Q0", "Q1"] for c in range(121)})
""")
CHILD = PRELUDE + textwrap.dedent("""
    cap, cases = json.loads(sys.argv[1])
    if cap < 0:  # that much above what the child holds once its modules are in
        for module, _ in cases:
            importlib.import_module(module)
        cap = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize() - cap
    if cap:
        resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
    out = []
    for module, call in cases:
        m = importlib.import_module(module)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        try:
            value, kind, text = eval(call, {"m": m, "sys": sys}), None, ""
        except BaseException as e:
            value, kind, text = None, type(e).__name__, str(e)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        try:
            json.dumps(value)
        except TypeError:
            value = repr(value)
        out.append([call, kind, text, grown * 1024, value])
    print(json.dumps(out))
""")


def run_child(code, argument, subprocess_env):
    # (malloc's thresholds fixed: memory freed goes back at once, so what a call grows by is its own)
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "MPLBACKEND": "Agg", "MALLOC_MMAP_THRESHOLD_": "131072",
           "MALLOC_TRIM_THRESHOLD_": "131072"}
    done = subprocess.run([sys.executable, "-c", code, json.dumps(argument)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[-1])


def assert_refused(call, kind, text, grown):
    assert kind == "MemoryError", (call, kind, text)
    assert REFUSAL.match(text), (call, text)
    assert grown < LITTLE, f"{call} grew by {grown / 2**20:.0f} MiB before refusing"


def test_sizes_beyond_any_machine_are_refused_before_any_work(subprocess_env, address_space_cap):
    for call, kind, text, grown, _ in run_child(CHILD, [4 * 2**30, HUGE], subprocess_env):
        assert_refused(call, kind, text, grown)


def test_without_limits_the_machine_s_memory_is_the_reach(subprocess_env):
    # (a size whose C++ geometry alone could never be reserved: nothing to fill on the way)
    [(call, kind, text, grown, _)] = run_child(CHILD, [0, [(SQUARE, "m.square_lattice(2**31 - 1, 2**31 - 1)")]],
                                               subprocess_env)
    assert_refused(call, kind, text, grown)
    assert "for 2147483647 x 2147483647 qubits" in text


def test_under_an_address_space_cap_what_cannot_fit_is_refused_and_the_rest_built(subprocess_env,
                                                                                  address_space_cap):
    cases = [(m, c) for m, c, _ in CAPPED + FIT]
    results = run_child(CHILD, [4 * 2**30, cases], subprocess_env)
    for (call, kind, text, grown, value), (_, _, expected) in zip(results, CAPPED + FIT):
        if expected == "MemoryError":
            assert_refused(call, kind, text, grown)
        elif expected == "ValueError":
            # qubits and seeds that differ in count: refused before a seed is listed or drawn
            assert (kind, text) == ("ValueError", "circuit_one_qubit_rb: 1 qubits but 1000000000 seeds; "
                                                  "give one seed (or None) per qubit"), call
            assert grown < LITTLE, call
        else:
            assert (kind, value) == (None, expected), (call, kind, text)
    assert "3000 x 5000 qubits" in results[1][2] and "100000000 feedlines" in results[0][2]


def test_what_q_del_leaves_out_is_not_counted(subprocess_env, address_space_cap):
    # 1500 x 1500 members need more than the 96 MiB left under the cap; with every name they could
    # have left out (a name stands for at most one line in six positions), the grouping is empty.
    every = "[f'Q{n}' for n in range(6 * 1500 + 1500)]"
    cases = [(GROUP, "m.group_qubit(1500, 1500, 1, 1)"),
             (GROUP, f"m.group_qubit(1500, 1500, 1, 1, q_del=set({every}))")]
    (call, kind, text, grown, _), (_, kind_left_out, _, _, value) = run_child(CHILD, [-96 * 2**20, cases],
                                                                               subprocess_env)
    assert_refused(call, kind, text, grown)
    assert (kind_left_out, value) == (None, {"0": []})


# A bound against what the same call really costs: under a cap of 8 MiB above what the child holds,
# the call is refused and says its bound; with the cap lifted it runs, and its peak memory (counted
# afresh from the call's start) grows by at least the bound (nothing that would fit is refused) and
# at most twice it.  Each call costs
# some 30 to 250 MB.  (module, call, set-up); square_lattice's record and the copy that the
# workflow package's completion makes of it, both counted.
BOUNDS = [
    (SQUARE, "m.square_lattice(300, 300)", ""),
    (SQUARE, "m.square_lattice(400000, 0)", ""),
    (SQUARE, "m.square_lattice(1, 300000)", ""),
    (GROUP, "m.L9map(60, 60)", ""),
    (GROUP, "m.L9map(2, 45000, q_label={})", ""),
    (GROUP, "m.group_qubit(1000, 1000, 1, 1)", ""),
    (GROUP, "m.group_qubit(1000, 1000, 1000, 1000)", ""),
    (GROUP, "m.popfromx(10**6, 1)", ""),
    (GROUP, "m.popfromx(3, 10**6)", ""),
    (RB, "m._one_qubit_rb_circuit(10**6, 1)", ""),
    (RB, "m._two_qubit_rb_sequence(10**6, 1)", ""),
    (RB, "m.circuit_one_qubit_rb(['Q0', 'Q1', 'Q2', 'Q3'], 250000, [1, 2, 3, 4])", ""),
    (RB, "m.mapping_qubits(m.BIG, ('Q0', 'Q1'))", "m.BIG, m.SMALL = [[1] * 2 * 10**6] * 2, [[1] * 2] * 2"),
    (PLOT, "m.get_pos(None, range(10**6))", ""),
    (PLOT, "m.make_subplots(qubits=['Q0'], subgrid=(12, 12))", ""),
]

BOUND_CHILD = PRELUDE + textwrap.dedent(r"""
    module, call, setup = json.loads(sys.argv[1])
    m = importlib.import_module(module)
    exec(setup, {"m": m})
    names = {"m": m}
    eval(re.sub(r"\d{2,}", "2", call).replace("BIG", "SMALL"), names)  # first use, small: imports and caches
    gc.collect()
    held = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (held + 8 * 2**20, resource.RLIM_INFINITY))
    try:
        eval(call, names)
        text = "built"
    except MemoryError as e:
        text = str(e)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    def status(key):  # kB
        return int(re.search(key + r":\s+(\d+)", open("/proc/self/status").read())[1])
    open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
    before = status("VmRSS")
    eval(call, names)
    print(json.dumps([text, (status("VmHWM") - before) * 1024]))
""")
UNITS = {"bytes": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30}


def test_bounds_sit_between_half_and_all_of_what_a_result_costs(subprocess_env, address_space_cap):
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda case: run_child(BOUND_CHILD, case, subprocess_env), BOUNDS))
    for (module, call, _), (text, grown) in zip(BOUNDS, results):
        found = re.match(r"Unable to allocate ([\d.]+) (\w+) or more", text)
        assert found, (call, text)
        bound = float(found[1]) * UNITS[found[2]]
        # (the message gives three figures, and pages are counted whole: a bound that counts every
        # byte of a call's arrays may show up to 2 per cent above what it grew by)
        assert bound <= 1.02 * grown <= 2.04 * bound, f"{call}: bound {bound / 2**20:.1f} MiB, cost {grown / 2**20:.1f} MiB"
