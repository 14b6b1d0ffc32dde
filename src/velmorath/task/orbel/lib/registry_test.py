"""Parameter registry: the pickled store, the replaceable configuration API, Registry and snapshots."""
import importlib
import inspect
import os
import pickle
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from velmorath.task.orbel.lib import config, registry

STORE = "parameters.pkl"
LOCK = ".parameters.pkl.lock"
SLOTS = ["query", "update", "delete", "export", "clear"]
VARIABLES = ["query_config", "update_config", "delete_config", "export_config", "clear_config"]


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """An empty working folder, no package options anywhere, and the default store installed."""
    for var in list(os.environ):
        if var.startswith("ZUZAR_"):
            monkeypatch.delenv(var)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(config, "DEFAULT_CONFIG_PATH", home / ".zuzar.ini")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(sys, "path", list(sys.path))
    install_defaults()
    yield work
    install_defaults()


def install_defaults():
    registry.set_config_api(*(getattr(registry, "_" + name) for name in VARIABLES))


@pytest.fixture
def reloaded(lab, monkeypatch):
    """Reload the registry (its start-up runs again); afterwards reload it once more with no options."""
    yield lambda: importlib.reload(registry)
    with monkeypatch.context() as mp:
        for var in list(os.environ):
            if var.startswith("ZUZAR_"):
                mp.delenv(var)
        importlib.reload(registry)


def stored():
    with open(STORE, "rb") as f:
        return pickle.load(f)


def leftovers(folder):
    """Files beside the store other than the store and the writers' lock."""
    return sorted(p.name for p in folder.iterdir() if p.name not in (STORE, LOCK))


# -- surface -----------------------------------------------------------------------------------


def test_surface():
    sig = {name: str(inspect.signature(getattr(registry, name))) for name in
           ["_query_config", "_update_config", "_delete_config", "_export_config", "_clear_config",
            "set_config_api", "_init"]}
    assert sig == {
        "_query_config": "(name: str, default=None)",
        "_update_config": "(updates)",
        "_delete_config": "(name: str)",
        "_export_config": "() -> dict",
        "_clear_config": "() -> None",
        "set_config_api": "(query_method, update_method, delete_method, export_method, clear_method=None)",
        "_init": "()",
    }
    doc = registry.set_config_api.__doc__
    for word in ["query_method", "update_method", "delete_method", "export_method", "clear_method", "dict"]:
        assert word in doc
    for name in ["copy", "importlib", "os", "sys"]:
        assert getattr(registry, name) is sys.modules[name]
    # (config_test reloads config, so compare by origin rather than identity)
    assert (registry.get_config_value.__module__, registry.get_config_value.__name__) == (
        config.__name__, "get_config_value")


def test_class_surface():
    snap = registry.RegistrySnapshot
    assert str(inspect.signature(snap)) == "(data: dict)"
    assert str(inspect.signature(snap.query)) == "(self, key: str, default=Ellipsis)"
    assert str(inspect.signature(snap.get)) == "(self, key: str, default=Ellipsis)"
    assert snap.query.__doc__ == snap.get.__doc__
    assert snap.query.__doc__.startswith("Query a value from the nested dictionary using dot-separated keys")
    assert "level1.level2.level3" in snap.query.__doc__ and "KeyError" in snap.query.__doc__
    reg = registry.Registry
    assert str(inspect.signature(reg)) == "()"
    assert str(inspect.signature(reg.get)) == "(self, key: str)"  # no default parameter
    assert str(inspect.signature(reg.set)) == "(self, key: str, value)"
    assert str(inspect.signature(reg.update)) == "(self, parameters: dict)"
    assert reg.__bases__ == snap.__bases__ == (object,)
    assert registry.ParameterStoreError.__bases__ == (Exception,)


def test_default_api_installed(lab):
    importlib.reload(registry)
    for name in VARIABLES:
        assert getattr(registry, name) is getattr(registry, "_" + name)
    assert registry.Registry().api == {s: getattr(registry, v) for s, v in zip(SLOTS, VARIABLES)}


# -- the default store -------------------------------------------------------------------------


def test_without_a_store_file(lab):
    assert registry._query_config("Q0") is None
    assert registry._query_config("Q0", 5) == 5
    assert registry._export_config() == {}
    assert not (lab / STORE).exists()


@pytest.mark.parametrize(
    "call,expected",
    [
        (lambda: registry._delete_config("Q0"), {}),
        (lambda: registry._clear_config(), {}),
        (lambda: registry._update_config({"Q0": 1}), {"Q0": 1}),
        (lambda: registry._update_config({}), {}),
    ],
)
def test_changing_calls_create_the_store(lab, call, expected):
    assert call() is None
    assert stored() == expected
    assert leftovers(lab) == []


