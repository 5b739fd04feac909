"""Sinabs' IAF and LIF layers as neuron records, and its SumPool2d as a sum pooling.

A Sinabs layer takes a whole sequence [batch, steps, ...] and keeps its state between calls; its
step is v = α·v + (1 − α)·i (or + i without norm_input), spikes counted by trunc(v / θ)
(MultiSpike), at most N of them (MaxSpike) or one (SingleSpike) where v ≥ θ, then the reset and
the floor min_v_mem, which the neuron family computes in the same order.
"""

from __future__ import annotations

import math
from typing import Any

import torch

from kovarine import _graph_ir as ir
from kovarine._framework import Shape, loaded, needs_shape, per_neuron
from kovarine.errors import UnsupportedModelError

NAME = "Sinabs"
PACKAGE = "sinabs"

#: The most spikes a MultiSpike layer counts in one step: it has no limit, and a potential that
#: holds more thresholds than this is beyond any network's activity.
MULTI_SPIKE_LIMIT = 2**31


def kinds() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        import sinabs.layers as layers
    except ImportError:
        return ()
    return (layers.IAF, layers.LIF, layers.SumPool2d)


def neurons() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        import sinabs.layers as layers
    except ImportError:
        return ()
    return (layers.IAF, layers.LIF)


def containers() -> tuple[type, ...]:
    return ()


def _spikes(where: str, module: Any) -> dict[str, Any]:
    from sinabs.activation import MaxSpike, MultiSpike, SingleSpike

    spike_fn = module.spike_fn
    if spike_fn is SingleSpike:
        return {"spikes": "single"}
    if spike_fn is MultiSpike:
        return {"spikes": "count", "max_spikes": MULTI_SPIKE_LIMIT}
    if isinstance(spike_fn, MaxSpike) and type(spike_fn) is MaxSpike:
        most = spike_fn.max_num_spikes_per_bin
        if most is None:
            return {"spikes": "count", "max_spikes": MULTI_SPIKE_LIMIT}
        if int(most) != most or most < 1:
            raise UnsupportedModelError(where, f"its MaxSpike allows {most} spikes a step",
                                        "use a whole number of at least 1")
        return {"spikes": "count", "max_spikes": int(most)}
    raise UnsupportedModelError(
        where, f"its spike_fn {spike_fn!r} is not one of Sinabs' own (SingleSpike, MultiSpike, "
        "MaxSpike)", "use sinabs.activation.SingleSpike, MultiSpike or MaxSpike")


def _reset(where: str, module: Any, shape: Shape, counted: bool) -> dict[str, Any]:
    from sinabs.activation import MembraneReset, MembraneSubtract

    reset_fn = module.reset_fn
    if type(reset_fn) is MembraneSubtract:
        if reset_fn.subtract_value is None:
            return {"reset": "subtract"}
        return {"reset": "subtract",
                "subtract": per_neuron(where, "subtract_value", reset_fn.subtract_value, shape)}
    if type(reset_fn) is MembraneReset:
        if reset_fn.reset_value != 0.0:
            raise UnsupportedModelError(
                where, f"its MembraneReset(reset_value={reset_fn.reset_value}) computes "
                "v·[no spike] + reset_value, which adds reset_value to every neuron that does "
                "not fire, each step", "use MembraneReset() (reset_value=0)")
        # v·[n = 0] + 0: zero where it fired, the potential elsewhere.
        return {"reset": "to_value"} if counted else {"reset": "zero_by_product"}
    raise UnsupportedModelError(
        where, f"its reset_fn {reset_fn!r} is not one of Sinabs' own (MembraneSubtract, "
        "MembraneReset)", "use sinabs.activation.MembraneSubtract or MembraneReset")


