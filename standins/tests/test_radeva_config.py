"""The compiler stand-in's configuration side: records, tree driver, tree helpers, registry."""

import pytest

from radeva import arch as archs
from radeva.config import (ABCCompileConfigMixin, GateConfig, MultAWGChannel, _flattenDictIter, _foldDict, _query,
                           _update)
from radeva.namespace import DictDriver


def test_dict_driver():
    tree = {"Q0": {"setting": {"LO": 1.0}, "probe": "M0"}, "Q1": {}, "M0": {}, "gate": {"CZ": {"Q0_Q1": {}}}}
    d = DictDriver(tree)
    assert d.query("Q0.setting") is tree["Q0"]["setting"]  # stored objects, not copies
    for missing in ("Q9", "Q0.setting.LO.x", "Q0.nothing"):
        with pytest.raises(KeyError):
            d.query(missing)
    with pytest.raises(TypeError):
        d.query(3)
    assert d.keys() == ["Q0", "Q1", "M0", "gate"] and d.keys("Q*") == ["Q0", "Q1"]
    assert d.keys("gate.CZ.Q0*") == ["Q0_Q1"] and d.keys("Q0.*") == ["setting", "probe"] and d.keys("Q7.*") == []
    d.update_many({"Q2.setting.LO": 2.0, "Q0.setting.LO": 3.0})
    assert tree["Q2"] == {"setting": {"LO": 2.0}} and tree["Q0"]["setting"]["LO"] == 3.0
    with pytest.raises(ValueError, match="holds a str"):
        d.update("Q0.probe.x", 1)


def test_tree_helpers():
    nested = {"a": {"b": 1, "c": {"d": 2}}, "e": {}}
    flat = list(_flattenDictIter(nested))
    assert flat == [("a.b", 1), ("a.c.d", 2), ("e", {})]
    assert _foldDict(flat[:2]) == {"a": {"b": 1, "c": {"d": 2}}}
    assert _query("a", {"a.b": 1, "a.c.d": 2, "ab": 3}) == [("b", 1), ("c.d", 2)]
    target = {"b": 0, "c": {"x": 1}}
    assert _update(target, {"c": {"d": 2}}) is target and target == {"b": 0, "c": {"x": 1, "d": 2}}
    assert _update(target, {}) == {"b": 0, "c": {"x": 1, "d": 2}}


def test_records_and_bases():
    assert MultAWGChannel(lo_freq=1.0) == MultAWGChannel(1.0, None, None)
    assert GateConfig("R", ("Q0",), "default", {}).params == {}
    with pytest.raises(TypeError):
        ABCCompileConfigMixin()


def test_registry(monkeypatch):
    monkeypatch.setattr(archs, "_REGISTRY", dict(archs._REGISTRY))
    a = archs.Architecture("zz-test", "", None, None, None, None)
    assert archs.register_arch(a) is a and archs.get_arch("zz-test") is a
    assert archs.resolve_arch("zz-test") is a and archs.resolve_arch(a) is a
    assert archs.registered_archs()[-1] == "zz-test"
    with pytest.raises(TypeError):
        archs.register_arch("zz-test")
    with pytest.raises(KeyError, match="not registered"):
        archs.resolve_arch(archs.Architecture("zz-other", "", None, None))
    with pytest.raises(TypeError):
        archs.resolve_arch(3)
