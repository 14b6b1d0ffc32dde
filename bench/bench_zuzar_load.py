"""Loading and graphing a workflow tree, and the start-up of the executor front-end.

Prints ratios against baselines measured in the same run:
  (a) `make_graph` over a generated tree of 500 workflows with 2,000 references (each workflow
      loaded, verified against the workflow contract, its dependency items checked) through
      `velmorath.task.zuzar.load` against a plain-Python transcription of the same loader
      (goal: at most 1.0x);
  (b) `import velmorath.task.zuzar` against importing only the outside packages it needs.
Run: .venv/bin/python bench/bench_zuzar_load.py   (the stand-ins importable, as after set-up)
"""
from __future__ import annotations

import _build  # noqa: F401  (VELMORATH_BUILD_DIR: a development build)
import inspect
import os
import pickle
import sys
import tempfile
import time
import warnings
from importlib.util import module_from_spec, spec_from_file_location
from pathlib import Path

from bench_import_and_call import startup  # the same start-up measurement

WORKFLOWS = 500
REFERENCES_EACH = 4  # 500 x 4 = 2,000 references


def make_tree(root: Path) -> None:
    for i in range(WORKFLOWS):
        deps = [f"w{j:03d}.py" for j in range(i + 1, min(i + 1 + REFERENCES_EACH, WORKFLOWS))]
        while len(deps) < REFERENCES_EACH and i < WORKFLOWS - 1:
            deps.append(deps[-1])
        if i >= WORKFLOWS - REFERENCES_EACH:
            deps = deps + ["cfg:Q%d.f" % k for k in range(REFERENCES_EACH - len(deps))]
        (root / f"w{i:03d}.py").write_text(
            f'"""Workflow {i}."""\n__timeout__ = 10\n\n\ndef depends():\n    return {deps!r}\n\n\n'
            "def calibrate():\n    return 1\n\n\ndef analyze(report, history):\n    return report\n\n\n"
            "def check():\n    return 1\n\n\ndef check_analyze(report, history):\n    return report\n")


# -- the plain-Python transcription ------------------------------------------------------------

class PySetConfigWorkflow:
    __timeout__ = None
    __mtime__ = 0
    __source__ = ""

    def __init__(self, key):
        self.key = key
        self.__workflow_id__ = f"cfg:{key}"

    def depends(self):
        return []


def can_call_without_args(func):
    if not callable(func):
        return False
    for p in inspect.signature(func).parameters.values():
        if p.default is inspect.Parameter.empty and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            return False
    return True


def verify_dependence_key(workflow, base_path):
    if isinstance(workflow, str):
        return
    if not isinstance(workflow, tuple) or len(workflow) not in (2, 3):
        raise ValueError(f"Invalid workflow: {workflow}")
    template_path, mapping = workflow[0], workflow[-1]
    if not (Path(base_path) / template_path).exists():
        raise FileNotFoundError(f"File not found: {template_path}")
    if not isinstance(mapping, dict):
        raise ValueError(f"Invalid mapping: {mapping}")
    for key, value in mapping.items():
        if not isinstance(key, str) or not key.isidentifier():
            raise ValueError(f"Invalid key: {key}")
        pickle.dumps(value)


def verify_depends(module, base_path):
    if not hasattr(module, "depends"):
        return
    depends = module.depends
    if callable(depends):
        if not can_call_without_args(depends):
            raise AttributeError(f"Workflow {module.__file__} 'depends' function should not have any parameters")
        items = list(depends())
    elif isinstance(depends, (list, tuple)):
        items = depends
    else:
        raise AttributeError(f"Workflow {module.__file__} 'depends' should be a callable or a list")
    for item in items:
        verify_dependence_key(item, base_path)


def verify_calibrate_method(module):
    if not hasattr(module, "calibrate"):
        raise AttributeError(f"Workflow {module.__file__} does not have 'calibrate' function")
    if not can_call_without_args(module.calibrate):
        raise AttributeError(f"Workflow {module.__file__} 'calibrate' function should not have any parameters")
    if not hasattr(module, "analyze"):
        raise AttributeError(f"Workflow {module.__file__} does not have 'analyze' function")


def verify_check_method(module):
    if not hasattr(module, "check"):
        warnings.warn(f"Workflow {module.__file__} does not have 'check' function")
        return
    if not can_call_without_args(module.check):
        raise AttributeError(f"Workflow {module.__file__} 'check' function should not have any parameters")
    if not hasattr(module, "check_analyze"):
        raise AttributeError(f"Workflow {module.__file__} has 'check' function but no 'check_analyze'")


