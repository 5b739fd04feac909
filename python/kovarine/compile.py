"""`kvr.compile(model, ...)`: a trained model in, a sealed artifact out.

This module can itself be called: `kovarine.compile(model, ...)` is `kovarine.compile.compile`.
It accepts a torch.nn.Sequential of Linear, Conv2d, MaxPool2d, AvgPool2d, Flatten,
`kovarine.nn.LIF` and `kovarine.nn.DelayedLinear`, snnTorch Leaky, Synaptic, RLeaky and
RSynaptic modules and Norse, Sinabs, SpikingJelly and Rockpool modules (nested Sequentials, the
frameworks' own among them, are flattened), a model class whose forward runs such layers as one
chain, and a NIR graph (an `nir.NIRGraph` or the path of a .nir file, with its time step `dt`).

`_build_ir_json` is the extraction pass: the model's Graph IR text, which the core's
`compile_to_kvr` turns into the artifact.
"""

from __future__ import annotations

import math
import operator
import os
import sys
import tempfile
import types
import warnings
from collections.abc import Callable
import dataclasses
import logging
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Literal

from kovarine import _engine
from kovarine import _graph_ir as ir
from kovarine._files import write_text
from kovarine._framework_names import Framework
from kovarine._caller import OUTSIDE
from kovarine._renamed import renamed_keywords
from kovarine.errors import (ApproximationWarning, DiagnosticError, RetimingWarning,
                             UnsupportedModelError, VerificationError)

__all__ = ["Artifact", "compile"]

_log = logging.getLogger("kovarine")

Discretisation = Literal["euler", "exact"]
Forward = Callable[[Any], Any]


