"""The kovarine demo: a digit classifier trained as a spiking network in torch, compiled, and run
on the simulator side by side with the torch model.

1. Split scikit-learn's bundled 8×8 digits (seeded) into training and test sets, and encode
   digits as Poisson spike trains: at each 1 ms step, pixel k spikes with probability equal to
   its intensity (0 to 16, divided by 16).
2. Train a spiking network in torch: 64 pixels → Linear → 64 `kovarine.nn.LIF` neurons →
   Linear → 10 LIF neurons (one per class), no biases, tau_mem 10 ms, threshold 1.0, reset by
   subtraction. `nn.LIF` computes the simulator's LIF update bit for bit and gives its spikes a
   surrogate gradient, so the network trains by backpropagation through time: cross-entropy on
   the output spike counts of fresh 25-step spike trains, Adam, 10 epochs of batches of 32.
3. Compile the model with `kovarine.compile` into digits.kvr (it is authored at the simulator's
   1 ms step, so nothing is retimed), save its Graph IR, and check the artifact.
4. Encode every test digit as a spike train of --steps steps, load the artifact with
   `kovarine.load`, simulate the test set, recording the hidden LIF layer, and print the
   transcript; run the torch model on the same spike trains and compare the two: accuracy (the
   class whose output neuron spikes most), predictions, output spikes.
5. Save a spike raster of one test digit (its input, and the simulator's hidden and output
   spikes) as a PNG.

The output folder (default build/demo) receives digits.ir.json, digits.kvr, test-spikes.npy
and raster.png, ready for the command line (`kovarine run ...`). Needs numpy, torch,
scikit-learn and matplotlib; nothing is downloaded.
"""

from __future__ import annotations

import argparse
import contextlib
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt
import torch

import kovarine
from kovarine._renamed import check_renamed_options, renamed_option
from kovarine.cli import _warnings_to_stderr, integer_in
from kovarine.nn import LIF

Floats = npt.NDArray[np.float64]
Labels = npt.NDArray[np.int64]
Spikes = npt.NDArray[np.float32]
#: Spikes as the simulator gives them (uint8) or as torch does (float32).
AnySpikes = npt.NDArray[np.uint8] | npt.NDArray[np.float32]

SEED = 2026
HIDDEN = 64
CLASSES = 10
STEPS = 100
TEST_SAMPLES = 450
TAU_MEM_MS = 10.0
THRESHOLD = 1.0
TRAIN_STEPS = 25
EPOCHS = 10
BATCH = 32
LEARNING_RATE = 3e-3


@dataclass(frozen=True)
class DemoResult:
    torch_accuracy: float
    sim_accuracy: float
    agreement: float
    spike_agreement: float
    test_samples: int
    transcript: str
    advisory: str | None
    raster: Path
    artifact: Path
    inputs: Path


def load_digits(rng: np.random.Generator) -> tuple[Floats, Labels, Floats, Labels]:
    """The 1797 bundled digits as intensities in [0, 1], split into training and test sets."""
    from sklearn.datasets import load_digits as sklearn_digits

    digits = sklearn_digits()
    x = np.asarray(digits.data, dtype=np.float64) / 16.0
    y = np.asarray(digits.target, dtype=np.int64)
    order = rng.permutation(len(x))
    test, train = order[:TEST_SAMPLES], order[TEST_SAMPLES:]
    return x[train], y[train], x[test], y[test]


def poisson_spikes(x: Floats, steps: int, rng: np.random.Generator) -> npt.NDArray[np.uint8]:
    """[sample, step, pixel] spikes: each step, a pixel spikes with probability = intensity."""
    return (rng.random((len(x), steps, x.shape[1])) < x[:, None, :]).astype(np.uint8)


def spiking_network() -> torch.nn.Sequential:
    return torch.nn.Sequential(
        torch.nn.Linear(64, HIDDEN, bias=False), LIF(TAU_MEM_MS, threshold=THRESHOLD),
        torch.nn.Linear(HIDDEN, CLASSES, bias=False), LIF(TAU_MEM_MS, threshold=THRESHOLD))


@contextlib.contextmanager
def one_torch_thread() -> Iterator[None]:
    """Torch on one thread, restored afterwards: the figures then do not depend on the number of
    cores."""
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(threads)


