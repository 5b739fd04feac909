"""NIR graphs written by each framework's own exporter, read with `framework=` as that framework
computes them: the compiled model against the framework's own forward pass on the same spikes,
at moderate activity; the settings each exporter leaves out, named when the graph is read; the
.nir files each exporter's graphs make, read back as the graph in memory is."""

import json
import subprocess
import sys
import warnings
from dataclasses import dataclass
from typing import Callable

import pytest

np = pytest.importorskip("numpy")
torch = pytest.importorskip("torch")
nir = pytest.importorskip("nir")

import kovarine  # noqa: E402
from kovarine import nir as kvr_nir  # noqa: E402
from kovarine.errors import UnrecordedSettingWarning, UnsupportedModelError  # noqa: E402

BATCH, STEPS, N_IN, N_HIDDEN, N_OUT = 16, 100, 40, 64, 10


def random_spikes(shape, density=0.2, seed=1):
    return (np.random.default_rng(seed).random(shape) < density).astype(np.float32)


def linear(n_in, n_out, gain, seed, bias=False):
    torch.manual_seed(seed)
    layer = torch.nn.Linear(n_in, n_out, bias=bias)
    with torch.no_grad():
        layer.weight.normal_(0.0, gain / np.sqrt(n_in))
        if bias:
            layer.bias.uniform_(-0.05, 0.05)
    return layer


def two_layers(neuron, gains, **settings):
    """Linear -> neuron -> Linear -> neuron, torch modules."""
    return [linear(N_IN, N_HIDDEN, gains[0], 0), neuron(**settings),
            linear(N_HIDDEN, N_OUT, gains[1], 1), neuron(**settings)]


def stepped(step, x):
    """A forward pass over [batch, steps, ...] that calls `step` once per step."""
    with torch.no_grad():
        return torch.stack([step(torch.from_numpy(x[:, t])) for t in range(x.shape[1])],
                           1).numpy()


@dataclass
class Exported:
    graph: object
    forward: Callable  # [batch, steps, ...] -> [batch, steps, outputs], the framework's own run
    spikes: object     # [batch, steps, ...] input


def norse(cell, gains):
    nt = pytest.importorskip("norse.torch")
    net = nt.SequentialState(*two_layers(cell, gains))

    def forward(x):
        state = None

        def step(xt):
            nonlocal state
            out, state = net(xt, state)
            return out
        return stepped(step, x)
    return Exported(nt.to_nir(net, torch.zeros(1, N_IN)), forward,
                    random_spikes((BATCH, STEPS, N_IN)))


def sinabs(layers, sample, x):
    """A Sinabs network of squeezed layers (batch_size=1), run one sample a call: its steps are
    the squeezed batch."""
    sinabs_ = pytest.importorskip("sinabs")
    net = torch.nn.Sequential(*layers)

    def forward(x):
        outputs = []
        with torch.no_grad():
            for sample_ in x:
                for module in net.modules():
                    if hasattr(module, "reset_states"):
                        module.reset_states()
                outputs.append(net(torch.from_numpy(sample_)).numpy())
        return np.stack(outputs)
    forward(x[:1, :1])  # the layers take their shapes from a first run
    return Exported(sinabs_.to_nir(net, sample), forward, x)


def sinabs_dense(kind, gains, **settings):
    sl = pytest.importorskip("sinabs.layers")
    layer = getattr(sl, kind)
    return sinabs(two_layers(lambda: layer(batch_size=1, **settings), gains),
                  torch.zeros(1, N_IN), random_spikes((BATCH, STEPS, N_IN)))


def sinabs_conv():
    sl = pytest.importorskip("sinabs.layers")
    torch.manual_seed(0)
    layers = [torch.nn.Conv2d(2, 8, 3, padding=1, bias=False), sl.IAFSqueeze(batch_size=1),
              sl.SumPool2d(2), torch.nn.Conv2d(8, 8, 3, bias=False), sl.IAFSqueeze(batch_size=1),
              torch.nn.Flatten(), torch.nn.Linear(8 * 4 * 4, N_OUT, bias=False),
              sl.IAFSqueeze(batch_size=1)]
    with torch.no_grad():
        for layer in layers:
            if isinstance(layer, (torch.nn.Conv2d, torch.nn.Linear)):
                layer.weight.mul_(1.6)
    return sinabs(layers, torch.zeros(1, 2, 12, 12), random_spikes((BATCH, STEPS, 2, 12, 12)))


def spikingjelly(layers, sample, x):
    pytest.importorskip("spikingjelly")
    from spikingjelly.activation_based import functional
    from spikingjelly.activation_based.nir_exchange import export_to_nir
    net = torch.nn.Sequential(*layers)
    graph = export_to_nir(net, sample)

    def forward(x):
        functional.reset_net(net)
        return stepped(net, x)
    return Exported(graph, forward, x)


