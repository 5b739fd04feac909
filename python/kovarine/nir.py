"""NIR graphs in and out of kovarine.

- `from_nir(graph, dt=...)`: the Graph IR of a NIR graph (an `nir.NIRGraph` or a .nir file);
- `to_nir(source, dt=...)`: the NIR graph of a Graph IR, an artifact or a compiled `Artifact`;
- `reference_forward(graph, spikes, dt=...)`: the graph's own dynamics stepped by `dt` in
  float64, which `kovarine.compile(graph, dt=..., verify=spikes)` compares the artifact with;
- `read(path)` and `write(path, graph)`: .nir files.

NIR neurons are differential equations in continuous time and a graph carries no time step.
`dt`, in the graph's own time unit, is the step they are discretised with, and one step of `dt`
becomes one 1 ms step of the simulator. With the decay a of a step (1 - dt/tau under
`discretisation="euler"`, e^(-dt/tau) under "exact"), a LIF neuron's update is
v <- a*v + (1 - a)*r*x; a CubaLIF neuron first updates its current,
i <- a_syn*i + (1 - a_syn)*w_in*x, then v <- a*v + (1 - a)*r*i; an IF neuron's is
v <- v + dt*r*x. The simulator adds its input unscaled, so these input gains are folded into the
weights of the Affine or Linear node before the neurons. docs/frontends.md has the whole mapping
and what is refused.
"""

from __future__ import annotations

import json
import math
import os
import warnings
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

try:
    import h5py
    import nir
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("kovarine.nir needs the nir package: pip install 'kovarine[nir]'") from error

from kovarine import _engine
from kovarine import _graph_ir as ir
from kovarine import _passed_over
from kovarine._files import replacing
from kovarine.compile import Artifact
from kovarine.errors import ApproximationWarning, RetimingWarning, UnsupportedModelError

__all__ = ["from_nir", "read", "reference_forward", "to_nir", "write"]

Discretisation = Literal["euler", "exact"]
Floats = npt.NDArray[np.float64]

#: Gains this close to 1 are taken as 1: exporters compute r = tau/dt (and w_in) in binary32,
#: which leaves a gain meant to be 1 a few binary32 roundings away from it.
_UNIT_GAIN_TOLERANCE = 2.0**-20

_SPIKING = ("LIF", "CubaLIF", "IF")
_DENSE = ("Affine", "Linear")
_ACCEPTED = ("Input", "Output", "Scale", "Flatten", "Conv2d", *_DENSE, *_SPIKING)
_READOUT = ("it is a readout without spikes; the simulator's neurons all fire, and a layer's "
            "output is its spikes",
            "read the output from a LIF, CubaLIF or IF node, or from an Affine or Linear node")
_REFUSED = {
    "LI": _READOUT,
    "CubaLI": _READOUT,
    "I": _READOUT,
    "Delay": ("the simulator does not apply delays", "remove the Delay node"),
    "Threshold": ("a threshold without a membrane has no counterpart: the simulator's neurons "
                  "keep a potential whose decay per step is above e^-1",
                  "use a LIF, CubaLIF or IF node"),
    "AvgPool2d": ("the simulator has no pooling layer",
                  "remove the pooling, or write it as a Linear node over the flattened input"),
    "SumPool2d": ("the simulator has no pooling layer",
                  "remove the pooling, or write it as a Linear node over the flattened input"),
    "Conv1d": ("the artifact stores 2-D convolutions only", "use a Conv2d node"),
    "NIRGraph": ("it is a nested graph, which is how exporters write recurrent layers (snnTorch's "
                 "RLeaky and RSynaptic); kovarine imports one chain of nodes without recurrence",
                 "export a feed-forward network without recurrent layers"),
}
_UNKNOWN = ("the simulator has no layer of this kind",
            "build the graph from Input, Affine, Linear, Scale, LIF, CubaLIF, IF, Flatten, Conv2d "
            "and Output nodes")
_CHAIN_FIX = "export a network whose nodes form one chain Input -> ... -> Output"


#: The most bytes of values a .nir file may declare, all its arrays together, by default (1 GiB).
#: An HDF5 file can declare arrays far larger than itself (chunks never written read as their
#: fill value, compressed ones inflate), and reading one allocates all of it.
MAX_VALUES_BYTES = 1 << 30
#: Groups within groups: a NIR file nests two per nested graph, and exporters nest a few.
_MAX_DEPTH = 64
#: Links followed: hard links can make the tree of a small file as large as they like.
_MAX_LINKS = 100_000
#: The filters HDF5 has built in (deflate, shuffle, Fletcher-32, szip, n-bit, scale-offset) and
#: h5py's LZF; any other would be loaded as a plugin.
_FILTERS = frozenset({1, 2, 3, 4, 5, 6, 32000})


