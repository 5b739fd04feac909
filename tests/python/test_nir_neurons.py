"""NIR's neuron family, recurrence, convolutions, pooling and delays through from_nir: what the
simulator computes against NIR's equations stepped in float64 here (written from NIR's
definitions, not from the package), against reference_forward, and against snnTorch's own
forward pass for its recurrent and convolutional exports; thread counts give the same bits."""

import json
import warnings

import pytest

np = pytest.importorskip("numpy")
nir = pytest.importorskip("nir")

import kovarine  # noqa: E402
from kovarine import nir as kvr_nir  # noqa: E402

DT = 1e-3
SNNTORCH_DT = 1e-4  # the step snnTorch's exporter writes its time constants for


def random_spikes(shape, density=0.3, seed=5):
    return (np.random.default_rng(seed).random(shape) < density).astype(np.float32)


def per_neuron(n, **values):
    return {key: np.broadcast_to(np.asarray(value, dtype=np.float64), (n,)).copy()
            for key, value in values.items()}


def run(graph, spikes, tmp_path, dt=DT, threads=(1, 2, 0)):
    """The graph compiled and simulated on each thread count: the outputs, the same bits on
    every count."""
    kovarine.compile(graph, dt=dt, path=tmp_path / "model.kvr")
    model = kovarine.load(tmp_path / "model.kvr")
    first, *others = (model.simulate(spikes, threads=n).spikes for n in threads)
    for other in others:
        assert other.tobytes() == first.tobytes()
    return first.astype(np.float64)


def euler(nodes, spikes):
    """A chain of Affine, Linear, LIF, CubaLIF and LI nodes by NIR's equations under forward
    Euler at DT: tau dv/dt = v_leak - v + r*I (I: x, or CubaLIF's current, tau_syn dI/dt =
    -I + w_in*x); a spike when v > v_threshold, then v = v_reset."""
    states = [{} for _ in nodes]
    outputs = []
    for t in range(spikes.shape[1]):
        x = spikes[:, t].astype(np.float64)
        for node, state in zip(nodes, states):
            if isinstance(node, (nir.Affine, nir.Linear)):
                x = x @ node.weight.T + (node.bias if isinstance(node, nir.Affine) else 0.0)
                continue
            v, i = state.get("v", np.zeros_like(x)), state.get("i", np.zeros_like(x))
            tau, drive = getattr(node, "tau", None), x
            if isinstance(node, nir.CubaLIF):
                i = i + DT / node.tau_syn * (node.w_in * x - i)
                tau, drive = node.tau_mem, i
            v = v + DT / tau * (node.v_leak - v + node.r * drive)
            if isinstance(node, nir.LI):
                state.update(v=v)
                x = v
                continue
            fired = v > node.v_threshold
            state.update(v=np.where(fired, node.v_reset, v), i=i)
            x = fired.astype(np.float64)
        outputs.append(x)
    return np.stack(outputs, axis=1)


def cuba_network(rng):
    """Affine -> CubaLIF -> Affine -> CubaLIF, every parameter differing between neurons, with
    resting and reset potentials other than 0."""
    def neurons(n):
        return nir.CubaLIF(**per_neuron(
            n, tau_syn=rng.uniform(3e-3, 8e-3, n), tau_mem=rng.uniform(1e-2, 3e-2, n),
            r=rng.uniform(0.5, 1.5, n) * 40.0, w_in=rng.uniform(0.5, 1.5, n), v_leak=0.05,
            v_threshold=rng.uniform(0.8, 1.2, n), v_reset=rng.uniform(-0.3, 0.0, n)))
    return [nir.Affine(weight=rng.normal(0.0, 0.35, (48, 20)), bias=np.full(48, 0.01)),
            neurons(48), nir.Affine(weight=rng.normal(0.0, 0.3, (10, 48)), bias=np.zeros(10)),
            neurons(10)]


def li_readout(rng):
    """Affine -> LIF (per-neuron tau and threshold) -> Linear -> LI."""
    return [nir.Affine(weight=rng.normal(0.0, 0.5, (40, 20)), bias=np.zeros(40)),
            nir.LIF(**per_neuron(40, tau=rng.uniform(1e-2, 3e-2, 40), r=40.0, v_leak=0.0,
                                 v_threshold=rng.uniform(0.6, 1.0, 40), v_reset=0.0)),
            nir.Linear(weight=rng.normal(0.0, 0.5, (6, 40))),
            nir.LI(**per_neuron(6, tau=rng.uniform(1e-2, 2e-2, 6), r=15.0, v_leak=0.1))]


