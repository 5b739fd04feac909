"""The `kovarine` command line (also `python -m kovarine`).

    kovarine compile IR.json -o MODEL.kvr [--target sim]
    kovarine import-nir GRAPH.nir --dt DT -o MODEL.kvr [--discretisation euler|exact] [--target sim]
    kovarine import-nir GRAPH.nir --framework NAME [--dt DT] -o MODEL.kvr [--target sim]
    kovarine check MODEL.kvr
    kovarine run MODEL.kvr INPUT.npy [--threads N] [--seed S] [-o SPIKES.npy] [--chunk-size N]
                 [--time-major] [--record POS[:v_mem|:i_syn]]... [--plot FILE.png]
    kovarine explain [CODE]
    kovarine demo [-o DIR] [--steps N] [--seed S] [--threads N]

Options renamed since (`--out`, `--chunk`) still work, with a warning naming the new spelling.

Exit status: 0 on success; 1 when the core reports a fault, whose four-line diagnostic is
printed to stderr exactly as the core renders it, when import-nir refuses a graph (its reason
and fix go to stderr), when the core fails internally or the system refuses an operation (a
full disk for a temporary file; an "error: ..." line, never a traceback); 2 for a usage error
(bad options, an input file that cannot be read or has the wrong shape, an output file that
cannot be written or would replace an input, an unknown diagnostic code). Warnings (a model
that will not run as written, a retiming advisory) go to stderr as "warning: ..." lines.

Every output file is written whole or not at all: a write that fails leaves the file that was
there before unchanged.
"""

from __future__ import annotations

import argparse
import importlib.resources
import math
import os
import re
import sys
import tokenize
import warnings
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager, nullcontext
from pathlib import Path
from typing import TYPE_CHECKING, Any

from kovarine import _core, _engine, _passed_over
from kovarine._batch import add_counts, spans
from kovarine._files import check_writable, replacing, write_text
from kovarine._framework_names import FRAMEWORKS
from kovarine._renamed import check_renamed_options, renamed_option

if TYPE_CHECKING:
    from importlib.resources.abc import Traversable
    from typing import BinaryIO

    import numpy as np
    import numpy.typing as npt

    from kovarine.model import Model, RecordKey, Result

#: Samples per simulation call when `run` splits a batch.
DEFAULT_CHUNK_SIZE = 512

_EPILOG = (
    "exit status: 0 success; 1 the core reported a fault or the model was refused (the "
    "diagnostic goes to stderr); 2 usage error"
)


class CoreFault(Exception):
    """A diagnostic from the core, or a refused model, to be printed as it is with exit
    status 1."""


def integer_in(minimum: int, maximum: int) -> Callable[[str], int]:
    """An argparse type: a decimal integer from `minimum` to `maximum`."""

    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
        if not minimum <= value <= maximum:
            raise argparse.ArgumentTypeError(f"{value} is outside {minimum}..{maximum}")
        return value

    return parse