def spikingjelly_dense(kind, gains, **settings):
    pytest.importorskip("spikingjelly")
    from spikingjelly.activation_based import neuron
    return spikingjelly(two_layers(getattr(neuron, kind), gains, **settings),
                        torch.zeros(1, N_IN), random_spikes((BATCH, STEPS, N_IN)))


def spikingjelly_conv():
    pytest.importorskip("spikingjelly")
    from spikingjelly.activation_based import neuron
    torch.manual_seed(0)
    layers = [torch.nn.Conv2d(2, 8, 3, padding=1), neuron.LIFNode(tau=2.0),
              torch.nn.AvgPool2d(2), torch.nn.Conv2d(8, 8, 3), neuron.IFNode(), torch.nn.Flatten(),
              torch.nn.Linear(8 * 4 * 4, N_OUT), neuron.LIFNode(tau=2.0)]
    with torch.no_grad():
        for layer in layers:
            if isinstance(layer, (torch.nn.Conv2d, torch.nn.Linear)):
                layer.weight.mul_(8.0)
    return spikingjelly(layers, torch.zeros(1, 2, 12, 12),
                        random_spikes((BATCH, STEPS, 2, 12, 12)))


def rockpool(gain):
    pytest.importorskip("rockpool")
    from rockpool.nn.combinators import Sequential
    from rockpool.nn.modules import LIFTorch, LinearTorch
    from rockpool.nn.modules.torch.nir import to_nir
    torch.manual_seed(0)
    net = Sequential(LinearTorch((N_IN, N_HIDDEN)), LIFTorch(N_HIDDEN),
                     LinearTorch((N_HIDDEN, N_OUT)), LIFTorch(N_OUT))
    with torch.no_grad():
        for layer in (net[0], net[2]):
            layer.weight.data = torch.randn(layer.weight.shape) * gain / np.sqrt(
                layer.weight.shape[0])

    def forward(x):
        net.reset_state()
        with torch.no_grad():
            return net(torch.from_numpy(x))[0].numpy()
    return Exported(to_nir(net), forward, random_spikes((BATCH, STEPS, N_IN)))


def snntorch(**settings):
    snn = pytest.importorskip("snntorch")
    from snntorch import utils
    from snntorch.export_nir import export_to_nir
    layers = two_layers(lambda **_: None, (3.0, 3.0))
    layers[1] = snn.Leaky(beta=torch.full((N_HIDDEN,), 0.9), threshold=torch.ones(N_HIDDEN),
                          init_hidden=True, **settings)
    layers[3] = snn.Leaky(beta=torch.full((N_OUT,), 0.85), threshold=torch.ones(N_OUT),
                          init_hidden=True, output=True, **settings)
    net = torch.nn.Sequential(*layers)

    def forward(x):
        utils.reset(net)
        return stepped(lambda xt: net(xt)[0], x)
    # snnTorch 1.0.0 exports from a sample of one step without a batch dimension.
    return Exported(export_to_nir(net, torch.zeros(N_IN)), forward,
                    random_spikes((BATCH, STEPS, N_IN)))


def norse_cell(name):
    return getattr(pytest.importorskip("norse.torch"), name)


CASES = {
    "norse-LIFCell": ("norse", lambda: norse(norse_cell("LIFCell"), (12.0, 10.0))),
    "norse-LIFBoxCell": ("norse", lambda: norse(norse_cell("LIFBoxCell"), (20.0, 14.0))),
    "norse-IAFCell": ("norse", lambda: norse(norse_cell("IAFCell"), (2.0, 2.0))),
    "sinabs-IAF": ("sinabs", lambda: sinabs_dense("IAFSqueeze", (1.5, 1.5))),
    "sinabs-LIF": ("sinabs", lambda: sinabs_dense("LIFSqueeze", (20.0, 15.0), tau_mem=10.0)),
    "sinabs-SumPool2d": ("sinabs", sinabs_conv),
    "spikingjelly-IFNode": ("spikingjelly", lambda: spikingjelly_dense("IFNode", (1.8, 1.8))),
    "spikingjelly-LIFNode": ("spikingjelly",
                             lambda: spikingjelly_dense("LIFNode", (7.0, 6.0), tau=3.0)),
    "spikingjelly-LIFNode-decay_input=False": (
        "spikingjelly", lambda: spikingjelly_dense("LIFNode", (2.0, 2.0), tau=5.0,
                                                   decay_input=False)),
    "spikingjelly-ParametricLIFNode": (
        "spikingjelly", lambda: spikingjelly_dense("ParametricLIFNode", (6.0, 5.0),
                                                   init_tau=3.0)),
    "spikingjelly-conv": ("spikingjelly", spikingjelly_conv),
    "rockpool-LIFTorch": ("rockpool", lambda: rockpool(0.1)),
    "snntorch-Leaky": ("snntorch", snntorch),
    "snntorch-Leaky-zero-no-delay": ("nir", lambda: snntorch(reset_mechanism="zero",
                                                             reset_delay=False)),
}
#: The step NIR's own equations are read at for the graphs with framework "nir".
NIR_DT = 1e-4