def test_round_trip_through_the_file(lab):
    reg = registry.Registry()
    assert reg.get("Q0") is None
    reg.set("Q0.probe", 6.5e9)
    reg.set("Q1", {"waveform": {"DDS": "zero()"}})
    assert reg.query("Q0.probe") == 6.5e9
    assert reg.export() == {"Q0.probe": 6.5e9, "Q1": {"waveform": {"DDS": "zero()"}}}
    assert stored() == reg.export()  # a plain pickle of a flat dict: keys are never nested
    with open(STORE, "rb") as f:
        assert f.read(2) == b"\x80\x04"  # protocol 4
    exported = reg.export()
    exported["Q0.probe"] = 1
    assert reg.query("Q0.probe") == 6.5e9  # the export is a new object each call
    reg.delete("Q0.probe")
    reg.delete("absent")
    assert reg.export() == {"Q1": {"waveform": {"DDS": "zero()"}}}
    reg.update({"a": 1, "b": 2})
    assert list(reg.export()) == ["Q1", "a", "b"]
    reg.clear()
    assert stored() == {} and reg.export() == {}
    assert leftovers(lab) == []


def test_every_call_reads_the_file_anew(lab):
    registry._update_config({"Q0": 1})
    with open(STORE, "wb") as f:
        pickle.dump({"Q0": 2}, f)
    assert registry._query_config("Q0") == 2


VALUES = [
    None, True, 7, 2**80, 6.5e9, 1 + 2j, "text", "中文", b"\x00bytes", bytearray(b"ba"),
    [1, [2]], (1, (2,)), {1, 2}, frozenset({3}), {"nested": {"dict": [1.5]}},
    np.float64(1.5), np.int32(3), np.bool_(True), np.complex128(1j),
    np.arange(6).reshape(2, 3), np.array([1.5, 2.5], dtype=np.float32), np.array(["a", "bc"]),
    np.array([b"x", b"yz"]), np.array([True, False]), np.array([1 + 2j]), np.uint8(7),
    np.array([[1, 2]], dtype=np.uint16),
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_values_the_store_keeps(lab, value):
    registry._update_config({"v": value})
    back = registry._query_config("v")
    assert type(back) is type(value)
    if isinstance(value, np.ndarray):
        assert back.dtype == value.dtype and np.array_equal(back, value)
    else:
        assert back == value


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 5])
def test_stores_of_other_protocols_load(lab, protocol):
    # Protocols 0-2 write empty bytes, and the data of an empty array, as a call of `bytes`.
    data = {"Q0": {"probe": 6.5e9, "set": {1, 2}, "c": 1j, "raw": b"x", "none": b"", "ba": bytearray()},
            "arr": np.arange(3), "s": np.float64(2), "empty": np.array([]), "empty2d": np.zeros((0, 3))}
    with open(STORE, "wb") as f:
        pickle.dump(data, f, protocol=protocol)
    back = registry._export_config()
    assert back["Q0"] == data["Q0"] and back["s"] == 2
    for key in ["arr", "empty", "empty2d"]:
        assert back[key].dtype == data[key].dtype and back[key].shape == data[key].shape
        assert np.array_equal(back[key], data[key])


