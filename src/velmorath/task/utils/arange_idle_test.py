import importlib.util
import pathlib
import sys

import matplotlib.pyplot as plt
import numpy as np
import pytest
from zuzar.executor import registry

from velmorath.task.utils import arange_idle
from velmorath.task.utils.arange_idle import AdvancedFrequencyOptimizer

sys.path.insert(0, str(pathlib.Path(__file__).parents[4] / "bench"))
from idle_plain import DEMO_CONSTRAINTS, PlainFrequencyOptimizer, lattice_maxima  # noqa: E402


def optimiser(shape, maxima, cls=AdvancedFrequencyOptimizer, constraints=DEMO_CONSTRAINTS):
    return cls(grid_size=shape, global_min=4.0, global_max=4.4, max_freqs=maxima, constraints=constraints)


@pytest.mark.parametrize(
    "diff, kind, allowed",
    [(0.06, "neighbor", True), (0.3, "neighbor", True), (0.155, "neighbor", False), (0.215, "neighbor", False),
     (0.2, "neighbor", False), (0.05, "neighbor", False), (0.31, "neighbor", False), (0.154, "neighbor", True),
     (0.02, "next_neighbor", True), (0.1, "next_neighbor", True), (0.005, "next_neighbor", False),
     (0.0, "next_neighbor", False), (0.101, "next_neighbor", False)],
)
def test_allowed_differences(diff, kind, allowed):
    o = optimiser((3, 3), np.full((3, 3), 4.5))
    assert o.is_diff_allowed(diff, kind) is allowed
    # the scoring applies the same rule: a 1 x 2 grid whose two cells differ by exactly `diff`
    if kind == "neighbor":
        assert (not optimiser((1, 2), [[5.0, 5.0]]).evaluate(np.array([[0.0, diff]]))[1]) is allowed


def test_scores_by_hand():
    one = optimiser((1, 1), [[4.5]])
    assert one.evaluate(np.array([[4.5]])) == (1.0, {})
    score, v = one.evaluate(np.array([[4.6]]))
    assert score == 4.6 / 4.5 - 10 and dict(v) == {"max_limit": [(0, 0)]}
    # a 1 x 1 grid tests no pair, so it needs no constraints at all
    assert optimiser((1, 1), [[4.5]], constraints={}).evaluate(np.array([[4.0]]))[0] == 4.0 / 4.5
    # a row pair 0.2 apart: found from both ends, 10 in all; one row has no diagonals
    row = optimiser((1, 3), [[5.0, 5.0, 5.0]])
    f = np.array([[4.0, 4.2, 4.3]])
    score, v = row.evaluate(f)
    assert list(v) == ["neighbor"]
    assert [(a, b) for a, b, _ in v["neighbor"]] == [((0, 0), (0, 1)), ((0, 1), (0, 0))]
    assert v["neighbor"][0][2] == abs(4.0 - 4.2)
    assert score == np.mean(f / 5.0) - 5 - 5


@pytest.mark.parametrize("shape", [(2, 2), (1, 4), (3, 3), (1, 7), (6, 11), (12, 12), (25, 40)])
def test_evaluation_matches_the_plain_transcription_to_the_bit(shape):
    maxima = lattice_maxima(*shape)
    ours, plain = optimiser(shape, maxima), optimiser(shape, maxima, PlainFrequencyOptimizer)
    rng = np.random.default_rng(5)
    for _ in range(3):
        f = np.array(maxima) - 0.3 * rng.random(shape) + 0.02
        (s1, v1), (s2, v2) = ours.evaluate(f), plain.evaluate(f)
        assert s1 == s2 and list(v1.items()) == list(v2.items())


