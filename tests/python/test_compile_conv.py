"""Convolutional and pooled torch and snnTorch networks through kvr.compile: the snnTorch
tutorial's CSNN and its variants side by side with snnTorch's own forward pass on rate-coded
1 × 28 × 28 images, every Conv2d, MaxPool2d and AvgPool2d setting against torch, feature maps
recorded, and what is refused."""

import json
import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
snntorch = pytest.importorskip("snntorch")
from snntorch import spikegen, utils  # noqa: E402

import kovarine as kvr  # noqa: E402
from kovarine import errors  # noqa: E402
from kovarine.nn import LIF  # noqa: E402

nn = torch.nn


def leaky(**options):
    return snntorch.Leaky(beta=0.5, init_hidden=True, **options)


def scaled(net, gains):
    """`net` with each convolution's and Linear's weights and bias multiplied by its gain, so that
    every layer is active (default initialised, the deeper layers hardly fire)."""
    layers = [m for m in net if isinstance(m, (nn.Conv2d, nn.Linear))]
    with torch.no_grad():
        for gain, layer in zip(gains, layers, strict=True):
            layer.weight.mul_(gain)
            layer.bias.mul_(gain)
    return net


def tutorial_csnn(pool, gains):
    torch.manual_seed(0)
    return scaled(nn.Sequential(nn.Conv2d(1, 12, 5), pool(2), leaky(),
                                nn.Conv2d(12, 64, 5), pool(2), leaky(), nn.Flatten(),
                                nn.Linear(64 * 4 * 4, 10), leaky(output=True)), gains)


def strided_csnn():
    torch.manual_seed(1)
    return scaled(nn.Sequential(nn.Conv2d(1, 12, 5, stride=2, padding=2), leaky(),
                                nn.Conv2d(12, 32, 3, stride=2, padding=1), leaky(), nn.Flatten(),
                                nn.Linear(32 * 7 * 7, 10), leaky(output=True)), (3, 4, 5))


def rate_coded(batch=16, steps=25, seed=0):
    """Images of blobs of brightness, rate-coded by snnTorch: [batch, steps, 1, 28, 28]."""
    rng = np.random.default_rng(seed)
    rows, cols = np.mgrid[0:28, 0:28]
    images = np.zeros((batch, 1, 28, 28), dtype=np.float32)
    for image in images:
        for y, x, r in rng.uniform((4, 4, 2), (24, 24, 6), size=(3, 3)):
            image[0] += np.exp(-((rows - y) ** 2 + (cols - x) ** 2) / (2 * r * r))
    torch.manual_seed(seed)
    spikes = spikegen.rate(torch.from_numpy(np.clip(images, 0, 1)), num_steps=steps)
    return np.ascontiguousarray(spikes.transpose(0, 1).numpy())


def snntorch_forward(net, x):
    """snnTorch's own run: every step through the network from rest, as its tutorial runs it."""
    utils.reset(net)
    with torch.no_grad():
        outputs = [net(torch.from_numpy(x[:, t]))[0] for t in range(x.shape[1])]
    return torch.stack(outputs, 1).numpy()


CSNNS = {
    "MaxPool2d": lambda: tutorial_csnn(nn.MaxPool2d, (2, 3, 3)),
    "AvgPool2d": lambda: tutorial_csnn(nn.AvgPool2d, (4, 8, 8)),
    "strided": strided_csnn,
}


@pytest.mark.parametrize("name", CSNNS)
def test_the_tutorial_csnn_and_its_variants_agree_with_snntorch(name, tmp_path):
    net, x = CSNNS[name](), rate_coded()
    artifact = kvr.compile(net, verify=x, tolerance=0.999, path=tmp_path / "csnn.kvr")
    assert artifact.format_version == "kvr-model-1"
    kinds = [layer["type"] for layer in json.loads(artifact.text)["model"]["layers"]]
    assert kinds.count("conv2d") == 2 and kinds.count("neuron") == 3
    want = snntorch_forward(net, x)
    got = kvr.load(artifact.path).simulate(x.reshape(*x.shape[:2], -1)).spikes
    assert 0.05 < want.mean() < 0.5  # the outputs are neither silent nor saturated
    share = float(np.mean(got == want))
    assert share >= 0.999 and artifact.agreement == share


