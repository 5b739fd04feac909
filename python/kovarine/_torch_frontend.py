"""Lowering a torch.nn.Sequential (PyTorch, kovarine.nn and snnTorch modules) to Graph IR layers,
and running it over a batch of spike trains for a verified compile.

Every module either maps exactly, maps to the nearest equivalent (only with approximate=True, with
an ApproximationWarning), or is refused with an UnsupportedModelError naming it. A module is
compiled as what its class computes, so one that computes something else is refused: a subclass
that overrides the methods its forward pass runs, or a module that carries forward hooks.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from functools import partial
from typing import Any, TypeGuard

import numpy as np
import numpy.typing as npt
import torch

from kovarine import _graph_ir as ir
from kovarine import _passed_over
from kovarine.errors import ApproximationWarning, UnsupportedModelError
from kovarine.nn import LIF

_SNNTORCH_FIX = ('use reset_mechanism="zero" with reset_delay=False, or pass approximate=True '
                 "to compile the nearest equivalent (and verify= to measure how close it is)")


@dataclass
class Lowered:
    """Graph IR layers of a model, with what the caller must warn about."""

    layers: list[ir.Layer] = field(default_factory=list)
    approximations: list[str] = field(default_factory=list)
    not_simulated: list[str] = field(default_factory=list)


def is_torch_module(model: object) -> TypeGuard[torch.nn.Module]:
    return isinstance(model, torch.nn.Module)


def modules(model: torch.nn.Module) -> Iterator[tuple[str, torch.nn.Module]]:
    """The layers in order with their dotted paths; nested Sequentials are flattened."""
    if not isinstance(model, torch.nn.Sequential):
        yield "", model
        return
    for name, child in model.named_children():
        if isinstance(child, torch.nn.Sequential):
            for path, inner in modules(child):
                yield f"{name}.{path}", inner
        else:
            yield name, child


def describe(index: int, path: str, module: torch.nn.Module) -> str:
    kind = f"{type(module).__module__}.{type(module).__qualname__}"
    where = f" `{path}`" if path else ""
    return f"module {index}{where} ({kind})"


def _snntorch_neurons() -> tuple[type, ...]:
    try:
        import snntorch
    except ImportError:
        return ()
    return (snntorch.Leaky, snntorch.Synaptic)


#: Methods a subclass may define without changing what the module computes.
_HARMLESS = frozenset({"extra_repr", "reset_parameters", "_get_name"})
#: The special methods through which a module is called, or a Sequential runs its modules.
_CALLING = frozenset({"__call__", "__iter__", "__getitem__", "__len__"})


def _overridden(namespace: Mapping[str, Any], mapped: type) -> list[str]:
    """The names in `namespace` (a class's or an instance's) that replace methods of `mapped`."""
    return sorted(name for name in namespace
                  if (name in _CALLING or not name.startswith("__")) and name not in _HARMLESS
                  and callable(getattr(mapped, name, None)))


def _check_runs_as(where: str, module: torch.nn.Module, mapped: type) -> None:
    """Refuse `module` unless calling it computes what `mapped`, the class kovarine compiles it
    as, computes: no method that its forward pass runs replaced, no forward hook."""
    hooks = len(module._forward_pre_hooks) + len(module._forward_hooks)
    if hooks:
        raise UnsupportedModelError(
            where, f"it carries {hooks} forward hook(s), which change what it computes; the "
            "artifact computes the module without them",
            "remove the hooks (the handle register_forward_hook returned has .remove()) or "
            "write what they do as modules of the network")
    name = f"{mapped.__module__}.{mapped.__qualname__}"
    for kind in type(module).__mro__:
        if kind is mapped:
            break
        if replaced := _overridden(vars(kind), mapped):
            raise UnsupportedModelError(
                where, f"its class {kind.__qualname__} overrides {', '.join(replaced)} of {name}, "
                f"so it may not compute what {mapped.__qualname__} computes, which is what the "
                "artifact computes", f"compile a plain {name}, with the change written as "
                "modules of the network or folded into its parameters")
    if replaced := _overridden(vars(module), mapped):
        raise UnsupportedModelError(
            where, f"its {', '.join(replaced)} is replaced on the module itself, so it may not "
            f"compute what {mapped.__qualname__} computes, which is what the artifact computes",
            f"compile a plain {name}")


def _check_sequentials(model: torch.nn.Module, path: str = "") -> None:
    """`_check_runs_as` for the model and the Sequentials within it, which `modules` passes
    through; torch's global forward hooks run on every module."""
    import torch.nn.modules.module as torch_module

    if torch_module._global_forward_hooks or torch_module._global_forward_pre_hooks:
        raise UnsupportedModelError(
            "the model", "a global forward hook is registered (register_module_forward_hook), "
            "which runs on every module and may change what it computes",
            "remove the global hook before compiling")
    if not isinstance(model, torch.nn.Sequential):
        return
    _check_runs_as(f"the Sequential `{path}`" if path else "the model", model,
                   torch.nn.Sequential)
    for name, child in model.named_children():
        _check_sequentials(child, f"{path}.{name}" if path else name)