@pytest.mark.parametrize("through_python", [False, True])
@pytest.mark.parametrize("shape, steps", [((3, 3), 5000), ((6, 11), 400), ((1, 4), 300), ((5, 1), 200), ((12, 12), 150)])
def test_search_matches_the_plain_transcription_draw_for_draw(shape, steps, through_python, monkeypatch):
    maxima = lattice_maxima(*shape, seed=11)
    if through_python:  # a replaced draw function is called, not bypassed
        calls = []
        uniform = np.random.uniform
        monkeypatch.setattr(np.random, "uniform", lambda *a: calls.append(a) or uniform(*a))
    np.random.seed(9)
    plan, (score, violations) = optimiser(shape, maxima).optimize(steps)
    after = np.random.random()
    np.random.seed(9)
    plan2, (score2, violations2) = optimiser(shape, maxima, PlainFrequencyOptimizer).optimize(steps)
    assert np.array_equal(plan, plan2) and score == score2 and list(violations.items()) == list(violations2.items())
    assert after == np.random.random()  # the same number of draws
    if through_python:
        assert calls and set(calls) == {(-0.05, 0.05)}
    assert (plan <= np.array(maxima)).all()


def test_search_edges():
    maxima = [[4.5, 4.62], [4.7, 4.41]]
    o = optimiser((2, 2), maxima)
    plan, (score, _) = o.optimize(0)
    assert np.array_equal(plan, np.array(maxima) * 0.9) and score == o.evaluate(plan)[0]
    # a start without violations still takes one step (three draws), then stops
    calm = {"neighbor": {"min": 0, "max": 9, "exclude": []}, "next_neighbor": {"min": 0, "max": 9, "exclude": []}}
    np.random.seed(1)
    optimiser((2, 2), maxima, constraints=calm).optimize()
    got = np.random.random()
    np.random.seed(1)
    np.random.randint(2), np.random.randint(2), np.random.uniform(-0.05, 0.05)
    assert got == np.random.random()


@pytest.mark.parametrize(
    "kwargs, call, error",
    [({"grid_size": (3, 3, 1)}, None, ValueError), ({"grid_size": (3,)}, None, ValueError),
     ({"max_freqs": None}, "evaluate", TypeError), ({}, "optimize", ValueError),
     ({"max_freqs": [[4.5] * 3] * 3, "constraints": {"neighbor": DEMO_CONSTRAINTS["neighbor"]}}, "optimize", KeyError),
     ({"max_freqs": [[4.5] * 3] * 3}, "small", ValueError)],
)
def test_bad_problems(kwargs, call, error):
    with pytest.raises(error):
        o = AdvancedFrequencyOptimizer(**{"constraints": DEMO_CONSTRAINTS, **kwargs})
        if call == "evaluate":
            o.evaluate(np.full((3, 3), 4.0))
        elif call == "optimize":
            o.optimize(3)
        elif call == "small":
            o.evaluate(np.full((2, 3), 4.0))


def test_surface():
    o = AdvancedFrequencyOptimizer()
    assert (o.rows, o.cols, o.global_min, o.global_max, o.constraints) == (3, 3, 4.0, 6.0, {})
    assert o.max_freqs.shape == (0,)
    assert [AdvancedFrequencyOptimizer.__dict__[n].__doc__ for n in ("is_diff_allowed", "evaluate", "optimize", "visualize")] == [
        "检查频率差是否满足约束（包括禁止区间）", "评估解的质量", "约束优化算法", "可视化结果"]
    assert isinstance(arange_idle.reg, arange_idle.Registry)


@pytest.fixture
def shown(monkeypatch):
    """The figures that plt.show would put on screen."""
    figures = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: figures.append(plt.gcf()))
    yield figures
    plt.close("all")