def positive_time(text: str) -> float:
    """An argparse type: a finite number above 0."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"{text} is not a positive time")
    return value


def record_key(text: str) -> RecordKey:
    """An argparse type: a layer position, or a position and ":v_mem" or ":i_syn"."""
    position, colon, what = text.partition(":")
    if colon and what not in ("v_mem", "i_syn"):
        raise argparse.ArgumentTypeError(f"{text!r} is neither POS, POS:v_mem nor POS:i_syn")
    try:
        index = int(position, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a layer position: {position!r}") from None
    return (index, "v_mem" if what == "v_mem" else "i_syn") if colon else index


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kovarine",
        description="Compile spiking networks to .kvr artifacts, check and simulate them.",
        epilog=_EPILOG,
    )
    parser.add_argument("--version", action="version", version=f"kovarine {_core.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compile_ = commands.add_parser(
        "compile", help="compile a Graph IR document into an artifact", epilog=_EPILOG,
        description="Compile a Graph IR document (JSON) into a sealed .kvr artifact. The "
        "retiming advisory, when the IR is authored at a step other than 1.0 ms, goes to stderr.",
    )
    compile_.add_argument("ir", metavar="IR.json", type=Path, help="Graph IR document")
    compile_.add_argument("-o", "--output", metavar="MODEL.kvr", type=Path, required=True,
                          help="where to write the artifact")
    compile_.add_argument("--target", default="sim", help="compile target (default: sim)")

    import_nir = commands.add_parser(
        "import-nir", help="compile a NIR graph into an artifact", epilog=_EPILOG,
        description="Compile a NIR graph (.nir) into a sealed .kvr artifact. One step of --dt, in "
        "the graph's own time unit, becomes one 1 ms step of the simulator. --framework says "
        "which framework's exporter wrote the graph, whose neurons are then read as that "
        "framework computes them (at its own step unless --dt is given). A graph the "
        "simulator cannot compute as written is refused with its reason on stderr (status 1); "
        "warnings (a convolution that is stored but not simulated) go to stderr.",
    )
    import_nir.add_argument("graph", metavar="GRAPH.nir", type=Path, help="NIR graph")
    import_nir.add_argument("--dt", type=positive_time,
                            help="the graph's time step, in its own time unit (required with "
                            "--framework nir)")
    import_nir.add_argument("-o", "--output", metavar="MODEL.kvr", type=Path, required=True,
                            help="where to write the artifact")
    import_nir.add_argument("--discretisation", choices=("euler", "exact"),
                            help="decays 1 - dt/tau (euler, default) or e^(-dt/tau) (exact); "
                            "--framework nir only")
    import_nir.add_argument("--framework", choices=FRAMEWORKS, default="nir",
                            help="who wrote the graph: nir (NIR's own equations, default), "
                            "norse, sinabs, spikingjelly, rockpool or snntorch")
    import_nir.add_argument("--target", default="sim", help="compile target (default: sim)")

    check = commands.add_parser(
        "check", help="verify an artifact", epilog=_EPILOG,
        description="Verify an artifact: format version, CRC-32 and every layer resolved.",
    )
    check.add_argument("model", metavar="MODEL.kvr", help="artifact to check")

    explain = commands.add_parser(
        "explain", help="print the page of a diagnostic code", epilog=_EPILOG,
        description="Print the documentation page of a diagnostic code (the E#### that starts "
        "a diagnostic, whose Docs line names the same page online), offline: the pages are "
        "installed with the package. Without CODE, list the codes.",
    )
    explain.add_argument("code", metavar="CODE", nargs="?",
                         help="a diagnostic code, e.g. E0007 (or 7)")

    run = commands.add_parser(
        "run", help="simulate a batch of spike trains", epilog=_EPILOG,
        description="Simulate INPUT.npy, an array of shape [batch, steps, features], and print "
        "the transcript, with a progress bar while it runs when stderr is a terminal. The model "
        "is loaded once; batches larger than --chunk-size samples are simulated chunk by chunk. "
        "The "
        "transcript printed is the one a single run over the whole batch gives: its model, "
        "input, prediction and output spike rate lines describe the batch's first sample, its "
        "synaptic ops and modeled energy are exact totals over the whole batch, and its wall "
        "time is the sum of the chunks' simulation times.",
    )
    run.add_argument("model", metavar="MODEL.kvr", help="artifact to simulate")
    run.add_argument("input", metavar="INPUT.npy", type=Path,
                     help="input spikes, numeric array of shape [batch, steps, features] "
                     "([steps, batch, features] with --time-major); float32, float64, bool and "
                     "uint8 are read as they are, other numbers through float64 as run_sim "
                     "reads them")
    run.add_argument("--threads", type=integer_in(0, 2**64 - 1), default=0, metavar="N",
                     help="simulation threads (default 0: one per logical CPU)")
    run.add_argument("--seed", type=integer_in(0, 2**64 - 1), default=0, metavar="S",
                     help="seed of the input encoding, printed in the transcript (default 0)")
    run.add_argument("-o", "--output", type=Path, metavar="SPIKES.npy",
                     help="save the output, float32 [batch, steps, outputs]: spikes as 0.0 and "
                     "1.0, or a dense output layer's sums")
    run.add_argument("--chunk-size", type=integer_in(1, 2**63 - 1), default=DEFAULT_CHUNK_SIZE,
                     metavar="N",
                     help=f"samples per simulation call (default {DEFAULT_CHUNK_SIZE})")
    renamed_option(run, "--out", "--output")
    renamed_option(run, "--chunk", "--chunk-size")
    run.add_argument("--time-major", action="store_true",
                     help="INPUT.npy is [steps, batch, features]; what is saved stays "
                     "[batch, steps, ...]")
    run.add_argument("--record", type=record_key, action="append", default=[],
                     metavar="POS[:v_mem|:i_syn]",
                     help="also save layer POS's output at every step (POS:v_mem: a neuron "
                     "layer's membrane potential after its reset; POS:i_syn: its synaptic "
                     "current) beside --output, as SPIKES.layerPOS.npy "
                     "(SPIKES.layerPOS.v_mem.npy), [batch, steps, width]: uint8 for spikes, "
                     "float32 otherwise. Positions count layers from 0 (negative ones from the "
                     "end: --record=-1); repeatable; needs --output or --plot")
    run.add_argument("--plot", type=Path, metavar="FILE.png",
                     help="draw the first sample (the one the transcript describes): its input, "
                     "the layers given with --record and its output, over time, with its "
                     "prediction (needs matplotlib; the format follows the file's suffix)")

    commands.add_parser(
        "demo", help="train a digit classifier and run it as a spiking network", add_help=False,
        description="Run the demo; `kovarine demo --help` lists its options.",
    )
    for subparser in commands.choices.values():
        subparser.set_defaults(command_parser=subparser)
    return parser


@contextmanager
def _warnings_to_stderr() -> Iterator[None]:
    """Warnings raised meanwhile, printed to stderr as "warning: ..." lines once it ends."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            yield
        finally:
            for warning in caught:
                print(f"warning: {warning.message}", file=sys.stderr)


