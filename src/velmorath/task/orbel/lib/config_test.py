"""Option lookup: environment, then the ini file found by the search order, then the default."""
import configparser
import inspect
from pathlib import Path

import pytest

from velmorath.task.orbel.lib import config


@pytest.fixture
def lab(tmp_path, monkeypatch):
    """A clean environment: no ZUZAR_* variables, a fake home, and a working folder below a project."""
    import os

    for var in list(os.environ):
        if var.startswith("ZUZAR_"):
            monkeypatch.delenv(var)
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.setattr(config, "DEFAULT_CONFIG_PATH", home / ".zuzar.ini")
    project = tmp_path / "project"
    work = project / "a" / "b"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    return {"home": home, "project": project, "work": work}


def write(path, text):
    path.write_text(text)
    return path


def test_surface():
    assert config.ENV_PREFIX == "ZUZAR_"
    assert str(inspect.signature(config._get_config_value)) == (
        "(option_name, type_cast=<class 'str'>, command_name=None, default=None)"
    )
    params = inspect.signature(config.get_config_value).parameters
    assert list(params) == ["option_name", "type_cast", "command_name", "default"]
    assert params["type_cast"].default is str


def test_default_config_path_is_expanded():
    assert config.DEFAULT_CONFIG_PATH == Path("~/.zuzar.ini").expanduser()


def test_search_order(lab, monkeypatch):
    home_ini = write(lab["home"] / ".zuzar.ini", "[common]\n")
    assert config.find_config_file() == home_ini
    # No uv.lock anywhere: the candidate of the project step is zuzar.ini in the root folder.
    (lab["project"] / "uv.lock").write_text("")
    project_ini = write(lab["project"] / "zuzar.ini", "[common]\n")
    assert config.find_config_file() == project_ini
    local_ini = write(lab["work"] / "zuzar.ini", "[common]\n")
    assert config.find_config_file() == local_ini
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", "~/nowhere.ini")
    assert config.find_config_file() == Path("~/nowhere.ini")  # used unchanged, not expanded
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", "")
    assert config.find_config_file() == local_ini


def test_nearest_uv_lock_wins(lab):
    (lab["project"] / "uv.lock").write_text("")
    (lab["project"] / "a" / "uv.lock").write_text("")
    write(lab["project"] / "zuzar.ini", "[common]\n")
    # The nearest project folder holds no zuzar.ini: the walk does not go on past it.
    assert config.find_config_file() is None


def test_missing_file_named_by_variable_gives_defaults(lab, monkeypatch):
    monkeypatch.setenv("ZUZAR_CONFIG_PATH", str(lab["work"] / "missing.ini"))
    assert config.get_config_value("arch", default="utils.arch:tavix") == "utils.arch:tavix"


INI = """
[common]
arch = utils.arch:k40
api = common.api
shots = 2048
flag = Yes
empty =
data_path = ~/data
ratio = 0.5
[run]
api = run.api
[Run]
other = x
"""


@pytest.mark.parametrize(
    "env,args,expected",
    [
        ({}, ("arch", str, None, "utils.arch:tavix"), "utils.arch:k40"),
        ({"ZUZAR_ARCH": "utils.arch:k67"}, ("arch", str, None, "utils.arch:tavix"), "utils.arch:k67"),
        ({"ZUZAR_ARCH": ""}, ("arch", str, None, "d"), "utils.arch:k40"),
        ({}, ("missing", str, None, "d"), "d"),
        ({}, ("empty", str, None, "d"), "d"),
        ({}, ("shots", int, None, None), 2048),
        ({}, ("ratio", float, None, None), 0.5),
        ({}, ("flag", bool, None, None), True),
        ({}, ("ARCH", str, None, None), "utils.arch:k40"),  # option names ignore case
        # command scope: command variable, section, then the common scope
        ({"ZUZAR_RUN_API": "env.run"}, ("api", str, "run", None), "env.run"),
        ({}, ("api", str, "run", None), "run.api"),
        ({"ZUZAR_API": "env.common"}, ("arch", str, "run", None), "utils.arch:k40"),
        ({"ZUZAR_API": "env.common"}, ("api", str, "other", None), "env.common"),
        ({}, ("api", str, "other", None), "common.api"),
        # a default that is not none stops the lookup in the command's scope
        ({}, ("api", str, "other", "fallback"), "fallback"),
        # the section is the command name as given, the variable upper-cased
        ({"ZUZAR_RUN_OTHER": "v"}, ("other", str, "Run", None), "v"),
        ({}, ("other", str, "Run", None), "x"),
        ({}, ("api", str, "Run", None), "common.api"),
        # defaults are never converted
        ({}, ("nothing", bool, None, "yes"), "yes"),
        ({}, ("some_path", str, None, "~/x"), "~/x"),
        ({}, ("x", str, "DEFAULT", "d"), "d"),
    ],
)
def test_lookup_table(lab, monkeypatch, env, args, expected):
    write(lab["work"] / "zuzar.ini", INI)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    value = config.get_config_value(*args)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "text,expected",
    [("TRUE", True), ("Yes", True), ("1", True), ("on", False), ("y", False), ("2", False), ("false", False)],
)
def test_bool_texts(lab, monkeypatch, text, expected):
    monkeypatch.setenv("ZUZAR_FLAG", text)
    assert config.get_config_value("flag", bool, default=True) is expected