def test_a_feature_map_is_recorded_with_its_shape(tmp_path):
    net, x = CSNNS["MaxPool2d"](), rate_coded(batch=4)
    artifact = kvr.compile(net, input_shape=(1, 28, 28), path=tmp_path / "csnn.kvr")
    result = kvr.load(artifact.path).simulate(x.reshape(*x.shape[:2], -1),
                                              record=[0, 2, (2, "v_mem")])
    utils.reset(net)
    spikes, potentials = [], []
    with torch.no_grad():
        for t in range(x.shape[1]):
            spikes.append(net[:3](torch.from_numpy(x[:, t])))
            potentials.append(net[2].mem.clone())
    assert result.record[0].shape == (4, 25, 12, 24, 24)
    assert result.record[0].dtype == np.float32  # the convolution's sums
    assert result.record[2].shape == result.record[2, "v_mem"].shape == (4, 25, 12, 12, 12)
    np.testing.assert_array_equal(result.record[2], torch.stack(spikes, 1).numpy())
    np.testing.assert_allclose(result.record[2, "v_mem"], torch.stack(potentials, 1).numpy(),
                               rtol=1e-5, atol=1e-5)


def small(*middle, gain=4.0, channels=2, size=8):
    """Conv2d(channels → 3, 3) → the modules given → Flatten → Linear → Leaky, default
    initialised, each convolution's and Linear's weights multiplied by `gain`."""
    torch.manual_seed(3)
    net = nn.Sequential(nn.Conv2d(channels, 3, 3, padding=1), *middle)
    with torch.no_grad():
        width = net(torch.zeros(1, channels, size, size)).numel()
    net.extend([nn.Flatten(), nn.Linear(width, 5), leaky()])
    with torch.no_grad():
        for layer in net:
            if isinstance(layer, (nn.Conv2d, nn.Linear)):
                layer.weight.mul_(gain)
    return net


def sparse(channels=2, size=8, seed=5):
    rng = np.random.default_rng(seed)
    return (rng.random((8, 30, channels, size, size)) < 0.2).astype(np.float32)


#: The modules between the convolution and the Flatten, and the gain that makes the network fire
#: (averages hand on less than the maxima and sums they replace).
GEOMETRIES = {
    "stride and padding": (4, lambda: [nn.Conv2d(3, 4, (3, 2), stride=(2, 1), padding=(1, 0)),
                                       leaky()]),
    "same, dilated": (4, lambda: [nn.Conv2d(3, 4, 3, padding="same", dilation=2), leaky()]),
    "groups, no bias": (4, lambda: [nn.Conv2d(3, 6, 3, groups=3, bias=False), leaky()]),
    "pool after the neuron": (4, lambda: [leaky(), nn.MaxPool2d(2)]),
    "max, padded, strided, dilated": (4, lambda: [
        nn.MaxPool2d(3, stride=2, padding=1, dilation=2), leaky()]),
    "average of the padded window": (16, lambda: [nn.AvgPool2d(3, stride=2, padding=1),
                                                  leaky()]),
    "average of the inside": (12, lambda: [
        nn.AvgPool2d(3, stride=2, padding=1, count_include_pad=False), leaky()]),
    "divisor_override = window": (12, lambda: [nn.AvgPool2d(2, divisor_override=4), leaky()]),
    "ceil_mode, no partial window": (4, lambda: [nn.MaxPool2d(2, ceil_mode=True), leaky()]),
    "a state per channel": (8, lambda: [snntorch.Leaky(
        beta=torch.tensor([0.5, 0.7, 0.9]).reshape(3, 1, 1), init_hidden=True)]),
}


@pytest.mark.parametrize("name", GEOMETRIES)
def test_every_geometry_agrees_with_torch(name, tmp_path):
    x, (gain, middle) = sparse(), GEOMETRIES[name]
    artifact = kvr.compile(small(*middle(), gain=gain), verify=x, path=tmp_path / "net.kvr")
    assert artifact.format_version == "kvr-model-1"
    assert artifact.agreement >= 0.999
    outputs = kvr.load(artifact.path).simulate(x.reshape(*x.shape[:2], -1)).spikes
    assert 0.02 < outputs.mean() < 0.6


def test_lif_networks_with_convolutions_are_simulated_given_the_input_shape():
    torch.manual_seed(4)
    net = nn.Sequential(nn.Conv2d(2, 4, 3), LIF(tau_mem=5.0, threshold=0.5), nn.AvgPool2d(2),
                        nn.Flatten(), nn.Linear(4 * 3 * 3, 5), LIF(tau_mem=5.0, threshold=0.5))
    with torch.no_grad():
        net[0].weight.mul_(3)
    artifact = kvr.compile(net, verify=sparse())
    assert artifact.format_version == "kvr-model-1"
    assert artifact.agreement >= 0.999
    # Without an input shape the model compiles to run_sim's artifact, where a pooling has no
    # place.
    with pytest.raises(errors.UnsupportedModelError, match="nothing gives the shape"):
        kvr.compile(net)


