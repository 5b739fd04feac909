"""A loaded model stepped a block of steps at a time, for closed loops and streams:
`Model.session(batch)` -> `Session`.

    session = model.session(batch=8, record=[(1, "v_mem")])
    for t in range(1000):
        out = session.step(sensor())          # [batch, features] in, [batch, outputs] out
    block = session.run(x)                    # [batch, steps, features] -> SessionResult

Every layer's state (membrane potentials, synaptic currents, the spikes a recurrent layer feeds
back, a delayed layer's sums on their way) is kept from one call to the next, so that steps
split over calls in any way give the bits of one `Model.simulate` call over all of them.
"""

from __future__ import annotations

import operator
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from kovarine import _engine
from kovarine._renamed import renamed_keywords
from kovarine.errors import InputError
from kovarine.events import EngineEvents, Events

if TYPE_CHECKING:
    from kovarine.model import Model, RecordKey

__all__ = ["Session", "SessionResult"]


@dataclass(frozen=True)
class SessionResult:
    """What one `Session.run` call produced.

    spikes: the output at each step of the call, [batch, steps, outputs] (uint8 spikes, or
        float32 sums), as `Result.spikes`.
    stats: total_spikes and synaptic_ops of the call's steps, and its wall_secs.
    record: the recorded keys, each [batch, steps, ...] over the call's steps, as `Result.record`.
    first_step: the session's step count before the call: the call's steps are first_step on.
    """

    spikes: npt.NDArray[np.uint8] | npt.NDArray[np.float32]
    stats: dict[str, float]
    record: Mapping[RecordKey, npt.NDArray[np.uint8] | npt.NDArray[np.float32]]
    first_step: int


class Session:
    """A batch of a `Model` stepped with its state kept (see the module's documentation); made by
    `Model.session`."""

    def __init__(self, model: Model, batch: int, *, threads: int = 0,
                 record: Iterable[RecordKey] = ()) -> None:
        for name, value in (("batch", batch), ("threads", threads)):
            if isinstance(value, (bool, np.bool_)) or not hasattr(value, "__index__"):
                raise TypeError(f"{name} is an int, not {type(value).__name__}")
            if operator.index(value) < 0:
                raise ValueError(f"{name} must not be negative, not {operator.index(value)}")
        self.model = model
        self.threads = operator.index(threads)
        self._outputs, self._states = model._positions(record)
        self._engine = _engine.Session(model._engine, batch)

    def __repr__(self) -> str:
        return (f"<kovarine.Session of {str(self.model.path)!r}: batch {self.batch}, "
                f"step {self.steps}>")

    @property
    def batch(self) -> int:
        """The samples stepped together."""
        return self._engine.batch

    @property
    def steps(self) -> int:
        """Steps done since the session began or was last reset."""
        return self._engine.steps

    def reset(self) -> None:
        """Every sample back at rest, as before its first step; `steps` back to 0."""
        self._engine.reset()

    @renamed_keywords(x_t="inputs")
    def step(self, inputs: object) -> npt.NDArray[np.uint8] | npt.NDArray[np.float32]:
        """One step: `inputs` is [batch, features] (or [batch, channels, height, width] for a
        convolutional first layer), or an `Events` of one step; returns that step's output,
        [batch, outputs]."""
        if isinstance(inputs, Events):
            if inputs.steps != 1:
                raise InputError(f"step takes the events of one step, not of {inputs.steps}: "
                                 "use run", "use run")
            return self.run(inputs).spikes[:, 0]
        values = _as_array(inputs)
        if values.ndim not in (2, 4):
            raise InputError(f"step takes [batch, features] or [batch, channels, height, width], "
                             f"not an array of {values.ndim} dimensions (run takes a block of "
                             f"steps)", "give step one step of the batch, or run a block of steps")
        return self.run(values[:, np.newaxis]).spikes[:, 0]

    @renamed_keywords(x_block="inputs")
    def run(self, inputs: object, *, time_major: bool = False) -> SessionResult:
        """Steps through a block: `inputs` is [batch, steps, features] (or [batch, steps,
        channels, height, width]; [steps, batch, ...] with time_major=True), or an `Events`.

        Any dtype `Model.simulate` takes, read in place. A block of the wrong batch, width or
        dtype raises before any state changes.
        """
        if not isinstance(time_major, (bool, np.bool_)):
            raise TypeError(f"time_major is True or False, not {time_major!r}")
        from kovarine.model import _array

        first = self.steps
        if isinstance(inputs, Events):
            if time_major:
                raise InputError("time_major does not apply to events", "leave time_major out")
            spikes: object = None
            events: EngineEvents | None = inputs._engine_events()
        else:
            from kovarine.model import _as_input

            # Nested lists go to the simulator as they are, read as simulate reads them.
            spikes, events = _as_input(inputs), None
            if isinstance(spikes, np.ndarray) and spikes.ndim == 5:
                spikes = spikes.reshape(*spikes.shape[:2], -1)
            elif isinstance(spikes, np.ndarray) and spikes.ndim != 3:
                raise InputError(f"run takes [batch, steps, features] or [batch, steps, "
                                 f"channels, height, width], not an array of {spikes.ndim} "
                                 f"dimensions")
        (output, shape, is_spikes, recorded, recorded_states, counts) = self._engine.run(
            spikes, bool(time_major), self.threads, tuple(set(self._outputs.values())),
            tuple(set(self._states.values())), events)
        arrays: dict[RecordKey, npt.NDArray[np.uint8] | npt.NDArray[np.float32]] = {}
        for key, position in self._outputs.items():
            buffer, layout, layer_spikes = recorded[position]
            arrays[key] = _array(buffer, (shape[0], shape[1], *layout), layer_spikes)
        for key, state in self._states.items():
            buffer, layout = recorded_states[state]
            arrays[key] = _array(buffer, (shape[0], shape[1], *layout), False)
        stats = {"total_spikes": counts[0], "synaptic_ops": counts[1], "wall_secs": counts[2]}
        return SessionResult(_array(output, shape, is_spikes), stats, arrays, first)


def _as_array(values: object) -> npt.NDArray[Any]:
    from kovarine.model import _as_input

    given = _as_input(values)
    return given if isinstance(given, np.ndarray) else np.asarray(given)
