"""Imported first by the benchmarks: `VELMORATH_BUILD_DIR=build/<dir>` measures a development build
(scripts/dev-build.sh) instead of the installed extension, in the benchmark and in the processes it
starts."""
import os
import sys

_build = os.environ.get("VELMORATH_BUILD_DIR")
if _build:
    _path = os.path.abspath(_build)
    if _path not in sys.path:
        sys.path.insert(0, _path)
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [_path, os.environ.get("PYTHONPATH")]))
