#!/usr/bin/env bash
# Sets up everything on a fresh machine: a virtual environment with the pinned dependencies, the
# stand-ins of the outside systems, and the extension module built and installed.
# Safe to run again: it reuses the environment, and installs the stand-ins and the extension again
# only when their inputs changed since the last successful set-up.
# Each stage says on standard error what it starts; a run that skips a stage says nothing of it.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "set-up: $*" >&2; }

# Debian's and Ubuntu's packages, installed quietly; only when run as root on such a machine.
export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -qq -o DPkg::Lock::Timeout=300 "$@" >/dev/null 2>&1; }
can_apt() { [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; }
apt_install() { apt_get install -y --no-install-recommends "$@" || { apt_get update && apt_get install -y --no-install-recommends "$@"; }; }

# The pinned dependencies have releases for Python 3.11 to 3.13 (requirements.txt names the
# release per Python where they differ).
serves_pins() { case "$1" in 3.11|3.12|3.13) return 0 ;; *) return 1 ;; esac; }
# The version ("3.12") of the Python a command runs, or nothing when it does not run: a pyenv
# shim for a version that is installed but not selected exits 127.
version_of() {
  local said
  said=$("$1" -V 2>&1) || return 0
  sed -n 's/^Python \(3\.[0-9][0-9]*\)\..*/\1/p' <<<"$said"
}

# Prefers 3.12, then any Python that serves the pins, trying each name in every directory of PATH
# (a shim that refuses does not hide a Python further on) and then the versions pyenv installed.
pick_python() {
  local root=${PYENV_ROOT:-$HOME/.pyenv} name dir c want i
  local -a found=() versions=() dirs=()
  IFS=: read -ra dirs <<<"$PATH"
  for name in python3.12 python3.13 python3.11 python3; do
    for dir in "${dirs[@]}"; do [ -x "${dir:-.}/$name" ] && found+=("${dir:-.}/$name"); done
  done
  for c in "$root"/versions/*/bin/python3.12 "$root"/versions/*/bin/python3.13 "$root"/versions/*/bin/python3.11; do
    [ -x "$c" ] && found+=("$c")
  done
  for c in "${found[@]}"; do versions+=("$(version_of "$c")"); done
  for want in 3.12 any; do
    for i in "${!found[@]}"; do
      if [ "${versions[$i]}" = "$want" ] || { [ "$want" = any ] && serves_pins "${versions[$i]}"; }; then
        echo "${found[$i]}"; return
      fi
    done
  done
  echo "set-up: no Python 3.11, 3.12 or 3.13 found (on PATH or in $root/versions)" >&2
  return 1
}

# Debian's Python makes environments only with its package python3.X-venv (which holds ensurepip).
make_venv() {
  local base=$1 v
  v=$(version_of "$base")
  if ! "$base" -c 'import ensurepip' 2>/dev/null && can_apt && [ "$(readlink -f "$base")" = "/usr/bin/python$v" ]; then
    say "installing python$v-venv (Debian's Python $v makes environments only with it)"
    apt_install "python$v-venv" || true
  fi
  if ! "$base" -c 'import ensurepip' 2>/dev/null; then
    echo "set-up: Python $v ($base) cannot create the environment: it lacks ensurepip." \
      "On Debian or Ubuntu install python$v-venv (apt-get install python$v-venv) and run this again." >&2
    return 1
  fi
  "$base" -m venv .venv || { rm -rf .venv; echo "set-up: $base -m venv .venv failed" >&2; return 1; }
}

# The environment is kept while its Python runs, serves the pins and is the version it was made
# with (pyvenv.cfg): one made from `python3` follows that name when the system's Python changes,
# and then sees none of the pins installed for the old one.  Until the pins are in, it must also
# have pip: a creation that failed for want of ensurepip leaves an environment without it.
remake=
if [ -e .venv ] || [ -L .venv ]; then
  have=$(version_of .venv/bin/python)
  made=$(sed -n 's/^version\(_info\)\{0,1\} *= *\(3\.[0-9][0-9]*\)\..*/\2/p' .venv/pyvenv.cfg 2>/dev/null || true)
  made=${made%%$'\n'*}
  if [ -z "$have" ]; then
    remake="its Python does not run"
  elif ! serves_pins "$have"; then
    remake="its Python $have cannot install the pinned dependencies (3.11 to 3.13 can)"
  elif [ -n "$made" ] && [ "$made" != "$have" ]; then
    remake="it was made with Python $made and now runs $have"
  elif [ ! -e .venv/.requirements.sha ] && ! .venv/bin/python -c 'import pip' 2>/dev/null; then
    remake="it has no pip"
  fi
fi
if [ -n "$remake" ] || ! [ -e .venv ]; then
  base=$(pick_python)
  if [ -n "$remake" ]; then
    say "creating the environment .venv again with $("$base" -V 2>&1) ($base): $remake"
    rm -rf .venv
  else
    say "creating the environment .venv ($("$base" -V 2>&1), $base)"
  fi
  make_venv "$base"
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
if ! command -v ccache >/dev/null 2>&1 && can_apt; then
  say "installing ccache (it makes rebuilds cheap)"
  (apt-get install -y -qq ccache >/dev/null 2>&1 || true)
fi
# The SSH tests start their own sshd on a loopback port; the server's packages come from the
# distribution.  A policy that forbids starting services is put in place for the installation (and
# only if the machine has none), so installing never starts a system-wide SSH server.
if [ ! -x /usr/sbin/sshd ] && can_apt; then
  policy=/usr/sbin/policy-rc.d made_policy=
  if [ ! -e "$policy" ]; then printf '#!/bin/sh\nexit 101\n' > "$policy"; chmod 755 "$policy"; made_policy=1; fi
  say "installing openssh-server (for the SSH tests; no SSH service is started)"
  apt_install openssh-server \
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
