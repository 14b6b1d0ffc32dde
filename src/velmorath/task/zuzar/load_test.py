"""The front-end's workflow loader: the workflow-module contract and its messages, dependency items,
the configuration pseudo-workflow, the loaders of files, source text and templates, references,
the dependency graph and the search for unreferenced workflows."""
from __future__ import annotations

import functools
import inspect
import os
import pickle
import subprocess
import sys
import types
import warnings
from pathlib import Path

import numpy as np
import pytest

from velmorath.task.zuzar import load

# Workflows of these tests mostly have no `check`: the notice about it is expected.
pytestmark = pytest.mark.filterwarnings("ignore:Workflow .* does not have 'check' function")

CALIBRATE = "def calibrate():\n    return 1\n\ndef analyze(report, history):\n    return report\n"


def module(**attrs):
    mod = types.ModuleType("wf")
    mod.__file__ = "/code/wf.py"
    for key, value in attrs.items():
        setattr(mod, key, value)
    return mod


def write(root: Path, rel: str, text: str) -> Path:
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


@pytest.fixture
def clean_modules():
    before = set(sys.modules)
    yield
    for name in set(sys.modules) - before:
        if name.startswith("workflows."):
            del sys.modules[name]


# -- the contract ----------------------------------------------------------------------------


def f_none(): ...
def f_defaults(a=None, b=1): ...
def f_var(*args, **kwargs): ...
def f_pos_only(a, /): ...
def f_pos(a): ...
def f_kw_only(*, a): ...


def f_kw_default(*, a=1): ...
def f_kw_mixed(*, a=1, b): ...


class Bound:
    def method(self): ...
    def needs(self, x): ...
    def star(*args): ...
    def defaulted(self=None, x=1): ...


def wrapped_needing_args():
    @functools.wraps(f_pos)
    def wrapper(): ...
    return wrapper


def with_signature():
    def f(): ...
    f.__signature__ = inspect.signature(f_pos)
    return f


def kw_defaults_of_other_names():
    def f(*, a): ...
    f.__kwdefaults__ = {"b": 1}
    return f


@pytest.mark.parametrize("func, expected", [
    (f_none, True), (f_defaults, True), (f_var, True), (Bound().method, True),
    (f_pos_only, False), (f_pos, False), (f_kw_only, False), (3, False), (None, False),
    (f_kw_default, True), (f_kw_mixed, False), (Bound().needs, False), (Bound().star, True),
    (Bound().defaulted, True), (Bound.method, False), (wrapped_needing_args(), False), (with_signature(), False),
    (functools.partial(f_pos, 1), True), (print, True), (len, False), (Bound, True),
    (kw_defaults_of_other_names(), False),
])
def test_can_call_without_args(func, expected):
    assert load.can_call_without_args(func) is expected


def test_can_call_without_args_passes_introspection_errors_on():
    class Opaque:
        __signature__ = 5

        def __call__(self): ...

    with pytest.raises(TypeError):
        load.can_call_without_args(Opaque())


SUFFIX_CASES = [
    # verify function, module attributes, message suffix
    ("verify_calibrate_method", {}, " does not have 'calibrate' function"),
    ("verify_calibrate_method", {"calibrate": 3}, " 'calibrate' function should not have any parameters"),
    ("verify_calibrate_method", {"calibrate": f_pos}, " 'calibrate' function should not have any parameters"),
    ("verify_calibrate_method", {"calibrate": f_none}, " does not have 'analyze' function"),
    ("verify_check_method", {"check": f_pos}, " 'check' function should not have any parameters"),
    ("verify_check_method", {"check": f_none}, " has 'check' function but does not have 'check_analyze' function"),
    ("verify_depends", {"depends": f_pos}, " 'depends' function should not have any parameters"),
    ("verify_entries", {"entries": f_pos}, " 'entries' function should not have any parameters"),
    ("verify_entries", {"entries": "a.py"}, " 'entries' should be a callable or a list"),
] + [("verify_depends", {"depends": bad}, " 'depends' should be a callable or a list")
     for bad in (None, {}, set(), "a.py")]


