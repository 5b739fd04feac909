import base64
import json
import struct
import zlib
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


def seal(layers, *, format_version="m2-draft", crc=None, canonical=None):
    """An artifact document around `layers` (JSON-ready values), with a matching CRC unless
    `crc` or `canonical` says otherwise."""
    model = {"layers": layers}
    if canonical is None:
        canonical = json.dumps(model, sort_keys=True, separators=(",", ":"))
    if crc is None:
        crc = format(zlib.crc32(canonical.encode()), "08x")
    document = {
        "format_version": format_version,
        "kovarine_version": "0.3.0",
        "target": "sim",
        "model": model,
        "metadata": {
            "compiled_at": "2025-01-01T00:00:00Z",
            "model_canonical": canonical,
            "crc32": crc,
            "dt_ms": 1.0,
        },
    }
    return json.dumps(document, indent=2)


def blob(*values):
    """Base64 of little-endian binary32 values."""
    return base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode()


@pytest.fixture
def write_artifact(tmp_path):
    """Writes artifact text to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(text, name=None):
        path = tmp_path / (name or f"artifact{next(counter)}.kvr")
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write