def _values(where: str, name: str, tensor: torch.Tensor) -> npt.NDArray[np.float32]:
    """A parameter as binary32 values: exact, or refused with the reason."""
    values = tensor.detach().cpu()
    if values.dtype in (torch.bfloat16, torch.float16):
        values = values.float()  # every value of these is a binary32 value
    if values.is_complex():
        raise UnsupportedModelError(where, f"its {name} is {values.dtype}: the simulator's "
                                    "weights are real numbers", "use real weights")
    return ir.binary32(where, name, values.numpy(), exact=True)


def _one_value(where: str, name: str, value: Any) -> float:
    """The single value of a scalar or of a tensor whose entries are all equal."""
    values = torch.as_tensor(value).detach().to(torch.float64).cpu().flatten()
    if values.numel() == 0:
        raise UnsupportedModelError(where, f"its {name} is empty", f"give {name} a value")
    if not bool((values == values[0]).all()):
        raise UnsupportedModelError(
            where, f"its {name} differs between neurons ({values.numel()} values); the simulator "
            "has one value per layer", f"give every neuron of the layer the same {name}")
    return float(values[0])


def _tau_ms(where: str, name: str, decay: float, dt_ms: float, *, membrane: bool) -> float:
    """The time constant (ms) whose decay per authored step `dt_ms` is `decay`."""
    if membrane and ir.float32(decay) <= ir.MIN_DECAY:
        raise UnsupportedModelError(
            where, f"its {name} = {decay:.6g} is at or below e^-1 = {ir.MIN_DECAY:.6g}: the "
            "simulator cannot express a membrane time constant at or below its 1 ms step",
            f"use {name} above {ir.MIN_DECAY:.4f} (tau_mem above 1 ms)")
    if decay <= 0.0:
        return 0.0  # a current without memory: the compiler's exp(-1 / 0) is 0
    return dt_ms * ir.tau_for_decay(decay)


def _snntorch_layer(where: str, module: Any, dt_ms: float, approximate: bool,
                    lowered: Lowered) -> None:
    import snntorch

    synaptic = isinstance(module, snntorch.Synaptic)
    for flag, what in ((module.inhibition, "inhibition"), (module.state_quant, "state_quant")):
        if flag:
            raise UnsupportedModelError(where, f"it uses {what}, which the simulator does not have",
                                        f"build the neuron without {what}")
    graded = _one_value(where, "graded_spikes_factor", module.graded_spikes_factor)
    if graded != 1.0:
        raise UnsupportedModelError(
            where, f"it emits graded spikes (factor {graded:g}); the simulator's spikes are 1.0",
            "use graded_spikes_factor=1.0 (fold the factor into the next layer's weights)")
    mechanism = module.reset_mechanism
    if mechanism not in ("subtract", "zero"):
        raise UnsupportedModelError(where, f'its reset_mechanism "{mechanism}" has no counterpart '
                                    "in the simulator", 'use "zero" or "subtract"')
    threshold = _one_value(where, "threshold", module.threshold)
    if not math.isfinite(threshold) or threshold < 0.0:
        raise UnsupportedModelError(where, f"its threshold {threshold:g} is negative or not finite",
                                    "use a finite threshold of at least 0")
    beta = min(max(_one_value(where, "beta", module.beta), 0.0), 1.0)
    tau_mem = _tau_ms(where, "beta", beta, dt_ms, membrane=True)
    tau_syn = None
    if synaptic:
        alpha = min(max(_one_value(where, "alpha", module.alpha), 0.0), 1.0)
        tau_syn = _tau_ms(where, "alpha", alpha, dt_ms, membrane=False)
    # Exact: reset to zero after the spike, within the step. A Leaky neuron's delayed reset to
    # zero also is: it zeroes the stored potential before the decay, the same product
    # beta * (1 - s) * v. A Synaptic neuron's delayed reset zeroes the whole next potential.
    exact = mechanism == "zero" and (not module.reset_delay or not synaptic)
    if not exact:
        reason = ("it resets by subtraction, which snnTorch applies before firing whenever the "
                  "stored potential is above the threshold; the simulator subtracts after firing"
                  if mechanism == "subtract" and not module.reset_delay else
                  "it resets one step late (reset_delay=True): snnTorch subtracts the threshold "
                  "undecayed in the following step, the simulator within the step"
                  if mechanism == "subtract" else
                  "it resets one step late (reset_delay=True): snnTorch zeroes the whole potential "
                  "of the following step, input included; the simulator zeroes it within the step")
        if not approximate:
            raise UnsupportedModelError(where, f"no exact equivalent: {reason}", _SNNTORCH_FIX)
        lowered.approximations.append(f"{where}: {reason}")
    lowered.layers.append(ir.lif(tau_mem, tau_syn, ir.next_above(threshold), mechanism))