@one_torch_thread()
def train(model: torch.nn.Sequential, x: Floats, y: Labels, rng: np.random.Generator) -> None:
    """Surrogate-gradient training of `model` in place: cross-entropy on output spike counts."""
    optimiser = torch.optim.Adam(model.parameters(), lr=LEARNING_RATE)
    for _ in range(EPOCHS):
        order = rng.permutation(len(x))
        for start in range(0, len(x), BATCH):
            batch = order[start:start + BATCH]
            # A new draw of spikes every epoch: the network learns the digits, not one draw.
            spikes = torch.from_numpy(poisson_spikes(x[batch], TRAIN_STEPS, rng)).float()
            counts = model(spikes).sum(dim=1)
            loss = torch.nn.functional.cross_entropy(counts, torch.from_numpy(y[batch]))
            optimiser.zero_grad()
            torch.autograd.backward(loss)
            optimiser.step()


@one_torch_thread()
def torch_spikes(model: torch.nn.Sequential, batch: Spikes) -> Spikes:
    """The model's spikes [sample, step, neuron] over spike trains [sample, step, pixel]."""
    with torch.no_grad():
        return np.asarray(model(torch.from_numpy(batch)).numpy(), dtype=np.float32)


def spike_predictions(spikes: AnySpikes) -> Labels:
    """The class whose output neuron spiked most; ties go to the highest class, as in the
    transcript's prediction."""
    counts = spikes.sum(axis=1)
    return np.asarray(counts.shape[1] - 1 - np.argmax(counts[:, ::-1], axis=1), dtype=np.int64)


