"""kovarine.nn.DelayedLinear: its forward pass against a loop that delivers every connection's
input late, its gradient, and the compiled model side by side with it (the delays applied by the
simulator, spike for spike)."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
snntorch = pytest.importorskip("snntorch")

import kovarine as kvr  # noqa: E402
from kovarine import errors  # noqa: E402
from kovarine.nn import LIF, DelayedLinear  # noqa: E402


def random_delays(out_features, in_features, longest=15, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return torch.randint(0, longest + 1, (out_features, in_features), generator=generator)


def spikes(batch=8, steps=60, features=20, density=0.2, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.random((batch, steps, features)) < density).astype(np.float32)


def reference(x, weight, bias, delays):
    """Input i at step t reaching output o at step t + delays[o, i], in binary64."""
    batch, steps, _ = x.shape
    out = np.zeros((batch, steps, weight.shape[0]))
    for o in range(weight.shape[0]):
        for i in range(weight.shape[1]):
            d = delays[o, i]
            if d < steps:
                out[:, d:, o] += weight[o, i] * x[:, :steps - d, i]
    return out + (0.0 if bias is None else bias)


@pytest.mark.parametrize("bias, time_major", [(True, False), (False, True)])
def test_each_connection_delivers_its_input_late(bias, time_major):
    torch.manual_seed(0)
    # Delays up to 70 reach past the 60 steps: those connections deliver nothing.
    layer = DelayedLinear(20, 6, random_delays(6, 20, longest=70), bias, time_major=time_major)
    x = spikes()
    given = torch.from_numpy(x.transpose(1, 0, 2).copy() if time_major else x)
    out = layer(given).detach().numpy()
    out = out.transpose(1, 0, 2) if time_major else out
    want = reference(x, layer.weight.detach().double().numpy(),
                     None if layer.bias is None else layer.bias.detach().double().numpy(),
                     layer.delays.numpy())
    np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-5)


def test_the_weights_learn_and_the_delays_do_not():
    layer = DelayedLinear(20, 6, random_delays(6, 20))
    x = spikes()
    layer(torch.from_numpy(x)).sum().backward()
    # d sum / d w[o, i] is what input i sent early enough to arrive within the sequence.
    steps = x.shape[1]
    want = np.array([[x[:, :steps - d, i].sum() for i, d in enumerate(row)]
                     for row in layer.delays.numpy()])
    np.testing.assert_allclose(layer.weight.grad.numpy(), want)
    assert [name for name, _ in layer.named_parameters()] == ["weight", "bias"]
    assert "delays" in layer.state_dict()


def network(neuron, dyadic):
    torch.manual_seed(2)
    net = torch.nn.Sequential(DelayedLinear(20, 30, random_delays(30, 20, seed=3)), neuron(),
                              DelayedLinear(30, 10, random_delays(10, 30, seed=4)), neuron())
    with torch.no_grad():
        for parameter in net.parameters():
            parameter.mul_(3.0)
            if dyadic:
                # Multiples of 2^-6 below 8: every sum is exact, in any order.
                parameter.copy_(torch.round(parameter * 64) / 64)
    return net


NEURONS = {"kovarine.nn.LIF": lambda: LIF(tau_mem=5.0, threshold=1.0),
           "snnTorch Leaky": lambda: snntorch.Leaky(beta=0.8, init_hidden=True)}


@pytest.mark.parametrize("neuron", NEURONS)
def test_the_compiled_model_fires_as_the_layer_does(neuron, tmp_path):
    net, x = network(NEURONS[neuron], dyadic=True), spikes()
    artifact = kvr.compile(net, verify=x, path=tmp_path / "delays.kvr")
    assert artifact.format_version == "kvr-model-1" and artifact.agreement == 1.0
    model = kvr.load(artifact.path)
    np.testing.assert_array_equal(model.layers[0].delays, net[0].delays.numpy())
    if neuron == "snnTorch Leaky":
        for module in net:
            if isinstance(module, snntorch.Leaky):
                module.reset_mem()
        layers, h = list(net), torch.from_numpy(x)
        with torch.no_grad():
            for module in layers:
                if isinstance(module, snntorch.Leaky):
                    h = torch.stack([module(h[:, t]) for t in range(h.shape[1])], 1)
                else:
                    h = module(h)
        want = h.numpy()
    else:
        with torch.no_grad():
            want = net(torch.from_numpy(x)).numpy()
    for threads in (1, 2, 0):
        got = model.simulate(x, threads=threads).spikes
        np.testing.assert_array_equal(got, want)
    assert 0.05 < want.mean() < 0.6


def test_default_weights_agree_to_the_sums_rounding():
    net = network(NEURONS["kovarine.nn.LIF"], dyadic=False)
    assert kvr.compile(net, verify=spikes()).agreement >= 0.999


@pytest.mark.parametrize("longest, refused", [(4095, False), (4096, True)])
def test_delays_up_to_the_formats_limit_compile(longest, refused):
    delays = torch.zeros(2, 3, dtype=torch.long)
    delays[1, 2] = longest
    net = torch.nn.Sequential(DelayedLinear(3, 2, delays), LIF(tau_mem=5.0))
    if refused:
        with pytest.raises(errors.UnsupportedModelError,
                           match="one of its delays is 4096 steps, and the simulator holds "
                                 "delays up to 4095"):
            kvr.compile(net)
    else:
        assert kvr.compile(net).format_version == "kvr-model-1"


@pytest.mark.parametrize("delays, message", [
    (torch.zeros(2, 3), "delays are whole steps: give an integer tensor, not torch.float32"),
    (torch.zeros(3, 2, dtype=torch.long), r"delays has shape \(3, 2\), and a layer of 3 inputs "
     r"and 2 outputs needs one delay per connection: shape \(2, 3\)"),
    (-torch.ones(2, 3, dtype=torch.long), "delays are steps ≥ 0, and one is -1"),
])
def test_construction_faults(delays, message):
    with pytest.raises(ValueError, match=message):
        DelayedLinear(3, 2, delays)


def test_a_step_is_not_a_sequence():
    with pytest.raises(ValueError, match=r"takes a sequence \[batch, steps, 3\], not a tensor "
                                         r"of shape \(4, 3\)"):
        DelayedLinear(3, 2, torch.zeros(2, 3, dtype=torch.long))(torch.zeros(4, 3))