@pytest.mark.parametrize("fn, attrs, suffix", SUFFIX_CASES)
def test_contract_messages(fn, attrs, suffix, tmp_path):
    args = (module(**attrs),) if fn.endswith("method") else (module(**attrs), tmp_path)
    with pytest.raises(AttributeError) as info:
        getattr(load, fn)(*args)
    assert str(info.value) == "Workflow /code/wf.py" + suffix


def test_contract_passes_and_warns(tmp_path):
    ok = module(calibrate=f_none, analyze=f_pos)
    assert load.verify_calibrate_method(ok) is None
    with pytest.warns(UserWarning) as caught:
        assert load.verify_check_method(module(check_analyze=1)) is None
    assert [str(w.message) for w in caught] == [
        "Workflow /code/wf.py does not have 'check' function, it will be set to 'calibrate' function"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        load.verify_check_method(module(check=f_none, check_analyze=1))

    calls = []

    def gen():
        calls.append(1)
        yield "a.py"
        yield "cfg:x"

    load.verify_depends(module(depends=gen), tmp_path)
    assert calls == [1]
    load.verify_depends(module(depends=lambda: []), tmp_path)
    load.verify_depends(module(), tmp_path)

    def boom():
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        load.verify_depends(module(depends=boom), tmp_path)


def test_is_workflow_and_is_template():
    assert load.is_workflow(module(calibrate=f_none, analyze=1))
    assert not load.is_workflow(module(entries=["a.py"]))
    assert not load.is_workflow(module(calibrate=f_pos, analyze=1))
    table = {
        "templates/ramsey_template.py": True, "x/template.py": True, "a/b_template.py": True,
        "templates/a.py": True, "xtemplate.py": False, "Templates/a.py": False, "run/a.py": False,
        "/lab/templates/tree/a.py": True,
    }
    assert {p: load.is_template(p) for p in table} == table
    assert load.is_template(Path("templates") / "a.py")


# -- dependency items ------------------------------------------------------------------------


def unpicklable():
    def inner(): ...
    return inner


@pytest.mark.parametrize("item, error, message", [
    (["t.py", {}], ValueError, "Invalid workflow: ['t.py', {}]"),
    (("t.py",), ValueError, "Invalid workflow: ('t.py',)"),
    (("t.py", "a", "b", {}), ValueError, "Invalid workflow: ('t.py', 'a', 'b', {})"),
    (("t.py", None), ValueError, "Invalid workflow: ('t.py', None)"),
    (("t.py", 3), ValueError, "Invalid workflow: ('t.py', 3)"),
    (("missing.py", {}), FileNotFoundError, "File not found: missing.py"),
    (("t.py", "x"), ValueError, "Invalid mapping: x"),
    (("missing.py", "x"), FileNotFoundError, "File not found: missing.py"),
    (("t.py", "", {}), ValueError, "Invalid target_path: "),
    (("t.py", "out.PY", {}), ValueError, "Invalid target_path: out.PY. Only .py file is supported"),
    (("t.py", "out", {}), ValueError, "Invalid target_path: out. Only .py file is supported"),
    (("t.py", 5, {}), ValueError, "Invalid target_path: 5"),
    (("missing.py", 5, {}), FileNotFoundError, "File not found: missing.py"),
    (("t.py", "out.py", []), ValueError, "Invalid mapping: []"),
    (("t.py", {1: 2}), ValueError, "Invalid key: 1, should be str type and valid identifier"),
    (("t.py", {"1a": 2}), ValueError, "Invalid key: 1a, should be identifier"),
    (("t.py", {"a b": 2, 3: 4}), ValueError, "Invalid key: a b, should be identifier"),
    (("t.py", {"a.b": 2}), ValueError, "Invalid key: a.b, should be identifier"),
])
def test_dependency_items_refused(tmp_path, item, error, message):
    (tmp_path / "t.py").write_text("")
    with pytest.raises(error) as info:
        load.verify_dependence_key(item, tmp_path)
    assert type(info.value) is error and str(info.value) == message


def test_dependency_items_accepted_and_unpicklable_values(tmp_path):
    (tmp_path / "t.py").write_text("")
    (tmp_path / "folder").mkdir()
    for item in ["", "nowhere.py", "cfg:anything", ("t.py", {}), ("folder", {"x": 1}),
                 ("t.py", Path("no/such.py"), {})]:
        assert load.verify_dependence_key(item, tmp_path) is None
    # an absolute template path whatever the base; reserved words and non-ASCII letters are names
    assert load.verify_dependence_key((str(tmp_path / "t.py"), {"class": [1, 2], "Ωmega": "ok"}), "/elsewhere") is None
    with pytest.raises(ValueError) as info:
        load.verify_dependence_key(("t.py", {"f": unpicklable()}), tmp_path)
    assert str(info.value).startswith("Invalid value: f: <function") and str(info.value).endswith(", should be pickleable")
    assert isinstance(info.value.__cause__, (pickle.PicklingError, AttributeError, TypeError))
    with pytest.raises(TypeError):
        load.verify_dependence_key((3, {}), tmp_path)


class ClearsItsMapping:
    """A value whose pickling empties the mapping that holds it, and then fails."""

    def __init__(self, mapping):
        self.mapping = mapping

    def __reduce__(self):
        self.mapping.clear()
        raise TypeError("cannot pickle this")


def test_a_value_that_empties_its_mapping_while_pickled(tmp_path):
    (tmp_path / "t.py").write_text("")
    for _ in range(20):
        mapping = {}
        mapping["v"] = [ClearsItsMapping(mapping)] + [object() for _ in range(50)]
        with pytest.raises(ValueError) as info:
            load.verify_dependence_key(("t.py", mapping), tmp_path)
        assert str(info.value).startswith("Invalid value: v: [<") and "ClearsItsMapping object" in str(info.value)
        assert isinstance(info.value.__cause__, TypeError)


# -- the configuration pseudo-workflow --------------------------------------------------------


@pytest.fixture
def registry():
    from zuzar.executor import registry as reg

    saved = dict(reg._store)
    reg._store.clear()
    yield reg
    reg._store.clear()
    reg._store.update(saved)


def report(**attrs):
    from zuzar.executor.storage import Report

    return Report(**attrs)


def test_set_config_workflow_identity_and_state(registry):
    a, b = load.SetConfigWorkflow("Q0.f"), load.SetConfigWorkflow("Q0.f")
    assert a.__workflow_id__ == "cfg:Q0.f" and load.SetConfigWorkflow(3).__workflow_id__ == "cfg:3"
    assert hash(a) == hash(b) == hash("cfg:Q0.f") and a != b and len({a, b}) == 2
    first = a.depends()
    first.append(1)
    assert a.depends() == [] and (a.__timeout__, a.__mtime__, a.__source__) == (None, 0, "")

    registry.update_config({"Q0.f": 5.0})
    assert a.check_state(report(parameters={"Q0.f": 5})) is True
    assert a.check_state(report(parameters={"Q0.f": 6})) is False
    assert a.check_state(None) is False
    assert load.SetConfigWorkflow("Q9.x").check_state(report(parameters={"Q9.x": 1})) is False

    done = a.check_analyze(report(parameters={"keep": 1}, data="new"), report(parameters={"Q0.f": 5.0}, data="old"))
    assert (done.state, done.parameters) == ("OK", {"Q0.f": "old"})
    stale = a.check_analyze(report(parameters={"keep": 1}), None)
    assert (stale.state, stale.parameters) == ("Outdated", {"keep": 1})
    analyzed = a.analyze(report(data=7), None)
    assert (analyzed.state, analyzed.parameters) == ("OK", {"Q0.f": 7})
    assert a.calibrate() == 5.0 == a.check()


def test_set_config_workflow_calls_its_own_methods_through_the_object(registry):
    registry.update_config({"Q0.f": 5.0})

    class Fixed(load.SetConfigWorkflow):
        def calibrate(self):
            return "from the subclass"

        @staticmethod
        def _equal(a, b):
            return True

    fixed = Fixed("Q0.f")
    assert fixed.check() == "from the subclass"
    assert fixed.check_state(report(parameters={"Q0.f": "anything"})) is True

    patched = load.SetConfigWorkflow("Q0.f")
    patched.calibrate = lambda: "patched"
    patched.check_state = lambda history: False
    assert patched.check() == "patched"
    kept = patched.check_analyze(report(parameters={"keep": 1}), report(parameters={"Q0.f": 5.0}, data=5.0))
    assert (kept.state, kept.parameters) == ("Outdated", {"keep": 1})


class FailingEquality(np.ndarray):
    def __eq__(self, other):
        raise KeyError("element-wise comparison failed")


@pytest.mark.parametrize("x, y, expected", [
    (1, 1.0, True), ("a", "b", False),
    (np.array([1, 2]), np.array([1, 2]), True), (np.array([1, 2]), np.array([[1, 2]]), False),
    (np.array([1, 2]), [1, 2], False),
])
def test_equal(x, y, expected):
    assert bool(load.SetConfigWorkflow._equal(x, y)) is expected
    arr = np.array([1, 2])
    assert load.SetConfigWorkflow._equal(arr, arr) is True


def test_equal_passes_on_an_error_of_the_array_comparison():
    a, b = np.zeros(3).view(FailingEquality), np.zeros(3).view(FailingEquality)
    with pytest.raises(KeyError, match="element-wise comparison failed"):
        load.SetConfigWorkflow._equal(a, b)


@pytest.mark.parametrize("typed, expected", [
    ("  [1, 2]\t", [1, 2]), ("3.5", 3.5), ("M0", "M0"), ("", ""), ("__import__('os').getcwd()",
                                                                  "__import__('os').getcwd()"),
])
def test_calibrate_asks_the_operator_for_a_literal(registry, monkeypatch, capsys, typed, expected):
    monkeypatch.setattr("sys.stdin", __import__("io").StringIO(typed + "\n"))
    assert load.SetConfigWorkflow("Q3.missing").calibrate() == expected
    assert capsys.readouterr().out == '"Q3.missing": '


# -- loaders ---------------------------------------------------------------------------------


def test_load_file_names_stamps_defaults_and_checks(tmp_path, clean_modules):
    write(tmp_path, "templates/S21_template.py", CALIBRATE)
    mod = load.load_workflow_from_file("templates/S21_template.py", tmp_path)
    assert sys.modules["workflows.templates.S21_template"] is mod
    assert mod.__file__ == str(tmp_path / "templates/S21_template.py")
    assert mod.__source__ == CALIBRATE and mod.__mtime__ == os.path.getmtime(mod.__file__)
    assert mod.__timeout__ is None and mod.depends() == [] and mod.depends() is not mod.depends()
    again = load.load_workflow_from_file("templates/S21_template.py", tmp_path)
    assert again is not mod and sys.modules["workflows.templates.S21_template"] is again

    write(tmp_path, "entry.py", "entries = ['a.py']\n")
    entry = load.load_workflow_from_file("entry.py", tmp_path)
    assert not hasattr(entry, "depends") and not hasattr(entry, "__timeout__")

    write(tmp_path, "plain.py", "x = 1\n")
    with pytest.raises(AttributeError, match="does not have 'calibrate' function"):
        load.load_workflow_from_file("plain.py", tmp_path)
    assert "workflows.plain" in sys.modules
    assert load.load_workflow_from_file("plain.py", tmp_path, veryfy_source_code=False).x == 1
    with pytest.raises(FileNotFoundError, match="File not found: " + str(tmp_path / "none.py")):
        load.load_workflow_from_file("none.py", tmp_path)


def test_the_recorded_source_is_the_text_that_ran(tmp_path, clean_modules):
    # a file that rewrites itself while it runs: what is recorded is what ran, read once as UTF-8
    text = ("# -*- coding: latin-1 -*-\nNAME = 'Ω'\nopen(__file__, 'w').write('changed = 1\\n')\n"
            + CALIBRATE)
    (tmp_path / "self.py").write_text(text, encoding="utf-8")
    mod = load.load_workflow_from_file("self.py", tmp_path)
    assert mod.__source__ == text and mod.NAME == "Ω" and not hasattr(mod, "changed")


def test_load_file_refuses_paths_outside_the_code_folder(tmp_path, clean_modules):
    code = tmp_path / "code"
    code.mkdir()
    marker = tmp_path / "ran"
    write(tmp_path, "outside.py", f"open({str(marker)!r}, 'w').close()\n" + CALIBRATE)
    for name in ("../outside.py", str(tmp_path / "outside.py")):
        with pytest.raises(ValueError, match="outside the code folder"):
            load.load_workflow_from_file(name, code)
    (code / "link.py").symlink_to(tmp_path / "outside.py")
    with pytest.raises(ValueError, match="outside the code folder"):
        load.load_workflow_from_file("link.py", code)
    assert not marker.exists()


def test_load_from_source_code(tmp_path, clean_modules):
    mod = load.load_workflow_from_source_code("a/b.py", "entries = ['x.py']\n")
    assert sys.modules["workflows.a.b"] is mod
    assert (mod.__source__, mod.__mtime__, mod.__workflow_id__, mod.__timeout__, mod.depends()) == (
        "entries = ['x.py']\n", 0, "a/b.py", None, [])
    assert mod.__file__.endswith(".py") and os.path.exists(mod.__file__)


# -- templates -------------------------------------------------------------------------------


@pytest.mark.parametrize("template, target", [
    ("templates/template.py", "run/tmpH.py"), ("templates/S21_template.py", "run/S21_tmpH.py"),
    ("exp/rabi.py", "run/exp/rabi_tmpH.py"), ("lab/templates/x/templates/a_template.py", "lab/run/x/run/a_tmpH.py"),
    ("templates/a_template_b_template.py", "run/a_tmpH.py_b_tmpH.py"),
])
def test_target_paths(template, target):
    assert load._generate_target_file_path(template, "H", "text", "/code") == Path(target)


TEMPLATE = 'from zuzar import VAR\nqubits = VAR("qubits")\nstage = VAR("stage", 1)\n' + CALIBRATE


def test_template_written_once_kept_when_edited(tmp_path, clean_modules):
    from loguru import logger

    write(tmp_path, "templates/S21_template.py", TEMPLATE)
    mod = load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q0"]}, tmp_path)
    [target] = (tmp_path / "run").glob("S21_tmp*.py")
    assert mod.__name__ == "workflows.run." + target.stem and mod.qubits == ["Q0"] and mod.stage == 1
    assert mod.__source__ == (TEMPLATE, {"qubits": ["Q0"]}, "templates/S21_template.py")
    assert [p.name for p in target.parent.iterdir()] == [target.name]  # no temporary file left

    stamp = target.stat().st_mtime_ns
    load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q0"]}, tmp_path)
    assert target.stat().st_mtime_ns == stamp

    target.write_text(target.read_text() + "edited = True\n")
    lines = []
    sink = logger.add(lambda m: lines.append(m.record["message"]), level="WARNING")
    try:
        edited = load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q0"]}, tmp_path)
    finally:
        logger.remove(sink)
    assert edited.edited is True and isinstance(edited.__source__, str)
    assert lines == [f"`{target}` already exists and is different from the new one generated from template "
                     "`templates/S21_template.py`"]

    # an explicit target is used as given; a later caller time rewrites it when it differs
    custom = load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q1"]}, tmp_path,
                                              "custom/x.py")
    assert custom.__name__ == "workflows.custom.x"
    (tmp_path / "custom/x.py").write_text("stale")
    os.utime(tmp_path / "custom/x.py", (1, 1))
    again = load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q1"]}, tmp_path,
                                             "custom/x.py", mtime=2e9)
    assert again.qubits == ["Q1"] and again.__mtime__ == 2e9
    with pytest.raises(ValueError, match="outside the code folder"):
        load.load_workflow_from_template("templates/S21_template.py", {"qubits": ["Q1"]}, tmp_path, "../x.py")


