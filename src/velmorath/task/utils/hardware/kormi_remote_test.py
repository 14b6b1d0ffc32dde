"""SSHRemote against a real SSH server on a loopback port (the `ssh_server` fixture)."""
import os

import paramiko
import pytest

from velmorath.task.utils.hardware import kormi_remote

from .conftest import SUDO_PASSWORD


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / "home"
    (folder / "dravoDaemon").mkdir(parents=True)
    return folder


@pytest.fixture
def remote(ssh_server, home, monkeypatch):
    """An SSHRemote of the test server, whose allowed folder is `home`."""
    monkeypatch.setattr(kormi_remote, "HOME_DIR", str(home))
    monkeypatch.setattr(kormi_remote, "DAEMON_DIR", str(home / "dravoDaemon"))
    monkeypatch.setattr(kormi_remote, "KNOWN_HOSTS", [str(ssh_server.known_hosts)])
    monkeypatch.setattr(kormi_remote, "ADD_UNKNOWN_HOSTS", False)
    monkeypatch.setattr(kormi_remote, "KEY_FILE", str(ssh_server.user_key))
    return kormi_remote.SSHRemote("127.0.0.1", username=ssh_server.user, port=ssh_server.port)


def test_settings_keep_the_generator_defaults():
    import inspect

    assert str(inspect.signature(kormi_remote.SSHRemote)) == (
        "(host: str, username: str = 'ubuntu', password: str | None = None, port: int = 22)")
    assert str(inspect.signature(kormi_remote.SSHRemote.read)) == "(self, cmd: str, ttyin: str | None = None)"
    assert kormi_remote.__doc__.startswith("SSH REMOTE\n\nDesign for Tessivo AWG\n\nVersion: 1.0.1\n")
    r = kormi_remote.SSHRemote("10.0.0.1")
    assert (r.host, r.username, r.password, r.port) == ("10.0.0.1", "ubuntu", "pelru7519", 22)
    assert isinstance(r.handle, paramiko.SSHClient)


def test_read_feeds_sudo_and_strips_the_password_echo_and_prompt(remote):
    assert remote.read("printf 'one\\ntwo\\n'; printf oops >&2") == ("one\r\ntwo\r\noops", "")
    # sudo reads the password typed ahead; neither its echo nor the prompt reaches the caller.
    out, err = remote.read("sudo printf 'as root'")
    assert (out, err) == ("as root", "")
    assert SUDO_PASSWORD not in out
    out, _ = remote.read("sudo sh -c 'read line; echo got:$line'", ttyin="hello")
    assert "got:hello" in out and SUDO_PASSWORD not in out
    # A failing command answers its texts; read itself does not judge the exit status.
    assert remote.read("echo broken; exit 3") == ("broken\r\n", "")


def test_every_read_closes_its_connection(remote):
    remote.read("true")
    remote.read("true")
    assert remote.handle.get_transport() is None


FILES = [
    ("notes.txt", "Q0 idle 4.52 GHz\nQ1 idle 4.61 GHz\n".encode()),
    ("wave.bin", bytes(range(256)) * 300),
    ("name with spaces and 'quotes\" $(x).dat", b"\x00\xff" * 1000),
]


@pytest.mark.parametrize("name, content", FILES, ids=["text", "binary", "spaces-and-quotes"])
def test_push_and_pull_round_trip(remote, ssh_server, home, tmp_path, name, content):
    local = tmp_path / "local" / name
    local.parent.mkdir()
    local.write_bytes(content)

    # Straight into a folder of the account: nothing but the file appears there.
    (home / "data").mkdir()
    remote.push(str(local), str(home / "data" / name))
    assert os.listdir(home / "data") == [name]
    assert (home / "data" / name).read_bytes() == content

    # Into the daemon folder: through a temporary file, moved in and given to root once whole.
    target = home / "dravoDaemon" / name
    remote.push(str(local), str(target))
    assert target.read_bytes() == content
    assert sorted(os.listdir(home)) == ["data", "dravoDaemon"]
    assert ssh_server.owner_log()[-2:] == [f"chown root -- {target}", f"chgrp root -- {target}"]

    back = tmp_path / "back" / name
    back.parent.mkdir()
    remote.pull(str(target), str(back))
    assert back.read_bytes() == content
    assert os.listdir(back.parent) == [name]


