"""NIR graphs in and out of kovarine.

- `from_nir(graph, dt=...)`: the Graph IR of a NIR graph (an `nir.NIRGraph` or a .nir file);
- `to_nir(model, dt=...)`: the NIR graph of a Graph IR, an artifact or a compiled `Artifact`;
- `reference_forward(graph, inputs, dt=...)`: the graph's own dynamics stepped by `dt` in
  float64, which `kovarine.compile(graph, dt=..., verify=inputs)` compares the artifact with;
- `read(path)` and `write(path, graph)`: .nir files.

NIR neurons are differential equations in continuous time and a graph carries no time step.
`dt`, in the graph's own time unit, is the step they are discretised with, and one step of `dt`
becomes one 1 ms step of the simulator. With the decay a of a step (1 - dt/tau under
`discretisation="euler"`, e^(-dt/tau) under "exact"), a LIF neuron's update is
v <- a*v + (1 - a)*r*x; a CubaLIF neuron first updates its current,
i <- a_syn*i + (1 - a_syn)*w_in*x, then v <- a*v + (1 - a)*r*i; an IF neuron's is
v <- v + dt*r*x. LIF and CubaLIF neurons also add (1 - a)*v_leak; all three fire when
v > v_threshold and then take v_reset. LI, CubaLI and I readouts update as LIF, CubaLIF and IF
neurons do, without firing, and their output is v. A recurrent neuron's input is the step's
input plus its recurrent Affine or Linear node over its spikes of the step before. An
input gain is folded into the weights of the Affine or Linear node before the neurons where
there is one, and stays the neurons' own otherwise. docs/frontends.md has the whole mapping and
what is refused.
"""

from __future__ import annotations

import base64
import math
import os
import warnings
from collections import Counter
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, fields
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
from kovarine._framework_names import Framework
from kovarine._nir_frameworks import Reading, reading, rockpool_dt
from kovarine._files import replacing
from kovarine._caller import OUTSIDE
from kovarine._renamed import renamed_keywords
from kovarine.compile import Artifact
from kovarine.model import (Conv2dLayer, DenseLayer, Layer, LifLayer, NeuronLayer, Pool2dLayer,
                            _layer)
from kovarine.errors import (
    ApproximationWarning,
    NeverFiresWarning,
    RetimingWarning,
    UnrecordedSettingWarning,
    UnsupportedModelError,
)

__all__ = ["Framework", "from_nir", "read", "reference_forward", "to_nir", "write"]

Discretisation = Literal["euler", "exact"]
Floats = npt.NDArray[np.float64]

#: Gains this close to 1 are taken as 1: exporters compute r = tau/dt (and w_in) in binary32,
#: which leaves a gain meant to be 1 a few binary32 roundings away from it.
_UNIT_GAIN_TOLERANCE = 2.0**-20

_SPIKING = ("LIF", "CubaLIF", "IF")
_NEURONS = (*_SPIKING, "LI", "CubaLI", "I")
_DENSE = ("Affine", "Linear")
_POOLS = ("SumPool2d", "AvgPool2d")
_ACCEPTED = ("Input", "Output", "Scale", "Flatten", "Conv2d", "Delay", *_POOLS, *_DENSE,
             *_NEURONS)
_REFUSED = {
    "Threshold": ("a threshold without a membrane has no counterpart: the simulator's neurons "
                  "keep a potential", "use a LIF, CubaLIF or IF node"),
    "Conv1d": ("the simulator's convolutions are 2-D", "use a Conv2d node"),
}
_UNKNOWN = ("the simulator has no layer of this kind",
            "build the graph from Input, Affine, Linear, Scale, Delay, LIF, CubaLIF, IF, LI, "
            "CubaLI, I, Flatten, Conv2d, SumPool2d, AvgPool2d and Output nodes")
#: The longest delay of a dense layer's connections, in steps.
_MAX_DELAY = 4095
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


def _inlined(graph: Any, prefix: str = "") -> tuple[dict[str, Any], list[tuple[str, str]]]:
    """The graph's nodes and edges with every nested graph replaced by its own nodes (named
    `outer.inner`, as exporters that flatten them name them): an edge into a nested graph leads
    to what its Input feeds, an edge out of it leaves from what feeds its Output."""
    nodes: dict[str, Any] = {}
    edges: list[tuple[str, str]] = []
    entries: dict[str, list[str]] = {}
    exits: dict[str, list[str]] = {}
    for name, node in graph.nodes.items():
        full = f"{prefix}{name}"
        if not isinstance(node, nir.NIRGraph):
            nodes[full] = node
            continue
        inner, inner_edges = _inlined(node, f"{full}.")
        ends = {kind: [n for n, v in inner.items() if type(v).__name__ == kind]
                for kind in ("Input", "Output")}
        if len(ends["Input"]) != 1 or len(ends["Output"]) != 1:
            raise UnsupportedModelError(
                _label(full, node), f"the nested graph has {len(ends['Input'])} Input and "
                f"{len(ends['Output'])} Output nodes", "give a nested graph one Input and one "
                "Output node")
        start, stop = ends["Input"][0], ends["Output"][0]
        entries[full] = [target for source, target in inner_edges if source == start]
        exits[full] = [source for source, target in inner_edges if target == stop]
        nodes.update((n, v) for n, v in inner.items() if n not in (start, stop))
        edges += [(s, t) for s, t in inner_edges if s != start and t != stop]
    for source, target in graph.edges:
        sources = _ends(f"{prefix}{source}", exits, nodes)
        targets = _ends(f"{prefix}{target}", entries, nodes)
        edges += [(s, t) for s in sources for t in targets]
    return nodes, edges


def _ends(name: str, ends: dict[str, list[str]], nodes: dict[str, Any]) -> list[str]:
    """What an edge's end names: a node, or a nested graph (itself, or its `.input` or
    `.output`)."""
    if name in ends:
        return ends[name]
    outer = name.rpartition(".")[0]
    if name not in nodes and outer in ends:
        return ends[outer]
    return [name]


@dataclass(frozen=True)
class _Network:
    """A graph as one chain of nodes from its Input to its Output, and the recurrent dense node
    of each neuron node that has one (its spikes of a step fed back to its input of the next)."""

    chain: list[tuple[str, Any]]
    recurrent: dict[str, tuple[str, Any]]


def _recurrent_pairs(nodes: dict[str, Any], successors: dict[str, list[str]],
                     predecessors: dict[str, list[str]]) -> dict[str, tuple[str, Any]]:
    """The cycles neuron -> Affine or Linear -> the same neuron, by neuron, taken out of the
    graph's successors and predecessors."""
    pairs: dict[str, tuple[str, Any]] = {}
    for name, node in nodes.items():
        if type(node).__name__ not in _DENSE or successors[name] != predecessors[name]:
            continue
        if len(successors[name]) != 1:
            continue
        neuron = successors[name][0]
        if type(nodes[neuron]).__name__ not in _SPIKING or neuron in pairs:
            continue
        pairs[neuron] = (name, node)
        for links in (successors, predecessors):
            links[neuron].remove(name)
            del links[name]
    return pairs


