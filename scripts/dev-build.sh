#!/usr/bin/env bash
# Incremental development build: configures once, then rebuilds only what changed.
# Usage: scripts/dev-build.sh [build-dir]   (default build/dev)
# Then run tests against it: VELMORATH_BUILD_DIR=<build-dir> .venv/bin/python -m pytest ...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build/dev}
py="$here/.venv/bin/python"
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORATH_SELFTEST=ON \
    -DPython_EXECUTABLE="$py" -Dpybind11_DIR="$("$py" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$dir" -- -j"${VELMORATH_JOBS:-$(nproc)}"