def compiled_run(graph, spikes, tmp_path, framework, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnrecordedSettingWarning)
        kovarine.compile(graph, framework=framework, path=tmp_path / "model.kvr",
                         dt=NIR_DT if framework == "nir" else None, **options)
    model = kovarine.load(tmp_path / "model.kvr")
    flat = spikes.reshape(spikes.shape[0], spikes.shape[1], -1)
    first, *others = (model.simulate(flat, threads=n).spikes for n in (1, 2, 0))
    for other in others:
        assert other.tobytes() == first.tobytes()
    return first.astype(np.float32)


@pytest.mark.parametrize("case", CASES)
def test_each_frameworks_export_computes_what_the_framework_did(case, tmp_path):
    framework, build = CASES[case]
    exported = build()
    expected = exported.forward(exported.spikes).reshape(BATCH, STEPS, -1)
    assert 0.03 <= expected.mean() <= 0.25, f"activity {expected.mean():.3f}"
    got = compiled_run(exported.graph, exported.spikes, tmp_path, framework)
    assert (got == expected).mean() >= 0.999


@pytest.mark.parametrize("case, warned", [
    ("sinabs-IAF", "spike_fn=MultiSpike, reset_fn=MembraneSubtract()"),
    ("snntorch-Leaky", 'reset_mechanism="subtract", reset_delay=True'),
    ("rockpool-LIFTorch", "max_spikes_per_dt = 2**16"),
    ("norse-LIFCell", "v_reset"),
    ("spikingjelly-LIFNode", None),
])
def test_what_an_exporter_leaves_out_is_named_when_the_graph_is_read(case, warned):
    framework, build = CASES[case]
    graph = build().graph
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kvr_nir.from_nir(graph, framework=framework)
    said = [str(w.message) for w in caught if issubclass(w.category, UnrecordedSettingWarning)]
    if warned is None:
        assert said == []
    else:
        assert len(said) == 1 and warned in said[0]