def _network(graph: Any) -> _Network:
    """The graph as a `_Network`; anything but one chain of accepted nodes (with recurrent
    neurons) is refused."""
    nodes, edges = _inlined(graph)
    for name, node in nodes.items():
        kind = type(node).__name__
        if node is None:
            raise UnsupportedModelError(
                f"NIR node `{name}`", "the exporter wrote no node here (None): its framework "
                "has no NIR node for the module (Norse writes none for LICell, LIFCell's "
                "recurrent cells or Flatten)", "export a module the exporter maps (Norse: "
                "LIBoxCell instead of LICell), or compile the torch module with kvr.compile")
        if kind not in _ACCEPTED:
            raise UnsupportedModelError(_label(name, node), *_REFUSED.get(kind, _UNKNOWN))
    successors: dict[str, list[str]] = {name: [] for name in nodes}
    predecessors: dict[str, list[str]] = {name: [] for name in nodes}
    for source, target in edges:
        if source not in nodes or target not in nodes:
            raise UnsupportedModelError("NIR graph", f"its edge ({source!r}, {target!r}) names a "
                                        "node the graph does not have", "remove the edge")
        successors[source].append(target)
        predecessors[target].append(source)
    recurrent = _recurrent_pairs(nodes, successors, predecessors)
    cycle = _on_cycles(successors)
    if cycle:
        names = ", ".join(f"`{name}`" for name in cycle)
        raise UnsupportedModelError(
            "NIR graph", f"it is recurrent (nodes {names} form a cycle) in a way the simulator "
            "does not run: its recurrence is a LIF, CubaLIF or IF node's spikes fed back to it "
            "through one Affine or Linear node", "write each recurrent layer as a cycle neuron "
            "-> Affine or Linear -> the same neuron")
    chained = {name: node for name, node in nodes.items() if name in successors}
    for name, node in chained.items():
        for neighbours, verb in ((successors[name], "feeds"), (predecessors[name], "receives")):
            if len(neighbours) > 1:
                names = ", ".join(f"`{n}`" for n in neighbours)
                raise UnsupportedModelError(
                    _label(name, node), f"it {verb} {len(neighbours)} nodes ({names}), a branch: "
                    "the simulator runs a single chain of layers", _CHAIN_FIX)
    inputs = [name for name, node in chained.items() if type(node).__name__ == "Input"]
    outputs = [name for name, node in chained.items() if type(node).__name__ == "Output"]
    if len(inputs) != 1 or len(outputs) != 1:
        raise UnsupportedModelError(
            "NIR graph", f"it has {len(inputs)} Input and {len(outputs)} Output nodes; the "
            "simulator takes one input and gives one output", _CHAIN_FIX)
    order = [inputs[0]]
    while successors[order[-1]]:
        order.append(successors[order[-1]][0])
    if order[-1] != outputs[0] or len(order) != len(chained):
        stray = ", ".join(f"`{name}`" for name in chained if name not in order) or f"`{order[-1]}`"
        raise UnsupportedModelError(
            "NIR graph", f"its nodes do not form one path from `{inputs[0]}` to `{outputs[0]}` "
            f"(see {stray})", _CHAIN_FIX)
    return _Network([(name, nodes[name]) for name in order], recurrent)


def _chain(graph: Any) -> list[tuple[str, Any]]:
    """The graph's nodes in order from its Input to its Output (recurrent dense nodes aside)."""
    return _network(graph).chain


# --- Nodes to layers -----------------------------------------------------------------------------

@dataclass
class _Dense:
    where: str
    weight: Floats  # (out, in), a copy: gains are folded into it in place
    bias: Floats | None
    delays: npt.NDArray[np.int64] | None = None  # (out, in) steps, from Delay nodes beside it


@dataclass
class _Conv:
    where: str
    weight: Floats  # (out_channels, in_channels / groups, kh, kw), a copy
    bias: Floats | None
    stride: tuple[int, int]
    padding: tuple[int, int]
    dilation: tuple[int, int]
    groups: int
    input_shape: tuple[int, int, int]


@dataclass(frozen=True)
class _Gain:
    """A Scale node's factors on the values passing by, to be folded into a neighbour."""

    where: str
    factors: Floats


@dataclass(frozen=True)
class _Delay:
    """A Delay node's steps per value, to be carried by the synapses of a dense node beside it."""

    where: str
    steps: npt.NDArray[np.int64]


@dataclass
class _Neuron:
    """A neuron node as per-step factors of one value or one per neuron: v <- decay*v +
    gain*(i or x) + bias, with the current i <- syn_decay*i + x (CubaLIF, CubaLI); it fires
    (spiking kinds) when v > threshold and then takes v_reset."""

    where: str
    kind: str
    size: int | None
    decay: Floats
    syn_decay: Floats | None
    gain: Floats  # what is not folded into a dense node before it stays the neuron's own
    bias: Floats
    threshold: Floats | None
    v_reset: Floats | None
    recurrent: _Dense | None
    #: The framework's own update as neuron-record settings, where a framework's reading
    #: names the node (then the factors above are unused and nothing is folded).
    settings: dict[str, Any] | None = None


_Op = _Dense | _Conv | _Gain | _Delay | _Neuron | ir.Layer
Shape = tuple[int, ...] | None


def _width(shape: Shape) -> int | None:
    return None if shape is None else math.prod(shape)


def _values(where: str, name: str, value: Any, shape: Shape) -> Floats:
    """A parameter as a flat float64 array of one value or one per neuron (an array of the
    shape of the values it meets, or one that broadcasts to it, counts channel-major)."""
    array = ir.numbers(where, name, value)
    flat = array.reshape(-1)
    width = _width(shape)
    if width is not None and flat.size not in (1, width) and shape is not None:
        try:
            flat = np.broadcast_to(array, shape).reshape(-1)
        except ValueError:
            pass
    if flat.size == 0 or (width is not None and flat.size not in (1, width)):
        raise UnsupportedModelError(where, f"its {name} has {flat.size} values for "
                                    f"{width or 'its'} neurons",
                                    f"give {name} one value per neuron")
    return flat


def _decays(where: str, name: str, tau: Floats, dt: float, exact: bool) -> Floats:
    """The factors by which quantities with time constants `tau` decay in one step of dt (0 for
    tau = 0 under "exact", a quantity without memory)."""
    if not np.all(tau >= 0):
        bad = float(tau[~(tau >= 0)][0])
        raise UnsupportedModelError(where, f"its {name} = {bad:g} is not a time (below 0 or not a "
                                    "number)", f"use a positive {name}")
    with np.errstate(divide="ignore"):
        rate = dt / tau
    # math.exp, whose roundings the decays of artifacts have been derived with.
    decay: Floats = np.array([math.exp(-r) for r in rate]) if exact else 1.0 - rate
    if np.any(decay < 0.0):
        what = "synaptic current" if name == "tau_syn" else "membrane"
        raise UnsupportedModelError(
            where, f"its {what} decays by {float(decay.min()):.6g} per step (1 - dt/{name} with "
            f"dt above {name}): a negative factor has no counterpart",
            f'use {name} of at least dt, or discretisation="exact"')
    return decay


def _fires_above(threshold: Floats) -> Floats:
    """The smallest binary32 values above `threshold`: a binary32 potential v exceeds a
    threshold exactly when v >= it."""
    with np.errstate(over="ignore"):
        rounded = threshold.astype(np.float32)
    above = np.where(rounded.astype(np.float64) > threshold, rounded,
                     np.nextafter(rounded, np.float32(np.inf)))
    return above.astype(np.float64)


def _uniform(values: Floats | None) -> bool:
    return values is None or np.unique(values).size == 1


def _neuron(where: str, node: Any, dt: float, exact: bool, shape: Shape,
            convention: Reading) -> _Neuron:
    """A neuron node's per-step factors: the decays the discretisation gives, the input gain
    ((1 - decay)*r, times (1 - syn_decay)*w_in with a current; dt*r without a leak) and the
    rest potential's share (1 - decay)*v_leak; or the update of the framework that wrote it."""
    kind = type(node).__name__

    def values(name: str) -> Floats:
        return _values(where, name, getattr(node, name), shape)

    settings = convention.neuron(where, kind, values, dt)
    if settings is not None:
        sizes = {np.size(v) for v in settings.values() if isinstance(v, np.ndarray)}
        size = _width(shape) or (max(sizes) if sizes and max(sizes) > 1 else None)
        return _Neuron(where, kind, size, np.ones(1), None, np.ones(1), np.zeros(1), None, None,
                       None, settings)
    # Products that are not finite are refused below, or as parameters beyond binary32.
    with np.errstate(over="ignore", invalid="ignore"):
        if kind in ("IF", "I"):
            decay, gain = np.ones(1), dt * values("r")
            bias = np.zeros(1)
        else:
            name = "tau" if kind in ("LIF", "LI") else "tau_mem"
            decay = _decays(where, name, values(name), dt, exact)
            gain = (1.0 - decay) * values("r")
            bias = (1.0 - decay) * values("v_leak")
        syn_decay = None
        if kind in ("CubaLIF", "CubaLI"):
            syn_decay = _decays(where, "tau_syn", values("tau_syn"), dt, exact)
            gain = gain * (1.0 - syn_decay) * values("w_in")
    if not np.all(np.isfinite(gain)):
        raise UnsupportedModelError(where, "its input gain is not finite",
                                    "use finite r (and w_in)")
    threshold = v_reset = None
    if kind in _SPIKING:
        threshold = values("v_threshold")
        if not np.all(np.isfinite(_fires_above(threshold))):
            bad = float(threshold[~np.isfinite(_fires_above(threshold))][0])
            raise UnsupportedModelError(where, f"its v_threshold {bad:g} is not a finite "
                                        "binary32 number", "use a finite threshold")
        given = getattr(node, "v_reset", None)
        v_reset = np.zeros(1) if given is None else values("v_reset")
    sizes = {p.size for p in (decay, gain, bias, syn_decay, threshold, v_reset) if p is not None}
    size = _width(shape) or (max(sizes) if max(sizes) > 1 else None)
    return _Neuron(where, kind, size, decay, syn_decay, gain, bias, threshold, v_reset, None)


