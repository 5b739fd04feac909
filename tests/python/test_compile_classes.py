"""Model classes compiled directly: a class whose forward runs its layers as one chain, in any of
the ways tutorials write it, compiles to what the equivalent Sequential compiles to and is
verified through its own forward; anything else is refused with the reason and that Sequential."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")
snn = pytest.importorskip("snntorch")

import kovarine as kvr  # noqa: E402
from kovarine import errors  # noqa: E402
from kovarine.compile import _build_ir_json  # noqa: E402
from snntorch_classes import CSNN, Tutorial5  # noqa: E402

nn = torch.nn
F = torch.nn.functional
STEPS = 25


class StaticInput(Tutorial5):
    """Tutorial 5 as written: the same input x [batch, features] fed at each of STEPS steps."""

    def forward(self, x):
        mem1, mem2 = self.lif1.init_leaky(), self.lif2.init_leaky()
        spk2_rec = []
        for _ in range(STEPS):
            spk1, mem1 = self.lif1(self.fc1(x), mem1)
            spk2, mem2 = self.lif2(self.fc2(spk1), mem2)
            spk2_rec.append(spk2)
        return torch.stack(spk2_rec)


class BatchMajor(Tutorial5):
    """A loop over x[:, step], stacked along dim 1, returning spikes only."""

    def forward(self, x):
        mem1, mem2 = self.lif1.init_leaky(), self.lif2.init_leaky()
        out = []
        for step in range(x.shape[1]):
            spk1, mem1 = self.lif1(self.fc1(x[:, step]), mem1)
            spk2, mem2 = self.lif2(self.fc2(spk1), mem2)
            out.append(spk2)
        return torch.stack(out, dim=1)


class OneStep(nn.Module):
    """No time loop: neurons that keep their state (init_hidden=True), one step per call, the
    layers inside a Sequential attribute."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(20, 48), snn.Leaky(beta=0.9, init_hidden=True))
        self.head = nn.Linear(48, 10)
        self.out = snn.Leaky(beta=0.9, init_hidden=True)
        with torch.no_grad():
            for fc in (self.body[0], self.head):
                fc.weight.mul_(2.0)

    def forward(self, x):
        return self.out(self.head(self.body(x)))

    def sequential(self):
        return nn.Sequential(self.body[0], self.body[1], self.head, self.out)


class WholeSequence(nn.Module):
    """kovarine.nn layers, which take the whole sequence [batch, steps, features] at once."""

    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(20, 48)
        self.lif1 = kvr.nn.LIF(tau_mem=10.0)
        self.fc2 = nn.Linear(48, 10)
        self.lif2 = kvr.nn.LIF(tau_mem=10.0)
        with torch.no_grad():
            for fc in (self.fc1, self.fc2):
                fc.weight.mul_(2.0)

    def forward(self, x):
        return self.lif2(self.fc2(self.lif1(self.fc1(x))))

    def sequential(self):
        return nn.Sequential(self.fc1, self.lif1, self.fc2, self.lif2)


def spikes(shape, density=0.3, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.random(shape) < density).astype(np.float32)


def own_forward(model, x):
    """The class's output spikes on x [batch, steps, ...], as its user calls it."""
    with torch.no_grad():
        if isinstance(model, BatchMajor):
            return model(torch.from_numpy(x)).numpy()
        if isinstance(model, StaticInput):
            return model(torch.from_numpy(x[:, 0])).transpose(0, 1).numpy()
        if isinstance(model, WholeSequence):
            return model(torch.from_numpy(x)).numpy()
        if isinstance(model, OneStep):
            for lif in (model.body[1], model.out):
                lif.reset_mem()
            return torch.stack([model(torch.from_numpy(x[:, t])) for t in range(x.shape[1])],
                               1).numpy()
        return model(torch.from_numpy(x).transpose(0, 1))[0].transpose(0, 1).numpy()