def test_unknown_or_changed_host_key_is_refused(remote, ssh_server, tmp_path, monkeypatch):
    monkeypatch.setattr(kormi_remote, "KNOWN_HOSTS", [])
    local = tmp_path / "x.bin"
    local.write_bytes(b"x")
    unknown = kormi_remote.SSHRemote("127.0.0.1", username=ssh_server.user, port=ssh_server.port)
    for call in (lambda: unknown.read("touch should-not-exist"), lambda: unknown.push(str(local), "x.bin"),
                 lambda: unknown.pull("x.bin", str(tmp_path / "y.bin"))):
        with pytest.raises(paramiko.SSHException, match="not found in known_hosts"):
            call()
    assert not (tmp_path / "y.bin").exists()

    # A setting lets a new host in ...
    monkeypatch.setattr(kormi_remote, "ADD_UNKNOWN_HOSTS", True)
    trusting = kormi_remote.SSHRemote("127.0.0.1", username=ssh_server.user, port=ssh_server.port)
    assert trusting.read("echo hi") == ("hi\r\n", "")

    # ... but never a host whose listed key differs.
    other = paramiko.Ed25519Key.from_private_key_file(str(ssh_server.user_key))
    wrong = tmp_path / "known_hosts"
    wrong.write_text(f"[127.0.0.1]:{ssh_server.port} {other.get_name()} {other.get_base64()}\n")
    monkeypatch.setattr(kormi_remote, "KNOWN_HOSTS", [str(wrong)])
    changed = kormi_remote.SSHRemote("127.0.0.1", username=ssh_server.user, port=ssh_server.port)
    with pytest.raises(paramiko.BadHostKeyException):
        changed.read("echo hi")


