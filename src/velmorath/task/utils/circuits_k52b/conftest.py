"""The k52b builders are tested with the fixtures of the main chip family's builders."""
import importlib.util
from pathlib import Path

_path = Path(__file__).resolve().parents[1] / "circuits" / "conftest.py"
_spec = importlib.util.spec_from_file_location("velmorath_circuits_test_fixtures", _path)
_shared = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_shared)

kit = _shared.kit
no_options = _shared.no_options
