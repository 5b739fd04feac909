"""A model class (an nn.Module whose forward calls its layers, with or without a time loop of its
own) read as the chain of layers it runs.

The chain is recorded by calling the model on a short probe with a forward hook on every layer
(and the poolings and flattenings its forward applies between layers, as the modules that
compute them): each layer must receive the output of the layer called before it (the first, the
model's input), and nothing else but a neuron's own state; the model must return the last layer's
spikes, with its potentials if it likes. Anything else (a branch, a residual sum, a state used
elsewhere, another operation between layers) is refused with the reason and the equivalent
nn.Sequential.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any, Literal

import torch
from torch.overrides import TorchFunctionMode

from kovarine._framework import Shape, loaded
from kovarine.errors import UnsupportedModelError

#: How a class takes its input: a sequence it loops over (time-major [steps, batch, ...] or
#: batch-major [batch, steps, ...]), a whole sequence its layers take at once, one step per call,
#: or one step that it feeds to its layers for a number of steps of its own.
Layout = Literal["time_major", "batch_major", "sequence", "step", "repeat"]

#: Steps of the probe the chain is recorded on.
PROBE_STEPS = 3


@dataclass
class Call:
    module: torch.nn.Module
    args: tuple[Any, ...]
    kwargs: dict[str, Any]
    output: Any


@dataclass
class Traced:
    """The chain a class runs, and how it is called."""

    layers: list[tuple[str, torch.nn.Module]]
    layout: Layout
    #: The steps a "repeat" class runs per call.
    steps: int
    #: The dimension of the class's first output that counts the steps (looping layouts).
    time_axis: int


def _spikes(output: Any) -> Any:
    return output[0] if isinstance(output, tuple) else output


def _tensors(value: Any) -> Iterable[torch.Tensor]:
    """The tensors within a call's output or arguments (tuples, named tuples, lists, dicts)."""
    if isinstance(value, torch.Tensor):
        yield value
    elif isinstance(value, (tuple, list)):
        for item in value:
            yield from _tensors(item)
    elif isinstance(value, dict):
        for item in value.values():
            yield from _tensors(item)


def _name(model: torch.nn.Module) -> str:
    kind = type(model)
    return f"the model ({kind.__module__}.{kind.__qualname__})"


def reset_states(model: torch.nn.Module) -> None:
    """Every neuron of `model` back to rest, however its framework keeps its state."""
    for module in torch.nn.Module.modules(model):
        if loaded("snntorch") and type(module).__module__.startswith("snntorch."):
            if getattr(module, "init_hidden", False):
                getattr(module, "reset_mem")()
        elif loaded("sinabs") and type(module).__module__.startswith("sinabs."):
            reset = getattr(module, "reset_states", None)
            if callable(reset):
                reset()
        elif loaded("rockpool") and type(module).__module__.startswith("rockpool."):
            reset = getattr(module, "reset_state", None)
            if callable(reset):
                reset()
    if loaded("spikingjelly"):
        from spikingjelly.activation_based import functional

        functional.reset_net(model)


def is_class(model: torch.nn.Module, mapped: Callable[[torch.nn.Module], bool]) -> bool:
    """Whether `model` is a class of layers rather than a layer or a Sequential."""
    return not mapped(model) and any(True for _ in model.children())


def _leaves(model: torch.nn.Module, mapped: Callable[[torch.nn.Module], bool],
            chain: Callable[[torch.nn.Module], bool]) -> list[tuple[str, torch.nn.Module]]:
    """The modules whose calls are recorded: mapped layers (whatever they hold) and modules
    without children, in the order they were registered; the layers of a Sequential within
    (`chain`) are recorded one by one."""
    found: list[tuple[str, torch.nn.Module]] = []

    def visit(prefix: str, module: torch.nn.Module) -> None:
        for name, child in module.named_children():
            path = f"{prefix}.{name}" if prefix else name
            if (mapped(child) and not chain(child)) or not any(True for _ in child.children()):
                found.append((path, child))
            else:
                visit(path, child)

    visit("", model)
    return found


def _probe_shape(model: torch.nn.Module, leaves: list[tuple[str, torch.nn.Module]],
                 input_shape: Shape | None) -> Shape:
    if input_shape is not None:
        return input_shape
    first = leaves[0][1] if leaves else None
    width = getattr(first, "in_features", getattr(first, "size_in", None))
    if isinstance(width, int):
        return (width,)
    raise UnsupportedModelError(
        _name(model), "kovarine records the chain of layers a class runs by calling it, and "
        "nothing gives the shape of its input", "pass input_shape=(features,) or (channels, "
        "height, width) to kvr.compile, or verify= spike trains")


