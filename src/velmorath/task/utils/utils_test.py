"""Package helpers of velmorath.task.utils: driver listing, device configuration, banners."""
import importlib
import inspect
import subprocess
import sys
import textwrap

import orbel.app
import pytest

import velmorath.task.utils as utils


def test_surface():
    sig = {name: str(inspect.signature(getattr(utils, name)))
           for name in ["driver_list", "init_dev_config", "Zirar", "splash"]}
    assert sig == {"driver_list": "() -> dict", "init_dev_config": "(dev) -> dict", "Zirar": "() -> None",
                   "splash": "() -> None"}
    import base64, lzma, pathlib, urllib.parse  # noqa: E401

    assert (utils.base64, utils.importlib, utils.lzma, utils.urllib, utils.Path) == (
        base64, importlib, lzma, urllib, pathlib.Path)
    assert utils.urllib.parse is urllib.parse


def test_import_has_no_side_effects(subprocess_env, tmp_path):
    code = textwrap.dedent("""
        import sys
        import velmorath.task.utils
        assert "dev" not in sys.modules and "orbel.app" not in sys.modules, sorted(sys.modules)
    """)
    child = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=subprocess_env,
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stdout, child.stderr) == (0, "", "")


# -- driver listing ----------------------------------------------------------------------------


@pytest.fixture
def fake_dev(tmp_path, monkeypatch):
    """A driver package `dev` of our own in place of the installed one."""
    root = tmp_path / "drivers"
    pkg = root / "dev"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "My_Driver.py").write_text("class Driver:\n    pass\n")
    (pkg / "common.py").write_text("HELPER = 1\n")
    (pkg / "broken.py").write_text("raise RuntimeError('no instrument here')\n")
    (pkg / "notes.txt").write_text("not a module\n")
    (pkg / "upper.PY").write_text("class Driver:\n    pass\n")
    (pkg / "sub" / "inner.py").write_text("class Driver:\n    pass\n")
    saved = {k: v for k, v in sys.modules.items() if k == "dev" or k.startswith("dev.")}
    for k in saved:
        monkeypatch.delitem(sys.modules, k)
    monkeypatch.syspath_prepend(str(root))
    yield pkg
    for k in [k for k in sys.modules if k == "dev" or k.startswith("dev.")]:
        del sys.modules[k]
    sys.modules.update(saved)


def test_driver_list(fake_dev):
    listing = utils.driver_list()
    assert list(listing) == ["my_driver"]
    stem, driver, path = listing["my_driver"]
    assert (stem, driver, path) == ("My_Driver", sys.modules["dev.My_Driver"].Driver, fake_dev / "My_Driver.py")
    assert type(listing["my_driver"]) is tuple


def test_driver_list_of_the_installed_package():
    listing = utils.driver_list()
    assert listing and all(key == rec[0].lower() and rec[2].suffix == ".py" for key, rec in listing.items())


def test_driver_list_lets_interrupts_through(fake_dev):
    (fake_dev / "stop.py").write_text("raise KeyboardInterrupt\n")
    with pytest.raises(KeyboardInterrupt):
        utils.driver_list()


# -- device configuration ----------------------------------------------------------------------


class Recorder:
    def __init__(self):
        self.log = []

    def login(self):
        self.log.append(("login",))
        return self

    def update(self, key, value):
        self.log.append((key, value))


