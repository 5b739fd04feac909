"""What every torch-based framework's front end shares: a layer's shape, parameters read as
binary32 values per neuron, and the check that a spike function fires with a step."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt
import torch

from kovarine import _graph_ir as ir
from kovarine.errors import UnsupportedModelError

#: A sample's shape at one step, without the batch: (features,) or (channels, height, width).
Shape = tuple[int, ...]


def count(shape: Shape) -> int:
    return math.prod(shape)


def values(where: str, name: str, tensor: torch.Tensor) -> npt.NDArray[np.float32]:
    """A parameter as binary32 values: exact, or refused with the reason."""
    found = tensor.detach().cpu()
    if found.dtype in (torch.bfloat16, torch.float16):
        found = found.float()  # every value of these is a binary32 value
    if found.is_complex():
        raise UnsupportedModelError(where, f"its {name} is {found.dtype}: the simulator's "
                                    "weights are real numbers", "use real weights")
    return ir.binary32(where, name, found.numpy(), exact=True)


def per_neuron(where: str, name: str, value: Any, shape: Shape) -> npt.NDArray[np.float32]:
    """A parameter as a forward pass applies it to a [batch, *shape] state: one value for every
    neuron, or values that broadcast to the shape (one per neuron along the last dimension of a
    vector; per channel or per neuron of a feature map), flattened channel-major."""
    tensor = torch.as_tensor(value).detach().cpu()
    if tensor.ndim == 0:
        # A 0-dim tensor computes in the dtype of the state it meets, whatever its own.
        tensor = tensor.to(torch.float32)
    found = tensor
    while found.ndim > len(shape) and found.shape[0] == 1:
        found = found[0]
    broadcast: torch.Tensor | None = found
    if found.numel() != 1:
        try:
            broadcast = torch.broadcast_to(found, shape) if found.ndim <= len(shape) else None
        except RuntimeError:
            broadcast = None
    if broadcast is None:
        layout = "" if len(shape) == 1 else f" (a {' × '.join(map(str, shape))} map)"
        raise UnsupportedModelError(
            where, f"its {name} has shape {tuple(tensor.shape)}; its layer has {count(shape)} "
            f"neurons{layout}, and kovarine compiles one {name} for all of them or one per neuron",
            f"give {name} as a number or as a tensor of {count(shape)} values")
    return values(where, name, broadcast.reshape(-1))


#: Where a spike function's step is checked: around 0, both zeros, tiny and huge values, NaN.
_STEP_PROBE = (-math.inf, -1e30, -1.0, -0.5, -1e-30, -1e-45, -0.0, 0.0, 1e-45, 1e-30, 0.25, 0.5,
               1.0, 2.0, 1e30, math.inf, math.nan)


def check_step(where: str, function: Callable[[torch.Tensor], Any], reason: str, fix: str, *,
               at_zero: bool = False) -> None:
    """Refuse a spike function whose forward pass is not the step 1 where x > 0 (x >= 0 with
    `at_zero`), else 0: surrogates differ in their gradient only."""
    probe = torch.tensor(_STEP_PROBE, dtype=torch.float32)
    expected = (probe >= 0) if at_zero else (probe > 0)
    try:
        with torch.no_grad():
            spikes = torch.as_tensor(function(probe)).to(torch.float32)
        same = spikes.shape == probe.shape and torch.equal(spikes, expected.float())
    except Exception:  # a function that fails on these values is not the step either
        same = False
    if not same:
        raise UnsupportedModelError(where, reason, fix)


def loaded(package: str) -> bool:
    """Whether `package` is imported: a model can hold its modules only then, and a front end
    that imported it itself would run its import-time side effects (warnings, plugins) in every
    compile."""
    return package in sys.modules


def needs_shape(where: str, shape: Shape | None) -> Shape:
    """The shape a neuron layer receives, or the refusal of one whose size nothing fixes."""
    if shape is None:
        raise UnsupportedModelError(where, "no layer before or after it fixes how many neurons "
                                    "it has", "put a torch.nn.Linear before it")
    return shape


class Framework(Protocol):
    """A training framework's front end (a module of this package): what it maps and how its
    modules are run."""

    NAME: str
    PACKAGE: str

    def kinds(self) -> tuple[type, ...]:
        """Every class it maps, () where the framework is not installed."""

    def neurons(self) -> tuple[type, ...]:
        """The kinds that keep a state from step to step."""

    def containers(self) -> tuple[type, ...]:
        """Its own Sequential classes, which run their modules in order."""

    def layer(self, where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer,
                                                                            Shape | None]:
        """The record of `module` receiving `shape` at each step, and the shape it hands on."""

    def run(self, module: Any, x: torch.Tensor) -> torch.Tensor:
        """`module` alone (or one of its containers) over [batch, steps, ...] from rest."""
