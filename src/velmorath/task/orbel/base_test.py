"""call_interface: keywords become template variables, calibrate() runs, the record id comes back."""
import inspect
import types

import pytest

from velmorath.task.orbel import base


class Template(types.ModuleType):
    """A template module whose calibrate() answers a given value and records what it saw."""

    def __init__(self, answer=("result", "rid-1"), error=None):
        super().__init__("fake_template")
        self.seen = []
        self.answer = answer

        def calibrate():
            self.seen.append({k: v for k, v in vars(self).items() if k in ("a", "b", "c", "unknown")})
            if error is not None:
                raise error
            return self.answer

        self.calibrate = calibrate


def test_surface():
    assert str(inspect.signature(base.call_interface)) == "(workflow, *args, **kwargs)"
    assert base.call_interface.__module__ == "velmorath.task.orbel.base"
    assert [n for n in vars(base) if not n.startswith("__")] == ["call_interface"]


def test_keywords_become_variables_and_positional_extras_are_ignored():
    t = Template(answer=("r", "k"))
    assert base.call_interface(t, 1, 2, a=3) == "k"
    assert t.a == 3
    assert t.seen == [{"a": 3}]
    assert not hasattr(t, "args")


def test_values_are_stored_unchanged_in_call_order():
    order = []

    class Recorder(types.SimpleNamespace):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    t = Recorder(calibrate=lambda: (None, 7))
    order.clear()
    value = [1, 2]
    assert base.call_interface(t, c=value, a=(1,), b=None) == 7
    assert order == ["c", "a", "b"]
    assert t.c is value


def test_no_keywords_runs_on_the_variables_as_they_stand():
    t = Template()
    t.a = "kept"
    assert base.call_interface(t) == "rid-1"
    assert t.seen == [{"a": "kept"}]


def test_keyword_replaces_anything_even_calibrate_itself():
    t = Template()
    assert base.call_interface(workflow=t, unknown="new") == "rid-1"
    assert t.unknown == "new"
    # a keyword named like the entry point replaces it before it is called
    with pytest.raises(TypeError, match="'int' object is not callable"):
        base.call_interface(t, calibrate=5)


@pytest.mark.parametrize(
    "answer, expected",
    [
        (("r", "k"), "k"),
        (["r", "k"], "k"),
        (iter(["r", 99]), 99),
        ("rk", "k"),
    ],
    ids=["tuple", "list", "iterator", "text"],
)
def test_any_two_element_answer_gives_its_second_element(answer, expected):
    assert base.call_interface(Template(answer=answer), a=1) == expected


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (("r",), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        ((), ValueError, r"not enough values to unpack \(expected 2, got 0\)"),
        (("r", "k", "x"), ValueError, r"too many values to unpack \(expected 2\)"),
        (iter([1, 2, 3]), ValueError, r"too many values to unpack \(expected 2\)"),
    ],
)
def test_answers_that_are_not_pairs_fail_like_unpacking_and_keep_the_variables(answer, error, message):
    t = Template(answer=answer)
    with pytest.raises(error, match=message):
        base.call_interface(t, a=3, b=[4])
    assert (t.a, t.b) == (3, [4])
    assert len(t.seen) == 1


def test_errors_of_calibrate_propagate_unchanged_and_variables_stay_set():
    boom = RuntimeError("lost the qubit")
    t = Template(error=boom)
    with pytest.raises(RuntimeError) as caught:
        base.call_interface(t, a=1)
    assert caught.value is boom
    assert t.a == 1


def test_missing_calibrate_fails_after_all_variables_are_set():
    t = types.SimpleNamespace()
    with pytest.raises(AttributeError, match="calibrate"):
        base.call_interface(t, a=1, b=2)
    assert (t.a, t.b) == (1, 2)


def test_a_refused_variable_stops_before_calibrate():
    class Frozen:
        __slots__ = ("a", "calls")

        def calibrate(self):
            self.calls = True
            return (None, 1)

    t = Frozen()
    with pytest.raises(AttributeError):
        base.call_interface(t, a=1, b=2, c=3)
    assert t.a == 1
    assert not hasattr(t, "calls")
