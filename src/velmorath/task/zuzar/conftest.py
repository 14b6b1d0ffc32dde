"""What the tests of the executor front-end share."""
from __future__ import annotations

import click
import pytest

from velmorath.task.zuzar import base


@pytest.fixture
def command(monkeypatch):
    """The command group the task runs: records its arguments, prints `output`, exits with `code`."""
    state = {"argv": None, "output": "", "code": 0, "raise": None}

    @click.group()
    def cli():
        pass

    @cli.command(context_settings={"ignore_unknown_options": True, "allow_extra_args": True})
    @click.argument("argv", nargs=-1, type=click.UNPROCESSED)
    def run(argv):
        state["argv"] = ["run", *argv]
        click.echo(state["output"], nl=False)
        if state["raise"]:
            raise state["raise"]
        raise SystemExit(state["code"])

    monkeypatch.setattr(base, "cli", cli)
    return state
