import pytest


@pytest.fixture(autouse=True)
def orbel_data_dir(tmp_path, monkeypatch):
    """Every test gets its own empty measurement-server data folder (never ~/.orbel)."""
    folder = tmp_path / "orbel-data"
    monkeypatch.setenv("ORBEL_DATA_DIR", str(folder))
    return folder