def test_paths_outside_the_allowed_folder_are_refused_before_any_transfer(remote, home, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("not for the generator")
    (home / "link").symlink_to(outside)
    local = tmp_path / "local.txt"
    local.write_text("payload")

    for dst in [outside / "new.txt", home / ".." / "outside" / "new.txt", home / "link" / "new.txt"]:
        with pytest.raises(PermissionError, match="outside the allowed folder"):
            remote.push(str(local), str(dst))
    assert os.listdir(outside) == ["secret.txt"]

    for src in [outside / "secret.txt", home / "link" / "secret.txt", home / ".." / "outside" / "secret.txt"]:
        with pytest.raises(PermissionError, match="outside the allowed folder"):
            remote.pull(str(src), str(tmp_path / "got.txt"))
    assert not (tmp_path / "got.txt").exists()

    with pytest.raises(IsADirectoryError):
        remote.push(str(local), str(home) + "/")


def test_missing_files_are_reported_by_name(remote, home, tmp_path, ssh_server):
    missing = str(tmp_path / "absent.bin")
    # Checked before connecting: a host with no server behind the port is never reached.
    nowhere = kormi_remote.SSHRemote("127.0.0.1", port=1)
    with pytest.raises(FileNotFoundError) as raised:
        nowhere.push(missing, str(home / "absent.bin"))
    assert str(raised.value) == "File not found: " + missing

    src = str(home / "dravoDaemon" / "absent.bin")
    with pytest.raises(FileNotFoundError) as raised:
        remote.pull(src, str(tmp_path / "copy.bin"))
    assert str(raised.value) == "File not found: " + src
    assert os.listdir(tmp_path) == ["home"]


def test_failed_move_is_reported_with_its_status_and_output(remote, home, tmp_path, ssh_server):
    local = tmp_path / "x.bin"
    local.write_bytes(b"firmware")
    target = home / "dravoDaemon" / "x.bin"
    remote.password = "not-the-password"
    before = ssh_server.owner_log()
    with pytest.raises(kormi_remote.RemoteCommandError) as raised:
        remote.push(str(local), str(target))
    error = raised.value
    assert error.status == 1
    assert "Sorry, try again." in error.out
    assert error.command.startswith("sudo mv -T -- ")
    assert "exit status 1" in str(error) and "not-the-password" not in str(error)
    # Nothing moved, nothing given to root, and the uploaded temporary file is gone again.
    assert not target.exists()
    assert ssh_server.owner_log() == before
    assert sorted(os.listdir(home)) == ["dravoDaemon"]


@pytest.fixture
def drop_mid_upload(monkeypatch):
    """Cuts the SSH connection under an upload once 64 KiB have been sent."""
    real_putfo = paramiko.SFTPClient.putfo

    def putfo(self, fl, remotepath, file_size=0, callback=None, confirm=True):
        def progress(sent, total):
            if sent >= 65536:
                self.get_channel().get_transport().close()
            if callback:
                callback(sent, total)

        return real_putfo(self, fl, remotepath, file_size, progress, confirm)

    monkeypatch.setattr(paramiko.SFTPClient, "putfo", putfo)


@pytest.mark.parametrize("folder", ["data", "dravoDaemon"])
def test_connection_dropped_mid_upload_leaves_no_half_file(remote, home, tmp_path, ssh_server, drop_mid_upload,
                                                           folder):
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(1 << 20))
    (home / folder).mkdir(exist_ok=True)
    target = home / folder / "big.bin"
    target.write_bytes(b"previous version")
    before = ssh_server.owner_log()
    with pytest.raises((EOFError, OSError, paramiko.SSHException)):
        remote.push(str(local), str(target))
    assert target.read_bytes() == b"previous version"
    # A piece of the upload may stay behind under its temporary name, never under the target's.
    assert all(n == "big.bin" or n.endswith(".part") for n in os.listdir(home / folder))
    assert ssh_server.owner_log() == before


def test_every_road_closes_its_connections(remote, home, tmp_path, monkeypatch):
    open_clients = set()
    real_connect, real_close = paramiko.SSHClient.connect, paramiko.SSHClient.close

    def connect(self, *args, **kwargs):
        real_connect(self, *args, **kwargs)
        open_clients.add(self)

    def close(self):
        open_clients.discard(self)
        real_close(self)

    monkeypatch.setattr(paramiko.SSHClient, "connect", connect)
    monkeypatch.setattr(paramiko.SSHClient, "close", close)
    local = tmp_path / "f.txt"
    local.write_text("x")
    roads = [
        lambda: remote.push(str(local), str(home / "dravoDaemon" / "f.txt")),
        lambda: remote.pull(str(home / "dravoDaemon" / "f.txt"), str(tmp_path / "g.txt")),
        lambda: remote.pull(str(home / "absent"), str(tmp_path / "h.txt")),
        lambda: remote.push(str(local), str(tmp_path / "outside.txt")),
        lambda: remote.read("exit 1"),
    ]
    for road in roads:
        try:
            road()
        except OSError:
            pass
        assert open_clients == set()


@pytest.mark.parametrize("call", ["read", "push", "pull"])
def test_a_refused_host_key_leaves_no_connection_open(remote, ssh_server, tmp_path, monkeypatch, call):
    made = []
    real_connect = paramiko.SSHClient.connect

    def connect(self, *args, **kwargs):
        made.append(self)
        return real_connect(self, *args, **kwargs)

    monkeypatch.setattr(paramiko.SSHClient, "connect", connect)
    monkeypatch.setattr(kormi_remote, "KNOWN_HOSTS", [])
    local = tmp_path / "x.bin"
    local.write_bytes(b"x")
    unknown = kormi_remote.SSHRemote("127.0.0.1", username=ssh_server.user, port=ssh_server.port)
    calls = {"read": lambda: unknown.read("true"), "push": lambda: unknown.push(str(local), "x.bin"),
             "pull": lambda: unknown.pull("x.bin", str(tmp_path / "y.bin"))}
    with pytest.raises(paramiko.SSHException, match="not found in known_hosts"):
        calls[call]()
    assert made and all(client.get_transport() is None for client in made)


