"""A model you load once: `kovarine.load(path)` -> `Model`, then `Model.simulate(inputs)` as often
as you like, from any thread.

    model = kovarine.load("model.kvr")
    result = model.simulate(inputs, threads=0, record=[1, (1, "v_mem")])
    result.spikes            # numpy array [batch, steps, outputs]
    result.record[1]         # layer 1's output at every step
    result.record[1, "v_mem"]  # its membrane potential after each step's reset
    result.plot(0)           # a matplotlib Figure of sample 0: input, recorded layers, output

Loading reads, verifies and resolves the artifact once, with the diagnostics of
`check_artifact`. A simulation computes exactly what `run_sim` computes (the same bits, the same
`stats` and `transcript`, `wall_secs` aside), but:

- it takes numpy arrays of any real dtype and strides (float32, float64, float16, bool and the
  integer types are read where they lie, without a copy; each value becomes binary32 as run_sim
  converts a Python number), CPU torch tensors and anything
  with the buffer protocol, `__array__` or DLPack, shaped [batch, steps, features] (or
  [steps, batch, features] with `time_major=True`), as well as nested lists as `run_sim` takes
  them; a C-contiguous float32 array is read in place, its buffer held for the whole call (it
  cannot be resized or freed meanwhile), any other input is copied before the run;
- it answers with numpy arrays: spikes as uint8 (0 or 1; one byte per entry), other outputs (a
  model whose last layer that changes the vector is dense) as float32;
- it releases the interpreter lock while the simulator runs: other Python threads run freely,
  and Ctrl-C (or any signal handler that raises) ends the call within a few tens of
  milliseconds with that exception, leaving the model usable;
- it keeps one pool of worker threads between calls, never with more workers than samples.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

try:
    import numpy as np
    import numpy.typing as npt
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError("kovarine.load needs numpy: pip install numpy") from error

from kovarine import _engine, _passed_over
from kovarine._renamed import renamed_keywords
from kovarine.errors import InputError
from kovarine.events import EngineEvents, Events

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from kovarine.session import Session

__all__ = ["Conv2dLayer", "DenseLayer", "FlattenLayer", "Layer", "LifLayer", "Model",
           "NeuronLayer", "Pool2dLayer", "Result", "load"]

#: A layer position (its output), or a layer position and "v_mem" (a neuron layer's membrane
#: potential after its reset) or "i_syn" (its synaptic current).
RecordKey: TypeAlias = int | tuple[int, Literal["v_mem", "i_syn"]]
Progress: TypeAlias = bool | Callable[[int, int], object] | None


@dataclass(frozen=True)
class DenseLayer:
    position: int
    in_features: int
    out_features: int
    weights: npt.NDArray[np.float32]  # [out_features, in_features]
    bias: npt.NDArray[np.float32] | None
    kind: Literal["dense"] = "dense"
    #: Synaptic delays in steps, [out_features, in_features], of a "kvr-model-1" layer that has
    #: them (an artifact's delays are stored, not applied: None here).
    delays: npt.NDArray[np.uint16] | None = None


@dataclass(frozen=True)
class LifLayer:
    position: int
    alpha: float  # membrane decay per 1 ms step
    alpha_syn: float | None  # synaptic decay per step, or None without a synaptic current
    threshold: float
    reset: Literal["subtract", "zero"]
    kind: Literal["lif"] = "lif"


@dataclass(frozen=True)
class Conv2dLayer:
    position: int
    in_channels: int
    out_channels: int
    kernel_h: int
    kernel_w: int
    stride: tuple[int, int]
    padding: tuple[int, int]
    weights: npt.NDArray[np.float32]  # [out_channels, in_channels / groups, kernel_h, kernel_w]
    bias: npt.NDArray[np.float32] | None
    kind: Literal["conv2d"] = "conv2d"
    #: (channels, height, width) of its input in a "kvr-model-1" model, which simulates it;
    #: None in an artifact, which stores it without simulating it.
    input_shape: tuple[int, int, int] | None = None
    dilation: tuple[int, int] = (1, 1)
    groups: int = 1


@dataclass(frozen=True)
class Pool2dLayer:
    """A pooling of a "kvr-model-1" model: the sum, average or maximum of each window of a
    (channels, height, width) feature map."""

    position: int
    mode: Literal["sum", "average", "max"]
    input_shape: tuple[int, int, int]
    kernel_h: int
    kernel_w: int
    stride: tuple[int, int]
    padding: tuple[int, int]
    dilation: tuple[int, int]
    count_include_pad: bool
    kind: Literal["pool2d"] = "pool2d"


@dataclass(frozen=True)
class FlattenLayer:
    position: int
    start_dim: int
    end_dim: int
    kind: Literal["flatten"] = "flatten"


@dataclass(frozen=True)
class NeuronLayer:
    """A layer of the neuron family (a "kvr-model-1" model): `size` neurons, its switches as
    their texts, and each parameter one value per neuron (None where the switches do not read it).
    docs/model-format.md says what every switch and parameter computes."""

    position: int
    size: int
    synapse: str
    membrane: str
    rounding: str
    factor_op: str
    fire: str
    spikes: str
    max_spikes: int | None
    reset: str
    reset_timing: str
    output: str
    recurrence: str
    recurrent_into: str
    decay: npt.NDArray[np.float32] | None
    gain: npt.NDArray[np.float32] | None
    factor: npt.NDArray[np.float32] | None
    v_rest: npt.NDArray[np.float32] | None
    syn_decay: npt.NDArray[np.float32] | None
    syn_factor: npt.NDArray[np.float32] | None
    threshold: npt.NDArray[np.float32] | None
    v_reset: npt.NDArray[np.float32] | None
    subtract: npt.NDArray[np.float32] | None
    bias: npt.NDArray[np.float32] | None
    v_min: npt.NDArray[np.float32] | None
    spike_scale: npt.NDArray[np.float32] | None
    v_init: npt.NDArray[np.float32] | None
    i_init: npt.NDArray[np.float32] | None
    recurrent_weights: npt.NDArray[np.float32] | None  # [size, size] or [size]
    recurrent_bias: npt.NDArray[np.float32] | None
    kind: Literal["neuron"] = "neuron"


Layer: TypeAlias = (DenseLayer | LifLayer | Conv2dLayer | FlattenLayer | NeuronLayer |
                    Pool2dLayer)


def _floats(blob: bytes | None, shape: tuple[int, ...]) -> npt.NDArray[np.float32] | None:
    if blob is None:
        return None
    values = np.frombuffer(blob, dtype=np.float32).reshape(shape)
    values.flags.writeable = False
    return values


def _layer(position: int, entry: dict[str, Any]) -> Layer:
    kind = entry["kind"]
    if kind == "dense":
        shape = (entry["out_features"], entry["in_features"])
        weights = _floats(entry["weights"], shape)
        assert weights is not None
        delays = None
        if entry.get("delays") is not None:
            delays = np.frombuffer(entry["delays"], dtype=np.uint16).reshape(shape)
            delays.flags.writeable = False
        return DenseLayer(position, entry["in_features"], entry["out_features"], weights,
                          _floats(entry["bias"], (entry["out_features"],)), delays=delays)
    if kind == "lif":
        return LifLayer(position, entry["alpha"], entry["alpha_syn"], entry["threshold"],
                        entry["reset"])
    if kind == "conv2d":
        groups = entry.get("groups", 1)
        kernel = _floats(entry["weights"], (entry["out_channels"], entry["in_channels"] // groups,
                                            entry["kernel_h"], entry["kernel_w"]))
        assert kernel is not None
        simulated = "input_height" in entry
        return Conv2dLayer(position, entry["in_channels"], entry["out_channels"],
                           entry["kernel_h"], entry["kernel_w"], entry["stride"],
                           entry["padding"], kernel,
                           _floats(entry["bias"], (entry["out_channels"],)),
                           input_shape=(entry["in_channels"], entry["input_height"],
                                        entry["input_width"]) if simulated else None,
                           dilation=entry.get("dilation", (1, 1)), groups=groups)
    if kind == "pool2d":
        return Pool2dLayer(position, entry["mode"],
                           (entry["channels"], entry["input_height"], entry["input_width"]),
                           entry["kernel_h"], entry["kernel_w"], entry["stride"],
                           entry["padding"], entry["dilation"], bool(entry["count_include_pad"]))
    if kind == "neuron":
        size = entry["size"]
        recurrent_shape = (size, size) if entry["recurrence"] == "all_to_all" else (size,)

        def values(name: str) -> npt.NDArray[np.float32] | None:
            return _floats(entry[name], (size,))

        return NeuronLayer(
            position, size, entry["synapse"], entry["membrane"], entry["rounding"],
            entry["factor_op"], entry["fire"], entry["spikes"], entry["max_spikes"], entry["reset"],
            entry["reset_timing"], entry["output"], entry["recurrence"], entry["recurrent_into"],
            values("decay"), values("gain"), values("factor"), values("v_rest"),
            values("syn_decay"), values("syn_factor"), values("threshold"), values("v_reset"),
            values("subtract"), values("bias"), values("v_min"), values("spike_scale"),
            values("v_init"), values("i_init"), _floats(entry["recurrent_weights"], recurrent_shape),
            values("recurrent_bias"))
    return FlattenLayer(position, entry["start_dim"], entry["end_dim"])


@dataclass(frozen=True)
class Result:
    """What a simulation produced.

    spikes: the output at every step, [batch, steps, outputs]: uint8 spikes (0 or 1), or float32
        when the model's output is a dense layer's sums.
    stats: total_spikes and synaptic_ops (ints) and wall_secs (float), as run_sim counts them.
    transcript: run_sim's transcript for the same input and seed.
    record: for each recorded key, an array [batch, steps, width], or [batch, steps, channels,
        height, width] for a layer that hands on a feature map: a layer's output (uint8 for
        spikes, float32 otherwise), or a neuron layer's membrane potential after reset or
        synaptic current (float32).
    inputs: the spike trains simulated, [batch, steps, features] (see the property).
    """

    spikes: npt.NDArray[np.uint8] | npt.NDArray[np.float32]
    stats: dict[str, float]
    transcript: str
    record: Mapping[RecordKey, npt.NDArray[np.uint8] | npt.NDArray[np.float32]] = field(
        default_factory=dict)
    # What simulate was given, and whether it was time-major: `inputs` converts it when asked.
    _source: object = field(default=None, repr=False, compare=False)
    _time_major: bool = field(default=False, repr=False, compare=False)
    # The model's number of layers, which turns negative record positions into layers to draw.
    _layers: int | None = field(default=None, repr=False, compare=False)

    @property
    def inputs(self) -> npt.NDArray[Any] | None:
        """The spike trains simulated, [batch, steps, features]: a view of the array (or tensor)
        given, when it was one, else an array of its values; None for a Result made by hand."""
        if self._source is None:
            return None
        if isinstance(self._source, Events):
            dense = self._source.to_dense()
            return dense.reshape(*dense.shape[:2], -1)
        given = _as_input(self._source)
        values = (given if isinstance(given, np.ndarray) else
                  np.asarray(given, dtype=np.float64) if isinstance(given, (list, tuple)) else
                  np.asarray(given))
        return values.transpose(1, 0, 2) if self._time_major else values

    def plot(self, sample: int = 0, *, title: str | None = None,
             figsize: tuple[float, float] | None = None) -> Figure:
        """Draw one sample over time: its input, each recorded layer (spikes as ticks, sums and
        membrane potentials as images) and its output, beside the output's totals and the
        prediction (the transcript's rule: the highest rate, a later class winning a tie).

        Returns a matplotlib Figure, not shown: `fig.savefig("raster.png")`, or let a notebook
        display it. Needs matplotlib (pip install 'kovarine[plot]').
        """
        batch = self.spikes.shape[0]
        if isinstance(sample, bool) or not isinstance(sample, int):
            raise TypeError(f"sample is an int, not {type(sample).__name__}")
        if not -batch <= sample < batch:
            raise IndexError(f"sample {sample} is out of range: the batch has {batch} samples")
        inputs = self.inputs
        if inputs is None:
            raise ValueError("this Result does not hold the spike trains it was simulated on")
        from kovarine import _plot

        return _plot.figure(inputs[sample], self._by_layer(sample), self.spikes[sample],
                            sample % batch, title, figsize)

    def _by_layer(self, sample: int) -> dict[RecordKey, npt.NDArray[Any]]:
        """One sample's recordings keyed by the layers they come from: record=[-1, 2] of a
        three-layer model is layer 2 once."""
        drawn: dict[RecordKey, npt.NDArray[Any]] = {}
        for key, values in self.record.items():
            if self._layers is not None:
                key = (key % self._layers if isinstance(key, int)
                       else (key[0] % self._layers, key[1]))
            drawn.setdefault(key, values[sample])
        return drawn


def _array(buffer: bytearray, shape: tuple[int, ...],
           spikes: bool) -> npt.NDArray[np.uint8] | npt.NDArray[np.float32]:
    if spikes:
        return np.frombuffer(buffer, dtype=np.uint8).reshape(shape)
    return np.frombuffer(buffer, dtype=np.float32).reshape(shape)


# The element types the engine reads as they are (native byte order), in place whatever their
# strides: no copy is made before the run's memory check.
_ENGINE_DTYPES = frozenset(np.dtype(t) for t in (
    np.float32, np.float64, np.float16, np.bool_, np.int8, np.uint8, np.int16, np.uint16,
    np.int32, np.uint32, np.int64, np.uint64))


def _as_input(spikes: object) -> object:
    """What the engine reads: buffers and nested sequences as they are; tensors and other array
    objects as numpy arrays (views where they can be); arrays of other real numbers through
    float64, as run_sim reads every number."""
    if isinstance(spikes, np.ndarray):
        if spikes.dtype in _ENGINE_DTYPES or spikes.dtype.kind not in "biuf":
            return spikes
        return spikes.astype(np.float64)
    if isinstance(spikes, (list, tuple)):
        return spikes
    torch = sys.modules.get("torch")
    if torch is not None and isinstance(spikes, torch.Tensor):
        if spikes.device.type != "cpu":
            raise InputError(f"spikes must be a CPU tensor, not one on {spikes.device}: "
                             "call .cpu() first", "call .cpu() first")
        return _as_input(spikes.detach().numpy())
    if hasattr(spikes, "__dlpack__"):
        return _as_input(np.from_dlpack(spikes))
    if hasattr(spikes, "__array__"):
        return _as_input(np.asarray(spikes))
    return spikes


class _ProgressBar:
    """A tqdm bar over samples on standard error, opened at the first report."""

    def __init__(self) -> None:
        self.bar: Any = None

    def __call__(self, done: int, total: int) -> None:
        if self.bar is None:
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit="sample", desc="simulating", leave=False,
                            file=sys.stderr)
        self.bar.update(done - self.bar.n)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _progress_callback(progress: Progress) -> Callable[[int, int], object] | None:
    if progress is None or progress is False:
        return None
    if callable(progress):
        return progress
    if not sys.stderr.isatty():
        return None
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return None
    return _ProgressBar()


class Model:
    """An artifact loaded, verified and resolved once (see the module's documentation)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)
        self._engine = _engine.Model(os.fspath(path))
        self.layers: tuple[Layer, ...] = tuple(
            _layer(p, entry) for p, entry in enumerate(self._engine.layers()))

    def __repr__(self) -> str:
        kinds = ", ".join(layer.kind for layer in self.layers)
        return f"<kovarine.Model {str(self.path)!r}: {kinds or 'no layers'}>"

    def records(self, position: int, name: Literal["v_mem", "i_syn"]) -> bool:
        """Whether the layer at `position` records `name`: "v_mem" (a neuron layer's membrane
        potential) or "i_syn" (the synaptic current of a layer that has one)."""
        return self._engine.records(position, name)

    def _positions(self, record: Iterable[RecordKey]) -> tuple[
            dict[RecordKey, int], dict[RecordKey, tuple[int, Literal["v_mem", "i_syn"]]]]:
        """The keys of `record`, checked by the engine: each output key with its position from
        0, each state key with that position and its name."""
        outputs, states = self._engine.record_keys(record)
        return dict(outputs), dict(states)

    @renamed_keywords(spikes="inputs")
    def simulate(self, inputs: object, *, threads: int = 0, seed: int = 0,
                 time_major: bool = False, record: Iterable[RecordKey] = (),
                 progress: Progress = None) -> Result:
        """Simulate `inputs`, a batch of spike trains or `Events`; see the module's
        documentation.

        threads: workers (0: one per logical CPU; never more than samples). seed: printed in
        the transcript only. record: layer positions (negative ones count from the end) and
        (position, "v_mem") pairs to record. progress: True for a progress bar on a terminal,
        or a callable receiving (samples done, total).
        """
        if not isinstance(time_major, (bool, np.bool_)):
            raise TypeError(f"time_major is True or False, not {time_major!r}")
        outputs, states = self._positions(record)
        given: object = _as_input(inputs)
        events: EngineEvents | None = None
        if isinstance(inputs, Events):
            if time_major:
                raise InputError("time_major does not apply to events", "leave time_major out")
            self._check_event_shape(inputs)
            given, events = None, inputs._engine_events()
        report = _progress_callback(progress)
        try:
            (output, shape, is_spikes, recorded, recorded_states, counts,
             transcript) = self._engine.simulate(
                given, time_major, threads, seed, tuple(set(outputs.values())),
                tuple(set(states.values())), report, events)
        finally:
            if isinstance(report, _ProgressBar):
                report.close()
        arrays: dict[RecordKey, npt.NDArray[np.uint8] | npt.NDArray[np.float32]] = {}
        for key, position in outputs.items():
            buffer, layout, layer_spikes = recorded[position]
            arrays[key] = _array(buffer, (shape[0], shape[1], *layout), layer_spikes)
        for key, state in states.items():
            buffer, layout = recorded_states[state]
            arrays[key] = _array(buffer, (shape[0], shape[1], *layout), False)
        stats = {"total_spikes": counts[0], "synaptic_ops": counts[1], "wall_secs": counts[2]}
        return Result(_array(output, shape, is_spikes), stats, transcript, arrays, inputs,
                      bool(time_major), len(self.layers))


    def _check_event_shape(self, events: Events) -> None:
        """Feature-map events must have the map a convolutional first layer takes (a width is
        checked by the simulator, as a dense array's)."""
        first = self.layers[0] if self.layers else None
        if (len(events.shape) == 3 and isinstance(first, Conv2dLayer)
                and first.input_shape is not None and events.shape != first.input_shape):
            raise InputError(f"events of shape {events.shape} (polarities or channels, height, "
                             f"width) do not fit layer 0, a convolution of input "
                             f"{first.input_shape}",
                             f"make the events with shape={first.input_shape}")

    def session(self, batch: int, *, threads: int = 0,
                record: Iterable[RecordKey] = ()) -> Session:
        """A session of `batch` samples, stepped a block of steps at a time with every layer's
        state kept between calls (kovarine/session.py); record as in simulate, per call."""
        from kovarine.session import Session

        return Session(self, batch, threads=threads, record=record)


def load(path: str | os.PathLike[str]) -> Model:
    """Load, verify and resolve the artifact at `path` (the diagnostics of check_artifact).

    A model that will not run as written (convolutions, which the simulator passes over, or
    synaptic delays, which it does not apply) loads with a NotSimulatedWarning naming the layers.
    """
    model = Model(path)
    _passed_over.warn_for_layers(model._engine.passed_over(), str(path))
    return model