@pytest.mark.parametrize("item", [
    ("../outside/a_template.py", {"qubits": 1}),
    ("{outside}/a_template.py", "custom/a.py", {"qubits": 1}),
    ("templates/link_template.py", {"qubits": 1}),
    ("{secret}", "stolen.py", {}),
])
def test_templates_outside_the_code_folder_are_refused(tmp_path, clean_modules, item):
    code = tmp_path / "code"
    (code / "templates").mkdir(parents=True)
    marker = tmp_path / "ran"
    write(tmp_path, "outside/a_template.py", TEMPLATE + f"open({str(marker)!r}, 'w').close()\n")
    (code / "templates" / "link_template.py").symlink_to(tmp_path / "outside" / "a_template.py")
    secret = write(tmp_path, "secret.txt", "password = 'hunter2'\n")
    item = (item[0].format(outside=tmp_path / "outside", secret=secret),) + item[1:]
    with pytest.raises(ValueError, match="lies outside the code folder"):
        load.load_workflow(item, code)
    assert not marker.exists()
    assert sorted(p.relative_to(code).as_posix() for p in code.rglob("*")) == [
        "templates", "templates/link_template.py"]


def test_a_template_given_by_an_absolute_path_inside_the_code_folder_runs(tmp_path, clean_modules):
    write(tmp_path, "templates/S21_template.py", TEMPLATE)
    mod = load.load_workflow((str(tmp_path / "templates/S21_template.py"), "custom/x.py", {"qubits": ["Q2"]}),
                             tmp_path)
    assert mod.qubits == ["Q2"] and mod.__workflow_id__ == os.path.join("custom", "x.py")


