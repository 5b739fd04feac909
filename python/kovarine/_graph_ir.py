"""Graph IR records built from Python values, shared by every front end (torch, snnTorch, NIR).

The compiler derives a LIF layer's per-step decay as binary32(exp(-1 / tau_mem)) at its 1 ms step
and fires on v >= threshold. Front ends whose neurons are given as a decay and fire on v > threshold
use `tau_for_decay` and `next_above`, which invert those rules exactly.
"""

from __future__ import annotations

import base64
import json
import math
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from kovarine.errors import UnsupportedModelError

#: The simulator's time step, in milliseconds.
TARGET_DT_MS = 1.0

#: The longest synaptic delay, in steps, that the model format holds.
MAX_DELAY_STEPS = 4095

#: The smallest decay the simulator can express: tau_mem must stay above its 1 ms step.
MIN_DECAY = math.exp(-1.0)

Layer = dict[str, Any]
ResetText = Literal["subtract", "zero"]


def blob(values: npt.ArrayLike) -> str:
    """Base64 of the values as little-endian binary32, in C (row-major) order."""
    return base64.b64encode(np.ascontiguousarray(values, dtype="<f4").tobytes()).decode("ascii")


def float32(value: float) -> float:
    """`value` rounded to binary32, as a Python float (exact, so JSON writes it back exactly)."""
    return float(np.float32(value))


def decay_at(tau_ms: float) -> float:
    """The binary32 decay factor the compiler derives for a time constant at its 1 ms step."""
    return float32(math.exp(-TARGET_DT_MS / tau_ms))


def tau_for_decay(decay: float) -> float:
    """A time constant (ms) for which the compiler's decay at 1 ms is exactly binary32(`decay`).

    `decay` must lie in (0, 1]; 1 gives a time constant so long that exp rounds to 1.
    """
    target = float32(decay)
    if not 0.0 < target <= 1.0:
        raise ValueError(f"a decay factor must lie in (0, 1], not {decay!r}")
    if target == 1.0:
        return 1e300
    tau = -TARGET_DT_MS / math.log(target)
    if decay_at(tau) == target:
        return tau
    # The first guess can round to a neighbour; the decay grows with tau, so bisect on tau
    # between two bounds whose decays bracket the target.
    low, high = tau * (1 - 1e-6), tau * (1 + 1e-6)
    for _ in range(200):
        middle = 0.5 * (low + high)
        found = decay_at(middle)
        if found == target:
            return middle
        if found < target:
            low = middle
        else:
            high = middle
    raise AssertionError(f"no time constant gives the binary32 decay {target!r}")


def next_above(threshold: float) -> float:
    """The binary32 value just above binary32(`threshold`): v >= it exactly when v > threshold."""
    value = np.float32(threshold)
    return float(np.nextafter(value, np.float32(np.inf), dtype=np.float32))