class _Tree:
    """The values of a .nir file as nested dicts, as nir's own reader gathers them, reading only
    what the file itself holds and at most `budget` bytes of values."""

    def __init__(self, budget: int) -> None:
        self.budget = budget
        self.links = 0

    @staticmethod
    def refuse(where: str, what: str) -> ValueError:
        return ValueError(f"`{where}` {what}")

    def group(self, group: Any, where: str, depth: int) -> dict[str, Any]:
        if depth > _MAX_DEPTH:
            raise self.refuse(where, f"is nested more than {_MAX_DEPTH} groups deep (a loop of "
                              "links, or graphs nested without end)")
        entries: dict[str, Any] = {}
        for name in group:
            path = f"{where}/{name}"
            self.links += 1
            if self.links > _MAX_LINKS:
                raise self.refuse(path, f"is one link too many: the file reaches more than "
                                  f"{_MAX_LINKS} objects")
            # The link is looked at without being followed: following an external link opens
            # another file, and a soft link can lead through one.
            kind = group.id.links.get_info(name.encode()).type
            if kind != h5py.h5l.TYPE_HARD:
                what = {h5py.h5l.TYPE_SOFT: "a soft link", h5py.h5l.TYPE_EXTERNAL:
                        "an external link, to another file"}.get(kind, "a user-defined link")
                raise self.refuse(path, f"is {what}; a NIR file holds its values itself")
            item = group[name]
            if isinstance(item, h5py.Group):
                entries[name] = self.group(item, path, depth + 1)
            elif isinstance(item, h5py.Dataset):
                entries[name] = self.dataset(item, path)
        return entries

    def dataset(self, dataset: Any, where: str) -> Any:
        if dataset.external:
            files = ", ".join(str(entry[0]) for entry in dataset.external)
            raise self.refuse(where, f"stores its values in other files ({files}), HDF5 external "
                              "storage; a NIR file holds its values itself")
        if dataset.is_virtual:
            raise self.refuse(where, "is a virtual dataset, made of other datasets or files; a "
                              "NIR file holds its values itself")
        plist = dataset.id.get_create_plist()
        for index in range(plist.get_nfilters()):
            code, _, _, name = plist.get_filter(index)
            if code not in _FILTERS:
                raise self.refuse(where, f"is stored through the filter {code} "
                                  f"({name.decode(errors='replace')}), which HDF5 would load as a "
                                  "plugin")
        dtype = dataset.dtype
        if dtype.kind not in "biufS" and h5py.check_string_dtype(dtype) is None:
            raise self.refuse(where, f"holds {dtype} values; NIR files hold numbers and text")
        shape = dataset.shape or ()
        declared = math.prod(shape) * dtype.itemsize
        self.budget -= declared
        if self.budget < 0:
            raise self.refuse(where, f"declares {dtype} values of shape {shape}, {declared} "
                              "bytes, beyond what kovarine reads from a NIR file (max_bytes)")
        value = dataset[()]
        return value.decode("utf-8") if isinstance(value, bytes) else value


def _text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, str):
        return value
    raise ValueError(f"its edges must join node names, not {value!r}")


def _node_from(entry: Any, where: str) -> Any:
    """The NIR node whose values a group of the file holds (`where` names it)."""
    if not isinstance(entry, dict) or not isinstance(entry.get("type"), str):
        raise ValueError(f"{where} has no type")
    kind = entry["type"]
    known = getattr(nir, kind, None)
    if not (isinstance(known, type) and issubclass(known, nir.NIRNode)):
        raise ValueError(f"{where} has the type {kind!r}, which NIR does not define")
    try:
        if kind != "NIRGraph":
            return nir.dict2NIRNode(entry)
        if not isinstance(entry.get("nodes"), dict) or "edges" not in entry:
            raise ValueError("a graph needs its nodes and its edges")
        nodes = {name: _node_from(child, f"NIR node `{name}`")
                 for name, child in entry["nodes"].items()}
        edges = np.asarray(entry["edges"], dtype=object)
        if edges.size and (edges.ndim != 2 or edges.shape[1] != 2):
            raise ValueError(f"its edges have shape {edges.shape}, not (edges, 2)")
        pairs = [(_text(source), _text(target)) for source, target in edges.reshape(-1, 2)]
        # from_nir checks shapes itself, and names the node that does not fit.
        return nir.NIRGraph(nodes=nodes, edges=pairs, type_check=False)
    except Exception as error:  # nir builds nodes with asserts and attribute lookups
        reason = (str(error) if isinstance(error, ValueError) else
                  f"{type(error).__name__}: {error}")
        raise ValueError(f"{where} ({kind}) cannot be read: {reason}") from None


def read(path: str | os.PathLike[str], *, max_bytes: int = MAX_VALUES_BYTES) -> nir.NIRGraph:
    """The NIR graph stored in the .nir file at `path`.

    Only what the file itself holds is read: external and soft links, datasets stored in other
    files (HDF5 external storage) and virtual datasets are refused, as are filters HDF5 would
    load as plugins, groups nested more than 64 deep, and files whose arrays declare more than
    `max_bytes` bytes in all (checked before any of them is read).

    Raises FileNotFoundError without a file and ValueError for a file that holds no NIR graph
    or is refused.
    """
    source = Path(path)
    if not source.is_file():
        raise FileNotFoundError(f"no NIR file at {source}")
    try:
        with h5py.File(source, "r") as file:
            tree = _Tree(max_bytes).group(file, "", 0)
        graph = _node_from(tree.get("node"), "the file's `node`")
        if not isinstance(graph, nir.NIRGraph):
            raise ValueError(f"it holds a single {type(graph).__name__} node, not a graph")
    except (OSError, ValueError, KeyError) as error:
        raise ValueError(f"{source} is not a readable NIR file: {error}") from error
    return graph


