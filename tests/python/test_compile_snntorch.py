"""snnTorch's neurons compiled exactly: Leaky, Synaptic, RLeaky and RSynaptic side by side with
snnTorch's own forward pass on two-layer networks at moderate activity (20 → 64 → 10, default
initialised weights scaled so that 3–25 % of the hidden entries spike)."""

import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")
snntorch = pytest.importorskip("snntorch")

import kovarine as kvr  # noqa: E402
from kovarine import errors  # noqa: E402

BATCH, STEPS = 16, 80


def spikes(density, seed=0, features=20):
    rng = np.random.default_rng(seed)
    return (rng.random((BATCH, STEPS, features)) < density).astype(np.float32)


def neuron(kind, size, options):
    """An snnTorch neuron of `size` neurons; options that are functions are called with `size`
    (per-neuron values), the network steps it (init_hidden=True) unless told otherwise."""
    options = {"init_hidden": True, "beta": 0.9, **options}
    if kind.endswith("Synaptic"):
        options.setdefault("alpha", 0.8)
    if kind.startswith("R") and options.get("all_to_all", True):
        options["linear_features"] = size
    return getattr(snntorch, kind)(**{key: value(size) if callable(value) else value
                                      for key, value in options.items()})


def reset(net):
    for module in net:
        if isinstance(module, snntorch.SpikingNeuron):
            module.reset_mem()


def train(net):
    """A few Adam steps on random targets through snnTorch's surrogate gradient, so that learned
    parameters end up different for every neuron."""
    x = torch.from_numpy(spikes(0.3, seed=9))
    target = torch.randint(0, 10, (BATCH,), generator=torch.Generator().manual_seed(0))
    optimiser = torch.optim.Adam(net.parameters(), lr=0.02)
    for _ in range(4):
        reset(net)
        counts = sum(net(x[:, t]) for t in range(STEPS))
        loss = torch.nn.functional.cross_entropy(counts, target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()


def network(kind, options, *, dyadic=False):
    """Linear(20, 64) → neuron → Linear(64, 10) → neuron, default initialised and scaled (a
    synaptic current integrates its input about 1 / (1 - alpha) = 5 steps, hence less gain).
    `dyadic`: every weight, bias and V a multiple of 2^-10, so that every sum is exact."""
    options = dict(options)
    gain = options.pop("gain", 0.4 if kind.endswith("Synaptic") else 2.0)
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(20, 64), neuron(kind, 64, options),
                              torch.nn.Linear(64, 10), neuron(kind, 10, options))
    linears = [m for m in net.modules() if isinstance(m, torch.nn.Linear)]  # recurrent ones too
    with torch.no_grad():
        for linear in linears:
            linear.weight.mul_(gain)
            linear.bias.mul_(gain)
    if options.get("learn_beta"):
        train(net)
        learned = net[1].beta.detach()
        assert len(set(learned.tolist())) > 32  # they now differ between neurons
    if dyadic:
        with torch.no_grad():
            for parameter in [p for m in linears for p in m.parameters()] + [
                    m.recurrent.V for m in net if isinstance(getattr(m, "recurrent", None),
                                                             torch.nn.Module)
                    and hasattr(m.recurrent, "V")]:
                parameter.copy_(torch.round(parameter * 1024) / 1024)
    return net


def snntorch_forward(net, x):
    """snnTorch's own forward pass over x [batch, steps, features]: every step through the
    modules in order, each neuron from rest keeping its state (a neuron that returns its state
    keeps it too). The output spikes, and each neuron's stored mem (and syn) after every step,
    keyed as Model.simulate records them."""
    reset(net)
    outputs, states = [], {}
    with torch.no_grad():
        for t in range(x.shape[1]):
            h = torch.from_numpy(x[:, t])
            for position, module in enumerate(net):
                h = module(h)
                h = h[0] if isinstance(h, tuple) else h
                if isinstance(module, snntorch.SpikingNeuron):
                    states.setdefault((position, "v_mem"), []).append(module.mem.clone())
                    if hasattr(module, "syn"):
                        states.setdefault((position, "i_syn"), []).append(module.syn.clone())
            outputs.append(h)
    return (torch.stack(outputs, 1).numpy(),
            {key: torch.stack(values, 1).numpy() for key, values in states.items()})


