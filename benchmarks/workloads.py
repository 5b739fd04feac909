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


# ---- the framework comparison ------------------------------------------------------------------
#
# A network for the framework peers (frameworks_peer.py) is a plan, a list of layer dicts, and
# arrays: {"type": "dense", "weights": key}, {"type": "conv2d", "weights": key, "stride": s,
# "padding": p}, {"type": "maxpool2d", "kernel": k}, {"type": "flatten"}, and {"type": "lif",
# "decay": β, "syn_decay": α or None, "threshold": θ}, the neuron each framework maps to its own;
# "input_shape" gives one step's input, (features,) or (channels, height, width).

# The Open Neuromorphic setup: one Linear + LIF layer of n inputs and n neurons, batch 16, 500
# steps. Its inputs are spikes at the activity of event-sensor data (the upper end of the CSNN's
# 2-5 %); 8,192 and 16,384 neurons (256 MiB and 1 GiB of weights, over a minute for some peers'
# single pass) only with --all-sizes.
ON_SIZES = (4096,)
ON_OPT_IN_SIZES = (8192, 16384)
ON_BATCH, ON_STEPS, ON_INPUT_P = 16, 500, 0.05
ON_DECAY = 0.95

# W1's activity sweep: its network and batch on Bernoulli inputs of each activity (10 % is W1).
W1_SWEEP_P = (0.005, 0.02, 0.1, 0.3)

# The snnTorch tutorial's CSNN on N-MNIST-sized input (2 x 34 x 34, 100 steps, 64 samples), each
# sample's inputs active at a rate drawn from 2-5 %.
CSNN_SHAPE = (2, 34, 34)
CSNN_BATCH, CSNN_STEPS, CSNN_P = 64, 100, (0.02, 0.05)
CSNN_DECAY = 0.5
CSNN_SCALES = (0.3, 0.08, 0.08)


def grid_weights(rng, shape, scale):
    """N(0, scale²) weights rounded to multiples of 2^-10: every sum of a few thousand of them
    (times spikes) is exact in binary32, so that the order of the additions changes no bit."""
    w = rng.standard_normal(shape) * scale
    return (np.round(w * 1024.0) / 1024.0).astype(np.float32)


def on_network(n):
    rng = np.random.default_rng(SEED + 10 + n)
    plan = {"input_shape": [n],
            "layers": [{"type": "dense", "weights": "w0"},
                       {"type": "lif", "decay": ON_DECAY, "syn_decay": None, "threshold": 1.0}]}
    arrays = {"w0": grid_weights(rng, (n, n), 0.5 / np.sqrt(n * ON_INPUT_P)),
              "inputs": make_inputs(ON_BATCH, ON_STEPS, n, ON_INPUT_P, SEED + 11 + n)}
    return plan, arrays


def w1_peer_network(p, lif_params):
    """W1 for the framework peers: its weights, its LIF layers' decays as the compiler wrote them
    (lif_params: artifact_lif_params of W1's artifact), and inputs of activity p (W1's own at
    10 %)."""
    net = w1_network()
    plan = {"input_shape": [W1_SIZES[0]], "layers": []}
    arrays = {}
    for k, (w, (alpha, alpha_syn, threshold, _)) in enumerate(zip(net.weights, lif_params)):
        arrays[f"w{k}"] = w
        plan["layers"] += [{"type": "dense", "weights": f"w{k}"},
                           {"type": "lif", "decay": alpha, "syn_decay": alpha_syn,
                            "threshold": threshold}]
    if p == W1_INPUT_P:
        arrays["inputs"] = inputs_for("w1", W1_SIZES[0])
    else:
        arrays["inputs"] = make_inputs(W1_BATCH, W1_STEPS, W1_SIZES[0], p,
                                       SEED + 20 + int(p * 1000))
    return plan, arrays


def csnn_network():
    rng = np.random.default_rng(SEED + 30)
    lif = {"type": "lif", "decay": CSNN_DECAY, "syn_decay": None, "threshold": 1.0}
    plan = {"input_shape": list(CSNN_SHAPE),
            "layers": [{"type": "conv2d", "weights": "c1", "stride": 1, "padding": 0},
                       {"type": "maxpool2d", "kernel": 2}, dict(lif),
                       {"type": "conv2d", "weights": "c2", "stride": 1, "padding": 0},
                       {"type": "maxpool2d", "kernel": 2}, dict(lif),
                       {"type": "flatten"}, {"type": "dense", "weights": "fc"}, dict(lif)]}
    arrays = {"c1": grid_weights(rng, (12, 2, 5, 5), CSNN_SCALES[0]),
              "c2": grid_weights(rng, (32, 12, 5, 5), CSNN_SCALES[1]),
              "fc": grid_weights(rng, (10, 32 * 5 * 5), CSNN_SCALES[2])}
    rates = rng.uniform(*CSNN_P, size=(CSNN_BATCH, 1, 1, 1, 1)).astype(np.float32)
    arrays["inputs"] = (rng.random((CSNN_BATCH, CSNN_STEPS, *CSNN_SHAPE), dtype=np.float32)
                        < rates).astype(np.float32)
    return plan, arrays


def lif_count(plan):
    return sum(layer["type"] == "lif" for layer in plan["layers"])


def layer_shapes(plan):
    """(input shape, output shape) of every layer of a plan."""
    shape = tuple(plan["input_shape"])
    shapes = []
    for layer in plan["layers"]:
        kind = layer["type"]
        before = shape
        if kind == "dense":
            shape = (layer["out_features"],) if "out_features" in layer else shape
        elif kind == "conv2d":
            c_out, _, kh, kw = layer["shape"]
            s, p = layer["stride"], layer["padding"]
            shape = (c_out, (shape[1] + 2 * p - kh) // s + 1, (shape[2] + 2 * p - kw) // s + 1)
        elif kind == "maxpool2d":
            k = layer["kernel"]
            shape = (shape[0], shape[1] // k, shape[2] // k)
        elif kind == "flatten":
            shape = (int(np.prod(shape)),)
        shapes.append((before, shape))
    return shapes


def write_network(path, plan, arrays):
    """One .npz: the plan as JSON (with each weight layer's shape filled in) and the arrays."""
    plan = json.loads(json.dumps(plan))
    for layer in plan["layers"]:
        if layer["type"] == "dense":
            layer["out_features"] = int(arrays[layer["weights"]].shape[0])
        elif layer["type"] == "conv2d":
            layer["shape"] = list(arrays[layer["weights"]].shape)
    np.savez(path, plan=np.array(json.dumps(plan)), **arrays)


def read_network(path):
    with np.load(path) as data:
        arrays = {key: data[key] for key in data.files if key != "plan"}
        plan = json.loads(str(data["plan"]))
    return plan, arrays
