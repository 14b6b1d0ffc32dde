#!/usr/bin/env bash
# Sets everything up, then runs every test.  Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export MPLBACKEND=Agg
exec .venv/bin/python -m pytest -q -rs --timeout=600 "$@"
