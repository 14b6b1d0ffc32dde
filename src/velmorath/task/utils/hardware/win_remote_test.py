"""start_pemb_remote_server against a recording SSH client (no Windows host needed)."""
import base64
import types

import paramiko
import pytest

from velmorath.task.utils.hardware import win_remote

CHECK_PS = (
    "$p = Get-CimInstance Win32_Process -Filter \"Name='orbel.exe'\" |\n"
    "    Where-Object { $_.CommandLine -match 'remote\\.json' }\n"
    "if ($p) { Write-Output 'RUNNING' }"
)
START_PS = (
    "if (-not (Test-Path 'C:\\koldrin\\koldrin\\logs')) "
    "{ New-Item -ItemType Directory -Path 'C:\\koldrin\\koldrin\\logs' | Out-Null }\n"
    "Start-Process -FilePath 'orbel' `\n"
    "            -ArgumentList 'remote','remote.json' `\n"
    "            -WorkingDirectory 'C:\\koldrin\\koldrin' `\n"
    "            -WindowStyle Hidden `\n"
    "            -RedirectStandardOutput 'C:\\koldrin\\koldrin\\logs/out.log' `\n"
    "            -RedirectStandardError  'C:\\koldrin\\koldrin\\logs/err.log'"
)


class Stream:
    def __init__(self, data, log, name):
        self.data, self.log, self.name = data, log, name

    def read(self):
        self.log.append(("read", self.name))
        if isinstance(self.data, BaseException):
            raise self.data
        return self.data


class FakeClient:
    """Records what the function does with its SSH client; `replies` answer the commands in turn."""

    def __init__(self, replies, connect_error=None):
        self.replies, self.connect_error, self.log = list(replies), connect_error, []

    def load_system_host_keys(self, filename=None):
        self.log.append(("known_hosts", filename))

    def set_missing_host_key_policy(self, policy):
        self.log.append(("policy", type(policy).__name__))

    def connect(self, **kwargs):
        self.log.append(("connect", kwargs))
        if self.connect_error is not None:
            raise self.connect_error

    def exec_command(self, command, timeout=None):
        self.log.append(("exec", command, timeout))
        out, err = self.replies.pop(0)
        n = sum(1 for e in self.log if e[0] == "exec")
        return None, Stream(out, self.log, f"out{n}"), Stream(err, self.log, f"err{n}")

    def close(self):
        self.log.append(("close",))

    def commands(self):
        return [decode(e[1]) for e in self.log if e[0] == "exec"]


def decode(command):
    head = "powershell -NoProfile -OutputFormat Text -EncodedCommand "
    assert command.startswith(head)
    return base64.b64decode(command[len(head):], validate=True).decode("utf-16-le")


@pytest.fixture
def host(monkeypatch):
    """Installs a FakeClient factory; returns a function that sets the replies and gives the client."""
    made = []

    def install(replies=(), connect_error=None):
        client = FakeClient(replies, connect_error)
        fake = types.SimpleNamespace(SSHClient=lambda: client, AutoAddPolicy=paramiko.AutoAddPolicy,
                                     RejectPolicy=paramiko.RejectPolicy)
        monkeypatch.setattr(win_remote, "paramiko", fake)
        monkeypatch.setattr(win_remote, "KNOWN_HOSTS", ["/etc/velmorath/known_hosts"])
        monkeypatch.setattr(win_remote, "ADD_UNKNOWN_HOSTS", False)
        made.append(client)
        return client

    return install


OUTCOMES = [
    # check (out, err), start (out, err) or None when never sent, result, message
    ((b"  RUNNING\r\n", b"unread"), None, True, "[h1] orbel remote 已在运行，跳过启动。"),
    ((b"running", b""), (b"lots of output" * 1000, b""), True, "[h1] orbel remote 已在后台启动。"),
    ((b"RUNNING twice", b""), (b"", b"  \r\n"), True, "[h1] orbel remote 已在后台启动。"),
    ((b"", b"Get-CimInstance : Access denied\r\n"), None, False,
     "[h1] 发生错误: 检测进程时出错: Get-CimInstance : Access denied"),
    ((b"", b""), (b"", b"Start-Process : not found\r\n"), False, "[h1] 发生错误: 启动失败: Start-Process : not found"),
    ((b"\xff\xfe", b""), None, False,
     "[h1] 发生错误: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ((TimeoutError("timed out"), b""), None, False, "[h1] 发生错误: timed out"),
]


@pytest.mark.parametrize("check, start, result, message", OUTCOMES)
def test_outcomes_print_one_message_and_close_the_client(host, capsys, check, start, result, message):
    client = host([check] + ([start] if start else []))
    assert win_remote.start_pemb_remote_server("h1") is result
    assert capsys.readouterr().out == message + "\n"
    assert client.commands() == [CHECK_PS] + ([START_PS] if start else [])
    assert client.log[-1] == ("close",)
    # The start command's output is never read; a running server's check errors neither.
    assert ("read", "out2") not in client.log
    if check[0] == b"  RUNNING\r\n":
        assert ("read", "err1") not in client.log


def test_connection_uses_the_account_setting_and_checks_host_keys(host, capsys, monkeypatch):
    monkeypatch.setattr(win_remote, "PASSWORD", "from-settings")
    client = host(connect_error=paramiko.SSHException("Server '10.1.2.3' not found in known_hosts"))
    assert win_remote.start_pemb_remote_server("10.1.2.3") is False
    assert capsys.readouterr().out == "[10.1.2.3] 发生错误: Server '10.1.2.3' not found in known_hosts\n"
    assert client.log == [
        ("known_hosts", None),
        ("known_hosts", "/etc/velmorath/known_hosts"),
        ("policy", "RejectPolicy"),
        ("connect", dict(hostname="10.1.2.3", port=22, username="pemb", password="from-settings",
                         look_for_keys=False, allow_agent=False, timeout=10)),
        ("close",),
    ]

    monkeypatch.setattr(win_remote, "ADD_UNKNOWN_HOSTS", True)
    monkeypatch.setattr(win_remote.paramiko, "SSHClient", lambda: client)
    client.log.clear()
    win_remote.start_pemb_remote_server("10.1.2.3")
    assert ("policy", "AutoAddPolicy") in client.log


def test_commands_are_encoded_whole_with_their_time_limit(host):
    client = host([(b"", b""), (b"", b"")])
    win_remote.start_pemb_remote_server("h1")
    sent = [e for e in client.log if e[0] == "exec"]
    assert [e[2] for e in sent] == [15, 15]
    # The text on the wire is one word of base64 (no quotes, backticks or line breaks for a
    # shell to act on), and decodes to the scripts exactly.
    for _, command, _ in sent:
        word = command.rsplit(" ", 1)[1]
        assert set(word) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")
    assert client.commands() == [CHECK_PS, START_PS]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_pass_through_after_closing(host, capsys, interrupt):
    client = host(connect_error=interrupt)
    with pytest.raises(type(interrupt)):
        win_remote.start_pemb_remote_server("h1")
    assert client.log[-1] == ("close",)
    assert capsys.readouterr().out == ""


def test_surface():
    import inspect

    fn = win_remote.start_pemb_remote_server
    assert str(inspect.signature(fn)) == "(host: str) -> bool"
    assert fn.__doc__.splitlines() == ["在远程 Windows 主机上后台运行", "orbel remote remote.json", "如果已在运行则跳过。",
                                       "返回:", "True  - 服务已在运行或成功启动", "False - 启动命令执行失败"]
    assert win_remote.PASSWORD == "pemb" and win_remote.ADD_UNKNOWN_HOSTS is False
