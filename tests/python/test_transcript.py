import math

import numpy as np
import pytest

import sim_reference as ref
from conftest import blob, seal
from kovarine import _core

HEAVY = "═" * 55
LIGHT = "─" * 55
ENERGY_TAIL = " nJ  (coefficient: 0.5 pJ/syn-op — see docs/energy.md)"


def alpha_for(tau_ms):
    return float(np.float32(math.exp(-1.0 / tau_ms)))


def dense(n_in, n_out, weight):
    return {
        "type": "dense",
        "in_features": n_in,
        "out_features": n_out,
        "weights_b64": blob(*([weight] * (n_in * n_out))),
        "bias_b64": None,
    }


def lif(threshold, tau_ms):
    return {
        "type": "lif",
        "threshold": threshold,
        "alpha": alpha_for(tau_ms),
        "alpha_syn": None,
        "reset": "zero",
    }


CONV = {
    "type": "conv2d",
    "in_channels": 1,
    "out_channels": 8,
    "kernel_h": 3,
    "kernel_w": 3,
    "stride": [1, 1],
    "padding": [1, 1],
    "weights_b64": blob(*([0.1] * 72)),
    "bias_b64": None,
}
FLATTEN = {"type": "flatten", "start_dim": 1, "end_dim": -1}


def one_hot_rows(count, width, ones):
    """`count` rows of zeros with 1.0 at each (row, column) of `ones`."""
    rows = [[0.0] * width for _ in range(count)]
    for row, column in ones:
        rows[row][column] = 1.0
    return rows


@pytest.fixture(params=["reference", "core"])
def simulate(request, write_artifact):
    if request.param == "reference":
        return lambda layers, spikes, seed: ref.run_sim(layers, spikes, seed=seed)
    def run(layers, spikes, seed):
        return _core.run_sim(write_artifact(seal(layers)), spikes, seed=seed)

    return run


def test_empty_batch_transcript(simulate):
    # an empty batch takes no time: the wall time is exactly 0.0
    transcript = simulate([dense(4, 3, 0.5), lif(1.0, 20)], [], 0)[2]
    assert transcript == (
        f"{HEAVY}\n"
        f" kovarine {ref.VERSION}  |  target: sim  |  seed: 0\n"
        f"{HEAVY}\n"
        " model:  Dense(4→3) → LIF(τ=20ms)\n"
        " input:  0 timesteps × 0 features\n"
        f"{LIGHT}\n"
        f"{LIGHT}\n"
        " output spike rate:   0.0%\n"
        " synaptic ops:        0\n"
        f" modeled energy:      0.00{ENERGY_TAIL}\n"
        " sim wall time:       0.000s\n"
        f"{HEAVY}\n"
    )


@pytest.mark.parametrize(
    "layers, spikes, seed, lines",
    [
        pytest.param(
            [],
            [one_hot_rows(16, 4, [(5, 2)])],
            3,
            [
                " model:  ",
                " input:  16 timesteps × 4 features",
                " prediction:  class 2  —  rate score 0.062",  # 0.0625 rounds to even
                " output spike rate:   1.6%",
                " synaptic ops:        0",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="one-spike-in-sixteen-rows",
        ),
        pytest.param(
            # zero weights give +0.0 everywhere: all rates tie, so the last class wins; the
            # second sample adds to the operations (40 + 10 steps x 4 active inputs x 5 outputs)
            [dense(4, 5, 0.0)],
            [[[1.0] * 4] * 40, [[1.0] * 4] * 10],
            7,
            [
                " model:  Dense(4→5)",
                " input:  40 timesteps × 4 features",
                " prediction:  class 4  —  rate score 0.000",
                " output spike rate:   0.0%",
                " synaptic ops:        1000",
                f" modeled energy:      0.50{ENERGY_TAIL}",
            ],
            id="thousand-synaptic-ops-all-zero-rates",
        ),
        pytest.param(
            # the LIF layer fires exactly where the input is 1.0; column sums 2, 1, 2, 0
            [lif(0.5, 10)],
            [one_hot_rows(10, 4, [(0, 0), (2, 2), (4, 0), (6, 2), (8, 1)])],
            0,
            [
                " model:  LIF(τ=10ms)",
                " input:  10 timesteps × 4 features",
                " prediction:  class 2  —  rate score 0.200",  # the tie with class 0 goes to 2
                " output spike rate:   12.5%",
                " synaptic ops:        0",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="five-ones-in-ten-rows",
        ),
        pytest.param(
            [],
            [[[1.0, 1.0, 0.0], [1.0, 1.0, 0.0]]],
            0,
            [
                " model:  ",
                " input:  2 timesteps × 3 features",
                " prediction:  class 1  —  rate score 1.000",
                " output spike rate:   66.7%",
                " synaptic ops:        0",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="tie-before-a-lower-column",
        ),
        pytest.param(
            # conv2d passes its input on; the dense layer sees one value, 2 synaptic ops
            [CONV, FLATTEN, dense(8, 2, 1.0), lif(1.0, 5)],
            [[[1.0]]],
            0,
            [
                " model:  Conv2d(1→8,3x3) → Flatten → Dense(8→2) → LIF(τ=5ms)",
                " input:  1 timesteps × 1 features",
                " prediction:  class 1  —  rate score 1.000",
                " output spike rate:   100.0%",
                " synaptic ops:        2",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="every-layer-kind",
        ),
        pytest.param(
            # the spike-rate sum starts from -0.0, so a raster of -0.0 keeps the sign
            [],
            [[[-0.0], [-0.0]]],
            0,
            [
                " model:  ",
                " input:  2 timesteps × 1 features",
                " prediction:  class 0  —  rate score 0.000",
                " output spike rate:   -0.0%",
                " synaptic ops:        0",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="negative-zero-raster",
        ),
        pytest.param(
            # the raster and the input width come from the first sample only
            [],
            [[], [[1.0, 1.0]]],
            0,
            [
                " model:  ",
                " input:  0 timesteps × 0 features",
                " output spike rate:   0.0%",
                " synaptic ops:        0",
                f" modeled energy:      0.00{ENERGY_TAIL}",
            ],
            id="first-sample-without-rows",
        ),
    ],
)
def test_transcript_text(simulate, layers, spikes, seed, lines):
    model, shape, *prediction, rate, ops, energy = lines
    expected = "".join(
        line + "\n"
        for line in [
            HEAVY,
            f" kovarine {ref.VERSION}  |  target: sim  |  seed: {seed}",
            HEAVY,
            model,
            shape,
            LIGHT,
            *prediction,
            LIGHT,
            rate,
            ops,
            energy,
            " sim wall time:       <wall>",
            HEAVY,
        ]
    )
    assert ref.mask_wall_time(simulate(layers, spikes, seed)[2]) == expected

