"""A program that ends while a daemon thread is inside one of the package's calls ends as plain
Python would, whichever way it ends: the status and standard error plain Python gives (nothing, or
the traceback of the exception that ended it); never "terminate called without an active
exception" (SIGABRT), a segfault, or a hang.

Each call that gives up the GIL is caught inside its region without the GIL (the thread asks for
the GIL back while the interpreter finalizes), and calls that run Python code of their own are
also caught there (the interpreter ends the thread with the package's C++ frames below it).  Each
is met with every way a program ends (tests/gil_exit_child.py), among them the call made again
at the end by an atexit function and by a finalizer, while the daemon thread is still inside (or
stopped for good inside) the same call.  Each pair runs in several processes at once: the end of
a thread is a race, and one run in four failing must show over the ways of ending.
"""
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = str(Path(__file__).resolve().parent / "gil_exit_child.py")
RUNS = 4

NUMPY = "import itertools, time, types\nimport numpy as np\n"
# Python code that a call runs for a while: an array that takes its time to appear, an iterator
# written in Python.
SLOW_ARRAY = """
class Slow:
    def __init__(self, value):
        self.value = value
    def __array__(self, dtype=None, copy=None):
        t = time.monotonic()
        while time.monotonic() - t < 0.2:
            pass
        return np.asarray(self.value, dtype=dtype)
"""

ENTRIES = "CBITS = {b: ('READ.A', b, 5e7, {}, 0.0, 0.0, 1e-06) for b in range(4)}\n"

# (name, where the thread is caught, setup, call, the call again at the end if not the same);
# {book} is a workbook of 60,000 rows.
CASES = [
    ("workbook reader's wait", "unlocked",
     "from velmorath.task.utils.layouts import load\n", "load.read_xlsx_to_dict({book}, 0, 1)", None),
    ("state2pop counting", "unlocked",
     NUMPY + "from velmorath.task.utils import data_tools as m\n"
     # the code of the last of 1,024 levels: every shot is compared with all of them
     "DATA = {'meta': {'axis': {'p': {'def': [0]}}}, 'data': {'state': np.full((1, 4_000_000, 1), 2.0 ** 1023)}}\n",
     "m.state2pop(DATA, idxLst=[0], statenum=1024)", None),
    ("state2pop's numpy calls", "python",
     NUMPY + SLOW_ARRAY + "from velmorath.task.utils import data_tools as m\n"
     "DATA = {'meta': {'axis': {'p': {'def': [0]}}}, 'data': {'state': np.ones((1, 1000, 1))}}\n",
     "m.state2pop(DATA, idxLst=[0], statenum=2, caliMatrix=Slow(np.eye(2)))", None),
    ("exp_func", "unlocked",
     NUMPY + "from velmorath.task.utils import sample_waveform as m\n"
     # squared times keep the model off its evenly spaced shortcut
     "T, P = np.linspace(0, 1, 2_000_000) ** 2, np.ones(200)\n",
     "m.exp_func(T, P)", None),
    ("exp_func's arguments", "python",
     NUMPY + SLOW_ARRAY + "from velmorath.task.utils import sample_waveform as m\n",
     "m.exp_func(np.linspace(0, 1, 1000), Slow([1.0, 2.0]))", None),
    ("waveform sampler", "unlocked",
     NUMPY + "from velmorath.task.utils import sample_waveform as m\n"
     "CMD = np.zeros(4_000_000)\nCMD[5000:3_000_000] = 0.3\n"
     "FIT = {'expfit': [[0.03, 20e-9, -0.01, 300e-9], [0.02, 2e-6]]}\n",
     "m.expfit_caliZ(FIT, 2e9, CMD)", None),
    ("result assembly's classifier", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.tavix import data as m\n"
     "DATA = np.random.default_rng(1).random(4_000_000) + 1j\n",
     "m.default_classify(DATA, {'threshold': 0.1, 'phi': 0.3})", None),
    ("tavix2 result assembly's classifier", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.tavix2 import data as m\n"
     "DATA = np.random.default_rng(1).random(4_000_000) + 1j\n",
     "m.default_classify(DATA, {'threshold': 0.1, 'phi': 0.3})", None),
    ("result assembly's bit stacking", "unlocked",
     NUMPY + ENTRIES + "from velmorath.task.utils.arch.k40 import data as m\n"
     "RAW = {'READ.A.IQ': np.random.default_rng(1).random((500_000, 4)) + 1j}\n",
     "m._sort_cbits(RAW, CBITS)", None),
    ("result assembly's bit stacking over shared axes", "unlocked",
     NUMPY + ENTRIES + "from velmorath.task.utils.arch.k40 import data as m\n"
     "RAW = {'READ.A.IQ': np.random.default_rng(1).random((4, 125_000, 4)) + 1j}\n",
     "m._sort_cbits(RAW, CBITS)", None),
    ("result assembly's level counts", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.k40 import data as m\n"
     "STATE = np.random.default_rng(1).integers(0, 3, (2_000_000, 4))\n"
     "GATES, POPULATION = [{'params': {}}] * 4, int(m.Signal.population)\n",
     "m._process_classify(None, GATES, POPULATION, lambda data, gates, avg=False: STATE)", None),
    ("result assembly's I/Q joining", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.k40 import data as m\n"
     "I, Q = np.random.default_rng(1).random((2, 2_000_000))\n",
     "m.assembly_data({'READ': {'A': {'IQ': (I, Q)}}}, {'data': {'x': 'A.IQ'}})", None),
    ("tavix2 result assembly's source stacking", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.tavix2 import data as m\n"
     "RAW = {'READ.A.IQ': np.random.default_rng(1).random((500_000, 4)) + 1j}\n"
     "CBITS = {('result', f): ('READ.A', 0, f, 5e7, {'duration': 1e-6}, 0.0) for f in range(4)}\n",
     "m._sort_cbits(RAW, CBITS)", None),
    ("two-qubit RB composition", "unlocked",
     "from velmorath.task.utils import one_qubit_rb as m\n", "m._two_qubit_rb_sequence(3_000_000, 1)", None),
    ("gate generator's body", "python",
     NUMPY + "from velmorath.task.utils.libs import u3 as m\n"
     "CTX = types.SimpleNamespace(time={'Q0': 0.0})\n",
     "list(m.barrier(CTX, (q for q in itertools.repeat('Q0'))))",
     "list(m.barrier(CTX, ('Q0',) * 1000))"),  # the thread's call never ends
]

