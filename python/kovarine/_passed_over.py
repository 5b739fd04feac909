"""What a model stores but the simulator does not run as written: convolutions, whose input it
passes through unchanged, and synaptic delays, which it does not apply. A compile, a load, and
the command line's compile, check and run each raise one NotSimulatedWarning that names every
such layer. Which layers they are is the engine's finding, from the model it read."""

from __future__ import annotations

import warnings
from collections.abc import Sequence

from kovarine._caller import OUTSIDE
from kovarine.errors import NotSimulatedWarning


def _listed(names: Sequence[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def describe(convolutions: Sequence[str], delayed: Sequence[str]) -> str | None:
    """What the simulator passes over, naming the layers (None when nothing)."""
    parts = []
    if convolutions:
        many = len(convolutions) > 1
        parts.append(f"{_listed(convolutions)} {'are' if many else 'is'} stored but not "
                     f"simulated: the simulator passes {'their' if many else 'its'} input "
                     "through unchanged")
    if delayed:
        parts.append(f"the synaptic delays of {_listed(delayed)} are stored but not applied: the "
                     "simulator delivers every input within its step")
    return "; ".join(parts) or None


def warn(convolutions: Sequence[str], delayed: Sequence[str] = (),
         subject: str | None = None) -> None:
    """One NotSimulatedWarning naming the layers, if there are any; `subject` (a file) leads."""
    text = describe(convolutions, delayed)
    if text is not None:
        warnings.warn(text if subject is None else f"{subject}: {text}", NotSimulatedWarning,
                      skip_file_prefixes=OUTSIDE)


def warn_for_layers(layers: Sequence[tuple[int, str]], subject: str) -> None:
    """The warning a model file owes its reader, for the (position, kind) pairs the engine found
    passed over: convolutions, and dense layers whose delays are not applied."""
    named = [(kind, f"layer {position} ({kind})") for position, kind in layers]
    warn([name for kind, name in named if kind == "conv2d"],
         [name for kind, name in named if kind == "dense"], subject=subject)