def _equivalent(model: torch.nn.Module, layers: list[tuple[str, torch.nn.Module]]) -> str:
    names = ", ".join(path if path.startswith("torch.nn.") else f"model.{path}"
                      for path, _ in layers) or "…"
    return (f"build it as torch.nn.Sequential({names}) (snnTorch neurons with "
            "init_hidden=True) and compile that; between layers, kovarine reads F.max_pool2d, "
            "F.avg_pool2d and a flattening of each sample (.view, .reshape, .flatten), and "
            "nothing else")


#: Functions a forward may apply between layers, as the modules that compute them: a pooling's
#: arguments by name, in the function's order.
_POOLINGS: dict[Any, tuple[type[torch.nn.Module], tuple[str, ...]]] = {
    torch.nn.functional.max_pool2d: (torch.nn.MaxPool2d, ("kernel_size", "stride", "padding",
                                                          "dilation", "ceil_mode",
                                                          "return_indices")),
    torch.nn.functional.avg_pool2d: (torch.nn.AvgPool2d, ("kernel_size", "stride", "padding",
                                                          "ceil_mode", "count_include_pad",
                                                          "divisor_override")),
}
#: Tensor methods and functions that flatten each sample, as torch.nn.Flatten does.
_FLATTENING = frozenset({"view", "reshape", "flatten"})


class _Recorder(TorchFunctionMode):
    """The calls of the leaves while the model runs, and between them the poolings and
    flattenings its forward applies itself (not those within a layer), each as the module that
    computes it: the same module at the same place of every step."""

    def __init__(self) -> None:
        super().__init__()
        self.calls: list[Call] = []
        self.depth = 0
        self.operations: dict[tuple[Any, ...], torch.nn.Module] = {}

    def enter(self, module: torch.nn.Module, args: tuple[Any, ...]) -> None:
        self.depth += 1

    def leave(self, module: torch.nn.Module, args: tuple[Any, ...], kwargs: dict[str, Any],
              output: Any) -> None:
        self.depth -= 1
        self.calls.append(Call(module, args, kwargs, output))

    def _operation(self, func: Any, args: tuple[Any, ...], kwargs: dict[str, Any],
                   output: Any) -> torch.nn.Module | None:
        given = args[0] if args else None
        if not isinstance(given, torch.Tensor) or not isinstance(output, torch.Tensor):
            return None
        settings: tuple[Any, ...]
        if func in _POOLINGS:
            kind, names = _POOLINGS[func]
            options = {**dict(zip(names, args[1:])), **kwargs}
            settings = (kind, tuple(sorted((k, repr(v)) for k, v in options.items())))
        elif getattr(func, "__name__", "") in _FLATTENING and given.ndim > 1 \
                and tuple(output.shape) == (given.shape[0], given[0].numel()):
            kind, options, settings = torch.nn.Flatten, {}, (torch.nn.Flatten,)
        else:
            return None
        before = self.calls[-1].module if self.calls else None
        key = (id(before), *settings)
        if key not in self.operations:
            self.operations[key] = kind(**options)
        return self.operations[key]

    def __torch_function__(self, func: Any, types: Any, args: tuple[Any, ...] = (),
                           kwargs: dict[str, Any] | None = None) -> Any:
        kwargs = kwargs or {}
        output = func(*args, **kwargs)
        if self.depth == 0:
            module = self._operation(func, args, kwargs, output)
            if module is not None:
                self.calls.append(Call(module, args[:1], {}, output))
        return output


def _record(model: torch.nn.Module, leaves: list[tuple[str, torch.nn.Module]],
            x: torch.Tensor, recorder: _Recorder) -> tuple[list[Call], Any]:
    """The calls while `model(x)` runs from rest (`recorder`'s), and what it returns."""
    recorder.calls = []
    handles = [handle for _, module in leaves for handle in (
        module.register_forward_pre_hook(recorder.enter),
        module.register_forward_hook(recorder.leave, with_kwargs=True))]
    try:
        reset_states(model)
        recorder.depth = 0
        with torch.no_grad(), recorder:
            returned = model(x)
    finally:
        for handle in handles:
            handle.remove()
        reset_states(model)
    return recorder.calls, returned


def _steps(calls: list[Call]) -> list[list[Call]]:
    """The calls grouped by step: each step begins where the first layer is called again."""
    steps: list[list[Call]] = []
    for call in calls:
        if call.module is calls[0].module:
            steps.append([])
        steps[-1].append(call)
    return steps


def _same(a: Any, b: torch.Tensor) -> bool:
    return isinstance(a, torch.Tensor) and a.shape == b.shape and bool(torch.equal(a, b))


