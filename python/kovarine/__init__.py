"""kovarine: compile spiking neural networks to sealed artifacts and simulate them bit-exactly.

The three callables come from the native core, `kovarine._core`:

- `compile_to_kvr(ir_json, target)` -> (artifact text, retiming advisory or None)
- `check_artifact(path)` -> None
- `run_sim(artifact_path, input_spikes, threads=0, seed=0)` -> (spikes, stats, transcript)

Faults raise ValueError with a four-line diagnostic whose Docs line names its page (docs/errors).
Around them: `kovarine.cli` (the `kovarine` command, also `python -m kovarine`),
`kovarine.distributed` (a batch sharded over a Dask cluster) and `kovarine.demo` (a digit
classifier run as a spiking network).
"""

from kovarine._core import __version__, check_artifact, compile_to_kvr, run_sim

__all__ = ["__version__", "check_artifact", "compile_to_kvr", "run_sim"]