class Planted:
    """Loading it would create a folder: proof that the store ran code."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


def refused_stores(folder):
    return {
        "not a pickle": b"hello, world",
        "truncated": pickle.dumps({"Q0": list(range(100))})[:-7],
        "empty": b"",
        "runs code": pickle.dumps({"Q0": Planted(str(folder / "planted"))}),
        "runs code, protocol 0": pickle.dumps({"Q0": Planted(str(folder / "planted"))}, protocol=0),
        "a class instance": pickle.dumps({"when": __import__("datetime").date(2024, 1, 1)}),
        "not a dict": pickle.dumps([1, 2]),
    }


STORE_CALLS = {
    "query": lambda: registry._query_config("Q0", 5),
    "export": lambda: registry._export_config(),
    "update": lambda: registry._update_config({"Q0": 1}),
    "delete": lambda: registry._delete_config("Q0"),
    "clear": lambda: registry._clear_config(),
    "Registry.set": lambda: registry.Registry().set("Q0", 1),
}


@pytest.mark.parametrize("kind", list(refused_stores(__import__("pathlib").Path("."))))
@pytest.mark.parametrize("call", list(STORE_CALLS))
def test_refused_stores_raise_and_stay(lab, kind, call):
    content = refused_stores(lab)[kind]
    (lab / STORE).write_bytes(content)
    with pytest.raises(registry.ParameterStoreError) as err:
        STORE_CALLS[call]()
    message = str(err.value)
    assert message.startswith(f"cannot read the parameter store '{lab / STORE}': ")
    assert message.endswith("; the file was left as it is")
    assert (lab / STORE).read_bytes() == content
    assert not (lab / "planted").exists()
    assert leftovers(lab) == []


@pytest.mark.parametrize(
    "kind,fragment",
    [
        ("runs code", "refused to load posix.mkdir: the parameter store holds only built-in containers"),
        ("a class instance", "refused to load datetime.date"),
        ("not a dict", "it holds a list, not a dict"),
        ("not a pickle", "UnpicklingError"),
    ],
)
def test_refusal_messages_say_why(lab, kind, fragment):
    (lab / STORE).write_bytes(refused_stores(lab)[kind])
    with pytest.raises(registry.ParameterStoreError, match=fragment.replace(".", r"\.")):
        registry._export_config()


def test_a_folder_in_place_of_the_store_is_an_error(lab):
    (lab / STORE).mkdir()
    with pytest.raises(registry.ParameterStoreError, match="IsADirectoryError"):
        registry._update_config({"Q0": 1})
    assert (lab / STORE).is_dir()


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_an_unreadable_store_is_an_error(lab):
    (lab / STORE).write_bytes(pickle.dumps({"Q0": 1}))
    (lab / STORE).chmod(0)
    try:
        with pytest.raises(registry.ParameterStoreError, match="PermissionError"):
            registry._clear_config()
    finally:
        (lab / STORE).chmod(0o600)
    assert stored() == {"Q0": 1}


@pytest.mark.parametrize(
    "value,fragment",
    [
        (__import__("datetime").date(2024, 1, 1), "refused to load datetime.date"),
        (Planted("x"), "refused to load posix.mkdir"),
        ({"deep": [1, {2: object()}]}, "object"),
        (np.array([1, "a", None], dtype=object), "refused to load numpy dtype 'O8'"),
        (np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]), "refused to load numpy dtype 'V12'"),
        ([np.array(["2024-01-01"], dtype="datetime64[D]")], "refused to load numpy dtype 'M8'"),
    ],
    ids=["date", "reduces to a call", "nested object", "object array", "structured array", "dates"],
)
def test_values_the_store_could_not_load_are_refused(lab, value, fragment):
    registry._update_config({"Q0": 1, "Q1": 2})
    before = (lab / STORE).read_bytes()
    with pytest.raises(registry.ParameterStoreError) as err:
        registry.Registry().set("bad", value)
    message = str(err.value)
    assert message.startswith("cannot store the parameter 'bad': ") and fragment in message
    assert message.endswith("; the parameter store was left as it is")
    assert (lab / STORE).read_bytes() == before
    assert leftovers(lab) == []


def _refuse_move(src, dst):
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize(
    "value,patch,error,fragment",
    [
        (lambda: 1, None, pickle.PicklingError, "lambda"),
        (__import__("threading").Lock(), None, TypeError, "cannot pickle"),
    ],
    ids=["lambda", "lock"],
)
def test_values_that_cannot_be_pickled_fail_unchanged(lab, monkeypatch, value, patch, error, fragment):
    registry._update_config({"Q0": 1})
    before = (lab / STORE).read_bytes()
    if patch:
        monkeypatch.setattr(*patch)
    with pytest.raises(error, match=fragment) as err:
        registry._update_config({"Q0": value})
    assert not isinstance(err.value, registry.ParameterStoreError)
    assert (lab / STORE).read_bytes() == before
    assert leftovers(lab) == []


def test_a_failed_move_is_a_store_error_naming_the_cause(lab, monkeypatch):
    registry._update_config({"Q0": 1})
    before = (lab / STORE).read_bytes()
    monkeypatch.setattr(os, "replace", _refuse_move)
    with pytest.raises(registry.ParameterStoreError) as err:
        registry._update_config({"Q0": 2})
    assert str(err.value) == (f"cannot write the parameter store '{lab / STORE}': OSError: [Errno 28] No space "
                              "left on device; the parameter store was left as it is")
    assert isinstance(err.value.__cause__, OSError)
    assert (lab / STORE).read_bytes() == before
    assert leftovers(lab) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind the superuser")
def test_a_folder_that_admits_no_file_is_a_store_error(lab):
    lab.chmod(0o500)
    try:
        with pytest.raises(registry.ParameterStoreError, match="PermissionError"):
            registry._update_config({"Q0": 1})
    finally:
        lab.chmod(0o700)
    assert list(lab.iterdir()) == []


# -- crafted numpy pickles ----------------------------------------------------------------------

_reconstruct = np.ndarray.__reduce__(np.zeros(1))[0]


class CraftedDtype:
    """Pickles as numpy.dtype(code) followed by the given state."""

    def __init__(self, code, state):
        self.code, self.state = code, state

    def __reduce__(self):
        return (np.dtype, (self.code, False, True), self.state)


class CraftedArray:
    """Pickles as numpy writes an array, with the dtype and the raw bytes chosen here."""

    def __init__(self, dtype, raw, shape=(2,)):
        self.dtype, self.raw, self.shape = dtype, raw, shape

    def __reduce__(self):
        return (_reconstruct, (np.ndarray, (0,), b"b"), (1, self.shape, self.dtype, False, self.raw))


class CraftedScalar:
    def __init__(self, dtype, raw):
        self.dtype, self.raw = dtype, raw

    def __reduce__(self):
        return (np.float64(1).__reduce__()[0], (self.dtype, self.raw))


POINTERS = b"\x41" * 16
# Each loads an array or scalar whose elements would be read as object pointers taken from the file.
CRAFTED = {
    "object dtype, flags reset": CraftedArray(CraftedDtype("O", (3, "|", None, None, None, -1, -1, 0)), POINTERS),
    "object dtype, as numpy writes it": CraftedArray(CraftedDtype("O", (3, "|", None, None, None, -1, -1, 63)),
                                                     [1, 2]),
    "float dtype claiming objects": CraftedArray(CraftedDtype("f8", (3, "<", None, None, None, -1, -1, 63)),
                                                 POINTERS),
    "structured dtype holding objects": CraftedArray(
        CraftedDtype("V16", (3, "|", None, ("a", "b"), {"a": (np.dtype("O"), 0), "b": (np.dtype("O"), 8)},
                             16, 1, 27)), b"\x41" * 32),
    "text dtype with a foreign item size": CraftedArray(CraftedDtype("U1", (3, "<", None, None, None, 64, 4, 8)),
                                                        POINTERS),
    "state of another shape": CraftedArray(CraftedDtype("f8", (3, "<", None, None, None, -1, -1, 0, {"m": 1})),
                                           POINTERS),
    "object scalar": CraftedScalar(CraftedDtype("O", (3, "|", None, None, None, -1, -1, 0)), b"\x41" * 8),
}

READERS = {
    "query": lambda: registry.query_config("Q0").tolist(),
    "snapshot": lambda: registry.Registry().snapshot(),
    "update": lambda: registry.update_config({"Q1": 1}),
}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("kind", list(CRAFTED))
def test_crafted_numpy_pickles_are_refused(lab, kind, reader):
    refused_and_kept(lab, CRAFTED[kind], reader, "refused to load (a )?numpy")


def refused_and_kept(lab, crafted, reader, message):
    """A store holding `crafted` under "Q0": reading it raises `message`, the file stays as it is."""
    content = pickle.dumps({"Q0": crafted, "Q1": 0}, protocol=4)
    (lab / STORE).write_bytes(content)
    with pytest.raises(registry.ParameterStoreError, match=message):
        READERS[reader]()
    assert (lab / STORE).read_bytes() == content


# Arrays whose element count the file does not back, in the state numpy writes otherwise.
UNBACKED = {
    "empty text, 2**62 elements": CraftedArray(np.dtype("<U0"), b"", (2**62,)),
    "empty bytes, 2**62 elements": CraftedArray(np.dtype("S0"), b"", (2**62,)),
    "empty text, a count past the address space": CraftedArray(np.dtype("<U0"), b"", (2**32, 2**32, 4)),
    "floats without their data": CraftedArray(np.dtype("<f8"), b"", (2**62,)),
    "floats, a count past the address space": CraftedArray(np.dtype("<f8"), b"", (2**40, 2**40)),
    "floats, data of another length": CraftedArray(np.dtype("<f8"), b"\0" * 16, (3,)),
    "text, data of another length": CraftedArray(np.dtype("<U2"), b"\0" * 8, (2, 2)),
}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("kind", list(UNBACKED))
def test_arrays_whose_elements_the_file_does_not_back_are_refused(lab, kind, reader):
    refused_and_kept(lab, UNBACKED[kind], reader, "elements are not backed by the")


@pytest.mark.parametrize("value", [
    np.ndarray((3,), dtype="U0"), np.empty((2, 0, 5), dtype="<f8"), np.zeros((0, 2**40), dtype="<f8"),
    np.ndarray((1000,), dtype="S0"), np.arange(6.0).reshape(2, 3),
], ids=["empty text", "no elements", "no elements, huge extent", "empty bytes", "floats"])
def test_arrays_the_file_backs_load_whatever_their_item_size(lab, value):
    registry.update_config({"Q0": value})
    got = registry.query_config("Q0")
    assert got.dtype == value.dtype and got.shape == value.shape and got.tolist() == value.tolist()


def test_plain_dtype_state_written_by_numpy_loads(lab):
    # The same road as the crafted pickles, with the state numpy itself writes.
    plain = {"Q0": CraftedArray(CraftedDtype("f8", (3, ">", None, None, None, -1, -1, 0)), b"\x3f\xf0" + 14 * b"\0")}
    (lab / STORE).write_bytes(pickle.dumps(plain, protocol=4))
    assert registry.query_config("Q0").tolist() == [1.0, 0.0]
    assert np.dtype("f8").flags == 0 and np.dtype("O").hasobject


# -- several writers ---------------------------------------------------------------------------

WRITER = textwrap.dedent("""
    import sys
    from velmorath.task.orbel.lib import registry
    tag, n = sys.argv[1], int(sys.argv[2])
    for i in range(n):
        registry.update_config({f"{tag}.{i}": i})
