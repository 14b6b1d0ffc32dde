"""rezoz (spectrum model, side files), dev (drivers) and the workflow tree `utils`."""

import importlib
import importlib.machinery
import importlib.util
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import dev
from rezoz import auxfile
from rezoz.dataTools import flux2freq, freq2flux

WORKFLOWS = Path(__file__).resolve().parents[1] / "workflows"
SPECTRUM = [6.0, 1.0, 0.05, 0.2]  # fmax GHz, period, offset (sweet spot), Ec GHz


# -- rezoz -------------------------------------------------------------------------------

@pytest.mark.parametrize("b0", [0.3, -0.2, 0.05, 1.3, -0.9])
@pytest.mark.parametrize("freq_shift", [-0.8, -0.1, 0.0])
def test_freq2flux_inverts_the_model_on_the_slope_of_b0(b0, freq_shift):
    f0 = flux2freq(b0, SPECTRUM)
    amp = freq2flux(f0 + freq_shift, f0, b0, SPECTRUM)
    assert isinstance(amp, float)
    assert flux2freq(b0 + amp, SPECTRUM) == pytest.approx(f0 + freq_shift, abs=1e-9)
    # the same period and the same side of the sweet spot
    centre = 0.05 + round(b0 - 0.05)
    assert abs(b0 + amp - centre) <= 0.5 + 1e-12
    assert (b0 + amp - centre) * (b0 - centre) >= 0


def test_freq2flux_applies_the_detuning_from_the_measured_frequency():
    # the measured f0 is 30 MHz off the model; the move asked for is still 200 MHz down
    b0 = 0.25
    amp = freq2flux(5.5, 5.73, b0, SPECTRUM)
    assert flux2freq(b0 + amp, SPECTRUM) == pytest.approx(flux2freq(b0, SPECTRUM) - 0.23)
    assert freq2flux(np.float64(5.5), np.float64(5.73), np.float64(b0), tuple(SPECTRUM)) == pytest.approx(amp)


@pytest.mark.parametrize(
    "args, error",
    [
        ((6.5, 5.9, 0.1, SPECTRUM), "outside the range"),
        ((-1.0, 5.9, 0.1, SPECTRUM), "outside the range"),
        ((5.0, 5.9, 0.1, [6.0]), "2 to 4 numbers"),
        ((5.0, 5.9, 0.1, [6.0, 0.0]), "period"),
        ((5.0, 5.9, 0.1, [-1.0, 1.0, 0.0, 0.2]), "positive"),
    ],
)
def test_freq2flux_refuses_what_it_cannot_answer(args, error):
    with pytest.raises(ValueError, match=error):
        freq2flux(*args)


def test_flux2freq_on_arrays():
    f = flux2freq(np.array([0.05, 0.55, 1.05]), SPECTRUM)
    assert np.allclose(f, [6.0, -0.2, 6.0])


def test_auxfile_round_trip(tmp_path):
    path = tmp_path / "sub" / "fit.json"
    record = {"qubit": "Q0", "params": np.array([1.5, 2.0]), "n": np.int64(3), "z": 1 + 2j}
    assert auxfile.save(path, record) == path
    assert auxfile.load(path) == {"qubit": "Q0", "params": [1.5, 2.0], "n": 3, "z": {"real": 1.0, "imag": 2.0}}
    with pytest.raises(TypeError):
        auxfile.save(path, {"bad": object()})
    assert auxfile.load(path)["qubit"] == "Q0"  # a failed write leaves the old file
    assert sorted(p.name for p in path.parent.iterdir()) == ["fit.json"]
    assert auxfile.load(tmp_path / "none.json", default={}) == {}


# -- dev ---------------------------------------------------------------------------------

def _driver_modules():
    folder = Path(dev.__file__).parent
    return sorted(p.stem for p in folder.iterdir() if p.is_file() and p.suffix == ".py" and p.stem != "__init__")


def test_every_driver_module_has_a_driver():
    names = _driver_modules()
    assert {"VirtualAWG", "VirtualDigitizer", "VirtualSource", "Virtual_LO"} <= set(names)
    for name in names:
        module = importlib.import_module(f"dev.{name}")
        assert issubclass(module.Driver, dev.BaseDriver), name


def test_driver_quantities():
    from dev.Virtual_LO import Driver

    with Driver("TCPIP::127.0.0.1::5025", timeout=3) as lo:
        assert lo.is_open and lo.addr == "TCPIP::127.0.0.1::5025"
        assert lo.getValue("Frequency") == 6e9
        lo.setValue("Frequency", 5.1e9)
        assert lo.getValue("Frequency") == 5.1e9
        with pytest.raises(KeyError, match="Bogus"):
            lo.setValue("Bogus", 1)
    assert not lo.is_open
    assert Driver().getValue("Frequency") == 6e9  # instances do not share settings


# -- the workflow tree ---------------------------------------------------------------------