def _conv2d_layer(where: str, module: torch.nn.Conv2d, lowered: Lowered) -> None:
    if tuple(module.dilation) != (1, 1) or module.groups != 1:
        raise UnsupportedModelError(
            where, f"dilation {tuple(module.dilation)} and groups {module.groups} cannot be stored",
            "use dilation=1 and groups=1")
    if module.padding_mode != "zeros":
        raise UnsupportedModelError(where, f'padding_mode "{module.padding_mode}" cannot be stored',
                                    'use padding_mode="zeros"')
    padding: tuple[int, ...]
    if module.padding == "valid":
        padding = (0, 0)
    elif module.padding == "same":
        if any(k % 2 == 0 for k in module.kernel_size):
            raise UnsupportedModelError(where, 'padding="same" with an even kernel pads unevenly',
                                        "use an odd kernel or explicit padding")
        padding = tuple((k - 1) // 2 for k in module.kernel_size)
    else:
        padding = tuple(int(p) for p in module.padding)
    weight = _values(where, "weight", module.weight)
    bias = None if module.bias is None else _values(where, "bias", module.bias)
    lowered.layers.append(ir.conv2d(weight, bias, module.stride, padding))
    lowered.not_simulated.append(where)


def lower(model: torch.nn.Module, *, dt_ms: float, approximate: bool) -> Lowered:
    """Graph IR layers of `model`, or an UnsupportedModelError for the first module that cannot
    be compiled as asked."""
    snntorch_neurons = _snntorch_neurons()
    _check_sequentials(model)
    lowered = Lowered()
    for index, (path, module) in enumerate(modules(model)):
        where = describe(index, path, module)
        mapped = next((kind for kind in (torch.nn.Linear, torch.nn.Flatten, torch.nn.Conv2d, LIF,
                                         *snntorch_neurons) if isinstance(module, kind)), None)
        if mapped is not None:
            _check_runs_as(where, module, mapped)
        if isinstance(module, torch.nn.Linear):
            weight = _values(where, "weight", module.weight)
            bias = None if module.bias is None else _values(where, "bias", module.bias)
            lowered.layers.append(ir.dense(weight, bias))
        elif isinstance(module, torch.nn.Flatten):
            lowered.layers.append(ir.flatten(module.start_dim, module.end_dim))
        elif isinstance(module, torch.nn.Conv2d):
            _conv2d_layer(where, module, lowered)
        elif isinstance(module, LIF):
            lowered.layers.append(ir.lif(module.tau_mem, module.tau_syn, module.threshold,
                                         module.reset))
        elif snntorch_neurons and isinstance(module, snntorch_neurons):
            _snntorch_layer(where, module, dt_ms, approximate, lowered)
        elif isinstance(module, torch.nn.Sequential):
            continue  # an empty nested Sequential
        else:
            fix = ("remove it: dropout is the identity at inference"
                   if isinstance(module, torch.nn.Dropout) else
                   "build the model as a torch.nn.Sequential of Linear, Conv2d, Flatten, "
                   "kovarine.nn.LIF and snnTorch Leaky or Synaptic modules")
            raise UnsupportedModelError(where, "the simulator has no layer of this kind", fix)
    return lowered


def warn_about(lowered: Lowered) -> None:
    """The warnings a compile of `lowered` owes its caller."""
    for note in lowered.approximations:
        warnings.warn(f"compiled to the nearest equivalent, not exactly: {note}",
                      ApproximationWarning, stacklevel=4)
    _passed_over.warn(lowered.not_simulated)


def _spikes(out: Any) -> torch.Tensor:
    """What a call gives: snnTorch neurons that return their state too give (spikes, ...)."""
    spikes: torch.Tensor = out[0] if isinstance(out, tuple) else out
    return spikes


def _stepped(model: torch.nn.Module, neurons: list[Any], x: torch.Tensor) -> torch.Tensor:
    """`model` called on each step [batch, ...] in turn, its snnTorch neurons keeping their state
    between calls from rest, as snnTorch runs a network."""
    for neuron in neurons:
        neuron.reset_mem()
    outputs = [_spikes(model(x[:, t])) for t in range(x.shape[1])]
    for neuron in neurons:
        neuron.reset_mem()
    return torch.stack(outputs, dim=1)


def _snntorch_sequence(module: Any, x: torch.Tensor) -> torch.Tensor:
    """An snnTorch neuron stepped over [batch, steps, ...] from rest, called as a module."""
    if module.init_hidden:
        return _stepped(module, [module], x)
    import snntorch

    # Synaptic carries (syn, mem), Leaky only mem.
    count = 2 if isinstance(module, snntorch.Synaptic) else 1
    state = [torch.zeros_like(x[:, 0]) for _ in range(count)]
    outputs = []
    for t in range(x.shape[1]):
        out = module(x[:, t], *state)
        outputs.append(out[0])
        state = list(out[1:])
    return torch.stack(outputs, dim=1)


def _whole(model: torch.nn.Module, time_major: bool, x: torch.Tensor) -> torch.Tensor:
    """`model` called once on the whole sequence, in the layout of its kovarine.nn.LIF layers."""
    if not time_major:
        return _spikes(model(x))
    return _spikes(model(x.transpose(0, 1))).transpose(0, 1)


def _by_module(layers: list[tuple[str, torch.nn.Module]], x: torch.Tensor) -> torch.Tensor:
    """The modules called one after another, each over the whole sequence [batch, steps, ...]:
    neurons stepped in time, the others on every step at once (for a feed-forward network the
    same as stepping the whole network)."""
    snntorch_neurons = _snntorch_neurons()
    batch, steps = x.shape[0], x.shape[1]
    for _, module in layers:
        if snntorch_neurons and isinstance(module, snntorch_neurons):
            x = _snntorch_sequence(module, x)
        elif isinstance(module, LIF):
            x = _whole(module, module.time_major, x)
        else:
            folded = module(x.reshape(batch * steps, *x.shape[2:]))
            x = folded.reshape(batch, steps, *folded.shape[1:])
    return x


def forward(model: torch.nn.Module) -> Callable[[npt.NDArray[np.float32]],
                                                npt.NDArray[np.float32]]:
    """The model run as its user runs it, over spike trains [batch, steps, features] (in the
    dtype of its parameters), so that whatever the call runs shows in the outputs:

    - a network of kovarine.nn.LIF layers is called once on the whole sequence, in their layout;
    - a network of snnTorch neurons that keep their state (init_hidden=True; the last may return
      its state too), or without neurons, is called on one step after another;
    - any other mix, which no single call runs, is run module by module, each called on its
      own (`_by_module`)."""
    layers = list(modules(model))
    snntorch_neurons = _snntorch_neurons()
    for index, (path, module) in enumerate(layers):
        if isinstance(module, torch.nn.Conv2d):
            raise UnsupportedModelError(
                describe(index, path, module), "verify= cannot compare a model with a "
                "convolution: the simulator passes convolutions over", "compile without verify=")
    neurons = [m for _, m in layers if snntorch_neurons and isinstance(m, snntorch_neurons)]
    sequences = [m for _, m in layers if isinstance(m, LIF)]
    last = layers[-1][1] if layers else None
    steppable = all((m.init_hidden and not m.output) or m is last for m in neurons)
    dtype = next((p.dtype for p in model.parameters() if p.is_floating_point()), torch.float32)

    call: Callable[[torch.Tensor], torch.Tensor]
    if sequences and not neurons:
        how, call = "once on the whole sequence", partial(_whole, model, sequences[0].time_major)
    elif not sequences and steppable:
        how, call = "on one step after another", partial(_stepped, model, neurons)
    else:
        how, call = "module by module", partial(_by_module, layers)

    def run(spikes: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        x = torch.from_numpy(spikes).to(dtype)
        try:
            with torch.no_grad():
                y = call(x)
        except (RuntimeError, TypeError, ValueError) as error:
            raise ValueError(f"verify= called the model {how} on spike trains of shape "
                             f"{tuple(x.shape)} ({dtype}), and it failed: {error}") from error
        return np.ascontiguousarray(y.to(torch.float32).numpy())

    return run
