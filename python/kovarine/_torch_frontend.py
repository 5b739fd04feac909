"""Lowering a torch.nn.Sequential (PyTorch, kovarine.nn and snnTorch modules) to Graph IR layers,
and running it over a batch of spike trains for a verified compile.

Every module either maps exactly or is refused with an UnsupportedModelError naming it. A module is
compiled as what its class computes, so one that computes something else is refused: a subclass
that overrides the methods its forward pass runs, or a module that carries forward hooks.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from functools import partial
from typing import Any, TypeGuard

import numpy as np
import numpy.typing as npt
import torch

from kovarine import _graph_ir as ir
from kovarine import _passed_over
from kovarine import _module_class, _norse, _rockpool, _sinabs, _spikingjelly
from kovarine._framework import Framework, Shape, check_step, count as _count
from kovarine._framework import per_neuron as _per_neuron, values as _values
from kovarine.errors import UnsupportedModelError
from kovarine.nn import LIF, DelayedLinear


@dataclass
class Lowered:
    """Graph IR layers of a model, with what the caller must warn about."""

    layers: list[ir.Layer] = field(default_factory=list)
    not_simulated: list[str] = field(default_factory=list)
    #: A model class's chain of layers, as its forward runs it.
    traced: _module_class.Traced | None = None
    #: What approximate=True let through.
    approximations: list[str] = field(default_factory=list)


#: The frameworks whose modules compile besides PyTorch's and snnTorch's.
FRAMEWORKS: tuple[Framework, ...] = (_norse, _sinabs, _spikingjelly, _rockpool)


def is_torch_module(model: object) -> TypeGuard[torch.nn.Module]:
    return isinstance(model, torch.nn.Module)


def framework_of(module: object) -> tuple[Framework, type] | None:
    """The framework that maps `module`, with the class it is compiled as."""
    for framework in FRAMEWORKS:
        for kind in (*framework.kinds(), *framework.containers()):
            if isinstance(module, kind):
                return framework, kind
    return None


def _containers() -> tuple[type, ...]:
    """Classes that run their modules in order: torch's Sequential and the frameworks' own."""
    return (torch.nn.Sequential, *(kind for f in FRAMEWORKS for kind in f.containers()))


def is_chain(model: object) -> bool:
    return isinstance(model, _containers())


def modules(model: torch.nn.Module) -> Iterator[tuple[str, torch.nn.Module]]:
    """The layers in order with their dotted paths; nested Sequentials are flattened."""
    if not is_chain(model):
        yield "", model
        return
    for name, child in model.named_children():
        if is_chain(child):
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
    return (snntorch.Leaky, snntorch.Synaptic, snntorch.RLeaky, snntorch.RSynaptic)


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
    if not is_chain(model):
        return
    found = framework_of(model)
    _check_runs_as(f"the Sequential `{path}`" if path else "the model", model,
                   torch.nn.Sequential if found is None else found[1])
    for name, child in model.named_children():
        _check_sequentials(child, f"{path}.{name}" if path else name)


def _retimed(decay: npt.NDArray[np.float32], dt_ms: float) -> npt.NDArray[np.float32]:
    """A decay per step of `dt_ms` as the decay per 1 ms simulator step (the compiler's advisory
    says the model was retimed)."""
    if abs(dt_ms - ir.TARGET_DT_MS) <= 1e-12:
        return decay
    return (decay.astype(np.float64) ** (ir.TARGET_DT_MS / dt_ms)).astype(np.float32)


#: snnTorch's update functions, by the reset they apply. The constructor picks one for its
#: reset_mechanism; the reset_mechanism setter changes reset_mechanism_val (which reset_delay=False
#: reads) but not the update.
_UPDATES = {"_base_sub": "subtract", "_base_zero": "zero", "_base_int": "none"}
_MECHANISM_VALUES = ("subtract", "zero", "none")


def _snntorch_reset(where: str, module: Any) -> tuple[str, str]:
    """The record's reset and reset_timing for what an snnTorch neuron's forward pass computes:
    with reset_delay=True the stored potential is the one before the reset, which the next step
    takes off after its own input ("deferred"); with reset_delay=False the step also resets what
    it fires, undoing the next step's reset where the neuron was still above the threshold
    without firing ("checked")."""
    import snntorch

    update = getattr(module.state_function, "__func__", None)
    name = getattr(update, "__name__", "")
    mechanism = _UPDATES.get(name)
    if mechanism is None or getattr(type(module), name, None) is not update:
        raise UnsupportedModelError(
            where, "its state_function is not one of snnTorch's own updates, so it may not "
            f"compute what {type(module).__qualname__} computes", "compile a plain snnTorch neuron")
    value = int(module.reset_mechanism_val)
    if _MECHANISM_VALUES[value] != mechanism:
        raise UnsupportedModelError(
            where, f'its reset_mechanism was set to "{_MECHANISM_VALUES[value]}" after it was '
            f'built: snnTorch keeps updating with the "{mechanism}" reset it was built with and '
            "applies the new one only where reset_delay=False resets within the step",
            f'build the neuron with reset_mechanism="{_MECHANISM_VALUES[value]}"')
    delayed = bool(module.reset_delay)
    if isinstance(module, snntorch.RSynaptic) and not delayed:
        raise UnsupportedModelError(
            where, "with reset_delay=False, snnTorch 1.0's RSynaptic resets the spk and mem it "
            "was passed instead of its state: called without them (init_hidden=True, or no "
            "states passed) it raises a TypeError, and given them it computes what "
            "reset_delay=True computes", "use reset_delay=True, which computes the same")
    if mechanism == "none":
        return "none", "same_step"
    if mechanism == "subtract":
        reset = "subtract"
    else:
        # Leaky zeroes the stored potential before it decays; the others zero the whole
        # integrated potential, this step's input included.
        reset = "zero_stored" if isinstance(module, snntorch.Leaky) else "zero_integrated"
    return reset, "deferred" if delayed else "checked"


def _snntorch_recurrence(where: str, module: Any, size: int) -> dict[str, Any]:
    """The record's recurrence of an RLeaky or RSynaptic: its spikes of the step before through
    an nn.Linear (weights and bias, all to all) or times V (one to one), added after the input."""
    recurrent = module.recurrent
    if isinstance(recurrent, torch.nn.Linear):
        _check_runs_as(f"{where}'s recurrent nn.Linear", recurrent, torch.nn.Linear)
        if (recurrent.in_features, recurrent.out_features) != (size, size):
            raise UnsupportedModelError(
                where, f"its recurrent nn.Linear is {recurrent.in_features} → "
                f"{recurrent.out_features}, and its layer has {size} neurons",
                f"use linear_features={size}")
        weights = _values(where, "recurrent weight", recurrent.weight)
        bias = None if recurrent.bias is None else _values(where, "recurrent bias",
                                                           recurrent.bias)
        return {"recurrence": "all_to_all", "recurrent_weights": weights,
                "recurrent_bias": bias}
    kind = type(recurrent)
    if kind.__name__ != "RecurrentOneToOne" or not kind.__module__.startswith("snntorch."):
        raise UnsupportedModelError(
            where, f"its recurrent connection is a {kind.__module__}.{kind.__qualname__}, not "
            "the nn.Linear or one-to-one weight snnTorch builds",
            "use linear_features=N or all_to_all=False")
    _check_runs_as(f"{where}'s recurrent connection", recurrent, kind)
    weights = np.broadcast_to(_per_neuron(where, "V", recurrent.V, (size,)), (size,))
    return {"recurrence": "one_to_one", "recurrent_weights": weights}


def _snntorch_layer(where: str, module: Any, shape: Shape | None, dt_ms: float) -> ir.Layer:
    """The neuron record that computes what an snnTorch neuron's forward pass computes, bit for
    bit given the same input: its update (decay, then input, then the recurrent input, each
    rounded to binary32), firing on v > threshold and its reset as reset_delay times it."""
    import snntorch

    for flag, what in ((module.inhibition, "inhibition"), (module.state_quant, "state_quant")):
        if flag:
            raise UnsupportedModelError(where, f"it uses {what}, which the simulator does not have",
                                        f"build the neuron without {what}")
    _check_step(where, module.spike_grad)
    reset, timing = _snntorch_reset(where, module)
    synaptic = isinstance(module, (snntorch.Synaptic, snntorch.RSynaptic))
    recurrent = isinstance(module, (snntorch.RLeaky, snntorch.RSynaptic))
    if recurrent and isinstance(module.recurrent, torch.nn.Conv2d):
        raise UnsupportedModelError(
            where, "its recurrent connection is a convolution (conv2d_channels, kernel_size), "
            "and the simulator's recurrence is all to all or one to one",
            "use linear_features=N (an nn.Linear over the layer's spikes) or all_to_all=False")
    if shape is None:
        # Neurons no Linear layer sizes: as many as their own parameters say.
        own = [torch.as_tensor(getattr(module, name)).numel()
               for name in ("beta", "alpha", "threshold", "graded_spikes_factor")
               if hasattr(module, name)]
        if recurrent and isinstance(module.recurrent, torch.nn.Linear):
            own.append(module.recurrent.in_features)
        shape = (max(own),) if max(own) > 1 else None
    if shape is None:
        raise UnsupportedModelError(
            where, "no layer before or after it fixes how many neurons it has",
            "put a torch.nn.Linear before it")
    if recurrent and len(shape) > 1:
        raise UnsupportedModelError(
            where, f"it receives a {' × '.join(map(str, shape))} feature map, and its recurrent "
            "connection acts on the map's last dimension only, which the simulator does not have",
            "put a torch.nn.Flatten before it")
    size = _count(shape)
    scale = _per_neuron(where, "graded_spikes_factor", module.graded_spikes_factor, shape)
    if timing == "checked" and np.any(scale == 0.0):
        raise UnsupportedModelError(
            where, "with reset_delay=False snnTorch divides its spikes by graded_spikes_factor "
            "to reset them, and a factor of 0 makes every potential NaN after the first step",
            "use a nonzero graded_spikes_factor, or reset_delay=True")
    # The forward pass clamps the decays to [0, 1] (the parameters themselves are not).
    decay = _retimed(_per_neuron(where, "beta", torch.as_tensor(module.beta).clamp(0, 1),
                                 shape), dt_ms)
    syn_decay = (_retimed(_per_neuron(where, "alpha", torch.as_tensor(module.alpha).clamp(0, 1),
                                      shape), dt_ms) if synaptic else None)
    return ir.neuron(
        size, fire="above", synapse="decay_add" if synaptic else "none", membrane="multiply",
        rounding="separate", reset=reset, reset_timing=timing, decay=decay, syn_decay=syn_decay,
        threshold=_per_neuron(where, "threshold", module.threshold, shape),
        spike_scale=None if np.all(scale == 1.0) else scale,
        **(_snntorch_recurrence(where, module, size) if recurrent else {}))


def _check_step(where: str, spike_grad: Any) -> None:
    """Refuse a spike function whose forward pass is not snnTorch's step, 1 where x > 0 (every
    surrogate of snntorch.surrogate computes it; only its gradient differs)."""
    check_step(where, spike_grad, "its spike_grad does not compute the step (1 where mem - "
               "threshold > 0, else 0) in its forward pass, which is the firing the simulator "
               "computes", "use a surrogate of snntorch.surrogate, or a function whose forward "
               "pass is (x > 0).float()")


def _pair(value: Any) -> tuple[int, int]:
    """A module's int-or-pair geometry argument as a pair."""
    if isinstance(value, int):
        return value, value
    first, second = value
    return int(first), int(second)