@pytest.mark.parametrize("density", [0.05, 0.3])
@pytest.mark.parametrize("network", [cuba_network, li_readout])
def test_neuron_layers_compute_nir_equations(network, density, tmp_path):
    nodes = network(np.random.default_rng(11))
    graph = nir.NIRGraph.from_list(*nodes)
    spikes = random_spikes((32, 120, 20), density)
    expected = euler(nodes, spikes)
    got = run(graph, spikes, tmp_path)
    assert 0.03 <= euler(nodes[:2], spikes).mean() <= 0.25  # the hidden layer's firing
    reference = kvr_nir.reference_forward(graph, spikes, dt=DT)
    verified = kovarine.compile(graph, dt=DT, verify=spikes)
    assert verified.agreement >= 0.999
    # And the graph to_nir writes back, by its own equations.
    returned = kvr_nir.reference_forward(kvr_nir.to_nir(verified, dt=DT), spikes, dt=DT)
    if isinstance(nodes[-1], nir.LI):
        scale = np.abs(expected).max()
        for values in (got, reference, returned):
            np.testing.assert_allclose(values, expected, rtol=1e-5, atol=1e-5 * scale)
    else:
        assert 0.02 < expected.mean() < 0.5
        for values in (got, reference, returned):
            assert np.mean(values == expected) >= 0.999


def lif(n, tau=0.01, r=10.0, threshold=0.7):
    return nir.LIF(**per_neuron(n, tau=tau, r=r, v_leak=0.0, v_threshold=threshold, v_reset=0.0))


def graph_of(nodes, edges):
    return nir.NIRGraph(nodes=nodes, edges=edges, type_check=False)


def recurrent(rng, nested):
    """Linear -> LIF <-> Affine (a recurrent layer all to all), in the flat form or as a nested
    graph, -> Linear -> CubaLIF <-> Linear (diagonal: one to one)."""
    w_in, w_out = rng.normal(0.0, 0.6, (16, 12)), rng.normal(0.0, 0.8, (6, 16))
    rec = nir.Affine(weight=rng.normal(0.0, 0.3, (16, 16)), bias=np.full(16, 0.02))
    cuba = nir.CubaLIF(**per_neuron(6, tau_syn=5e-3, tau_mem=1e-2, r=10.0, w_in=5.0, v_leak=0.0,
                                    v_threshold=0.5, v_reset=0.0))
    self_weight = nir.Linear(weight=np.diag(rng.uniform(-0.5, 0.5, 6)))
    nodes = {"in": nir.Input(np.array([12])), "w": nir.Linear(weight=w_in),
             "v": nir.Linear(weight=w_out), "out": nir.Output(np.array([6]))}
    edges = [("in", "w"), ("v", "c.input"), ("c.output", "out")]
    if nested:
        nodes["r"] = graph_of({"input": nir.Input(np.array([16])), "lif": lif(16),
                               "w_rec": rec, "output": nir.Output(np.array([16]))},
                              [("input", "lif"), ("lif", "w_rec"), ("w_rec", "lif"),
                               ("lif", "output")])
        edges += [("w", "r"), ("r", "v")]
    else:
        nodes.update({"lif": lif(16), "rec": rec})
        edges += [("w", "lif"), ("lif", "rec"), ("rec", "lif"), ("lif", "v")]
    nodes["c"] = graph_of({"input": nir.Input(np.array([6])), "cuba": cuba, "self": self_weight,
                           "output": nir.Output(np.array([6]))},
                          [("input", "cuba"), ("cuba", "self"), ("self", "cuba"),
                           ("cuba", "output")])
    return graph_of(nodes, edges)


def convolutions(rng):
    """Conv2d (dilation 2, groups 2, bias) -> LIF -> SumPool2d -> AvgPool2d (padded) ->
    Flatten -> Linear -> LIF, the input shape given by the Input node."""
    return graph_of(
        {"in": nir.Input(np.array([2, 9, 9])),
         "conv": nir.Conv2d(input_shape=(9, 9), weight=rng.normal(0.0, 0.8, (4, 1, 3, 3)),
                            stride=1, padding=2, dilation=2, groups=2, bias=np.full(4, 0.1)),
         "lif": lif(4 * 9 * 9, threshold=0.5),
         "sum": nir.SumPool2d(kernel_size=np.array([2, 2]), stride=np.array([2, 2]),
                              padding=np.array([0, 0])),
         "avg": nir.AvgPool2d(kernel_size=np.array([2, 2]), stride=np.array([1, 2]),
                              padding=np.array([1, 1])),
         "flat": nir.Flatten(input_type={"input": np.array([4, 5, 3])}, start_dim=0, end_dim=-1),
         "linear": nir.Linear(weight=rng.normal(0.0, 1.0, (5, 60))),
         "out_lif": lif(5, threshold=0.3), "out": nir.Output(np.array([5]))},
        [("in", "conv"), ("conv", "lif"), ("lif", "sum"), ("sum", "avg"), ("avg", "flat"),
         ("flat", "linear"), ("linear", "out_lif"), ("out_lif", "out")])


