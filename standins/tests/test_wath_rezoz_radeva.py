import json
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import signal

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from radeva.config import Config  # noqa: E402
from radeva.kernel_utils import get_raw_channel_info, sample_waveform  # noqa: E402
from rezoz.auxfile import safe_name, saveconfig_old  # noqa: E402
from waveforms import square  # noqa: E402
from wath.signal import exp_decay_distortion, exp_decay_filter, predistort  # noqa: E402


def test_line_model_has_the_exponential_step_response():
    fs, amp, tau = 1e9, 0.1, 20e-9
    a, b = exp_decay_distortion(amp, tau, fs)
    n = np.arange(400)
    step = signal.lfilter(b, a, np.ones(400))
    assert np.allclose(step, 1 + amp * np.exp(-n / (tau * fs)))


@pytest.mark.parametrize("pairs", [[(0.1, 20e-9)], [(-0.05, 5e-9), (0.2, 100e-9)]])
def test_predistortion_inverts_the_line(pairs):
    fs = 2e9
    x = np.zeros(2000)
    x[300:1200] = 0.4
    filters = [(b, a) for a, b in (exp_decay_filter(amp, tau, fs) for amp, tau in pairs)]
    y = predistort(x, filters, None)
    for amp, tau in pairs:
        a, b = exp_decay_distortion(amp, tau, fs)
        y = signal.lfilter(b, a, y)
    assert np.allclose(y, x, atol=1e-12)


def test_predistort_starts_at_rest_on_the_initial_level():
    fs = 1e9
    a, b = exp_decay_filter(0.1, 20e-9, fs)
    x = np.full(50, 0.3)
    assert np.allclose(predistort(x, [(b, a)], None, initial=0.3), 0.3)
    assert not np.allclose(predistort(x, [(b, a)], None), 0.3)
    assert np.array_equal(predistort(x, [], None, initial=0.3), x)
    with pytest.raises(ValueError):
        exp_decay_filter(0.1, -1e-9, fs)


def test_saveconfig_old_writes_figure_and_json_under_one_safe_name(tmp_path):
    fig, ax = plt.subplots()
    ax.plot([0, 1], [1, 0])
    data = {"data": {"meta": {"id": 3}, "state": np.array([[1, 2], [2, 1]]), "z": np.array([1 + 2j])}}
    path = saveconfig_old(data=data, title="CZ_['Q0', '../../etc']Q0Q1", fig=fig, basepath=tmp_path)
    plt.close(fig)
    assert path.parent == tmp_path and path.suffix == ".png"
    assert path.name.startswith("CZ__Q0_etc_Q0Q1_")
    files = sorted(p.name for p in tmp_path.iterdir())
    assert len(files) == 2 and files[0].endswith(".json")
    stored = json.loads((tmp_path / files[0]).read_text())
    assert stored["data"]["state"] == [[1, 2], [2, 1]] and stored["data"]["z"] == {"real": [1.0], "imag": [2.0]}
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # a second report of the same title gets a name of its own
    assert saveconfig_old(data={}, title="CZ_['Q0', '../../etc']Q0Q1", basepath=tmp_path) != path


def test_saveconfig_old_never_pickles(tmp_path):
    path = saveconfig_old(data={"raw": b"abc", "x": np.arange(3)}, title="t", basepath=tmp_path)
    assert path.suffix == ".npz"
    with np.load(path, allow_pickle=False) as z:
        assert z["raw"] == b"abc" and z["x"].tolist() == [0, 1, 2]
    with pytest.raises(TypeError):
        saveconfig_old(data={"x": {1, 2}}, title="t", basepath=tmp_path)
    with pytest.raises(ValueError):
        saveconfig_old(data={}, title="t", basepath=None)


@pytest.fixture
def one_second(monkeypatch):
    """Every save stamped with the same second, so that their titles alone decide the names."""
    import rezoz.auxfile as afl

    monkeypatch.setattr(afl.time, "strftime", lambda fmt: "20260101-000000")
    return afl


@pytest.mark.parametrize("kinds", [["json"] * 8, ["json", "npz"] * 4])
def test_saveconfig_old_racing_saves_of_one_title_each_keep_their_record(tmp_path, monkeypatch, one_second, kinds):
    n = len(kinds)
    together = threading.Barrier(n, timeout=20)
    plain = one_second._plain

    def in_step(x):
        # all saves go on together from the middle of their work (each stores one numpy integer)
        if isinstance(x, np.integer):
            together.wait()
        return plain(x)

    monkeypatch.setattr(one_second, "_plain", in_step)

    def save(i):
        data = {"i": np.int64(i)} if kinds[i] == "json" else {"i": np.int64(i), "raw": b"x"}
        return saveconfig_old(data=data, title="race", basepath=tmp_path)

    with ThreadPoolExecutor(n) as pool:
        paths = list(pool.map(save, range(n)))
    assert len(set(paths)) == n and sorted(tmp_path.iterdir()) == sorted(paths)

    def stored(path):
        if path.suffix == ".json":
            return json.loads(path.read_text())["i"]
        with np.load(path, allow_pickle=False) as z:
            return int(z["i"])

    assert sorted(stored(p) for p in paths) == list(range(n))


def test_saveconfig_old_failed_figure_keeps_the_data_and_frees_the_name(tmp_path, one_second):
    class Broken:
        def savefig(self, *args, **kwargs):
            raise OSError("disk full")

    with pytest.raises(OSError, match="disk full"):
        saveconfig_old(data={"a": 1}, title="t", fig=Broken(), basepath=tmp_path)
    assert [p.name for p in tmp_path.iterdir()] == ["t_20260101-000000.json"]
    assert saveconfig_old(data={"a": 2}, title="t", basepath=tmp_path).name == "t_20260101-000000-1.json"


@pytest.mark.parametrize("title, name", [("", "untitled"), ("..", "untitled"), ("a/b\\c d", "a_b_c_d"),
                                         ("QQ" * 100, "QQ" * 60), ("量子", "untitled")])
def test_safe_name(title, name):
    assert safe_name(title) == name


def test_raw_channel_info_and_sampling():
    cfg = Config({"Q0": {"channel": {"Z": "AWG1.CH2"}},
                  "channels": {"AWG1": {"CH2": {"sample_rate": 1e9, "LEN": 4e-9, "calibration": {"delay": 1e-9}}}}})
    mapping = {".waveform.Z": "channel.Z"}
    info = get_raw_channel_info("Q0.waveform.Z", mapping, cfg)
    assert info == {"calibration": {"delay": 1e-9}, "sample_rate": 1e9, "LEN": 4e-9}
    assert get_raw_channel_info("Q0.waveform.RF", mapping, cfg) is None
    assert get_raw_channel_info("Q1.waveform.Z", mapping, cfg) is None
    x, y = sample_waveform(square(2e-9) >> 2e-9, info["calibration"], 1e9, start=0, stop=4e-9, with_x=True)
    assert np.allclose(x, [0, 1e-9, 2e-9, 3e-9]) and y.tolist() == [0.0, 0.0, 1.0, 1.0]