""")


def test_concurrent_writers_in_two_processes_lose_nothing(lab, subprocess_env):
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, tag, "500"], cwd=lab, env=subprocess_env)
               for tag in ("A", "B")]
    assert [w.wait(timeout=120) for w in writers] == [0, 0]
    kept = stored()
    assert len(kept) == 1000
    assert kept == {f"{tag}.{i}": i for tag in ("A", "B") for i in range(500)}
    assert leftovers(lab) == []


def test_a_writer_removes_temporary_files_of_a_writer_that_died(lab):
    registry._update_config({"Q0": 1})
    stale = [f".{STORE}.{n:016x}.tmp" for n in (0xDEAD, 0xBEEF)]
    unrelated = [f".{STORE}.notours.tmp", "notes.tmp"]
    for name in stale + unrelated:
        (lab / name).write_bytes(b"half a store")
    registry._delete_config("Q9")
    assert leftovers(lab) == sorted(unrelated)
    assert stored() == {"Q0": 1}


FULL_DISK = textwrap.dedent("""
    import resource, signal
    from velmorath.task.orbel.lib import registry
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        registry.update_config({"big": b"x" * 100000})
    except registry.ParameterStoreError as e:
        print(e)
""")


def test_a_write_the_file_system_refuses_is_a_store_error_and_keeps_the_store(lab, subprocess_env):
    registry._update_config({"Q0": 1})
    before = (lab / STORE).read_bytes()
    run = subprocess.run([sys.executable, "-c", FULL_DISK], cwd=lab, env=subprocess_env, capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == (f"cannot write the parameter store '{lab / STORE}': OSError: [Errno 27] File too large;"
                          " the parameter store was left as it is\n")
    assert (lab / STORE).read_bytes() == before
    assert leftovers(lab) == []


def test_interrupts_pass_through_unchanged(lab, monkeypatch):
    def interrupt(src, dst):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupt)
    with pytest.raises(KeyboardInterrupt):
        registry._update_config({"Q0": 2})
    assert not (lab / STORE).exists() and leftovers(lab) == []


def test_writes_keep_the_mode_and_follow_a_link(lab):
    target = lab / "real.pkl"
    target.write_bytes(pickle.dumps({"Q0": 1}))
    target.chmod(0o640)
    (lab / STORE).symlink_to(target)
    registry._update_config({"Q1": 2})
    assert (lab / STORE).is_symlink()
    assert pickle.loads(target.read_bytes()) == {"Q0": 1, "Q1": 2}
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_update_without_items_writes_nothing(lab):
    registry._update_config({"Q0": 1})
    before = (lab / STORE).read_bytes()
    with pytest.raises(AttributeError):
        registry._update_config([("Q0", 2)])
    assert (lab / STORE).read_bytes() == before


# -- the configuration API and the Registry ----------------------------------------------------


class Recorder:
    def __init__(self):
        self.calls = []

    def fn(self, slot, answer=None):
        def call(*args):
            self.calls.append((slot, args))
            return answer
        return call


def test_set_config_api_with_four_functions(lab):
    before = registry.Registry()
    rec = Recorder()
    q, u, d, e = (rec.fn(s) for s in SLOTS[:4])
    assert registry.set_config_api(q, u, d, e) == (q, u, d, e, None)
    assert (registry.query_config, registry.update_config, registry.delete_config,
            registry.export_config, registry.clear_config) == (q, u, d, e, None)
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        registry.Registry().clear()
    assert before.clear() is None  # captured the default store's clear
    assert (lab / STORE).exists()


def test_registry_forwards_to_its_captured_functions(lab):
    rec = Recorder()
    api = [rec.fn("query", "Q"), rec.fn("update", "U"), rec.fn("delete", "D"), rec.fn("export", {"E": {"x": 1}}),
           rec.fn("clear", "C")]
    registry.set_config_api(*api)
    reg = registry.Registry()
    assert reg.api == dict(zip(SLOTS, api))
    params = {"a.b": 1}
    assert [reg.query("k"), reg.get("k"), reg.set("k", 1), reg.update(params), reg.delete("k"), reg.clear(),
            reg.export()] == ["Q", "Q", "U", "U", "D", "C", {"E": {"x": 1}}]
    assert rec.calls == [("query", ("k",)), ("query", ("k",)), ("update", ({"k": 1},)), ("update", (params,)),
                         ("delete", ("k",)), ("clear", ()), ("export", ())]
    assert rec.calls[3][1][0] is params  # update hands on the caller's dict itself
    registry.set_config_api(*(rec.fn("other") for _ in range(5)))
    assert reg.query("k") == "Q"  # still the functions it was built with
    snap = reg.snapshot()
    assert isinstance(snap, registry.RegistrySnapshot) and snap.query("E.x") == 1


def test_get_and_snapshot_go_through_the_objects_own_methods(lab):
    class Mine(registry.Registry):
        def query(self, key):
            return "mine:" + key

        def export(self):
            return {"Q0": {"probe": 1}}

    reg = Mine()
    assert reg.get("Q0") == "mine:Q0"
    assert reg.snapshot().query("Q0.probe") == 1


def test_flat_store_keys_are_no_snapshot_paths(lab):
    reg = registry.Registry()
    reg.set("Q0.probe", 1)
    assert reg.query("Q0.probe") == 1
    with pytest.raises(KeyError) as err:
        reg.snapshot().query("Q0.probe")
    assert err.value.args[0] == "Key 'Q0' not found in registry (failed at level 1)"
    reg.set("Q0", {"probe": 2})
    assert reg.snapshot().query("Q0.probe") == 2


# -- start-up: the options code and api --------------------------------------------------------


API_MODULE = """
calls = []
def query_config(name):
    calls.append(("query", name))
    return "from " + __name__
