"""The kovarine demo: a digit classifier trained as an ordinary network, run as a spiking one.

1. Train a small non-spiking network (ANN) in numpy on scikit-learn's bundled 8×8 digits:
   64 pixels → 64 ReLU units → 10 classes, no biases, softmax cross-entropy, Adam.
2. Convert it to a spiking network (SNN): each ReLU becomes a leaky integrate-and-fire (LIF)
   layer with threshold 1.0 and reset by subtraction, and the weights are scaled with the
   activations seen on the training data (data-based normalisation: a layer's weights are
   divided by the 99.9th percentile of its ReLU outputs and multiplied by that of the layer
   before), so that a neuron's firing rate follows its ReLU activation, scaled into [0, 1].
3. Write the SNN's Graph IR (weights as little-endian float32 Base64), authored at a 0.5 ms
   step, and compile it with `compile_to_kvr`; the simulator steps at 1.0 ms, so the compiler
   re-derives the LIF decay factors and returns its retiming advisory. Check the artifact.
4. Encode every test digit as a seeded Poisson spike train (rate coding): at each step, pixel k
   spikes with probability equal to its intensity (0 to 16, divided by 16).
5. Simulate the test set with `run_sim`, print the transcript, and compare the accuracy of the
   SNN (the class whose output neuron spikes most) with the ANN's.
6. Save a spike raster of one test digit (input, hidden and output spikes) as a PNG.

The output folder (default build/demo) receives digits.ir.json, digits.kvr, test-spikes.npy
and raster.png, ready for the command line (`kovarine run ...`). Needs numpy, scikit-learn and
matplotlib; nothing is downloaded.
"""

from __future__ import annotations

import argparse
import base64
import json
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import kovarine
from kovarine.cli import integer_in

Floats = npt.NDArray[np.float64]
Labels = npt.NDArray[np.int64]

SEED = 2026
HIDDEN = 64
CLASSES = 10
EPOCHS = 40
STEPS = 100
TEST_SAMPLES = 450
AUTHORED_DT_MS = 0.5
TAU_MEM_MS = 50.0
PERCENTILE = 99.9


@dataclass(frozen=True)
class DemoResult:
    ann_accuracy: float
    snn_accuracy: float
    agreement: float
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


def train(x: Floats, y: Labels, rng: np.random.Generator) -> tuple[Floats, Floats]:
    """Weights (hidden × 64, 10 × hidden) of a ReLU network trained with Adam, batches of 32."""
    w1 = rng.normal(0.0, np.sqrt(2.0 / x.shape[1]), (HIDDEN, x.shape[1]))
    w2 = rng.normal(0.0, np.sqrt(2.0 / HIDDEN), (CLASSES, HIDDEN))
    params = [w1, w2]
    first = [np.zeros_like(p) for p in params]
    second = [np.zeros_like(p) for p in params]
    rate, beta1, beta2, step = 3e-3, 0.9, 0.999, 0
    for _ in range(EPOCHS):
        order = rng.permutation(len(x))
        for start in range(0, len(x), 32):
            batch = order[start:start + 32]
            xb, yb = x[batch], y[batch]
            hidden = np.maximum(xb @ w1.T, 0.0)
            logits = hidden @ w2.T
            grad = np.exp(logits - logits.max(axis=1, keepdims=True))
            grad /= grad.sum(axis=1, keepdims=True)
            grad[np.arange(len(batch)), yb] -= 1.0
            grad /= len(batch)
            grad_hidden = grad @ w2
            grad_hidden[hidden <= 0.0] = 0.0
            step += 1
            for i, g in enumerate((grad_hidden.T @ xb, grad.T @ hidden)):
                first[i] = beta1 * first[i] + (1 - beta1) * g
                second[i] = beta2 * second[i] + (1 - beta2) * g * g
                corrected = first[i] / (1 - beta1**step)
                params[i] -= rate * corrected / (np.sqrt(second[i] / (1 - beta2**step)) + 1e-8)
    return w1, w2