@pytest.fixture
def client(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(orbel.app, "s", rec)
    return rec


@pytest.fixture
def listing(monkeypatch):
    table = {"my_driver": ("My_Driver", type("Driver", (), {}), "My_Driver.py")}
    monkeypatch.setattr(utils, "driver_list", lambda: table)
    return table


@pytest.mark.parametrize(
    "uri,record",
    [
        ("driver+my-driver://HOST:5025?ch=4", {"type": "driver", "addr": "HOST:5025", "name": "My_Driver", "ch": "4"}),
        ("driver+other-one://HOST:5025", {"type": "driver", "addr": "HOST:5025", "name": "other_one"}),
        ("driver+a.b-c://h", {"type": "driver", "addr": "h", "name": "a.b_c"}),
        ("remote://HOST:8080", {"type": "remote", "host": "host", "port": 8080}),
        ("remote://HOST", {"type": "remote", "host": "host"}),
        ("remote://HOST:0", {"type": "remote", "host": "host"}),
        ("remote+x://user@HOST:9", {"type": "remote", "host": "host", "port": 9}),
        ("driver://HOST", {"type": "driver"}),
        ("driver+://HOST", {"type": "driver"}),
        ("visa://GPIB0::1?timeout=3&ch=1", {"type": "visa", "timeout": "3", "ch": "1"}),
        ("HOST:5025?ch=2", {"type": "host", "ch": "2"}),
        ("no scheme?ch=2", {"type": "", "ch": "2"}),
        ("my_dev://HOST?ch=2", {"type": "", "ch": "2"}),
        ("remote://HOST?type=x", {"type": "x", "host": "host"}),
        ("remote://HOST?ch=1&ch=2", {"type": "remote", "host": "host", "ch": "2"}),
        ("visa://h?empty=&bare&ch=a+b&pct=%2F", {"type": "visa", "ch": "a b", "pct": "/"}),
        ("REMOTE://HOST:1", {"type": "remote", "host": "host", "port": 1}),
    ],
)
def test_device_records(client, listing, uri, record):
    config = utils.init_dev_config({"inst": uri})
    assert config == {"inst": record}
    assert list(config["inst"].items()) == list(record.items())
    assert client.log == [("login",)] + [(f"dev.inst.{k}", v) for k, v in record.items()]


def test_writes_in_order(client, listing):
    config = utils.init_dev_config({"awg": "driver+my-driver://HOST:5025?ch=4", "ctl": "remote://HOST:8080"})
    assert client.log == [
        ("login",), ("dev.awg.type", "driver"), ("dev.awg.addr", "HOST:5025"), ("dev.awg.name", "My_Driver"),
        ("dev.awg.ch", "4"), ("dev.ctl.type", "remote"), ("dev.ctl.host", "host"), ("dev.ctl.port", 8080)]
    assert list(config) == ["awg", "ctl"]


@pytest.mark.parametrize(
    "devices,error",
    [
        ({"ok": "remote://HOST:1", "bad": "remote://HOST:70000"}, ValueError),
        ({"ok": "remote://HOST:1", "bad": "remote://HOST:port"}, ValueError),
        ({"ok": "remote://HOST:1", "bad": "remote://[::1"}, ValueError),
        ({"ok": "remote://HOST:1", 7: "remote://HOST:2"}, TypeError),
    ],
    ids=["port too large", "port not a number", "unbalanced bracket", "name not text"],
)
def test_bad_input_writes_nothing(client, listing, devices, error):
    with pytest.raises(error):
        utils.init_dev_config(devices)
    assert client.log == []


@pytest.mark.parametrize(
    "pairs,error,message",
    [
        ([("awg", "remote://HOST:1"), ("ctl",)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ([["awg", "remote://HOST:1", "extra"]], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([3], TypeError, r"^cannot unpack non-iterable int object$"),
    ],
)
def test_device_items_are_unpacked_as_pairs(client, listing, odd_items, pairs, error, message):
    with pytest.raises(error, match=message):
        utils.init_dev_config(odd_items(pairs))
    assert client.log == []


def test_empty_mapping(client, monkeypatch):
    called = []
    monkeypatch.setattr(utils, "driver_list", lambda: called.append(1) or {})
    assert utils.init_dev_config({}) == {}
    assert called == [1] and client.log == [("login",)]


def test_on_the_simulated_server(tmp_path, monkeypatch):
    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path / "orbel"))
    config = utils.init_dev_config({"awg": "driver+virtualawg://192.168.1.5:5025?ch=4",
                                    "lo": "driver+virtual-lo://10.0.0.2", "ctl": "remote://HOST:8080"})
    assert config["awg"] == {"type": "driver", "addr": "192.168.1.5:5025", "name": "VirtualAWG", "ch": "4"}
    assert config["lo"]["name"] == "Virtual_LO"
    s = orbel.app.s
    assert s.query("dev.awg") == config["awg"]
    assert s.query("dev.lo.name") == "Virtual_LO"
    assert s.query("dev.ctl.port") == 8080


# -- banners -----------------------------------------------------------------------------------


def test_banners(capsys):
    utils.Zirar()
    zirar = capsys.readouterr().out
    utils.splash()
    splash = capsys.readouterr().out
    for text in (zirar, splash):
        assert text.endswith("\n") and not text.endswith("\n\n")
        assert len(text.splitlines()) >= 5
    assert zirar != splash