def layer(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape | None]:
    import sinabs.layers as layers

    if isinstance(module, layers.SumPool2d):
        return _sum_pool(where, module, shape)
    shape = needs_shape(where, shape)
    if module.spike_threshold is None:
        raise UnsupportedModelError(where, "it has no spike_threshold: its output is its "
                                    "potential, not spikes",
                                    "give it a spike_threshold and a spike_fn")
    threshold = per_neuron(where, "spike_threshold", module.spike_threshold, shape)
    spikes = _spikes(where, module)
    counted = spikes["spikes"] == "count"
    if counted and not (threshold > 0).all():
        raise UnsupportedModelError(where, "it counts spikes with a threshold that is not above "
                                    "0", "use a positive spike_threshold")
    with torch.no_grad():
        alpha = torch.as_tensor(module.alpha_mem_calculated)
        gain = (1 - alpha) if module.norm_input else None
        alpha_syn = module.alpha_syn_calculated
    membrane: dict[str, Any] = {"membrane": "multiply", "decay": per_neuron(where, "alpha_mem",
                                                                            alpha, shape)}
    if gain is not None:
        membrane.update(membrane="multiply_gain", gain=per_neuron(where, "1 - alpha_mem", gain,
                                                                  shape))
    # i = α_syn·(i + x), then the membrane takes i.
    synapse: dict[str, Any] = ({"synapse": "none"} if alpha_syn is None else
                               {"synapse": "add_decay",
                                "syn_decay": per_neuron(where, "alpha_syn", alpha_syn, shape)})
    floor = (None if module.min_v_mem is None
             else per_neuron(where, "min_v_mem", module.min_v_mem, shape))
    record = ir.neuron(math.prod(shape), fire="at_or_above", rounding="separate",
                       threshold=threshold, v_min=floor, **membrane, **synapse, **spikes,
                       **_reset(where, module, shape, counted))
    return record, shape


def _sum_pool(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape]:
    """SumPool2d is LPPool2d with p = 1: the window's average times its size, which is the sum
    exactly where the size is a power of two."""
    from kovarine._torch_frontend import _pair as pair, _window_output as window_output

    if shape is None or len(shape) != 3:
        raise UnsupportedModelError(
            where, "the simulator pools a feature map of known (channels, height, width), and "
            f"it receives {'values of unknown shape' if shape is None else shape}",
            "pass input_shape=(channels, height, width) to kvr.compile, or verify= spike "
            "trains of shape [batch, steps, channels, height, width]")
    kernel = pair(module.kernel_size)
    stride = pair(module.stride if module.stride is not None else module.kernel_size)
    window = kernel[0] * kernel[1]
    if window & (window - 1):
        raise UnsupportedModelError(
            where, f"it computes its sum as the average of its {window} values times {window}, "
            "which rounds away from the sum unless the window holds a power of two of values",
            "use a window of 1, 2, 4, 8, … values (2 × 2, 4 × 4, 2 × 4, …)")
    if module.ceil_mode:
        raise UnsupportedModelError(where, "with ceil_mode=True it may pool a partial window at "
                                    "the edge", "use ceil_mode=False")
    height, width = window_output(where, (shape[1], shape[2]), kernel, stride, (0, 0), (1, 1))
    return (ir.pool2d("sum", kernel, stride, (0, 0), shape),
            (shape[0], height, width))


def reset(model: torch.nn.Module) -> None:
    """Sinabs layers keep their state between calls: back to rest."""
    import sinabs.layers as layers

    for module in model.modules():
        if isinstance(module, layers.StatefulLayer):
            module.reset_states()


def run(module: Any, x: torch.Tensor) -> torch.Tensor:
    """A layer over [batch, steps, ...] from rest: neurons take the whole sequence, a pooling
    each step."""
    import sinabs.layers as layers

    if isinstance(module, layers.StatefulLayer):
        reset(module)
        out: torch.Tensor = module(x)
        reset(module)
        return out
    batch, steps = x.shape[0], x.shape[1]
    folded: torch.Tensor = module(x.reshape(batch * steps, *x.shape[2:]))
    return folded.reshape(batch, steps, *folded.shape[1:])
