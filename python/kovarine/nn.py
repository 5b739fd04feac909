"""Torch modules that compute exactly what the simulator computes, for training spiking networks
that compile to artifacts reproducing them.

`LIF` is the simulator's leaky integrate-and-fire layer at its 1 ms step, in binary32:

    i  = fma(alpha_syn, i, x)          (only with tau_syn; the current first)
    v  = fma(alpha, v, i or x)
    s  = 1.0 if v >= threshold else 0.0
    v  = v - threshold * s             (reset="subtract")
    v  = v * (1.0 - s)                 (reset="zero")

with alpha = binary32(exp(-1 / tau_mem)) and alpha_syn = binary32(exp(-1 / tau_syn)), derived as
the compiler derives them. The fused multiply-adds are computed exactly (binary64 products and
sums rounded to odd, then rounded once to binary32), so the forward pass matches the simulator bit
for bit. For training, the spike's derivative is replaced by a surrogate: the derivative of a
fast sigmoid, 1 / (1 + slope * |v - threshold|)^2.

`DelayedLinear` is a dense layer whose every connection holds its input for a fixed number of
steps: what input i carries at step t reaches output o at step t + delays[o, i].

Layouts: `forward` takes a whole sequence, batch-major [batch, steps, *features] by default (the
layout of `run_sim` and of this package), or time-major [steps, batch, *features] (snnTorch's and
Norse's) with `time_major=True`; `step` takes one time step [batch, *features] with an explicit
state. Needs torch (`pip install kovarine[torch]`).
"""

from __future__ import annotations

import math
from typing import Any, Literal, NamedTuple

try:
    import torch
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("kovarine.nn needs torch: pip install 'kovarine[torch]'") from error

from kovarine._graph_ir import TARGET_DT_MS, decay_at, float32

__all__ = ["DelayedLinear", "LIF", "LIFState"]


class LIFState(NamedTuple):
    """The state of a LIF layer between steps: membrane potential and synaptic current (None
    without tau_syn), binary32 tensors of shape [batch, *features]."""

    v_mem: torch.Tensor
    i_syn: torch.Tensor | None


def exact_fma(scale: float, state: torch.Tensor, addend: torch.Tensor) -> torch.Tensor:
    """binary32 fma(scale, state, addend) with one rounding, for binary32 operands.

    The product of two binary32 values is exact in binary64; the binary64 sum, rounded to odd,
    then rounds to the correctly rounded binary32 result (binary64 has more than 2 × 24 + 2 bits).
    """
    product = state.double() * scale
    other = addend.double()
    total = product + other
    # The rounding error of the sum (TwoSum), to make the rounding sticky.
    back = total - product
    error = (product - (total - back)) + (other - back)
    bits = total.view(torch.int64)
    inexact_even = (error != 0) & ((bits & 1) == 0) & torch.isfinite(total)
    away = (error > 0) == (total > 0)
    step = torch.where(away, 1, -1) * inexact_even
    return (bits + step).view(torch.float64).float()


class _Spike(torch.autograd.Function):
    """Heaviside step v >= threshold with a fast-sigmoid surrogate derivative."""

    @staticmethod
    def forward(ctx: Any, v: torch.Tensor, threshold: float, slope: float) -> torch.Tensor:
        ctx.save_for_backward(v)
        ctx.threshold = threshold
        ctx.slope = slope
        return (v >= threshold).to(v.dtype)

    @staticmethod
    def backward(ctx: Any, *grad_outputs: torch.Tensor) -> tuple[torch.Tensor, None, None]:
        (v,) = ctx.saved_tensors
        surrogate = 1.0 / (1.0 + ctx.slope * (v - ctx.threshold).abs()) ** 2
        return grad_outputs[0] * surrogate, None, None


def _update(scale: float, state: torch.Tensor, addend: torch.Tensor) -> torch.Tensor:
    """fma(scale, state, addend) bit-exact forward; the plain expression's gradient backward."""
    exact = exact_fma(scale, state.detach(), addend.detach())
    if not (state.requires_grad or addend.requires_grad):
        return exact
    plain = scale * state + addend
    return plain + (exact - plain).detach()