@pytest.mark.parametrize("make, shape", [
    (Tutorial5, (16, 80, 20)),
    (StaticInput, (16, STEPS, 20)),
    (BatchMajor, (16, 80, 20)),
    (OneStep, (16, 80, 20)),
    (WholeSequence, (16, 80, 20)),
    (CSNN, (8, 25, 1, 28, 28)),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_a_class_compiles_to_its_sequential_and_agrees_with_its_own_forward(make, shape,
                                                                              tmp_path):
    torch.manual_seed(0)
    model = make()
    x = spikes(shape)
    if make is StaticInput:
        x = np.repeat(x[:, :1], STEPS, axis=1)  # the one input it feeds at every step
    artifact = kvr.compile(model, verify=x, path=tmp_path / "net.kvr")
    assert artifact.ir_json == _build_ir_json(model.sequential(), input_shape=shape[2:])
    result = kvr.load(artifact.path).simulate(x.reshape(*shape[:2], -1), record=[1])
    reference = own_forward(model, x)
    assert 0.01 < np.mean(reference != 0) < 0.5
    assert np.mean(result.spikes == reference.reshape(result.spikes.shape)) >= 0.999
    assert artifact.agreement >= 0.999


def test_a_norse_class_with_its_own_time_loop_compiles_and_agrees():
    norse = pytest.importorskip("norse.torch")

    class NorseNet(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc1, self.lif1 = nn.Linear(20, 48), norse.LIFCell()
            self.fc2, self.lif2 = nn.Linear(48, 10), norse.LIFCell()
            with torch.no_grad():
                for fc in (self.fc1, self.fc2):
                    fc.weight.mul_(12.0)
                    fc.bias.mul_(12.0)

        def forward(self, x):
            state1 = state2 = None
            out = []
            for t in range(x.shape[0]):
                z, state1 = self.lif1(self.fc1(x[t]), state1)
                z, state2 = self.lif2(self.fc2(z), state2)
                out.append(z)
            return torch.stack(out)

    torch.manual_seed(0)
    model = NorseNet()
    x = spikes((16, 60, 20), density=0.2)
    artifact = kvr.compile(model, verify=x)
    assert artifact.ir_json == _build_ir_json(
        nn.Sequential(model.fc1, model.lif1, model.fc2, model.lif2))
    with torch.no_grad():
        reference = model(torch.from_numpy(x).transpose(0, 1)).transpose(0, 1).numpy()
    assert 0.01 < np.mean(reference) < 0.3 and artifact.agreement >= 0.999


def test_a_class_that_feeds_one_input_at_every_step_is_verified_on_constant_trains_only():
    x = spikes((4, 30, 20))
    with pytest.raises(ValueError, match="25 steps that are the same at every step"):
        kvr.compile(StaticInput(), verify=x)


def test_a_csnn_class_compiles_from_its_input_shape_alone():
    artifact = kvr.compile(CSNN(), input_shape=(1, 28, 28))
    assert artifact.format_version == "kvr-model-1"
    assert '"conv2d"' in artifact.ir_json and '"pool2d"' in artifact.ir_json


class Refused(Tutorial5):
    def __init__(self, forward):
        super().__init__()
        self.fc3 = nn.Linear(48, 10)
        self.step = forward

    def forward(self, x):
        mem1, mem2 = self.lif1.init_leaky(), self.lif2.init_leaky()
        out = []
        for t in range(x.shape[0]):
            spk1, mem1 = self.lif1(self.fc1(x[t]), mem1)
            spk2, mem2, spk1 = self.step(self, spk1, mem1, mem2)
            out.append(spk2)
        return torch.stack(out)


def residual(m, spk1, mem1, mem2):
    return *m.lif2(m.fc2(spk1) + m.fc3(spk1), mem2), spk1


def membrane_into_a_layer(m, spk1, mem1, mem2):
    return *m.lif2(m.fc2(mem1), mem2), spk1


def state_of_another_layer(m, spk1, mem1, mem2):
    return *m.lif2(m.fc2(spk1), mem1), spk1


def operation_between(m, spk1, mem1, mem2):
    return *m.lif2(F.relu(m.fc2(spk1)), mem2), spk1


def layer_twice(m, spk1, mem1, mem2):
    return *m.lif2(m.fc2(spk1), mem2), m.fc2(spk1)


def hidden_spikes_out(m, spk1, mem1, mem2):
    spk2, mem2 = m.lif2(m.fc2(spk1), mem2)
    return spk1[:, :10], mem2, spk1


def scaled_output(m, spk1, mem1, mem2):
    spk2, mem2 = m.lif2(m.fc2(spk1), mem2)
    return 2 * spk2, mem2, spk1


@pytest.mark.parametrize("step, reason", [
    (residual, "`fc3` something other than the output of `fc2`"),
    (membrane_into_a_layer, "`fc2` something other than the output of `lif1`"),
    (state_of_another_layer, "hands `lif2` a state of `lif1`"),
    (operation_between, "`lif2` something other than the output of `fc2`"),
    (layer_twice, "calls `fc2` more than once in a step"),
    (hidden_spikes_out, "its output 0 is not the last layer's spikes"),
    (scaled_output, "its output 0 is not the last layer's spikes"),
], ids=lambda v: getattr(v, "__name__", None))
def test_a_class_that_is_not_one_chain_is_refused_with_the_sequential_to_build(step, reason):
    # Seeded: with weights under which the last layer never fires on the front door's probe,
    # `2 * spk2` equals `spk2` there and the class would be accepted.
    torch.manual_seed(0)
    with pytest.raises(errors.UnsupportedModelError) as refused:
        kvr.compile(Refused(step), input_shape=(20,))
    assert reason in refused.value.reason
    assert refused.value.where == "the model (test_compile_classes.Refused)"
    assert "torch.nn.Sequential(model.fc1, model.lif1, model.fc2" in refused.value.fix


def test_poolings_and_flattenings_between_layers_compile_as_their_modules(tmp_path):
    """snnTorch's tutorial-6 CSNN as written: F.max_pool2d and .view in its forward."""

    class Functional(CSNN):
        def forward(self, x):
            mem1, mem2, mem3 = (lif.init_leaky() for lif in (self.lif1, self.lif2, self.lif3))
            spk_rec, mem_rec = [], []
            for step in range(x.size(0)):
                spk1, mem1 = self.lif1(F.max_pool2d(self.conv1(x[step]), 2), mem1)
                spk2, mem2 = self.lif2(F.max_pool2d(self.conv2(spk1), kernel_size=2), mem2)
                spk3, mem3 = self.lif3(self.fc1(spk2.view(spk2.size(0), -1)), mem3)
                spk_rec.append(spk3)
                mem_rec.append(mem3)
            return torch.stack(spk_rec), torch.stack(mem_rec)

    torch.manual_seed(0)
    model = Functional()
    x = spikes((4, 20, 1, 28, 28))
    artifact = kvr.compile(model, verify=x)
    assert artifact.ir_json == _build_ir_json(model.sequential(), input_shape=(1, 28, 28))
    assert artifact.agreement >= 0.999
    assert 0.01 < np.mean(own_forward(model, x)) < 0.5


def test_a_pooling_that_no_module_computes_is_refused():
    class Unpooled(CSNN):
        def forward(self, x):
            mem1 = self.lif1.init_leaky()
            out = []
            for step in range(x.size(0)):
                spk1, mem1 = self.lif1(F.lp_pool2d(self.conv1(x[step]), 2, 2), mem1)
                out.append(spk1)
            return torch.stack(out)

    with pytest.raises(errors.UnsupportedModelError) as refused:
        kvr.compile(Unpooled(), input_shape=(1, 28, 28))
    assert "`lif1` something other than the output of `conv1`" in refused.value.reason
    assert "F.max_pool2d, F.avg_pool2d and a flattening" in refused.value.fix


def test_a_class_with_a_forward_hook_is_refused():
    model = Tutorial5()
    model.register_forward_hook(lambda module, args, output: output)
    with pytest.raises(errors.UnsupportedModelError, match="forward hook"):
        kvr.compile(model, input_shape=(20,))
