"""kvr.compile from torch and snnTorch models: the callable module, verify=, and every refusal
(test_compile_snntorch.py checks snnTorch's neurons against snnTorch's own forward pass)."""

import json

import numpy as np
import pytest

torch = pytest.importorskip("torch")
snntorch = pytest.importorskip("snntorch")

import kovarine as kvr  # noqa: E402
from conftest import unblob  # noqa: E402
from kovarine import errors  # noqa: E402
from kovarine.nn import LIF  # noqa: E402


def random_spikes(density, batch=64, steps=100, features=30, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.random((batch, steps, features)) < density).astype(np.float32)


def artifact_layers(artifact):
    return json.loads(artifact.text)["model"]["layers"]


def test_the_module_is_callable_and_keeps_its_extraction_pass(tmp_path):
    import kovarine.compile

    net = torch.nn.Sequential(torch.nn.Linear(3, 2), LIF(tau_mem=20.0))
    assert kvr.compile is kovarine.compile
    ir_json = kovarine.compile._build_ir_json(net)
    artifact = kvr.compile(net, path=tmp_path / "net.kvr")
    assert artifact.ir_json == ir_json
    assert artifact.path == tmp_path / "net.kvr"
    assert artifact.path.read_text(encoding="utf-8") == artifact.text
    assert artifact.advisory is None and artifact.agreement is None
    kvr.check_artifact(str(artifact.path))
    assert json.loads(ir_json)["layers"][1] == {"type": "lif", "tau_mem": 20.0, "tau_syn": None,
                                                "threshold": 1.0, "reset": "subtract"}


def test_another_step_warns_with_the_compilers_advisory():
    net = torch.nn.Sequential(torch.nn.Linear(3, 2), LIF(tau_mem=20.0))
    with pytest.warns(errors.RetimingWarning, match="authored dt=0.5000 ms"):
        artifact = kvr.compile(net, dt=0.5)
    assert artifact.advisory.startswith("RETIMING ADVISORY")


def test_nested_sequentials_are_flattened_in_order():
    net = torch.nn.Sequential(
        torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(4, 3)),
        torch.nn.Sequential(torch.nn.Sequential(LIF(tau_mem=5.0, reset="zero"))))
    layers = json.loads(kvr.compile._build_ir_json(net))["layers"]
    assert [layer["type"] for layer in layers] == ["flatten", "dense", "lif"]
    assert layers[0]["start_dim"] == 1 and layers[0]["end_dim"] == -1


def custom_module():
    class Doubler(torch.nn.Module):
        def forward(self, x):
            return 2 * x
    return Doubler()


class Reversed(torch.nn.Sequential):
    def forward(self, x):
        for module in reversed(self):
            x = module(x)
        return x


class Skipping(torch.nn.Sequential):
    def __iter__(self):
        return iter(list(self._modules.values())[1:])


class DoubledLinear(torch.nn.Linear):
    def forward(self, x):
        return 2 * super().forward(x)


class ShiftedConv(torch.nn.Conv2d):
    def _conv_forward(self, x, weight, bias):
        return super()._conv_forward(x, weight, bias) + 1


class EagerLeaky(snntorch.Leaky):
    def fire(self, mem):
        return super().fire(mem + 0.5)


def hooked(module, pre=False):
    if pre:
        module.register_forward_pre_hook(lambda _, args: (2 * args[0],))
    else:
        module.register_forward_hook(lambda _, args, out: 2 * out)
    return module


def replaced_forward(module):
    module.forward = lambda x: 2 * x
    return module


def inf_linear():
    linear = torch.nn.Linear(3, 3)
    with torch.no_grad():
        linear.bias.fill_(torch.inf)
    return linear


def zero_reset_set_later():
    neuron = snntorch.Leaky(beta=0.9)
    neuron.reset_mechanism = "zero"  # snnTorch keeps the subtracting update it was built with
    return neuron


def leaky():
    return snntorch.Leaky(beta=0.9, reset_mechanism="zero", reset_delay=False, init_hidden=True)


OVERRIDES = " of torch.nn.modules.{}, so it may not compute what {} computes"


