"""SpikingJelly's IFNode, LIFNode and ParametricLIFNode as neuron records.

SpikingJelly charges h = v + x (IF), h = v + (x − (v − v_reset)) / τ (LIF with decay_input, or
h = v − (v − v_reset) / τ + x without), the PLIF form with the factor sigmoid(w) instead of 1/τ,
fires where h ≥ v_threshold and sets v_reset (or subtracts the threshold where v_reset is None),
all in binary32: the neuron family's Euler membranes in that order.
"""

from __future__ import annotations

import math
from typing import Any

import torch

from kovarine import _graph_ir as ir
from kovarine._framework import Shape, check_step, loaded, needs_shape, per_neuron
from kovarine.errors import UnsupportedModelError

NAME = "SpikingJelly"
PACKAGE = "spikingjelly"


def kinds() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        from spikingjelly.activation_based import neuron
    except ImportError:
        return ()
    return (neuron.IFNode, neuron.LIFNode, neuron.ParametricLIFNode)


neurons = kinds


def containers() -> tuple[type, ...]:
    return ()


def layer(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape | None]:
    from spikingjelly.activation_based import neuron

    shape = needs_shape(where, shape)
    if getattr(module, "_neuron_precision", None) is not None:
        raise UnsupportedModelError(where, "it computes with a reduced neuron precision, not "
                                    "binary32", "build it without neuron precision settings")
    check_step(where, module.surrogate_function,
               "its surrogate_function does not fire with the step h − v_threshold ≥ 0 in its "
               "forward pass", "use a surrogate of spikingjelly.activation_based.surrogate",
               at_zero=True)
    size = math.prod(shape)
    threshold = per_neuron(where, "v_threshold", module.v_threshold, shape)
    if module.v_reset is None:
        reset: dict[str, Any] = {"reset": "subtract"}
        rest = 0.0
    else:
        rest = module.v_reset
        reset = {"reset": "to_value", "v_reset": per_neuron(where, "v_reset", rest, shape)}
    v_rest = per_neuron(where, "v_reset", rest, shape)
    common = {"fire": "at_or_above", "rounding": "separate", "threshold": threshold,
              "v_init": v_rest, **reset}
    if isinstance(module, neuron.IFNode):
        # v + x, which a decay of 1 computes exactly.
        return ir.neuron(size, membrane="multiply", **common), shape
    membrane = "euler_decay_input" if module.decay_input else "euler_decay_state"
    if isinstance(module, neuron.ParametricLIFNode):
        with torch.no_grad():
            factor = torch.as_tensor(module.w).float().sigmoid()
        return ir.neuron(size, membrane=membrane, factor=per_neuron(where, "sigmoid(w)", factor,
                                                                    shape),
                         v_rest=v_rest, **common), shape
    tau = per_neuron(where, "tau", module.tau, shape)
    if not (tau != 0).all():
        raise UnsupportedModelError(where, "its tau is 0", "use a tau above 1")
    return ir.neuron(size, membrane=membrane, factor=tau, factor_op="divide", v_rest=v_rest,
                     **common), shape


def reset(model: torch.nn.Module) -> None:
    """SpikingJelly's neurons keep their potential between calls: back to rest."""
    from spikingjelly.activation_based import functional

    functional.reset_net(model)


def run(module: Any, x: torch.Tensor) -> torch.Tensor:
    """A node over [batch, steps, ...] from rest, in its step mode: one step after another
    ("s"), or the whole sequence time-major ("m")."""
    reset(module)
    if module.step_mode == "m":
        out: torch.Tensor = module(x.transpose(0, 1)).transpose(0, 1)
    else:
        out = torch.stack([module(x[:, t]) for t in range(x.shape[1])], dim=1)
    reset(module)
    return out