# -- references and the graph ----------------------------------------------------------------


def dep_file(*deps):
    return f"def depends():\n    return {list(deps)!r}\n" + CALIBRATE


def test_references(tmp_path, clean_modules):
    write(tmp_path, "templates/a.py", CALIBRATE)
    write(tmp_path, "templates/S21_template.py", TEMPLATE)
    cfg = load.load_workflow("cfg:Q0.f", tmp_path)
    assert isinstance(cfg, load.SetConfigWorkflow) and cfg.key == "Q0.f" and cfg.__workflow_id__ == "cfg:Q0.f"
    assert load.load_workflow("templates/a.py", tmp_path).__workflow_id__ == os.path.join("templates", "a.py")
    inst = load.load_workflow(("templates/S21_template.py", {"qubits": ["Q0"]}), tmp_path, inject={"qubits": ["Q5"]})
    assert inst.__workflow_id__.startswith("run/S21_tmp") and inst.qubits == ["Q5"]
    with pytest.raises(TypeError, match=r"Invalid workflow: \['templates/S21_template.py', \{\}\]"):
        load.load_workflow(["templates/S21_template.py", {}], tmp_path)
    with pytest.raises(ValueError, match=r"Invalid workflow: \(1, 2, 3, 4\)"):
        load.load_workflow((1, 2, 3, 4), tmp_path)