class LIF(torch.nn.Module):
    """A layer of leaky integrate-and-fire neurons, as the simulator steps them (1 ms step).

    tau_mem: membrane time constant in ms, above the 1 ms step.
    tau_syn: synaptic time constant in ms (positive), or None for no synaptic current.
    threshold: firing threshold (rounded to binary32); a neuron fires when v >= threshold.
    reset: "subtract" (v -= threshold) or "zero" (v = 0) after a spike.
    surrogate_slope: steepness of the surrogate derivative used for training.
    time_major: `forward` takes [steps, batch, ...] instead of [batch, steps, ...].
    """

    def __init__(self, tau_mem: float, tau_syn: float | None = None, threshold: float = 1.0,
                 reset: Literal["subtract", "zero"] = "subtract", *,
                 surrogate_slope: float = 25.0, time_major: bool = False) -> None:
        super().__init__()
        if not (math.isfinite(tau_mem) and tau_mem > TARGET_DT_MS):
            raise ValueError(f"tau_mem must be a finite number of ms above the simulator's "
                             f"{TARGET_DT_MS:g} ms step, not {tau_mem!r}")
        if tau_syn is not None and not (math.isfinite(tau_syn) and tau_syn > 0.0):
            raise ValueError(f"tau_syn must be a positive finite number of ms or None, "
                             f"not {tau_syn!r}")
        if reset not in ("subtract", "zero"):
            raise ValueError(f"reset must be \"subtract\" or \"zero\", not {reset!r}")
        if not math.isfinite(threshold):
            raise ValueError(f"threshold must be finite, not {threshold!r}")
        if not surrogate_slope > 0.0:
            raise ValueError(f"surrogate_slope must be positive, not {surrogate_slope!r}")
        self.tau_mem = float(tau_mem)
        self.tau_syn = None if tau_syn is None else float(tau_syn)
        self.threshold = float32(threshold)
        self.reset: Literal["subtract", "zero"] = reset
        self.surrogate_slope = float(surrogate_slope)
        self.time_major = time_major
        self.alpha = decay_at(self.tau_mem)
        self.alpha_syn = None if self.tau_syn is None else decay_at(self.tau_syn)

    def extra_repr(self) -> str:
        syn = "" if self.tau_syn is None else f", tau_syn={self.tau_syn:g}"
        return (f"tau_mem={self.tau_mem:g}{syn}, threshold={self.threshold:g}, "
                f"reset={self.reset!r}")

    def initial_state(self, like: torch.Tensor) -> LIFState:
        """The state at rest for inputs shaped like `like` ([batch, *features])."""
        zeros = torch.zeros(like.shape, dtype=torch.float32, device=like.device)
        return LIFState(zeros, None if self.alpha_syn is None else zeros.clone())

    def step(self, x: torch.Tensor,
             state: LIFState | None = None) -> tuple[torch.Tensor, LIFState]:
        """One 1 ms step: input [batch, *features] (binary32) → (spikes, next state).

        `state` None starts from rest."""
        x = x.to(torch.float32)
        if state is None:
            state = self.initial_state(x)
        drive = x
        i_syn = None
        if self.alpha_syn is not None:
            if state.i_syn is None:
                raise ValueError("this LIF layer has a synaptic current: its state needs i_syn")
            i_syn = _update(self.alpha_syn, state.i_syn, x)
            drive = i_syn
        v = _update(self.alpha, state.v_mem, drive)
        spikes = _Spike.apply(v, self.threshold, self.surrogate_slope)
        fired = spikes.detach()
        if self.reset == "subtract":
            v = v - self.threshold * fired
        else:
            v = v * (1.0 - fired)
        return spikes, LIFState(v, i_syn)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """Spikes for a whole sequence from rest, in the input's layout."""
        time_axis = 0 if self.time_major else 1
        if x.dim() < 2:
            raise ValueError(f"LIF.forward takes a sequence [batch, steps, *features] "
                             f"(or [steps, batch, *features] with time_major=True), "
                             f"not a tensor of shape {tuple(x.shape)}")
        steps = x.unbind(time_axis)
        state: LIFState | None = None
        spikes = []
        for step_input in steps:
            out, state = self.step(step_input, state)
            spikes.append(out)
        if not spikes:
            return x.to(torch.float32).clone()
        return torch.stack(spikes, dim=time_axis)