def _check_chain(model: torch.nn.Module, paths: dict[int, str], steps: list[list[Call]],
                 inputs: list[torch.Tensor], neurons: tuple[type, ...]) -> None:
    """Refuse calls that are not one chain, the same at every step."""
    order = [id(call.module) for call in steps[0]]
    layers = [(paths[i], call.module) for i, call in zip(order, steps[0])]
    where, fix = _name(model), _equivalent(model, layers)
    if len(set(order)) != len(order):
        again = next(paths[i] for i in order if order.count(i) > 1)
        raise UnsupportedModelError(where, f"its forward calls `{again}` more than once in a "
                                    "step, and the simulator runs each layer once", fix)
    produced: dict[int, str] = {}
    for step, (calls, given) in enumerate(zip(steps, inputs)):
        if [id(call.module) for call in calls] != order:
            raise UnsupportedModelError(where, f"its forward calls other layers at step {step} "
                                        "than at step 0", fix)
        for k, call in enumerate(calls):
            path = paths[id(call.module)]
            if not call.args:
                raise UnsupportedModelError(where, f"its forward calls `{path}` without an "
                                            "input", fix)
            first = call.args[0]
            if k == 0:
                if not _same(first, given):
                    raise UnsupportedModelError(
                        where, f"`{path}`, the first layer it calls, receives something other "
                        "than the model's input at each step", fix)
            elif first is not _spikes(calls[k - 1].output):
                before = paths[id(calls[k - 1].module)]
                raise UnsupportedModelError(
                    where, f"its forward passes `{path}` something other than the output of "
                    f"`{before}`, the layer called before it (an operation between them such as "
                    "F.relu, a branch, a residual sum or a state): the simulator runs one chain "
                    "of layers, each taking the output of the one before", fix)
            rest = [*call.args[1:], *call.kwargs.values()]
            if rest and not isinstance(call.module, neurons):
                raise UnsupportedModelError(where, f"its forward passes `{path}` more than one "
                                            "input", fix)
            for tensor in _tensors(rest):
                if produced.get(id(tensor), path) != path:
                    raise UnsupportedModelError(
                        where, f"its forward hands `{path}` a state of "
                        f"`{produced[id(tensor)]}`: the simulator's neurons keep their own "
                        "state", fix)
            for tensor in _tensors(call.output):
                produced.setdefault(id(tensor), path)


def _check_returned(model: torch.nn.Module, fix: str, returned: Any, last: list[Call],
                    time_axis: int | None) -> None:
    """Refuse a model that returns anything but the last layer's spikes (then, if it likes,
    the last layer's states), per step stacked along `time_axis` (None: one step)."""
    where = _name(model)
    values = list(returned) if isinstance(returned, (tuple, list)) else [returned]
    for k, value in enumerate(values):
        per_step = [(_spikes(call.output),) if k == 0 else tuple(_tensors(call.output))[1:]
                    for call in last]
        if not isinstance(value, torch.Tensor):
            raise UnsupportedModelError(where, f"its forward returns a {type(value).__name__} "
                                        "where kovarine expects the last layer's spikes", fix)
        steps = [value] if time_axis is None else list(value.unbind(time_axis))
        if len(steps) != len(last) or not all(
                any(_same(step, candidate) for candidate in candidates)
                for step, candidates in zip(steps, per_step)):
            what = "the last layer's spikes" if k == 0 else "the last layer's spikes or states"
            when = "" if time_axis is None else " at each step"
            raise UnsupportedModelError(
                where, f"its output {k} is not {what}{when}: the compiled model outputs the last "
                "layer's spikes", fix)


