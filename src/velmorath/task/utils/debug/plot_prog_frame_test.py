import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from radeva.commands import READ, WRITE  # noqa: E402
from radeva.config import Config  # noqa: E402
from waveforms import cosPulse, square  # noqa: E402

import velmorath.task.utils.debug.plot_prog_frame as ppf  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def config(delay=0.0):
    channel = {"sample_rate": 1e9, "LEN": 2e-6, "calibration": {"delay": delay}}
    return Config({
        "etc": {"mapping": {"waveform_Z": "channel.Z", "waveform_RF": "channel.RF"}},
        "Q0": {"channel": {"Z": "AWG1.CH1", "RF": "AWG1.CH2"}},
        "Q10": {"channel": {"Z": "AWG1.CH3"}},
        "M1": {"channel": {"RF": "AWG2.CH1"}},
        "Q2": {"channel": {}},
        "channels": {"AWG1": {"CH1": channel, "CH2": channel, "CH3": channel}, "AWG2": {"CH1": channel}},
    })


def program():
    return [
        WRITE("Q0.waveform.Z", 0.2 * square(400e-9) >> 300e-9),
        WRITE("AWG1.CH1.Vpp", 0.5),
        WRITE("Q0.waveform.RF", 0.5 * cosPulse(40e-9) >> 100e-9),
        WRITE("Q10.waveform.Z", -0.3 * square(200e-9) >> 800e-9),
        WRITE("M1.waveform.RF", 0.4 * square(1e-6) >> 1.2e-6),
        READ("AD.CH1.IQ", None),
        WRITE("Q2.waveform.Z", square(100e-9)),     # no channel information: no raw line
    ]


def test_defaults_draw_raw_lines_in_sorted_rows():
    assert ppf.plot_prog_frame(config(), program()) is None
    fig = plt.gcf()
    ax = fig.axes[0]
    assert fig.get_size_inches().tolist() == [8, 3]         # 4 rows: 1 + round(2 * 4 / 4)
    assert [t.get_text() for t in ax.texts] == ["M1", "Q0", "Q10"]   # Q2 draws nothing
    assert [t.get_position() for t in ax.texts] == [(pytest.approx(-6.93), 0), (pytest.approx(-6.93), -2),
                                                    (pytest.approx(-6.93), -4)]
    # channel colours: RF (first met, in M1) C0, Z C1; raw lines take C5 + that
    assert [line.get_color() for line in ax.lines] == ["C5", "C6", "C5", "C6"]
    assert ax.get_xlim() == (-1, 100) and not ax.axison
    q0_z = ax.lines[1]
    assert np.max(q0_z.get_ydata()) == pytest.approx(-2 + 0.2)
    assert q0_z.get_drawstyle() == "steps-post"


def test_raw_line_points(monkeypatch):
    monkeypatch.setattr(ppf, "sample_waveform",
                        lambda w, cal, rate, start, stop, with_x: (np.array([0, 1, 2, 3]) * 1e-9,
                                                                   np.array([1.0, 2.0, 3.0, 4.0])))
    info = {"calibration": {}, "sample_rate": 1e9, "LEN": 4e-9}
    monkeypatch.setattr(ppf, "get_raw_channel_info", lambda address, mapping, cfg: info)
    cmds = [WRITE("Q0.waveform.Z", square(1e-9))]
    ppf.plot_prog_frame(config(), cmds)
    line = plt.gcf().axes[0].lines[0]
    assert np.allclose(line.get_xdata(), [-0.0003, 0, 0.001, 0.002, 0.003, 0.0033])
    assert line.get_ydata().tolist() == [4.0, 1.0, 2.0, 3.0, 4.0, 4.0]
    info["calibration"] = {"delay": 1e-9}
    ppf.plot_prog_frame(config(), cmds)
    assert np.allclose(plt.gcf().axes[0].lines[0].get_xdata(), [-0.0013, -0.001, 0, 0.001, 0.002, 0.0023])