def _dims(shape: Shape) -> str:
    return " × ".join(map(str, shape))


def _map_of(where: str, shape: Shape | None, needs: bool) -> Shape | None:
    """The (channels, height, width) a convolution or pooling receives: refused when it is not
    known and the layer is simulated (`needs`), or when what it receives is no feature map."""
    if shape is None:
        if needs:
            raise UnsupportedModelError(
                where, "the simulator runs it on a feature map of known (channels, height, "
                "width), and nothing gives the shape of the model's input",
                "pass input_shape=(channels, height, width) to kvr.compile, or verify= spike "
                "trains of shape [batch, steps, channels, height, width]")
        return None
    if len(shape) != 3:
        raise UnsupportedModelError(
            where, f"it receives values of shape ({_dims(shape)}) at each step, and it takes a "
            "(channels, height, width) feature map", "give the model's input as "
            "(channels, height, width), with no Flatten or Linear before the layer")
    return shape


def _window_output(where: str, size: tuple[int, int], kernel: tuple[int, int],
                   stride: tuple[int, int], padding: tuple[int, int],
                   dilation: tuple[int, int]) -> tuple[int, int]:
    """The height and width a convolution's or pooling's window hands on over a map of `size`."""
    spans = [dilation[k] * (kernel[k] - 1) + 1 for k in range(2)]
    padded = [size[k] + 2 * padding[k] for k in range(2)]
    if any(spans[k] > padded[k] for k in range(2)):
        raise UnsupportedModelError(
            where, f"its window spans {_dims(tuple(spans))}, more than its padded input of "
            f"{_dims(tuple(padded))}", "use a smaller kernel or dilation, or more padding")
    height, width = ((padded[k] - spans[k]) // stride[k] + 1 for k in range(2))
    return height, width


def _conv_padding(where: str, module: torch.nn.Conv2d) -> tuple[int, int]:
    if module.padding == "valid":
        return 0, 0
    if module.padding == "same":
        totals = [d * (k - 1) for d, k in zip(module.dilation, module.kernel_size)]
        if any(total % 2 for total in totals):
            raise UnsupportedModelError(
                where, 'padding="same" pads this kernel unevenly (one more row or column on '
                "one side), and the simulator pads each side alike", "use an odd kernel or "
                "explicit padding")
        return totals[0] // 2, totals[1] // 2
    return _pair(module.padding)


def _conv2d_layer(where: str, module: torch.nn.Conv2d, shape: Shape | None,
                  stored: bool) -> tuple[ir.Layer, Shape | None]:
    """The conv2d record and what it hands on: simulated on the map it receives or, in a model
    that compiles to run_sim's artifact and gives no input shape, stored."""
    if module.padding_mode != "zeros":
        raise UnsupportedModelError(where, f'padding_mode "{module.padding_mode}" is not the '
                                    "simulator's zero padding", 'use padding_mode="zeros"')
    padding = _conv_padding(where, module)
    weight = _values(where, "weight", module.weight)
    bias = None if module.bias is None else _values(where, "bias", module.bias)
    received = _map_of(where, shape, needs=not stored)
    if received is None:
        return ir.conv2d(weight, bias, module.stride, padding), None
    if received[0] != module.in_channels:
        raise UnsupportedModelError(
            where, f"it receives a {_dims(received)} feature map, {received[0]} channels, and "
            f"takes {module.in_channels}", f"give it in_channels={received[0]}")
    height, width = _window_output(where, (received[1], received[2]), _pair(module.kernel_size),
                                   _pair(module.stride), padding, _pair(module.dilation))
    layer = ir.conv2d(weight, bias, module.stride, padding, in_channels=module.in_channels,
                      dilation=module.dilation, groups=module.groups, input_shape=received)
    return layer, (module.out_channels, height, width)


Pooling = torch.nn.MaxPool2d | torch.nn.AvgPool2d


def _pool2d_layer(where: str, module: Pooling, shape: Shape | None) -> tuple[ir.Layer, Shape]:
    """The pool2d record of a MaxPool2d or AvgPool2d and the map it hands on."""
    received = _map_of(where, shape, needs=True)
    assert received is not None
    kernel, padding = _pair(module.kernel_size), _pair(module.padding)
    stride = _pair(module.stride if module.stride is not None else module.kernel_size)
    if any(2 * padding[k] > kernel[k] for k in range(2)):
        raise UnsupportedModelError(where, f"its padding {_dims(padding)} is more than half its "
                                    f"kernel {_dims(kernel)}", "use less padding")
    include_pad = True
    if isinstance(module, torch.nn.MaxPool2d):
        if module.return_indices:
            raise UnsupportedModelError(where, "it returns the indices of its maxima too",
                                        "use return_indices=False")
        mode: ir.PoolMode = "max"
        dilation = _pair(module.dilation)
    else:
        mode, dilation = "average", (1, 1)
        include_pad = bool(module.count_include_pad)
        window = kernel[0] * kernel[1]
        if module.divisor_override not in (None, window):
            raise UnsupportedModelError(
                where, f"it divides every window's sum by {module.divisor_override}, and the "
                f"simulator's average divides by the window ({window}) or the part of it inside "
                "the map", "use divisor_override=None, or a sum pooling's weights folded into "
                "the next layer")
        include_pad = include_pad or module.divisor_override is not None
    height, width = _window_output(where, (received[1], received[2]), kernel, stride, padding,
                                   dilation)
    if module.ceil_mode:
        # torch's ceil_mode adds a window where the input leaves a partial one, unless that
        # window would start in the padding past the map.
        ceiled = []
        for k, floor in enumerate((height, width)):
            spare = (received[k + 1] + 2 * padding[k] - dilation[k] * (kernel[k] - 1) - 1)
            more = -(-spare // stride[k]) + 1
            if (more - 1) * stride[k] >= received[k + 1] + padding[k]:
                more -= 1
            ceiled.append(more)
        if tuple(ceiled) != (height, width):
            raise UnsupportedModelError(
                where, f"with ceil_mode=True it hands on a {_dims(tuple(ceiled))} map, with a "
                f"partial window at the edge, and the simulator's windows all lie within the "
                f"padded input ({_dims((height, width))})", "use ceil_mode=False")
    layer = ir.pool2d(mode, kernel, stride, padding, received, dilation=dilation,
                      count_include_pad=include_pad)
    return layer, (received[0], height, width)


def _flattened(where: str, module: torch.nn.Flatten, shape: Shape | None) -> Shape | None:
    """What a Flatten hands on of a sample's `shape` (its dimensions after the batch's)."""
    if shape is None:
        return None
    dims = len(shape) + 1
    start, end = module.start_dim % dims, module.end_dim % dims
    if start == 0:
        raise UnsupportedModelError(where, "it flattens the batch dimension into the values",
                                    "use start_dim=1 (torch's default)")
    if start > end:
        raise UnsupportedModelError(where, f"its start_dim {module.start_dim} comes after its "
                                    f"end_dim {module.end_dim}", "use start_dim=1, end_dim=-1")
    return (*shape[:start - 1], _count(shape[start - 1:end]), *shape[end:])


def _linear_input(where: str, in_features: int, shape: Shape | None) -> None:
    """Refuse a Linear (or DelayedLinear) that does not receive a vector of its width."""
    if shape is None:
        return
    if len(shape) != 1:
        raise UnsupportedModelError(
            where, f"it receives a {_dims(shape)} feature map at each step, and a Linear acts "
            "on the last dimension of what it receives", "put a torch.nn.Flatten before it")
    if shape[0] != in_features:
        raise UnsupportedModelError(where, f"it receives {shape[0]} values at each step and "
                                    f"takes {in_features}", f"give it in_features={shape[0]}")


def _delayed_dense(where: str, module: DelayedLinear) -> ir.Layer:
    steps = torch.as_tensor(module.delays).detach().cpu().numpy()
    if steps.size and int(steps.max()) > ir.MAX_DELAY_STEPS:
        raise UnsupportedModelError(
            where, f"one of its delays is {int(steps.max())} steps, and the simulator holds "
            f"delays up to {ir.MAX_DELAY_STEPS}", f"use delays of at most {ir.MAX_DELAY_STEPS} "
            "steps")
    weight = _values(where, "weight", module.weight)
    bias = None if module.bias is None else _values(where, "bias", module.bias)
    return ir.dense(weight, bias, steps)


def _ahead(layers: list[tuple[str, torch.nn.Module]]) -> list[int | None]:
    """The width the first Linear after each module takes, where only neurons and Flatten lie
    between them: what sizes neurons that nothing before them sizes."""
    ahead: list[int | None] = [None] * len(layers)
    width = None
    for k in reversed(range(len(layers))):
        ahead[k] = width
        module = layers[k][1]
        if isinstance(module, (torch.nn.Linear, DelayedLinear)):
            width = module.in_features
        elif isinstance(module, (torch.nn.Conv2d, torch.nn.MaxPool2d, torch.nn.AvgPool2d)):
            width = None
        elif (found := framework_of(module)) and found[1] not in found[0].neurons():
            # A framework's dense layer knows the width it takes (Rockpool's size_in); a
            # pooling hands on a map.
            width = getattr(module, "size_in", None)
    return ahead


def _needs_model_format(module: torch.nn.Module, snntorch_neurons: tuple[type, ...]) -> bool:
    """Whether only kovarine's own model format holds what `module` computes."""
    if isinstance(module, torch.nn.Conv2d):
        return tuple(module.dilation) != (1, 1) or module.groups != 1
    found = framework_of(module)
    if found is not None:
        return found[0] is not _rockpool or found[1] in _rockpool.neurons()
    return isinstance(module, (torch.nn.MaxPool2d, torch.nn.AvgPool2d, DelayedLinear,
                               *snntorch_neurons))


#: What `lower` compiles, each checked to compute what its class computes.
_MAPPED = (torch.nn.Linear, DelayedLinear, torch.nn.Flatten, torch.nn.Conv2d, torch.nn.MaxPool2d,
           torch.nn.AvgPool2d, LIF)


def _precision(model: torch.nn.Module, approximate: bool) -> list[str]:
    """Refuse a model that torch computes in another precision than binary32 (its parameters'
    dtype), unless `approximate`: then the note of its ApproximationWarning."""
    others = sorted({str(p.dtype).removeprefix("torch.") for p in
                     torch.nn.Module.parameters(model)
                     if p.is_floating_point() and p.dtype != torch.float32})
    if not others:
        return []
    names = " and ".join(others)
    reason = (f"its parameters are {names}, so torch computes it in {names}, rounding every "
              "operation there, and the artifact computes in binary32 (float32)")
    if not approximate:
        raise UnsupportedModelError(
            "the model", reason, "convert it with model.float() and compile that (verify= "
            "measures how close it stays), or pass approximate=True to compile it as it would "
            "compute in float32")
    return [f"the model: {reason}"]


def lower(model: torch.nn.Module, *, dt_ms: float, input_shape: Shape | None = None,
          approximate: bool = False) -> Lowered:
    """Graph IR layers of `model`, or an UnsupportedModelError for the first module that cannot
    be compiled exactly. `input_shape` is a sample's shape at one step, (features,) or
    (channels, height, width), when known: with it convolutions are simulated; without it a
    convolution is stored (run_sim's artifacts pass it over) where the model compiles to one,
    and refused where it does not."""
    snntorch_neurons = _snntorch_neurons()
    _check_sequentials(model)
    lowered = Lowered()
    if _module_class.is_class(model, _is_mapped):
        lowered.traced = _trace(model, input_shape)
        layers = lowered.traced.layers
    else:
        layers = list(modules(model))
    stored = input_shape is None and not any(_needs_model_format(module, snntorch_neurons)
                                             for _, module in layers)
    shape = input_shape
    for index, ((path, module), ahead) in enumerate(zip(layers, _ahead(layers))):
        where = describe(index, path, module)
        mapped = next((kind for kind in (*_MAPPED, *snntorch_neurons)
                       if isinstance(module, kind)), None)
        found = framework_of(module) if mapped is None else None
        if found is not None:
            mapped = found[1]
        if mapped is not None:
            _check_runs_as(where, module, mapped)
        if found is not None:
            sized = shape if shape is not None else None if ahead is None else (ahead,)
            layer, shape = found[0].layer(where, module, sized)
            lowered.layers.append(layer)
        elif isinstance(module, torch.nn.Linear):
            _linear_input(where, module.in_features, shape)
            weight = _values(where, "weight", module.weight)
            bias = None if module.bias is None else _values(where, "bias", module.bias)
            lowered.layers.append(ir.dense(weight, bias))
            shape = (module.out_features,)
        elif isinstance(module, DelayedLinear):
            _linear_input(where, module.in_features, shape)
            lowered.layers.append(_delayed_dense(where, module))
            shape = (module.out_features,)
        elif isinstance(module, torch.nn.Flatten):
            lowered.layers.append(ir.flatten(module.start_dim, module.end_dim))
            shape = _flattened(where, module, shape)
        elif isinstance(module, torch.nn.Conv2d):
            layer, shape = _conv2d_layer(where, module, shape, stored)
            lowered.layers.append(layer)
            if shape is None:
                lowered.not_simulated.append(where)
        elif isinstance(module, (torch.nn.MaxPool2d, torch.nn.AvgPool2d)):
            layer, shape = _pool2d_layer(where, module, shape)
            lowered.layers.append(layer)
        elif isinstance(module, LIF):
            lowered.layers.append(ir.lif(module.tau_mem, module.tau_syn, module.threshold,
                                         module.reset))
        elif snntorch_neurons and isinstance(module, snntorch_neurons):
            sized = shape if shape is not None else None if ahead is None else (ahead,)
            lowered.layers.append(_snntorch_layer(where, module, sized, dt_ms))
        elif is_chain(module):
            continue  # an empty nested Sequential
        else:
            fix = ("remove it: dropout is the identity at inference"
                   if isinstance(module, torch.nn.Dropout) else
                   "build the model of Linear, Conv2d, MaxPool2d, AvgPool2d, Flatten, "
                   "kovarine.nn.LIF and DelayedLinear, snnTorch Leaky, Synaptic, RLeaky or "
                   "RSynaptic, Norse LIFCell, LIFBoxCell, IAFCell or LICell, Sinabs IAF, LIF or "
                   "SumPool2d, SpikingJelly IFNode, LIFNode or ParametricLIFNode, or Rockpool "
                   "LinearTorch or LIFTorch modules (docs/frontends.md)")
            raise UnsupportedModelError(where, "the simulator has no layer of this kind", fix)
    # After the modules: a weight that no binary32 value is names its module.
    lowered.approximations = _precision(model, approximate)
    return lowered


def _is_mapped(module: torch.nn.Module) -> bool:
    """Whether `module` is a layer this front end maps (or a Sequential of them)."""
    return (isinstance(module, (*_MAPPED, *_snntorch_neurons())) or is_chain(module)
            or framework_of(module) is not None)


def _trace(model: torch.nn.Module, input_shape: Shape | None) -> _module_class.Traced:
    neurons = (*_snntorch_neurons(), *(kind for f in FRAMEWORKS for kind in f.neurons()))
    sequences = (*_SEQUENCES, *_sinabs.neurons(), *_rockpool.kinds())
    return _module_class.trace(model, input_shape, _is_mapped, is_chain, neurons, sequences)


def warn_about(lowered: Lowered) -> None:
    """The warnings a compile of `lowered` owes its caller."""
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

    # The states a call takes after its input, from rest: RLeaky (spk, mem) and RSynaptic
    # (spk, syn, mem) return them in that order; Leaky (mem) and Synaptic (syn, mem) return the
    # spikes first.
    takes = {snntorch.Leaky: 1, snntorch.Synaptic: 2, snntorch.RLeaky: 2, snntorch.RSynaptic: 3}
    count = next(n for kind, n in takes.items() if isinstance(module, kind))
    state = [torch.zeros_like(x[:, 0]) for _ in range(count)]
    outputs = []
    for t in range(x.shape[1]):
        out = module(x[:, t], *state)
        outputs.append(out[0])
        state = list(out[len(out) - count:])
    return torch.stack(outputs, dim=1)


def _whole(model: torch.nn.Module, time_major: bool, x: torch.Tensor) -> torch.Tensor:
    """`model` called once on the whole sequence, in the layout of its kovarine.nn layers."""
    if not time_major:
        return _spikes(model(x))
    return _spikes(model(x.transpose(0, 1))).transpose(0, 1)


#: kovarine.nn's modules, which take a whole sequence.
_SEQUENCES = (LIF, DelayedLinear)
#: Modules over feature maps, which take one step [batch, channels, height, width] at a time.
_MAPS = (torch.nn.Conv2d, torch.nn.MaxPool2d, torch.nn.AvgPool2d)


def _by_module(layers: list[tuple[str, torch.nn.Module]], x: torch.Tensor) -> torch.Tensor:
    """The modules called one after another, each over the whole sequence [batch, steps, ...]:
    neurons stepped in time, the others on every step at once (for a feed-forward network the
    same as stepping the whole network)."""
    snntorch_neurons = _snntorch_neurons()
    batch, steps = x.shape[0], x.shape[1]
    for _, module in layers:
        found = framework_of(module)
        if found is not None:
            x = found[0].run(module, x)
        elif snntorch_neurons and isinstance(module, snntorch_neurons):
            x = _snntorch_sequence(module, x)
        elif isinstance(module, _SEQUENCES):
            x = _whole(module, module.time_major, x)
        else:
            folded = module(x.reshape(batch * steps, *x.shape[2:]))
            x = folded.reshape(batch, steps, *folded.shape[1:])
    return x


def _framework_call(model: torch.nn.Module, layers: list[tuple[str, torch.nn.Module]],
                    maps: bool) -> tuple[str, Callable[[torch.Tensor], torch.Tensor]] | None:
    """How a user calls a model of one framework's neurons, where that is one call of the whole
    model: a framework's own Sequential as the framework runs it; a torch Sequential of Sinabs
    layers once on the whole sequence; one of SpikingJelly's nodes in single-step mode on one
    step after another (each from rest)."""
    found = framework_of(model)
    if found is not None:
        return f"as {found[0].NAME} runs it", partial(found[0].run, model)
    kinds = {found[0] for _, m in layers if (found := framework_of(m)) is not None}
    if len(kinds) != 1 or any(isinstance(m, _snntorch_neurons() + _SEQUENCES) for _, m in layers):
        return None
    (framework,) = kinds
    if framework is _sinabs and not maps:
        return "once on the whole sequence", partial(_reset_around, _sinabs.reset, model)
    if framework is _spikingjelly and all(getattr(m, "step_mode", "s") == "s" for _, m in layers):
        return "on one step after another", partial(_spikingjelly_steps, model)
    return None


def _reset_around(reset: Callable[[torch.nn.Module], None], model: torch.nn.Module,
                  x: torch.Tensor) -> torch.Tensor:
    reset(model)
    out = _spikes(model(x))
    reset(model)
    return out


def _spikingjelly_steps(model: torch.nn.Module, x: torch.Tensor) -> torch.Tensor:
    _spikingjelly.reset(model)
    out = torch.stack([_spikes(model(x[:, t])) for t in range(x.shape[1])], dim=1)
    _spikingjelly.reset(model)
    return out


def forward(model: torch.nn.Module, traced: _module_class.Traced | None = None
            ) -> Callable[[npt.NDArray[np.float32]], npt.NDArray[np.float32]]:
    """The model run as its user runs it, over spike trains [batch, steps, *input] (in the
    dtype of its parameters), so that whatever the call runs shows in the outputs:

    - a network of kovarine.nn layers (LIF, DelayedLinear) is called once on the whole
      sequence, in their layout;
    - a network of snnTorch neurons that keep their state (init_hidden=True; the last may return
      its state too), or without neurons, is called on one step after another;
    - a framework's own Sequential (Norse's SequentialState, Rockpool's) as that framework runs
      it, a Sequential of Sinabs layers once on the whole sequence, one of SpikingJelly's
      single-step nodes on one step after another;
    - any other mix, which no single call runs (kovarine.nn layers with convolutions or pooling,
      which take no time dimension), is run module by module, each called on its own
      (`_by_module`);
    - a model class (`traced`) as its forward takes its input: with its own time loop, on the
      whole sequence or on one step after another."""
    layers = list(modules(model)) if traced is None else traced.layers
    snntorch_neurons = _snntorch_neurons()
    neurons = [m for _, m in layers if snntorch_neurons and isinstance(m, snntorch_neurons)]
    sequences = [m for _, m in layers if isinstance(m, _SEQUENCES)]
    maps = any(isinstance(m, _MAPS) for _, m in layers)
    others = any(framework_of(m) is not None for _, m in layers) or framework_of(model)
    last = layers[-1][1] if layers else None
    steppable = all((m.init_hidden and not m.output) or m is last for m in neurons)
    # torch's own parameters(): Rockpool's modules override it to return their names.
    dtype = next((p.dtype for p in torch.nn.Module.parameters(model) if p.is_floating_point()),
                 torch.float32)

    call: Callable[[torch.Tensor], torch.Tensor]
    framework_call = _framework_call(model, layers, maps) if others else None
    if traced is not None:
        how, call = _module_class.runner(model, traced)
    elif framework_call is not None:
        how, call = framework_call
    elif others:
        how, call = "module by module", partial(_by_module, layers)
    elif sequences and not neurons and not maps:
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