def test_template_key_errors_name_the_parent_and_entry(tmp_path, clean_modules):
    write(tmp_path, "templates/S21_template.py", TEMPLATE)
    write(tmp_path, "b.py", CALIBRATE)
    write(tmp_path, "a.py", dep_file("b.py", ("templates/S21_template.py", {"nope": 1})))
    parent = load.load_workflow("a.py", tmp_path, veryfy_source_code=False)
    from zuzar.executor.template import TemplateKeyError

    with pytest.raises(TemplateKeyError) as info:
        load.get_dependents(parent, tmp_path, True)
    assert info.value.args == ("Workflow a.py entry 1: 'nope' is not a parameter of template "
                               "templates/S21_template.py",)
    parent.depends = "b.py"
    with pytest.raises(AttributeError, match='Workflow a.py "depends" should be a callable or a list'):
        load.get_dependents(parent, tmp_path, True)
    parent.depends = lambda x: []
    with pytest.raises(AttributeError, match='Workflow a.py "depends" function should not have any parameters'):
        load.get_dependents(parent, tmp_path, True)
    parent.depends = None
    assert load.get_dependents(parent, tmp_path, True) == []


def test_make_graph_keeps_cycles_and_expands_entries(tmp_path, clean_modules):
    write(tmp_path, "a.py", dep_file("b.py", "c.py", "cfg:Q0.f"))
    write(tmp_path, "b.py", dep_file("c.py"))
    write(tmp_path, "c.py", CALIBRATE)
    graph = load.make_graph(load.load_workflow("a.py", tmp_path), {}, tmp_path)
    assert graph == {"a.py": ["b.py", "c.py", "cfg:Q0.f"], "b.py": ["c.py"]}
    assert list(graph) == ["a.py", "b.py"]

    write(tmp_path, "x.py", dep_file("y.py"))
    write(tmp_path, "y.py", dep_file("x.py"))
    assert load.make_graph(load.load_workflow("x.py", tmp_path), {}, tmp_path) == {"x.py": ["y.py"],
                                                                                   "y.py": ["x.py"]}
    write(tmp_path, "e.py", "entries = ['c.py']\n" + dep_file("b.py"))
    assert load.make_graph(load.load_workflow("e.py", tmp_path), {}, tmp_path) == {"e.py": ["c.py"]}


