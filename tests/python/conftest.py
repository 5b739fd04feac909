import base64
import importlib.machinery
import importlib.util
import json
import os
import struct
import sys
import zlib
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# Children that run under an address-space limit import numpy, whose BLAS reserves buffers for a
# thread per CPU: over 2 GiB of address space on a 15-CPU machine, before kovarine allocates
# anything. The suite's children inherit this; its own matrices are small.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# Debian builds torch's extension for its default interpreter only: under another one (the suite
# also runs on CPython 3.15) the package is there but cannot load, and pytest.importorskip skips
# a missing module, not a broken one. Such a torch counts as missing.
_torch = importlib.util.find_spec("torch")
if _torch is not None and _torch.submodule_search_locations:
    _folder = Path(next(iter(_torch.submodule_search_locations)))
    if not any((_folder / f"_C{suffix}").exists()
               for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        sys.modules["torch"] = None  # type: ignore[assignment]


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


def unblob(text):
    """The little-endian binary32 values of a Base64 text, as a tuple."""
    data = base64.b64decode(text, validate=True)
    return struct.unpack(f"<{len(data) // 4}f", data)


def spiking_graph_ir(dt_ms=1.0):
    """3 inputs -> dense 4 -> LIF -> dense 2 -> LIF, with weights that make it spike."""
    return json.dumps({"dt_ms": dt_ms, "layers": [
        {"type": "dense", "in_features": 3, "out_features": 4,
         "weights_b64": blob(0.9, 0.1, 0.4, 0.2, 0.8, 0.3, 0.5, 0.5, 0.5, -0.2, 0.3, 0.9)},
        {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"},
        {"type": "dense", "in_features": 4, "out_features": 2,
         "weights_b64": blob(0.7, -0.1, 0.6, 0.2, 0.1, 0.8, 0.3, 0.9)},
        {"type": "lif", "tau_mem": 10.0, "threshold": 0.8, "reset": "zero"},
    ]})


@pytest.fixture
def kovarine(capsys):
    """Runs the command line in process: (exit status, stdout, stderr)."""
    from kovarine import cli

    def run(*argv):
        try:
            status = cli.main([str(arg) for arg in argv])
        except SystemExit as exit_:
            status = exit_.code
        out, err = capsys.readouterr()
        return status, out, err

    return run


@pytest.fixture
def write_artifact(tmp_path):
    """Writes artifact text to a fresh file and returns its path."""
    counter = iter(range(1_000_000))

    def write(text, name=None):
        path = tmp_path / (name or f"artifact{next(counter)}.kvr")
        path.write_text(text, encoding="utf-8")
        return str(path)

    return write
