import pytest


@pytest.fixture(autouse=True)
def orbel_data_dir(tmp_path, monkeypatch):
    """Every test gets its own empty measurement-server data folder (never ~/.orbel)."""
    folder = tmp_path / "orbel-data"
    monkeypatch.setenv("ORBEL_DATA_DIR", str(folder))
    # The server's own tests submit toy circuits that name no architecture, to see the recipe
    # machinery at work: the server compiles those with no set-up of its own here (noise data).
    # The tests of the lab name theirs, or restore the default.
    monkeypatch.setenv("ORBEL_DEFAULT_ARCH", "none")
    return folder