def update_config(updates):
    calls.append(("update", updates))
def delete_config(name):
    calls.append(("delete", name))
def export_config():
    return {"Q7": {"waveform": {"Z": "x"}}}
"""


def write_api(folder, name, full=True):
    folder.mkdir(exist_ok=True)
    text = API_MODULE + ("def clear_config():\n    calls.append(('clear',))\n" if full else "")
    (folder / f"{name}.py").write_text(textwrap.dedent(text))
    importlib.invalidate_caches()


def test_code_folder_is_put_first_once(lab, reloaded, monkeypatch):
    home = os.environ["HOME"]
    monkeypatch.setenv("ZUZAR_CODE", "~/work")
    reloaded()
    assert sys.path[0] == os.path.join(home, "work")
    sys.path.append("end")
    snapshot = list(sys.path)
    reloaded()
    assert sys.path == snapshot  # present already: neither added again nor moved
    monkeypatch.setattr(sys, "path", ["a", os.path.join(home, "work")])
    reloaded()
    assert sys.path == ["a", os.path.join(home, "work")]


def test_no_options_change_nothing(lab, reloaded):
    snapshot = list(sys.path)
    reloaded()
    assert sys.path == snapshot
    assert registry.query_config is registry._query_config


def test_api_option_installs_a_module_from_the_code_folder(lab, reloaded, monkeypatch, tmp_path):
    write_api(tmp_path / "code", "lab_api_full")
    monkeypatch.setenv("ZUZAR_CODE", str(tmp_path / "code"))
    monkeypatch.setenv("ZUZAR_API", "lab_api_full")
    monkeypatch.delitem(sys.modules, "lab_api_full", raising=False)
    reloaded()
    api = sys.modules["lab_api_full"]
    assert [getattr(registry, v) for v in VARIABLES] == [getattr(api, v) for v in VARIABLES]
    reg = registry.Registry()
    assert reg.get("x") == "from lab_api_full"
    reg.set("Q0.probe", 1)
    reg.clear()
    assert api.calls == [("query", "x"), ("update", {"Q0.probe": 1}), ("clear",)]
    assert not (lab / STORE).exists()
    from velmorath.task.utils import system_state

    assert system_state.init_hardware_state() == [("Q7.waveform.Z", "zero()")]


def test_api_option_from_the_ini_file(lab, reloaded, monkeypatch, tmp_path):
    write_api(tmp_path / "code", "lab_api_ini")
    monkeypatch.delitem(sys.modules, "lab_api_ini", raising=False)
    (lab / "zuzar.ini").write_text(f"[common]\ncode = {tmp_path / 'code'}\napi = lab_api_ini\n")
    reloaded()
    assert registry.export_config is sys.modules["lab_api_ini"].export_config


def test_api_lacking_a_function_fails_the_import(lab, reloaded, monkeypatch, tmp_path):
    write_api(tmp_path / "code", "lab_api_four", full=False)
    monkeypatch.setenv("ZUZAR_CODE", str(tmp_path / "code"))
    monkeypatch.setenv("ZUZAR_API", "lab_api_four")
    monkeypatch.delitem(sys.modules, "lab_api_four", raising=False)
    with pytest.raises(AttributeError) as err:
        reloaded()
    assert str(err.value) == (
        "configuration API module 'lab_api_four' has no attribute 'clear_config'; it must define "
        "query_config, update_config, delete_config, export_config and clear_config"
    )
    for name in VARIABLES:  # none of the four was installed
        assert getattr(registry, name) is getattr(registry, "_" + name)
    assert sys.path[0] == str(tmp_path / "code")  # the search-path entry stays


def test_api_naming_no_module_fails_the_import(lab, reloaded, monkeypatch):
    monkeypatch.setenv("ZUZAR_API", "no_such_api_module_here")
    with pytest.raises(ModuleNotFoundError, match="no_such_api_module_here"):
        reloaded()


def test_failing_api_fails_the_templates_road(subprocess_env, lab, tmp_path):
    # subprocess_env first: it places the build folder before the working folder changes
    write_api(tmp_path / "code", "lab_api_short", full=False)
    env = {k: v for k, v in subprocess_env.items() if not k.startswith("ZUZAR_")}
    env.update(HOME=str(tmp_path / "home"), ZUZAR_CODE=str(tmp_path / "code"), ZUZAR_API="lab_api_short")
    child = subprocess.run(
        [sys.executable, "-c", "import velmorath.task.utils.system_state"],
        cwd=lab, env=env, capture_output=True, text=True, timeout=60,
    )
    assert child.returncode == 1
    assert child.stderr.rstrip().splitlines()[-1].startswith(
        "AttributeError: configuration API module 'lab_api_short' has no attribute 'clear_config'"
    )


# -- RegistrySnapshot --------------------------------------------------------------------------


def snap(data):
    return registry.RegistrySnapshot(data)


@pytest.mark.parametrize(
    "key,expected",
    [
        ("Q0.probe", 6.5e9),
        ("Q0", {"probe": 6.5e9}),
        ("", "top-level empty key"),
        ("Q0..probe", "two dots"),
    ],
)
def test_snapshot_query(key, expected):
    s = snap({"Q0": {"probe": 6.5e9, "": {"probe": "two dots"}}, "": "top-level empty key"})
    if key == "Q0":
        expected = {"probe": 6.5e9, "": {"probe": "two dots"}}
    assert s.query(key) == expected and s.get(key) == expected


def test_snapshot_query_answers_the_nested_dict_itself():
    s = snap({"Q0": {"probe": 6.5e9}})
    assert s.query("Q0") is s.data["Q0"]


@pytest.mark.parametrize(
    "key,message",
    [
        ("Q0.drive", "Key 'Q0.drive' not found in registry (failed at level 2)"),
        ("Q1.probe", "Key 'Q1' not found in registry (failed at level 1)"),
        ("Q0.probe.x", "Key 'Q0.probe.x' not found in registry (failed at level 3)"),
        ("Q0.list.0", "Key 'Q0.list.0' not found in registry (failed at level 3)"),
    ],
)
@pytest.mark.parametrize("method", ["query", "get"])
def test_snapshot_missing_paths(key, message, method):
    s = snap({"Q0": {"probe": 6.5e9, "list": [1]}})
    with pytest.raises(KeyError) as err:
        getattr(s, method)(key)
    assert err.value.args == (message,)
    assert getattr(s, method)(key, None) is None
    assert getattr(s, method)(key, 0) == 0
    with pytest.raises(KeyError):  # Ellipsis itself means "no default"
        getattr(s, method)(key, ...)


def test_snapshot_dict_subclasses_are_levels():
    class Level(dict):
        pass

    assert snap({"Q0": Level(probe=1)}).query("Q0.probe") == 1


@pytest.mark.parametrize(
    "start,key,value,expected",
    [
        ({}, "gate.R.Q0.params.amp", 0.5, {"gate": {"R": {"Q0": {"params": {"amp": 0.5}}}}}),
        ({"Q0": {"probe": 6.5e9}}, "Q0.probe.x", 1, {"Q0": {"probe": {"x": 1}}}),
        ({"Q0": {"probe": 6.5e9}}, "Q0", 7, {"Q0": 7}),
        ({"Q0": {"probe": 6.5e9}}, "Q0.drive", 1, {"Q0": {"probe": 6.5e9, "drive": 1}}),
    ],
)
def test_snapshot_set(start, key, value, expected):
    s = snap(start)
    assert s.set(key, value) is None
    assert s.export() == expected


@pytest.mark.parametrize(
    "start,key,expected",
    [
        ({"gate": {"R": {"Q0": {"params": {"amp": 0.5}}}}, "Q0": {"probe": 6.5e9}}, "gate.R.Q0.params.amp",
         {"Q0": {"probe": 6.5e9}}),
        ({"Q0": {"probe": 6.5e9, "drive": 1}}, "Q0.probe", {"Q0": {"drive": 1}}),
        ({"Q0": {"probe": 6.5e9}}, "Q0.probe", {}),
        ({"Q0": {"probe": 6.5e9}}, "Q1.probe", {"Q0": {"probe": 6.5e9}}),
        ({"Q0": {"probe": 6.5e9}}, "Q0.probe.x", {"Q0": {"probe": 6.5e9}}),
        ({"a": {"b": {"c": 1}, "d": 2}}, "a.b.c", {"a": {"d": 2}}),
        ({"Q0": {"probe": {}}}, "Q0.probe", {}),
    ],
)
def test_snapshot_delete(start, key, expected):
    s = snap(start)
    data = s.data
    assert s.delete(key) is None
    assert s.export() == expected and s.data is data


def test_snapshot_update_clear_and_export():
    s = snap({})
    s.update({"Q0.probe": 1, "Q0.drive": 2})
    assert s.export() == {"Q0": {"probe": 1, "drive": 2}}
    exported = s.export()
    assert exported is s.data
    exported["Q1"] = 3
    assert s.query("Q1") == 3
    s.clear()
    assert exported == {} and s.data is exported


def test_snapshot_is_a_deep_copy():
    shared = [1]
    given = {"Q0": {"probe": 6.5e9}, "a": shared, "b": shared}
    s = snap(given)
    given["Q0"]["probe"] = 0
    s.set("Q0.drive", 1)
    assert s.query("Q0.probe") == 6.5e9 and "drive" not in given["Q0"]
    assert s.data["a"] is s.data["b"] and s.data["a"] is not shared


def _text_op(text):
    raw = text.encode("utf-8", "surrogatepass")
    return b"X" + len(raw).to_bytes(4, "little") + raw


# Texts with lone surrogates: a pickle may name them, a folder whose name is not UTF-8 reads as them.
SURROGATE_GLOBALS = {
    "module": _text_op("numpy\udc80") + _text_op("dtype"),
    "name": _text_op("builtins") + _text_op("set\ud800"),
}


@pytest.mark.parametrize("where", list(SURROGATE_GLOBALS))
def test_a_store_naming_undecodable_globals_is_refused_with_a_clear_error(lab, where):
    content = b"\x80\x04" + SURROGATE_GLOBALS[where] + b"\x93)R."
    (lab / STORE).write_bytes(content)
    with pytest.raises(registry.ParameterStoreError, match="refused to load") as raised:
        registry.query_config("Q0")
    assert "Unable to cast" not in str(raised.value)
    assert (lab / STORE).read_bytes() == content


@pytest.mark.skipif(sys.platform == "darwin", reason="the file system there keeps names UTF-8")
def test_a_store_in_a_folder_whose_name_is_not_utf8_reports_its_errors(lab, monkeypatch):
    folder = os.path.join(os.fsencode(lab), b"caf\xe9")
    os.mkdir(folder)
    monkeypatch.chdir(folder)
    os.mkdir(STORE)  # a folder in place of the store
    for call in (lambda: registry.query_config("Q0"), lambda: registry.update_config({"Q0": 1})):
        with pytest.raises(registry.ParameterStoreError, match=r"caf\\udce9") as raised:
            call()
        assert "Unable to cast" not in str(raised.value)


@pytest.mark.parametrize("items, error, message", [
    ([("Q0.f01",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("Q0.f01", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
    ([("Q1.f01", 5), 7], TypeError, "cannot unpack non-iterable int object"),
])
@pytest.mark.parametrize("target", ["store", "registry", "snapshot"])
def test_updates_unpack_each_item_as_a_pair_and_write_nothing_else(lab, odd_items, target, items, error, message):
    registry._update_config({"Q0.f01": 0})
    snapshot = registry.RegistrySnapshot({"Q0": {"f01": 0}})
    update = {"store": registry._update_config, "registry": registry.Registry().update,
              "snapshot": snapshot.update}[target]
    with pytest.raises(error) as info:
        update(odd_items(items))
    assert str(info.value) == message
    assert stored() == {"Q0.f01": 0}
    assert snapshot.data["Q0"]["f01"] == 0
