"""The tool layer: twelve tool functions, each handing its parameters to one template module
through call_interface.  The templates here are fakes that record every variable set on them."""
import importlib
import importlib.abc
import importlib.util
import inspect
import sys
import types

import pytest

TEMPLATES_PKG = "velmorath.task.orbel.templates"
TOOLS_PKG = "velmorath.task.orbel.tools"

# tool module, template module, name the tool module binds it under
LAYOUT = [
    ("s21", "S21_template", "S21_template"),
    ("drag", "allxy_drag", "allxy_drag"),
    ("delta", "opt_delta", "opt_delta_template"),
    ("opt_pipulse", "opt_pipulse", "opt_pipulse_template"),
    ("rabi", "rabi_in_group", "rabi_in_group"),
    ("ramsey", "ramsey_template", "ramsey_template"),
    ("s21vsflux", "S21vsflux_scan", "S21vsflux_scan"),
    ("singleshot", "singleshot_template", "singleshot_template"),
    ("spectrum_2d", "spectrum_2d", "spectrum_2d_template"),
    ("spectrum", "spectrum", "spectrum_template"),
    ("t1", "t1_1d", "t1_1d_template"),
    ("powershift", "powershift", "powershift_template"),
]
TEMPLATE_OF = {tool: template for tool, template, _ in LAYOUT}


class FakeTemplate(types.ModuleType):
    """Records every variable set on it, in order; calibrate() answers (result, rid) or raises."""

    def __init__(self, name):
        super().__init__(name)
        object.__setattr__(self, "log", [])
        object.__setattr__(self, "calls", 0)
        object.__setattr__(self, "fail_with", None)

    def __setattr__(self, key, value):
        self.log.append((key, value))
        object.__setattr__(self, key, value)

    def calibrate(self):
        object.__setattr__(self, "calls", self.calls + 1)
        if self.fail_with is not None:
            raise self.fail_with
        return ({"status": "finished"}, f"rid-{self.__name__.rsplit('.', 1)[1]}-{self.calls}")

    def set_by_last_call(self):
        return self.log[:]


class FakeTemplateFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Serves the template modules as fakes and notes the order in which they load."""

    def __init__(self, failing=()):
        self.loaded = []
        self.failing = set(failing)

    def find_spec(self, fullname, path=None, target=None):
        if fullname.startswith(TEMPLATES_PKG + "."):
            return importlib.util.spec_from_loader(fullname, self)
        return None

    def create_module(self, spec):
        return FakeTemplate(spec.name)

    def exec_module(self, module):
        short = module.__name__.rsplit(".", 1)[1]
        self.loaded.append(short)
        if short in self.failing:
            raise ImportError(f"{short} could not log in")


def forget(monkeypatch, mapping, key):
    """Removes mapping[key] for this test; afterwards the key is back as it was, or absent again."""
    monkeypatch.setitem(mapping, key, None)
    monkeypatch.delitem(mapping, key)


def fresh_tool_layer(monkeypatch, finder):
    """Imports the tool layer anew over fake templates; the modules (and package attributes) of
    the rest of the session are untouched afterwards."""
    import velmorath.task.orbel as orbel_pkg
    import velmorath.task.orbel.templates as templates_pkg

    for tool, template, _ in LAYOUT:
        forget(monkeypatch, sys.modules, f"{TEMPLATES_PKG}.{template}")
        forget(monkeypatch, sys.modules, f"{TOOLS_PKG}.{tool}")
        forget(monkeypatch, vars(templates_pkg), template)
    forget(monkeypatch, sys.modules, TOOLS_PKG)
    forget(monkeypatch, vars(orbel_pkg), "tools")
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    return importlib.import_module(TOOLS_PKG)


@pytest.fixture
def finder():
    return FakeTemplateFinder()


@pytest.fixture
def layer(monkeypatch, finder):
    return fresh_tool_layer(monkeypatch, finder)


def template(layer, tool):
    return sys.modules[f"{TEMPLATES_PKG}.{TEMPLATE_OF[tool]}"]


# ---------------------------------------------------------------- loading


def test_templates_load_in_tool_order(layer, finder):
    assert finder.loaded == [template for _, template, _ in LAYOUT]


def test_package_exposes_the_functions_and_each_module_binds_three_names(layer):
    for tool, template_name, bound_as in LAYOUT:
        module = sys.modules[f"{TOOLS_PKG}.{tool}"]
        fn = getattr(layer, tool)
        assert fn is module.__dict__[tool], tool
        assert fn.__name__ == tool and fn.__module__ == f"{TOOLS_PKG}.{tool}"
        assert sorted(n for n in vars(module) if not n.startswith("__")) == sorted(
            ["call_interface", bound_as, tool]
        ), tool
        assert getattr(module, bound_as) is sys.modules[f"{TEMPLATES_PKG}.{template_name}"]
        assert module.call_interface is sys.modules["velmorath.task.orbel.base"].call_interface
    public = [n for n in vars(layer) if not n.startswith("__")]
    assert public == [tool for tool, _, _ in LAYOUT]


def test_a_template_failing_to_load_fails_the_package_and_stops_there(monkeypatch):
    finder = FakeTemplateFinder(failing={"opt_pipulse"})
    with pytest.raises(ImportError, match="opt_pipulse could not log in"):
        fresh_tool_layer(monkeypatch, finder)
    assert finder.loaded == ["S21_template", "allxy_drag", "opt_delta", "opt_pipulse"]
    assert TOOLS_PKG not in sys.modules
    assert f"{TOOLS_PKG}.rabi" not in sys.modules


SIGNATURES = {
    "s21": "(qubits_use: list[str], frequency_start: float, frequency_end: float, sample_num: int, plot=True)",
    "drag": "(qubits: list[str], lamb, stage: int = 1, N_repeat: int = 1, pulsePair: list = None, plot: bool = True)",
    "delta": "(qubits: list[str], stage: int = 1, plot: bool = True)",
    "opt_pipulse": "(qubits: list[str], stage: int = 1, plot: bool = True)",
    "rabi": "(qubits: list[str], drive_amp, width: float = 3e-08, plot: bool = True)",
    "ramsey": "(qubits: list[str], delta: float, delay: float, stage: int = 1, scale: int = 10, plot: bool = True)",
    "s21vsflux": "(qubits_scan: list[str], qubits_read: list[str] = None, freq: list = None, read_bias: list = None, "
    "plot: bool = True)",
    "singleshot": "(qubits: list[str], stage: int = 1, plot: bool = True)",
    "spectrum_2d": "(qubits: list[str], drive_amp: float, duration: float, freq, bias, from_idle: bool = False, "
    "absolute: bool = True, plot: bool = True)",
    "spectrum": "(qubits: list[str], freq, drive_amp: float = 0.5, duration: float = 1e-07, from_idle: bool = True, "
    "absolute: bool = True, signal: str = 'population', build_dependencies: bool = False, plot: bool = True)",
    "t1": "(qubits: list[str], delay, plot: bool = True)",
    "powershift": "(qubits: list[str], power, freq, plot: bool = True)",
}


@pytest.mark.parametrize("tool", list(SIGNATURES))
def test_signature(layer, tool):
    fn = getattr(layer, tool)
    assert str(inspect.signature(fn)) == SIGNATURES[tool]
    assert fn.__doc__ is None
    first = next(iter(inspect.signature(fn).parameters.values()))
    assert first.annotation == list[str]


# ---------------------------------------------------------------- forwarding

Q = ["Q0", "Q1"]

# tool, arguments, keywords the template receives (in order)
FORWARDING = [
    ("s21", dict(qubits_use=Q, frequency_start=-4e7, frequency_end=4e7, sample_num=101),
     [("qubits_use", Q), ("frequency_start", -4e7), ("frequency_end", 4e7), ("sample_num", 101)]),
    ("drag", dict(qubits=Q, lamb=[-0.5, 0.5], stage=2, N_repeat=3, pulsePair=[1, 0]),
     [("qubits", Q), ("stage", 2), ("N_repeat", 3), ("pulsePair", [1, 0]), ("lamb", [-0.5, 0.5])]),
    ("delta", dict(qubits=Q, stage=2), [("qubits", Q), ("stage", 2)]),
    ("opt_pipulse", dict(qubits=Q), [("qubits", Q), ("stage", 1)]),
    ("rabi", dict(qubits=Q, drive_amp=[0.01, 0.1]), [("qubits", Q), ("drive_amp", [0.01, 0.1]), ("width", 3e-08)]),
    ("ramsey", dict(qubits=Q, delta=2e7, delay=1e-5),
     [("qubits", Q), ("stage", 1), ("delta", 2e7), ("delay", 1e-5), ("scale", 10)]),
    ("s21vsflux", dict(qubits_scan=["Q3"]),
     [("qubits", ["Q3"]), ("qubits_read", ["Q3"]), ("qubits_scan", ["Q3"]), ("freq", None), ("read_bias", None)]),
    ("singleshot", dict(qubits=Q, stage=3), [("qubits", Q), ("stage", 3)]),
    ("spectrum_2d", dict(qubits=Q, drive_amp=0.5, duration=1e-7, freq=[1.0, 2.0], bias=[-0.1, 0.1]),
     [("qubits", Q), ("drive_amp", 0.5), ("duration", 1e-7), ("freq", [1.0, 2.0]), ("bias", [-0.1, 0.1]),
      ("from_idle", False), ("absolute", True)]),
    ("spectrum", dict(qubits=Q, freq=[1.0, 2.0]),
     [("qubits", Q), ("freq", [1.0, 2.0]), ("drive_amp", 0.5), ("duration", 1e-07), ("from_idle", True),
      ("absolute", True), ("signal", "population"), ("build_dependencies", False)]),
    ("t1", dict(qubits=Q, delay=[0, 1e-4]), [("qubits", Q), ("delay", [0, 1e-4])]),
    ("powershift", dict(qubits=Q, power=[-20, 0], freq=[1.0]), [("qubits", Q), ("power", [-20, 0]), ("freq", [1.0])]),
]


@pytest.mark.parametrize("tool, arguments, received", FORWARDING, ids=[row[0] for row in FORWARDING])
@pytest.mark.parametrize("plot", [True, False])
def test_tool_passes_its_keywords_in_order_and_answers_the_record_id(layer, tool, arguments, received, plot):
    t = template(layer, tool)
    t.log.clear()
    answer = getattr(layer, tool)(**arguments, plot=plot)
    assert answer == f"rid-{TEMPLATE_OF[tool]}-1"
    assert t.log == received
    assert all(type(got) is type(want) for (_, got), (_, want) in zip(t.log, received))


def test_values_are_passed_as_the_same_objects(layer):
    t = template(layer, "rabi")
    amps = [0.01, 0.1]
    layer.rabi(Q, amps)
    assert t.qubits is Q and t.drive_amp is amps


def test_drag_fills_a_fresh_pulse_pair_only_for_none(layer):
    t = template(layer, "drag")
    layer.drag(["Q0"], [-0.5, 0.5])
    first = t.pulsePair
    layer.drag(["Q0"], [-0.5, 0.5])
    assert first == t.pulsePair == [0, 1] and first is not t.pulsePair
    assert (t.stage, t.N_repeat) == (1, 1)
    for given in ([1, 0], []):
        layer.drag(["Q0"], [-0.5, 0.5], pulsePair=given)
        assert t.pulsePair is given


@pytest.mark.parametrize(
    "arguments, read",
    [((["Q3"],), ["Q3"]), ((["Q3"], ["Q4"]), ["Q4"]), ((["Q3"], []), [])],
    ids=["read-defaults-to-scan", "read-given", "empty-read-kept"],
)
def test_s21vsflux_reads_the_scanned_qubits_unless_told_otherwise(layer, arguments, read):
    t = template(layer, "s21vsflux")
    layer.s21vsflux(*arguments)
    assert (t.qubits, t.qubits_scan, t.qubits_read) == (["Q3"], ["Q3"], read)


def test_s21vsflux_without_scanned_qubits_fails_before_setting_anything(layer):
    t = template(layer, "s21vsflux")
    t.log.clear()
    with pytest.raises(TypeError, match="qubits_scan"):
        layer.s21vsflux(None)
    assert t.log == [] and t.calls == 0


def test_s21_variables_stay_until_the_next_call_even_after_a_failure(layer):
    t = template(layer, "s21")
    layer.s21(["Q1"], -1e6, 1e6, 11)
    assert (t.qubits_use, t.sample_num) == (["Q1"], 11)
    object.__setattr__(t, "fail_with", RuntimeError("task failed"))
    with pytest.raises(RuntimeError, match="task failed"):
        layer.s21(["Q2"], -1e6, 1e6, 21)
    assert (t.qubits_use, t.sample_num) == (["Q2"], 21)
    object.__setattr__(t, "fail_with", None)
    assert layer.s21(["Q0", "Q1"], -4e7, 4e7, 101) == "rid-S21_template-3"
    assert (t.qubits_use, t.sample_num) == (["Q0", "Q1"], 101)


def test_the_template_bound_in_the_tool_module_is_looked_up_at_call_time(layer, monkeypatch):
    replacement = FakeTemplate(f"{TEMPLATES_PKG}.other")
    monkeypatch.setattr(sys.modules[f"{TOOLS_PKG}.t1"], "t1_1d_template", replacement)
    assert layer.t1(Q, [0.0]) == "rid-other-1"
    assert replacement.log == [("qubits", Q), ("delay", [0.0])]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda layer: layer.s21(["Q0"]), "missing 3 required positional arguments"),
        (lambda layer: layer.t1(["Q0"], [0], True, 1), "takes from 2 to 3 positional arguments but 4 were given"),
        (lambda layer: layer.delta(["Q0"], bogus=1), "got an unexpected keyword argument 'bogus'"),
    ],
)
def test_argument_errors_are_pythons_and_touch_no_template(layer, call, message):
    with pytest.raises(TypeError, match=message):
        call(layer)
    assert all(sys.modules[f"{TEMPLATES_PKG}.{t}"].calls == 0 for _, t, _ in LAYOUT)
