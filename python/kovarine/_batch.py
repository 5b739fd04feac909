"""Simulating one batch in pieces (chunks on one machine, shards on a cluster) and putting the
pieces' results back together as if the whole batch had gone through one `run_sim` call.

Samples are simulated independently, so the spikes of the pieces, concatenated in order, are the
batch's spikes, and the counts add up. `run_sim` reports its counts as floats, exact up to 2**53
per call; the pieces' counts are added here as Python ints, so the totals stay exact for any
batch whose pieces each stay below that bound.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TypedDict

#: Modeled energy per synaptic operation, in picojoules (see docs/energy.md).
ENERGY_PJ_PER_SYNOP = 0.5

# Transcript labels whose values cover the whole run rather than its first sample; every value
# starts in column 23.
_VALUE_COLUMN = 22
_OPS = " synaptic ops:"
_ENERGY = " modeled energy:"
_WALL = " sim wall time:"


class RunStats(TypedDict):
    """Totals of a batch: counts as exact ints, the simulation's wall time in seconds."""

    total_spikes: int
    synaptic_ops: int
    wall_secs: float


def spans(count: int, size: int) -> list[tuple[int, int]]:
    """(start, stop) of consecutive pieces of at most `size` samples covering `count` samples;
    one empty piece for an empty batch, so that it still gets a transcript."""
    if size < 1:
        raise ValueError(f"piece size must be at least 1, got {size}")
    if count == 0:
        return [(0, 0)]
    return [(start, min(start + size, count)) for start in range(0, count, size)]


def add_counts(stats: Sequence[dict[str, float]], wall_secs: float) -> RunStats:
    """The exact sums of the pieces' counts (each an integral float from `run_sim`)."""
    return RunStats(
        total_spikes=sum(int(s["total_spikes"]) for s in stats),
        synaptic_ops=sum(int(s["synaptic_ops"]) for s in stats),
        wall_secs=wall_secs,
    )


def with_batch_totals(transcript: str, synaptic_ops: int, wall_secs: float) -> str:
    """The first piece's transcript with its run-wide lines (synaptic ops, modeled energy, wall
    time) rewritten for the whole batch, by the same formulas and formats as the core's.

    The other lines (model, input shape, prediction, output spike rate) describe the batch's
    first sample, which the first piece holds, so they are already those of the whole batch.
    """
    energy_nj = float(synaptic_ops) * ENERGY_PJ_PER_SYNOP * 0.001
    lines = transcript.split("\n")
    seen: set[str] = set()
    for index, line in enumerate(lines):
        head, value = line[:_VALUE_COLUMN], line[_VALUE_COLUMN:]
        if head.startswith(_OPS):
            lines[index] = f"{head}{synaptic_ops}"
        elif head.startswith(_ENERGY):
            _, unit, rest = value.partition(" nJ")
            lines[index] = f"{head}{energy_nj:.2f}{unit}{rest}"
        elif head.startswith(_WALL):
            lines[index] = f"{head}{wall_secs:.3f}s"
        else:
            continue
        seen.add(head.split(":")[0])
    if len(seen) != 3:
        raise RuntimeError(f"unexpected transcript layout from the core:\n{transcript}")
    return "\n".join(lines)
