import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import velmorath.task.utils.plot as vp  # noqa: E402

TEN = [f"Q{k}" for k in range(10)]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.mark.parametrize("names, xs, ys", [
    (TEN, [0, 1, 2, 0, 1, 2, 0, 1, 2, 0], [0, 0, 0, 1, 1, 1, 2, 2, 2, 3]),
    (["a", "b", "c"], [0, 0, 0], [0, 1, 2]),
    (["a", "b", "c", "d"], [0, 1, 0, 1], [0, 0, 1, 1]),
    ([], [], []),
])
def test_get_pos_without_layout(names, xs, ys):
    assert vp.get_pos(None, qubits=names) == (xs, ys)
    assert vp.get_pos(None, couplers=names) == (xs, ys)
    assert vp.get_pos(None, qubits=names, couplers=["x"]) == (xs, ys)


LAYOUT = {"qubits": {"Q0": {"pos": (0, 0)}, "Q1": {"pos": (1, 1, 9)}, "Q2": {"pos": (2, 0)}},
          "couplers": {"C0": {"qubits": ["Q0", "Q1"]}, "C1": {"qubits": ("Q0", "Q2")}}}


def test_get_pos_with_layout():
    assert vp.get_pos(LAYOUT, qubits=["Q2", "Q1"]) == ([2, 1], [0, 1])
    xs, ys = vp.get_pos(LAYOUT, couplers=["C0", "C1"])
    assert (xs, ys) == ([0.5, 1.0], [0.5, 0.0]) and all(type(v) is float for v in xs + ys)
    assert vp.get_pos(LAYOUT, qubits=["Q0"], couplers=["C0"]) == ([0], [0])
    with pytest.raises(KeyError):
        vp.get_pos(LAYOUT, qubits=["Q9"])
    with pytest.raises(UnboundLocalError):
        vp.get_pos(LAYOUT)
    with pytest.raises(UnboundLocalError):
        vp.make_subplots()


def test_ten_qubits_on_a_near_square_grid():
    fig, grid = vp.make_subplots(qubits=TEN, figsize=(6, 8))
    assert fig.get_size_inches().tolist() == [6, 8]
    assert len(fig.axes) == 12 and list(grid) == TEN
    for name, block in grid.items():
        assert block.shape == (1, 1) and block[0, 0].get_title() == name and block[0, 0].axison
    off = [ax for ax in fig.axes if not ax.axison]
    assert len(off) == 2 and {(ax.get_subplotspec().rowspan.start, ax.get_subplotspec().colspan.start)
                              for ax in off} == {(3, 1), (3, 2)}


def test_blocks_of_a_subgrid():
    fig, grid = vp.make_subplots(qubits=["Q0", "Q1", "Q2"], subgrid=(2, 3))   # one column, three rows
    axes = np.array(fig.axes).reshape(6, 3)
    assert grid["Q1"].shape == (2, 3) and grid["Q1"][0, 0] is axes[2, 0]
    titled = [ax for ax in fig.axes if ax.get_title()]
    assert [ax.get_title() for ax in titled] == ["Q0", "Q1", "Q2"]


def test_layout_shapes_the_grid(tmp_path):
    # diagonal lattice: x = 2 * column + row % 2, y = row -> a checkerboard, half the cells empty
    layout = {"qubits": {}}
    names = []
    for r in range(3):
        for c in range(3):
            name = f"Q{r * 3 + c}"
            names.append(name)
            layout["qubits"][name] = {"pos": (5 + 2 * c + r % 2, r)}
    fig, grid = vp.make_subplots(qubits=names, layout=layout)
    assert len(fig.axes) == 3 * 6 and len(grid) == 9
    on = {(ax.get_subplotspec().rowspan.start, ax.get_subplotspec().colspan.start) for ax in fig.axes if ax.axison}
    assert on == {(r, 2 * c + r % 2) for r in range(3) for c in range(3)}
    assert grid["Q0"][0, 0] is np.array(fig.axes).reshape(3, 6)[0, 0]       # x = 5 is column 0
    fig.savefig(tmp_path / "checkerboard.png")
    assert (tmp_path / "checkerboard.png").stat().st_size > 0


def test_single_element_and_shared_cells():
    fig, grid = vp.make_subplots(qubits=["Q0"])
    assert grid["Q0"].shape == (1, 1) and grid["Q0"][0, 0] is fig.axes[0]
    layout = {"qubits": {"A": {"pos": (0, 0)}, "B": {"pos": (0, 0)}, "C": {"pos": (1, 0)}}}
    _, grid = vp.make_subplots(qubits=["A", "B", "C"], layout=layout)
    assert list(grid) == ["B", "C"]
    with pytest.raises(ValueError):
        vp.make_subplots(qubits=[])
    with pytest.raises(Exception):
        vp.make_subplots(qubits=["Q0"], not_a_figure_option=1)


def test_surface(surface):
    s = surface(vp)
    assert s["get_pos"] == ("function", "(layout, qubits=None, couplers=None)", None)
    assert s["make_subplots"] == ("function", "(qubits=None, couplers=None, subgrid=(1, 1), layout=None, **fig_kw)",
                                  None)


# A caller's len() sizes the positions loop: a len() that lies must still let Ctrl+C through at once,
# and one whose positions cannot fit (2**31 - 1 of them) is MemoryError before the loop, never after
# filling memory.  Each call runs in a process of its own under a 1 GB address-space cap
# (tests/interrupt_child.py), where the interrupt comes after 50 ms of the process's CPU time;
# `FITS` stands for a mapping holding "Q0" whose len() is 10**7 (positions that fit under the cap).
LYING = [
    "m.make_subplots(qubits=MAPPING_LIES)",
    "m.make_subplots(couplers=MAPPING_LIES)",
    "m.get_pos(None, qubits=LIES)",
    "m.get_pos(LAYOUT, qubits=LIES)",
]
FITS = "type('Fits', (dict,), {'__len__': lambda self: 10**7})({'Q0': 1})"
INTERRUPTED = [
    f"m.make_subplots(qubits={FITS})",
    f"m.make_subplots(couplers={FITS})",
    f"m.get_pos(None, qubits={FITS})",
    "m.get_pos(LAYOUT, qubits=LIES)",
]


def lying_call(subprocess_env, mode, call):
    import subprocess
    import sys
    from pathlib import Path

    child = Path(__file__).resolve().parents[4] / "tests" / "interrupt_child.py"
    env = {**subprocess_env, "OPENBLAS_NUM_THREADS": "1", "MPLBACKEND": "Agg"}
    call = call.replace("LAYOUT", "{'qubits': {'Q0': {'pos': (0, 0)}}}")
    done = subprocess.run([sys.executable, str(child), mode, str(1024**3), "velmorath.task.utils.plot", call],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("call", INTERRUPTED)
def test_ctrl_c_stops_a_lying_length_at_once(subprocess_env, call):
    # "KeyboardInterrupt after MemoryError" is the loop that never looked for the interrupt.
    assert lying_call(subprocess_env, "interrupt", call) == "KeyboardInterrupt in the call"


# (With the layout every position is an object of the layout's own: the list grows by a pointer a
# step, which takes long to fill the cap and shows nothing more.)
@pytest.mark.parametrize("call", [c for c in LYING if "LAYOUT" not in c])
def test_a_lying_length_runs_out_of_memory_as_memory_error(subprocess_env, address_space_cap, call):
    # not "RuntimeError: Could not allocate int object!"
    assert lying_call(subprocess_env, "memory", call).startswith("MemoryError")
