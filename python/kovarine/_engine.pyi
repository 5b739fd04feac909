"""Type stubs of `kovarine._engine`, the native half of the model API (see kovarine/model.py).

A fault the core finds raises ValueError with its four-line diagnostic; a broken internal
invariant raises `kovarine._engine.InternalError`, a BaseException subclass the module does not
expose as an attribute.
"""

from collections.abc import Callable
from typing import Any, SupportsIndex, final

__version__: str
#: The instruction-set variant of the simulator's kernels: "baseline", "avx2" or "avx512" (every
#: variant gives the same bits; the environment setting KOVARINE_KERNELS picks one).
kernels: str

@final
class Model:
    """An artifact loaded and resolved once."""

    def __new__(cls, path: str) -> Model: ...
    def layers(self) -> list[dict[str, Any]]:
        """One dict per layer: its kind, widths and parameters (binary32 blobs as bytes)."""

    def simulate(
        self,
        spikes: object,
        time_major: object,
        threads: SupportsIndex,
        seed: SupportsIndex,
        outputs: tuple[SupportsIndex, ...],
        states: tuple[tuple[SupportsIndex, str], ...],
        progress: Callable[[int, int], object] | None,
    ) -> tuple[
        bytearray,
        tuple[int, int, int],
        bool,
        dict[int, tuple[bytearray, int, bool]],
        dict[tuple[int, str], tuple[bytearray, int]],
        tuple[int, int, float],
        str,
    ]:
        """Run a batch; returns (output, (batch, steps, width), spikes, recorded outputs,
        recorded states keyed (position, name), (total_spikes, synaptic_ops, wall_secs),
        transcript)."""