def load_workflow_from_file(file_name, base_path, package="workflows", veryfy_source_code=True):
    base = Path(base_path)
    rel = Path(file_name)
    full = base / rel
    if not full.exists():
        raise FileNotFoundError(f"File not found: {full}")
    if not full.resolve().is_relative_to(base.resolve()):
        raise ValueError(f"Workflow file {full} lies outside the code folder {base}")
    name = ".".join([package, *rel.parent.parts, rel.stem])
    source = full.read_text(encoding="utf-8")
    spec = spec_from_file_location(name, full)
    module = module_from_spec(spec)
    exec(compile(source, spec.origin, "exec"), module.__dict__)
    module.__mtime__ = os.path.getmtime(full)
    module.__source__ = source
    sys.modules[name] = module
    if hasattr(module, "entries"):
        return module
    if not hasattr(module, "__timeout__"):
        module.__timeout__ = None
    if not hasattr(module, "depends"):
        module.depends = lambda: []
    if veryfy_source_code:
        verify_depends(module, base)
        verify_calibrate_method(module)
        verify_check_method(module)
    return module


def load_workflow(workflow, base_path, package="workflows", mtime=0, inject=None, veryfy_source_code=True):
    if isinstance(workflow, str):
        if workflow.startswith("cfg:"):
            wf = PySetConfigWorkflow(workflow[4:])
            wf.__workflow_id__ = workflow
            return wf
        wf = load_workflow_from_file(workflow, base_path, package, veryfy_source_code)
        wf.__workflow_id__ = str(Path(wf.__file__).relative_to(base_path))
        return wf
    raise TypeError(f"Invalid workflow: {workflow}")


def get_dependents(workflow, code_path, veryfy_source_code):
    depends = getattr(workflow, "depends", None)
    if callable(depends):
        if not can_call_without_args(depends):
            raise AttributeError("needs arguments")
        items = depends()
    elif isinstance(depends, (list, tuple)):
        items = depends
    elif depends is None:
        return []
    else:
        raise AttributeError("should be a callable or a list")
    mtime = workflow.__mtime__
    return [load_workflow(item, code_path, mtime=mtime, veryfy_source_code=veryfy_source_code) for item in items]


def make_graph(workflow, graph, code_path, veryfy_source_code=True):
    key = workflow.__workflow_id__
    if key in graph:
        return graph
    graph[key] = []
    children = get_dependents(workflow, code_path, veryfy_source_code) if hasattr(workflow, "depends") else []
    for child in children:
        graph[key].append(child.__workflow_id__)
        make_graph(child, graph=graph, code_path=code_path, veryfy_source_code=veryfy_source_code)
    if not graph[key]:
        del graph[key]
    return graph


# -- measurement -------------------------------------------------------------------------------

def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    from velmorath.task.zuzar import load

    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        make_tree(root)

        def ours():
            return load.make_graph(load.load_workflow("w000.py", root), {}, root)

        def plain():
            return make_graph(load_workflow("w000.py", root), {}, root)

        t_ours, g_ours = best_of(ours)
        t_plain, g_plain = best_of(plain)
        assert g_ours == g_plain, "the two loaders disagree"
        refs = sum(len(v) for v in g_ours.values())
        print(f"make_graph over {WORKFLOWS} workflows, {refs} references: velmorath {t_ours * 1e3:7.1f} ms  "
              f"python {t_plain * 1e3:7.1f} ms  ratio {t_ours / t_plain:4.2f}x (goal <= 1.0x)")

    deps = ("import click, rich, loguru, zuzar.cli.commands, zuzar.cli.config, zuzar.cli.decorators, zuzar.utils, "
            "zuzar.executor.load, zuzar.executor.registry, zuzar.executor.schedule, zuzar.executor.utils, "
            "zuzar.executor.template, zuzar.executor.storage, click.testing, numpy")
    base = startup(deps)
    ours_t = startup("import velmorath.task.zuzar")
    tools_t = startup("import velmorath.task.zuzar.tools")
    print(f"import velmorath.task.zuzar        {ours_t * 1e3:7.1f} ms  vs its outside imports {base * 1e3:7.1f} ms  "
          f"ratio {ours_t / base:4.2f}x  (+{(ours_t - base) * 1e3:.1f} ms)")
    print(f"import velmorath.task.zuzar.tools  {tools_t * 1e3:7.1f} ms  vs its outside imports {base * 1e3:7.1f} ms  "
          f"ratio {tools_t / base:4.2f}x  (+{(tools_t - base) * 1e3:.1f} ms)")


if __name__ == "__main__":
    main()
