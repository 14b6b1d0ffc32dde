import importlib
import runpy
import sys

import numpy as np
import pytest
from orbel.app import get_data_by_rid

import velmorath.task.orbel.experiments.network_analysis as na


class FakeTask:
    def __init__(self, log):
        self.log = log
        self.rid = 77

    def bar(self, **kw):
        self.log.append(("bar", kw))


class FakeRecipe:
    def __init__(self, log, name, signal):
        self.log, self.name, self.signal, self.items, self.circuit = log, name, signal, {}, None
        log.append(("Recipe", name, signal))

    def __setitem__(self, k, v):
        self.log.append(("set", k, v))
        self.items[k] = v

    def __getitem__(self, k):
        self.log.append(("get", k))
        return self.items[k]

    def export(self):
        return ("export", self)


@pytest.fixture
def fake(monkeypatch):
    log = []
    monkeypatch.setattr(na, "Recipe", lambda name, signal: FakeRecipe(log, name, signal))

    def submit(export, **kw):
        log.append(("submit", export[1].circuit, kw))
        return FakeTask(log)

    monkeypatch.setattr(na, "submit", submit)
    return log


def test_defaults_build_one_nas21_recipe(fake):
    assert na.network_analysis() == 77
    assert fake == [
        ("Recipe", "NAS21", "S"),
        ("set", "NA.CH1.FrequencyStart", 3000000000.0), ("set", "NA.CH1.FrequencyStop", 7300000000.0),
        ("set", "NA.CH1.NumberOfPoints", 1001), ("set", "NA.CH1.Bandwidth", 300), ("set", "power", -30),
        ("get", "power"), ("set", "NA.CH1.Power", -30),
        ("submit", [[(("GET", "S"), "NA.CH1")]], {"block": True, "preview": []}),
        ("bar", {"interval": 0.1})]


def test_power_sweep_and_odd_channel_names(fake):
    class Channel:
        def __format__(self, spec):
            return "VNA.CH2"

    ch = Channel()
    na.network_analysis_2d(power_points=1, ch_name=ch)
    sets = {e[1]: e[2] for e in fake if e[0] == "set"}
    assert isinstance(sets["power"], np.ndarray) and sets["power"].tolist() == [-30.0]
    assert sets["VNA.CH2.Power"] is sets["power"] and "VNA.CH2.NumberOfPoints" in sets
    assert fake[-2][1] == [[(("GET", "S"), ch)]]
    fake.clear()
    na.network_analysis_2d()
    sets = {e[1]: e[2] for e in fake if e[0] == "set"}
    assert sets["power"].tolist() == list(np.linspace(-30, -10, 21)) and sets["NA.CH1.NumberOfPoints"] == 1001
    assert sum(e[0] == "submit" for e in fake) == 1


def test_scans_reach_the_measurement_server(capsys):
    rid = na.network_analysis(frequency_start=4e9, frequency_stop=5e9, number_of_points=11)
    rec = get_data_by_rid(rid)
    assert rec["name"] == "NAS21" and rec["meta"]["other"]["NA.CH1.FrequencyStart"] == 4e9
    assert rec["data"]["S"].shape[-1] == 11
    rid2 = na.network_analysis_2d(number_of_freq_points=5, power_points=3)
    rec2 = get_data_by_rid(rid2)
    assert rec2["meta"]["axis"]["power"]["def"].tolist() == [-30.0, -20.0, -10.0]
    assert rec2["data"]["S"].shape == (3, 5)


def test_module_surface(surface):
    s = surface(na)
    assert s["network_analysis"][1] == ("(frequency_start=3000000000.0, frequency_stop=7300000000.0, "
                                        "number_of_points=1001, power=-30, band_width=300, signal='S', "
                                        "ch_name='NA.CH1')")
    assert s["network_analysis"][2].splitlines()[1] == "    网分扫描S21实验"
    assert s["network_analysis"][2].endswith("ch_name:通道名称，与设备驱动有关，一般不改变\n    ")
    assert s["network_analysis_2d"][2] is None
    assert s["__doc__"] == ("NoneType", "None")
    assert list(s)[1:] == ["np", "Recipe", "submit", "network_analysis", "network_analysis_2d"]


def test_packages_import_nothing_and_the_module_scans_as_main(subprocess_env, tmp_path):
    import subprocess
    code = ("import sys, velmorath.task.orbel.experiments, velmorath.analysis, velmorath.task.utils.debug\n"
            "print(sorted(m for m in sys.modules if m.endswith(('network_analysis', 'plot_prog_frame'))))")
    out = subprocess.run([sys.executable, "-c", code], env=subprocess_env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
    env = dict(subprocess_env, ORBEL_DATA_DIR=str(tmp_path / "data"))
    run = subprocess.run([sys.executable, "-m", "velmorath.task.orbel.experiments.network_analysis"], env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    check = ("from orbel.app import get_data_by_rid; r = get_data_by_rid(1); "
             "print(r['name'], r['meta']['other']['NA.CH1.NumberOfPoints'])")
    out = subprocess.run([sys.executable, "-c", check], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["NAS21", "1001"]