def test_figure(shown, tmp_path):
    o = optimiser((3, 3), np.full((3, 3), 4.5))
    f = np.array([[4.2, 4.2001, 4.0], [4.1, 4.3, 4.05], [4.15, 4.25, 4.4]])
    o.visualize(f, {"neighbor": []})
    fig, = shown
    left, right = fig.axes
    texts = [(t.get_text(), t.get_color()) for t in left.texts]
    assert texts[0] == ("4.2000\n(max:4.5000)", "k") and texts[1] == ("4.2001\n(max:4.5000)", "w")
    assert left.get_title() == "Frequency Arrangement (GHz)"
    assert right.get_legend_handles_labels()[1] == [
        "Neighbor Forbidden (155.0-215.0 MHz)", "Next-Neighbor Forbidden (0.0-10.0 MHz)", "Neighbor Diffs",
        "Next-Neighbor Diffs"]
    heights = [sum(p.get_height() for p in c) for c in right.containers]
    side = [abs(f[i, j] - f[i + a, j + b]) for i in range(3) for j in range(3) for a, b in ((-1, 0), (1, 0), (0, -1), (0, 1))
            if 0 <= i + a < 3 and 0 <= j + b < 3]
    assert len(side) == 24 and heights[0] == sum(d <= 0.3 for d in side)
    assert heights[1] == 16 - sum(abs(f[i, j] - f[i + a, j + b]) > 0.1 for i in range(3) for j in range(3)
                                  for a, b in ((-1, -1), (-1, 1), (1, -1), (1, 1)) if 0 <= i + a < 3 and 0 <= j + b < 3)
    fig.savefig(tmp_path / "plan.png")
    assert (tmp_path / "plan.png").stat().st_size > 10_000


MAXIMA = {"Q37": 4.4123, "Q31": 4.5501, "Q26": 4.4789, "Q43": 4.6012, "Q38": 4.3987, "Q32": 4.5234, "Q50": 4.4456,
          "Q44": 4.5678, "Q39": 4.4901}


def test_worked_example(shown, capsys, monkeypatch):
    asked = []
    query = registry.query_config
    monkeypatch.setattr(registry, "query_config", lambda key: asked.append(key) or query(key))
    monkeypatch.setattr(registry, "_store", {})
    registry.update_config({q: {"maxfreq": v} for q, v in MAXIMA.items()})
    spec = importlib.util.find_spec("velmorath.task.utils.arange_idle")
    demo = importlib.util.module_from_spec(spec)
    demo.__name__ = "__main__"
    spec.loader.exec_main(spec.name, demo)

    assert asked == [f"{q}.maxfreq" for q in MAXIMA]
    maxima = [[round(MAXIMA[q], 3) - 0.005 for q in row] for row in demo.qubits]
    assert demo.max_freqs == maxima and demo.max_freqs[2][2] == round(4.4901, 3) - 0.005
    np.random.seed(42)
    plan, (score, violations) = optimiser((3, 3), maxima, PlainFrequencyOptimizer).optimize()
    assert np.array_equal(demo.solution, plan) and demo.score == score and not demo.violations
    assert (demo.solution <= np.array(maxima)).all()
    out = capsys.readouterr().out
    assert out == (f"量子比特最大频率限制 (GHz):\n{np.round(np.array(maxima), 4)}\n\n优化结果 (GHz):\n"
                   f"{np.round(plan, 4)}\n\n约束违反情况:\n")
    assert len(shown) == 1 and shown[0].axes[0].get_title() == "Frequency Arrangement (GHz)"


@pytest.mark.parametrize("shape", [(20, 30), (2, 2)])
def test_search_scores_agree_when_every_pair_is_refused(shape):
    # thousands of penalties: the running score passes through many powers of two, where a
    # penalty taken off can round
    refuse = {"neighbor": {"min": 1, "max": 2, "exclude": []}, "next_neighbor": {"min": 1, "max": 2, "exclude": []}}
    maxima = lattice_maxima(*shape, seed=4)
    answers = []
    for cls in (AdvancedFrequencyOptimizer, PlainFrequencyOptimizer):
        np.random.seed(3)
        plan, (score, violations) = optimiser(shape, maxima, cls, refuse).optimize(30)
        answers.append((plan, score, {k: len(v) for k, v in violations.items()}))
    assert np.array_equal(answers[0][0], answers[1][0]) and answers[0][1:] == answers[1][1:]


def outcome(call):
    """What a call answers, or the kind and text of what it raises."""
    try:
        return "answers", call()
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return type(e), str(e)