def trace(model: torch.nn.Module, input_shape: Shape | None,
          mapped: Callable[[torch.nn.Module], bool], chain: Callable[[torch.nn.Module], bool],
          neurons: tuple[type, ...], sequences: tuple[type, ...]) -> Traced:
    """The chain of layers `model`'s forward runs, recorded on a probe from rest, and how it
    takes its input; refused with the reason where it is not a chain."""
    where = _name(model)
    hooks = len(model._forward_pre_hooks) + len(model._forward_hooks)
    if hooks:
        raise UnsupportedModelError(where, f"it carries {hooks} forward hook(s), which change "
                                    "what it computes", "remove the hooks")
    leaves = _leaves(model, mapped, chain)
    paths = {id(module): path for path, module in leaves}
    shape = _probe_shape(model, leaves, input_shape)
    dtype = next((p.dtype for p in torch.nn.Module.parameters(model) if p.is_floating_point()),
                 torch.float32)
    generator = torch.Generator().manual_seed(0)
    batch = 2
    sequence = any(isinstance(module, sequences) for _, module in leaves)
    attempts: list[tuple[Layout, tuple[int, ...]]] = (
        [("sequence", (batch, PROBE_STEPS, *shape))] if sequence else
        [("time_major", (PROBE_STEPS, batch, *shape)),
         ("batch_major", (batch, PROBE_STEPS, *shape)), ("step", (batch, *shape))])
    failures = []
    recorder = _Recorder()
    for layout, probe in attempts:
        x = torch.rand(probe, generator=generator).to(dtype)
        try:
            calls, returned = _record(model, leaves, x, recorder)
        except Exception as error:  # a layout the class does not take
            failures.append(f"{list(probe)}: {type(error).__name__}: {error}")
            continue
        if not calls:
            raise UnsupportedModelError(where, "its forward calls none of its layers", "call "
                                        "the layers in forward")
        steps = _steps(calls)
        if layout in ("time_major", "batch_major"):
            inputs = [x[t] if layout == "time_major" else x[:, t] for t in range(PROBE_STEPS)]
            if len(steps) != PROBE_STEPS or not all(_same(s[0].args[0] if s[0].args else None, i)
                                                   for s, i in zip(steps, inputs)):
                continue
        else:
            inputs = [x] * len(steps)
            if not all(_same(s[0].args[0] if s[0].args else None, x) for s in steps):
                continue
            if layout == "step" and len(steps) > 1:
                layout = "repeat"
        for module in recorder.operations.values():
            paths.setdefault(id(module), f"torch.nn.{module!r}")
        _check_chain(model, paths, steps, inputs, neurons)
        layers = [(paths[id(call.module)], call.module) for call in steps[0]]
        fix = _equivalent(model, layers)
        last = [s[-1] for s in steps]
        if layout in ("sequence", "step"):
            _check_returned(model, fix, returned, last, None)
            return Traced(layers, layout, len(steps), 0)
        first = returned[0] if isinstance(returned, (tuple, list)) else returned
        axes = [axis for axis in (0, 1) if isinstance(first, torch.Tensor)
                and first.ndim > axis and first.shape[axis] == len(steps)]
        for axis in axes[:-1]:
            try:
                _check_returned(model, fix, returned, last, axis)
                return Traced(layers, layout, len(steps), axis)
            except UnsupportedModelError:
                continue
        _check_returned(model, fix, returned, last, axes[-1] if axes else 0)
        return Traced(layers, layout, len(steps), axes[-1] if axes else 0)
    raise UnsupportedModelError(
        where, "kovarine could not record the chain of layers its forward runs: called on a "
        f"sequence of {PROBE_STEPS} steps time-major, batch-major, and on one step, its first "
        "layer never received the model's input at each step"
        + (f" ({'; '.join(failures)})" if failures else ""),
        "call the layers in order on the input (x[step] in a time loop, or one step per call), "
        f"or {_equivalent(model, leaves)}")


def runner(model: torch.nn.Module, traced: Traced) -> tuple[str, Callable[[torch.Tensor],
                                                                         torch.Tensor]]:
    """How the class is called on spike trains [batch, steps, ...] as its user calls it, and
    its output spikes [batch, steps, ...]."""

    def first(returned: Any) -> torch.Tensor:
        out: torch.Tensor = returned[0] if isinstance(returned, (tuple, list)) else returned
        return out

    def looped(x: torch.Tensor) -> torch.Tensor:
        reset_states(model)
        given = x.transpose(0, 1) if traced.layout == "time_major" else x
        out = first(model(given))
        reset_states(model)
        return out.transpose(0, 1) if traced.time_axis == 0 else out

    def sequence(x: torch.Tensor) -> torch.Tensor:
        reset_states(model)
        out = first(model(x))
        reset_states(model)
        return out

    def stepped(x: torch.Tensor) -> torch.Tensor:
        reset_states(model)
        out = torch.stack([first(model(x[:, t])) for t in range(x.shape[1])], dim=1)
        reset_states(model)
        return out

    def repeated(x: torch.Tensor) -> torch.Tensor:
        if x.shape[1] != traced.steps or not bool((x == x[:, :1]).all()):
            raise ValueError(
                f"the model's forward feeds one input to its layers for {traced.steps} steps, "
                f"so verify= takes spike trains of {traced.steps} steps that are the same at "
                "every step")
        reset_states(model)
        out = first(model(x[:, 0]))
        reset_states(model)
        return out.transpose(0, 1) if traced.time_axis == 0 else out

    how = {"time_major": ("with its own time loop, time-major", looped),
           "batch_major": ("with its own time loop, batch-major", looped),
           "sequence": ("once on the whole sequence", sequence),
           "step": ("on one step after another", stepped),
           "repeat": ("on one input, which its forward feeds to its layers at every step",
                      repeated)}
    return how[traced.layout]
