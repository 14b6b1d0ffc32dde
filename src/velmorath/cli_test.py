"""The command entry: `velmorath mcp ...` serves, anything else greets."""
import inspect
import signal
import subprocess
import sys
import types

import pytest

from velmorath import cli


def test_surface():
    assert str(inspect.signature(cli.get_mcp_config)) == "(args: list = None)"
    assert cli.get_mcp_config.__doc__ == "解析命令行参数"
    assert str(inspect.signature(cli.controller_main)) == "()"


@pytest.mark.parametrize(
    "args,expected",
    [
        ([], ("0.0.0.0", 8008, "/mcp")),
        (["--host", "127.0.0.1", "--port", "9000", "--path", "/x"], ("127.0.0.1", 9000, "/x")),
    ],
)
def test_get_mcp_config(args, expected):
    config = cli.get_mcp_config(args)
    assert (config.host, config.port, config.path) == expected
    assert type(config.port) is int


@pytest.fixture
def fake_service(monkeypatch):
    """A stand-in tool module so the serving road can be checked without starting anything."""
    from kelvamcp.stopping import Stop

    calls = []
    service = types.SimpleNamespace(run=lambda **kw: calls.append(kw), ending=Stop())
    fake = types.ModuleType("velmorath.task.mcp.tools")
    fake.mcp = service
    monkeypatch.setitem(sys.modules, "velmorath.task.mcp.tools", fake)
    return calls


def test_mcp_runs_the_service_over_http(monkeypatch, capsys, fake_service):
    monkeypatch.setattr(sys, "argv", ["velmorath", "mcp", "--host", "127.0.0.1", "--port", "9000", "--path", "/x"])
    assert cli.controller_main() is None
    assert capsys.readouterr().out == "Starting MCP service...\n"
    assert fake_service == [dict(transport="http", show_banner=False, host="127.0.0.1", port=9000, path="/x")]
    assert list(fake_service[0]) == ["transport", "show_banner", "host", "port", "path"]


def test_mcp_defaults(monkeypatch, fake_service):
    monkeypatch.setattr(sys, "argv", ["velmorath", "mcp"])
    cli.controller_main()
    assert fake_service == [dict(transport="http", show_banner=False, host="0.0.0.0", port=8008, path="/mcp")]


@pytest.mark.parametrize("task", ["MCP", "mcp2", "serve", ""])
def test_other_tasks_greet(monkeypatch, capsys, task):
    monkeypatch.setattr(sys, "argv", ["velmorath", task, "--port", "abc"])
    before = set(sys.modules)
    cli.controller_main()
    assert capsys.readouterr().out == "Welcome to Velmorath!\n"
    assert not any(m.startswith("velmorath.task.mcp.tools") for m in set(sys.modules) - before)


def run_cli(env, *args):
    code = "import sys; from velmorath.cli import controller_main; sys.argv[0] = 'velmorath'; controller_main()"
    return subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=60)


def test_rejected_option_ends_before_the_tool_service_loads(subprocess_env):
    out = run_cli(subprocess_env, "mcp", "--port", "abc")
    assert out.returncode == 2
    assert out.stdout == "Starting MCP service...\n"
    assert "argument --port: invalid int value: 'abc'" in out.stderr


def test_help_exits_zero(subprocess_env):
    out = run_cli(subprocess_env, "mcp", "--help")
    assert out.returncode == 0
    assert "FastAPI MCP Composition Service" in out.stdout


def test_missing_task_name_is_a_usage_error(subprocess_env):
    out = run_cli(subprocess_env)
    assert out.returncode == 2
    assert out.stdout == ""
    assert out.stderr.startswith("usage: velmorath TASK")


def test_whole_surface(surface):
    assert surface(cli) == {
        "__doc__": ("NoneType", "None"),
        "argparse": ("module", "argparse"),
        "sys": ("module", "sys"),
        "get_mcp_config": ("function", "(args: list = None)", "解析命令行参数"),
        "controller_main": ("function", "()", None),
    }