def same_outcome(ours, plain):
    if ours[0] == "answers" and plain[0] == "answers":
        (s1, v1), (s2, v2) = ours[1], plain[1]
        return s1 == s2 and list(v1.items()) == list(v2.items())
    return ours == plain


@pytest.mark.parametrize(
    "shape, constraints",
    [((1, 4), {"neighbor": DEMO_CONSTRAINTS["neighbor"]}), ((4, 1), {"neighbor": DEMO_CONSTRAINTS["neighbor"]}),
     ((2, 1), {"neighbor": DEMO_CONSTRAINTS["neighbor"]}), ((1, 1), {}),
     ((2, 2), {"neighbor": DEMO_CONSTRAINTS["neighbor"]})],
)
def test_grids_that_need_only_some_rules(shape, constraints):
    # a grid without diagonal pairs never consults the next-neighbour rule (nor a single cell any)
    maxima = lattice_maxima(*shape, seed=2)
    ours, plain = optimiser(shape, maxima, constraints=constraints), optimiser(
        shape, maxima, PlainFrequencyOptimizer, constraints)
    f = np.array(maxima) - np.linspace(0, 0.4, shape[0] * shape[1]).reshape(shape)
    assert same_outcome(outcome(lambda: ours.evaluate(f)), outcome(lambda: plain.evaluate(f)))
    np.random.seed(6)
    mine = outcome(lambda: ours.optimize(200))
    np.random.seed(6)
    theirs = outcome(lambda: plain.optimize(200))
    if mine[0] == "answers":
        assert np.array_equal(mine[1][0], theirs[1][0]) and same_outcome(("answers", mine[1][1]),
                                                                         ("answers", theirs[1][1]))
    else:
        assert mine == theirs


def record(**changes):
    neighbor = dict(DEMO_CONSTRAINTS["neighbor"], **changes)
    return {"neighbor": neighbor, "next_neighbor": DEMO_CONSTRAINTS["next_neighbor"]}


@pytest.mark.parametrize(
    "constraints",
    [record(min="0.06"), record(max=None), record(min=None), record(max="x", min=10),
     record(exclude=[("a", 0.2)]), record(exclude=[(0.1,)]), record(exclude=[(0.1, 0.2, 0.3)]), record(exclude=None),
     record(exclude=[5]), record(exclude=iter([(0.155, 0.215)])), record(min=np.float64(0.06)),
     record(min=2 ** 60), {"neighbor": None, "next_neighbor": None}, {"neighbor": DEMO_CONSTRAINTS["neighbor"],
                                                                      "next_neighbor": {"min": 0.02}}],
)
def test_constraints_that_are_no_plain_numbers_behave_as_in_python(constraints):
    shape = (3, 3)
    maxima = lattice_maxima(*shape, seed=8)
    f = np.array(maxima) - np.array([[0.0, 0.1, 0.25], [0.3, 0.05, 0.2], [0.12, 0.4, 0.0]])
    ours = outcome(lambda: optimiser(shape, maxima, constraints=constraints).evaluate(f))
    plain = outcome(lambda: optimiser(shape, maxima, PlainFrequencyOptimizer, constraints).evaluate(f))
    assert same_outcome(ours, plain), (ours, plain)
    assert ours[0] is not RuntimeError and ours[0] is not SystemError


def test_rules_of_the_demonstration_with_text_refused_like_python():
    o = optimiser((3, 3), lattice_maxima(3, 3), constraints=record(min="0.06"))
    with pytest.raises(TypeError):
        o.evaluate(np.full((3, 3), 4.0))
    with pytest.raises(TypeError, match="'<=' not supported between instances of 'str' and 'float'"):
        o.is_diff_allowed(0.1, "neighbor")
    with pytest.raises(TypeError):
        o.optimize(3)


class Lenient(AdvancedFrequencyOptimizer):
    def is_diff_allowed(self, diff, constraint_type):
        return constraint_type == "neighbor" or diff > 0.5


class PlainLenient(PlainFrequencyOptimizer):
    is_diff_allowed = Lenient.is_diff_allowed