def ann_outputs(w1: Floats, w2: Floats, x: Floats) -> Floats:
    return np.maximum(x @ w1.T, 0.0) @ w2.T


def normalise(w1: Floats, w2: Floats, x_train: Floats) -> tuple[Floats, Floats, float, float]:
    """Weights scaled for threshold 1.0 and the two activation scales used (data-based
    normalisation): inputs are at most 1.0, hidden rates ≈ ReLU / scale_hidden."""
    scale_hidden = float(np.percentile(np.maximum(x_train @ w1.T, 0.0), PERCENTILE))
    scale_out = float(np.percentile(ann_outputs(w1, w2, x_train), PERCENTILE))
    return w1 / scale_hidden, w2 * scale_hidden / scale_out, scale_hidden, scale_out


def blob(weights: Floats) -> str:
    """Base64 of the weights as little-endian float32, row-major by output neuron."""
    return base64.b64encode(np.ascontiguousarray(weights, dtype="<f4").tobytes()).decode()


def graph_ir(weights: Sequence[Floats]) -> str:
    """The Graph IR of dense + LIF pairs, one pair per weight matrix."""
    layers: list[dict[str, object]] = []
    for w in weights:
        layers.append({"type": "dense", "in_features": w.shape[1], "out_features": w.shape[0],
                       "weights_b64": blob(w), "bias_b64": None})
        layers.append({"type": "lif", "tau_mem": TAU_MEM_MS, "threshold": 1.0,
                       "reset": "subtract"})
    return json.dumps({"dt_ms": AUTHORED_DT_MS, "layers": layers}, indent=1)


def poisson_spikes(x: Floats, steps: int, rng: np.random.Generator) -> npt.NDArray[np.uint8]:
    """[sample, step, pixel] spikes: each step, a pixel spikes with probability = intensity."""
    return (rng.random((len(x), steps, x.shape[1])) < x[:, None, :]).astype(np.uint8)


def spike_predictions(spikes: npt.NDArray[np.float32]) -> Labels:
    """The class whose output neuron spiked most; ties go to the highest class, as in the
    transcript's prediction."""
    counts = spikes.sum(axis=1)
    return np.asarray(counts.shape[1] - 1 - np.argmax(counts[:, ::-1], axis=1), dtype=np.int64)


