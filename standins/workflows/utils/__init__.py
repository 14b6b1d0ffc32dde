"""Workflow tree package `utils`: the modules of `velmorath.task.utils` under shorter names.

`utils.<name>` is the very module object `velmorath.task.utils.<name>`: each alias
module replaces itself in `sys.modules` by its target when it is imported. The
public names of `velmorath.task.utils` itself (`driver_list`, `init_dev_config`,
...) are reachable as attributes of this package, imported on first use.

Below an aliased package (for example `utils.arch`, which is the product's own
package), submodule imports are resolved by a finder of this package: it uses an
alias file of this tree where there is one and otherwise aliases
`utils.<path>` to `velmorath.task.utils.<path>` directly. When an alias is made,
the target's submodules that are already loaded get their `utils.` names at once,
so importing `utils.arch.tavix` never rebinds the attribute `tavix` of the
product's `arch` package (which is the architecture object, not the module).
"""

import importlib
import importlib.abc
import importlib.util
import sys
from importlib.machinery import ModuleSpec
from pathlib import Path

TARGET = "velmorath.task.utils"
_HERE = Path(__file__).resolve().parent
_package = sys.modules[__name__]


def _become(alias: str, target: str):
    """Make `alias` name the module `target` (imported now), with its loaded submodules."""
    module = importlib.import_module(target)
    sys.modules[alias] = module
    prefix = target + "."
    for key, sub in list(sys.modules.items()):
        if key.startswith(prefix):
            sys.modules.setdefault(alias + key[len(target):], sub)
    return module


def _tree_file(parts):
    init = _HERE.joinpath(*parts, "__init__.py")
    if init.is_file():
        return init, True
    module = _HERE.joinpath(*parts[:-1], parts[-1] + ".py")
    if module.is_file():
        return module, False
    return None, False


class _AliasLoader(importlib.abc.Loader):
    def __init__(self, target: str):
        self.target = target

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        _become(module.__name__, self.target)


class _AliasFinder(importlib.abc.MetaPathFinder):
    velmorath_workflow_alias = True

    def find_spec(self, fullname, path=None, target=None):
        prefix = __name__ + "."
        if not fullname.startswith(prefix) or sys.modules.get(__name__) is not _package:
            return None
        parts = fullname[len(prefix):].split(".")
        file, is_package = _tree_file(parts)
        if file is not None:
            locations = [str(file.parent)] if is_package else None
            return importlib.util.spec_from_file_location(fullname, file, submodule_search_locations=locations)
        goal = TARGET + "." + ".".join(parts)
        try:
            found = importlib.util.find_spec(goal)
        except (ImportError, ValueError):
            found = None
        if found is None:
            return None
        return ModuleSpec(fullname, _AliasLoader(goal), is_package=found.submodule_search_locations is not None)


def _install_finder():
    sys.meta_path[:] = [f for f in sys.meta_path if not getattr(f, "velmorath_workflow_alias", False)]
    sys.meta_path.insert(0, _AliasFinder())


_install_finder()


def __getattr__(name):
    # names of this tree are submodules: let the import system load them
    if name.startswith("_") or _tree_file([name])[0] is not None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        product = importlib.import_module(TARGET)
    except ImportError as exc:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r} ({TARGET} cannot be imported: {exc})") from exc
    try:
        return getattr(product, name)
    except AttributeError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