@pytest.mark.parametrize("linked", ["home", "daemon folder"])
def test_an_upload_reached_through_a_link_still_goes_to_root(remote, ssh_server, home, tmp_path, monkeypatch,
                                                             linked):
    local = tmp_path / "fw.bin"
    local.write_bytes(b"firmware")
    if linked == "home":  # the settings name the home folder by a link to it
        (tmp_path / "home-link").symlink_to(home)
        monkeypatch.setattr(kormi_remote, "HOME_DIR", str(tmp_path / "home-link"))
        monkeypatch.setattr(kormi_remote, "DAEMON_DIR", str(tmp_path / "home-link" / "dravoDaemon"))
        dst = tmp_path / "home-link" / "dravoDaemon" / "fw.bin"
    else:  # the daemon folder setting is a link, the destination names the folder itself
        (home / "daemon-link").symlink_to(home / "dravoDaemon")
        monkeypatch.setattr(kormi_remote, "DAEMON_DIR", str(home / "daemon-link"))
        dst = home / "dravoDaemon" / "fw.bin"
    target = home / "dravoDaemon" / "fw.bin"
    remote.push(str(local), str(dst))
    assert target.read_bytes() == b"firmware"
    assert ssh_server.owner_log()[-2:] == [f"chown root -- {target}", f"chgrp root -- {target}"]


def test_pull_never_writes_through_a_link_planted_beside_the_destination(remote, home, tmp_path):
    (home / "data.bin").write_bytes(b"measured")
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    back = tmp_path / "back"
    back.mkdir()
    # the names a download could take beside its destination, each a link to the victim
    for name in [f".got.bin.{os.getpid():x}.part"] + [f".got.bin.{k}.part" for k in range(8)]:
        (back / name).symlink_to(victim)
    links = sorted(os.listdir(back))
    remote.pull(str(home / "data.bin"), str(back / "got.bin"))
    assert victim.read_text() == "keep me"
    assert (back / "got.bin").read_bytes() == b"measured" and not (back / "got.bin").is_symlink()
    assert sorted(os.listdir(back)) == sorted(links + ["got.bin"])
    with open(back / "plain", "w"):
        pass
    assert (back / "got.bin").stat().st_mode == (back / "plain").stat().st_mode


class AnswersAList(str):
    """A command text whose `startswith` answers a list (truthy), as an overriding subclass may."""

    def startswith(self, *args):
        return [str.startswith(self, *args)]


def test_hostile_but_valid_arguments_get_python_errors_or_work(remote, home, tmp_path):
    # an overriding subclass's answer is taken for its truth, as `if cmd.startswith(...)` would
    assert remote.read(AnswersAList("echo hi")) == ("hi\r\n", "")
    # a local file whose name is not UTF-8 (lone surrogates in Python): the host cannot be given the
    # name, which is the error of the SSH library, and nothing reaches the daemon folder
    folder = os.path.join(os.fsencode(tmp_path), b"caf\xe9")
    os.mkdir(folder)
    with open(os.path.join(folder, b"fw\xff.bin"), "wb") as f:
        f.write(b"firmware")
    local = os.fsdecode(os.path.join(folder, b"fw\xff.bin"))
    with pytest.raises(UnicodeEncodeError):
        remote.push(local, str(home / "dravoDaemon" / "fw.bin"))
    assert os.listdir(home / "dravoDaemon") == []
