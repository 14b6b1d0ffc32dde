"""A real SSH server for the host-control tests.

One sshd per test session, on a free loopback port, with a host key, a user key, its configuration
and every file it serves made in a temporary folder, and stopped at the end.  The session logs in
as the user running the tests, with the user key only.

On the server, `sudo` is a small stand-in (a shell script first on the PATH of SSH sessions): it
asks for the password once per session like sudo's credential cache, runs the command, and lets
`chown`/`chgrp` record their arguments instead of changing owners, so the tests need no real sudo
and change no owner on the machine.
"""
import getpass
import os
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

SUDO_PASSWORD = "pelru7519"

FAKE_SUDO = r"""#!/bin/sh
state='{state}'
session=$(cut -d' ' -f6 /proc/$$/stat)
stamp="$state/sudo-session.$session"
if [ ! -e "$stamp" ]; then
  printf '[sudo] password for ubuntu: '
  stty -echo 2>/dev/null
  IFS= read -r given
  stty echo 2>/dev/null
  printf '\n'
  if [ "$given" != "$(cat "$state/password")" ]; then
    echo 'Sorry, try again.'
    exit 1
  fi
  : > "$stamp"
fi
PATH="$state/owners:$PATH" exec "$@"
"""

RECORD_OWNER = r"""#!/bin/sh
echo "$(basename "$0") $*" >> '{state}/owners.log'
"""


def _find_sshd():
    for candidate in (shutil.which("sshd"), "/usr/sbin/sshd", "/usr/local/sbin/sshd"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def _find_sftp_server():
    for candidate in ("/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server", "/usr/libexec/sftp-server"):
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velmorath-test", "-f", str(path)],
                   check=True, capture_output=True)


@dataclass
class SSHServer:
    port: int
    user: str
    known_hosts: Path  # lists this server's host key
    user_key: Path
    state: Path  # the sudo stand-in's folder: its password and the owners log
    root: Path

    def owner_log(self):
        log = self.state / "owners.log"
        return log.read_text().splitlines() if log.exists() else []


@pytest.fixture(scope="session")
def ssh_server(tmp_path_factory):
    sshd, sftp = _find_sshd(), _find_sftp_server()
    if sshd is None or sftp is None or shutil.which("ssh-keygen") is None:
        pytest.skip("no OpenSSH server on this machine (scripts/setup.sh installs openssh-server when run as root)")
    if os.geteuid() == 0 and not os.path.isdir("/run/sshd"):
        # sshd running as root confines its unprivileged child to this folder; the system's own
        # service makes it the same way.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)

    root = tmp_path_factory.mktemp("sshd")
    state = root / "state"
    (state / "owners").mkdir(parents=True)
    (state / "password").write_text(SUDO_PASSWORD + "\n")
    bin_dir = root / "bin"
    bin_dir.mkdir()
    (bin_dir / "sudo").write_text(FAKE_SUDO.format(state=state))
    for name in ("chown", "chgrp"):
        (state / "owners" / name).write_text(RECORD_OWNER.format(state=state))
    for script in [bin_dir / "sudo", state / "owners" / "chown", state / "owners" / "chgrp"]:
        script.chmod(0o755)

    _keygen(root / "host_key")
    _keygen(root / "user_key")
    (root / "authorized_keys").write_text((root / "user_key.pub").read_text())
    port = _free_port()
    host_key = (root / "host_key.pub").read_text().split()
    known_hosts = root / "known_hosts"
    known_hosts.write_text(f"[127.0.0.1]:{port} {host_key[0]} {host_key[1]}\n")
    user = getpass.getuser()

    config = root / "sshd_config"
    config.write_text(
        "\n".join(
            [
                "ListenAddress 127.0.0.1",
                f"Port {port}",
                f"HostKey {root / 'host_key'}",
                f"PidFile {root / 'sshd.pid'}",
                f"AuthorizedKeysFile {root / 'authorized_keys'}",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                "StrictModes no",
                "PermitRootLogin prohibit-password",
                f"AllowUsers {user}",
                f"Subsystem sftp {sftp}",
                f"SetEnv PATH={bin_dir}:/usr/local/bin:/usr/bin:/bin",
                "LogLevel ERROR",
                "",
            ]
        )
    )
    log = open(root / "sshd.log", "wb")
    proc = subprocess.Popen([sshd, "-D", "-e", "-f", str(config)], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        # Wait until it listens (or has given up): a start-up wait, not a limit on any test.
        give_up = time.monotonic() + 60
        while True:
            if proc.poll() is not None or time.monotonic() > give_up:
                log.flush()
                pytest.skip(f"sshd did not start: {(root / 'sshd.log').read_text().strip()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        yield SSHServer(port=port, user=user, known_hosts=known_hosts, user_key=root / "user_key", state=state,
                        root=root)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


@pytest.fixture(autouse=True)
def no_user_ssh_files(tmp_path_factory, monkeypatch):
    """Keeps the user's own known hosts, keys and agent out of the tests."""
    monkeypatch.setenv("HOME", str(tmp_path_factory.mktemp("user-home")))
    monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
