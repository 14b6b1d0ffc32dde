#!/usr/bin/env bash
# Sets up everything on a fresh machine: a virtual environment with the pinned dependencies, the
# stand-ins of the outside systems, and the extension module built and installed.
# Safe to run again: it reuses the environment, and installs the stand-ins and the extension again
# only when their inputs changed since the last successful set-up.
# Each stage says on standard error what it starts; a run that skips a stage says nothing of it.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "set-up: $*" >&2; }

pick_python() {
  for c in python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3.12 python3; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; assert sys.version_info >= (3, 11)' 2>/dev/null; then
      echo "$c"; return
    fi
  done
  echo "no Python 3.11 or newer found" >&2; exit 1
}

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys' 2>/dev/null; then
  base=$(pick_python)
  say "creating the environment .venv ($("$base" -V 2>&1))"
  "$base" -m venv .venv
fi
py=.venv/bin/python
stamp=.venv/.requirements.sha
want=$(sha256sum requirements.txt | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  say "installing the pinned dependencies (requirements.txt)"
  $py -m pip install -q --upgrade pip
  $py -m pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi
# ccache makes rebuilds cheap; optional (the build works without it).
if ! command -v ccache >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  say "installing ccache (it makes rebuilds cheap)"
  (apt-get install -y -qq ccache >/dev/null 2>&1 || true)
fi
# The SSH tests start their own sshd on a loopback port; the server's packages come from the
# distribution.  A policy that forbids starting services is put in place for the installation (and
# only if the machine has none), so installing never starts a system-wide SSH server.
if [ ! -x /usr/sbin/sshd ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  policy=/usr/sbin/policy-rc.d made_policy=
  if [ ! -e "$policy" ]; then printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; made_policy=1; fi
  say "installing openssh-server (for the SSH tests; no SSH service is started)"
  export DEBIAN_FRONTEND=noninteractive
  apt_get() { apt-get -qq -o DPkg::Lock::Timeout=300 "$@" >/dev/null 2>&1; }
  apt_get install -y --no-install-recommends openssh-server \
    || { apt_get update && apt_get install -y --no-install-recommends openssh-server; } \
    || echo "openssh-server could not be installed: the SSH tests will be skipped" >&2
  [ -z "$made_policy" ] || rm -f "$policy"
fi
# The stand-ins' and the extension's installations are skipped while their inputs are what the last
# successful one had: a hash of the files' contents (so a clean clone without git history works the
# same) and of the settings that shape them, kept in the environment, written only after success.
digest() { sha256sum | cut -d' ' -f1; }
contents() {
  find "$@" -type f ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
}
installed() { $py -c "import importlib.util as u, sys; sys.exit(u.find_spec('$1') is None)" 2>/dev/null; }
selftest=${VELMORATH_SELFTEST:-ON}
# The editable installation points at this checkout and lists its top-level packages.
want=$({ pwd; $py -V; cat standins/pyproject.toml; ls -d standins/*/__init__.py; } | digest)
stamp=.venv/.standins.sha
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! installed orbel; then
  rm -f "$stamp"
  say "installing the stand-ins of the outside systems (standins/)"
  $py -m pip install -q --no-deps -e ./standins
  echo "$want" > "$stamp"
fi
want=$({ echo "VELMORATH_SELFTEST=$selftest"; $py -V; contents src CMakeLists.txt pyproject.toml README.md requirements.txt; } | digest)
stamp=.venv/.extension.sha
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ] || ! installed velmorath; then
  rm -f "$stamp"
  if installed velmorath; then
    say "building the extension again (its inputs changed)"
  else
    say "building the extension (the first build takes a few minutes)"
  fi
  VELMORATH_SELFTEST=$selftest $py -m pip install -q --no-deps --no-build-isolation .
  echo "$want" > "$stamp"
fi