def compile_and_load(net, x, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # exact: nothing to warn about
        artifact = kvr.compile(net, verify=x, path=tmp_path / "net.kvr")
    assert artifact.format_version == "kvr-model-1"
    return artifact, kvr.load(artifact.path)


RESETS = [("Leaky", {"reset_mechanism": mechanism, "reset_delay": delay})
          for mechanism in ("subtract", "zero") for delay in (True, False)]
RESETS += [("Synaptic", options) for _, options in RESETS]
MORE = [
    ("Leaky", {"beta": lambda n: torch.linspace(0.6, 0.95, n)}),
    ("Leaky", {"beta": lambda n: torch.full((n,), 0.9), "threshold": lambda n: torch.ones(n),
               "learn_beta": True, "learn_threshold": True}),
    ("Leaky", {"graded_spikes_factor": 2.5, "reset_delay": False}),
    ("Synaptic", {"init_hidden": False}),  # called with its state, handing it back
    ("RLeaky", {}),
    ("RLeaky", {"all_to_all": False, "V": lambda n: torch.linspace(-0.5, 0.5, n),
                "reset_mechanism": "zero", "reset_delay": False}),
    ("RLeaky", {"init_hidden": False, "reset_delay": False}),
    ("RSynaptic", {"reset_mechanism": "zero"}),
    ("RSynaptic", {"all_to_all": False, "V": lambda n: torch.linspace(-0.5, 0.5, n)}),
]


def case_id(kind, options):
    described = [f"{k}={'tensor' if callable(v) else v}" for k, v in options.items()]
    return "-".join([kind, *described])


@pytest.mark.parametrize("kind, options, density", [
    pytest.param(kind, options, density, id=f"{case_id(kind, options)}-{density}")
    for kind, options in RESETS for density in (0.05, 0.3)] + [
    pytest.param(kind, options, 0.3, id=case_id(kind, options)) for kind, options in MORE])
def test_output_spikes_agree_with_snntorchs_own_forward(kind, options, density, tmp_path):
    net = network(kind, options)
    x = spikes(density)
    artifact, model = compile_and_load(net, x, tmp_path)
    reference, _ = snntorch_forward(net, x)
    result = model.simulate(x, record=[1])
    assert 0.03 <= np.mean(result.record[1] != 0) <= 0.25  # moderate activity, not silence
    assert np.mean(reference != 0) > 0.01
    agreement = np.mean(result.spikes == reference)
    assert agreement >= 0.999 and artifact.agreement >= 0.999


@pytest.mark.parametrize("kind, options", [pytest.param(*case, id=case_id(*case)) for case in [
    *RESETS, *MORE,
    ("Leaky", {"reset_mechanism": "none"}),
    ("Synaptic", {"reset_mechanism": "none"}),
    ("RLeaky", {"reset_mechanism": "none", "all_to_all": False}),
    # Strong input: stored potentials stay above the threshold after a reset, so the next step
    # resets again before firing and undoes it where the neuron does not fire.
    ("Leaky", {"reset_delay": False, "gain": 8.0}),
    ("Synaptic", {"reset_delay": False, "gain": 4.0}),
    # A negative threshold with zero reset: r = 1 without a spike doubles the potential.
    ("Leaky", {"reset_mechanism": "zero", "reset_delay": False, "threshold": -0.25}),
    # The forward pass clamps beta and alpha to [0, 1].
    ("Synaptic", {"beta": lambda n: torch.linspace(-0.5, 1.5, n),
                  "alpha": lambda n: torch.linspace(1.5, -0.5, n)}),
]])
def test_membranes_and_currents_are_snntorchs_bit_for_bit(kind, options, tmp_path):
    """With every dense sum exact, the artifact's states are snnTorch's to the last bit: the
    arithmetic is the same, not only the spikes."""
    net = network(kind, options, dyadic=True)
    x = spikes(0.3)
    _, model = compile_and_load(net, x, tmp_path)
    reference, states = snntorch_forward(net, x)
    result = model.simulate(x, record=list(states))
    np.testing.assert_array_equal(result.spikes, reference)
    for key, values in states.items():
        np.testing.assert_array_equal(result.record[key].view(np.uint32), values.view(np.uint32),
                                      err_msg=f"{key}")


def test_thread_counts_give_the_same_bits(tmp_path):
    torch.manual_seed(5)
    net = torch.nn.Sequential(
        snntorch.Leaky(beta=torch.linspace(0.5, 0.9, 20), reset_delay=False, init_hidden=True),
        torch.nn.Linear(20, 64),
        snntorch.RSynaptic(alpha=0.8, beta=0.9, linear_features=64, init_hidden=True),
        torch.nn.Linear(64, 32),
        snntorch.RLeaky(beta=0.85, all_to_all=False, V=torch.rand(32), reset_mechanism="zero",
                        init_hidden=True),
        torch.nn.Linear(32, 10),
        snntorch.Synaptic(alpha=torch.rand(10), beta=0.9, init_hidden=True))
    x = spikes(0.3)
    _, model = compile_and_load(net, x, tmp_path)
    record = [0, 2, 4, (2, "v_mem"), (2, "i_syn"), (4, "v_mem"), (6, "v_mem")]
    runs = [model.simulate(x, threads=threads, record=record) for threads in (1, 2, 0)]
    assert runs[0].spikes.any()
    for run in runs[1:]:
        np.testing.assert_array_equal(run.spikes, runs[0].spikes)
        for key in record:
            np.testing.assert_array_equal(run.record[key].view(np.uint8),
                                          runs[0].record[key].view(np.uint8))


def test_a_retimed_model_is_verified_as_retimed_and_refused_below_the_tolerance(tmp_path):
    """Authored at another step, the decays are retimed to the simulator's 1 ms step (the
    compiler's advisory says so), so the artifact no longer computes the model's own steps."""
    net = network("Leaky", {})
    with pytest.warns(errors.RetimingWarning), \
            pytest.raises(errors.VerificationError) as low:
        kvr.compile(net, dt=0.5, verify=spikes(0.3), tolerance=0.999,
                    path=tmp_path / "net.kvr")
    assert not (tmp_path / "net.kvr").exists()
    assert low.value.agreement < 0.999
