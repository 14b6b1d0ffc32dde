"""The executor's workflow loader.

A workflow reference is a file path below the code folder, "cfg:<key>" (one
configuration value as a step of its own), or a template with its mapping as
(template, mapping) or (template, target, mapping).  Every load runs the file
anew as a module "workflows.<dotted path>"; templates are filled by
`inject_mapping` and written to "run/" in place of "templates/" (once per
distinct instantiation).
"""

from __future__ import annotations

import os
import sys
import tempfile
from importlib.util import module_from_spec, spec_from_file_location
from pathlib import Path

from .registry import Registry
from .template import inject_mapping
from .utils import WorkflowType, can_call_without_args, workflow_id_of


class ConfigWorkflow:
    """The step "cfg:<key>": current when the registry answers the value recorded last time."""

    __timeout__ = None
    __mtime__ = 0
    __source__ = ""

    def __init__(self, key: str):
        self.key = key
        self.__workflow_id__ = f"cfg:{key}"

    def depends(self):
        return []

    def check(self):
        return Registry().get(self.key)

    calibrate = check

    def check_analyze(self, report, history):
        recorded = getattr(history, "parameters", {}).get(self.key, object())
        report.state = "OK" if recorded == report.data else "Outdated"
        report.parameters = {self.key: report.data}
        return report

    def analyze(self, report, history):
        report.state = "OK"
        report.parameters = {self.key: report.data}
        return report


def _module_name(package: str, file_name) -> str:
    path = Path(file_name)
    return ".".join([package, *path.parent.parts, path.stem]) if path.parent.parts else f"{package}.{path.stem}"


def load_workflow_from_file(file_name, base_path, package="workflows", veryfy_source_code=True):
    full = Path(base_path) / file_name
    if not full.exists():
        raise FileNotFoundError(f"File not found: {full}")
    rel = Path(workflow_id_of(full, Path(base_path)))
    name = _module_name(package, rel if not rel.is_absolute() else Path(rel.name))
    source = full.read_text(encoding="utf-8")
    spec = spec_from_file_location(name, full)
    module = module_from_spec(spec)
    exec(compile(source, str(full), "exec"), module.__dict__)
    module.__mtime__ = full.stat().st_mtime
    module.__source__ = source
    sys.modules[name] = module
    if not hasattr(module, "entries"):
        if not hasattr(module, "__timeout__"):
            module.__timeout__ = None
        if not hasattr(module, "depends"):
            module.depends = lambda: []
        if veryfy_source_code and not callable(getattr(module, "calibrate", None)):
            raise AttributeError(f"Workflow {module.__file__} does not have 'calibrate' function")
    return module


def _target_path(template_path: Path, hash_str: str) -> Path:
    stem = template_path.stem
    if stem == "template":
        new = f"tmp{hash_str}.py"
    elif stem.endswith("_template"):
        new = stem.replace("_template", f"_tmp{hash_str}") + ".py"
    else:
        new = f"{stem}_tmp{hash_str}.py"
    path = template_path.with_name(new)
    if "templates" in path.parts:
        return Path(*("run" if part == "templates" else part for part in path.parts))
    return Path("run") / path


def _write_atomically(target: Path, text: str) -> None:
    target.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(tmp, target)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def load_workflow_from_template(template_path, mapping, base_path, target_path=None, package="workflows",
                                mtime=0, veryfy_source_code=True):
    base = Path(base_path)
    template = Path(template_path)
    text = (base / template).read_text(encoding="utf-8")
    content, hash_str = inject_mapping(text, mapping, str(template))
    target = Path(target_path) if target_path is not None else _target_path(template, hash_str)
    full = base / target
    if not full.exists() or full.read_text(encoding="utf-8") != content:
        _write_atomically(full, content)
    module = load_workflow_from_file(target, base, package, veryfy_source_code)
    module.__mtime__ = max(mtime, (base / template).stat().st_mtime, module.__mtime__)
    module.__source__ = (text, mapping, str(template))
    return module


def load_workflow(workflow, base_path, package="workflows", mtime=0, inject=None, veryfy_source_code=True):
    base = Path(base_path)
    if isinstance(workflow, tuple):
        if len(workflow) == 2:
            template, mapping = workflow
            target = None
        elif len(workflow) == 3:
            template, target, mapping = workflow
        else:
            raise ValueError(f"Invalid workflow: {workflow}")
        module = load_workflow_from_template(template, inject if inject is not None else mapping, base, target,
                                             package, mtime, veryfy_source_code)
        module.__workflow_id__ = workflow_id_of(Path(module.__file__), base)
        return module
    if isinstance(workflow, str):
        if workflow.startswith("cfg:"):
            return ConfigWorkflow(workflow[4:])
        module = load_workflow_from_file(workflow, base, package, veryfy_source_code)
        module.__workflow_id__ = workflow_id_of(Path(module.__file__), base)
        return module
    raise TypeError(f"Invalid workflow: {workflow}")


def _load_list(workflow, attribute, code_path, veryfy_source_code):
    value = getattr(workflow, attribute, None)
    if callable(value):
        if not can_call_without_args(value):
            raise AttributeError(f'Workflow {workflow.__workflow_id__} "{attribute}" function should not have any parameters')
        value = value()
    elif value is None:
        return []
    elif not isinstance(value, (list, tuple)):
        raise AttributeError(f'Workflow {workflow.__workflow_id__} "{attribute}" should be a callable or a list')
    mtime = getattr(workflow, "__mtime__", 0)
    return [load_workflow(item, code_path, mtime=mtime, veryfy_source_code=veryfy_source_code) for item in value]


def get_dependents(workflow, code_path, veryfy_source_code=True) -> list:
    return _load_list(workflow, "depends", code_path, veryfy_source_code)


def get_entries(workflow, code_path, veryfy_source_code=True) -> list:
    return _load_list(workflow, "entries", code_path, veryfy_source_code)


def make_graph(workflow, graph: dict, code_path, veryfy_source_code=True) -> dict:
    """Each workflow id below `workflow` mapped to the ids it needs (its entries, else its dependencies)."""
    key = workflow.__workflow_id__
    if key in graph:
        return graph
    graph[key] = []
    if hasattr(workflow, "entries"):
        children = get_entries(workflow, code_path, veryfy_source_code)
    else:
        children = get_dependents(workflow, code_path, veryfy_source_code)
    for child in children:
        graph[key].append(child.__workflow_id__)
        make_graph(child, graph, code_path, veryfy_source_code)
    if not graph[key]:
        del graph[key]
    return graph


__all__ = [
    "ConfigWorkflow",
    "WorkflowType",
    "get_dependents",
    "get_entries",
    "load_workflow",
    "load_workflow_from_file",
    "load_workflow_from_template",
    "make_graph",
]