# A chain of workflows, each depending on the next, walked on a thread whose stack is far too small
# to hold one C++ frame per link, under a given recursion limit.
DEEP_CHAIN = """
import sys, threading
from pathlib import Path
from velmorath.task.zuzar import load

root, n = Path(sys.argv[1]), int(sys.argv[2])
sys.setrecursionlimit(int(sys.argv[3]))
for i in range(n):
    depends = [f"w{i + 1}.py"] if i + 1 < n else []
    (root / f"w{i}.py").write_text(f"depends = {depends!r}\\ncalibrate = lambda: 1\\nanalyze = 1\\n")
found = {}

def walk():
    top = load.load_workflow("w0.py", root, veryfy_source_code=False)
    try:
        found["graph"] = load.make_graph(top, {}, root, veryfy_source_code=False)
    except RecursionError as e:
        found["error"] = e

threading.stack_size(256 * 1024)
worker = threading.Thread(target=walk)
worker.start()
worker.join()
if "error" in found:
    print("RecursionError:", found["error"])
    sys.exit(0)
graph = found["graph"]
assert list(graph) == [f"w{i}.py" for i in range(n - 1)]
assert all(graph[f"w{i}.py"] == [f"w{i + 1}.py"] for i in range(n - 1))
print("whole chain")
"""


