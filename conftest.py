"""Test set-up shared by the whole tree.

Tests run against the installed package by default.  During development point
VELMORATH_BUILD_DIR at a build folder (scripts/dev-build.sh) to test that build instead.
"""
import os
import sys

_build = os.environ.get("VELMORATH_BUILD_DIR")
if _build:
    _build = os.path.abspath(_build)  # resolved once: tests may change the working directory
    sys.path.insert(0, _build)

import pytest


@pytest.fixture
def subprocess_env():
    """Environment for a child Python that must import the same build as this test run."""
    env = dict(os.environ)
    if _build:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [_build, env.get("PYTHONPATH")]))
    return env
