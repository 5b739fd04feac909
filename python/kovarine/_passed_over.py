"""What a model stores but the simulator does not run as written: convolutions, whose input it
passes through unchanged, and synaptic delays, which it does not apply. A compile, a load, and
the command line's compile, check and run each raise one NotSimulatedWarning that names every
such layer."""

from __future__ import annotations

import base64
import binascii
import json
import os
import warnings
from collections.abc import Sequence
from typing import Any

from kovarine.errors import NotSimulatedWarning

# The warning is attributed to the first caller outside the package.
_PACKAGE = os.path.dirname(__file__) + os.sep


def _listed(names: Sequence[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def describe(convolutions: Sequence[str], delayed: Sequence[str]) -> str | None:
    """What the simulator passes over, naming the layers (None when nothing)."""
    parts = []
    if convolutions:
        many = len(convolutions) > 1
        parts.append(f"{_listed(convolutions)} {'are' if many else 'is'} stored but not "
                     f"simulated: the simulator passes {'their' if many else 'its'} input "
                     "through unchanged")
    if delayed:
        parts.append(f"the synaptic delays of {_listed(delayed)} are stored but not applied: the "
                     "simulator delivers every input within its step")
    return "; ".join(parts) or None


def warn(convolutions: Sequence[str], delayed: Sequence[str] = (),
         subject: str | None = None) -> None:
    """One NotSimulatedWarning naming the layers, if there are any; `subject` (a file) leads."""
    text = describe(convolutions, delayed)
    if text is not None:
        warnings.warn(text if subject is None else f"{subject}: {text}", NotSimulatedWarning,
                      skip_file_prefixes=(_PACKAGE,))


def _has_delays(layer: dict[str, Any]) -> bool:
    """Whether a dense record carries a delay other than 0. Delays that cannot be read count:
    the loader does not read them, so they may be anything."""
    blob = layer.get("delays_b64")
    if blob is None:
        return False
    try:
        data = base64.b64decode(blob, validate=True) if isinstance(blob, str) else None
    except (binascii.Error, ValueError):
        data = None
    encoding = layer.get("delays_encoding")
    if data is None or encoding not in ("dense", "sparse", 0, 1):
        return True
    if encoding in ("dense", 0):
        return len(data) % 2 != 0 or any(data)
    # Sparse: records of a 32-bit synapse index and a 16-bit delay.
    return len(data) % 6 != 0 or any(data[at + 4] or data[at + 5] for at in range(0, len(data), 6))


def artifact_layers(data: bytes) -> list[Any] | None:
    """The layer records of an artifact (its objects may be written as arrays), or None when it
    does not hold them."""
    try:
        document = json.loads(data)
    except ValueError:
        return None
    if isinstance(document, dict) and document.get("format_version") == "kvr-model-1":
        return None  # kovarine's own model format simulates every layer it holds
    # The top-level array form puts the model fourth; the model's array form holds the layers.
    model = (document.get("model") if isinstance(document, dict) else
             document[3] if isinstance(document, list) and len(document) > 3 else None)
    layers = (model.get("layers") if isinstance(model, dict) else
              model[0] if isinstance(model, list) and model else None)
    return layers if isinstance(layers, list) else None


def in_layers(layers: Sequence[Any]) -> tuple[list[str], list[str]]:
    """The convolutions and the dense layers with delays among artifact layer records."""
    convolutions: list[str] = []
    delayed: list[str] = []
    for position, layer in enumerate(layers):
        if not isinstance(layer, dict):
            continue
        if layer.get("type") == "conv2d":
            convolutions.append(f"layer {position} (conv2d)")
        elif layer.get("type") == "dense" and _has_delays(layer):
            delayed.append(f"layer {position} (dense)")
    return convolutions, delayed


def warn_for_artifact(data: bytes, subject: str) -> None:
    """The warning an artifact owes its reader. Most artifacts hold neither word (nor an escape
    that could spell one), and are not parsed a second time."""
    if not any(word in data for word in (b"conv2d", b"delays", b"\\u")):
        return
    layers = artifact_layers(data)
    if layers is not None:
        warn(*in_layers(layers), subject=subject)