def numbers(where: str, name: str, value: Any) -> npt.NDArray[np.float64]:
    """A parameter as a float64 array (a copy), or an UnsupportedModelError naming `where` for
    anything but real numbers (text, None, complex values, ragged lists)."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise UnsupportedModelError(where, f"its {name} is not an array of numbers ({error})",
                                    f"give {name} an array of real numbers") from None
    if array.dtype.kind not in "biuf":
        raise UnsupportedModelError(where, f"its {name} holds {array.dtype} values, not real "
                                    "numbers", f"give {name} an array of real numbers")
    return array.astype(np.float64)


def binary32(where: str, name: str, value: Any, *, exact: bool = False) -> npt.NDArray[np.float32]:
    """A parameter rounded to binary32, the simulator's arithmetic, or an UnsupportedModelError
    for values that are not finite binary32 numbers (NaN, infinities, magnitudes that round to
    them) and, when `exact`, for values that binary32 does not hold exactly."""
    values = numbers(where, name, value)
    with np.errstate(over="ignore", invalid="ignore"):
        rounded = values.astype(np.float32)
    finite = np.isfinite(rounded)
    if not finite.all():
        raise UnsupportedModelError(
            where, f"its {name} holds {float(values[~finite].flat[0])!r}, which is not a finite "
            "binary32 number: the simulator computes in binary32, whose magnitudes end at 3.4e38",
            f"give {name} finite values within binary32's range")
    if exact and not np.array_equal(rounded, values):
        inexact = values[rounded != values].flat[0]
        raise UnsupportedModelError(
            where, f"its {name} holds values that binary32 does not represent exactly (such as "
            f"{float(inexact)!r}): the simulator computes in binary32",
            "convert the model to binary32 first (model.float()) and compile that, with verify= "
            "to measure how close it stays")
    return rounded


def dense(weight: npt.ArrayLike, bias: npt.ArrayLike | None = None,
          delay_steps: npt.ArrayLike | None = None) -> Layer:
    """A dense layer from a weight matrix of shape (out, in), an optional bias (out,) and
    optional synaptic delays in steps (out, in)."""
    matrix = np.asarray(weight, dtype=np.float32)
    out_features, in_features = matrix.shape
    record: Layer = {"type": "dense", "in_features": int(in_features),
                     "out_features": int(out_features), "weights_b64": blob(matrix),
                     "bias_b64": None if bias is None else blob(bias)}
    if delay_steps is not None:
        record["delays"] = delays(delay_steps)
    return record


def lif(tau_mem: float, tau_syn: float | None, threshold: float, reset: ResetText) -> Layer:
    """A LIF layer; `threshold` is rounded to binary32 as the compiler reads it."""
    return {"type": "lif", "tau_mem": float(tau_mem),
            "tau_syn": None if tau_syn is None else float(tau_syn),
            "threshold": float32(threshold), "reset": reset}


def conv2d(weight: npt.ArrayLike, bias: npt.ArrayLike | None, stride: Sequence[int],
           padding: Sequence[int], *, in_channels: int | None = None,
           dilation: Sequence[int] | None = None, groups: int | None = None,
           input_shape: Sequence[int] | None = None) -> Layer:
    """A 2-D convolution from weights of shape (out_channels, in_channels / groups, kh, kw).
    Given its input's (channels, height, width), or a dilation or groups, the layer is
    simulated (and the model compiles into kovarine's own format); without them an artifact
    stores it."""
    kernel = np.asarray(weight, dtype=np.float32)
    out_channels, per_group, kernel_h, kernel_w = kernel.shape
    record: Layer = {
        "type": "conv2d",
        "in_channels": int(per_group * (groups or 1) if in_channels is None else in_channels),
        "out_channels": int(out_channels), "kernel_h": int(kernel_h), "kernel_w": int(kernel_w),
        "stride": [int(s) for s in stride], "padding": [int(p) for p in padding],
        "weights_b64": blob(kernel), "bias_b64": None if bias is None else blob(bias)}
    for key, value in (("input_shape", input_shape), ("dilation", dilation)):
        if value is not None:
            record[key] = [int(n) for n in value]
    if groups is not None:
        record["groups"] = int(groups)
    return record


PoolMode = Literal["sum", "average", "max"]


def pool2d(mode: PoolMode, kernel: Sequence[int], stride: Sequence[int], padding: Sequence[int],
           input_shape: Sequence[int] | None = None, *, dilation: Sequence[int] | None = None,
           count_include_pad: bool | None = None) -> Layer:
    """A 2-D pooling over windows of `kernel` (height, width), of a (channels, height, width)
    feature map (`input_shape`, or the shape the layer before hands on); the format's defaults
    where a setting is not given."""
    record: Layer = {"type": "pool2d", "mode": mode, "kernel_h": int(kernel[0]),
                     "kernel_w": int(kernel[1]), "stride": [int(s) for s in stride],
                     "padding": [int(p) for p in padding]}
    if dilation is not None:
        record["dilation"] = [int(d) for d in dilation]
    if count_include_pad is not None:
        record["count_include_pad"] = bool(count_include_pad)
    if input_shape is not None:
        record["input_shape"] = [int(n) for n in input_shape]
    return record


def delays(steps: npt.ArrayLike) -> dict[str, str]:
    """A dense layer's synaptic delays, in steps, from an (out, in) array of counts."""
    counts = np.ascontiguousarray(steps, dtype="<u2")
    return {"encoding": "dense", "delays_b64": base64.b64encode(counts.tobytes()).decode("ascii")}


#: The neuron family's parameters, each one value for every neuron or one per neuron.
NEURON_PARAMETERS = ("decay", "gain", "factor", "v_rest", "syn_decay", "syn_factor", "threshold",
                     "v_reset", "subtract", "bias", "v_min", "spike_scale", "v_init", "i_init")


def _parameter(values: npt.ArrayLike, size: int) -> float | str:
    """One number when every neuron has the same binary32 value, else a blob of `size`."""
    flat = np.asarray(values, dtype=np.float32).reshape(-1)
    if flat.size == 1:
        return float(flat[0])
    if flat.size != size:
        raise ValueError(f"{flat.size} values for {size} neurons")
    if np.all(flat.view(np.uint32) == flat.view(np.uint32)[0]):
        return float(flat[0])
    return blob(flat)


def neuron(size: int, *, fire: str, recurrent_weights: npt.ArrayLike | None = None,
           recurrent_bias: npt.ArrayLike | None = None, max_spikes: int | None = None,
           **settings: Any) -> Layer:
    """A layer of the neuron family (docs/model-format.md): `size` neurons, switches as their
    texts and parameters (NEURON_PARAMETERS) as a number or one value per neuron; settings that
    are None are left out (the record's defaults apply)."""
    record: Layer = {"type": "neuron", "size": int(size), "fire": fire}
    for key, value in settings.items():
        if value is None:
            continue
        record[key] = _parameter(value, size) if key in NEURON_PARAMETERS else value
    if max_spikes is not None:
        record["max_spikes"] = int(max_spikes)
    if recurrent_weights is not None:
        record["recurrent_weights"] = blob(recurrent_weights)
    if recurrent_bias is not None:
        record["recurrent_bias"] = blob(recurrent_bias)
    return record


def flatten(start_dim: int, end_dim: int) -> Layer:
    return {"type": "flatten", "start_dim": int(start_dim), "end_dim": int(end_dim)}


def document(layers: Sequence[Layer], dt_ms: float = TARGET_DT_MS) -> str:
    """The Graph IR text of `layers` authored at `dt_ms`."""
    if not math.isfinite(dt_ms) or dt_ms <= 0.0:
        raise ValueError(f"dt_ms must be a positive number of milliseconds, not {dt_ms!r}")
    return json.dumps({"dt_ms": float(dt_ms), "layers": list(layers)}, allow_nan=False)