def write(path: str | os.PathLike[str], graph: nir.NIRGraph) -> None:
    """Store `graph` in a .nir file at `path`, whole or not at all (a file already there stays
    as it was when the write fails)."""
    target = Path(path)
    if not target.parent.is_dir():
        raise FileNotFoundError(f"no folder {target.parent} to write {target.name} into")
    with replacing(target) as file:
        nir.write(file, graph)


def _label(name: str, node: Any) -> str:
    return f"NIR node `{name}` ({type(node).__name__})"


def _as_graph(graph_or_path: Any) -> Any:
    if isinstance(graph_or_path, (str, os.PathLike)):
        return read(graph_or_path)
    if isinstance(graph_or_path, nir.NIRGraph):
        return graph_or_path
    raise TypeError(f"expected an nir.NIRGraph or the path of a .nir file, not "
                    f"{type(graph_or_path).__name__}")


def _step(dt: object) -> float:
    if not (isinstance(dt, (int, float, np.floating)) and math.isfinite(dt) and dt > 0):
        raise ValueError(f"dt must be a positive time in the graph's own unit, not {dt!r}")
    return float(dt)


def _is_exact(discretisation: str) -> bool:
    if discretisation not in ("euler", "exact"):
        raise ValueError(f'discretisation is "euler" or "exact", not {discretisation!r}')
    return discretisation == "exact"


# --- The graph as one chain of nodes -------------------------------------------------------------

def _on_cycles(successors: dict[str, list[str]]) -> list[str]:
    """The nodes on (or between) cycles; none for an acyclic graph."""
    incoming = Counter(target for targets in successors.values() for target in targets)
    ready = [name for name in successors if incoming[name] == 0]
    while ready:
        for target in successors[ready.pop()]:
            incoming[target] -= 1
            if incoming[target] == 0:
                ready.append(target)
    left = {name for name in successors if incoming[name] > 0}
    # What remains also holds the nodes downstream of a cycle: drop those that lead nowhere.
    while True:
        kept = {name for name in left if any(target in left for target in successors[name])}
        if kept == left:
            return [name for name in successors if name in left]
        left = kept


def _chain(graph: Any) -> list[tuple[str, Any]]:
    """The graph's nodes in order from its Input to its Output; anything but one chain of
    accepted nodes is refused."""
    nodes: dict[str, Any] = dict(graph.nodes)
    for name, node in nodes.items():
        kind = type(node).__name__
        if kind not in _ACCEPTED:
            raise UnsupportedModelError(_label(name, node), *_REFUSED.get(kind, _UNKNOWN))
    successors: dict[str, list[str]] = {name: [] for name in nodes}
    predecessors: dict[str, list[str]] = {name: [] for name in nodes}
    for source, target in graph.edges:
        if source not in nodes or target not in nodes:
            raise UnsupportedModelError("NIR graph", f"its edge ({source!r}, {target!r}) names a "
                                        "node the graph does not have", "remove the edge")
        successors[source].append(target)
        predecessors[target].append(source)
    cycle = _on_cycles(successors)
    if cycle:
        names = ", ".join(f"`{name}`" for name in cycle)
        raise UnsupportedModelError("NIR graph", f"it is recurrent (nodes {names} form a cycle); "
                                    "the simulator runs feed-forward networks only",
                                    "remove the recurrent connection")
    for name, node in nodes.items():
        for neighbours, verb in ((successors[name], "feeds"), (predecessors[name], "receives")):
            if len(neighbours) > 1:
                names = ", ".join(f"`{n}`" for n in neighbours)
                raise UnsupportedModelError(
                    _label(name, node), f"it {verb} {len(neighbours)} nodes ({names}), a branch: "
                    "the simulator runs a single chain of layers", _CHAIN_FIX)
    inputs = [name for name, node in nodes.items() if type(node).__name__ == "Input"]
    outputs = [name for name, node in nodes.items() if type(node).__name__ == "Output"]
    if len(inputs) != 1 or len(outputs) != 1:
        raise UnsupportedModelError(
            "NIR graph", f"it has {len(inputs)} Input and {len(outputs)} Output nodes; the "
            "simulator takes one input and gives one output", _CHAIN_FIX)
    order = [inputs[0]]
    while successors[order[-1]]:
        order.append(successors[order[-1]][0])
    if order[-1] != outputs[0] or len(order) != len(nodes):
        stray = ", ".join(f"`{name}`" for name in nodes if name not in order) or f"`{order[-1]}`"
        raise UnsupportedModelError(
            "NIR graph", f"its nodes do not form one path from `{inputs[0]}` to `{outputs[0]}` "
            f"(see {stray})", _CHAIN_FIX)
    return [(name, nodes[name]) for name in order]


# --- Nodes to layers -----------------------------------------------------------------------------

@dataclass
class _Dense:
    where: str
    weight: Floats  # (out, in), a copy: gains are folded into it in place
    bias: Floats | None


@dataclass
class _Conv:
    where: str
    weight: Floats  # (out_channels, in_channels, kh, kw), a copy
    bias: Floats | None
    stride: tuple[int, int]
    padding: tuple[int, int]