def test_a_dense_layer_after_a_convolution_chains_given_the_input_shape():
    # Without the shape, run_sim's artifact would pass the convolution over and refuse this.
    net = nn.Sequential(nn.Conv2d(1, 2, 3), nn.Flatten(), nn.Linear(2 * 6 * 6, 10),
                        LIF(tau_mem=5.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        artifact = kvr.compile(net, input_shape=(1, 8, 8))
    assert artifact.format_version == "kvr-model-1"


def test_input_shape_and_verify_give_the_same_model():
    net = small(leaky(), nn.MaxPool2d(2))
    given = kvr.compile(net, input_shape=(2, 8, 8))
    verified = kvr.compile(net, verify=sparse())
    assert given.ir_json == verified.ir_json
    conv = json.loads(given.ir_json)["layers"][0]
    assert conv["input_shape"] == [2, 8, 8]


@pytest.mark.parametrize("make, where, reason", [
    (lambda: nn.Sequential(nn.Conv2d(1, 2, 3), leaky()), "module 0",
     "nothing gives the shape of the model's input"),
    (lambda: nn.Sequential(nn.Conv2d(2, 2, 3), leaky(), nn.Linear(6, 3)), "module 2",
     "it receives a 2 × 6 × 6 feature map at each step, and a Linear acts on the last dimension"),
    (lambda: nn.Sequential(nn.Conv2d(3, 2, 3), leaky()), "module 0",
     "it receives a 2 × 8 × 8 feature map, 2 channels, and takes 3"),
    (lambda: nn.Sequential(nn.Conv2d(2, 2, 5, dilation=2), leaky()), "module 0",
     "its window spans 9 × 9, more than its padded input of 8 × 8"),
    (lambda: nn.Sequential(nn.Conv2d(2, 2, 4, padding="same"), leaky()), "module 0",
     'padding="same" pads this kernel unevenly'),
    (lambda: nn.Sequential(nn.Flatten(), nn.Conv2d(2, 2, 3), leaky()), "module 1",
     "it receives values of shape (128) at each step, and it takes a (channels, height, width)"),
    (lambda: nn.Sequential(nn.MaxPool2d(2, return_indices=True), leaky()), "module 0",
     "it returns the indices of its maxima too"),
    (lambda: nn.Sequential(nn.AvgPool2d(2, divisor_override=3), leaky()), "module 0",
     "it divides every window's sum by 3"),
    (lambda: nn.Sequential(nn.MaxPool2d(3, ceil_mode=True), leaky()), "module 0",
     "with ceil_mode=True it hands on a 3 × 3 map"),
    (lambda: nn.Sequential(nn.Flatten(0), leaky()), "module 0",
     "it flattens the batch dimension into the values"),
    (lambda: nn.Sequential(nn.Conv2d(2, 2, 3), snntorch.RLeaky(
        beta=0.5, linear_features=72, init_hidden=True)), "module 1",
     "its recurrent connection acts on the map's last dimension only"),
    (lambda: nn.Sequential(nn.Conv2d(2, 2, 3), snntorch.Leaky(
        beta=torch.full((2, 1), 0.5))), "module 1",
     "its beta has shape (2, 1); its layer has 72 neurons (a 2 × 6 × 6 map)"),
])
def test_refusals_name_the_module_and_the_reason(make, where, reason):
    with pytest.raises(errors.UnsupportedModelError) as refused:
        kvr.compile(make(), input_shape=None if where == "module 0" and "nothing" in reason
                    else (2, 8, 8))
    message = str(refused.value)
    assert message.startswith(where) and reason in message and "Fix: " in message


@pytest.mark.parametrize("options, message", [
    ({"input_shape": (2, 8)}, r"input_shape is \(features,\) or \(channels, height, width\)"),
    ({"input_shape": (2, 0, 8)}, "counts of at least 1"),
    ({"input_shape": "2x8x8"}, "counts of at least 1"),
    ({"input_shape": (1, 8, 8), "verify": np.zeros((1, 2, 2, 8, 8))},
     r"input_shape is \(1, 8, 8\), and verify='s spike trains give each step the shape "
     r"\(2, 8, 8\)"),
    ({"verify": np.zeros((1, 2, 8, 8))}, r"verify= takes spike trains of shape \[batch, steps, "
     r"features\] or \[batch, steps, channels, height, width\]"),
])
def test_input_shape_faults(options, message):
    with pytest.raises(ValueError, match=message):
        kvr.compile(small(leaky()), **options)


def test_a_nir_graph_takes_no_input_shape():
    nir = pytest.importorskip("nir")
    graph = nir.NIRGraph.from_list(nir.Linear(weight=np.ones((2, 2))))
    with pytest.raises(TypeError, match="input_shape= is for torch models"):
        kvr.compile(graph, dt=1.0, input_shape=(2,))
