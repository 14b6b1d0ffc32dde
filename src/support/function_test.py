"""The function type behaves like a Python function of the same signature."""
import copy
import inspect
import pickle
import warnings

import pytest

t = pytest.importorskip("_velmorath_selftest")


# Python twins of the selftest functions: binding and error messages must match them exactly.
def plain(a, b): ...
def defaults(a, b=1, c=None): ...
def full(x, /, a: int, b: list[str] = 2, *args, c, d="dee", **kw): ...
def kwonly(*, k): ...
def nothing(): ...
def one(a): ...

TWINS = {"plain": plain, "defaults": defaults, "full": full, "kwonly": kwonly, "nothing": nothing, "one": one}


def test_signatures_match_python_twins():
    for name, twin in TWINS.items():
        ours = getattr(t, name)
        assert inspect.signature(ours) == inspect.signature(twin), name
        assert ours.__name__ == name and ours.__qualname__ == name
        assert ours.__module__ == "_velmorath_selftest"
    assert t.full.__doc__ == "A docstring."
    assert t.plain.__doc__ is None
    assert t.full.__annotations__ == {"a": int, "b": list[str]}
    assert t.defaults.__defaults__ == (1, None)
    assert t.full.__kwdefaults__ == {"d": "dee"}


CALLS = [
    ("plain", (1,), {}),
    ("plain", (1, 2, 3), {}),
    ("plain", (1,), {"a": 2}),
    ("plain", (), {"b": 2, "a": 1}),
    ("plain", (1, 2), {"z": 3}),
    ("defaults", (1, 2, 3, 4), {}),
    ("defaults", (), {}),
    ("defaults", (1,), {"c": 3}),
    ("full", (1, 2, 3, 4), {"c": 5, "z": 6}),
    ("full", (), {"x": 1}),
    ("full", (1, 2), {}),
    ("full", (1, 2), {"c": 3, "x": 4}),
    ("kwonly", (), {}),
    ("kwonly", (1,), {"k": 2}),
    ("kwonly", (1, 2), {}),
    ("nothing", (1,), {}),
    ("nothing", (1, 2), {}),
    ("one", (), {}),
    ("one", (1,), {"b": 2}),
    ("one", (), {"a": 1, "b": 2, "c": 3}),
]


@pytest.mark.parametrize("name,args,kwargs", CALLS)
def test_binding_and_errors_match_python(name, args, kwargs):
    twin = TWINS[name]
    try:
        twin(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            getattr(t, name)(*args, **kwargs)
        assert str(got.value) == str(e)
        return
    expected = inspect.signature(twin).bind(*args, **kwargs)
    expected.apply_defaults()
    assert getattr(t, name)(*args, **kwargs) == dict(expected.arguments)


def test_keywords_must_be_strings():
    with pytest.raises(TypeError, match=r"keywords must be strings"):
        t.full(1, 2, c=3, **{1: 2})


def test_method_binding_and_classes_on_python_bases():
    from collections import UserDict

    box = t.Box({"a": 3})
    assert isinstance(box, UserDict)
    assert box.double("a") == 6
    assert t.Box.make(4) == 4 and t.Box.name() == "Box"
    assert t.Box.__module__ == "_velmorath_selftest"
    assert t.Box.double.__qualname__ == "Box.double"
    assert inspect.signature(box.double) == inspect.signature(lambda key: None)
    with pytest.raises(TypeError, match=r"^Box\.double\(\) missing 1 required positional argument: 'key'$"):
        box.double()


@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("value", ValueError, "bad value"),
        ("key", KeyError, "'missing'"),
        ("std", RuntimeError, "plain C++ error"),
        ("python", ValueError, "invalid literal for int() with base 10: 'not a number'"),
        # running out of memory while pybind11 makes an object: Python's MemoryError, never the
        # binding layer's "Could not allocate ..." or "Unable to convert ..."
        ("alloc", MemoryError, ""),
        ("alloc_unset", MemoryError, ""),
        ("alloc_cast", MemoryError, ""),
        ("bad_alloc", MemoryError, ""),  # C++ memory ran out: no C++ name reaches the caller
    ],
)
def test_errors_keep_their_python_type(kind, error, message):
    with pytest.raises(error) as got:
        t.fails(kind)
    assert str(got.value) == message


