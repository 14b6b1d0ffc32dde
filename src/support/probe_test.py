"""Attribute probes in C++ answer as Python's hasattr, getattr(obj, name, default) and
`from module import name` do: only an AttributeError means "not there"; an interrupt, MemoryError
or any other error raised inside a lazy attribute reaches the caller."""
import sys
import types

import pytest

t = pytest.importorskip("_velmorath_selftest")


class Lazy:
    """Each attribute named after an exception raises it when read; `here` is 1."""

    here = 1

    def __getattr__(self, name):
        raise {"missing": AttributeError, "interrupt": KeyboardInterrupt, "memory": MemoryError,
               "value": ValueError, "exit": SystemExit}[name](name)


@pytest.mark.parametrize("name", ["here", "missing", "interrupt", "memory", "value", "exit"])
def test_probes_answer_as_python_does(name):
    def outcome(probe):
        try:
            return "answered", probe()
        except BaseException as e:  # noqa: BLE001 - the kind is what is compared
            return "raised", type(e)

    obj = Lazy()
    assert outcome(lambda: t.has_attr(obj, name)) == outcome(lambda: hasattr(obj, name))
    assert outcome(lambda: t.attr_or(obj, name, "dflt")) == outcome(lambda: getattr(obj, name, "dflt"))


@pytest.fixture
def lazy_module(monkeypatch):
    """A module whose names come from a module-level __getattr__ (as pydantic's do)."""
    mod = types.ModuleType("velmorath_lazy_probe")

    def __getattr__(name):
        if name == "interrupt":
            raise KeyboardInterrupt
        if name == "memory":
            raise MemoryError
        raise AttributeError(name)

    mod.__getattr__ = __getattr__
    mod.plain = 1
    monkeypatch.setitem(sys.modules, mod.__name__, mod)
    return mod.__name__


@pytest.mark.parametrize("name, raised", [("interrupt", KeyboardInterrupt), ("memory", MemoryError),
                                          ("missing", ImportError)])
def test_import_from_lets_a_lazy_attributes_error_through(lazy_module, name, raised):
    with pytest.raises(raised) as caught:
        t.import_from(lazy_module, name)
    with pytest.raises(raised):
        exec(f"from {lazy_module} import {name}", {})
    if raised is ImportError:
        assert str(caught.value) == f"cannot import name '{name}' from '{lazy_module}'"
    assert t.import_from(lazy_module, "plain") == 1
