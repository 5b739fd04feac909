"""Norse's feed-forward cells (LIFCell, LIFBoxCell, IAFCell, LICell) as neuron records, and its
SequentialState run as Norse runs it.

Each cell is one forward-Euler step of its equation, which the neuron family performs operation
by operation: the factors dt·τ⁻¹ are computed with the cell's own torch expression, so that they
are the binary32 values its step multiplies by.
"""

from __future__ import annotations

import math
from typing import Any

import torch

from kovarine import _graph_ir as ir
from kovarine._framework import Shape, check_step, loaded, needs_shape, per_neuron
from kovarine.errors import UnsupportedModelError

NAME = "Norse"
PACKAGE = "norse"


def kinds() -> tuple[type, ...]:
    """The cells this front end maps, or () without Norse."""
    if not loaded(PACKAGE):
        return ()
    try:
        import norse.torch as norse
    except ImportError:
        return ()
    return (norse.LIFCell, norse.LIFBoxCell, norse.IAFCell, norse.LICell)


neurons = kinds


def containers() -> tuple[type, ...]:
    if not loaded(PACKAGE):
        return ()
    try:
        from norse.torch import SequentialState
    except ImportError:
        return ()
    return (SequentialState,)


def _factor(where: str, name: str, module: Any, rate: Any, shape: Shape, sign: float = 1.0) -> Any:
    """dt·τ⁻¹ (or −dt·τ⁻¹) as the cell's step computes it: the Python float dt times the
    parameter tensor, rounded once."""
    with torch.no_grad():
        value = (sign * module.dt) * torch.as_tensor(rate)
    return per_neuron(where, name, value, shape)


def _check_method(where: str, p: Any) -> None:
    from norse.torch.functional.threshold import threshold

    check_step(where, lambda x: threshold(x, p.method, p.alpha),
               f'its method "{p.method}" does not fire with the step v − v_th > 0 in its '
               "forward pass",
               'use one of Norse\'s surrogate methods ("super", "heaviside", "tanh", "circ", '
               '"triangle")')


def _check_activation(where: str, module: Any) -> None:
    """Refuse a cell whose step is not the Euler step its class takes by default (the adjoint
    method's, or one put in its place)."""
    import norse.torch as norse
    from norse.torch.functional import iaf, leaky_integrator, lif, lif_box

    own = {norse.LIFCell: lif.lif_feed_forward_step,
           norse.LIFBoxCell: lif_box.lif_box_feed_forward_step,
           norse.IAFCell: iaf.iaf_feed_forward_step,
           norse.LICell: leaky_integrator.li_feed_forward_step}
    expected = next(step for kind, step in own.items() if isinstance(module, kind))
    if module.activation is not expected:
        name = getattr(module.activation, "__name__", repr(module.activation))
        raise UnsupportedModelError(
            where, f"it steps with {name}, not {expected.__name__}, the Euler step that is "
            "mapped", f'build the cell with a method other than "adjoint"')


def layer(where: str, module: Any, shape: Shape | None) -> tuple[ir.Layer, Shape | None]:
    """The neuron record of a Norse cell receiving values of `shape` at each step."""
    import norse.torch as norse
    from norse.torch.functional.reset import reset_subtract, reset_value

    shape = needs_shape(where, shape)
    size = math.prod(shape)
    _check_activation(where, module)
    p = module.p
    if isinstance(module, norse.LICell):
        v_leak = per_neuron(where, "v_leak", p.v_leak, shape)
        # One Euler step of the current and the membrane; the cell's output is its potential.
        record = ir.neuron(
            size, fire="never", output="membrane", synapse="add_use_euler",
            membrane="euler_leak", rounding="separate",
            syn_factor=_syn_factor(where, module, shape),
            factor=_factor(where, "dt·tau_mem_inv", module, p.tau_mem_inv, shape),
            v_rest=v_leak, v_init=v_leak)
        return record, shape
    _check_method(where, p)
    threshold = per_neuron(where, "v_th", p.v_th, shape)
    v_reset = per_neuron(where, "v_reset", p.v_reset, shape)
    if isinstance(module, norse.IAFCell):
        # v + x, which a decay of 1 computes exactly; the cell starts at v_reset.
        return ir.neuron(size, fire="above", membrane="multiply", rounding="separate",
                         threshold=threshold, reset="to_value", v_reset=v_reset,
                         v_init=v_reset), shape
    factor = _factor(where, "dt·tau_mem_inv", module, p.tau_mem_inv, shape)
    v_leak = per_neuron(where, "v_leak", p.v_leak, shape)
    if isinstance(module, norse.LIFBoxCell):
        method = p.reset_method
        if method is reset_value:
            reset: dict[str, Any] = {"reset": "to_value", "v_reset": v_reset}
        elif method is reset_subtract:
            reset = {"reset": "subtract", "subtract": threshold}
        else:
            raise UnsupportedModelError(
                where, "its reset_method is not one of Norse's own (reset_value, "
                "reset_subtract)", "use norse.torch.functional.reset.reset_value or "
                "reset_subtract")
        # dv = k·((x + v_leak) − v): the input before the leak.
        return ir.neuron(size, fire="above", membrane="euler_input", rounding="separate",
                         factor=factor, v_rest=v_leak, threshold=threshold, v_init=v_leak,
                         **reset), shape
    return ir.neuron(size, fire="above", synapse="add_use_euler", membrane="euler_leak",
                     rounding="separate", syn_factor=_syn_factor(where, module, shape),
                     factor=factor, v_rest=v_leak, threshold=threshold, reset="to_value",
                     v_reset=v_reset, v_init=v_leak), shape


def _syn_factor(where: str, module: Any, shape: Shape) -> Any:
    """−dt·τ_syn⁻¹: the current decays by i + (−dt·τ_syn⁻¹)·i, a share of at most all of it."""
    factor = _factor(where, "dt·tau_syn_inv", module, module.p.tau_syn_inv, shape, sign=-1.0)
    if (factor < -1.0).any() or (factor > 0.0).any():
        raise UnsupportedModelError(
            where, f"its dt·tau_syn_inv is {float(-factor.min())}, outside [0, 1]: the current "
            "would overshoot zero every step", "use a smaller dt or a longer tau_syn")
    return factor


def run(module: Any, x: torch.Tensor) -> torch.Tensor:
    """A cell, or a SequentialState, over [batch, steps, ...] from rest, as Norse runs them:
    one step after another, the state it returns handed back."""
    state = None
    outputs = []
    for t in range(x.shape[1]):
        out, state = module(x[:, t], state)
        outputs.append(out)
    return torch.stack(outputs, dim=1)