def save_raster(path: Path, image: Floats, layers: Sequence[AnySpikes],
                label: int, predicted: int) -> None:
    """Input, hidden and output spikes of one sample over time, beside the digit itself."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    names = ("input (64 pixels)", f"hidden LIF ({HIDDEN})", "output LIF (classes)")
    fig = Figure(figsize=(11, 7.5), layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(3, 2, width_ratios=(1, 5), height_ratios=(4, 4, 2.5))
    digit = fig.add_subplot(grid[0, 0])
    digit.imshow(image.reshape(8, 8), cmap="gray_r", vmin=0.0, vmax=1.0)
    digit.set_title(f"test digit: {label}")
    digit.set_xticks([])
    digit.set_yticks([])
    counts = layers[-1].sum(axis=0)
    summary = fig.add_subplot(grid[1:, 0])
    summary.barh(range(CLASSES), counts, color=["C3" if k == predicted else "C0"
                                                 for k in range(CLASSES)])
    summary.set_yticks(range(CLASSES))
    summary.set_xlabel("output spikes")
    summary.set_title(f"predicted: {predicted}")
    axes = None
    for row, (spikes, name) in enumerate(zip(layers, names)):
        axes = fig.add_subplot(grid[row, 1], sharex=axes)
        steps, neurons = np.nonzero(spikes > 0.5)
        axes.scatter(steps, neurons, s=(3, 4, 16)[row], marker="|",
                     color="C3" if row == 2 else "k", linewidths=1.0)
        axes.set_ylim(-0.5, spikes.shape[1] - 0.5)
        axes.set_ylabel(name)
        if row < 2:
            axes.tick_params(labelbottom=False)
        else:
            axes.set_yticks(range(CLASSES))
            axes.set_xlabel("time step (1 ms)")
    fig.suptitle(f"kovarine spiking digit classifier: one test sample over {len(layers[0])} steps")
    fig.savefig(path, dpi=110)


def shown(path: Path) -> Path:
    """`path` relative to the current folder when it lies inside it."""
    try:
        return path.resolve().relative_to(Path.cwd().resolve())
    except ValueError:
        return path


def run(out_dir: Path, steps: int = STEPS, seed: int = SEED, threads: int = 0) -> DemoResult:
    """The whole demo, printing as it goes; files go to `out_dir`."""
    split_rng, train_rng, encode_rng = np.random.default_rng(seed).spawn(3)
    out_dir.mkdir(parents=True, exist_ok=True)

    x_train, y_train, x_test, y_test = load_digits(split_rng)
    print(f"data:     {len(x_train) + len(x_test)} bundled 8x8 digits (scikit-learn), "
          f"{len(x_train)} to train, {len(x_test)} to test")
    torch.manual_seed(seed)
    model = spiking_network()
    started = time.perf_counter()
    train(model, x_train, y_train, train_rng)
    print(f"train:    Linear(64, {HIDDEN}) -> LIF -> Linear({HIDDEN}, {CLASSES}) -> LIF in torch "
          f"(kovarine.nn.LIF: tau_mem {TAU_MEM_MS:g} ms,\n          threshold {THRESHOLD}, reset "
          "subtract, no biases); surrogate gradient, cross-entropy on the output\n          "
          f"spike counts, Adam, {EPOCHS} epochs of {TRAIN_STEPS}-step Poisson spike trains "
          f"(seed {seed}): {time.perf_counter() - started:.1f} s")

    artifact_path = out_dir / "digits.kvr"
    artifact = kovarine.compile(model, path=artifact_path)
    ir_path = out_dir / "digits.ir.json"
    ir_path.write_text(artifact.ir_json, encoding="utf-8")
    print(f"compile:  kovarine.compile(model) -> {shown(artifact_path)}, "
          f"Graph IR -> {shown(ir_path)}")
    print(f"advisory: {artifact.advisory or "none (authored at the simulator's 1 ms step)"}")
    kovarine.check_artifact(str(artifact_path))
    print("check:    format m2-draft, CRC-32 verified, every layer resolved")

    inputs = poisson_spikes(x_test, steps, encode_rng)
    inputs_path = out_dir / "test-spikes.npy"
    np.save(inputs_path, inputs)
    print(f"encode:   {len(x_test)} test digits as Poisson spike trains, {steps} steps, "
          f"spike probability = pixel intensity (seed {seed}) -> {shown(inputs_path)}\n")

    # Layer 1 is the hidden LIF layer, recorded for the raster.
    simulated = kovarine.load(artifact_path).simulate(inputs, threads=threads, seed=seed,
                                                      record=[1])
    print(f"simulate: kovarine.load({shown(artifact_path)}).simulate(...) over the "
          f"{len(inputs)} test digits; the transcript's prediction and spike rate are those of "
          f"test digit 0 (label {y_test[0]}), its totals cover them all")
    print(simulated.transcript, end="")
    sim_outputs = simulated.spikes
    torch_outputs = torch_spikes(model, inputs.astype(np.float32))

    sim_predicted = spike_predictions(sim_outputs)
    torch_predicted = spike_predictions(torch_outputs)
    same_predictions = sim_predicted == torch_predicted
    same_spikes = sim_outputs == torch_outputs
    sim_accuracy = float(np.mean(sim_predicted == y_test))
    torch_accuracy = float(np.mean(torch_predicted == y_test))
    print(f"\naccuracy over the {len(y_test)} test digits ({steps} steps each):")
    print(f"  torch model (kovarine.nn.LIF):  {torch_accuracy:6.1%}")
    print(f"  simulator (Model.simulate):     {sim_accuracy:6.1%}")
    print(f"  same prediction:                {same_predictions.sum()} of {same_predictions.size} "
          "digits")
    print(f"  same output spikes:             {same_spikes.sum()} of {same_spikes.size} entries "
          "(digit × step × class)")

    raster_path = out_dir / "raster.png"
    save_raster(raster_path, x_test[0], [inputs[0], simulated.record[1][0], sim_outputs[0]],
                int(y_test[0]), int(sim_predicted[0]))
    print(f"\nraster:   {shown(raster_path)} (test digit 0: label {y_test[0]}, "
          f"predicted {sim_predicted[0]})")
    print(f"try:      python3 -m kovarine run {shown(artifact_path)} {shown(inputs_path)} "
          f"--seed {seed} --chunk-size 64")
    return DemoResult(torch_accuracy, sim_accuracy, float(np.mean(same_predictions)),
                      float(np.mean(same_spikes)), len(y_test), simulated.transcript,
                      artifact.advisory, raster_path, artifact_path, inputs_path)


def build_parser(prog: str | None = None,
                 default_out: Path | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Train a spiking digit classifier in torch and run it on the "
        "simulator.")
    parser.add_argument("-o", "--output", type=Path, default=default_out or Path("build/demo"),
                        metavar="DIR", help="folder for the artifact, inputs and raster PNG "
                        "(default: %(default)s)")
    parser.add_argument("--steps", type=integer_in(1, 100_000), default=STEPS, metavar="N",
                        help="simulation steps per digit (default: %(default)s)")
    parser.add_argument("--seed", type=integer_in(0, 2**64 - 1), default=SEED, metavar="S",
                        help="seed of the data split, the training and the spike encoding "
                        "(default: %(default)s)")
    parser.add_argument("--threads", type=integer_in(0, 2**64 - 1), default=0, metavar="N",
                        help="simulation threads, 0 = one per CPU (default: %(default)s)")
    renamed_option(parser, "--out", "--output")
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None,
         default_out: Path | None = None) -> int:
    parser = build_parser(prog, default_out)
    with _warnings_to_stderr():
        args = parser.parse_args(argv)
    check_renamed_options(parser, args)
    started = time.perf_counter()
    run(args.output, args.steps, args.seed, args.threads)
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0
