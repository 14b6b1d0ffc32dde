#!/usr/bin/env bash
# Sets up everything on a fresh machine: a virtual environment with the pinned dependencies, the
# stand-ins of the outside systems, and the extension module built and installed.
# Safe to run again: it reuses the environment and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

pick_python() {
  for c in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info >= (3, 11)' 2>/dev/null; then
      echo "$c"; return
    fi
  done
  echo "no Python 3.11 or newer found" >&2; exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys' 2>/dev/null; then
  "$(pick_python)" -m venv .venv
fi
py=.venv/bin/python
stamp=.venv/.requirements.sha
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  $py -m pip install -q --upgrade pip
  $py -m pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi
# ccache makes rebuilds cheap; optional (the build works without it).
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  (apt-get install -y -qq ccache >/dev/null 2>&1 || true)
fi
# The SSH tests start their own sshd on a loopback port; the server's packages come from the
# distribution.  A policy that forbids starting services is put in place for the installation (and
# only if the machine has none), so installing never starts a system-wide SSH server.
if [ ! -x /usr/sbin/sshd ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d made_policy=
  if [ ! -e "$policy" ]; then printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; made_policy=1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt_get() { apt-get -qq -o DPkg::Lock::Timeout=300 "$@" >/dev/null 2>&1; }
  apt_get install -y --no-install-recommends openssh-server \
    || { apt_get update && apt_get install -y --no-install-recommends openssh-server; } \
    || echo "openssh-server could not be installed: the SSH tests will be skipped" >&2
  [ -z "$made_policy" ] || rm -f "$policy"
fi
$py -m pip install -q --no-deps -e ./standins
VELMORATH_SELFTEST=${VELMORATH_SELFTEST:-ON} $py -m pip install -q --no-deps --no-build-isolation .
