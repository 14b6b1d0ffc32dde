import pytest


@pytest.fixture
def handed(monkeypatch):
    """Records what a builder module hands to `complete_layout`: patch(module) -> list of records."""
    def patch(module):
        seen = []

        def complete(record):
            seen.append(record)
            return record

        monkeypatch.setattr(module, "complete_layout", complete)
        return seen

    return patch
