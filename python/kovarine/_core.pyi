"""Type stubs of the native core, `kovarine._core`.

Every fault the core finds raises ValueError whose text is a four-line diagnostic
("E####: title", "Why: ...", "Fix: ...", "Docs: .../errors/E####"). A broken internal invariant
raises the core's internal-fault exception, a BaseException subclass that the module does not
expose as an attribute.
"""

from collections.abc import Sequence
from typing import Any, SupportsFloat, SupportsIndex

from numpy import ndarray

__all__ = ["__version__", "run_sim", "check_artifact", "compile_to_kvr"]

__version__: str

_Number = SupportsFloat | SupportsIndex

def run_sim(
    artifact_path: str,
    input_spikes: Sequence[Sequence[Sequence[_Number]]] | ndarray[Any, Any],
    threads: SupportsIndex = 0,
    seed: SupportsIndex = 0,
) -> tuple[list[list[list[float]]], dict[str, float], str]:
    """Simulate a batch of input spike trains ([sample][time step][input feature]): three levels
    of sequences (lists, tuples, numpy arrays; not torch tensors, which kovarine.load's
    Model.simulate takes) of numbers.

    Returns (spikes, stats, transcript): spikes is [sample][time step][output]; stats holds
    "total_spikes", "synaptic_ops" and "wall_secs" as floats; the transcript describes the
    batch's first sample and the run's totals. threads=0 uses one worker per logical CPU;
    seed is only printed in the transcript.
    """

def check_artifact(path: str) -> None:
    """Read an artifact, verify its format version and CRC-32 and resolve its layers."""

def compile_to_kvr(ir_json: str, target: str) -> tuple[str, str | None]:
    """Compile a Graph IR document; returns (artifact text, retiming advisory or None)."""
