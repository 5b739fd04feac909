"""Simulating one batch on a Dask cluster (dask.distributed), shard by shard.

Samples are simulated independently of each other, so a batch can be cut into shards, each shard
simulated in a worker by a `kovarine.Model` that the worker process loads once, and the results
put back together: the spikes in batch order and the counts added exactly. Needs numpy and the
`distributed` package (Debian: python3-distributed).
"""

from __future__ import annotations

import functools
import operator
import os
import time
import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex

import numpy as np

from kovarine import _core, _engine
from kovarine._batch import RunStats, add_counts, spans
from kovarine._caller import OUTSIDE
from kovarine._renamed import renamed_keywords
from kovarine.errors import core_diagnostics
from kovarine.model import Model, load

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["run_sharded", "DEFAULT_CHUNK_SIZE"]

#: Samples per shard when the caller does not say.
DEFAULT_CHUNK_SIZE = 256

#: Models a worker process keeps loaded.
_MODELS_KEPT = 4

Spikes = list[list[list[float]]]


@functools.lru_cache(maxsize=_MODELS_KEPT)
def _loaded(path: str, version: tuple[int, int, int] | None) -> Model:
    return load(path)


def _model(path: str) -> Model:
    """The worker's model for `path`, loaded again when the file has changed since."""
    try:
        status = os.stat(path)
        version: tuple[int, int, int] | None = (status.st_ino, status.st_size,
                                                status.st_mtime_ns)
    except OSError:
        version = None  # the loader reports it with its own diagnostic
    return _loaded(path, version)


def _ragged(shard: Any) -> bool:
    """Whether a shard of nested sequences has samples of different lengths or rows of
    different widths, which only run_sim takes."""
    if isinstance(shard, np.ndarray):
        return False
    return len({len(sample) for sample in shard}) > 1 or \
        len({len(row) for sample in shard for row in sample}) > 1


def _simulate_shard(shard: Any, artifact_path: str, threads: int,
                    seed: int) -> tuple[Spikes, dict[str, float], str]:
    """Runs in a worker: one simulation of one shard, as run_sim's (spikes, stats, transcript)."""
    if _ragged(shard):
        with core_diagnostics():
            return _core.run_sim(artifact_path, shard, threads, seed)
    result = _model(artifact_path).simulate(shard, threads=threads, seed=seed)
    # run_sim's floats: float32 values widened exactly, spikes as 0.0 and 1.0.
    return result.spikes.astype(np.float32).tolist(), result.stats, result.transcript


@renamed_keywords(artifact_path="path", batch="inputs", shard_size="chunk_size")
def run_sharded(
    path: str,
    inputs: Sequence[Any],
    client: Client,
    chunk_size: SupportsIndex = DEFAULT_CHUNK_SIZE,
    *,
    threads: SupportsIndex = 0,
    seed: SupportsIndex = 0,
) -> tuple[Spikes, RunStats, str]:
    """Simulate `inputs` on the workers of `client`, `chunk_size` samples per simulation (a
    shard).

    `path` is opened by the workers, not by the caller: it must name the same,
    readable artifact on every worker's machine (a shared file system, or the file copied to
    the same path everywhere); a worker that cannot read it fails with E0001. Each worker
    process loads it once (again when the file changes) for every shard it simulates. `inputs`
    is what `run_sim` takes ([sample][time step][input feature] nested sequences, or a numpy
    array of that shape; a shard whose samples differ in length goes through `run_sim`); each
    shard is a slice of it, sent to the workers with `client.scatter`. `threads` and `seed` are passed to every
    simulation: threads=0 starts one simulation thread per logical CPU of the worker's
    machine, so with several worker processes per machine, threads=1 avoids oversubscription.

    Returns (spikes, stats, transcript), like one `run_sim` call on the whole batch:

    - spikes: every sample's outputs, in batch order, identical to that call's;
    - stats: "total_spikes" and "synaptic_ops" as ints, the exact sums over the shards (equal
      to that call's floats wherever those are exact, below 2**53); "wall_secs", the elapsed
      time of this function, scheduling and transfers included;
    - transcript: the first shard's transcript. Its model, input, prediction and output spike
      rate lines cover only the first shard, which holds the batch's first sample, and that
      call gives them for that sample too; its synaptic ops and modeled energy lines are
      rewritten with the whole batch's totals, and its wall time line shows "wall_secs".
      Only the wall time differs from that call's transcript.

    Faults are raised as `kovarine.load(...).simulate` raises them (the core's diagnostic as a
    kovarine.errors.DiagnosticError, a ValueError); when several shards fail, the fault of the
    earliest shard in batch order is raised.
    """
    from distributed import wait

    size = operator.index(chunk_size)
    if size < 1:
        raise ValueError(f"chunk_size must be at least 1, got {size}")
    threads_, seed_ = operator.index(threads), operator.index(seed)
    started = time.perf_counter()
    shards = [inputs[start:stop] for start, stop in spans(len(inputs), size)]
    data = client.scatter(shards, hash=False)
    futures = client.map(
        _simulate_shard, data, artifact_path=path, threads=threads_, seed=seed_,
        pure=False,
    )
    wait(futures)
    results = [future.result() for future in futures]  # raises the earliest shard's fault
    spikes: Spikes = [sample for shard_spikes, _, _ in results for sample in shard_spikes]
    stats = add_counts([shard_stats for _, shard_stats, _ in results],
                       wall_secs=time.perf_counter() - started)
    transcript = _engine.with_batch_totals(results[0][2], stats["synaptic_ops"],
                                           stats["wall_secs"])
    return spikes, stats, transcript


#: Old names of the module's constants, kept for a release: old -> new.
_RENAMED_ATTRIBUTES = {"DEFAULT_SHARD_SIZE": "DEFAULT_CHUNK_SIZE"}


def __getattr__(name: str) -> object:
    if name in _RENAMED_ATTRIBUTES:
        new = _RENAMED_ATTRIBUTES[name]
        warnings.warn(f"kovarine.distributed.{name} is deprecated, use {new}",
                      DeprecationWarning, skip_file_prefixes=OUTSIDE)
        return globals()[new]
    raise AttributeError(f"module 'kovarine.distributed' has no attribute {name!r}")