def _is_internal_fault(error: BaseException) -> bool:
    """Whether `error` is an extension module's InternalError, a BaseException that the modules
    do not expose: a broken invariant of the core, not a fault of the input."""
    kind = type(error)
    return (kind.__qualname__ == "InternalError"
            and kind.__module__ in ("kovarine._core", "kovarine._engine"))


def _core_call[T](call: Callable[[], T]) -> T:
    try:
        return call()
    except (ValueError, MemoryError) as error:  # a diagnostic, or a run refused for its memory
        raise CoreFault(str(error)) from error


def _format_note(output: Path, format_version: str) -> None:
    """Say, once, that a model was written in kovarine's own format."""
    if format_version != "m2-draft":
        print(f"note: {output} is a {format_version} model (kovarine's own format, for "
              "layers run_sim cannot express): run it with `kovarine run` or kovarine.load",
              file=sys.stderr)


def _compile(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    try:
        ir_json = args.ir.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        parser.error(f"cannot read {args.ir}: {error}")
    artifact, advisory, format_version = _core_call(
        lambda: _engine.compile_model(ir_json, args.target))
    if advisory is not None:
        print(advisory, file=sys.stderr)
    _format_note(args.output, format_version)
    try:
        write_text(args.output, artifact)
    except OSError as error:
        parser.error(f"cannot write {args.output}: {error}")
    passed_over = _core_call(lambda: _engine.passed_over(str(args.output)))
    with _warnings_to_stderr():
        _passed_over.warn_for_layers(passed_over, str(args.output))


def _import_nir(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    try:
        from kovarine import compile as kvr_compile, nir as kovarine_nir
    except ImportError as error:
        parser.error(str(error))
    from kovarine.errors import UnsupportedModelError

    if args.framework == "nir" and args.dt is None:
        parser.error("--dt is required: a NIR graph carries no time step (or give --framework, "
                     "the framework that wrote it)")
    if args.framework != "nir" and args.discretisation is not None:
        parser.error("--discretisation is for --framework nir: a framework's graph is stepped "
                     "as that framework steps it")
    if args.framework == "sinabs" and args.dt not in (None, 1.0):
        parser.error("Sinabs counts time constants in steps: leave --dt out")
    try:
        graph = kovarine_nir.read(args.graph)
    except (OSError, ValueError) as error:
        parser.error(f"cannot read {args.graph}: {error}")
    with _warnings_to_stderr():
        try:
            artifact = _core_call(lambda: kvr_compile(
                graph, dt=args.dt, discretisation=args.discretisation, target=args.target,
                framework=args.framework))
        except UnsupportedModelError as error:
            raise CoreFault(str(error)) from error
    _format_note(args.output, artifact.format_version)
    try:
        artifact.save(args.output)
    except OSError as error:
        parser.error(f"cannot write {args.output}: {error}")


def _check(args: argparse.Namespace) -> None:
    passed_over = _core_call(lambda: _engine.passed_over(args.model))
    with _warnings_to_stderr():
        _passed_over.warn_for_layers(passed_over, args.model)
    print(f"{args.model}: ok")


_CODE = re.compile(r"E?0*(\d{1,4})", re.IGNORECASE)


def _pages() -> dict[str, Traversable]:
    """The diagnostics' pages installed with the package, by code."""
    folder = importlib.resources.files("kovarine") / "_docs" / "errors"
    if not folder.is_dir():
        return {}
    return {page.name.removesuffix(".md"): page for page in folder.iterdir()
            if re.fullmatch(r"E\d{4}\.md", page.name)}


def _explain(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    pages = _pages()
    if not pages:
        parser.error("the diagnostics' pages are not installed with this kovarine")
    if args.code is None:
        for code in sorted(pages):
            title = pages[code].read_text(encoding="utf-8").partition("\n")[0]
            print(f"{code}  {title.removeprefix(f'# {code}: ')}")
        return
    match = _CODE.fullmatch(args.code.strip())
    code = f"E{int(match[1]):04d}" if match else args.code
    if code not in pages:
        parser.error(f"no diagnostic has the code {args.code!r} (`kovarine explain` lists them)")
    sys.stdout.write(pages[code].read_text(encoding="utf-8"))


def _read_npy(file: BinaryIO, path: Path,
              parser: argparse.ArgumentParser) -> npt.NDArray[Any]:
    """The array of a .npy file, its header checked first: a numeric array of three dimensions
    whose values the file holds (a header can declare any size; nothing is allocated for it
    before the file is seen to hold that much)."""
    from numpy.lib import format as npy

    version = npy.read_magic(file)
    if version not in ((1, 0), (2, 0), (3, 0)):
        raise ValueError(f"its format version {version[0]}.{version[1]} is not one numpy writes")
    # A 3.0 header differs from a 2.0 one only in the encoding of structured dtypes' field
    # names, which no numeric array has.
    read_header = npy.read_array_header_1_0 if version == (1, 0) else npy.read_array_header_2_0
    try:
        shape, _, dtype = read_header(file)
    except tokenize.TokenError:
        # numpy retries a header it cannot parse through the tokenizer (for Python 2's long
        # integers), which lets this out of a header cut short.
        raise ValueError("its header is cut short: it is no dict of the array's shape and "
                         "dtype") from None
    if dtype.kind not in "biuf" or len(shape) != 3:
        parser.error(f"{path} must hold a numeric array [batch, steps, features], "
                     f"not {dtype} of shape {shape}")
    if any(n < 0 for n in shape):
        raise ValueError(f"its header declares the shape {shape}")
    declared = math.prod(shape) * dtype.itemsize
    held = os.fstat(file.fileno()).st_size - file.tell()
    if declared > held:
        raise ValueError(f"its header declares {dtype} values of shape {shape}, {declared} bytes, "
                         f"and the file holds {held} bytes of values")
    file.seek(0)
    array: npt.NDArray[Any] = npy.read_array(file, allow_pickle=False)
    return array


def _load_input(path: Path, parser: argparse.ArgumentParser) -> npt.NDArray[Any]:
    try:
        with open(path, "rb") as file:
            return _read_npy(file, path, parser)
    except (OSError, ValueError, MemoryError) as error:
        parser.error(f"cannot read {path}: {error}")


def _recorded(keys: Sequence[RecordKey], model: Model,
              parser: argparse.ArgumentParser) -> list[RecordKey]:
    """`keys` checked against the model, with positions from 0 and without repeats."""
    checked: dict[RecordKey, None] = {}
    for key in keys:
        try:
            outputs, states = model._positions([key])
        except (IndexError, ValueError) as error:
            spelled = key if isinstance(key, int) else f"{key[0]}:{key[1]}"
            parser.error(f"--record {spelled}: {error}")
        checked.update(dict.fromkeys([*outputs.values(), *states.values()]))
    return list(checked)


def _record_path(out: Path, key: RecordKey) -> Path:
    """Where a recorded array goes: --output's file name with .layerPOS (.layerPOS.v_mem) before
    its .npy, which np.save adds when --output lacks it."""
    stem = out.with_suffix("") if out.suffix == ".npy" else out
    tag = f"layer{key}" if isinstance(key, int) else f"layer{key[0]}.{key[1]}"
    return stem.with_name(f"{stem.name}.{tag}.npy")


def _progress(total: int) -> Any:
    """A tqdm bar over samples on stderr when it is a terminal; else a no-op."""
    if not sys.stderr.isatty():
        return nullcontext(None)
    try:
        from tqdm import tqdm
    except ImportError:
        return nullcontext(None)
    return tqdm(total=total, unit="sample", file=sys.stderr, desc="simulating", leave=False)


def _advance(bar: Any, start: int) -> Callable[[int, int], None] | None:
    """A simulate progress callback that moves `bar` to the samples done, counting the chunk's
    own from `start`."""
    if bar is None:
        return None
    return lambda done, _total: bar.update(start + done - bar.n)


def _npy_path(out: Path) -> Path:
    """Where --output's array goes: np.save's name for it (.npy added when it lacks it)."""
    return out if out.name.endswith(".npy") else out.with_name(out.name + ".npy")


def _outputs(args: argparse.Namespace, record: Sequence[RecordKey]) -> list[Path]:
    """Every file the run writes."""
    paths = []
    if args.output is not None:
        paths = [_npy_path(args.output), *(_record_path(args.output, key) for key in record)]
    return paths + ([args.plot] if args.plot is not None else [])


def _same_file(first: str | os.PathLike[str], second: str | os.PathLike[str]) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:  # one of them does not exist
        return False


def _check_outputs(outputs: Sequence[Path], inputs: Sequence[str | os.PathLike[str]],
                   parser: argparse.ArgumentParser) -> None:
    """Refuse, before the run, outputs that would replace an input and outputs that cannot be
    written."""
    for path in outputs:
        for source in inputs:
            if _same_file(path, source):
                parser.error(f"{path} is the input {source}: writing it would replace it; name "
                             "another output file")
        try:
            check_writable(path)
        except OSError as error:
            parser.error(f"cannot write {path}: {error}")


def _save(path: Path, array: npt.NDArray[Any], parser: argparse.ArgumentParser) -> None:
    import numpy as np

    try:
        with replacing(path) as file:
            np.save(file, array)
    except OSError as error:
        parser.error(f"cannot write {path}: {error}")


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    import numpy as np

    from kovarine.model import load

    if args.record and args.output is None and args.plot is None:
        parser.error("--record needs --output or --plot: the recorded arrays are saved beside "
                     "the output or drawn")
    if args.plot is not None:
        try:
            from matplotlib.figure import Figure
        except ImportError:
            parser.error("--plot needs matplotlib: pip install matplotlib")
        formats = Figure().canvas.get_supported_filetypes()
        if args.plot.suffix.lstrip(".").lower() not in formats:
            parser.error(f"--plot {args.plot}: name a file ending in one of "
                         f"{', '.join('.' + kind for kind in sorted(formats))}")
    batch = _load_input(args.input, parser)
    with _warnings_to_stderr():
        model = _core_call(lambda: load(args.model))
    record = _recorded(args.record, model, parser)
    _check_outputs(_outputs(args, record), (args.model, args.input), parser)
    samples = batch.shape[1] if args.time_major else batch.shape[0]
    pieces = spans(samples, args.chunk_size)
    outputs: list[npt.NDArray[np.float32]] = []
    recorded: dict[RecordKey, list[npt.NDArray[Any]]] = {key: [] for key in record}
    stats: list[dict[str, float]] = []
    transcript = ""
    first: Result | None = None
    with _progress(samples) as bar:
        for start, stop in pieces:
            piece = batch[:, start:stop] if args.time_major else batch[start:stop]
            result = _core_call(lambda: model.simulate(
                piece, threads=args.threads, seed=args.seed, time_major=args.time_major,
                record=record, progress=_advance(bar, start)))
            if first is None:
                first, transcript = result, result.transcript
            stats.append(result.stats)
            if args.output is not None:
                outputs.append(result.spikes.astype(np.float32))
                for key, arrays in recorded.items():
                    arrays.append(result.record[key])
    totals = add_counts(stats, wall_secs=sum(s["wall_secs"] for s in stats))
    sys.stdout.write(_engine.with_batch_totals(transcript, totals["synaptic_ops"],
                                               totals["wall_secs"]))
    print(f"{samples} samples in {len(pieces)} chunk(s): {totals['total_spikes']} spikes, "
          f"{totals['synaptic_ops']} synaptic ops")
    if args.output is not None:
        _save(_npy_path(args.output), np.concatenate(outputs), parser)
        for key, arrays in recorded.items():
            _save(_record_path(args.output, key), np.concatenate(arrays), parser)
    if args.plot is not None and first is not None and samples > 0:
        try:
            with replacing(args.plot) as file:
                first.plot(0).savefig(file, format=args.plot.suffix.lstrip(".").lower(), dpi=110)
        except (OSError, ValueError) as error:
            parser.error(f"cannot write {args.plot}: {error}")


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status (usage errors exit through argparse)."""
    parser = build_parser()
    with _warnings_to_stderr():
        args, extra = parser.parse_known_args(argv)
    if args.command == "demo":
        from kovarine import demo

        return demo.main(extra, prog="kovarine demo")
    command_parser: argparse.ArgumentParser = args.command_parser
    if extra:
        command_parser.error(f"unrecognized arguments: {' '.join(extra)}")
    check_renamed_options(command_parser, args)
    try:
        if args.command == "compile":
            _compile(args, command_parser)
        elif args.command == "import-nir":
            _import_nir(args, command_parser)
        elif args.command == "check":
            _check(args)
        elif args.command == "explain":
            _explain(args, command_parser)
        else:
            _run(args, command_parser)
    except CoreFault as fault:
        print(fault, file=sys.stderr)
        return 1
    except OSError as error:  # the system's refusal (a full disk for a temporary file)
        print(f"error: {error}", file=sys.stderr)
        return 1
    except BaseException as error:
        if not _is_internal_fault(error):
            raise
        print(f"error: {error or type(error).__name__} (an internal fault of kovarine's core: "
              "please report it with the command that caused it)", file=sys.stderr)
        return 1
    return 0
