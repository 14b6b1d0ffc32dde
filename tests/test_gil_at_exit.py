"""A program that ends while a daemon thread is inside one of the package's calls ends as plain
Python would: status 0, nothing on standard error; never "terminate called without an active
exception" (SIGABRT) or a segfault.

Each kind of call that gives up the GIL is caught twice over: inside its region without the GIL
(the thread asks for the GIL back while the interpreter finalizes), and where the call runs Python
code of its own (the interpreter ends the thread there, with the package's C++ frames below it).
Each case runs in several processes at once (tests/gil_exit_child.py): the end of a thread is a
race, and one run in four failing must show.
"""
import re
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = str(Path(__file__).resolve().parent / "gil_exit_child.py")
RUNS = 6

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

# (name, where the thread is caught, setup, call); {book} is a workbook of 60,000 rows.
CASES = [
    ("workbook reader's wait", "unlocked",
     "from velmorath.task.utils.layouts import load\n", "load.read_xlsx_to_dict({book})"),
    ("state2pop counting", "unlocked",
     NUMPY + "from velmorath.task.utils import data_tools as m\n"
     # the code of the last of 1,024 levels: every shot is compared with all of them
     "DATA = {'meta': {'axis': {'p': {'def': [0]}}}, 'data': {'state': np.full((1, 4_000_000, 1), 2.0 ** 1023)}}\n",
     "m.state2pop(DATA, idxLst=[0], statenum=1024)"),
    ("state2pop's numpy calls", "python",
     NUMPY + SLOW_ARRAY + "from velmorath.task.utils import data_tools as m\n"
     "DATA = {'meta': {'axis': {'p': {'def': [0]}}}, 'data': {'state': np.ones((1, 1000, 1))}}\n",
     "m.state2pop(DATA, idxLst=[0], statenum=2, caliMatrix=Slow(np.eye(2)))"),
    ("exp_func", "unlocked",
     NUMPY + "from velmorath.task.utils import sample_waveform as m\n"
     # squared times keep the model off its evenly spaced shortcut
     "T, P = np.linspace(0, 1, 2_000_000) ** 2, np.ones(200)\n",
     "m.exp_func(T, P)"),
    ("exp_func's arguments", "python",
     NUMPY + SLOW_ARRAY + "from velmorath.task.utils import sample_waveform as m\n",
     "m.exp_func(np.linspace(0, 1, 1000), Slow([1.0, 2.0]))"),
    ("waveform sampler", "unlocked",
     NUMPY + "from velmorath.task.utils import sample_waveform as m\n"
     "CMD = np.zeros(4_000_000)\nCMD[5000:3_000_000] = 0.3\n"
     "FIT = {'expfit': [[0.03, 20e-9, -0.01, 300e-9], [0.02, 2e-6]]}\n",
     "m.expfit_caliZ(FIT, 2e9, CMD)"),
    ("result assembly's classifier", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.tavix import data as m\n"
     "DATA = np.random.default_rng(1).random(4_000_000) + 1j\n",
     "m.default_classify(DATA, {'threshold': 0.1, 'phi': 0.3})"),
    ("tavix2 result assembly's classifier", "unlocked",
     NUMPY + "from velmorath.task.utils.arch.tavix2 import data as m\n"
     "DATA = np.random.default_rng(1).random(4_000_000) + 1j\n",
     "m.default_classify(DATA, {'threshold': 0.1, 'phi': 0.3})"),
    ("two-qubit RB composition", "unlocked",
     "from velmorath.task.utils import one_qubit_rb as m\n", "m._two_qubit_rb_sequence(3_000_000, 1)"),
    ("gate generator's body", "python",
     NUMPY + "from velmorath.task.utils.libs import u3 as m\n"
     "CTX = types.SimpleNamespace(time={'Q0': 0.0})\n",
     "list(m.barrier(CTX, (q for q in itertools.repeat('Q0'))))"),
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


@pytest.mark.parametrize("where, setup, call", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_the_program_ends_quietly_while_a_daemon_thread_is_inside(subprocess_env, book, where, setup, call):
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MPLBACKEND": "Agg"}
    args = [sys.executable, CHILD, where, setup, call.replace("{book}", repr(book))]
    children = [subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(RUNS)]
    ends = []
    for child in children:
        try:
            out, err = child.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        ends.append((child.returncode, err[-2000:]))
    assert ends == [(0, "")] * RUNS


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
