#!/usr/bin/env bash
# Sets everything up, then serves the MCP tools over HTTP on the simulated lab.
# Arguments go to `velmorath mcp` (--host, --port, --path).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The workflow tree (package `utils`) the experiments' circuits name.
export ZUZAR_CODE=${ZUZAR_CODE:-$PWD/standins/workflows}
exec .venv/bin/velmorath mcp "$@"