@dataclass(frozen=True)
class Artifact:
    """A compiled model: the artifact text, the retiming advisory (None when the model was
    authored at the simulator's 1 ms step), the Graph IR it came from, the file it was written
    to (if any), for a verified compile the share of output spike entries on which the artifact
    agreed with the source model, and the format it was written in."""

    text: str
    advisory: str | None
    ir_json: str
    path: Path | None = None
    agreement: float | None = None
    #: "m2-draft" (run_sim's artifacts, for models its simulator expresses) or "kvr-model-1"
    #: (kovarine's own model format, read by kovarine.load and the command line).
    format_version: str = "m2-draft"

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Write the artifact text to `path`, whole or not at all (a file already there stays as
        it was when the write fails); returns the path."""
        target = Path(path)
        write_text(target, self.text)
        return target


def _is_nir(model: object) -> bool:
    if isinstance(model, (str, os.PathLike)):
        return True
    kind = type(model)
    return kind.__module__.split(".")[0] == "nir" and kind.__name__ == "NIRGraph"


InputShape = tuple[int, ...]


def _lower(model: object, *, dt_ms: float, approximate: bool, dt: float | None,
           discretisation: Discretisation | None, want_forward: bool,
           input_shape: InputShape | None = None,
           framework: Framework = "nir") -> tuple[str, Forward | None, list[str]]:
    """The Graph IR text of `model`, when asked its own forward pass over spike trains, and
    what `approximate=True` let through (an ApproximationWarning each)."""
    if isinstance(model, str) and model.lstrip().startswith(("{", "[")):
        raise UnsupportedModelError(
            "a JSON text", "kvr.compile takes a model or the path of a .nir file, and this looks "
            "like a Graph IR document",
            'compile a Graph IR text with kovarine.compile_to_kvr(text, "sim")')
    if _is_nir(model):
        from kovarine import nir as kovarine_nir

        if input_shape is not None:
            raise TypeError("input_shape= is for torch models: a NIR graph gives the shape of "
                            "its input in its Input node")
        if dt is None and framework == "nir":
            raise TypeError("a NIR graph carries no time step: pass dt= (in the graph's time "
                            "unit; one step of dt becomes one 1 ms step of the simulator), or "
                            "framework= to read it as the framework that wrote it")
        if want_forward and framework != "nir":
            raise ValueError(f"verify= compares the model with NIR's own equations, and a graph "
                             f"read with framework={framework!r} computes that framework's "
                             "update: compare the compiled model with the framework's own "
                             "forward pass instead")
        graph = kovarine_nir.read(model) if isinstance(model, (str, os.PathLike)) else model
        ir_json = kovarine_nir.from_nir(graph, dt=dt, discretisation=discretisation,
                                        framework=framework)
        forward = None
        if want_forward:
            assert dt is not None  # framework "nir" needs it

            def forward(spikes: Any) -> Any:
                return kovarine_nir.reference_forward(graph, spikes, dt=dt,
                                                      discretisation=discretisation or "euler")
        return ir_json, forward, []
    if framework != "nir":
        raise TypeError("framework= says which framework wrote a NIR graph: a torch model is "
                        "compiled as it computes")
    try:
        from kovarine import _torch_frontend as frontend
    except ImportError as error:
        raise UnsupportedModelError(
            f"a {type(model).__module__}.{type(model).__qualname__}",
            "kovarine compiles torch.nn.Sequential models and NIR graphs; torch is not installed",
            "pip install 'kovarine[torch]'") from error
    if not frontend.is_torch_module(model):
        raise UnsupportedModelError(
            f"a {type(model).__module__}.{type(model).__qualname__}",
            "kovarine compiles torch models (a Sequential or a model class) and NIR graphs",
            "pass a torch.nn.Sequential, a torch.nn.Module class of layers, an nir.NIRGraph or "
            "the path of a .nir file")
    lowered = frontend.lower(model, dt_ms=dt_ms, input_shape=input_shape,
                             approximate=approximate)
    frontend.warn_about(lowered)
    return (ir.document(lowered.layers, dt_ms),
            frontend.forward(model, lowered.traced) if want_forward else None,
            lowered.approximations)


def _time_steps(model: object, dt: float | None) -> tuple[float, float | None]:
    """`dt` as the step a torch model was trained at, in ms (the simulator's 1 ms by default),
    and as a NIR graph's step in its own time unit (None: not given)."""
    if _is_nir(model):
        return ir.TARGET_DT_MS, dt
    if dt is None:
        return ir.TARGET_DT_MS, None
    if not (isinstance(dt, (int, float)) and math.isfinite(dt) and dt > 0):
        raise ValueError(f"dt must be a positive number of milliseconds for a torch model, "
                         f"not {dt!r}")
    return dt, None


@renamed_keywords(dt_ms="dt")
def _build_ir_json(model: object, *, dt: float | None = None, approximate: bool = False,
                   discretisation: Discretisation | None = None,
                   input_shape: Any = None, framework: Framework = "nir") -> str:
    """The Graph IR text of `model` (see `compile` for the arguments)."""
    dt_ms, dt = _time_steps(model, dt)
    ir_json, _, notes = _lower(model, dt_ms=dt_ms, approximate=approximate, dt=dt,
                               discretisation=discretisation, want_forward=False,
                               input_shape=_input_shape(input_shape, None), framework=framework)
    for note in notes:
        warnings.warn(note, ApproximationWarning, skip_file_prefixes=OUTSIDE)
    return ir_json


def _agreement(source: Any, compiled: Any) -> float:
    """The share of output entries on which two [batch, steps, outputs] arrays agree: spikes
    exactly, other outputs (a dense last layer, a readout's potential) within 1e-5 of their
    value or of the outputs' largest magnitude: a potential summed over many binary32 steps
    keeps fewer bits than one rounding, and one that crosses 0 none relative to itself."""
    import numpy as np

    if source.shape != compiled.shape:
        raise ValueError(f"the source model's outputs have shape {source.shape}, the artifact's "
                         f"{compiled.shape}: they compute different things")
    if source.size == 0:
        return 1.0
    finite = np.abs(source[np.isfinite(source)])
    scale = float(finite.max()) if finite.size else 0.0
    same = np.isclose(source, compiled, rtol=1e-5, atol=1e-5 * scale, equal_nan=True)
    return float(np.mean(same))


def _load(artifact_text: str, ir_json: str, format_version: str) -> Any:
    """The compiled artifact loaded as the simulator loads it (a kovarine.Model), or a refusal
    of an artifact it would not load. In an "m2-draft" artifact the compiler lets a flatten
    layer end its width comparison and the loader does not, so a dense layer behind a
    convolution (which is stored, not simulated) must take the convolution's channel count as
    its input width."""
    from kovarine.model import Model

    with tempfile.TemporaryDirectory(prefix="kovarine-check-") as folder:
        path = Path(folder) / "model.kvr"
        path.write_text(artifact_text, encoding="utf-8")
        try:
            return Model(path)  # the front end has warned about what it passes over
        except DiagnosticError as fault:
            if format_version != "m2-draft" or '"conv2d"' not in ir_json:
                raise
            raise UnsupportedModelError(
                "the compiled model", "the simulator cannot load it: convolutions are stored but "
                "not simulated, so the layer after one receives the convolution's input unchanged "
                f"and its width does not fit ({fault.code}: {fault.title})",
                "give kvr.compile the shape of the model's input (input_shape= or verify=), so "
                "that its convolutions are simulated") from fault


def _samples(verify: Any) -> Any:
    """verify='s spike trains as a binary32 array [batch, steps, *input]."""
    import numpy as np

    batch = np.asarray(verify, dtype=np.float32)
    if batch.ndim not in (3, 5):
        raise ValueError(f"verify= takes spike trains of shape [batch, steps, features] or "
                         f"[batch, steps, channels, height, width], not {batch.shape}")
    return np.ascontiguousarray(batch)


def _input_shape(given: Any, samples: Any) -> InputShape | None:
    """A sample's shape at one step: `input_shape=` as given, else that of verify='s samples;
    both must agree."""
    from_samples = None if samples is None else tuple(int(n) for n in samples.shape[2:])
    if given is None:
        return from_samples
    try:
        shape = tuple(operator.index(n) for n in given)
    except TypeError:
        shape = ()
    if len(shape) not in (1, 3) or min(shape) < 1:
        raise ValueError(f"input_shape is (features,) or (channels, height, width), counts of "
                         f"at least 1, not {given!r}")
    if from_samples is not None and from_samples != shape:
        raise ValueError(f"input_shape is {shape}, and verify='s spike trains give each step "
                         f"the shape {from_samples}")
    return shape


def _verify(compiled: Any, forward: Forward, batch: Any, threads: int) -> float:
    """The agreement of the source model's `forward` and the loaded artifact on `batch`
    [batch, steps, *input]; the simulator takes each step's values flat, channel-major."""
    import numpy as np

    source = np.asarray(forward(batch), dtype=np.float32)
    flat = batch.reshape(batch.shape[0], batch.shape[1], -1)
    outputs = compiled.simulate(flat, threads=threads).spikes.astype(np.float32)
    if source.ndim > 3:
        source = source.reshape(source.shape[0], source.shape[1], -1)
    return _agreement(source, outputs)


@renamed_keywords(dt_ms="dt")
def compile(model: object, *, dt: float | None = None, target: str = "sim",
            path: str | os.PathLike[str] | None = None, approximate: bool = False,
            verify: Any = None, tolerance: float | None = None,
            discretisation: Discretisation | None = None, threads: int = 0,
            input_shape: Any = None, framework: Framework = "nir") -> Artifact:
    """Compile `model` into a sealed artifact.

    model: a torch.nn.Sequential, a model class (an nn.Module whose forward runs its layers as
        one chain), an nir.NIRGraph or the path of a .nir file.
    dt: the model's time step, in the model's own time unit. For a torch model, milliseconds
        (the unit of kovarine.nn.LIF's time constants): the step at which its decays
        (snnTorch's beta and alpha) were trained, 1.0 by default; the simulator steps at 1 ms
        and any other step is retimed, with a RetimingWarning carrying the compiler's advisory
        (the retimed model no longer computes the model's own steps). For a NIR graph, the
        step in the graph's time unit that becomes one 1 ms simulator step (required with
        framework="nir"; see kovarine.nir.from_nir).
    target: the compile target ("sim").
    path: where to write the artifact text, if anywhere.
    approximate: compile modules without an exact equivalent to the nearest one, with an
        ApproximationWarning (carrying verify='s measured agreement), instead of refusing them:
        a torch model whose parameters are not float32 (bfloat16, float16, float64), which
        torch computes in that precision, compiled as it would compute in float32 (every
        module that compiles is exact otherwise).
    verify: spike trains [batch, steps, features] (or [batch, steps, channels, height, width]
        for a model whose input is a feature map): run the source model, called as its user
        calls it, and the artifact on them side by side and record the share of agreeing output
        entries as `agreement`. Their shape gives the model's input shape.
    tolerance: with verify, the smallest agreement accepted (a share from 0 to 1); below it a
        VerificationError is raised and nothing is written.
    discretisation, framework: for NIR graphs, how decays are derived ("euler" unless given),
        and which framework wrote the graph ("nir": NIR's own equations; see
        kovarine.nir.from_nir).
    threads: simulation threads for verify (0: one per CPU).
    input_shape: a torch model's input at one step, (channels, height, width) or (features,),
        when verify= does not give it: a model with convolutions or pooling needs it to be
        simulated (a model of Linear, Conv2d, Flatten and kovarine.nn.LIF modules compiled
        without it stores its convolutions in a run_sim artifact, which passes them over, with
        a NotSimulatedWarning).

    Refusals raise kovarine.errors.UnsupportedModelError (a ValueError); the core's faults raise
    kovarine.errors.DiagnosticError (a ValueError) with its four-line diagnostic.
    """
    dt_ms, dt = _time_steps(model, dt)
    if tolerance is not None and verify is None:
        raise ValueError("tolerance= goes with verify=: pass the spike trains to verify on")
    if tolerance is not None and not 0.0 <= tolerance <= 1.0:
        raise ValueError(f"tolerance is a share from 0 to 1, not {tolerance!r}")
    samples = None if verify is None else _samples(verify)
    ir_json, forward, notes = _lower(
        model, dt_ms=dt_ms, approximate=approximate, dt=dt, discretisation=discretisation,
        want_forward=verify is not None, framework=framework,
        input_shape=_input_shape(input_shape, None if _is_nir(model) else samples))
    text, advisory, format_version = _engine.compile_model(ir_json, target)
    if format_version != "m2-draft":
        _log.info("compiled into kovarine's own model format %r: the model has layers run_sim's "
                  "simulator cannot express (run it with kovarine.load or the command line)",
                  format_version)
    compiled = _load(text, ir_json, format_version)
    if advisory is not None:
        warnings.warn(advisory, RetimingWarning, skip_file_prefixes=OUTSIDE)
    agreement = None
    if forward is not None:
        agreement = _verify(compiled, forward, samples, threads)
    for note in notes:
        measured = ("pass verify= to measure how close it stays" if agreement is None else
                    f"verify= measured {agreement:.4%} of the output entries equal")
        warnings.warn(f"{note}: {measured}", ApproximationWarning, skip_file_prefixes=OUTSIDE)
    if agreement is not None and tolerance is not None and agreement < tolerance:
        raise VerificationError(agreement, tolerance)
    artifact = Artifact(text, advisory, ir_json, None, agreement, format_version)
    return artifact if path is None else dataclasses.replace(artifact, path=artifact.save(path))


class CallableModule(types.ModuleType):
    """The type of this module: calling it calls `compile`. Type checkers read the module's
    public attributes from here."""

    __call__ = staticmethod(compile)
    compile = staticmethod(compile)
    _build_ir_json = staticmethod(_build_ir_json)
    Artifact = Artifact


sys.modules[__name__].__class__ = CallableModule
