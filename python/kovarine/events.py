"""Input spikes as events: only the inputs that are not zero, listed, for `Model.simulate` and
`Session.run` in place of a dense [batch, steps, features] array.

    events = kovarine.Events(sample, step, index, batch=64, steps=100, shape=784)
    events = kovarine.Events.from_tonic(recordings, dt=1000, sensor_size=(34, 34, 2))
    model.simulate(events)

An event is (sample, step, input index, value); its value is 1.0 unless given. Events of the same
sample, step and index add up, in the order given, as one input value (the count of a bin). They
may come in any order: they are sorted (stably) by sample and step once, when the `Events` is
made. Events outside the run (a negative step or one at or beyond `steps`, an index beyond the
width, a sample beyond the batch, a time before `t_start`) are refused with ValueError naming the
first of them. The simulator reads the events where they lie: a step's spikes (each 1.0, at
positions rising in input order) go to a first dense layer as its list of active inputs, other
events are added into a row of zeros that is cleared again afterwards, so that the input costs
what its events cost rather than what a dense array of mostly zeros would.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Sequence
from typing import Any, TypeAlias

import numpy as np
import numpy.typing as npt

__all__ = ["Events"]

_Shape = tuple[int, ...]
#: What kovarine._engine reads of events: row starts, positions, values (or None), batch, steps,
#: width.
EngineEvents: TypeAlias = tuple[object, object, object, int, int, int]


def _count(value: object, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    number = operator.index(value)
    if number < 0:
        raise ValueError(f"{name} must not be negative, not {number}")
    return number


def _integers(values: object, name: str) -> npt.NDArray[np.int64]:
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, one entry per event, not of shape "
                         f"{array.shape}")
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must be integers, not {array.dtype}")
    if array.dtype == np.uint64 and int(array.max()) > np.iinfo(np.int64).max:
        raise ValueError(f"{name} holds a value beyond any input ({int(array.max())})")
    return array.astype(np.int64, copy=False)


def _first_outside(values: npt.NDArray[np.int64], limit: int) -> int | None:
    """The position of the first value below 0 or at or above `limit`, or None."""
    outside = np.flatnonzero((values < 0) | (values >= limit))
    return int(outside[0]) if outside.size else None


def _shape(shape: object) -> _Shape:
    if isinstance(shape, tuple):
        dims = tuple(_count(d, "shape") for d in shape)
        if len(dims) not in (1, 3):
            raise ValueError(f"shape is a width or (channels, height, width), not {shape!r}")
        return dims
    return (_count(shape, "shape"),)


class Events:
    """A batch of input spike trains listed as events (see the module's documentation).

    sample, step, index: one integer per event; value: one real number per event, or None for
    1.0 each. batch and steps: the run's samples and steps. shape: the input of each step, a
    width, or (channels, height, width) for a convolutional first layer, whose input index is
    (c × height + y) × width + x.
    """

    __slots__ = ("_index", "_starts", "_value", "batch", "shape", "steps")

    def __init__(self, sample: npt.ArrayLike, step: npt.ArrayLike, index: npt.ArrayLike,
                 value: npt.ArrayLike | None = None, *, batch: int, steps: int,
                 shape: int | tuple[int, ...]) -> None:
        self.batch = _count(batch, "batch")
        self.steps = _count(steps, "steps")
        self.shape = _shape(shape)
        samples = _integers(sample, "sample")
        times = _integers(step, "step")
        positions = _integers(index, "index")
        if not samples.size == times.size == positions.size:
            raise ValueError(f"sample, step and index must give one entry per event, not "
                             f"{samples.size}, {times.size} and {positions.size}")
        values: npt.NDArray[np.float32] | None = None
        if value is not None:
            given = np.asarray(value)
            if given.shape != samples.shape:
                raise ValueError(f"value must give one entry per event ({samples.size}), not "
                                 f"an array of shape {given.shape}")
            if given.dtype.kind not in "biuf":
                raise TypeError(f"value must be real numbers, not {given.dtype}")
            # Each value becomes binary32 as a dense array's does: through float64, rounded.
            values = (given if given.dtype == np.float32
                      else given.astype(np.float64).astype(np.float32))
        for name, coordinate, limit, what in (
                ("sample", samples, self.batch, f"the batch of {self.batch} samples"),
                ("step", times, self.steps, f"the run of {self.steps} steps"),
                ("index", positions, self.width, f"the width of {self.width} inputs")):
            at = _first_outside(coordinate, limit)
            if at is not None:
                raise ValueError(f"event {at} has {name} {int(coordinate[at])}, outside "
                                 f"{what} (0 to {limit - 1})")
        rows = samples * self.steps + times
        if rows.size > 1 and bool(np.any(rows[1:] < rows[:-1])):
            order = np.argsort(rows, kind="stable")
            rows, positions = rows[order], positions[order]
            values = values[order] if values is not None else None
        counts = np.bincount(rows, minlength=self.batch * self.steps)
        self._starts = np.zeros(self.batch * self.steps + 1, dtype=np.int64)
        np.cumsum(counts, out=self._starts[1:])
        self._index = np.ascontiguousarray(positions, dtype=np.uint32)
        self._value = np.ascontiguousarray(values) if values is not None else None

    @classmethod
    def from_tonic(cls, events: np.ndarray[Any, Any] | Sequence[np.ndarray[Any, Any]], *,
                   dt: float, sensor_size: tuple[int, int, int], steps: int | None = None,
                   t_start: float = 0) -> Events:
        """Events of tonic's structured arrays (fields t and x, and y and p where the sensor has
        them): one array for a batch of one, or a sequence of them, one per sample.

        dt: the time step, in the unit of t; an event at time t goes to step
        floor((t - t_start) / dt). sensor_size: (width, height, polarities) as tonic gives it;
        the input is (polarity, y, x), channel-major, of shape (polarities, height, width).
        steps: the run's steps, by default up to the last event's.
        """
        recordings = [events] if isinstance(events, np.ndarray) else list(events)
        if len(sensor_size) != 3:
            raise ValueError(f"sensor_size is (width, height, polarities), not {sensor_size!r}")
        width, height, polarities = (_count(d, "sensor_size") for d in sensor_size)
        if isinstance(dt, (bool, np.bool_)) or not isinstance(dt, (int, float, np.number)):
            raise TypeError(f"dt is a number, not {type(dt).__name__}")
        if not dt > 0 or not math.isfinite(dt):
            raise ValueError(f"dt must be a positive time step, not {dt!r}")
        samples, times, positions = [], [], []
        for s, recording in enumerate(recordings):
            names = recording.dtype.names or ()
            if "t" not in names or "x" not in names:
                raise ValueError(f"sample {s}: tonic events have fields t and x (and y and p), "
                                 f"not {names}")
            t = np.asarray(recording["t"])
            elapsed = t - t_start
            early = np.flatnonzero(elapsed < 0)
            if early.size:
                raise ValueError(f"sample {s}: event {int(early[0])} is at time "
                                 f"{t[early[0]]}, before t_start {t_start}")
            integral = t.dtype.kind in "iu" and isinstance(dt, (int, np.integer)) and \
                isinstance(t_start, (int, np.integer))
            step = (elapsed // dt if integral else np.floor(elapsed / dt)).astype(np.int64)
            fields = {}
            for name, extent in (("x", width), ("y", height), ("p", polarities)):
                if name not in names:
                    fields[name] = np.zeros(t.size, dtype=np.int64)
                    continue
                coordinate = np.asarray(recording[name]).astype(np.int64)
                at = _first_outside(coordinate, extent)
                if at is not None:
                    raise ValueError(f"sample {s}: event {at} has {name} {int(coordinate[at])}, "
                                     f"outside the sensor's {extent} (0 to {extent - 1})")
                fields[name] = coordinate
            samples.append(np.full(t.size, s, dtype=np.int64))
            times.append(step)
            positions.append((fields["p"] * height + fields["y"]) * width + fields["x"])
        every_step = np.concatenate(times) if times else np.zeros(0, dtype=np.int64)
        if steps is None:
            if every_step.size == 0:
                raise ValueError("no events to count the steps from: give steps=")
            steps = int(every_step.max()) + 1
        return cls(np.concatenate(samples) if samples else every_step, every_step,
                   np.concatenate(positions) if positions else every_step,
                   batch=len(recordings), steps=steps, shape=(polarities, height, width))

    @property
    def width(self) -> int:
        """The values of each step's input: the product of `shape`."""
        return math.prod(self.shape)

    def __len__(self) -> int:
        return int(self._index.size)

    def __repr__(self) -> str:
        return (f"<kovarine.Events: {len(self)} events, batch {self.batch}, {self.steps} steps, "
                f"shape {self.shape}>")

    def to_dense(self, dtype: npt.DTypeLike = np.float32) -> npt.NDArray[Any]:
        """The same input as a dense array [batch, steps, *shape], each value its events' sum
        (added in order, in `dtype`)."""
        dense = np.zeros((self.batch * self.steps, self.width), dtype=dtype)
        rows = np.repeat(np.arange(self.batch * self.steps), np.diff(self._starts))
        np.add.at(dense, (rows, self._index),
                  self._value if self._value is not None else dense.dtype.type(1))
        return dense.reshape(self.batch, self.steps, *self.shape)

    def _engine_events(self) -> EngineEvents:
        """What kovarine._engine reads: the row starts, positions and values, and the sizes."""
        return (self._starts, self._index, self._value, self.batch, self.steps, self.width)