def delays(rng):
    """Delay (per input, 0-15 steps) -> Linear -> Delay (per output) -> IF."""
    return nir.NIRGraph.from_list(
        nir.Delay(delay=rng.integers(0, 16, 12) * DT), nir.Linear(weight=rng.normal(0, 1, (8, 12))),
        nir.Delay(delay=rng.integers(0, 4, 8) * DT),
        nir.IF(**per_neuron(8, r=1.0 / DT, v_threshold=1.0, v_reset=0.0)))


def unfolded_gains(rng):
    """Gains with no dense node before them, which stay the neurons' own: LIF first (r = 3
    tau/dt), a Scale between neurons, and a membrane faster than the simulator's LIF layers."""
    return nir.NIRGraph.from_list(
        lif(12, r=30.0, threshold=0.8), nir.Scale(scale=rng.uniform(0.5, 2.0, 12)),
        nir.LIF(**per_neuron(12, tau=1.2e-3, r=3.0, v_leak=0.0, v_threshold=0.3, v_reset=0.0)),
        nir.Linear(weight=rng.normal(0.0, 1.0, (4, 12))))


@pytest.mark.parametrize("build, features", [
    (lambda rng: recurrent(rng, nested=False), 12), (lambda rng: recurrent(rng, nested=True), 12),
    (convolutions, 2 * 9 * 9), (delays, 12), (unfolded_gains, 12)],
    ids=["recurrent", "recurrent-nested", "convolutions", "delays", "unfolded-gains"])
