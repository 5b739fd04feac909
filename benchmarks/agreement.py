"""How faithfully compiled artifacts reproduce the models they come from.

For each front end, a random two-layer spiking network (30 → 24 → 10) runs side by side with its
compiled artifact (`run_sim`) on seeded random spike trains (64 samples × 100 steps), at a low
and a high input spike density; the figure is the share of output spike entries that agree.

    ./dev run python3 benchmarks/agreement.py [--samples N] [--steps N]
"""

from __future__ import annotations

import argparse
import warnings
from collections.abc import Callable

import numpy as np
import torch

import kovarine as kvr
from kovarine.errors import KovarineWarning
from kovarine.nn import LIF

DENSITIES = (0.05, 0.6)


def two_layers(make_neuron: Callable[[], torch.nn.Module]) -> torch.nn.Sequential:
    torch.manual_seed(11)
    return torch.nn.Sequential(torch.nn.Linear(30, 24), make_neuron(), torch.nn.Linear(24, 10),
                               make_neuron())


def snntorch_cases() -> dict[str, Callable[..., torch.nn.Module]]:
    import snntorch

    return {
        "snnTorch Leaky, zero, reset_delay=False": lambda **options: snntorch.Leaky(
            beta=0.9, threshold=0.8, reset_mechanism="zero", reset_delay=False, **options),
        "snnTorch Synaptic, zero, reset_delay=False": lambda **options: snntorch.Synaptic(
            alpha=0.7, beta=0.85, reset_mechanism="zero", reset_delay=False, **options),
        "snnTorch Leaky, subtract, reset_delay=False": lambda: snntorch.Leaky(
            beta=0.9, threshold=0.8, reset_delay=False),
        "snnTorch Leaky, subtract, reset_delay=True": lambda: snntorch.Leaky(
            beta=0.9, threshold=0.8),
        "snnTorch Synaptic, subtract, reset_delay=True": lambda: snntorch.Synaptic(
            alpha=0.7, beta=0.85),
    }


def nir_agreement(make: Callable[..., torch.nn.Module], batch: np.ndarray) -> float:
    """snnTorch's own forward pass vs the artifact compiled from its NIR export
    (export_to_nir, then kvr.compile(graph, dt=1e-4))."""
    from snntorch.export_nir import export_to_nir

    from kovarine import _torch_frontend

    net = two_layers(lambda: make(init_hidden=True))  # the exporter runs the net as one module
    # The exporter takes beta, alpha and threshold only as tensors of the layer's width.
    for neuron, width in ((net[1], 24), (net[3], 10)):
        for name in ("alpha", "beta", "threshold"):
            if hasattr(neuron, name):
                setattr(neuron, name, torch.full((width,), float(getattr(neuron, name))))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        graph = export_to_nir(net, torch.zeros(30))
    artifact = kvr.compile(graph, dt=1e-4)
    import tempfile
    from pathlib import Path

    with tempfile.TemporaryDirectory() as folder:
        path = artifact.save(Path(folder) / "model.kvr")
        outputs, _, _ = kvr.run_sim(str(path), batch)
    compiled = np.asarray(outputs, dtype=np.float32)
    source = _torch_frontend.forward(net)(batch)
    return float(np.mean(source == compiled))


def spikes(density: float, samples: int, steps: int) -> np.ndarray:
    rng = np.random.default_rng(3)
    return (rng.random((samples, steps, 30)) < density).astype(np.float32)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=64)
    parser.add_argument("--steps", type=int, default=100)
    args = parser.parse_args()
    inputs = {d: spikes(d, args.samples, args.steps) for d in DENSITIES}
    cases: dict[str, Callable[[], torch.nn.Module]] = {
        "kovarine.nn.LIF (tau_syn 5 ms, subtract)": lambda: LIF(20.0, 5.0, 0.8),
        "kovarine.nn.LIF (zero)": lambda: LIF(20.0, None, 0.8, "zero"),
    }
    cases.update(snntorch_cases())
    print(f"agreement of output spike entries, {args.samples} samples x {args.steps} steps, "
          f"input density {' / '.join(f'{d:g}' for d in DENSITIES)}")
    for name, make in cases.items():
        figures = []
        for density in DENSITIES:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", KovarineWarning)
                artifact = kvr.compile(two_layers(make), verify=inputs[density])
            assert artifact.agreement is not None
            figures.append(f"{artifact.agreement:.4%}")
        print(f"  {name:62s} {' / '.join(figures)}")
    for name, make in list(snntorch_cases().items())[:2]:
        figures = [f"{nir_agreement(make, inputs[d]):.4%}" for d in DENSITIES]
        print(f"  {name + ' via NIR':62s} {' / '.join(figures)}")


if __name__ == "__main__":
    main()