def _dense(where: str, node: Any, shape: Shape, given_by: str | None = None) -> _Dense:
    """An Affine or Linear node; `given_by` names the Input node when `shape` is its own."""
    weight = ir.numbers(where, "weight", node.weight)
    if weight.ndim != 2:
        raise UnsupportedModelError(where, f"its weight has shape {weight.shape}; a dense layer "
                                    "takes a matrix (out, in)", "use a 2-D weight")
    width = _width(shape)
    if width is not None and weight.shape[1] != width:
        if given_by is not None and shape is not None:
            raise UnsupportedModelError(
                where, f"it takes {weight.shape[1]} inputs but receives {width}: the shape "
                f"{list(shape)} of {given_by}", "give the Input node the shape of one step's "
                "input: an exporter traced with a sample that holds time steps (or a batch) "
                "writes them into it; export with a sample of one step")
        raise UnsupportedModelError(where, f"it takes {weight.shape[1]} inputs but receives "
                                    f"{width}", "match the weight to the node before it")
    bias = None
    if type(node).__name__ == "Affine":
        bias = np.broadcast_to(_values(where, "bias", node.bias, (weight.shape[0],)),
                               weight.shape[:1]).copy()
    return _Dense(where, weight, bias)


def _recurrence(neuron: _Neuron, name: str, node: Any) -> None:
    """Attach the recurrent dense node of `neuron` (a square matrix over its neurons)."""
    where = _label(name, node)
    weight = ir.numbers(where, "weight", node.weight)
    size = neuron.size if neuron.size is not None else (weight.shape[0] if weight.ndim else 0)
    if weight.shape != (size, size):
        raise UnsupportedModelError(
            where, f"it feeds {neuron.where} back to itself with a weight of shape "
            f"{weight.shape}, and the layer has {size} neurons",
            f"give the recurrent weight the shape ({size}, {size})")
    neuron.size = size
    neuron.recurrent = _dense(where, node, (size,))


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


def _window_output(shape: Sequence[int], kernel: tuple[int, int], stride: tuple[int, int],
                   padding: tuple[int, int], dilation: tuple[int, int] = (1, 1)) -> list[int]:
    """The height and width a window of `kernel` leaves of a map (channels, height, width)."""
    return [(n + 2 * p - d * (k - 1) - 1) // s + 1
            for n, k, s, p, d in zip(shape[1:], kernel, stride, padding, dilation)]


def _map_shape(where: str, shape: Shape, given: Any, channels: int | None) -> tuple[int, int, int]:
    """The (channels, height, width) a convolution or pooling receives: the shape the chain
    hands on, or the node's own input_shape (height, width) with the channels its weight takes."""
    if shape is not None and len(shape) == 3:
        return (shape[0], shape[1], shape[2])
    if given is not None and channels is not None:
        height, width = _pair(where, "input_shape", given, 1)
        if shape is None or _width(shape) == channels * height * width:
            return (channels, height, width)
    known = "" if shape is None else f" (it receives shape {list(shape)})"
    raise UnsupportedModelError(
        where, f"the shape (channels, height, width) of its input is not known{known}: the "
        "simulator needs it to run the layer", "give the graph's Input node the shape of the "
        "input, as input_type={'input': np.array([channels, height, width])}")