def test_graph_runs_as_its_own_equations(build, features, tmp_path):
    graph = build(np.random.default_rng(3))
    spikes = random_spikes((16, 80, features), 0.2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing is passed over, nothing approximated
        got = run(graph, spikes, tmp_path)
    reference = kvr_nir.reference_forward(graph, spikes, dt=DT).astype(np.float64)
    if build is unfolded_gains:  # a Linear last: values
        assert reference.std() > 0.1
        np.testing.assert_allclose(got, reference, rtol=1e-4, atol=1e-5)
    else:
        assert 0.02 < reference.mean() < 0.6  # a real workload
        assert np.mean(got == reference) >= 0.999
    # And back: the graph to_nir writes computes the same.
    back = kvr_nir.to_nir(kovarine.compile(graph, dt=DT), dt=DT)
    again = kvr_nir.reference_forward(back, spikes, dt=DT)
    assert np.mean(np.isclose(again, reference, rtol=1e-4, atol=1e-5)) >= 0.999


def test_recurrence_joins_the_input_of_the_next_step(tmp_path):
    """One neuron that feeds itself -2: a spike at step t takes -2 off the input of t + 1."""
    graph = graph_of({"in": nir.Input(np.array([1])), "w": nir.Linear(weight=np.ones((1, 1))),
                      "n": nir.IF(**per_neuron(1, r=1.0, v_threshold=0.5, v_reset=0.0)),
                      "rec": nir.Linear(weight=np.full((1, 1), -2.0)),
                      "out": nir.Output(np.array([1]))},
                     [("in", "w"), ("w", "n"), ("n", "rec"), ("rec", "n"), ("n", "out")])
    spikes = np.ones((1, 6, 1), dtype=np.float32)
    # v: 1 (fires, to 0), 1 - 2 = -1, 0, 1 (fires), -1, 0
    expected = np.array([1, 0, 0, 1, 0, 0], dtype=np.float64).reshape(1, 6, 1)
    np.testing.assert_array_equal(kvr_nir.reference_forward(graph, spikes, dt=1.0), expected)
    np.testing.assert_array_equal(run(graph, spikes, tmp_path, dt=1.0), expected)


@pytest.fixture
def snntorch_modules():
    torch = pytest.importorskip("torch")
    snntorch = pytest.importorskip("snntorch")
    pytest.importorskip("nirtorch")

    def leaky(*shape, recurrent=None):
        options = dict(beta=torch.full(shape, 0.9), threshold=torch.ones(shape),
                       reset_mechanism="zero", reset_delay=False, init_hidden=True)
        if recurrent is None:
            return snntorch.Leaky(**options)
        return snntorch.RLeaky(**options, **recurrent)

    return torch, snntorch, leaky


def snntorch_forward(net, spikes):
    import snntorch.utils
    import torch

    snntorch.utils.reset(net)
    with torch.no_grad():
        return torch.stack([net(torch.from_numpy(spikes[:, t])) for t in range(spikes.shape[1])],
                           dim=1).numpy()


def exported(net, sample, **options):
    from snntorch.export_nir import export_to_nir

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # nirtorch's older entry point
        return export_to_nir(net, sample, **options)


@pytest.mark.parametrize("form", ["flat", "nested"])
@pytest.mark.parametrize("all_to_all", [True, False], ids=["all-to-all", "one-to-one"])
def test_snntorch_rleaky_runs_as_snntorch_runs_it(snntorch_modules, all_to_all, form, tmp_path):
    torch, _, leaky = snntorch_modules
    from snntorch.export_nir import _extract_snntorch_module

    torch.manual_seed(0)
    n = 32
    recurrence = ({"linear_features": n} if all_to_all else
                  {"all_to_all": False, "V": torch.empty(n).uniform_(-0.5, 0.5)})
    layers = [torch.nn.Linear(20, n), leaky(n, recurrent=recurrence), torch.nn.Linear(n, 8),
              leaky(8)]
    with torch.no_grad():
        layers[0].weight.mul_(3.0)
        layers[2].weight.mul_(3.0)
    net = torch.nn.Sequential(*layers)
    graph = exported(net, torch.zeros(20))  # one step, no batch dimension
    if form == "nested":  # the recurrent layer as the subgraph snnTorch builds for it
        nodes = {name: node for name, node in graph.nodes.items() if not name.startswith("1.")}
        nodes["1"] = _extract_snntorch_module(net[1])
        edges = [(a.split(".")[0], b.split(".")[0]) for a, b in graph.edges
                 if not (a.startswith("1.") and b.startswith("1."))]
        graph = graph_of(nodes, edges)
    spikes = random_spikes((32, 100, 20), 0.3)
    expected = snntorch_forward(net, spikes)
    hidden = snntorch_forward(net[:2], spikes)
    assert 0.03 <= hidden.mean() <= 0.25 and 0.02 < expected.mean() < 0.6
    layers = json.loads(kvr_nir.from_nir(graph, dt=SNNTORCH_DT))["layers"]
    assert layers[1]["recurrence"] == ("all_to_all" if all_to_all else "one_to_one")
    assert np.mean(run(graph, spikes, tmp_path, dt=SNNTORCH_DT) == expected) >= 0.999
    reference = kvr_nir.reference_forward(graph, spikes, dt=SNNTORCH_DT)
    assert np.mean(reference == expected) >= 0.999


@pytest.mark.parametrize("pool", ["AvgPool2d", "none"])
def test_snntorch_convolutional_network_runs_as_snntorch_runs_it(snntorch_modules, pool,
                                                                 tmp_path):
    torch, _, leaky = snntorch_modules
    torch.manual_seed(1)
    pooled = pool != "none"
    net = torch.nn.Sequential(
        torch.nn.Conv2d(2, 8, 3, padding=1), leaky(8, 8, 8),
        *([torch.nn.AvgPool2d(2)] if pooled else []),
        torch.nn.Conv2d(8, 8, 3, padding=1, stride=1 if pooled else 2, groups=2),
        leaky(8, 4, 4), torch.nn.Flatten(), torch.nn.Linear(128, 5), leaky(5))
    with torch.no_grad():
        for index in (0, len(net) - 5, len(net) - 2):
            net[index].weight.mul_(3.0)
    sample = torch.zeros(1, 2, 8, 8)
    # A convolution exports only with a batch dimension, left out of the graph's types.
    graph = exported(net, sample, ignore_dims=[0])
    images = random_spikes((16, 60, 2, 8, 8), 0.2)
    expected = snntorch_forward(net, images)
    spikes = images.reshape(16, 60, -1)  # channel-major, as the simulator holds a feature map
    assert 0.01 < expected.mean() < 0.6
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the convolutions are simulated: no warning
        got = run(graph, spikes, tmp_path, dt=SNNTORCH_DT)
    assert np.mean(got == expected) >= 0.999
    assert np.mean(kvr_nir.reference_forward(graph, spikes, dt=SNNTORCH_DT) == expected) >= 0.999