@dataclass(frozen=True)
class _Gain:
    """Factors on the values passing by: a neuron layer's input gain or a Scale node, to be
    folded into a neighbouring dense layer."""

    where: str
    factors: Floats
    neuron: bool


_Op = _Dense | _Conv | _Gain | ir.Layer
Shape = tuple[int, ...] | None


def _width(shape: Shape) -> int | None:
    return None if shape is None else math.prod(shape)


def _values(where: str, name: str, value: Any, width: int | None) -> Floats:
    """A parameter as a flat float64 array of one value or one per neuron."""
    flat = ir.numbers(where, name, value).reshape(-1)
    if flat.size == 0 or (width is not None and flat.size not in (1, width)):
        raise UnsupportedModelError(where, f"its {name} has {flat.size} values for "
                                    f"{width or 'its'} neurons",
                                    f"give {name} one value per neuron")
    return flat


def _one_value(where: str, name: str, values: Floats) -> float:
    if np.unique(values).size > 1:
        raise UnsupportedModelError(
            where, f"its {name} differs between neurons ({values.min():g} to {values.max():g}); "
            "the simulator has one value per layer", f"give every neuron the same {name}")
    return float(values[0])


def _decay(where: str, name: str, tau: float, dt: float, exact: bool) -> float:
    """The factor by which a quantity with time constant `tau` decays in one step of dt (0 for
    tau = 0 under "exact", a quantity without memory)."""
    if not tau >= 0:
        raise UnsupportedModelError(where, f"its {name} = {tau:g} is not a time (below 0 or not a "
                                    "number)", f"use a positive {name}")
    rate = dt / tau if tau > 0 else math.inf
    return math.exp(-rate) if exact else 1.0 - rate


def _fires_above(threshold: float) -> float:
    """The smallest binary32 value above `threshold`: a binary32 potential v exceeds the
    threshold exactly when v >= it."""
    rounded = ir.float32(threshold)
    return rounded if rounded > threshold else ir.next_above(threshold)


def _spiking(where: str, node: Any, dt: float, exact: bool,
             width: int | None) -> tuple[Floats, ir.Layer]:
    """A LIF, CubaLIF or IF node: its input gain per neuron and its LIF layer."""
    kind = type(node).__name__

    def values(name: str) -> Floats:
        return _values(where, name, getattr(node, name), width)

    for name, reason in (("v_leak", "the simulator's membrane rests at 0"),
                         ("v_reset", "the simulator resets the potential to 0")):
        if hasattr(node, name) and np.any(values(name) != 0.0):
            raise UnsupportedModelError(where, f"its {name} is not 0: {reason}", f"use {name} = 0")
    threshold = _one_value(where, "v_threshold", values("v_threshold"))
    fires_at = _fires_above(threshold)
    if not math.isfinite(fires_at):
        raise UnsupportedModelError(where, f"its v_threshold {threshold:g} is not a finite "
                                    "binary32 number", "use a finite threshold")
    if kind == "IF":
        decay, gain = 1.0, dt * values("r")
    else:
        name = "tau" if kind == "LIF" else "tau_mem"
        decay = _decay(where, name, _one_value(where, name, values(name)), dt, exact)
        if ir.float32(decay) <= ir.MIN_DECAY:
            rule, bound = ("e^(-dt/tau)", dt) if exact else ("1 - dt/tau", dt / (1 - ir.MIN_DECAY))
            raise UnsupportedModelError(
                where, f"its membrane decays by {decay:.6g} per step of dt = {dt:g} ({rule}), at "
                f"or below e^-1 = {ir.MIN_DECAY:.6g}: the simulator cannot express a membrane "
                "time constant at or below its step", f"use {name} above {bound:.6g} or a "
                "smaller dt")
        gain = (1.0 - decay) * values("r")
    tau_syn = None
    if kind == "CubaLIF":
        decay_syn = _decay(where, "tau_syn", _one_value(where, "tau_syn", values("tau_syn")), dt,
                           exact)
        if decay_syn < 0.0:
            raise UnsupportedModelError(
                where, f"its synaptic current decays by {decay_syn:.6g} per step (1 - dt/tau_syn "
                "with dt above tau_syn): a negative factor has no counterpart",
                'use tau_syn of at least dt, or discretisation="exact"')
        gain = gain * (1.0 - decay_syn) * values("w_in")
        tau_syn = 0.0 if ir.float32(decay_syn) == 0.0 else ir.tau_for_decay(decay_syn)
    if not np.all(np.isfinite(gain)):
        raise UnsupportedModelError(where, "its input gain is not finite",
                                    "use finite r (and w_in)")
    return gain, ir.lif(ir.tau_for_decay(decay), tau_syn, fires_at, "zero")


def _dense(where: str, node: Any, shape: Shape) -> _Dense:
    weight = ir.numbers(where, "weight", node.weight)
    if weight.ndim != 2:
        raise UnsupportedModelError(where, f"its weight has shape {weight.shape}; a dense layer "
                                    "takes a matrix (out, in)", "use a 2-D weight")
    width = _width(shape)
    if width is not None and weight.shape[1] != width:
        raise UnsupportedModelError(where, f"it takes {weight.shape[1]} inputs but receives "
                                    f"{width}", "match the weight to the node before it")
    bias = None
    if type(node).__name__ == "Affine":
        bias = np.broadcast_to(_values(where, "bias", node.bias, weight.shape[0]),
                               weight.shape[:1]).copy()
    return _Dense(where, weight, bias)