@pytest.mark.parametrize("make, where, reason", [
    (lambda: torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.ReLU()),
     "module 1 `1` (torch.nn.modules.activation.ReLU)", "no layer of this kind"),
    (lambda: torch.nn.Sequential(torch.nn.Dropout(), torch.nn.Linear(2, 2)),
     "module 0", "no layer of this kind"),
    (lambda: custom_module(), "module 0", "no layer of this kind"),
    (lambda: torch.nn.Sequential(snntorch.Leaky(beta=0.9, inhibition=True,
                                                reset_mechanism="zero", reset_delay=False)),
     "module 0", "inhibition"),
    # what snnTorch computes that the simulator cannot, or not as the module says
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), snntorch.RSynaptic(
        alpha=0.8, beta=0.9, linear_features=3, reset_delay=False)),
     "module 1 `1` (snntorch", "with reset_delay=False, snnTorch 1.0's RSynaptic resets the spk "
     "and mem it was passed instead of its state"),
    (lambda: torch.nn.Sequential(torch.nn.Flatten(), snntorch.RLeaky(
        beta=0.9, conv2d_channels=2, kernel_size=3)),
     "module 1", "its recurrent connection is a convolution"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), zero_reset_set_later()),
     "module 1", 'its reset_mechanism was set to "zero" after it was built'),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), snntorch.Leaky(
        beta=0.9, spike_grad=lambda x: (x >= 0).float())),
     "module 1", "its spike_grad does not compute the step"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), snntorch.Leaky(
        beta=0.9, graded_spikes_factor=torch.tensor([1.0, 0.0, 1.0]), reset_delay=False)),
     "module 1", "a factor of 0 makes every potential NaN"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), snntorch.Leaky(
        beta=torch.full((2, 3), 0.9))),
     "module 1", "its beta has shape (2, 3); its layer has 3 neurons"),
    (lambda: torch.nn.Sequential(snntorch.Leaky(beta=0.9)),
     "module 0", "no layer before or after it fixes how many neurons it has"),
    # a dilation or groups, which only a simulated convolution has, or a pooling, with no input
    # shape to simulate them on
    (lambda: torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3, dilation=2)),
     "module 0", "nothing gives the shape of the model's input"),
    (lambda: torch.nn.Sequential(torch.nn.Conv2d(2, 2, 3, groups=2)), "module 0",
     "nothing gives the shape of the model's input"),
    (lambda: torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3, padding=1, padding_mode="reflect")),
     "module 0", "padding_mode"),
    # what calling the model runs is not what its classes compute
    (lambda: Reversed(torch.nn.Linear(3, 3), LIF(tau_mem=5.0)), "the model",
     "its class Reversed overrides forward" + OVERRIDES.format("container.Sequential",
                                                               "Sequential")),
    (lambda: Skipping(torch.nn.Linear(3, 3), LIF(tau_mem=5.0)), "the model",
     "its class Skipping overrides __iter__"),
    (lambda: hooked(torch.nn.Sequential(torch.nn.Linear(3, 3), LIF(tau_mem=5.0))), "the model",
     "it carries 1 forward hook(s), which change what it computes"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), hooked(torch.nn.Sequential(
        LIF(tau_mem=5.0)), pre=True)), "the Sequential `1`", "it carries 1 forward hook(s)"),
    (lambda: torch.nn.Sequential(hooked(torch.nn.Linear(3, 3)), LIF(tau_mem=5.0)),
     "module 0 `0` (torch.nn.modules.linear.Linear)", "it carries 1 forward hook(s)"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), hooked(leaky(), pre=True)),
     "module 1 `1` (snntorch", "it carries 1 forward hook(s)"),
    (lambda: torch.nn.Sequential(DoubledLinear(3, 3), LIF(tau_mem=5.0)),
     "module 0 `0` (test_compile_frontend.DoubledLinear)", "its class DoubledLinear overrides "
     "forward" + OVERRIDES.format("linear.Linear", "Linear")),
    (lambda: torch.nn.Sequential(ShiftedConv(1, 2, 3)), "module 0",
     "its class ShiftedConv overrides _conv_forward"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3), EagerLeaky(beta=0.9, init_hidden=True)),
     "module 1", "its class EagerLeaky overrides fire"),
    (lambda: torch.nn.Sequential(replaced_forward(torch.nn.Linear(3, 3)), LIF(tau_mem=5.0)),
     "module 0", "its forward is replaced on the module itself"),
    # weights the simulator's binary32 does not hold
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3, dtype=torch.float64), LIF(tau_mem=5.0)),
     "module 0",
     "its weight holds values that binary32 does not represent exactly (such as"),
    (lambda: torch.nn.Sequential(torch.nn.Linear(3, 3, dtype=torch.complex64)), "module 0",
     "its weight is torch.complex64"),
    (lambda: torch.nn.Sequential(inf_linear(), LIF(tau_mem=5.0)),
     "module 0", "its bias holds inf, which is not a finite binary32 number"),
])
def test_refusals_name_the_module_the_reason_and_the_fix(make, where, reason):
    with pytest.raises(errors.UnsupportedModelError) as refused:
        kvr.compile(make())
    message = str(refused.value)
    assert message.startswith(where) and reason in message and "Fix: " in message
    assert isinstance(refused.value, ValueError)


def test_a_global_forward_hook_is_refused():
    handle = torch.nn.modules.module.register_module_forward_hook(lambda _, args, out: out)
    try:
        with pytest.raises(errors.UnsupportedModelError, match="a global forward hook"):
            kvr.compile(torch.nn.Sequential(torch.nn.Linear(3, 2), LIF(tau_mem=5.0)))
    finally:
        handle.remove()


class KaimingLinear(torch.nn.Linear):
    """Initialised otherwise, computing what Linear computes."""

    def __init__(self, n_in, n_out):
        super().__init__(n_in, n_out, bias=False)

    def reset_parameters(self):
        torch.nn.init.kaiming_uniform_(self.weight)