def test_mcp_without_the_workflow_tree_says_which_option_to_set(subprocess_env, tmp_path):
    env = {k: v for k, v in subprocess_env.items() if not k.startswith("ZUZAR_")}
    env["HOME"] = str(tmp_path)
    out = subprocess.run([sys.executable, "-c", "import sys; from velmorath.cli import controller_main; "
                          "sys.argv[0] = 'velmorath'; controller_main()", "mcp", "--port", "1"],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert out.returncode == 1
    assert out.stdout.startswith("Starting MCP service...\n")
    assert out.stderr.splitlines()[-1] == (
        "velmorath: the workflow tree (package 'utils') is not on the module search path; set the option `code` "
        "(environment variable ZUZAR_CODE, or `code` in zuzar.ini) to the folder that holds it")
    assert "Traceback" not in out.stderr


@pytest.mark.parametrize(
    "variable, value, expected",
    [
        (None, None, None),
        ("ZUZAR_ALLOWED_ORIGINS", "http://lab-pc:3000", ["http://lab-pc:3000"]),
        ("ZUZAR_MCP_ALLOWED_ORIGINS", "http://a:1, https://b  http://c", ["http://a:1", "https://b", "http://c"]),
    ],
)
def test_allowed_origins_reach_the_service(monkeypatch, fake_service, tmp_path, variable, value, expected):
    for var in [v for v in __import__("os").environ if v.startswith("ZUZAR_")]:
        monkeypatch.delenv(var)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    if variable:
        monkeypatch.setenv(variable, value)
    service = sys.modules["velmorath.task.mcp.tools"].mcp
    monkeypatch.setattr(sys, "argv", ["velmorath", "mcp"])
    cli.controller_main()
    assert getattr(service, "allowed_origins", None) == expected
    assert len(fake_service) == 1


@pytest.mark.parametrize("how, status", [
    ("interrupt", 130),     # Ctrl+C before the service's own handling (start-up)
    (signal.SIGINT, 130),   # the service stopped by Ctrl+C, after the call under way answered
    (signal.SIGTERM, 143),
    (signal.SIGHUP, 129),   # the terminal closed
    (None, None),           # stopped by the application: an ordinary end
], ids=["interrupt", "SIGINT", "SIGTERM", "SIGHUP", "stop"])
def test_a_signal_ends_the_service_quietly_with_its_status(monkeypatch, capsys, fake_service, tmp_path, how, status):
    service = sys.modules["velmorath.task.mcp.tools"].mcp

    def served(**kwargs):
        if how == "interrupt":
            raise KeyboardInterrupt
        service.ending.ask(how)

    service.run = served
    monkeypatch.setenv("ORBEL_DATA_DIR", str(tmp_path))
    monkeypatch.setattr(sys, "argv", ["velmorath", "mcp"])
    if status is None:
        assert cli.controller_main() is None
    else:
        with pytest.raises(SystemExit) as ended:
            cli.controller_main()
        assert ended.value.code == status
    assert capsys.readouterr() == ("Starting MCP service...\n", (
        f"velmorath: records are stored in the data folder {tmp_path.resolve()} (ORBEL_DATA_DIR)\n"))


@pytest.mark.parametrize("variable, value, option", [
    ("ZUZAR_MCP_WORK_LIMIT", "abc", "work_limit"),
    ("ZUZAR_WORK_LIMIT", "0", "work_limit"),
    ("ZUZAR_MCP_SAMPLE_LIMIT", "-1", "sample_limit"),
    ("ZUZAR_SAMPLE_LIMIT", "1.5e6", "sample_limit"),
])
def test_a_limit_setting_that_is_no_count_stops_the_service_before_it_starts(
        monkeypatch, capsys, fake_service, variable, value, option):
    monkeypatch.setenv(variable, value)
    monkeypatch.setattr(sys, "argv", ["velmorath", "mcp"])
    with pytest.raises(SystemExit) as ended:
        cli.controller_main()
    assert ended.value.code == 1
    upper = option.upper()
    assert capsys.readouterr() == ("Starting MCP service...\n", (
        f"velmorath: the option `{option}` (environment variable ZUZAR_MCP_{upper} or ZUZAR_{upper}, or `{option}` "
        f"in zuzar.ini) must be a whole number of at least 1, not {value!r}\n"))
    assert fake_service == []
