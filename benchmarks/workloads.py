"""The benchmark workloads: seeded networks as Graph IR, seeded input spikes, and the binary
file that hands both to the scalar C++ peer.

Everything here is deterministic for a given seed, so the stored reference of the outputs
(reference.json) stays valid from run to run; each reference entry also records a hash of the
inputs, so that a change of the generator is told apart from a change of the simulator.
"""

import base64
import hashlib
import json
import struct
from dataclasses import dataclass, field

import numpy as np

SEED = 20260501

# W1: 784 -> dense 256 -> LIF -> dense 10 -> LIF. The weight scales are chosen so that the hidden
# layer fires at roughly 5-15 % of neuron-steps on Bernoulli(0.1) inputs, and the output layer
# fires often enough for its spikes to be a meaningful comparison.
W1_SIZES = (784, 256, 10)
W1_SCALES = (0.016, 0.05)
W1_INPUT_P = 0.1
W1_BATCH, W1_STEPS = 128, 100

# W2: a large model for the readers: 2048 -> dense 2048 -> LIF -> dense 512 -> LIF.
W2_SIZES = (2048, 2048, 512)
W2_SCALES = (0.012, 0.02)

# W4: a result of 2000 x 100 x 256 spikes, from W1's first layer alone (784 -> dense 256 -> LIF).
W4_BATCH, W4_STEPS = 2000, 100

LIF = {"tau_mem": 20.0, "tau_syn": 5.0, "threshold": 1.0, "reset": "subtract"}


@dataclass
class Network:
    """A dense/LIF stack: weights[i] is (out, in) float32, row-major by output."""

    sizes: tuple
    weights: list
    lif: dict = field(default_factory=lambda: dict(LIF))

    def graph_ir(self, dt_ms=1.0):
        layers = []
        for w in self.weights:
            out_f, in_f = w.shape
            layers.append({"type": "dense", "in_features": in_f, "out_features": out_f,
                           "weights_b64": blob(w), "bias_b64": None})
            layers.append({"type": "lif", **self.lif})
        return json.dumps({"dt_ms": dt_ms, "layers": layers})


def blob(array):
    return base64.b64encode(np.ascontiguousarray(array, dtype="<f4").tobytes()).decode("ascii")


def make_network(sizes, scales, seed):
    rng = np.random.default_rng(seed)
    weights = []
    for (n_in, n_out), scale in zip(zip(sizes[:-1], sizes[1:]), scales):
        w = rng.standard_normal((n_out, n_in), dtype=np.float32) * np.float32(scale)
        weights.append(w.astype(np.float32))
    return Network(tuple(sizes), weights)


def make_inputs(batch, steps, width, p, seed):
    """Bernoulli(p) spikes as float32 0.0/1.0, shape (batch, steps, width)."""
    rng = np.random.default_rng(seed)
    return (rng.random((batch, steps, width), dtype=np.float32) < np.float32(p)).astype(np.float32)


def w1_network():
    return make_network(W1_SIZES, W1_SCALES, SEED)


def w2_network():
    return make_network(W2_SIZES, W2_SCALES, SEED + 2)


def w4_network():
    return Network(W1_SIZES[:2], w1_network().weights[:1])


def inputs_for(name, width):
    """The input batch of each checked configuration, by name."""
    batch, steps, seed = INPUT_CONFIGS[name]
    return make_inputs(batch, steps, width, W1_INPUT_P, seed)


# name -> (batch, steps, seed). W3 configurations reuse W1's network, W4 its first layer.
INPUT_CONFIGS = {
    "w1": (W1_BATCH, W1_STEPS, SEED + 1),
    "w2": (4, 10, SEED + 3),
    "w3_batch1024": (1024, W1_STEPS, SEED + 4),
    "w3_steps1000": (W1_BATCH, 1000, SEED + 5),
    "w4": (W4_BATCH, W4_STEPS, SEED + 6),
}


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def artifact_lif_params(artifact_text):
    """(alpha, alpha_syn, threshold, reset) of every LIF layer, as the compiler wrote them."""
    layers = json.loads(artifact_text)["model"]["layers"]
    return [(layer["alpha"], layer["alpha_syn"], layer["threshold"], layer["reset"])
            for layer in layers if layer["type"] == "lif"]


def write_peer_file(path, network, lif_params, inputs):
    """The scalar peer's input: a small header, then the layers, then the input spikes.

    Layout (little-endian): b"KVRBENCH", u32 layer count; per layer a u32 kind (0 dense, 1 LIF);
    dense: u32 in, u32 out, f32 weights[out * in]; LIF: f32 alpha, u32 has_syn, f32 alpha_syn,
    f32 threshold, u32 reset (0 subtract, 1 zero); then u32 batch, u32 steps, u32 width and
    f32 inputs[batch * steps * width].
    """
    with open(path, "wb") as f:
        f.write(b"KVRBENCH")
        f.write(struct.pack("<I", 2 * len(network.weights)))
        for w, (alpha, alpha_syn, threshold, reset) in zip(network.weights, lif_params):
            out_f, in_f = w.shape
            f.write(struct.pack("<III", 0, in_f, out_f))
            f.write(np.ascontiguousarray(w, dtype="<f4").tobytes())
            f.write(struct.pack("<IfIffI", 1, alpha, alpha_syn is not None, alpha_syn or 0.0,
                                threshold, 0 if reset == "subtract" else 1))
        batch, steps, width = inputs.shape
        f.write(struct.pack("<III", batch, steps, width))
        f.write(np.ascontiguousarray(inputs, dtype="<f4").tobytes())