def save_raster(path: Path, image: Floats, layers: Sequence[npt.NDArray[np.float32]],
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
    w1, w2 = train(x_train, y_train, train_rng)
    ann_predicted = ann_outputs(w1, w2, x_test).argmax(axis=1)
    ann_accuracy = float(np.mean(ann_predicted == y_test))
    print(f"ANN:      64 -> {HIDDEN} ReLU -> {CLASSES}, {EPOCHS} epochs of Adam (seed {seed}): "
          f"test accuracy {ann_accuracy:.1%}")

    s1, s2, scale_hidden, scale_out = normalise(w1, w2, x_train)
    print(f"convert:  dense + LIF (tau_mem {TAU_MEM_MS:g} ms, threshold 1.0, reset subtract); "
          f"weights scaled by the {PERCENTILE}th-percentile activations "
          f"({scale_hidden:.3f} hidden, {scale_out:.3f} output)")
    ir_path = out_dir / "digits.ir.json"
    ir_path.write_text(graph_ir([s1, s2]), encoding="utf-8")
    artifact, advisory = kovarine.compile_to_kvr(ir_path.read_text(encoding="utf-8"), "sim")
    artifact_path = out_dir / "digits.kvr"
    artifact_path.write_text(artifact, encoding="utf-8")
    print(f"compile:  {shown(ir_path)} (authored at dt {AUTHORED_DT_MS} ms) -> "
          f"{shown(artifact_path)}")
    if advisory is not None:
        print(f"advisory: {advisory}")
    kovarine.check_artifact(str(artifact_path))
    print("check:    format m2-draft, CRC-32 verified, every layer resolved")

    inputs = poisson_spikes(x_test, steps, encode_rng)
    inputs_path = out_dir / "test-spikes.npy"
    np.save(inputs_path, inputs)
    print(f"encode:   {len(x_test)} test digits as Poisson spike trains, {steps} steps, "
          f"spike probability = pixel intensity (seed {seed}) -> {shown(inputs_path)}\n")

    batch = inputs.astype(np.float32)
    spikes, _, transcript = kovarine.run_sim(str(artifact_path), batch, threads, seed)
    print(f"simulate: run_sim over the {len(batch)} test digits; the transcript's prediction and "
          f"spike rate are those of test digit 0 (label {y_test[0]}), its totals cover them all")
    print(transcript, end="")
    outputs = np.asarray(spikes, dtype=np.float32)
    snn_predicted = spike_predictions(outputs)
    snn_accuracy = float(np.mean(snn_predicted == y_test))
    agreement = float(np.mean(snn_predicted == ann_predicted))
    print(f"\naccuracy over the {len(y_test)} test digits:")
    print(f"  non-spiking network (ANN):          {ann_accuracy:6.1%}")
    print(f"  spiking network (SNN, {steps:3d} steps):   {snn_accuracy:6.1%}")
    print(f"  SNN and ANN agree on                {agreement:6.1%} of the digits")

    # The hidden layer's spikes of the first test digit: the same first two layers compiled on
    # their own give, on the same input, the very spikes the full network's hidden layer fired.
    probe, _ = kovarine.compile_to_kvr(graph_ir([s1]), "sim")
    with tempfile.TemporaryDirectory() as folder:
        probe_path = Path(folder) / "hidden.kvr"
        probe_path.write_text(probe, encoding="utf-8")
        hidden, _, _ = kovarine.run_sim(str(probe_path), batch[:1], threads, seed)
    raster_path = out_dir / "raster.png"
    save_raster(raster_path, x_test[0], [batch[0], np.asarray(hidden[0], dtype=np.float32),
                                         outputs[0]], int(y_test[0]), int(snn_predicted[0]))
    print(f"\nraster:   {shown(raster_path)} (test digit 0: label {y_test[0]}, "
          f"predicted {snn_predicted[0]})")
    print(f"try:      python3 -m kovarine run {shown(artifact_path)} {shown(inputs_path)} "
          f"--seed {seed} --chunk 64")
    return DemoResult(ann_accuracy, snn_accuracy, agreement, len(y_test), transcript, advisory,
                      raster_path, artifact_path, inputs_path)


def build_parser(prog: str | None = None,
                 default_out: Path | None = None) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog, description="Train a digit classifier and run it as a spiking network.")
    parser.add_argument("--out", type=Path, default=default_out or Path("build/demo"),
                        metavar="DIR", help="folder for the artifact, inputs and raster PNG "
                        "(default: %(default)s)")
    parser.add_argument("--steps", type=integer_in(1, 100_000), default=STEPS, metavar="N",
                        help="simulation steps per digit (default: %(default)s)")
    parser.add_argument("--seed", type=integer_in(0, 2**64 - 1), default=SEED, metavar="S",
                        help="seed of the data split, the training and the spike encoding "
                        "(default: %(default)s)")
    parser.add_argument("--threads", type=integer_in(0, 2**64 - 1), default=0, metavar="N",
                        help="simulation threads, 0 = one per CPU (default: %(default)s)")
    return parser


def main(argv: Sequence[str] | None = None, prog: str | None = None,
         default_out: Path | None = None) -> int:
    args = build_parser(prog, default_out).parse_args(argv)
    started = time.perf_counter()
    run(args.out, args.steps, args.seed, args.threads)
    print(f"done in {time.perf_counter() - started:.1f} s")
    return 0