class Counted(AdvancedFrequencyOptimizer):
    calls = 0

    def evaluate(self, freq_matrix):
        Counted.calls += 1
        score, violations = super().evaluate(freq_matrix)
        return score - 0.001 * freq_matrix[0, 0], violations


class PlainCounted(PlainFrequencyOptimizer):
    def evaluate(self, freq_matrix):
        score, violations = super().evaluate(freq_matrix)
        return score - 0.001 * freq_matrix[0, 0], violations


@pytest.mark.parametrize("ours, plain", [(Lenient, PlainLenient), (Counted, PlainCounted)])
def test_a_subclass_method_is_called_by_the_others(ours, plain):
    maxima = lattice_maxima(3, 4, seed=1)
    f = np.array(maxima) * 0.95
    assert same_outcome(outcome(lambda: optimiser((3, 4), maxima, ours).evaluate(f)),
                        outcome(lambda: optimiser((3, 4), maxima, plain).evaluate(f)))
    answers = []
    for cls in (ours, plain):
        np.random.seed(4)
        answers.append(optimiser((3, 4), maxima, cls).optimize(300))
        answers[-1] += (np.random.random(),)  # the same draws were made
    (p1, e1, r1), (p2, e2, r2) = answers
    assert np.array_equal(p1, p2) and same_outcome(("answers", e1), ("answers", e2)) and r1 == r2


def test_a_patched_method_is_honoured_and_the_own_path_comes_back(monkeypatch):
    maxima = lattice_maxima(3, 3, seed=1)
    f = np.array(maxima) * 0.95
    o = optimiser((3, 3), maxima)
    strict = o.evaluate(f)
    assert strict[1]  # the demonstration's rules refuse some pairs of this plan
    asked = []
    o.is_diff_allowed = lambda diff, kind: asked.append((type(diff), kind)) or True
    assert o.evaluate(f) == (np.mean(f / np.array(maxima)), {})
    assert len(asked) == 24 + 16 and asked[0] == (np.float64, "neighbor")
    del o.is_diff_allowed
    assert same_outcome(("answers", o.evaluate(f)), ("answers", strict))
    calls = []
    monkeypatch.setattr(AdvancedFrequencyOptimizer, "evaluate",
                        lambda self, m: calls.append(m.copy()) or (float(calls and len(calls)), {}))
    plan, evaluation = o.optimize(50)
    assert len(calls) == 3 and evaluation == (3.0, {})  # the start, one step that ends it, the answer


@pytest.mark.parametrize("plan", ["\ud800", None, "abc", [["a", "b"], ["c", "d"]], object(), [[1, 2], [3]]])
def test_plans_that_are_no_arrays_of_numbers_fail_as_in_python(plan):
    maxima = [[4.5, 4.5], [4.5, 4.5]]
    ours = outcome(lambda: optimiser((2, 2), maxima).evaluate(plan))
    plain = outcome(lambda: optimiser((2, 2), maxima, PlainFrequencyOptimizer).evaluate(plan))
    assert ours[0] is plain[0] and ours[0] in (TypeError, ValueError)
    with pytest.raises((TypeError, ValueError)):
        optimiser((2, 2), maxima).visualize(plan)
    plt.close("all")


def test_a_draw_that_answers_no_number_is_a_type_error(monkeypatch):
    monkeypatch.setattr(np.random, "uniform", lambda *a: None)
    with pytest.raises(TypeError):
        optimiser((2, 2), [[4.5, 4.5], [4.5, 4.5]]).optimize(3)


@pytest.mark.parametrize("grid_size", [5, None, (3, 3, 1), (3,), "ab", "iterator"])
def test_grid_sizes_unpack_as_in_python(grid_size):
    size = (lambda: iter([2, 2, 2])) if grid_size == "iterator" else (lambda: grid_size)
    ours = outcome(lambda: AdvancedFrequencyOptimizer(grid_size=size()).rows)
    plain = outcome(lambda: PlainFrequencyOptimizer(grid_size=size()).rows)
    assert ours == plain
