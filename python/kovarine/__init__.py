"""kovarine: compile spiking neural networks to sealed artifacts and simulate them bit-exactly.

    import kovarine as kvr
    artifact = kvr.compile(model, path="model.kvr")   # torch.nn.Sequential, snnTorch, NIR
    result = kvr.load("model.kvr").simulate(inputs)   # numpy arrays in and out

- `kovarine.compile` (callable): a trained model in, an `Artifact` out (kovarine/compile.py);
  left out of `from kovarine import *`, which would hide the builtin `compile`;
- `kovarine.load(path)` -> `Model`: an artifact loaded once, simulated many times with the
  interpreter lock released, arrays in and out, hidden layers recorded (kovarine/model.py);
  `Model.session(batch)` steps it a block at a time with its state kept (kovarine/session.py),
  and `kovarine.Events` lists input spikes as events (kovarine/events.py);
- `kovarine.nn.LIF`: a torch module that computes the simulator's LIF update, for training;
- `kovarine.nir`: NIR graphs to Graph IR (`from_nir`) and back (`to_nir`);
- `kovarine.errors`: the package's errors (`KovarineError` and its classes) and warnings.

The three callables of the native core, `kovarine._core`, are here too:

- `compile_to_kvr(ir_json, target)` -> (artifact text, retiming advisory or None)
- `check_artifact(path)` -> None
- `run_sim(artifact_path, input_spikes, threads=0, seed=0)` -> (spikes, stats, transcript)

And the model API's own, for both formats (`m2-draft` artifacts and `kvr-model-1` models, for
networks run_sim's simulator cannot express; docs/model-format.md):

- `compile_model(ir_json, target)` -> (text, retiming advisory or None, format version)
- `check_model(path)` -> None

The core's faults raise `kovarine.errors.DiagnosticError` (a ValueError) with a four-line
diagnostic whose Docs line names its page (docs/errors), its fields as `code`, `reason`, `fix`
and `docs`; the other errors of `kovarine.errors` carry the same attributes, and
`kovarine.errors.KovarineError` catches them all. The three callables of `kovarine._core` raise
a plain ValueError with the diagnostic.
Around them: `kovarine.cli` (the `kovarine` command, also `python -m kovarine`),
`kovarine.distributed` (a batch sharded over a Dask cluster) and `kovarine.demo` (a digit
classifier trained as a spiking network).
"""

import importlib
from typing import TYPE_CHECKING

from kovarine._core import __version__, check_artifact, compile_to_kvr, run_sim
from kovarine._engine import check_model, compile_model
from kovarine.errors import (
    ApproximationWarning,
    KovarineWarning,
    NeverFiresWarning,
    NotSimulatedWarning,
    RetimingWarning,
    UnrecordedSettingWarning,
    UnsupportedModelError,
    VerificationError,
)

if TYPE_CHECKING:
    from kovarine import nir, nn
    from kovarine.compile import Artifact, CallableModule
    from kovarine.events import Events
    from kovarine.model import Model, Result, load
    from kovarine.session import Session, SessionResult

    compile: CallableModule

# Not "compile": `from kovarine import *` must leave the builtin of that name alone.
__all__ = [
    "ApproximationWarning",
    "Artifact",
    "Events",
    "KovarineWarning",
    "Model",
    "NeverFiresWarning",
    "NotSimulatedWarning",
    "Result",
    "RetimingWarning",
    "Session",
    "SessionResult",
    "UnrecordedSettingWarning",
    "UnsupportedModelError",
    "VerificationError",
    "__version__",
    "check_artifact",
    "check_model",
    "compile_model",
    "compile_to_kvr",
    "load",
    "nir",
    "nn",
    "run_sim",
]

# Imported on first use: they need numpy, and nn and nir need torch and nir.
_LAZY_MODULES = ("compile", "nir", "nn")
_LAZY_NAMES = {"Artifact": "kovarine.compile",
               "load": "kovarine.model", "Model": "kovarine.model", "Result": "kovarine.model",
               "Events": "kovarine.events", "Session": "kovarine.session",
               "SessionResult": "kovarine.session"}


def __getattr__(name: str) -> object:
    if name in _LAZY_MODULES:
        return importlib.import_module(f"kovarine.{name}")
    if name in _LAZY_NAMES:
        return getattr(importlib.import_module(_LAZY_NAMES[name]), name)
    raise AttributeError(f"module 'kovarine' has no attribute {name!r}")