@pytest.mark.parametrize("links, limit, said", [
    (3000, 5000, "whole chain\n"),
    (3000, 1000, "RecursionError: maximum recursion depth exceeded while building the workflow graph\n"),
])
def test_make_graph_walks_chains_within_the_recursion_limit_on_any_stack(tmp_path, subprocess_env, links, limit,
                                                                         said):
    done = subprocess.run([sys.executable, "-c", DEEP_CHAIN, str(tmp_path), str(links), str(limit)],
                          env=subprocess_env, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, said), done.stderr[-3000:]


# -- unreferenced workflows ------------------------------------------------------------------


def test_unreferenced_workflows(tmp_path, clean_modules):
    root = tmp_path / "templates" / "tree"  # a tree that itself lies below a folder "templates"
    write(root, "a.py", dep_file("b.py", "cfg:x", "sub/../c.py"))
    write(root, "b.py", CALIBRATE)
    write(root, "c.py", CALIBRATE)
    write(root, "d.py", "depends = ['a.py']\n" + CALIBRATE)
    write(root, "e.py", "entries = ['d.py']\n")
    write(root, "g.py", dep_file("../../outside.py"))
    write(root, "self.py", dep_file("self.py"))
    write(root, "__init__.py", "")
    (root / "sub").mkdir()
    write(root, "templates/t.py", "not python at all (")
    write(root, "h_template.py", "not python at all (")
    with pytest.warns(UserWarning) as caught:
        found = load.find_unreferenced_workflows(str(root))
    # a's dependencies are named by a list in d (not examined); e names d only among its entries
    assert sorted(found) == ["a.py", "d.py", "g.py"]
    messages = [str(w.message) for w in caught if "depends()" in str(w.message)]
    assert len(messages) == 1 and messages[0].startswith("Error calling depends() in g.py: ")

    write(root, "plain.py", "x = 1\n")
    with pytest.raises(AttributeError, match="does not have 'calibrate' function"):
        load.find_unreferenced_workflows(root)
    (tmp_path / "empty").mkdir()
    assert load.find_unreferenced_workflows(str(tmp_path / "empty")) == []


def test_unreferenced_workflows_leave_out_only_what_leads_outside(tmp_path, clean_modules):
    root = tmp_path / "tree"
    write(tmp_path, "outside.py", CALIBRATE)
    write(root, "a.py", dep_file("../outside.py", "b.py", "link.py"))
    write(root, "b.py", CALIBRATE)
    (root / "link.py").symlink_to(tmp_path / "outside.py")
    with pytest.warns(UserWarning) as caught:
        found = load.find_unreferenced_workflows(root)
    assert found == ["a.py"]  # b is still referenced by a; the link is no workflow of the tree
    real = root.resolve()
    assert [str(w.message) for w in caught if "depends()" in str(w.message)] == [
        f"Error calling depends() in a.py: Workflow file {real / '../outside.py'} lies outside the code folder {real}",
        f"Error calling depends() in a.py: Workflow file {real / 'link.py'} lies outside the code folder {real}"]


