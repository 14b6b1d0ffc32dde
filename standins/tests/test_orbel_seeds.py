"""The noise of the simulated server's data: every task draws its own, as an instrument does, so
repeated measurements average down; `ORBEL_LAB_SEED` fixes it for a run that must come out the
same, and the record keeps the seed it ran with."""
import numpy as np
import pytest

from orbel.app import Recipe, TaskFailed, get_data_by_rid, s, submit

HEAD = [("!path", "~/workflows"), ("!arch", "utils.arch:tavix"), ("!import", "utils.libs.u3", "lib")]

# A single-shot read-out of Q0 for each of three points: on the lab (the circuits name their
# architecture), and as noise (they name none, and the tests' server has no set-up of its own).
CIRCUITS = {
    "lab": lambda k, ctx=None: HEAD + [(("Delay", 1e-8 * (k + 1)), "Q0"), (("Measure", 0), "Q0")],
    "noise": lambda k, ctx=None: [(("Delay", 1e-8 * (k + 1)), "Q0"), (("Measure", 0), "Q0")],
}


def _shots(kind, name="singleshot"):
    """(data, recorded seed) of a fresh task of the recipe."""
    rcp = Recipe(name, signal="iq", shots=64)
    rcp.circuit = CIRCUITS[kind]
    rcp["k"] = [0, 1, 2]
    record = get_data_by_rid(submit(rcp.export(), block=True, preview=[]).result()["rid"])
    assert record["meta"]["simulated"] == kind
    seed = record["meta"][kind]["seed"]
    assert type(seed) is int and seed >= 0
    return record["data"]["iq"], seed


@pytest.mark.parametrize("kind", ["lab", "noise"])
def test_repeated_tasks_draw_fresh_noise_and_the_recorded_seed_makes_a_task_again(monkeypatch, kind):
    monkeypatch.delenv("ORBEL_LAB_SEED", raising=False)
    first, seed = _shots(kind)
    again, other = _shots(kind)
    assert first.shape == again.shape == (3, 64, 1)
    assert seed != other
    assert not np.any(first == again)  # not one shot of the repeat is the first run's

    monkeypatch.setenv("ORBEL_LAB_SEED", str(seed))
    for _ in range(2):
        same, recorded = _shots(kind)
        np.testing.assert_array_equal(same, first)
        assert recorded == seed

    # the setting fixes the noise of each recipe, not one noise for all of them
    assert not np.array_equal(_shots(kind, name="singleshot again")[0], first)
    monkeypatch.setenv("ORBEL_LAB_SEED", str(seed + 1))
    assert not np.array_equal(_shots(kind)[0], first)


@pytest.mark.parametrize("text", ["seven", "1.5", "0x10", "-1", "1e3"])
@pytest.mark.parametrize("kind", ["lab", "noise"])
def test_a_malformed_seed_setting_fails_the_task_naming_it(monkeypatch, kind, text):
    monkeypatch.setenv("ORBEL_LAB_SEED", text)
    rcp = Recipe("singleshot", signal="iq", shots=4)
    rcp.circuit = CIRCUITS[kind]
    rcp["k"] = [0, 1]
    task = submit(rcp.export(), block=True, preview=[])
    with pytest.raises(TaskFailed, match=f"ORBEL_LAB_SEED must be a whole number.*not '{text}'"):
        task.result()
    assert task.rid is None and "ORBEL_LAB_SEED" in s.task(task.tid)["error"]
    with pytest.raises(KeyError):
        get_data_by_rid(1)


@pytest.mark.parametrize("text, seed", [(" 7 ", 7), ("0", 0), (str(2**64 + 5), 2**64 + 5)])
def test_the_seed_setting_is_a_whole_number_of_any_size(monkeypatch, text, seed):
    monkeypatch.setenv("ORBEL_LAB_SEED", text)
    assert _shots("noise")[1] == seed
