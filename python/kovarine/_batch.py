"""Simulating one batch in pieces (chunks on one machine, shards on a cluster) and putting the
pieces' results back together as if the whole batch had gone through one `run_sim` call (the
engine's `with_batch_totals` writes its transcript).

Samples are simulated independently, so the spikes of the pieces, concatenated in order, are the
batch's spikes, and the counts add up. `run_sim` reports its counts as floats, exact up to 2**53
per call; the pieces' counts are added here as Python ints, so the totals stay exact for any
batch whose pieces each stay below that bound.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TypedDict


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