def test_false_answer_stops_the_lookup(lab, monkeypatch):
    monkeypatch.setenv("ZUZAR_RUN_FLAG", "no")
    monkeypatch.setenv("ZUZAR_FLAG", "yes")
    assert config.get_config_value("flag", bool, "run") is False


def test_path_options(lab, monkeypatch):
    write(lab["work"] / "zuzar.ini", INI)
    assert config.get_config_value("data_path") == lab["home"] / "data"
    monkeypatch.setenv("ZUZAR_CODE", "~/code")
    assert config.get_config_value("code", Path) == lab["home"] / "code"
    assert config.get_config_value("code") == "~/code"  # no "path" in the name, str wanted


def test_errors_propagate(lab, monkeypatch):
    monkeypatch.setenv("ZUZAR_SHOTS", "many")
    with pytest.raises(ValueError):
        config.get_config_value("shots", int)
    monkeypatch.setenv("ZUZAR_THING", "x")
    with pytest.raises(TypeError):
        config.get_config_value("thing", "not a type")
    monkeypatch.delenv("ZUZAR_SHOTS")
    write(lab["work"] / "zuzar.ini", "[common]\na = 1\na = 2\n")
    with pytest.raises(configparser.DuplicateOptionError):
        config.get_config_value("a")
    monkeypatch.setenv("ZUZAR_A", "from env")
    assert config.get_config_value("a") == "from env"


def test_interpolation_and_default_section(lab):
    write(lab["work"] / "zuzar.ini", "[DEFAULT]\nroot = /lab\n[common]\ndata = %(root)s/data\npct = 50%%\n")
    assert config.get_config_value("data") == "/lab/data"
    assert config.get_config_value("pct") == "50%"
    assert config.get_config_value("root") == "/lab"


def test_variable_names_are_upper_cased_beyond_ascii(lab, monkeypatch):
    monkeypatch.setenv("ZUZAR_ÄRCH", "common")
    monkeypatch.setenv("ZUZAR_LÄUFE_ÄRCH", "command")
    assert config.get_config_value("ärch") == "common"
    assert config.get_config_value("ärch", command_name="läufe") == "command"


def test_working_folder_name_that_is_no_utf8(lab, monkeypatch):
    import os

    folder = os.fsencode(lab["work"]) + b"/lab-\xff"
    os.mkdir(folder)
    monkeypatch.chdir(folder)
    write(Path(os.fsdecode(folder)) / "zuzar.ini", "[common]\narch = here\n")
    assert config.find_config_file() == Path(os.getcwd()) / "zuzar.ini"
    assert config.get_config_value("arch") == "here"
    (Path(os.getcwd()) / "zuzar.ini").unlink()
    (lab["project"] / "uv.lock").write_text("")
    write(lab["project"] / "zuzar.ini", "[common]\narch = project\n")
    assert config.get_config_value("arch") == "project"


def test_nothing_is_cached(lab, monkeypatch):
    ini = write(lab["work"] / "zuzar.ini", "[common]\narch = a\n")
    assert config.get_config_value("arch") == "a"
    ini.write_text("[common]\narch = b\n")
    assert config.get_config_value("arch") == "b"
    monkeypatch.chdir(lab["project"])
    assert config.get_config_value("arch") is None