def test_a_subclass_that_only_initialises_otherwise_compiles_and_agrees():
    torch.manual_seed(2)
    net = torch.nn.Sequential(KaimingLinear(30, 10), leaky())
    assert kvr.compile(net, verify=random_spikes(0.3)).agreement >= 0.999


@pytest.mark.parametrize("make, error, message", [
    # The second LIF layer is time-major: called as a whole, it reads the first's batch-major
    # output with batch and steps swapped, which a network stepped layer by layer never does.
    (lambda: torch.nn.Sequential(torch.nn.Linear(30, 24), LIF(tau_mem=5.0, threshold=0.5),
                                 torch.nn.Linear(24, 10),
                                 LIF(tau_mem=5.0, threshold=0.5, time_major=True)),
     errors.VerificationError, "below the required"),
    # Called on the whole sequence, Flatten joins steps and features.
    (lambda: torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(30, 10), LIF(tau_mem=5.0)),
     ValueError, r"verify= called the model once on the whole sequence on spike trains of shape "
     r"\(64, 100, 30\) \(torch.float32\), and it failed: mat1 and mat2 shapes cannot be "
     "multiplied"),
])
def test_verify_calls_the_model_as_it_is_called(make, error, message):
    torch.manual_seed(4)
    with pytest.raises(error, match=message):
        kvr.compile(make(), verify=random_spikes(0.3), tolerance=0.999)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float64])
def test_weights_of_other_dtypes_compile_to_their_binary32_values(dtype):
    torch.manual_seed(6)
    # Initialised in float32: converted, every weight is still a binary32 value.
    net = torch.nn.Sequential(torch.nn.Linear(30, 10), leaky()).to(dtype)
    # torch computes the model in its own dtype, the artifact in binary32: near, not exact.
    with pytest.warns(errors.ApproximationWarning,
                      match=f"torch computes it in {str(dtype)[6:]}.*verify= measured"):
        artifact = kvr.compile(net, verify=random_spikes(0.3), approximate=True)
    np.testing.assert_array_equal(unblob(artifact_layers(artifact)[0]["weights_b64"]),
                                  net[0].weight.detach().float().numpy().ravel())
    assert artifact.agreement > 0.9


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float64])
def test_a_model_computed_in_another_precision_is_refused_unless_approximate(dtype):
    net = torch.nn.Sequential(torch.nn.Linear(30, 10), leaky()).to(dtype)
    with pytest.raises(errors.UnsupportedModelError, match="model.float()") as refused:
        kvr.compile(net, verify=random_spikes(0.3))
    assert refused.value.reason.startswith(f"its parameters are {str(dtype)[6:]}, so torch "
                                           "computes it in")


@pytest.mark.parametrize("thing, message", [
    ({"layers": []}, "torch.nn.Sequential"),
    ('{"dt_ms": 1.0, "layers": []}', "compile_to_kvr"),
])
def test_something_that_is_no_model_is_refused(thing, message):
    with pytest.raises(errors.UnsupportedModelError, match=message):
        kvr.compile(thing)


def test_a_convolution_is_stored_with_a_warning():
    net = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3, padding="same"),
                              torch.nn.Flatten(), LIF(tau_mem=5.0))
    with pytest.warns(errors.NotSimulatedWarning, match="passes its input through unchanged"):
        ir_json = kvr.compile._build_ir_json(net)
    conv = json.loads(ir_json)["layers"][0]
    assert (conv["in_channels"], conv["out_channels"], conv["kernel_h"]) == (1, 2, 3)
    assert conv["stride"] == [1, 1] and conv["padding"] == [1, 1]
    np.testing.assert_array_equal(unblob(conv["weights_b64"]),
                                  net[0].weight.detach().numpy().ravel())


@pytest.mark.parametrize("options, message", [
    ({"dt": 0.0}, "dt must be a positive"),
    ({"tolerance": 0.5}, "tolerance= goes with verify="),
    ({"verify": np.zeros((2, 3)), "tolerance": 0.5}, "verify= takes spike trains"),
])
def test_argument_faults(options, message):
    net = torch.nn.Sequential(torch.nn.Linear(3, 2), LIF(tau_mem=20.0))
    with pytest.raises(ValueError, match=message):
        kvr.compile(net, **options)


def test_a_convolution_the_simulator_could_not_load_past_is_refused(tmp_path):
    net = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.Flatten(),
                              torch.nn.Linear(2 * 6 * 6, 10), LIF(tau_mem=5.0))
    with pytest.warns(errors.NotSimulatedWarning), \
            pytest.raises(errors.UnsupportedModelError, match="cannot load it") as refused:
        kvr.compile(net, path=tmp_path / "net.kvr")
    assert refused.value.reason.startswith("the simulator cannot load it: convolutions are stored "
                                           "but not simulated")
    assert "E0004" in refused.value.reason
    assert not (tmp_path / "net.kvr").exists()
