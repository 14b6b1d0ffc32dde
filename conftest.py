"""Test set-up shared by the whole tree.

Tests run against the installed package by default.  During development point
VELMORATH_BUILD_DIR at a build folder (scripts/dev-build.sh) to test that build instead.
"""
import hashlib
import os
import sys
from pathlib import Path

_build = os.environ.get("VELMORATH_BUILD_DIR")
if _build:
    _build = os.path.abspath(_build)  # resolved once: tests may change the working directory
    sys.path.insert(0, _build)

import pytest


_RUN_FOLDER = None


def pytest_configure(config):
    # A test run never touches a user's own files, whatever a single test forgets to set: the
    # simulated measurement server's data folder (ORBEL_DATA_DIR, which the README has users export,
    # default ~/.orbel) and HOME (the workflow settings file ~/.zuzar.ini, default folders under ~)
    # are the run's own, and go with it.
    global _RUN_FOLDER
    import tempfile

    _RUN_FOLDER = Path(tempfile.mkdtemp(prefix="velmorath-tests-"))
    for name, folder in (("ORBEL_DATA_DIR", "orbel-data"), ("HOME", "home")):
        (_RUN_FOLDER / folder).mkdir()
        os.environ[name] = str(_RUN_FOLDER / folder)
    # Nor does a verdict depend on chance: whatever a test starts that runs the simulated lab (a
    # task, a service, a script) draws its noise from a seed fixed for it (see `lab_seed`); this
    # one serves what runs outside any module or test.
    os.environ["ORBEL_LAB_SEED"] = lab_seed_of("velmorath tests")
    # Nor on how the run was started: a run started in the background of a shell without job
    # control, or under nohup, inherits SIGINT or SIGHUP ignored, and every process the tests start
    # would ignore the Ctrl+C or hang-up they send it.  Ignored signals stay ignored across exec,
    # handled ones start at their default, so the run handles them as Python's own start-up does.
    import signal

    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    for signum in (signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, signal.SIG_DFL)


def pytest_unconfigure(config):
    if _RUN_FOLDER is not None:
        import shutil

        shutil.rmtree(_RUN_FOLDER, ignore_errors=True)


def lab_seed_of(name: str) -> str:
    """The simulated lab's seed (`ORBEL_LAB_SEED`) for the test or module called `name`: the same
    on every run, machine and Python (a digest of the name, never the salted `hash`)."""
    return str(int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "little"))


@pytest.fixture(scope="module", autouse=True)
def module_lab_seed(request):
    """A module's own lab seed, for what its tests share: a service a module-scoped fixture starts
    inherits it (autouse fixtures come first within their scope)."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("ORBEL_LAB_SEED", lab_seed_of(request.node.nodeid))
        yield


@pytest.fixture(autouse=True)
def lab_seed(request, monkeypatch):
    """Each test runs the lab with a seed of its own, from its node id: the lab draws fresh noise
    for every task otherwise, and a statistical assertion would then fail now and then.  The
    seed is read at each task by the process that runs it, so a service or script the test
    starts with its environment inherits it (the lab's worker processes draw from the task's
    stream); a test that sets or removes `ORBEL_LAB_SEED` itself (those of the noise) overrides
    it."""
    seed = lab_seed_of(request.node.nodeid)
    monkeypatch.setenv("ORBEL_LAB_SEED", seed)
    return int(seed)


# The workflow tree shipped with the stand-ins (`utils.*`), as a lab machine has it.
WORKFLOWS = Path(__file__).resolve().parent / "standins" / "workflows"


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """A fresh simulated lab: its own measurement-server data folder and working directory, the
    workflow tree on the module search path, the recipe class's task settings restored after."""
    import orbel.app

    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path / "orbel-data"))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(sys, "path", [str(WORKFLOWS)] + list(sys.path))
    for attr in ("before_the_task", "after_the_task"):
        monkeypatch.setattr(orbel.app.Recipe, attr, getattr(orbel.app.Recipe, attr))
    return work


def sanitized() -> bool:
    """Whether this process runs under AddressSanitizer (scripts/sanitize.sh preloads its runtime,
    and children inherit it): ASan reserves terabytes of address space for its shadow memory, so
    no process of it can live under an address-space cap."""
    return "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def address_space_cap():
    """For tests that need a child to run out of memory under an address-space cap: skipped where
    no cap can be set (under AddressSanitizer)."""
    if sanitized():
        pytest.skip("no address-space cap under AddressSanitizer")


@pytest.fixture
def subprocess_env():
    """Environment for a child Python that must import the same build as this test run."""
    env = dict(os.environ)
    if _build:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [_build, env.get("PYTHONPATH")]))
    return env


def module_surface(module):
    """A module's Python-visible surface as plain data, for pinning in tests.

    Every public name maps to a description: functions and classes to their kind, signature and
    docstring, modules to their name, anything else to its type and repr.
    """
    import inspect
    import types

    out = {}
    for name, value in vars(module).items():
        if name.startswith("__") and name != "__doc__":
            continue
        if isinstance(value, types.ModuleType):
            out[name] = ("module", value.__name__)
        elif inspect.isclass(value):
            out[name] = ("class", value.__qualname__, value.__doc__)
        elif callable(value):
            try:
                sig = str(inspect.signature(value))
            except (TypeError, ValueError):
                sig = None
            out[name] = ("function", sig, value.__doc__)
        else:
            out[name] = (type(value).__name__, repr(value))
    return out


class OddItems(dict):
    """A dict whose `items()` answers exactly the pairs it was given, however odd: what a caller's
    mapping may hand to code that unpacks each item as `key, value`."""

    def __init__(self, pairs):
        super().__init__()
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.fixture
def odd_items():
    """The class OddItems: `odd_items([("Q0",)])` is a mapping whose items() answers a 1-tuple."""
    return OddItems


@pytest.fixture
def surface():
    """module_surface as a fixture: `assert surface(mod) == {...}`."""
    return module_surface