class DelayedLinear(torch.nn.Module):
    """A dense layer with a fixed synaptic delay on every connection, in whole steps: the value
    of input i at step t reaches output o at step t + delays[o, i]; nothing arrives from before
    the sequence's first step. Delays of 0 everywhere make it a torch.nn.Linear applied to every
    step. The weights (and bias) are trained as a Linear's; the delays are a buffer, not learned.

    in_features, out_features: the widths.
    delays: integer steps ≥ 0, shape [out_features, in_features] (kvr.compile takes up to 4095).
    bias: whether the layer adds a learned bias (on every step, as a Linear does).
    time_major: `forward` takes [steps, batch, in_features] instead of [batch, steps, ...].
    """

    weight: torch.Tensor
    bias: torch.Tensor | None
    delays: torch.Tensor

    def __init__(self, in_features: int, out_features: int, delays: Any, bias: bool = True, *,
                 time_major: bool = False, device: Any = None, dtype: Any = None) -> None:
        super().__init__()
        steps = torch.as_tensor(delays, device=device)
        if steps.dtype.is_floating_point or steps.dtype.is_complex or steps.dtype == torch.bool:
            raise ValueError(f"delays are whole steps: give an integer tensor, not {steps.dtype}")
        if tuple(steps.shape) != (out_features, in_features):
            raise ValueError(f"delays has shape {tuple(steps.shape)}, and a layer of "
                             f"{in_features} inputs and {out_features} outputs needs one delay "
                             f"per connection: shape ({out_features}, {in_features})")
        if steps.numel() and int(steps.min()) < 0:
            raise ValueError(f"delays are steps ≥ 0, and one is {int(steps.min())}")
        # Linear's parameters and initialisation, so that it trains as one.
        linear = torch.nn.Linear(in_features, out_features, bias, device=device, dtype=dtype)
        self.in_features = in_features
        self.out_features = out_features
        self.weight = linear.weight
        self.register_parameter("bias", linear.bias)
        self.time_major = time_major
        self.register_buffer("delays", steps.to(torch.long).clone())

    def extra_repr(self) -> str:
        longest = int(self.delays.max()) if self.delays.numel() else 0
        return (f"in_features={self.in_features}, out_features={self.out_features}, "
                f"bias={self.bias is not None}, delays up to {longest} steps")

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """The outputs of a whole sequence, in the input's layout."""
        if x.dim() != 3 or x.shape[2] != self.in_features:
            layout = "[steps, batch, " if self.time_major else "[batch, steps, "
            raise ValueError(f"DelayedLinear.forward takes a sequence {layout}"
                             f"{self.in_features}], not a tensor of shape {tuple(x.shape)}")
        sequence = x.transpose(0, 1) if self.time_major else x
        steps = sequence.shape[1]
        out = sequence.new_zeros((*sequence.shape[:2], self.out_features))
        # One product per distinct delay: the connections of that delay, over the inputs as
        # they were that many steps before.
        for delay in torch.unique(self.delays).tolist():
            if delay >= steps:
                continue
            weight = self.weight * (self.delays == delay).to(self.weight.dtype)
            reached = sequence[:, :steps - delay] @ weight.T
            out = out + torch.nn.functional.pad(reached, (0, 0, delay, 0))
        if self.bias is not None:
            out = out + self.bias
        return out.transpose(0, 1) if self.time_major else out