# (way of ending, exit status, the last line of its traceback on standard error or None for none)
ENDS = [
    ("return", 0, None),
    ("sys.exit", 3, None),
    ("exception", 1, "RuntimeError: the program ends here"),
    ("SIGINT", -signal.SIGINT, "KeyboardInterrupt"),
    ("SIGTERM handler", 143, None),
    ("last thread", 0, None),
    ("atexit call", 0, None),
    ("finalizer call", 0, None),
    ("os._exit", 0, None),
]


@pytest.fixture(scope="module")
def book(tmp_path_factory):
    openpyxl = pytest.importorskip("openpyxl")
    path = tmp_path_factory.mktemp("book") / "big.xlsx"
    workbook = openpyxl.Workbook(write_only=True)
    sheet = workbook.create_sheet("Sheet1")
    sheet.append(["name", "value"])
    for i in range(60_000):
        sheet.append([f"k{i}", i * 0.5])
    workbook.save(path)
    return str(path)


def plain_end(status, err, status_wanted, traceback_ends):
    """Whether a child ended as plain Python ends that way: the status, and standard error empty or
    one traceback of the exception that ended it."""
    if traceback_ends is None:
        return (status, err) == (status_wanted, "")
    return (status == status_wanted and err.startswith("Traceback (most recent call last):\n")
            and err.count("Traceback") == 1 and err.endswith(f"\n{traceback_ends}\n"))


@pytest.mark.parametrize("how, status, traceback_ends", ENDS, ids=[e[0] for e in ENDS])
@pytest.mark.parametrize("where, setup, call, again", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_program_ends_as_plain_python_while_a_daemon_thread_is_inside(subprocess_env, book, where, setup, call,
                                                                         again, how, status, traceback_ends):
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MPLBACKEND": "Agg"}
    call = call.replace("{book}", repr(book))
    args = [sys.executable, CHILD, where, how, setup, call, again or call]
    children = [subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for _ in range(RUNS)]
    ends = []
    for child in children:
        try:  # generous: only a hang reaches it
            _, err = child.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            child.kill()
            _, err = child.communicate()
        ends.append((child.returncode, err[-3000:]))
    assert [end for end in ends if not plain_end(*end, status, traceback_ends)] == []


def test_every_region_without_the_gil_is_an_unlocked_scope():
    # Any other way of giving up the GIL unwinds through the package when the interpreter ends
    # the thread there.
    src = Path(__file__).resolve().parent.parent / "src"
    own = {src / "support" / "gil.h", src / "support" / "gil.cc"}
    others = re.compile(r"gil_scoped_release|call_guard<[^>]*gil|PyEval_SaveThread|Py_BEGIN_ALLOW_THREADS|"
                        r"Py_UNBLOCK_THREADS|PyEval_ReleaseThread")
    found = [f"{path.relative_to(src)}:{n}: {line.strip()}"
             for path in sorted(src.rglob("*")) if path.suffix in (".cc", ".h") and path not in own
             for n, line in enumerate(path.read_text().splitlines(), 1)
             if others.search(line) and not line.lstrip().startswith("//")]
    assert found == []