def _conv(where: str, node: Any, shape: Shape) -> tuple[_Conv, Shape]:
    weight = ir.numbers(where, "weight", node.weight)
    if weight.ndim != 4:
        raise UnsupportedModelError(where, f"its weight has shape {weight.shape}, not "
                                    "(out_channels, in_channels, kh, kw)", "use a 4-D weight")
    dilation = _pair(where, "dilation", node.dilation, 1)
    groups = _integers(where, "groups", node.groups, 1)
    if len(groups) != 1 or weight.shape[0] % groups[0]:
        raise UnsupportedModelError(where, f"its groups ({', '.join(map(str, groups))}) do not "
                                    f"divide its {weight.shape[0]} output channels",
                                    "give groups one number that divides the channels")
    stride = _pair(where, "stride", node.stride, 1)
    kernel = (int(weight.shape[2]), int(weight.shape[3]))
    if not isinstance(node.padding, str):
        padding = _pair(where, "padding", node.padding, 0)
    elif node.padding == "valid":  # nir's Conv2d takes "valid" and "same" only
        padding = (0, 0)
    elif stride != (1, 1) or any(d * (k - 1) % 2 for k, d in zip(kernel, dilation)):
        raise UnsupportedModelError(where, 'padding "same" with an even kernel or a stride pads '
                                    "unevenly", "use an odd kernel, stride 1 or explicit padding")
    else:
        padding = (dilation[0] * (kernel[0] - 1) // 2, dilation[1] * (kernel[1] - 1) // 2)
    bias = None if node.bias is None else ir.numbers(where, "bias", node.bias).reshape(-1)
    if bias is not None and not np.any(bias):
        bias = None
    channels = int(weight.shape[1]) * groups[0]
    received = _map_shape(where, shape, node.input_shape, channels)
    if received[0] != channels:
        raise UnsupportedModelError(where, f"it takes {channels} channels but receives "
                                    f"shape {received}", "match the weight to the node before it")
    out = (int(weight.shape[0]), *_window_output(received, kernel, stride, padding, dilation))
    if min(out) < 1:
        raise UnsupportedModelError(where, f"its kernel {kernel} does not fit its input of shape "
                                    f"{received} with padding {padding}",
                                    "match the kernel to the node before it")
    return _Conv(where, weight, bias, stride, padding, dilation, groups[0], received), out


def _pool(where: str, node: Any, shape: Shape) -> tuple[ir.Layer, Shape]:
    """A SumPool2d or AvgPool2d node (an average over the whole window, padding included)."""
    kernel = _pair(where, "kernel_size", node.kernel_size, 1)
    stride = _pair(where, "stride", node.stride, 1)
    padding = _pair(where, "padding", node.padding, 0)
    if any(2 * p > k for p, k in zip(padding, kernel)):
        raise UnsupportedModelError(where, f"its padding {padding} is more than half its kernel "
                                    f"{kernel}", "pad at most half the kernel on each side")
    received = _map_shape(where, shape, None, None)
    out = (received[0], *_window_output(received, kernel, stride, padding))
    if min(out) < 1:
        raise UnsupportedModelError(where, f"its kernel {kernel} does not fit its input of shape "
                                    f"{received} with padding {padding}",
                                    "match the kernel to the node before it")
    return ir.pool2d("sum" if type(node).__name__ == "SumPool2d" else "average", kernel, stride,
                     padding, received), out


def _delay(where: str, node: Any, dt: float, shape: Shape) -> _Delay:
    """A Delay node's delays as whole steps of dt."""
    seconds = _values(where, "delay", node.delay, shape)
    steps = np.round(seconds / dt)
    if not (np.all(np.isfinite(steps)) and np.allclose(steps * dt, seconds, rtol=1e-6, atol=0)):
        raise UnsupportedModelError(where, f"its delays ({_summary(seconds)}) are not whole "
                                    f"steps of dt = {dt:g}", "give delays that are multiples of "
                                    "dt, or choose a dt that divides them")
    if np.any(steps < 0) or np.any(steps > _MAX_DELAY):
        raise UnsupportedModelError(where, f"its delays come to {_summary(steps)} steps of dt; "
                                    f"the simulator delays by 0 to {_MAX_DELAY} steps",
                                    "use shorter delays or a longer dt")
    return _Delay(where, steps.astype(np.int64))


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


def _flatten_dims(where: str, node: Any) -> tuple[int, int]:
    start, end = (_integers(where, name, getattr(node, name), -2**62)
                  for name in ("start_dim", "end_dim"))
    if len(start) != 1 or len(end) != 1:
        raise UnsupportedModelError(where, "its start_dim and end_dim are not one number "
                                    "each", "give start_dim and end_dim one number each")
    return start[0], end[0]


def _lower(network: _Network, dt: float, exact: bool, convention: Reading) -> list[_Op]:
    """The chain as layers, with gains and delays still to fold into their neighbours."""
    ops: list[_Op] = []
    shape: Shape = None
    given_by: str | None = None  # the Input node, while the shape is still its own
    for name, node in network.chain:
        where = _label(name, node)
        kind = type(node).__name__
        if kind == "Input":
            given = node.input_type.get("input")
            shape = None if given is None else _integers(where, "shape", given, 0)
            given_by = f"the Input node `{name}`"
            continue
        if kind in _DENSE:
            dense = _dense(where, node, shape, given_by)
            ops.append(dense)
            shape = (int(dense.weight.shape[0]),)
        elif kind == "Scale":
            ops.append(_Gain(where, _values(where, "scale", node.scale, shape)))
        elif kind == "Delay":
            ops.append(_delay(where, node, dt, shape))
        elif kind == "Flatten":
            start, end = _flatten_dims(where, node)
            ops.append(ir.flatten(_with_batch(start), _with_batch(end)))
            shape = None if shape is None else _flattened(where, shape, start, end)
        elif kind == "Conv2d":
            conv, shape = _conv(where, node, shape)
            ops.append(conv)
        elif kind in _POOLS:
            pool, shape = _pool(where, node, shape)
            ops.append(pool)
        elif kind in _NEURONS:
            neuron = _neuron(where, node, dt, exact, shape, convention)
            if name in network.recurrent:
                if convention.framework != "nir":
                    # Where the fed-back spikes join a framework's update is not in its export
                    # (Rockpool's recurrent LIFTorch read so agreed on 81 % of its outputs).
                    raise UnsupportedModelError(
                        where, f"it is recurrent, and the graph does not say where "
                        f"{convention.framework}'s update adds the fed-back spikes",
                        "compile the framework's own module with kvr.compile, or read the "
                        'graph by NIR\'s equations (framework="nir")')
                _recurrence(neuron, *network.recurrent[name])
            ops.append(neuron)
        if kind not in ("Scale", "Delay") and not (kind in _NEURONS and shape is not None):
            given_by = None
    return ops


def _neighbour(ops: Iterable[_Op]) -> _Op | None:
    """The first layer that weights its input; gains, delays and flattens only pass values by."""
    for op in ops:
        if not (isinstance(op, (_Gain, _Delay)) or
                (isinstance(op, dict) and op["type"] == "flatten")):
            return op
    return None


def _summary(values: Floats) -> str:
    low, high = float(values.min()), float(values.max())
    return f"{low:.6g}" if low == high else f"{low:.6g} to {high:.6g}"


def _place_delays(ops: list[_Op]) -> None:
    """Each Delay node's steps onto the synapses of the dense layer after it (per input), else
    the one before it (per output): the same delays, carried by the connections."""
    for index, op in enumerate(ops):
        if not isinstance(op, _Delay) or not np.any(op.steps):
            continue
        after, before = _neighbour(ops[index + 1:]), _neighbour(reversed(ops[:index]))
        dense, axis = ((after, 1) if isinstance(after, _Dense) else
                       (before, 0) if isinstance(before, _Dense) else (None, 0))
        if dense is None:
            raise UnsupportedModelError(
                op.where, "its delays must be carried by the synapses of an Affine or Linear node "
                "beside it, and there is none: the simulator delays connections of dense layers",
                "place the Delay node next to an Affine or Linear node")
        if op.steps.size not in (1, dense.weight.shape[axis]):
            raise UnsupportedModelError(op.where, f"it delays {op.steps.size} values and "
                                        f"{dense.where} has {dense.weight.shape[axis]} "
                                        f"{'inputs' if axis else 'outputs'}",
                                        "give the Delay one delay per value")
        steps = op.steps if axis else op.steps[:, np.newaxis]
        total = (0 if dense.delays is None else dense.delays) + np.broadcast_to(
            steps, dense.weight.shape)
        if np.any(total > _MAX_DELAY):
            raise UnsupportedModelError(op.where, f"with the delays beside it, {dense.where}'s "
                                        f"connections are delayed by up to {int(total.max())} "
                                        f"steps; the simulator delays by at most {_MAX_DELAY}",
                                        "use shorter delays or a longer dt")
        dense.delays = total


def _scale_rows(dense: _Dense, factors: Floats) -> None:
    dense.weight *= factors[:, np.newaxis]
    if dense.bias is not None:
        dense.bias *= factors


def _fold_gain(ops: list[_Op], index: int, op: _Gain | _Neuron) -> None:
    """A Scale node's factors into the dense layer before it (else the one after it, a
    convolution before it when they are one value, or the neurons after it); a neuron layer's
    input gain into the dense layer before it (with its recurrent weights), else it stays the
    neurons' own."""
    factors = op.factors if isinstance(op, _Gain) else op.gain
    factors = np.where(np.abs(factors - 1.0) <= _UNIT_GAIN_TOLERANCE, 1.0, factors)
    if isinstance(op, _Neuron):
        op.gain = np.ones(1)
    if np.all(factors == 1.0):
        return
    before = _neighbour(reversed(ops[:index]))
    after = _neighbour(ops[index + 1:])
    if isinstance(before, _Dense):
        _scale_rows(before, factors)
    elif isinstance(after, _Dense) and isinstance(op, _Gain):
        after.weight *= factors[np.newaxis, :]
    elif isinstance(before, _Conv) and np.unique(factors).size == 1:
        before.weight *= factors[0]
        if before.bias is not None:
            before.bias *= factors[0]
    elif isinstance(op, _Neuron):
        op.gain = factors
        return
    elif isinstance(after, _Neuron) and after.settings is None:
        after.gain = after.gain * factors
        return
    else:
        raise UnsupportedModelError(
            op.where, f"its factors ({_summary(factors)}) must be folded into an Affine, Linear "
            "or neuron node beside it, and there is none", "place it next to an Affine, Linear "
            "or neuron node, or fold it into one")
    if isinstance(op, _Neuron) and op.recurrent is not None:
        _scale_rows(op.recurrent, factors)


def _size(ops: list[_Op], index: int, neuron: _Neuron) -> int:
    """How many neurons a layer has: as its parameters or the layer before say, else as many
    as the dense layer after it takes."""
    if neuron.size is not None:
        return neuron.size
    after = _neighbour(ops[index + 1:])
    if isinstance(after, _Dense):
        return int(after.weight.shape[1])
    raise UnsupportedModelError(neuron.where, "no node before or after it fixes how many neurons "
                                "it has", "give the Input node its shape, or the neuron "
                                "parameters one value per neuron")


def _as_lif(neuron: _Neuron) -> ir.Layer | None:
    """The neurons as a LIF layer of an artifact, where one computes them: spiking, one value
    per layer, resting and resetting at 0, the gain folded away, a decay above e^-1."""
    if (neuron.kind not in _SPIKING or neuron.recurrent is not None or neuron.settings
            or not all(_uniform(p) for p in (neuron.decay, neuron.syn_decay, neuron.threshold))
            or np.any(neuron.bias != 0.0) or np.any(neuron.v_reset != 0.0)
            or np.any(neuron.gain != 1.0)):
        return None
    decay = float(neuron.decay[0])
    if ir.float32(decay) <= ir.MIN_DECAY:
        return None
    assert neuron.threshold is not None
    tau_syn = None
    if neuron.syn_decay is not None:
        syn = float(neuron.syn_decay[0])
        tau_syn = 0.0 if ir.float32(syn) == 0.0 else ir.tau_for_decay(syn)
    return ir.lif(ir.tau_for_decay(decay), tau_syn,
                  float(_fires_above(neuron.threshold[:1])[0]), "zero")


def _neuron_layer(neuron: _Neuron, size: int) -> ir.Layer:
    """The neurons as a neuron layer: NIR's update with fused roundings where the membrane
    takes its input unscaled, firing at the binary32 value above v_threshold, reset to v_reset
    in the same step; a readout's output is its potential."""
    where = neuron.where

    def values(name: str, array: Floats | None) -> npt.NDArray[np.float32] | None:
        return None if array is None else ir.binary32(where, name, array)

    gain = None if np.all(neuron.gain == 1.0) else values("input gain", neuron.gain)
    spiking = neuron.kind in _SPIKING
    recurrence: dict[str, Any] = {}
    if neuron.recurrent is not None:
        weight, bias = neuron.recurrent.weight, neuron.recurrent.bias
        if np.all(weight == np.diag(np.diag(weight))) and (bias is None or not np.any(bias)):
            recurrence = {"recurrence": "one_to_one",
                          "recurrent_weights": values("recurrent weight", np.diag(weight))}
        else:
            recurrence = {"recurrence": "all_to_all",
                          "recurrent_weights": values("recurrent weight", weight),
                          "recurrent_bias": values("recurrent bias", bias)}
        recurrence["recurrent_into"] = "with_input"
    if neuron.settings is not None:
        settings: dict[str, Any] = {
            key: values(key, np.asarray(value, dtype=np.float64))
            if isinstance(value, (np.ndarray, np.generic)) else value
            for key, value in neuron.settings.items()}
        return ir.neuron(size, **settings, **recurrence)
    return ir.neuron(
        size, fire="at_or_above" if spiking else "never",
        synapse=None if neuron.syn_decay is None else "decay_add",
        membrane=None if gain is None else "multiply_gain",
        rounding="fused" if gain is None else "separate",
        decay=values("decay", neuron.decay), syn_decay=values("synaptic decay", neuron.syn_decay),
        gain=gain, bias=values("v_leak", neuron.bias) if np.any(neuron.bias) else None,
        threshold=values("v_threshold", _fires_above(neuron.threshold))
        if neuron.threshold is not None else None,
        reset="to_value" if spiking else None,
        v_reset=values("v_reset", neuron.v_reset) if spiking else None,
        output=None if spiking else "membrane", **recurrence)


def _delays(delays: npt.NDArray[np.int64] | None) -> dict[str, Any] | None:
    if delays is None or not np.any(delays):
        return None
    return {"encoding": "dense",
            "delays_b64": base64.b64encode(delays.astype("<u2").tobytes()).decode("ascii")}


def _fold(ops: list[_Op]) -> list[ir.Layer]:
    """The Graph IR layers, with every gain folded into a dense layer beside it where there is
    one and every delay onto the synapses of one."""
    _place_delays(ops)
    # A product that leaves binary32's range is refused below, naming its layer.
    with np.errstate(over="ignore", invalid="ignore"):
        for index, op in enumerate(ops):
            if isinstance(op, (_Gain, _Neuron)):
                _fold_gain(ops, index, op)
    layers: list[ir.Layer] = []
    for index, op in enumerate(ops):
        if isinstance(op, (_Dense, _Conv)):
            # After the folding, which can carry a weight beyond binary32's range.
            weight = ir.binary32(op.where, "weight", op.weight)
            bias = None if op.bias is None else ir.binary32(op.where, "bias", op.bias)
            if isinstance(op, _Dense):
                layer = ir.dense(weight, bias)
                if (delays := _delays(op.delays)) is not None:
                    layer["delays"] = delays
                layers.append(layer)
            else:
                layers.append(ir.conv2d(weight, bias, op.stride, op.padding,
                                        input_shape=op.input_shape, dilation=op.dilation,
                                        groups=op.groups))
        elif isinstance(op, _Neuron):
            lif = _as_lif(op)
            layers.append(lif if lif is not None else _neuron_layer(op, _size(ops, index, op)))
        elif isinstance(op, dict):
            layers.append(op)
    return layers


def _convention(graph: Any, dt: object, discretisation: object,
                framework: object) -> tuple[Reading, float, bool]:
    """The reading of `framework`, the step and whether decays are exact, from the arguments
    of from_nir (a framework's own step where dt is left out)."""
    convention = reading(framework)
    if convention.framework == "nir":
        if dt is None:
            raise ValueError("a NIR graph carries no time step: pass dt= (in the graph's time "
                             "unit), or framework= to read it as the framework that wrote it")
        return convention, _step(dt), _is_exact("euler" if discretisation is None
                                                else str(discretisation))
    if discretisation is not None:
        raise ValueError(f"discretisation= is for NIR's own equations: a graph read with "
                         f"framework={convention.framework!r} is stepped as that framework "
                         "steps it")
    if convention.framework == "sinabs" and dt not in (None, 1, 1.0):
        raise ValueError("Sinabs counts time constants in steps: leave dt out (or pass 1)")
    if dt is None and convention.framework == "rockpool":
        cuba = [(name, node) for name, node in _inlined(graph)[0].items()
                if type(node).__name__ == "CubaLIF"]
        if not cuba:
            raise ValueError("the graph has no CubaLIF node whose r gives Rockpool's dt: pass dt=")
        name, node = cuba[0]
        where = _label(name, node)
        dt = rockpool_dt(where, _values(where, "tau_mem", node.tau_mem, None),
                         _values(where, "r", node.r, None))
    return convention, _step(convention.default_dt if dt is None else dt), False


def _say_unrecorded(convention: Reading, network: _Network) -> None:
    if convention.unrecorded is None:
        return
    if any(type(node).__name__ in _NEURONS for _, node in network.chain):
        warnings.warn(f"NIR graph: {convention.unrecorded}", UnrecordedSettingWarning,
                      skip_file_prefixes=OUTSIDE)


#: Steps of its largest possible input an integrator may need to fire before it is called silent.
_SILENT_STEPS = 1000


def _reach(neuron: _Neuron, drive: Floats) -> Floats:
    """The highest potential each neuron can reach when each step's input is at most `drive`
    (infinite for an integrator that is driven at all)."""
    current = drive if neuron.syn_decay is None else drive / np.maximum(1.0 - neuron.syn_decay,
                                                                        1e-300)
    step = neuron.gain * current + np.maximum(neuron.bias, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        held: Floats = np.where(neuron.decay < 1.0, step / (1.0 - neuron.decay),
                                np.where(step > 0.0, np.inf, 0.0))
    return held


def _warn_never_fires(ops: list[_Op]) -> None:
    """Warn of the first layer whose neurons cannot fire at this dt: with inputs of at most 1
    (spikes), a leaky neuron that cannot hold a potential up to its threshold, or an integrator
    that needs more than _SILENT_STEPS steps to reach it at the highest spike rates the layers
    before it allow. A graph read at another step than its exporter's can compile to a network
    that never fires."""
    # The largest value each input of the next layer takes in one step, and on average.
    peak: Floats | float = 1.0
    mean: Floats | float = 1.0
    for op in ops:
        if isinstance(op, _Dense):
            positive = np.maximum(op.weight, 0.0)
            bias = 0.0 if op.bias is None else np.maximum(op.bias, 0.0)
            peak, mean = (positive @ np.broadcast_to(value, op.weight.shape[1:]) + bias
                          for value in (peak, mean))
        elif isinstance(op, _Conv):
            per_channel = float(np.maximum(op.weight, 0.0).reshape(
                op.weight.shape[0], -1).sum(1).max())
            bias = 0.0 if op.bias is None else max(float(op.bias.max()), 0.0)
            peak, mean = (float(np.max(value)) * per_channel + bias for value in (peak, mean))
        elif isinstance(op, dict) and op["type"] == "pool2d":
            area = op["kernel_h"] * op["kernel_w"] if op["mode"] == "sum" else 1
            peak, mean = (float(np.max(value)) * area for value in (peak, mean))
        elif isinstance(op, _Neuron):
            if op.settings is not None or op.threshold is None or op.recurrent is not None:
                return
            leaky = op.decay < 1.0
            reach = _reach(op, np.asarray(peak, dtype=np.float64))
            with np.errstate(divide="ignore", invalid="ignore"):
                rate = np.where(leaky, 1.0, np.minimum(1.0, (
                    op.gain * np.asarray(mean) + np.maximum(op.bias, 0.0)) / op.threshold))
            if np.all(np.where(leaky, reach <= op.threshold, rate * _SILENT_STEPS < 1.0)):
                how = (f"the highest potential they can hold is {float(np.max(reach)):.4g}, "
                       f"below their threshold {float(np.min(op.threshold)):.4g}"
                       if np.all(leaky) else f"they need more than {_SILENT_STEPS} steps at "
                       "the highest input rates the layers before them allow to reach their "
                       "threshold")
                warnings.warn(f"{op.where}: its neurons never fire at this dt: with inputs of at "
                              f"most 1, {how}; every layer after them stays silent (check dt: "
                              "the graph's time constants and gains are for the step its "
                              "exporter used, or pass framework=)", NeverFiresWarning,
                              skip_file_prefixes=OUTSIDE)
                return
            peak, mean = 1.0, rate


@renamed_keywords(graph_or_path="graph")
def from_nir(graph: Any, *, dt: float | None = None,
             discretisation: Discretisation | None = None,
             framework: Framework = "nir") -> str:
    """The Graph IR text of a NIR graph (an `nir.NIRGraph` or the path of a .nir file).

    dt: the step, in the graph's own time unit, that becomes one 1 ms step of the simulator;
        with a framework other than "nir", that framework's step where it fixes one (snnTorch
        and SpikingJelly 1e-4, Norse 1e-3, Sinabs 1, Rockpool's read from r).
    discretisation: "euler" (decay 1 - dt/tau, input gain dt*r/tau, as snnTorch's exporter and
        importer assume; the default) or "exact" (decay e^(-dt/tau), zero-order-hold gain
        r*(1 - e^(-dt/tau))); for framework="nir" only.
    framework: who wrote the graph: "nir" (NIR's own equations, the default), or "norse",
        "sinabs", "spikingjelly", "rockpool", "snntorch": its neuron nodes are then read as the
        update that framework's exporter wrote them from, step for step in its binary32
        arithmetic (docs/frontends.md). Settings the exporter leaves out are taken as the
        framework's defaults, with an UnrecordedSettingWarning naming them.

    Neurons that an artifact's LIF layer computes become `lif` layers (and the graph an
    artifact's); the others (per-neuron parameters, v_leak, v_reset, readouts, recurrence, fast
    membranes, gains without a dense node before them) become `neuron` layers, and graphs with
    them, convolutions, poolings or delays compile to kovarine's own model format. Refuses with
    an UnsupportedModelError what the simulator cannot compute as written (see
    docs/frontends.md).
    """
    graph = _as_graph(graph)
    convention, step, exact = _convention(graph, dt, discretisation, framework)
    network = _network(graph)
    ops = _lower(network, step, exact, convention)
    layers = _fold(ops)
    _say_unrecorded(convention, network)
    _warn_never_fires(ops)
    if not layers:
        raise UnsupportedModelError(
            "NIR graph", "it has no layer to compute between its Input and Output (a Scale "
            "or Delay node alone folds away)", "export the network with at least one Affine, "
            "Linear, Conv2d, pooling or neuron node")
    return ir.document(layers, dt_ms=ir.TARGET_DT_MS)


# --- The graph's own dynamics --------------------------------------------------------------------

def _flat(value: Any) -> Floats:
    return np.asarray(value, dtype=np.float64).reshape(-1)


def _windows(x: Floats, kernel: tuple[int, int], stride: tuple[int, int],
             padding: tuple[int, int], dilation: tuple[int, int]) -> Iterable[Floats]:
    """The inputs [batch, channels, H', W'] each kernel position (row first) sees, zero padded."""
    padded = np.pad(x, ((0, 0), (0, 0), (padding[0],) * 2, (padding[1],) * 2))
    height, width = _window_output(x.shape[1:], kernel, stride, padding, dilation)
    for ky in range(kernel[0]):
        for kx in range(kernel[1]):
            top, left = ky * dilation[0], kx * dilation[1]
            yield padded[:, :, top:top + stride[0] * (height - 1) + 1:stride[0],
                         left:left + stride[1] * (width - 1) + 1:stride[1]]


def _conv_forward(conv: _Conv, x: Floats) -> Floats:
    weight = conv.weight
    groups = conv.groups
    per_in, per_out = conv.input_shape[0] // groups, weight.shape[0] // groups
    kernel = (int(weight.shape[2]), int(weight.shape[3]))
    maps = x.reshape(x.shape[0], *conv.input_shape)
    parts = []
    for g in range(groups):
        taps = _windows(maps[:, g * per_in:(g + 1) * per_in], kernel, conv.stride, conv.padding,
                        conv.dilation)
        w = weight[g * per_out:(g + 1) * per_out]
        part = np.zeros(())
        for k, tap in enumerate(taps):
            part = part + np.einsum("bchw,oc->bohw", tap, w[:, :, k // kernel[1], k % kernel[1]])
        parts.append(part)
    y: Floats = np.concatenate(parts, axis=1)
    return y if conv.bias is None else y + conv.bias[np.newaxis, :, np.newaxis, np.newaxis]


def _pool_forward(pool: ir.Layer, x: Floats) -> Floats:
    kernel = (int(pool["kernel_h"]), int(pool["kernel_w"]))
    maps = x.reshape(x.shape[0], *pool["input_shape"])
    total = np.zeros_like(maps[:, :, :1, :1])
    for window in _windows(maps, kernel, tuple(pool["stride"]), tuple(pool["padding"]), (1, 1)):
        total = total + window
    return total / math.prod(kernel) if pool["mode"] == "average" else total


class _Stepper:
    """One node of the chain stepped in float64, keeping its state from step to step."""

    def __init__(self, name: str, node: Any, network: _Network, dt: float, exact: bool,
                 shape: Shape) -> None:
        self.kind = type(node).__name__
        self.node = node
        where = _label(name, node)
        self.shape = shape
        self.conv: _Conv | None = None
        self.pool: ir.Layer | None = None
        self.neuron: _Neuron | None = None
        if self.kind == "Conv2d":
            self.conv, self.shape = _conv(where, node, shape)
        elif self.kind in _POOLS:
            self.pool, self.shape = _pool(where, node, shape)
        elif self.kind in _NEURONS:
            self.neuron = _neuron(where, node, dt, exact, shape, reading("nir"))
            if name in network.recurrent:
                _recurrence(self.neuron, *network.recurrent[name])
        elif self.kind == "Delay":
            self.steps = _delay(where, node, dt, shape).steps
            self.history: list[Floats] = []
        elif self.kind in _DENSE:
            self.shape = (int(np.shape(node.weight)[0]),)
        elif self.kind == "Flatten":
            start, end = _flatten_dims(where, node)
            self.shape = None if shape is None else _flattened(where, shape, start, end)
        elif self.kind == "Input":
            given = node.input_type.get("input")
            if given is not None:
                self.shape = _integers(where, "shape", given, 0)
        self.state: list[Floats] | None = None

    def __call__(self, x: Floats) -> Floats:
        """One step of dt on x [batch, values] (flat, channel-major)."""
        kind = self.kind
        if kind in _DENSE:
            y = x @ np.asarray(self.node.weight, dtype=np.float64).T
            return y + _flat(self.node.bias) if kind == "Affine" else y
        if kind == "Scale":
            return x * _values("", "scale", self.node.scale, self.shape)
        if self.conv is not None:
            return _conv_forward(self.conv, x).reshape(x.shape[0], -1)
        if self.pool is not None:
            return _pool_forward(self.pool, x).reshape(x.shape[0], -1)
        if kind == "Delay":
            depth = int(self.steps.max()) + 1
            self.history = [x, *self.history][:depth]
            past = np.stack(self.history + [np.zeros_like(x)] * (depth - len(self.history)))
            lag = np.broadcast_to(self.steps, x.shape[1:])
            delayed: Floats = past[lag, :, np.arange(x.shape[1])].T
            return delayed
        if self.neuron is None:
            return x  # Input, Output, Flatten: the values stay flat
        return self.neuron_step(self.neuron, x)

    def neuron_step(self, n: _Neuron, x: Floats) -> Floats:
        if self.state is None:
            self.state = [np.zeros_like(x) for _ in range(3)]  # v, i, the output of the step before
        v, i, before = self.state
        if n.recurrent is not None:
            x = x + before @ n.recurrent.weight.T
            if n.recurrent.bias is not None:
                x = x + n.recurrent.bias
        drive = x
        if n.syn_decay is not None:
            i = n.syn_decay * i + x
            drive = i
        v = n.decay * v + n.gain * drive + n.bias
        if n.threshold is None:
            self.state = [v, i, v]
            return v
        fired = v > n.threshold
        out = fired.astype(np.float64)
        assert n.v_reset is not None
        self.state = [np.where(fired, n.v_reset, v), i, out]
        return out


@renamed_keywords(spikes="inputs")
def reference_forward(graph: Any, inputs: Any, *, dt: float,
                      discretisation: Discretisation = "euler") -> npt.NDArray[np.float32]:
    """The graph run by its own dynamics, stepped by dt in float64, over inputs
    [batch, steps, features] (a feature map's values channel-major): its outputs
    [batch, steps, outputs] as float32.

    Only for graphs that `from_nir` accepts. One step of a neuron is, with the decays and gains
    of the discretisation (see the module's docstring), the current first (CubaLIF, CubaLI),
    then v <- a*v + (1 - a)*(v_leak + r*(i or x)); a spiking neuron fires when v > v_threshold
    and its potential is then set to v_reset; a readout's output is v. A recurrent neuron's
    input is the step's input plus its recurrent node over its spikes of the step before. A
    Delay hands on each value as it was that many steps of dt before (0 before the first step).
    """
    graph = _as_graph(graph)
    from_nir(graph, dt=dt, discretisation=discretisation)  # refuses what it does not accept
    step, exact = _step(dt), _is_exact(discretisation)
    inputs = np.asarray(inputs, dtype=np.float64)
    if inputs.ndim != 3:
        raise ValueError(f"spike trains have shape [batch, steps, features], not {inputs.shape}")
    network = _network(graph)
    given = network.chain[0][1].input_type.get("input")
    if given is not None and math.prod(np.asarray(given).reshape(-1)) != inputs.shape[2]:
        raise ValueError(f"the graph takes {math.prod(np.asarray(given).reshape(-1))} input "
                         f"features, the spike trains have {inputs.shape[2]}")
    steppers: list[_Stepper] = []
    shape: Shape = (inputs.shape[2],)
    for name, node in network.chain:
        steppers.append(_Stepper(name, node, network, step, exact, shape))
        shape = steppers[-1].shape
    outputs = []
    for t in range(inputs.shape[1]):
        x = inputs[:, t]
        for stepper in steppers:
            x = stepper(x)
        outputs.append(x)
    return np.stack(outputs, axis=1).astype(np.float32)


# --- Graph IR and artifacts to NIR ---------------------------------------------------------------

def _simulated_layers(source: Any) -> tuple[tuple[Layer, ...], set[int], str]:
    """The layers the simulator runs for a Graph IR, an artifact or an `Artifact`, as the engine
    reads them: the layers, the positions of dense layers whose delays an artifact stores but the
    simulator does not apply, and the format they are held in ("m2-draft" or "kvr-model-1")."""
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
    written = _engine.describe_model(text)
    if written is None:
        # The compiler derives the decays the simulator runs; its model is what NIR describes.
        text, advisory, _ = _engine.compile_model(text, "sim")
        if advisory is not None:
            warnings.warn(advisory, RetimingWarning, skip_file_prefixes=OUTSIDE)
        written = _engine.describe_model(text)
        assert written is not None, "a compiled model is a model"
    format_version, entries, passed_over = written
    layers = tuple(_layer(position, entry) for position, entry in enumerate(entries))
    return layers, {position for position, kind in passed_over if kind == "dense"}, format_version


def _input_shape(layers: Sequence[Layer]) -> tuple[int, ...]:
    """The input's shape as the first layer that fixes it says (flattens before it pass the
    shape on)."""
    for layer in layers:
        if isinstance(layer, DenseLayer):
            return (layer.in_features,)
        if isinstance(layer, NeuronLayer):
            return (layer.size,)
        if isinstance(layer, (Conv2dLayer, Pool2dLayer)) and layer.input_shape is not None:
            return tuple(layer.input_shape)
        if isinstance(layer, Conv2dLayer):
            raise ValueError(f"layer {layer.position} (conv2d) needs the shape of its input: pass "
                             "input_shape=(channels, height, width)")
    raise ValueError("the layers do not fix the width of the input: pass input_shape=(features,)")


def _copy(values: npt.NDArray[Any]) -> npt.NDArray[np.float32]:
    """A writeable copy of a loaded model's binary32 values (which are read-only views)."""
    return np.array(values, dtype=np.float32)


def _record_values(layer: dict[str, Any], key: str, size: int,
                   default: float | None = None) -> Floats:
    """A neuron layer's parameter as one float64 value per neuron."""
    value = layer.get(key)
    if value is None:
        if default is None:
            raise KeyError(key)
        value = default
    if isinstance(value, np.ndarray):
        return value.astype(np.float64).reshape(-1)
    return np.full(size, float(value))


@dataclass
class _Written:
    """NIR nodes in chain order, with the cycles of recurrent layers beside them."""

    nodes: dict[str, Any]
    cycles: list[tuple[str, str]]

    def add(self, name: str, node: Any) -> None:
        self.nodes[name] = node


def _neuron_node(where: str, neurons: LifLayer | NeuronLayer, shape: tuple[int, ...], dt: float,
                 exact: bool) -> tuple[Any, Floats | None]:
    """A LIF-family layer (an artifact's lif layer or a neuron layer) as an IF, LIF, CubaLIF,
    LI, CubaLI or I node with parameters of the shape of its input, and its spike_scale where it
    has one; what NIR cannot say is refused, or left out with an ApproximationWarning."""
    size = math.prod(shape)
    layer: dict[str, Any]
    if isinstance(neurons, LifLayer):
        layer = {"fire": "at_or_above", "threshold": neurons.threshold, "decay": neurons.alpha,
                 "syn_decay": neurons.alpha_syn,
                 "synapse": "none" if neurons.alpha_syn is None else "decay_add",
                 "reset": "subtract" if neurons.reset == "subtract" else "zero_by_product"}
    else:
        layer = {field.name: getattr(neurons, field.name) for field in fields(neurons)}
    unsaid = {"spikes": layer.get("spikes", "single") != "single",
              "v_min": layer.get("v_min") is not None}
    for key, present in unsaid.items():
        if present:
            value = layer[key] if isinstance(layer[key], str) else _summary(layer[key])
            raise UnsupportedModelError(where, f"its {key} ({value}) has no counterpart in "
                                        "NIR's neurons", "compile the neurons without it")
    for key in ("synapse", "membrane"):
        if layer.get(key, "none") not in ("none", "decay_add", "multiply", "multiply_gain"):
            raise UnsupportedModelError(
                where, f"its {key} {layer[key]!r} updates otherwise than NIR's neurons, whose "
                "current and membrane decay by a factor and add their weighted input",
                "write the layer with synapse none or decay_add and membrane multiply or "
                "multiply_gain")
    for key in ("v_init", "i_init"):
        if layer.get(key) is not None and np.any(_record_values(layer, key, size)):
            raise UnsupportedModelError(where, f"its {key} is not 0: NIR's neurons start at rest",
                                        f"use {key} = 0")

    def full(values: Floats | float) -> Floats:
        return np.broadcast_to(np.asarray(values, dtype=np.float64), (size,)).reshape(
            shape).copy()

    def tau(decay: Floats) -> Floats:
        with np.errstate(divide="ignore"):
            return (np.where(decay == 0.0, 0.0, -dt / np.log(np.where(decay == 0.0, 0.5, decay)))
                    if exact else dt / (1.0 - decay))

    decay = _record_values(layer, "decay", size, 1.0)
    synaptic = layer.get("synapse") == "decay_add"
    syn_decay = _record_values(layer, "syn_decay", size) if synaptic else None
    gain = (_record_values(layer, "gain", size) if layer.get("membrane") == "multiply_gain"
            else np.ones(size))
    bias = _record_values(layer, "bias", size, 0.0)
    if np.any(decay == 1.0) and (synaptic or np.any(bias[decay == 1.0] != 0.0)):
        if not np.all(decay == 1.0) or synaptic:
            raise UnsupportedModelError(where, "a decay of 1 with a synaptic current, or beside "
                                        "neurons that decay, leaves NIR's neurons no input gain",
                                        "give the layer finite time constants")
        raise UnsupportedModelError(where, "it adds a bias without a leak, which NIR's IF and I "
                                    "cannot say", "give the layer a decay below 1, or no bias")
    if synaptic and syn_decay is not None and np.any(syn_decay == 1.0):
        raise UnsupportedModelError(where, "a decay of 1 with a synaptic current leaves NIR's "
                                    "CubaLIF no input gain", "give the layer finite time constants")
    fires = layer["fire"] != "never"
    common: dict[str, Floats] = {}
    if fires:
        threshold = _record_values(layer, "threshold", size)
        if layer["fire"] == "at_or_above":
            # NIR fires on v > the binary32 below the simulator's threshold t, reached at v >= t.
            threshold = np.nextafter(threshold.astype(np.float32),
                                     np.float32(-np.inf)).astype(np.float64)
        v_reset = np.zeros(size)
        reset, timing = layer.get("reset", "none"), layer.get("reset_timing", "same_step")
        if reset == "to_value" and timing == "same_step":
            v_reset = _record_values(layer, "v_reset", size, 0.0)
        elif reset != "zero_by_product" or timing != "same_step":
            described = {"subtract": "resets by subtracting the threshold",
                         "none": "does not reset"}.get(reset, f"resets ({reset})")
            late = "" if timing == "same_step" else f" with reset_timing {timing!r}"
            warnings.warn(f"{where}: it {described}{late}, which NIR cannot say; the graph "
                          "resets to v_reset = 0 in the step it fires", ApproximationWarning,
                          skip_file_prefixes=OUTSIDE)
        common = {"v_threshold": full(threshold), "v_reset": full(v_reset)}
    scale = (None if layer.get("spike_scale") is None
             else _record_values(layer, "spike_scale", size))
    if np.all(decay == 1.0):
        r = full(gain / dt)
        return (nir.IF(r=r, **common) if fires else nir.I(r=r)), scale
    with np.errstate(divide="ignore", invalid="ignore"):
        leaky = {"r": full(gain / (1.0 - decay)), "v_leak": full(bias / (1.0 - decay))}
    if syn_decay is None:
        return (nir.LIF(tau=full(tau(decay)), **leaky, **common) if fires else
                nir.LI(tau=full(tau(decay)), **leaky)), scale
    current = {"tau_syn": full(tau(syn_decay)), "tau_mem": full(tau(decay)),
               "w_in": full(1.0 / (1.0 - syn_decay))}
    return (nir.CubaLIF(**current, **leaky, **common) if fires else
            nir.CubaLI(**current, **leaky)), scale


def _recurrent_node(layer: NeuronLayer, scale: Floats | None) -> Any:
    """A neuron layer's recurrent weights as the Affine or Linear node of its cycle (over the
    layer's outputs, its spikes scaled where they are)."""
    assert layer.recurrent_weights is not None
    weight = layer.recurrent_weights.astype(np.float64)
    if layer.recurrence == "one_to_one":
        weight = np.diag(weight)
    if scale is not None:
        weight = weight * scale[np.newaxis, :]
    if layer.recurrent_bias is None:
        return nir.Linear(weight=weight)
    return nir.Affine(weight=weight, bias=_copy(layer.recurrent_bias))


def _dense_nodes(written: _Written, name: str, where: str, layer: DenseLayer, dt: float,
                 delays_dropped: bool) -> None:
    """A dense layer as an Affine or Linear node, with a Delay node before it (delays that
    depend on the input only) or after it (on the output only), where it has such delays; an
    artifact's delays, which the simulator does not apply (`delays_dropped`), are left out."""
    weight = _copy(layer.weights)
    before = after = None
    if delays_dropped:
        warnings.warn(f"{where}: its synaptic delays are stored but not applied by the "
                      "simulator of run_sim's artifacts: they are left out",
                      ApproximationWarning, skip_file_prefixes=OUTSIDE)
    elif layer.delays is not None and np.any(layer.delays):
        delays = layer.delays.astype(np.int64)
        # Delays d(o, i) = a(i) + b(o): a Delay node before the dense one and one after it.
        after = delays[:, 0] - delays[:, 0].min()
        before = delays[0] - after[0]
        if not np.array_equal(before[np.newaxis, :] + after[:, np.newaxis], delays):
            warnings.warn(f"{where}: NIR's Affine and Linear nodes have no synaptic delays, and "
                          "Delay nodes before and after them delay by input and by output, "
                          "which these delays do not add up to: they are left out",
                          ApproximationWarning, skip_file_prefixes=OUTSIDE)
            before = after = None
    if before is not None and np.any(before):
        written.add(f"{name}_delay_in", nir.Delay(delay=before * dt))
    if layer.bias is None:
        written.add(name, nir.Linear(weight=weight))
    else:
        written.add(name, nir.Affine(weight=weight, bias=_copy(layer.bias)))
    if after is not None and np.any(after):
        written.add(f"{name}_delay_out", nir.Delay(delay=after * dt))


def _pool_node(where: str, layer: Pool2dLayer) -> Any:
    kernel = np.array([layer.kernel_h, layer.kernel_w])
    stride, padding = np.array(layer.stride), np.array(layer.padding)
    if layer.mode == "max":
        raise UnsupportedModelError(where, "NIR has no max pooling",
                                    "use sum or average pooling")
    if layer.mode == "average" and not layer.count_include_pad and np.any(padding):
        raise UnsupportedModelError(where, "it averages over the window's positions inside the "
                                    "map, and NIR's AvgPool2d over the whole window",
                                    "use count_include_pad or no padding")
    kind = nir.SumPool2d if layer.mode == "sum" else nir.AvgPool2d
    return kind(kernel_size=kernel, stride=stride, padding=padding)


@renamed_keywords(source="model")
def to_nir(model: Any, *, dt: float | None = None, discretisation: Discretisation = "euler",
           input_shape: Sequence[int] | None = None) -> nir.NIRGraph:
    """The NIR graph of what the simulator computes for `model`: a Graph IR text, an artifact
    (.kvr) or model document text, a `kovarine.compile.Artifact` or the path of such a file.

    dt: the step, in the graph's time unit, that one 1 ms step of the simulator stands for
        (1e-3 for a graph in seconds, NIR's own unit); `from_nir` reads the graph back with the
        same dt. Leaving it out is deprecated (it stands for 1e-3 meanwhile).
    discretisation: as for `from_nir`, which gives the same layers back for the same dt.
    input_shape: the input's shape where the layers do not fix it (a network that begins with
        a convolution of an artifact, (channels, height, width)).

    Each LIF-family layer becomes an IF (decay 1), LIF or CubaLIF node, or an I, LI or CubaLI
    readout, a recurrent one a cycle with an Affine or Linear node; resets NIR cannot say
    (subtraction, a reset a step late) become v_reset = 0 with an ApproximationWarning, and
    what it cannot say at all (spike counts, other membranes) is refused.
    """
    if dt is None:
        warnings.warn("to_nir() without dt= is deprecated, as from_nir() takes none: pass "
                      "dt=1e-3 for a graph in seconds", DeprecationWarning,
                      skip_file_prefixes=OUTSIDE)
        dt = 1e-3
    step, exact = _step(dt), _is_exact(discretisation)
    layers, delays_dropped, _ = _simulated_layers(model)
    shape = tuple(int(n) for n in input_shape) if input_shape is not None else _input_shape(layers)
    written = _Written({"input": nir.Input(input_type={"input": np.array(shape)})}, [])
    for index, layer in enumerate(layers):
        name = f"{layer.kind}{index}"
        where = f"layer {index} ({layer.kind})"
        if isinstance(layer, DenseLayer):
            _dense_nodes(written, name, where, layer, step, index in delays_dropped)
            shape = (layer.out_features,)
        elif isinstance(layer, (LifLayer, NeuronLayer)):
            node, scale = _neuron_node(where, layer, shape, step, exact)
            written.add(name, node)
            if isinstance(layer, NeuronLayer) and layer.recurrence != "none":
                written.add(f"{name}_recurrent", _recurrent_node(layer, scale))
                written.cycles.append((name, f"{name}_recurrent"))
            if scale is not None:
                written.add(f"{name}_scale", nir.Scale(scale=scale))
        elif isinstance(layer, Conv2dLayer):
            shape = tuple(layer.input_shape or shape)
            if len(shape) != 3:
                raise ValueError(f"{where} needs the shape of its input: pass "
                                 "input_shape=(channels, height, width)")
            kernel = (layer.kernel_h, layer.kernel_w)
            bias = (np.zeros(layer.out_channels, dtype=np.float32) if layer.bias is None
                    else _copy(layer.bias))
            written.add(name, nir.Conv2d(
                input_shape=shape[1:], weight=_copy(layer.weights).reshape(
                    layer.out_channels, shape[0] // layer.groups, *kernel),
                stride=layer.stride, padding=layer.padding, dilation=layer.dilation,
                groups=layer.groups, bias=bias))
            shape = (layer.out_channels,
                     *_window_output(shape, kernel, layer.stride, layer.padding, layer.dilation))
        elif isinstance(layer, Pool2dLayer):
            written.add(name, _pool_node(where, layer))
            shape = (layer.input_shape[0],
                     *_window_output(layer.input_shape, (layer.kernel_h, layer.kernel_w),
                                     layer.stride, layer.padding))
        else:
            # NIR's dimensions leave out the batch (as snnTorch's exporter counts them).
            start, end = (d - 1 if d > 0 else d for d in (layer.start_dim, layer.end_dim))
            written.add(name, nir.Flatten(input_type={"input": np.array(shape)}, start_dim=start,
                                          end_dim=end))
            shape = _flattened(where, shape, start, end)
    written.add("output", nir.Output(output_type={"output": np.array(shape)}))
    recurrent = {rec for _, rec in written.cycles}
    chain = [name for name in written.nodes if name not in recurrent]
    edges = list(zip(chain, chain[1:]))
    for neuron, rec in written.cycles:
        edges += [(neuron, rec), (rec, neuron)]
    # nir's type inference takes a grouped convolution's input channels to be its weight's.
    grouped = any(isinstance(node, nir.Conv2d) and node.groups != 1
                  for node in written.nodes.values())
    return nir.NIRGraph(nodes=written.nodes, edges=edges, type_check=not grouped)