# nir 1.0.8's writer fails on Norse's, snnTorch's and Sinabs' convolutional graphs themselves
# (a None parameter, a scalar dataset), before any file exists.
@pytest.mark.parametrize("case", ["sinabs-IAF", "rockpool-LIFTorch", "spikingjelly-conv"])
def test_an_exporters_nir_file_reads_back_as_its_graph_in_memory(case, tmp_path):
    framework, build = CASES[case]
    graph = build().graph
    nir.write(tmp_path / "graph.nir", graph)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnrecordedSettingWarning)
        from_file = kvr_nir.from_nir(kvr_nir.read(tmp_path / "graph.nir"), framework=framework)
        assert from_file == kvr_nir.from_nir(graph, framework=framework)
    result = subprocess.run(
        [sys.executable, "-m", "kovarine", "import-nir", str(tmp_path / "graph.nir"),
         "--framework", framework, "-o", str(tmp_path / "model.kvr")],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    compiled, _, _ = kovarine.compile_model(from_file, "sim")
    assert json.loads((tmp_path / "model.kvr").read_text())["model"] == json.loads(
        compiled)["model"]


def test_the_frameworks_reading_is_what_makes_the_default_settings_exact(tmp_path):
    """Sinabs' IAF with its defaults counts spikes and subtracts: NIR's own equations (one
    spike, reset to v_reset) compute another network."""
    exported = CASES["sinabs-IAF"][1]()
    expected = exported.forward(exported.spikes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UnrecordedSettingWarning)
        kovarine.compile(exported.graph, dt=1.0, path=tmp_path / "model.kvr")
    nir_reading = kovarine.load(tmp_path / "model.kvr").simulate(exported.spikes).spikes
    assert (nir_reading == expected).mean() < 0.99


@pytest.mark.parametrize("arguments, message", [
    ({"framework": "keras"}, "framework is one of"),
    ({"framework": "sinabs", "dt": 0.5}, "Sinabs counts time constants in steps"),
    ({"framework": "snntorch", "discretisation": "exact"}, "discretisation= is for NIR's own"),
    ({}, "a NIR graph carries no time step"),
])
def test_arguments_that_do_not_say_how_to_read_the_graph_are_refused(arguments, message):
    graph = CASES["sinabs-IAF"][1]().graph
    with pytest.raises(ValueError, match=message):
        kvr_nir.from_nir(graph, **arguments)


@pytest.mark.parametrize("case, framework, where", [
    ("snntorch-Leaky", "norse", "r"),          # r = tau/dt, where Norse writes 1
    ("sinabs-IAF", "spikingjelly", "r"),       # r = 1, where SpikingJelly writes 1/dt
    ("spikingjelly-IFNode", "sinabs", "r"),    # r = 1/dt, where Sinabs writes 1
])
def test_a_graph_read_as_another_framework_is_refused(case, framework, where):
    graph = CASES[case][1]().graph
    with pytest.raises(UnsupportedModelError, match=f"its {where}"):
        kvr_nir.from_nir(graph, framework=framework)


def test_a_module_its_exporter_wrote_no_node_for_is_refused_with_the_fix():
    nt = pytest.importorskip("norse.torch")
    net = nt.SequentialState(linear(N_IN, N_OUT, 1.0, 0), nt.LICell())
    graph = nt.to_nir(net, torch.zeros(1, N_IN))
    with pytest.raises(UnsupportedModelError, match="wrote no node") as error:
        kvr_nir.from_nir(graph, framework="norse")
    assert "LIBoxCell" in str(error.value)


def test_a_recurrent_layer_read_as_its_framework_is_refused_with_the_fix():
    """Where the fed-back spikes join a framework's update is not in its export."""
    snn = pytest.importorskip("snntorch")
    from snntorch.export_nir import export_to_nir
    torch.manual_seed(0)
    net = torch.nn.Sequential(torch.nn.Linear(N_IN, N_HIDDEN),
                              snn.RLeaky(beta=0.9, linear_features=N_HIDDEN, init_hidden=True,
                                         output=True))
    graph = export_to_nir(net, torch.zeros(N_IN))
    kvr_nir.from_nir(graph, dt=NIR_DT)  # NIR's own equations say where
    with pytest.raises(UnsupportedModelError, match="it is recurrent") as error:
        kvr_nir.from_nir(graph, framework="snntorch")
    assert "kvr.compile" in str(error.value)


def test_verify_is_refused_with_a_frameworks_reading():
    graph = CASES["sinabs-IAF"][1]().graph
    with pytest.raises(ValueError, match="framework's own forward pass"):
        kovarine.compile(graph, framework="sinabs", verify=random_spikes((2, 5, N_IN)))


def test_an_input_node_shaped_by_a_sample_with_time_steps_is_pointed_at():
    """Sinabs' exporter writes the sample's shape without its batch into the Input node: a
    sample of [1, steps, features] makes it [steps, features]."""
    sl = pytest.importorskip("sinabs.layers")
    exported = sinabs([linear(N_IN, N_OUT, 1.0, 0), sl.IAFSqueeze(batch_size=1)],
                      torch.zeros(1, STEPS, N_IN), random_spikes((1, 2, N_IN)))
    with pytest.raises(UnsupportedModelError, match=rf"the shape \[{STEPS}, {N_IN}\] of the "
                       r"Input node `input`") as error:
        kvr_nir.from_nir(exported.graph, framework="sinabs")
    assert "export with a sample of one step" in str(error.value)


@pytest.mark.parametrize("case, options, silent", [
    # Norse's IF at dt = 1e-3 by NIR's equations: an input gain of dt*r = 1e-3
    ("norse-IAFCell", {"dt": 1e-3}, True),
    ("norse-IAFCell", {"framework": "norse"}, False),
    ("norse-LIFBoxCell", {"framework": "norse"}, False),
    ("sinabs-IAF", {"framework": "sinabs"}, False),
    # a leak that holds at most 40 * 0.02 * r = 0.8 of the threshold 1
    ("weak-LIF", {"dt": 1e-3}, True),
])
def test_neurons_that_cannot_fire_at_the_given_dt_are_warned_about(case, options, silent):
    if case == "weak-LIF":
        graph = nir.NIRGraph.from_list(
            nir.Input(input_type={"input": np.array([N_IN])}),
            nir.Linear(weight=np.full((N_OUT, N_IN), 0.02)),
            nir.LIF(tau=np.full(N_OUT, 1e-2), r=np.ones(N_OUT), v_leak=np.zeros(N_OUT),
                    v_threshold=np.ones(N_OUT), v_reset=np.zeros(N_OUT)),
            nir.Output(output_type={"output": np.array([N_OUT])}))
    else:
        graph = CASES[case][1]().graph
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kvr_nir.from_nir(graph, **options)
    said = [str(w.message) for w in caught if issubclass(w.category, kovarine.NeverFiresWarning)]
    assert len(said) == int(silent)
    if silent:
        assert "never fire at this dt" in said[0]