def _integers(where: str, name: str, value: Any, minimum: int) -> tuple[int, ...]:
    """An integer parameter (a number or an array of them), each at least `minimum`."""
    values = ir.numbers(where, name, value).reshape(-1)
    if not np.all((values == np.round(values)) & (values >= minimum) & (values < 2.0**63)):
        raise UnsupportedModelError(where, f"its {name} ({_summary(values)}) is not made of "
                                    f"whole numbers of at least {minimum}",
                                    f"give {name} whole numbers of at least {minimum}")
    return tuple(int(n) for n in values)


def _pair(where: str, name: str, value: Any, minimum: int) -> tuple[int, int]:
    """A parameter given for both spatial dimensions, or once for both."""
    values = _integers(where, name, value, minimum)
    if len(values) not in (1, 2):
        raise UnsupportedModelError(where, f"its {name} has {len(values)} values",
                                    f"give {name} one value, or one per spatial dimension")
    return values[0], values[-1]


def _conv_output(shape: tuple[int, ...], out_channels: int, kernel: tuple[int, int],
                 stride: tuple[int, int], padding: tuple[int, int]) -> tuple[int, ...]:
    return (out_channels, *((n + 2 * p - k) // s + 1
                            for n, k, s, p in zip(shape[1:], kernel, stride, padding)))


