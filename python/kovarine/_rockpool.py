"""Rockpool's LinearTorch and LIFTorch, and its torch Sequential run as Rockpool runs it.

LIFTorch's step, in binary32: i = β·(i + x (+ the spikes of the step before through w_rec)),
v = α·v + i (+ noise) + bias, n = floor(v / θ)
spikes where v ≥ θ (at most max_spikes_per_dt), v = v − n·θ: the neuron family's synapse
add_decay, membrane multiply with a bias, spike counts and a subtractive reset.
"""

from __future__ import annotations

import math
from typing import Any

import torch

from kovarine import _graph_ir as ir
from kovarine._framework import Shape, loaded, needs_shape, per_neuron, values
from kovarine.errors import UnsupportedModelError

NAME = "Rockpool"
PACKAGE = "rockpool"


def kinds() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        from rockpool.nn.modules import LIFTorch, LinearTorch
    except ImportError:
        return ()
    return (LinearTorch, LIFTorch)


def neurons() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        from rockpool.nn.modules import LIFTorch
    except ImportError:
        return ()
    return (LIFTorch,)


def containers() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        from rockpool.nn.combinators.sequential import TorchSequential
    except ImportError:
        return ()
    return (TorchSequential,)


def _linear(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape]:
    n_in, n_out = module.size_in, module.size_out
    if shape is not None and shape != (n_in,):
        raise UnsupportedModelError(where, f"it receives {math.prod(shape)} values at each step "
                                    f"and takes {n_in}", f"give it shape ({math.prod(shape)}, "
                                    f"{n_out})")
    # Rockpool keeps the weight as (in, out) and computes x·W.
    weight = values(where, "weight", torch.as_tensor(module.weight).T)
    bias = getattr(module, "bias", None)
    return (ir.dense(weight, None if bias is None else values(where, "bias",
                                                               torch.as_tensor(bias))),
            (n_out,))


def layer(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape | None]:
    from rockpool.nn.modules import LinearTorch
    from rockpool.nn.modules.torch.lif_torch import PeriodicExponential, StepPWL

    if isinstance(module, LinearTorch):
        return _linear(where, module, shape)
    size = module.size_out
    shape = needs_shape(where, shape if shape is not None else (module.size_in,))
    if math.prod(shape) != module.size_in:
        raise UnsupportedModelError(where, f"it receives {math.prod(shape)} values at each step "
                                    f"and takes {module.size_in}",
                                    f"build it with shape ({math.prod(shape)},)")
    if module.n_synapses != 1:
        raise UnsupportedModelError(
            where, f"each neuron has {module.n_synapses} synapses, each with its own current, "
            "and the simulator's neurons one", f"use shape ({size},): one synapse per neuron")
    if float(module.noise_std) != 0.0:
        raise UnsupportedModelError(where, f"it adds noise (noise_std={float(module.noise_std)}) "
                                    "to its potential, which the simulator does not",
                                    "use noise_std=0")
    if module.spike_generation_fn not in (StepPWL.apply, PeriodicExponential.apply):
        raise UnsupportedModelError(
            where, "its spike_generation_fn is not one of Rockpool's own (StepPWL, "
            "PeriodicExponential), which count floor(v / threshold) spikes",
            "use StepPWL or PeriodicExponential")
    own = (size,)
    threshold = per_neuron(where, "threshold", module.threshold, own)
    if not (threshold > 0).all():
        raise UnsupportedModelError(where, "it counts spikes with a threshold that is not above "
                                    "0", "use a positive threshold")
    most = float(module.max_spikes_per_dt)
    if most != int(most) or most < 1:
        raise UnsupportedModelError(where, f"its max_spikes_per_dt is {most}",
                                    "use a whole number of at least 1")
    with torch.no_grad():
        alpha, beta = module.alpha, module.beta
    # has_rec: the spikes of the step before through w_rec (n_out × n_in: x·W), added to the
    # current after the input, before it decays.
    recurrence: dict[str, Any] = {}
    if getattr(module, "_has_rec", False):
        recurrence = {"recurrence": "all_to_all", "recurrent_weights": values(
            where, "w_rec", torch.as_tensor(module.w_rec).T)}
    record = ir.neuron(
        size, fire="at_or_above", spikes="count", max_spikes=int(most), synapse="add_decay",
        membrane="multiply", rounding="separate", reset="subtract",
        decay=per_neuron(where, "alpha", alpha, own),
        syn_decay=per_neuron(where, "beta", torch.as_tensor(beta).reshape(-1), own),
        threshold=threshold, bias=per_neuron(where, "bias", module.bias, own), **recurrence)
    return record, own


def reset(model: Any) -> None:
    """Rockpool modules keep their state between calls: back to rest."""
    model.reset_state()


def run(module: Any, x: torch.Tensor) -> torch.Tensor:
    """A module (or a Sequential of them) over [batch, steps, ...] from rest: a call evolves
    the whole sequence and returns (output, state, record)."""
    reset(module)
    out: torch.Tensor = module(x)[0]
    reset(module)
    return out

