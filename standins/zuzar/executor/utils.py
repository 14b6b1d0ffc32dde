"""Small helpers of the executor shared by its loader and scheduler."""

from __future__ import annotations

import inspect
from pathlib import Path
from types import ModuleType
from typing import Any

# A loaded workflow: a module, or a configuration step ("cfg:<key>").
WorkflowType = ModuleType | Any


def can_call_without_args(func) -> bool:
    """True for a callable whose every parameter has a default or collects extras."""
    if not callable(func):
        return False
    for param in inspect.signature(func).parameters.values():
        if param.default is inspect.Parameter.empty and param.kind not in (
            inspect.Parameter.VAR_POSITIONAL,
            inspect.Parameter.VAR_KEYWORD,
        ):
            return False
    return True


def workflow_id_of(path: Path, code: Path) -> str:
    """The id of a workflow file: its path below the code folder, else its absolute path."""
    path = Path(path)
    try:
        return str(path.relative_to(code))
    except ValueError:
        return str(path)


def find_unreferenced_workflows(path) -> list[str]:
    """Workflow files below `path` that no other workflow there names in its `depends`."""
    from .load import get_dependents, load_workflow

    root = Path(path).resolve()
    found = []
    for file in sorted(root.rglob("*.py")):
        rel = file.relative_to(root)
        if file.name == "__init__.py" or "templates" in rel.parts or file.name.endswith("template.py"):
            continue
        found.append(str(rel))
    referenced = set()
    for rel in found:
        workflow = load_workflow(rel, root, veryfy_source_code=False)
        if not hasattr(workflow, "calibrate"):
            continue
        for dep in get_dependents(workflow, root, False):
            referenced.add(dep.__workflow_id__)
    return [rel for rel in found if rel not in referenced]


__all__ = ["WorkflowType", "can_call_without_args", "find_unreferenced_workflows", "workflow_id_of"]
