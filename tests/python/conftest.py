from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def missing_path(tmp_path):
    """A path the loader reports as not found (E0001): reaching it means conversion passed."""
    return str(tmp_path / "missing.kvr")


@pytest.fixture
def example_artifact():
    path = REPO / "examples" / "example.kvr"
    if not path.is_file():
        pytest.skip("examples/example.kvr is not there yet")
    return str(path)
