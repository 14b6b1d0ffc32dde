"""The executor's command line: `zuzar run WORKFLOW [key=value ...]`."""

from __future__ import annotations

import ast
import os
import re
from pathlib import Path

import click

from ..executor.load import load_workflow
from ..executor.registry import use_config_api
from ..executor.schedule import CalibrationFailedError, maintain
from ..executor.schedule import run as run_workflow
from .decorators import async_command, log_options

_PARAM = re.compile(r"^([A-Za-z_]\w*)=(.*)$", re.S)


def parse_params(params) -> dict:
    """key=value texts as a mapping; values read as literals, a comma list as a tuple, else text."""
    mapping = {}
    for text in params:
        match = _PARAM.match(text)
        if not match:
            raise click.BadParameter(f"{text!r} is not key=value")
        key, value = match.groups()
        try:
            mapping[key] = ast.literal_eval(value)
        except (ValueError, SyntaxError):
            if "," in value:
                items = []
                for item in value.split(","):
                    try:
                        items.append(ast.literal_eval(item))
                    except (ValueError, SyntaxError):
                        items.append(item)
                if len(items) > 1 and items[-1] == "":
                    items.pop()
                mapping[key] = tuple(items)
            else:
                mapping[key] = value
    return mapping


@click.group()
def cli():
    """The workflow executor."""


@cli.command(context_settings={"ignore_unknown_options": True})
@click.argument("workflow")
@click.argument("params", nargs=-1)
@click.option("--code", default=None, help="Path containing the workflow code (default: current directory)")
@click.option("--data", default=None, help="Path for storing logs and data (default: ./logs)")
@click.option("--api", default=None, help="Module name of the API for configuration handling")
@click.option("-p", "--plot", is_flag=True, default=False, help="Generate plots after workflow execution")
@click.option("--no-dependents", is_flag=True, default=False, help="Do not execute dependent tasks")
@click.option("--retry", default=1, type=int, help="Number of retry attempts for failed calibrations")
@click.option("--freeze", is_flag=True, default=False, help="Freeze the workflow after execution")
@click.option("--fail-fast", is_flag=True, default=False, help="Stop execution on first failure")
@click.option("--veryfy-source-code/--no-veryfy-source-code", default=True, help="Verify source code")
@log_options
@async_command
async def run(workflow, params, code, data, api, plot, no_dependents, retry, freeze, fail_fast,
              veryfy_source_code, debug, quiet):
    """Run WORKFLOW, filling a template with the key=value PARAMS."""
    if api:
        use_config_api(api)
    code = Path(os.path.expanduser(code)) if code else Path.cwd()
    data = Path(os.path.expanduser(data)) if data else code / "logs"
    mapping = parse_params(params)
    target = (workflow, mapping) if mapping else workflow
    wf = load_workflow(target, code, veryfy_source_code=veryfy_source_code)
    for attempt in range(max(retry, 1)):
        try:
            if no_dependents:
                await run_workflow(wf, code, data, plot=plot, freeze=freeze)
            else:
                await maintain(wf, code, data, run=True, plot=plot, freeze=freeze, fail_fast=fail_fast,
                               veryfy_source_code=veryfy_source_code)
            return
        except CalibrationFailedError:
            if attempt == max(retry, 1) - 1:
                raise
            click.echo(f"Calibration failed, retrying ({attempt + 1}/{retry})")


__all__ = ["cli", "parse_params"]