def test_ideal_and_raw_lines_share_rows(tmp_path):
    fig, ax = plt.subplots()
    ppf.plot_prog_frame(config(), program(), fig=fig, axis=ax, ideal=True, start=0, stop=3e-6, sample_rate=2e9)
    assert ax.get_xlim() == (0, 3)
    ideal = [line for line in ax.lines if line.get_drawstyle() == "default"]
    raw = [line for line in ax.lines if line.get_drawstyle() == "steps-post"]
    assert [line.get_color() for line in ideal] == ["C0", "C1", "C0", "C1", "C1"]
    assert len(ideal[0].get_xdata()) == 6000 and ideal[0].get_xdata()[1] == pytest.approx(0.0005)
    assert [line.get_color() for line in raw] == ["C5", "C6", "C5", "C6"]
    assert [t.get_text() for t in ax.texts] == ["M1", "Q0", "Q10", "Q2"]
    assert ax.texts[0].get_position()[0] == pytest.approx(-0.21)
    fig.savefig(tmp_path / "frame.png")


def test_ideal_defaults_and_filters():
    ppf.plot_prog_frame(config(), program(), ideal=True, raw=False, keys=["Q0"])
    ax = plt.gcf().axes[0]
    assert ax.get_xlim() == (0, 99) and len(ax.lines[0].get_xdata()) == 1001
    assert ax.lines[0].get_xdata()[-1] == pytest.approx(99)
    assert [t.get_text() for t in ax.texts] == ["Q0"]
    n = len(plt.get_fignums())
    ppf.plot_prog_frame(config(), program(), ideal=False, raw=False, start=1e-6)
    assert len(plt.get_fignums()) == n + 1
    ax = plt.gcf().axes[0]
    assert len(ax.lines) == 0 and len(ax.texts) == 0 and ax.get_xlim() == (1, 100)


def test_later_command_replaces_and_colours_cycle():
    cmds = [WRITE(f"Q0.waveform.c{k}", square(10e-9)) for k in range(6)]
    cmds.insert(1, WRITE("Q0.waveform.c0", 0.5 * square(10e-9)))
    ppf.plot_prog_frame(config(), cmds, ideal=True, raw=False)
    ax = plt.gcf().axes[0]
    assert [line.get_color() for line in ax.lines] == ["C0", "C1", "C2", "C3", "C4", "C0"]
    assert np.max(ax.lines[0].get_ydata()) == pytest.approx(0.5)


@pytest.mark.parametrize("rows, height", [(1, 2), (2, 2), (3, 3), (4, 3), (5, 3), (6, 4), (7, 5), (8, 5), (9, 5), (10, 6), (11, 7)])
def test_figure_heights(rows, height):
    cmds = [WRITE(f"E{k}.waveform.Z", square(1e-9)) for k in range(rows)]
    ppf.plot_prog_frame(config(), cmds)
    assert plt.gcf().get_size_inches().tolist() == [8, height]


def test_errors():
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected at least 2, got 1\)$"):
        ppf.plot_prog_frame(config(), [WRITE("Q0", square(1e-9))])
    assert plt.get_fignums() == []

    class NoItems:
        def query(self, key):
            return 3

    with pytest.raises(AttributeError):
        ppf.plot_prog_frame(NoItems(), [])
    with pytest.raises(AttributeError):
        ppf.plot_prog_frame(config(), [object()])


@pytest.mark.parametrize(
    "pairs,error,message",
    [
        ([("waveform_Z",)], ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ([["waveform_Z", "channel.Z", "extra"]], ValueError, r"^too many values to unpack \(expected 2\)$"),
        ([None], TypeError, r"^cannot unpack non-iterable NoneType object$"),
    ],
)
def test_mapping_items_are_unpacked_as_pairs(odd_items, pairs, error, message):
    class Cfg:
        def query(self, key):
            return odd_items(pairs)

    with pytest.raises(error, match=message):
        ppf.plot_prog_frame(Cfg(), [])
    assert plt.get_fignums() == []


def test_surface(surface):
    s = surface(ppf)
    assert s["plot_prog_frame"][1] == (
        "(cfg: radeva.config.Config, cmds: list[radeva.commands.COMMAND], start: float | None = None, "
        "stop: float | None = None, keys: list[str] | None = None, sample_rate: float | None = None, "
        "fig: matplotlib.figure.Figure | None = None, axis: matplotlib.axes._axes.Axes | None = None, "
        "stack_hight: float = 2, ideal: bool = False, raw: bool = True)")
    assert list(s)[1:] == ["plt", "COMMAND", "get_raw_channel_info", "sample_waveform", "Waveform", "np", "Config",
                           "plot_prog_frame"]