FAKE_PRODUCT = {
    "velmorath/__init__.py": "",
    "velmorath/task/__init__.py": "",
    "velmorath/task/utils/__init__.py": "def driver_list():\n    return {'virtualawg': ()}\n",
    "velmorath/task/utils/circuits/__init__.py": "from .relk_circuits import init_bias, readout\n",
    "velmorath/task/utils/circuits/relk_circuits.py": "def init_bias(ctx, qubits=[]):\n    return []\ndef readout(ctx, *qubits):\n    return []\n",
    "velmorath/task/utils/system_state.py": "def init_hardware_state(shots=1024):\n    return []\n",
    "velmorath/task/utils/config_api.py": "def query_config(name):\n    return name\n",
    "velmorath/task/utils/libs/__init__.py": "",
    "velmorath/task/utils/libs/u3.py": "lib = object()\n",
    "velmorath/task/utils/layouts/__init__.py": "",
    "velmorath/task/utils/layouts/L8.py": "def layout():\n    return {}\n",
    "velmorath/task/utils/arch/__init__.py": textwrap.dedent(
        """\
        from .tavix import arch as tavix
        from .k40 import arch as k40
        """
    ),
    "velmorath/task/utils/arch/tavix/__init__.py": "from . import config\narch = ('arch', 'tavix')\n",
    "velmorath/task/utils/arch/tavix/config.py": "",
    "velmorath/task/utils/arch/tavix/code.py": "",
    "velmorath/task/utils/arch/k40/__init__.py": "arch = ('arch', 'k40')\n",
}


class _OnlyFrom:
    """Takes `velmorath` from `folder` alone (none at all when it is None), whatever is installed."""

    def __init__(self, folder):
        self.folder = folder

    def find_spec(self, name, path=None, target=None):
        if name != "velmorath" and not name.startswith("velmorath."):
            return None
        found = None
        if self.folder is not None:
            found = importlib.machinery.PathFinder.find_spec(name, path or [str(self.folder)])
        if found is None:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return found


def _forget():
    for key in list(sys.modules):
        if key in ("velmorath", "utils") or key.startswith(("velmorath.", "utils.")):
            del sys.modules[key]


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """The workflow tree on the path, with a small stand-in product package (or, with
    `tree(product=False)`, none at all). Restores modules and finders afterwards."""
    saved = {k: v for k, v in sys.modules.items() if k in ("velmorath", "utils") or k.startswith(("velmorath.", "utils."))}
    saved_meta = list(sys.meta_path)
    _forget()

    def make(product=True):
        folder = None
        if product:
            folder = tmp_path / "product"
            for rel, text in FAKE_PRODUCT.items():
                path = folder / rel
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
        sys.meta_path.insert(0, _OnlyFrom(folder))
        monkeypatch.syspath_prepend(str(WORKFLOWS))
        return importlib.import_module("utils")

    yield make
    _forget()
    sys.modules.update(saved)
    sys.meta_path[:] = saved_meta
    importlib.invalidate_caches()


@pytest.mark.parametrize(
    "alias",
    ["circuits", "system_state", "config_api", "libs", "libs.u3", "arch", "arch.tavix", "arch.k40",
     "arch.tavix.config", "arch.tavix.code", "layouts", "layouts.L8"],
)
def test_alias_is_the_product_module(tree, alias):
    tree()
    module = importlib.import_module(f"utils.{alias}")
    assert module is importlib.import_module(f"velmorath.task.utils.{alias}")
    assert sys.modules[f"utils.{alias}"] is module


def test_alias_names_keep_the_products_attributes(tree):
    utils = tree()
    from utils.circuits import init_bias, readout

    product = importlib.import_module("velmorath.task.utils.circuits")
    assert (init_bias, readout) == (product.init_bias, product.readout)
    assert utils.circuits is product
    import utils.arch.tavix  # noqa: F401  (must not rebind the package's `tavix`)

    arch = importlib.import_module("utils.arch")
    assert arch.tavix == ("arch", "tavix") and arch.k40 == ("arch", "k40")
    # the package's own public names, on first use
    assert utils.driver_list() == {"virtualawg": ()}
    with pytest.raises(AttributeError):
        utils.no_such_name


def test_missing_targets_fail_only_when_imported(tree):
    tree()
    import utils.circuits  # noqa: F401

    with pytest.raises(ModuleNotFoundError, match="velmorath.task.utils.circuits_k52b"):
        import utils.circuits_k52b  # noqa: F401
    with pytest.raises(ModuleNotFoundError, match="velmorath.task.utils.arch.tavix2"):
        import utils.arch.tavix2  # noqa: F401
    with pytest.raises(ModuleNotFoundError, match="utils.nothing"):
        import utils.nothing  # noqa: F401
    assert "utils.circuits_k52b" not in sys.modules
    import utils.system_state  # still fine afterwards  # noqa: F401


def test_tree_without_the_product(tree):
    utils = tree(product=False)
    assert utils.TARGET == "velmorath.task.utils"
    with pytest.raises(ModuleNotFoundError):
        import utils.circuits  # noqa: F401
    with pytest.raises(AttributeError, match="cannot be imported"):
        utils.driver_list
    from utils import _become  # the package itself imports without the product

    assert callable(_become)


def test_finder_ignores_another_utils(tree, tmp_path, monkeypatch):
    tree()
    other = tmp_path / "other" / "utils"
    other.mkdir(parents=True)
    (other / "__init__.py").write_text("")
    (other / "circuits.py").write_text("MINE = True\n")
    _forget()
    monkeypatch.syspath_prepend(str(tmp_path / "other"))
    import utils.circuits

    assert utils.circuits.MINE
