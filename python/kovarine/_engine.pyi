"""Type stubs of `kovarine._engine`, the native half of the model API (see kovarine/model.py).

Its faults raise the classes of kovarine.errors, each with `code`, `reason`, `fix` and `docs`:

- a fault the core finds in a Graph IR, a model file or a run (its rows of the wrong width):
  `DiagnosticError` (a ValueError) with the four-line diagnostic;
- an input refused before a run (spikes not of 3 dimensions, ragged or too large, events that
  do not fit, a state the layer does not keep, a session's block of another batch size, more
  threads than the simulator starts): `InputError` (a ValueError);
- a model or a run that needs more memory than there is: `MemoryLimitError` (a MemoryError);
- a session call while another runs on it, or after an interrupted one: `SessionError` (a
  RuntimeError).

Arguments of the wrong type or out of range raise TypeError, OverflowError or IndexError. A
broken internal invariant raises `kovarine._engine.InternalError`, a BaseException subclass the
module does not expose as an attribute.
"""

from collections.abc import Callable, Iterable
from typing import Any, Literal, SupportsIndex, final

__version__: str
#: The instruction-set variant of the simulator's kernels: "baseline", "avx2" or "avx512" (every
#: variant gives the same bits; the environment setting KOVARINE_KERNELS picks one).
kernels: str

def compile_model(ir_json: str, target: str) -> tuple[str, str | None, str]:
    """Compile a Graph IR text: (text, retiming advisory or None, format version). A model
    without neuron layers becomes the "m2-draft" artifact compile_to_kvr makes; one with them a
    "kvr-model-1" model document. Raises DiagnosticError with the compiler's diagnostic."""

def check_model(path: str) -> None:
    """Verify a model file as kovarine.load would (either format); raises DiagnosticError with
    the diagnostic."""

def passed_over(path: str) -> list[tuple[int, str]]:
    """Verify a model file as check_model does; the (position, kind) of each layer the
    simulator does not run as written: a "m2-draft" artifact's convolutions ("conv2d") and dense
    layers with delays ("dense")."""

def describe_model(text: str) -> tuple[str, list[dict[str, Any]], list[tuple[int, str]]] | None:
    """A model text's layers as written: (format version, one dict per layer as Model.layers
    gives them, what the simulator passes over as passed_over gives it), or None for a text
    that is no model (a Graph IR). An artifact's consecutive widths are not compared."""

def with_batch_totals(transcript: str, synaptic_ops: SupportsIndex, wall_secs: float) -> str:
    """The first piece's transcript of a batch simulated in pieces with the whole batch's
    synaptic ops, modeled energy and wall time; ValueError for a text that is not a
    transcript."""

@final
class Model:
    """An artifact loaded and resolved once."""

    def __new__(cls, path: str) -> Model:
        """Raises DiagnosticError (E0001-E0009, E0201-E0206) or MemoryLimitError."""
    def records(self, position: SupportsIndex, name: str, /) -> bool:
        """Whether the layer at `position` (negative: from the end) records `name` ("v_mem" or
        "i_syn")."""

    def record_keys(self, record: Iterable[object], /) -> tuple[
            dict[Any, int], dict[Any, tuple[int, Literal["v_mem", "i_syn"]]]]:
        """The layer positions and (position, "v_mem" or "i_syn") pairs of `record` checked
        against the model (TypeError, IndexError or ValueError naming the fault):
        ({position: position from 0}, {(position, name): (position from 0, name)})."""

    def layers(self) -> list[dict[str, Any]]:
        """One dict per layer: its kind, widths and parameters (binary32 blobs as bytes)."""

    def passed_over(self) -> list[tuple[int, str]]:
        """The (position, kind) of each layer the simulator does not run as written."""

    def simulate(
        self,
        spikes: object,
        time_major: object,
        threads: SupportsIndex,
        seed: SupportsIndex,
        outputs: tuple[SupportsIndex, ...],
        states: tuple[tuple[SupportsIndex, str], ...],
        progress: Callable[[int, int], object] | None,
        events: tuple[object, object, object, int, int, int] | None = None,
    ) -> tuple[
        bytearray,
        tuple[int, int, int],
        bool,
        dict[int, tuple[bytearray, tuple[int, ...], bool]],
        dict[tuple[int, str], tuple[bytearray, tuple[int, ...]]],
        tuple[int, int, float],
        str,
    ]:
        """Run a batch; returns (output, (batch, steps, width), spikes, recorded outputs,
        recorded states keyed (position, name), (total_spikes, synaptic_ops, wall_secs),
        transcript). A recording's shape is its step's: (width,) or (channels, height, width).
        With `events` (row starts int64, positions uint32, values float32 or None, batch, steps,
        width), `spikes` is None."""

@final
class Session:
    """A batch of a Model stepped with its state kept between calls."""

    def __new__(cls, model: Model, batch: SupportsIndex) -> Session: ...
    @property
    def steps(self) -> int:
        """Steps done since the start or the last reset."""
    @property
    def batch(self) -> int:
        """The number of samples stepped."""
    @property
    def interrupted(self) -> bool:
        """Whether a call stopped part of the way (reset() clears it)."""
    def reset(self) -> None:
        """Every sample back at rest, at step 0."""
    def run(
        self,
        spikes: object,
        time_major: object,
        threads: SupportsIndex,
        outputs: tuple[SupportsIndex, ...],
        states: tuple[tuple[SupportsIndex, str], ...],
        events: tuple[object, object, object, int, int, int] | None = None,
    ) -> tuple[
        bytearray,
        tuple[int, int, int],
        bool,
        dict[int, tuple[bytearray, tuple[int, ...], bool]],
        dict[tuple[int, str], tuple[bytearray, tuple[int, ...]]],
        tuple[int, int, float],
    ]:
        """Step the batch through a block; returns (output, (batch, steps, width), spikes,
        recorded outputs, recorded states, (total_spikes, synaptic_ops, wall_secs))."""