@pytest.mark.parametrize("call, expected", [
    # undecodable file names come back as surrogate escapes: they are text like any other
    (lambda tmp: load.is_template("a\udcff_template.py"), True),
    (lambda tmp: load._generate_target_file_path("templates/a_template.py", "\udcff", "", ""),
     Path("run/a_tmp\udcff.py")),
    (lambda tmp: load.load_workflow_from_source_code("x\udcff.py", "y = 1").__name__, "workflows.x\udcff"),
    (lambda tmp: load.load_workflow(str(write(tmp, "\udcff.py", CALIBRATE).name), tmp).__workflow_id__, "\udcff.py"),
    (lambda tmp: load.SetConfigWorkflow("\ud800").__workflow_id__, "cfg:\ud800"),
    (lambda tmp: load.is_template("\ud800"), False),
])
def test_text_that_is_no_valid_utf8(tmp_path, clean_modules, call, expected):
    assert call(tmp_path) == expected


@pytest.mark.parametrize("call, error, message", [
    (lambda tmp: load.verify_calibrate_method(module(__file__="/code/\udcff.py")), AttributeError,
     "Workflow /code/\udcff.py does not have 'calibrate' function"),
    (lambda tmp: load.verify_dependence_key(("\udcff.py", {}), tmp), FileNotFoundError, "File not found: \udcff.py"),
    (lambda tmp: load.load_workflow_from_file("\ud800", "Q0"), FileNotFoundError, "File not found: Q0/\ud800"),
])
def test_refusals_of_text_that_is_no_valid_utf8(tmp_path, call, error, message):
    with pytest.raises(error) as info:
        call(tmp_path)
    assert type(info.value) is error and str(info.value) == message


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("call, error", [
    (lambda tmp: load.load_workflow_from_file(None, {"Q0": 1}, {"Q0": 1}, NoTruth()), ZeroDivisionError),
    (lambda tmp: load.load_workflow_from_template(np.linspace(0, 1, 5), 1, ["Q0", "Q1"], np.linspace(0, 1, 5), None,
                                                  ["Q0", "Q1"], np.array([None, "Q0"], dtype=object)), ValueError),
    (lambda tmp: load.load_workflow("a.py", tmp, veryfy_source_code=NoTruth()), ZeroDivisionError),
    (lambda tmp: load.get_dependents(module(), tmp, NoTruth()), ZeroDivisionError),
    (lambda tmp: load.make_graph(module(), {}, tmp, NoTruth()), ZeroDivisionError),
])
def test_a_flag_without_a_truth_value_fails_with_its_own_error(tmp_path, call, error):
    with pytest.raises(error):
        call(tmp_path)


def test_module_surface_in_statement_order():
    own = [n for n, v in vars(load).items()
           if getattr(v, "__module__", None) == load.__name__ and not n.startswith("__")]
    assert own == ["SetConfigWorkflow", "can_call_without_args", "verify_calibrate_method", "verify_check_method",
                   "verify_dependence_key", "verify_depends", "verify_entries", "is_workflow", "is_template",
                   "find_unreferenced_workflows", "load_workflow_from_file", "load_workflow_from_source_code",
                   "_generate_target_file_path", "load_workflow_from_template", "load_workflow",
                   "_load_workflow_list", "get_dependents", "get_entries", "make_graph"]
    assert load.WorkflowType == types.ModuleType | load.SetConfigWorkflow
    # pathlib.Path shows itself where this Python defines it (pathlib._local.Path on 3.13)
    assert str(inspect.signature(load.load_workflow_from_template)) == (
        "(template_path: str, mapping: dict[str, str], base_path: "
        f"{inspect.formatannotation(str | Path)}, target_path: str | None = None, "
        "package='workflows', mtime: float = 0, veryfy_source_code: bool = True) -> module | "
        "velmorath.task.zuzar.load.SetConfigWorkflow")
    assert [n for n in vars(load.SetConfigWorkflow) if not n.startswith("__") or n in ("__init__", "__hash__")] == [
        "__init__", "depends", "check_state", "calibrate", "analyze", "check", "check_analyze", "_equal", "__hash__"]