@pytest.mark.parametrize(
    "name,arg,error,message",
    [
        # A right type whose value has no C++ form: Python's own error for the value.
        ("fails", "\ud800", UnicodeEncodeError, "surrogates not allowed"),
        ("first_name", ["Q0", "\ud800"], UnicodeEncodeError, "surrogates not allowed"),
        ("as_long", 10**30, OverflowError, "^Python int too large to convert to C long$"),
        ("as_long", -(2**63) - 1, OverflowError, "^Python int too large to convert to C long$"),
        ("first_name", [2**64], OverflowError, "too large"),
        # A wrong type: the caller's TypeError, naming the function and the type.
        ("fails", 5, TypeError, r"^fails\(\) cannot use an object of type 'int' here$"),
        ("as_long", "x", TypeError, r"^as_long\(\) cannot use an object of type 'str' here$"),
        ("first_name", {"a": 10**30}, TypeError, r"^first_name\(\) cannot use an object of type 'dict' here$"),
        ("countdown", None, TypeError, r"^countdown\(\) cannot use an object of type 'NoneType' here$"),
    ],
)
def test_failed_conversions_are_the_callers_errors(name, arg, error, message):
    with pytest.raises(error, match=message) as got:
        getattr(t, name)(arg)
    assert type(got.value) is error


def test_failed_conversion_inside_a_generator_body_is_a_type_error():
    gen = t.lazy_long("x")
    assert next(gen) == 1
    with pytest.raises(TypeError, match=r"^cannot use an object of type 'str' here$"):
        next(gen)
    assert list(t.lazy_long(4)) == [1, 5]


def test_module_variables_are_read_at_call_time():
    t.some_variable = 1
    assert t.read_global("some_variable") == 1
    t.some_variable = 2
    assert t.read_global("some_variable") == 2
    assert t.read_global("len") is len
    with pytest.raises(NameError, match="name 'no_such_name' is not defined"):
        t.read_global("no_such_name")


def test_output_goes_through_python(capsys):
    t.say("hello", 1)
    assert capsys.readouterr().out == "hello 1\n"


def test_warning_points_at_the_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        t.warn_here("careful")
    assert caught[0].filename == __file__
    assert str(caught[0].message) == "careful"


def test_repr_and_attributes():
    assert repr(t.plain).startswith("<function plain at 0x")
    t.plain.custom = 5
    assert t.plain.custom == 5
    sig = inspect.signature(t.one)
    t.one.__signature__ = None  # a framework may clear it; inspect then has nothing to read
    t.one.__signature__ = sig
    assert inspect.signature(t.one) == sig
    assert t.first.__globals__ is vars(t)


PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
# The C pickler and the pure-Python one: each finds a function by its module and qualified name.
DUMPS = [pickle.dumps, pickle._dumps]


@pytest.mark.parametrize("dumps", DUMPS)
@pytest.mark.parametrize("proto", PROTOCOLS)
def test_functions_pickle_and_copy_by_reference(proto, dumps):
    # a module function, a method, a static method: each found again in its module by its qualname
    for f in (t.plain, t.full, t.Box.double, t.Box.make):
        assert pickle.loads(dumps(f, proto)) is f
        assert copy.copy(f) is f and copy.deepcopy(f) is f
        assert copy.deepcopy({"f": [f]})["f"][0] is f


@pytest.mark.parametrize("proto", PROTOCOLS)
def test_bound_methods_pickle_as_pythons_do(proto):
    box = t.Box({"a": 3})
    assert box.double.__reduce__() == (getattr, (box, "double"))
    method = pickle.loads(pickle.dumps(box.double, proto))
    assert method.__func__ is t.Box.double and method.__self__ == box and method("a") == 6
    on_class = pickle.loads(pickle.dumps(t.Box.name, proto))
    assert on_class.__self__ is t.Box and on_class() == "Box"
    copied = copy.deepcopy(box.double)
    assert copied.__func__ is t.Box.double and copied.__self__ is not box and copied("a") == 6


# Qualified names by which the module does not reach the function: a closure, a lambda, another
# object under a module function's name, a missing class attribute, a name the module lacks.
UNREACHABLE = ["outer.<locals>.inner", "<lambda>", "plain", "Box.missing", "nowhere"]


@pytest.mark.parametrize("dumps", DUMPS)
@pytest.mark.parametrize("proto", PROTOCOLS)
@pytest.mark.parametrize("qualname", UNREACHABLE)
def test_unreachable_functions_refuse_pickling_as_pythons_do(qualname, proto, dumps):
    ours = t.make_local(qualname)

    def twin(): ...

    twin.__qualname__, twin.__module__ = qualname, t.__name__
    refusals = []
    for f in (ours, twin):
        with pytest.raises(Exception) as caught:
            dumps(f, proto)
        refusals.append((type(caught.value), str(caught.value).replace(repr(f), "<f>")))
    assert refusals[0] == refusals[1]
    # copying never pickles: the function itself, as for Python's
    assert copy.copy(ours) is ours and copy.deepcopy(ours) is ours