def _conv(where: str, node: Any, shape: Shape) -> tuple[_Conv, Shape]:
    weight = ir.numbers(where, "weight", node.weight)
    if weight.ndim != 4:
        raise UnsupportedModelError(where, f"its weight has shape {weight.shape}, not "
                                    "(out_channels, in_channels, kh, kw)", "use a 4-D weight")
    dilation = _pair(where, "dilation", node.dilation, 1)
    groups = _integers(where, "groups", node.groups, 1)
    if dilation != (1, 1) or groups != (1,):
        raise UnsupportedModelError(where, f"dilation {dilation} and groups "
                                    f"{', '.join(map(str, groups))} cannot be stored",
                                    "use dilation 1 and groups 1")
    stride = _pair(where, "stride", node.stride, 1)
    kernel = (int(weight.shape[2]), int(weight.shape[3]))
    if not isinstance(node.padding, str):
        padding = _pair(where, "padding", node.padding, 0)
    elif node.padding == "valid":  # nir's Conv2d takes "valid" and "same" only
        padding = (0, 0)
    elif stride != (1, 1) or any(k % 2 == 0 for k in kernel):
        raise UnsupportedModelError(where, 'padding "same" with an even kernel or a stride pads '
                                    "unevenly", "use an odd kernel, stride 1 or explicit padding")
    else:
        padding = ((kernel[0] - 1) // 2, (kernel[1] - 1) // 2)
    bias = None if node.bias is None else ir.numbers(where, "bias", node.bias).reshape(-1)
    if bias is not None and not np.any(bias):
        bias = None
    if shape is not None and (len(shape) != 3 or shape[0] != weight.shape[1]):
        raise UnsupportedModelError(where, f"it takes {weight.shape[1]} channels but receives "
                                    f"shape {shape}", "match the weight to the node before it")
    out = None if shape is None else _conv_output(shape, int(weight.shape[0]), kernel, stride,
                                                  padding)
    if out is not None and min(out) < 1:
        raise UnsupportedModelError(where, f"its kernel {kernel} does not fit its input of shape "
                                    f"{shape} with padding {padding}",
                                    "match the kernel to the node before it")
    return _Conv(where, weight, bias, stride, padding), out


def _flattened(where: str, shape: tuple[int, ...], start: int, end: int) -> tuple[int, ...]:
    """`shape` with dimensions `start` to `end` (negative ones count from the end) made one."""
    rank = len(shape)
    first, last = (start + rank if start < 0 else start), (end + rank if end < 0 else end)
    if not 0 <= first <= last < rank:
        raise UnsupportedModelError(where, f"it flattens dimensions {start} to {end} of a value "
                                    f"of shape {list(shape)}, which has no such dimensions",
                                    "give start_dim and end_dim within the shape of its input")
    return (*shape[:first], math.prod(shape[first:last + 1]), *shape[last + 1:])


def _with_batch(dim: int) -> int:
    """A NIR dimension (no batch) as a Graph IR dimension (batch first)."""
    return dim + 1 if dim >= 0 else dim


def _lower(chain: list[tuple[str, Any]], dt: float, exact: bool) -> tuple[list[_Op], list[str]]:
    """The chain as layers and gains still to fold, with the convolutions (not simulated)."""
    ops: list[_Op] = []
    convolutions: list[str] = []
    shape: Shape = None
    for name, node in chain:
        where = _label(name, node)
        kind = type(node).__name__
        if kind == "Input":
            given = node.input_type.get("input")
            shape = None if given is None else _integers(where, "shape", given, 0)
        elif kind in _DENSE:
            dense = _dense(where, node, shape)
            ops.append(dense)
            shape = (int(dense.weight.shape[0]),)
        elif kind == "Scale":
            ops.append(_Gain(where, _values(where, "scale", node.scale, _width(shape)), False))
        elif kind == "Flatten":
            start, end = (_integers(where, name, getattr(node, name), -2**62)
                          for name in ("start_dim", "end_dim"))
            if len(start) != 1 or len(end) != 1:
                raise UnsupportedModelError(where, "its start_dim and end_dim are not one number "
                                            "each", "give start_dim and end_dim one number each")
            ops.append(ir.flatten(_with_batch(start[0]), _with_batch(end[0])))
            shape = None if shape is None else _flattened(where, shape, start[0], end[0])
        elif kind == "Conv2d":
            conv, shape = _conv(where, node, shape)
            ops.append(conv)
            convolutions.append(where)
        elif kind in _SPIKING:
            gain, layer = _spiking(where, node, dt, exact, _width(shape))
            ops += [_Gain(where, gain, True), layer]
    return ops, convolutions


def _neighbour(ops: Iterable[_Op]) -> _Op | None:
    """The first layer that weights its input; gains and flattens only pass values by."""
    for op in ops:
        if not (isinstance(op, _Gain) or (isinstance(op, dict) and op["type"] == "flatten")):
            return op
    return None


def _summary(values: Floats) -> str:
    low, high = float(values.min()), float(values.max())
    return f"{low:.6g}" if low == high else f"{low:.6g} to {high:.6g}"


def _fold(ops: list[_Op]) -> list[ir.Layer]:
    """The Graph IR layers, with every gain folded into the dense layer before it (a Scale node
    also into the one after it), or an UnsupportedModelError where there is none."""
    for index, op in enumerate(ops):
        if not isinstance(op, _Gain):
            continue
        factors = np.where(np.abs(op.factors - 1.0) <= _UNIT_GAIN_TOLERANCE, 1.0, op.factors)
        if np.all(factors == 1.0):
            continue
        before = _neighbour(reversed(ops[:index]))
        after = _neighbour(ops[index + 1:])
        if isinstance(before, _Dense):
            before.weight *= factors[:, np.newaxis]
            if before.bias is not None:
                before.bias *= factors
        elif isinstance(after, _Dense) and not op.neuron:
            after.weight *= factors[np.newaxis, :]
        elif isinstance(before, _Conv) and np.unique(factors).size == 1:
            before.weight *= factors[0]
            if before.bias is not None:
                before.bias *= factors[0]
        elif op.neuron:
            raise UnsupportedModelError(
                op.where, f"its input gain ({_summary(factors)} per step) must be folded into the "
                "Affine or Linear node before it, and there is none: the simulator adds a "
                "layer's input unscaled", "put an Affine or Linear node before it, or choose r "
                "(and w_in) so that the gain is 1 (r = tau/dt under Euler)")
        else:
            raise UnsupportedModelError(
                op.where, f"its factors ({_summary(factors)}) must be folded into an Affine or "
                "Linear node beside it, and there is none", "place it next to an Affine or "
                "Linear node, or fold it into one")
    layers: list[ir.Layer] = []
    for op in ops:
        if isinstance(op, (_Dense, _Conv)):
            # After the folding, which can carry a weight beyond binary32's range.
            weight = ir.binary32(op.where, "weight", op.weight)
            bias = None if op.bias is None else ir.binary32(op.where, "bias", op.bias)
            layers.append(ir.dense(weight, bias) if isinstance(op, _Dense) else
                          ir.conv2d(weight, bias, op.stride, op.padding))
        elif not isinstance(op, _Gain):
            layers.append(op)
    return layers


def from_nir(graph_or_path: Any, *, dt: float, discretisation: Discretisation = "euler") -> str:
    """The Graph IR text of a NIR graph (an `nir.NIRGraph` or the path of a .nir file).

    dt: the step, in the graph's own time unit, that becomes one 1 ms step of the simulator.
    discretisation: "euler" (decay 1 - dt/tau, input gain dt*r/tau, as snnTorch's exporter and
        importer assume) or "exact" (decay e^(-dt/tau), zero-order-hold gain r*(1 - e^(-dt/tau))).

    Refuses with an UnsupportedModelError what the simulator cannot compute as written (see
    docs/frontends.md); Conv2d nodes are stored but not simulated (one NotSimulatedWarning
    names them).
    """
    graph = _as_graph(graph_or_path)
    ops, convolutions = _lower(_chain(graph), _step(dt), _is_exact(discretisation))
    layers = _fold(ops)
    if not layers:
        raise UnsupportedModelError(
            "NIR graph", "it has no layer to compute between its Input and Output (a Scale "
            "node alone folds away)", "export the network with at least one Affine, Linear, "
            "Conv2d or neuron node")
    _passed_over.warn(convolutions)
    return ir.document(layers, dt_ms=ir.TARGET_DT_MS)


# --- The graph's own dynamics --------------------------------------------------------------------

def _flat(value: Any) -> Floats:
    return np.asarray(value, dtype=np.float64).reshape(-1)


def _advance(node: Any, x: Floats, state: list[Floats], dt: float, exact: bool) -> Floats:
    """One step of dt of a node on x [batch, features]; a neuron's state [v, i] is updated."""
    kind = type(node).__name__
    if kind in _DENSE:
        y = x @ np.asarray(node.weight, dtype=np.float64).T
        return y + _flat(node.bias) if kind == "Affine" else y
    if kind == "Scale":
        return x * _flat(node.scale)
    if kind not in _SPIKING:
        return x  # Input, Output, Flatten: the values stay flat

    def decay(tau: Any) -> Floats:
        with np.errstate(divide="ignore"):  # tau = 0: no memory
            rate = dt / _flat(tau)
        return np.exp(-rate) if exact else 1.0 - rate

    v, i = state
    if kind == "IF":
        v = v + dt * _flat(node.r) * x
    else:
        drive = x
        if kind == "CubaLIF":
            a_syn = decay(node.tau_syn)
            i = a_syn * i + (1.0 - a_syn) * _flat(node.w_in) * x
            drive = i
        a = decay(node.tau if kind == "LIF" else node.tau_mem)
        v = a * v + (1.0 - a) * (_flat(node.v_leak) + _flat(node.r) * drive)
    fired = v > _flat(node.v_threshold)
    state[:] = [np.where(fired, _flat(node.v_reset), v), i]
    return fired.astype(np.float64)


def reference_forward(graph: Any, spikes: Any, *, dt: float,
                      discretisation: Discretisation = "euler") -> npt.NDArray[np.float32]:
    """The graph run by its own dynamics, stepped by dt in float64, over spike trains
    [batch, steps, features]: its outputs [batch, steps, outputs] as float32.

    Only for graphs that `from_nir` accepts, and without convolutions (which the simulator
    passes over). A neuron fires when v > v_threshold and its potential is then set to v_reset;
    a CubaLIF neuron updates its current before its potential.
    """
    graph = _as_graph(graph)
    for name, node in graph.nodes.items():
        if type(node).__name__ == "Conv2d":
            raise UnsupportedModelError(_label(name, node), "the graph's own forward pass cannot "
                                        "be compared with the artifact: the simulator passes "
                                        "convolutions over", "compile without verify=")
    from_nir(graph, dt=dt, discretisation=discretisation)  # refuses what it does not accept
    step, exact = _step(dt), _is_exact(discretisation)
    inputs = np.asarray(spikes, dtype=np.float64)
    if inputs.ndim != 3:
        raise ValueError(f"spike trains have shape [batch, steps, features], not {inputs.shape}")
    chain = _chain(graph)
    given = chain[0][1].input_type.get("input")
    if given is not None and math.prod(np.asarray(given).reshape(-1)) != inputs.shape[2]:
        raise ValueError(f"the graph takes {math.prod(np.asarray(given).reshape(-1))} input "
                         f"features, the spike trains have {inputs.shape[2]}")
    width = inputs.shape[2]
    for _, node in chain:
        if type(node).__name__ in _DENSE:
            width = int(np.shape(node.weight)[0])
    batch, steps = inputs.shape[:2]
    outputs = np.zeros((batch, steps, width), dtype=np.float32)
    states: dict[str, list[Floats]] = {}
    for t in range(steps):
        x = inputs[:, t]
        for name, node in chain:
            if name not in states:
                states[name] = [np.zeros_like(x), np.zeros_like(x)]
            x = _advance(node, x, states[name], step, exact)
        outputs[:, t] = x
    return outputs


# --- Graph IR and artifacts to NIR ---------------------------------------------------------------

def _simulated_layers(source: Any) -> list[ir.Layer]:
    """The layer records the simulator runs for a Graph IR, an artifact or an `Artifact`."""
    if isinstance(source, Artifact):
        text = source.ir_json
    elif isinstance(source, os.PathLike) or (
            isinstance(source, str) and not source.lstrip().startswith(("{", "["))):
        text = Path(source).read_text(encoding="utf-8")
    elif isinstance(source, str):
        text = source
    else:
        raise TypeError(f"expected Graph IR or artifact text, a kovarine.compile.Artifact or a "
                        f"path, not {type(source).__name__}")
    try:
        document = json.loads(text)
    except ValueError:
        document = None  # the compiler reports what is wrong with it
    if not (isinstance(document, dict) and "format_version" in document):
        # The compiler derives the decays the simulator runs; its model is what NIR describes.
        text, advisory, _ = _engine.compile_model(text, "sim")
        if advisory is not None:
            warnings.warn(advisory, RetimingWarning, stacklevel=3)
        document = json.loads(text)
    layers: list[ir.Layer] = document["model"]["layers"]
    return layers


def _input_shape(layers: Sequence[ir.Layer]) -> tuple[int, ...]:
    """The input's shape as the first dense layer fixes it (neurons and flattens before it pass
    the width on)."""
    for index, layer in enumerate(layers):
        if layer["type"] == "dense":
            return (int(layer["in_features"]),)
        if layer["type"] == "conv2d":
            raise ValueError(f"layer {index} (conv2d) needs the shape of its input: pass "
                             "input_shape=(channels, height, width)")
    raise ValueError("the layers do not fix the width of the input: pass input_shape=(features,)")


def _neuron_node(where: str, layer: ir.Layer, shape: tuple[int, ...], dt: float,
                 exact: bool) -> Any:
    """A LIF layer as an IF, LIF or CubaLIF node whose input gain is 1, with parameters of the
    shape of its input."""

    def full(value: float) -> Floats:
        return np.full(shape, value, dtype=np.float64)

    def tau(decay: float) -> float:
        if exact:
            return 0.0 if decay == 0.0 else -dt / math.log(decay)
        return dt / (1.0 - decay)

    # The simulator's threshold is reached at v >= t; NIR fires on v > the binary32 below t.
    below = float(np.nextafter(np.float32(layer["threshold"]), np.float32(-np.inf)))
    alpha, alpha_syn = float(layer["alpha"]), layer.get("alpha_syn")
    if layer["reset"] == "subtract":
        warnings.warn(f"{where}: it resets by subtracting the threshold, which NIR cannot say; "
                      "the graph resets to v_reset = 0", ApproximationWarning, stacklevel=3)
    # Under both discretisations the gain is (1 - decay) * r, so r = 1 / (1 - decay) makes it 1
    # (under Euler that is r = tau/dt, and w_in = tau_syn/dt).
    if alpha == 1.0 and alpha_syn is None:
        return nir.IF(r=full(1.0 / dt), v_threshold=full(below), v_reset=full(0.0))
    if alpha == 1.0 or alpha_syn == 1.0:
        raise UnsupportedModelError(where, "a decay of 1 with a synaptic current leaves NIR's "
                                    "CubaLIF no input gain", "give the layer finite time constants")
    common = {"r": full(1.0 / (1.0 - alpha)), "v_leak": full(0.0), "v_threshold": full(below),
              "v_reset": full(0.0)}
    if alpha_syn is None:
        return nir.LIF(tau=full(tau(alpha)), **common)
    decay_syn = float(alpha_syn)
    return nir.CubaLIF(tau_syn=full(tau(decay_syn)), tau_mem=full(tau(alpha)),
                       w_in=full(1.0 / (1.0 - decay_syn)), **common)


def to_nir(source: Any, *, dt: float = 1e-3, discretisation: Discretisation = "euler",
           input_shape: Sequence[int] | None = None) -> nir.NIRGraph:
    """The NIR graph of what the simulator computes for `source`: a Graph IR text, an artifact
    (.kvr) text, a `kovarine.compile.Artifact` or the path of such a file.

    dt: the step, in the graph's time unit, that one 1 ms step of the simulator stands for.
    discretisation: as for `from_nir`, which gives the same layers back for the same dt.
    input_shape: the input's shape where the layers do not fix it (a network that begins with
        a convolution, (channels, height, width), or with neurons).

    Each LIF layer becomes an IF (decay 1), LIF or CubaLIF node with input gain 1; a "subtract"
    reset has no NIR counterpart and becomes v_reset = 0 with an ApproximationWarning.
    """
    step, exact = _step(dt), _is_exact(discretisation)
    layers = _simulated_layers(source)
    shape = tuple(int(n) for n in input_shape) if input_shape is not None else _input_shape(layers)
    nodes: dict[str, Any] = {"input": nir.Input(input_type={"input": np.array(shape)})}
    for index, layer in enumerate(layers):
        kind = layer["type"]
        name = f"{kind}{index}"
        where = f"layer {index} ({kind})"
        if kind == "dense":
            weight = ir.weights(layer).reshape(layer["out_features"], layer["in_features"])
            if layer.get("delays_b64") is not None:
                warnings.warn(f"{where}: NIR's Affine and Linear nodes have no synaptic delays "
                              "(nor does the simulator apply them): they are left out",
                              ApproximationWarning, stacklevel=2)
            if layer.get("bias_b64") is None:
                nodes[name] = nir.Linear(weight=weight)
            else:
                nodes[name] = nir.Affine(weight=weight, bias=ir.weights(layer, "bias_b64"))
            shape = (int(layer["out_features"]),)
        elif kind == "lif":
            nodes[name] = _neuron_node(where, layer, shape, step, exact)
        elif kind == "conv2d":
            if len(shape) != 3:
                raise ValueError(f"{where} needs the shape of its input: pass "
                                 "input_shape=(channels, height, width)")
            kernel = (int(layer["kernel_h"]), int(layer["kernel_w"]))
            stride = _pair(where, "stride", layer["stride"], 1)
            padding = _pair(where, "padding", layer["padding"], 0)
            out_channels = int(layer["out_channels"])
            bias = (np.zeros(out_channels, dtype=np.float32) if layer.get("bias_b64") is None
                    else ir.weights(layer, "bias_b64"))
            nodes[name] = nir.Conv2d(
                input_shape=shape[1:], weight=ir.weights(layer).reshape(
                    out_channels, int(layer["in_channels"]), *kernel),
                stride=stride, padding=padding, dilation=(1, 1), groups=1, bias=bias)
            shape = _conv_output(shape, out_channels, kernel, stride, padding)
        elif kind == "flatten":
            # NIR's dimensions leave out the batch (as snnTorch's exporter counts them).
            start, end = (int(layer[key]) for key in ("start_dim", "end_dim"))
            start, end = (d - 1 if d > 0 else d for d in (start, end))
            nodes[name] = nir.Flatten(input_type={"input": np.array(shape)}, start_dim=start,
                                      end_dim=end)
            shape = _flattened(where, shape, start, end)
        else:
            raise ValueError(f"{where}: the layer type {kind!r} is not one kovarine writes")
    nodes["output"] = nir.Output(output_type={"output": np.array(shape)})
    names = list(nodes)
    return nir.NIRGraph(nodes=nodes, edges=list(zip(names, names[1:])))
