"""NIR graphs in and out: snnTorch's own exports run on the simulator as snnTorch runs them, a
graph's own dynamics (reference_forward) agree with its artifact, the round trips keep what is
computed, .nir files, and every refusal with its reason."""

import base64
import json
import warnings

import pytest

np = pytest.importorskip("numpy")
nir = pytest.importorskip("nir")

import kovarine  # noqa: E402
from kovarine import _core  # noqa: E402
from kovarine import _graph_ir as ir  # noqa: E402
from kovarine import nir as kvr_nir  # noqa: E402
from kovarine.compile import Artifact  # noqa: E402
from kovarine.errors import ApproximationWarning, UnsupportedModelError  # noqa: E402

SNNTORCH_DT = 1e-4  # the step snnTorch's exporter writes its time constants for


def random_spikes(batch, steps, features, density=0.3, seed=5):
    rng = np.random.default_rng(seed)
    return (rng.random((batch, steps, features)) < density).astype(np.float32)


def simulate(ir_json, spikes, tmp_path):
    path = tmp_path / "model.kvr"
    path.write_text(_core.compile_to_kvr(ir_json, "sim")[0], encoding="utf-8")
    outputs, _, _ = _core.run_sim(str(path), spikes, 2, 0)
    return np.asarray(outputs, dtype=np.float32).reshape(*spikes.shape[:2], -1)


def compiled_model(ir_json):
    return json.loads(_core.compile_to_kvr(ir_json, "sim")[0])["model"]


def per_neuron(n, **values):
    """NIR neuron parameters: each value (a scalar or one per neuron) as an array of n."""
    return {key: np.broadcast_to(np.asarray(value, dtype=np.float64), (n,)).copy()
            for key, value in values.items()}


def lif(n, tau, r, threshold=1.0, v_leak=0.0, v_reset=0.0):
    return nir.LIF(**per_neuron(n, tau=tau, r=r, v_threshold=threshold, v_leak=v_leak,
                                v_reset=v_reset))


def cuba_lif(n, tau_syn, tau_mem, r, w_in, threshold=1.0):
    return nir.CubaLIF(**per_neuron(n, tau_syn=tau_syn, tau_mem=tau_mem, r=r, w_in=w_in,
                                    v_leak=0.0, v_threshold=threshold, v_reset=0.0))


def chain(*nodes, type_check=True):
    return nir.NIRGraph.from_list(*nodes, type_check=type_check)


# --- snnTorch's own export and forward pass ------------------------------------------------------

@pytest.fixture
def snntorch_export():
    """export(neuron, seed) -> (net, graph): a random 30 -> 48 -> 10 snnTorch network of Leaky or
    Synaptic neurons with reset to zero within the step, and its graph from export_to_nir."""
    torch = pytest.importorskip("torch")
    snntorch = pytest.importorskip("snntorch")
    pytest.importorskip("nirtorch")
    from snntorch.export_nir import export_to_nir

    def export(neuron, seed):
        torch.manual_seed(seed)
        rng = np.random.default_rng(seed)
        sizes, layers = (30, 48, 10), []
        for n_in, n_out in zip(sizes, sizes[1:]):
            linear = torch.nn.Linear(n_in, n_out)
            with torch.no_grad():
                linear.weight.mul_(3.0)  # enough drive to spike often
            # The exporter takes beta and threshold only as tensors of the layer's width.
            low_high = {"beta": (0.6, 0.97), "threshold": (0.5, 1.5), "alpha": (0.5, 0.9)}
            if neuron == "Leaky":
                del low_high["alpha"]
            options = {key: torch.full((n_out,), rng.uniform(*bounds))
                       for key, bounds in low_high.items()}
            layers += [linear, getattr(snntorch, neuron)(
                reset_mechanism="zero", reset_delay=False, init_hidden=True, **options)]
        net = torch.nn.Sequential(*layers)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # nirtorch's older entry point
            graph = export_to_nir(net, torch.zeros(sizes[0]))  # one step, no batch dimension
        return net, graph

    return export


def snntorch_forward(net, spikes):
    """The network stepped over time by snnTorch itself, each neuron keeping its own state."""
    import snntorch.utils
    import torch

    snntorch.utils.reset(net)
    with torch.no_grad():
        steps = [net(torch.from_numpy(spikes[:, t])) for t in range(spikes.shape[1])]
    return torch.stack(steps, dim=1).numpy()


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("neuron", ["Leaky", "Synaptic"])
def test_snntorch_export_runs_as_snntorch_runs_it(snntorch_export, neuron, seed, tmp_path):
    net, graph = snntorch_export(neuron, seed)
    kvr_nir.write(tmp_path / "net.nir", graph)
    ir_json = kvr_nir.from_nir(tmp_path / "net.nir", dt=SNNTORCH_DT)
    spikes = random_spikes(64, 100, 30)
    expected = snntorch_forward(net, spikes)
    got = simulate(ir_json, spikes, tmp_path)
    assert 0.02 < expected.mean() < 0.6  # a real workload
    assert np.mean(got == expected) >= 0.999
    # The graph's own dynamics, independent of the compiler, say the same.
    reference = kvr_nir.reference_forward(graph, spikes, dt=SNNTORCH_DT)
    assert np.mean(reference == expected) >= 0.999


@pytest.mark.parametrize("neuron", ["Leaky", "Synaptic"])
def test_snntorch_export_comes_back_from_its_graph_ir(snntorch_export, neuron):
    _, graph = snntorch_export(neuron, 2)
    back = kvr_nir.to_nir(kvr_nir.from_nir(graph, dt=SNNTORCH_DT), dt=SNNTORCH_DT)
    original, returned = (kvr_nir._chain(g) for g in (graph, back))
    assert [type(node) for _, node in returned] == [type(node) for _, node in original]
    for (_, old), (_, new) in zip(original, returned):
        for weight in ("weight", "bias"):
            if hasattr(old, weight):
                np.testing.assert_array_equal(getattr(new, weight), getattr(old, weight))
        if isinstance(old, (nir.LIF, nir.CubaLIF)):
            taus = ["tau"] if isinstance(old, nir.LIF) else ["tau_mem", "tau_syn"]
            for tau in taus:  # the same binary32 decay per step
                np.testing.assert_array_equal(
                    *(np.float32(1 - SNNTORCH_DT / getattr(node, tau).astype(np.float64))
                      for node in (new, old)))
            np.testing.assert_array_equal(new.v_threshold.astype(np.float32), old.v_threshold)
            np.testing.assert_allclose(*(node.r / getattr(node, taus[0]) for node in (new, old)),
                                       rtol=1e-6)  # the same gain


# --- A graph's own dynamics against its artifact -------------------------------------------------

def gains_everywhere(rng):
    """Affine -> LIF with r = 2.5 tau/dt (gain 2.5) -> Linear -> LIF."""
    return [nir.Affine(weight=rng.normal(0.0, 0.5, (24, 12)), bias=np.full(24, 0.05)),
            lif(24, tau=0.02, r=50.0, threshold=0.9), nir.Linear(weight=rng.normal(0, 1, (6, 24))),
            lif(6, tau=0.005, r=5.0, threshold=0.6)]


def currents_and_scales(rng):
    """Flatten -> Scale -> Linear -> CubaLIF (one r per neuron) -> Affine -> Scale -> IF."""
    return [nir.Flatten(input_type={"input": np.array([3, 4])}, start_dim=0, end_dim=-1),
            nir.Scale(scale=rng.uniform(0.5, 2.0, 12)),
            nir.Linear(weight=rng.normal(0.0, 1.0, (16, 12))),
            cuba_lif(16, tau_syn=0.004, tau_mem=0.01, r=rng.uniform(5.0, 20.0, 16), w_in=3.0,
                     threshold=0.7),
            nir.Affine(weight=rng.normal(0.0, 1.0, (5, 16)), bias=np.full(5, 0.01)),
            nir.Scale(scale=np.full(5, 0.5)),
            nir.IF(**per_neuron(5, r=800.0, v_threshold=1.2, v_reset=0.0))]


@pytest.mark.parametrize("discretisation", ["euler", "exact"])
@pytest.mark.parametrize("layers", [gains_everywhere, currents_and_scales])
def test_graph_its_artifact_and_its_round_trip_compute_the_same(layers, discretisation):
    graph = chain(*layers(np.random.default_rng(8)))
    dt = 1e-3
    spikes = random_spikes(64, 100, 12)
    reference = kvr_nir.reference_forward(graph, spikes, dt=dt, discretisation=discretisation)
    artifact = kovarine.compile(graph, dt=dt, discretisation=discretisation, verify=spikes)
    again = kvr_nir.to_nir(artifact, dt=dt, discretisation=discretisation)
    returned = kvr_nir.reference_forward(again, spikes, dt=dt, discretisation=discretisation)
    assert 0.02 < reference.mean() < 0.6
    assert artifact.agreement >= 0.999
    assert np.mean(returned == reference) >= 0.999


@pytest.mark.parametrize(
    "weight, threshold, fires",
    [(1.0, 1.0, [0, 1, 0, 1]),                # v = 1 is not above 1; v = 2 is
     (np.float32(0.3), np.float32(0.3), [0, 1, 0, 1]),
     (np.float32(0.3), 0.3, [1, 1, 1, 1])],   # binary32 0.3 lies above the number 0.3
    ids=["binary32", "binary32-0.3", "binary64-0.3"])
def test_neurons_fire_strictly_above_the_threshold(weight, threshold, fires, tmp_path):
    graph = chain(nir.Linear(weight=np.full((1, 1), weight, dtype=np.float32)),
                  nir.IF(**per_neuron(1, r=1.0, v_threshold=threshold, v_reset=0.0)))
    spikes = np.ones((1, 4, 1), dtype=np.float32)
    expected = np.array(fires, dtype=np.float32).reshape(1, 4, 1)
    np.testing.assert_array_equal(kvr_nir.reference_forward(graph, spikes, dt=1.0), expected)
    np.testing.assert_array_equal(simulate(kvr_nir.from_nir(graph, dt=1.0), spikes, tmp_path),
                                  expected)


# --- Graph IR and artifacts to NIR and back ------------------------------------------------------

def graph_ir(reset="zero"):
    rng = np.random.default_rng(4)
    return ir.document([
        ir.dense(rng.normal(0.0, 1.0, (8, 5)), np.full(8, 0.125)),
        ir.lif(7.5, 3.0, 0.8, reset),
        ir.dense(rng.normal(0.0, 1.0, (4, 8))),
        ir.lif(20.0, None, 1.0, "zero"),
        ir.dense(rng.normal(0.0, 1.0, (6, 4))),
        ir.lif(12.0, 0.0, 0.9, "zero"),  # a current without memory
        ir.dense(rng.normal(0.0, 1.0, (3, 6))),
        ir.lif(1e300, None, 0.5, "zero"),  # no decay: an IF neuron
    ], dt_ms=1.0)


def positional(artifact):
    """An artifact text with its top-level object and its model written as arrays, which the
    loader reads as the objects."""
    document = json.loads(artifact)
    meta = document["metadata"]
    return json.dumps([document["format_version"], document["kovarine_version"],
                       document["target"], [document["model"]["layers"]],
                       [meta["compiled_at"], meta["model_canonical"], meta["crc32"]]])


def sources(tmp_path):
    """The same model as each kind of source to_nir takes."""
    text = graph_ir()
    artifact = _core.compile_to_kvr(text, "sim")[0]
    (tmp_path / "model.json").write_text(text, encoding="utf-8")
    (tmp_path / "model.kvr").write_text(artifact, encoding="utf-8")
    return {"graph-ir": text, "artifact-text": artifact, "Artifact": Artifact(artifact, None, text),
            "graph-ir-path": tmp_path / "model.json", "artifact-path": str(tmp_path / "model.kvr"),
            "positional-artifact": positional(artifact)}


@pytest.mark.parametrize("discretisation", ["euler", "exact"])
@pytest.mark.parametrize("source", ["graph-ir", "artifact-text", "Artifact", "graph-ir-path",
                                    "artifact-path", "positional-artifact"])
def test_graph_ir_comes_back_from_its_nir_graph(source, discretisation, tmp_path):
    dt = 2.5e-4
    graph = kvr_nir.to_nir(sources(tmp_path)[source], dt=dt, discretisation=discretisation)
    assert [type(node).__name__ for _, node in kvr_nir._chain(graph)] == [
        "Input", "Affine", "CubaLIF", "Linear", "LIF", "Linear", "CubaLIF", "Linear", "IF",
        "Output"]
    back = kvr_nir.from_nir(graph, dt=dt, discretisation=discretisation)
    assert compiled_model(back) == compiled_model(graph_ir())


@pytest.mark.parametrize("change, warning", [
    ("subtract", r"layer 1 \(lif\): it resets by subtracting the threshold"),
    ("delays", r"layer 0 \(dense\): NIR's Affine and Linear nodes have no synaptic delays")])
def test_what_nir_cannot_say_is_left_out_with_a_warning(change, warning):
    layers = json.loads(graph_ir(reset="subtract" if change == "subtract" else "zero"))["layers"]
    if change == "delays":  # a delay per synapse, which no Delay node by input or output gives
        delays = np.zeros((8, 5), dtype="<u2")
        delays[0, 0] = 3
        layers[0]["delays"] = {"encoding": "dense",
                               "delays_b64": base64.b64encode(delays.tobytes()).decode()}
    with pytest.warns(ApproximationWarning, match=warning):
        graph = kvr_nir.to_nir(ir.document(layers), dt=1e-3)
    # With delays, which it applies, the model is in kovarine's own format: its lif layers are
    # neuron layers there.
    name = "neuron1" if change == "delays" else "lif1"
    assert np.all(graph.nodes[name].v_reset == 0.0)
    # What comes back is the model without what was left out: reset to zero, no delays.
    assert compiled_model(kvr_nir.from_nir(graph, dt=1e-3)) == compiled_model(graph_ir())


def test_delays_an_artifact_stores_but_does_not_apply_are_left_out():
    """A model with a convolution the compiler keeps in run_sim's artifact, whose simulator
    passes over the dense layer's delays: the graph says what it computes, without them."""
    delays = np.full((2, 2), 3, dtype="<u2")
    dense = {**ir.dense(np.eye(2)), "delays": {
        "encoding": "dense", "delays_b64": base64.b64encode(delays.tobytes()).decode()}}
    text = ir.document([ir.conv2d(np.ones((2, 2, 1, 1)), None, (1, 1), (0, 0)), ir.flatten(1, -1),
                        dense, ir.lif(5.0, None, 1.0, "zero")])
    artifact = kovarine._engine.compile_model(text, "sim")
    assert artifact[2] == "m2-draft" and '"delays_b64"' in artifact[0]
    with pytest.warns(ApproximationWarning, match=r"layer 2 \(dense\): its synaptic delays are "
                      r"stored but not applied .*: they are left out"):
        graph = kvr_nir.to_nir(artifact[0], input_shape=(2, 1, 1))
    assert not any(isinstance(node, nir.Delay) for node in graph.nodes.values())


def test_delays_by_input_and_output_come_back_as_delay_nodes():
    layers = json.loads(graph_ir())["layers"]
    by_input, by_output = np.array([0, 2, 5, 1, 0]), np.array([3, 0, 1, 0, 4, 2, 0, 7])
    delays = (by_input[np.newaxis, :] + by_output[:, np.newaxis]).astype("<u2")
    layers[0]["delays"] = {"encoding": "dense",
                           "delays_b64": base64.b64encode(delays.tobytes()).decode()}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph = kvr_nir.to_nir(ir.document(layers), dt=1e-3)
    np.testing.assert_allclose(graph.nodes["dense0_delay_in"].delay, by_input * 1e-3)
    np.testing.assert_allclose(graph.nodes["dense0_delay_out"].delay, by_output * 1e-3)
    back = json.loads(kvr_nir.from_nir(graph, dt=1e-3))["layers"][0]["delays"]
    assert back == layers[0]["delays"]


def neuron_model(**settings):
    """Dense 4 -> 3, then a neuron layer of the record's defaults changed by `settings`."""
    record = {"fire": "above", "decay": 0.9, "threshold": 1.0, **settings}
    return ir.document([ir.dense(np.eye(3, 4)), ir.neuron(3, **record)])


@pytest.mark.parametrize("recurrence", ["all_to_all", "one_to_one"])
def test_neuron_layers_come_back_as_nir_nodes_that_compute_them(recurrence, tmp_path):
    """Per-neuron decays, a bias, a reset to v_reset, scaled spikes fed back, an LI readout."""
    rng = np.random.default_rng(2)
    weights = rng.normal(0.0, 0.3, (6, 6) if recurrence == "all_to_all" else 6)
    text = ir.document([
        ir.dense(rng.normal(0.0, 0.8, (6, 5))),
        ir.neuron(6, fire="at_or_above", decay=rng.uniform(0.8, 0.95, 6), threshold=0.6,
                  reset="to_value", v_reset=-0.1, bias=0.02, spike_scale=rng.uniform(0.5, 2, 6),
                  recurrence=recurrence, recurrent_weights=weights, rounding="fused"),
        ir.dense(rng.normal(0.0, 0.8, (3, 6))),
        ir.neuron(3, fire="never", decay=0.9, output="membrane")])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NIR says all of it
        graph = kvr_nir.to_nir(text, dt=1e-3)
    assert [type(node).__name__ for node in graph.nodes.values()] == [
        "Input", "Linear", "LIF", "Linear", "Scale", "Linear", "LI", "Output"]
    assert ("neuron1", "neuron1_recurrent") in graph.edges
    (tmp_path / "model.kvr").write_text(kovarine._engine.compile_model(text, "sim")[0],
                                        encoding="utf-8")
    spikes = random_spikes(8, 50, 5)
    got = kovarine.load(tmp_path / "model.kvr").simulate(spikes).spikes
    expected = kvr_nir.reference_forward(graph, spikes, dt=1e-3)
    assert np.abs(expected).max() > 1.0
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5 * np.abs(expected).max())


def test_neuron_layers_nir_resets_otherwise_are_written_with_a_warning():
    deferred = neuron_model(reset="subtract", reset_timing="deferred")  # snnTorch's Leaky
    with pytest.warns(ApproximationWarning, match=r"layer 1 \(neuron\): it resets by subtracting "
                      r"the threshold with reset_timing 'deferred', which NIR cannot say"):
        node = kvr_nir.to_nir(deferred, dt=1e-3).nodes["neuron1"]
    assert isinstance(node, nir.LIF)
    np.testing.assert_array_equal(node.v_threshold, [1.0, 1.0, 1.0])  # fires on v > 1 as NIR
    np.testing.assert_array_equal(node.v_reset, [0.0, 0.0, 0.0])


@pytest.mark.parametrize("layers, where, reason", [
    ([ir.dense(np.eye(3, 4)), ir.neuron(3, fire="at_or_above", threshold=1.0, spikes="count",
                                        max_spikes=3, reset="subtract")],
     "layer 1 (neuron)", "its spikes (count) has no counterpart in NIR's neurons"),
    ([ir.dense(np.eye(3, 4)), ir.neuron(3, fire="above", threshold=1.0, membrane="euler_leak",
                                        factor=0.1, reset="to_value")],
     "layer 1 (neuron)", "its membrane 'euler_leak' updates otherwise than NIR's neurons"),
    ([ir.dense(np.eye(3, 4)), ir.neuron(3, fire="above", threshold=1.0, v_init=0.5)],
     "layer 1 (neuron)", "its v_init is not 0"),
    ([ir.conv2d(np.ones((1, 1, 1, 1)), None, (1, 1), (0, 0), input_shape=(1, 4, 4)),
      ir.pool2d("max", (2, 2), (2, 2), (0, 0))], "layer 1 (pool2d)", "NIR has no max pooling"),
    ([ir.conv2d(np.ones((1, 1, 1, 1)), None, (1, 1), (0, 0), input_shape=(1, 4, 4)),
      {**ir.pool2d("average", (2, 2), (2, 2), (1, 1)), "count_include_pad": False}],
     "layer 1 (pool2d)", "NIR's AvgPool2d over the whole window"),
], ids=["spike counts", "Euler membrane", "initial potential", "max pooling",
        "average without padding"])
def test_what_nir_cannot_say_at_all_is_refused(layers, where, reason):
    with pytest.raises(UnsupportedModelError) as raised:
        kvr_nir.to_nir(ir.document(layers), dt=1e-3)
    assert raised.value.where == where and reason in raised.value.reason


def test_convolution_and_flatten_come_back_given_the_input_shape():
    rng = np.random.default_rng(6)
    text = ir.document([ir.conv2d(rng.normal(size=(4, 2, 3, 3)), np.full(4, 0.5), (2, 2), (1, 1)),
                        ir.lif(5.0, None, 1.0, "zero"), ir.flatten(1, -1),
                        ir.dense(rng.normal(size=(3, 36))), ir.lif(5.0, None, 1.0, "zero")])
    with pytest.raises(ValueError, match=r"pass input_shape=\(channels, height, width\)"):
        kvr_nir.to_nir(text, dt=1e-3)
    graph = kvr_nir.to_nir(text, dt=1e-3, input_shape=(2, 6, 6))
    assert graph.nodes["output"].output_type["output"].tolist() == [3]
    back = kvr_nir.from_nir(graph, dt=1e-3)
    # The same layers, the convolution now with its input's shape, which has it simulated.
    assert json.loads(back)["layers"][0]["input_shape"] == [2, 6, 6]
    assert compiled_model(back) == compiled_model(text)
    assert kovarine.compile(graph, dt=1e-3).format_version == "kvr-model-1"


@pytest.mark.parametrize("padding, stored", [("same", [1, 1]), ("valid", [0, 0]),
                                             ((2, 0), [2, 0])])
def test_convolution_padding_is_stored_as_numbers(padding, stored, tmp_path):
    kvr_nir.write(tmp_path / "conv.nir", chain(nir.Conv2d(
        input_shape=(5, 5), weight=np.ones((2, 1, 3, 3)), stride=1, padding=padding, dilation=1,
        groups=1, bias=np.zeros(2))))
    layer = json.loads(kvr_nir.from_nir(tmp_path / "conv.nir", dt=1.0))["layers"][0]
    assert layer["padding"] == stored


# --- Files ---------------------------------------------------------------------------------------

def test_files_are_written_and_read_back(tmp_path):
    graph = chain(*gains_everywhere(np.random.default_rng(1)))
    kvr_nir.write(tmp_path / "graph.nir", graph)
    read_back = kvr_nir.from_nir(str(tmp_path / "graph.nir"), dt=1e-3)
    assert read_back == kvr_nir.from_nir(graph, dt=1e-3)
    (tmp_path / "text.nir").write_text("not HDF5", encoding="utf-8")
    with pytest.raises(FileNotFoundError, match="no NIR file at"):
        kvr_nir.read(tmp_path / "none.nir")
    with pytest.raises(ValueError, match="is not a readable NIR file"):
        kvr_nir.read(tmp_path / "text.nir")
    with pytest.raises(FileNotFoundError, match="no folder"):
        kvr_nir.write(tmp_path / "none" / "graph.nir", graph)


# --- Refusals ------------------------------------------------------------------------------------

W = np.ones((3, 2))


def graph_of(nodes, edges):
    return nir.NIRGraph(nodes=nodes, edges=edges, type_check=False)


REFUSALS = {
    "Threshold": (lambda: chain(nir.Linear(weight=W), nir.Threshold(threshold=np.ones(3))),
                  "NIR node `threshold` (Threshold)", "a threshold without a membrane"),
    "pooling": (lambda: chain(nir.SumPool2d(kernel_size=np.array([2, 2]), stride=np.array([2, 2]),
                                            padding=np.array([0, 0])), type_check=False),
                "NIR node `sumpool2d` (SumPool2d)", "the shape (channels, height, width) of its "
                "input is not known"),
    "Conv1d": (lambda: chain(nir.Conv1d(input_shape=8, weight=np.ones((2, 1, 3)), stride=1,
                                        padding=0, dilation=1, groups=1, bias=np.zeros(2))),
               "NIR node `conv1d` (Conv1d)", "the simulator's convolutions are 2-D"),
    "same padding, even kernel": (
        lambda: chain(nir.Conv2d(input_shape=(5, 5), weight=np.ones((2, 1, 2, 2)), stride=1,
                                 padding="same", dilation=1, groups=1, bias=np.zeros(2))),
        "NIR node `conv2d` (Conv2d)", 'padding "same" with an even kernel'),
    "branch": (lambda: graph_of(
        {"in": nir.Input(np.array([2])), "a": nir.Linear(weight=W), "b": nir.Linear(weight=W),
         "out": nir.Output(np.array([3]))},
        [("in", "a"), ("in", "b"), ("a", "out"), ("b", "out")]),
        "NIR node `in` (Input)", "it feeds 2 nodes (`a`, `b`), a branch"),
    "fast synapse": (lambda: chain(nir.Linear(weight=W), cuba_lif(3, 5e-4, 0.01, 10.0, 0.5)),
                     "NIR node `cubalif` (CubaLIF)", "its synaptic current decays by -1"),
    "negative tau": (lambda: chain(nir.Linear(weight=W), lif(3, -0.01, 10.0)),
                     "NIR node `lif` (LIF)", "its tau = -0.01 is not a time"),
    "weight beyond binary32": (lambda: chain(nir.Linear(weight=np.full((3, 2), 1e300)),
                                             lif(3, 0.01, 10.0)),
                               "NIR node `linear` (Linear)", "its weight holds 1e+300, which is "
                               "not a finite binary32 number"),
    "weight made beyond binary32 by a gain": (
        lambda: chain(nir.Linear(weight=np.full((3, 2), 3e38)), nir.IF(**per_neuron(
            3, r=2e3, v_threshold=1.0, v_reset=0.0))),
        "NIR node `linear` (Linear)", "its weight holds 6e+38"),
    "weight of None": (lambda: chain(nir.Linear(weight=np.array([[None, 1.0]] * 3)),
                                     lif(3, 0.01, 10.0)),
                       "NIR node `linear` (Linear)", "its weight holds object values"),
    "bias of text": (lambda: chain(nir.Affine(weight=W, bias=np.array(["a", "b", "c"])),
                                   lif(3, 0.01, 10.0)),
                     "NIR node `affine` (Affine)", "its bias holds <U1 values"),
    "negative stride": (lambda: chain(nir.Conv2d(input_shape=(5, 5), weight=np.ones((2, 1, 3, 3)),
                                                 stride=-1, padding=0, dilation=1, groups=1,
                                                 bias=np.zeros(2)), type_check=False),
                        "NIR node `conv2d` (Conv2d)", "its stride (-1) is not made of whole "
                        "numbers of at least 1"),
    "kernel beyond its input": (lambda: graph_of(
        {"in": nir.Input(np.array([1, 2, 2])), "conv": nir.Conv2d(
            input_shape=(2, 2), weight=np.ones((2, 1, 3, 3)), stride=1, padding=0, dilation=1,
            groups=1, bias=np.zeros(2)), "out": nir.Output(np.array([2]))},
        [("in", "conv"), ("conv", "out")]),
        "NIR node `conv` (Conv2d)", "its kernel (3, 3) does not fit its input of shape (1, 2, 2)"),
    "flatten of a scalar input": (lambda: graph_of(
        {"in": nir.Input(np.array([], dtype=np.int64)), "flat": nir.Flatten(
            input_type={"input": np.array([], dtype=np.int64)}, start_dim=0, end_dim=-1),
         "w": nir.Linear(weight=W), "out": nir.Output(np.array([3]))},
        [("in", "flat"), ("flat", "w"), ("w", "out")]),
        "NIR node `flat` (Flatten)", "it flattens dimensions 0 to -1 of a value of shape []"),
    "membrane faster than the step": (
        lambda: chain(nir.Linear(weight=W), lif(3, 0.5e-3, 0.5)),
        "NIR node `lif` (LIF)", "its membrane decays by -1 per step (1 - dt/tau with dt above "
        "tau)"),
    "cycle through a Scale": (lambda: graph_of(
        {"in": nir.Input(np.array([2])), "w": nir.Linear(weight=W), "lif": lif(3, 0.01, 10.0),
         "s": nir.Scale(scale=np.ones(3)), "out": nir.Output(np.array([3]))},
        [("in", "w"), ("w", "lif"), ("lif", "s"), ("s", "lif"), ("lif", "out")]),
        "NIR graph", "recurrent (nodes `lif`, `s` form a cycle) in a way the simulator does not "
        "run"),
    "recurrent readout": (lambda: graph_of(
        {"in": nir.Input(np.array([2])), "w": nir.Linear(weight=W),
         "li": nir.LI(**per_neuron(3, tau=0.01, r=10.0, v_leak=0.0)),
         "rec": nir.Linear(weight=np.eye(3)), "out": nir.Output(np.array([3]))},
        [("in", "w"), ("w", "li"), ("li", "rec"), ("rec", "li"), ("li", "out")]),
        "NIR graph", "recurrent (nodes `li`, `rec` form a cycle)"),
    "recurrent weight of another shape": (lambda: graph_of(
        {"in": nir.Input(np.array([2])), "w": nir.Linear(weight=W), "lif": lif(3, 0.01, 10.0),
         "rec": nir.Linear(weight=np.ones((3, 2))), "out": nir.Output(np.array([3]))},
        [("in", "w"), ("w", "lif"), ("lif", "rec"), ("rec", "lif"), ("lif", "out")]),
        "NIR node `rec` (Linear)", "with a weight of shape (3, 2), and the layer has 3 neurons"),
    "Delay of part of a step": (lambda: chain(nir.Delay(delay=np.array([1e-3, 1.5e-3])),
                                              nir.Linear(weight=W)),
                                "NIR node `delay` (Delay)", "are not whole steps of dt = 0.001"),
    "Delay beyond the longest": (lambda: chain(nir.Delay(delay=np.full(2, 5.0)),
                                               nir.Linear(weight=W)),
                                 "NIR node `delay` (Delay)", "the simulator delays by 0 to 4095"),
    "Delay without a dense node": (lambda: chain(nir.Delay(delay=np.full(3, 1e-3)),
                                                 lif(3, 0.01, 10.0)),
                                   "NIR node `delay` (Delay)", "carried by the synapses of an "
                                   "Affine or Linear node"),
    "pooling padded beyond half its kernel": (lambda: graph_of(
        {"in": nir.Input(np.array([1, 4, 4])), "pool": nir.SumPool2d(
            kernel_size=np.array([2, 2]), stride=np.array([1, 1]), padding=np.array([2, 2])),
         "out": nir.Output(np.array([1]))}, [("in", "pool"), ("pool", "out")]),
        "NIR node `pool` (SumPool2d)", "its padding (2, 2) is more than half its kernel"),
    "groups that do not divide the channels": (
        lambda: chain(nir.Conv2d(input_shape=(5, 5), weight=np.ones((3, 1, 3, 3)), stride=1,
                                 padding=0, dilation=1, groups=2, bias=np.zeros(3)),
                      type_check=False),
        "NIR node `conv2d` (Conv2d)", "its groups (2) do not divide its 3 output channels"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_name_the_node_and_the_reason(case):
    build, where, reason = REFUSALS[case]
    graph = build()
    discretisation = "exact" if case.endswith("(exact)") else "euler"
    with pytest.raises(UnsupportedModelError) as raised:
        kvr_nir.from_nir(graph, dt=1e-3, discretisation=discretisation)
    assert raised.value.where == where
    assert reason in raised.value.reason
    assert str(raised.value).startswith(f"{where}: ") and "Fix: " in str(raised.value)
    with pytest.raises(UnsupportedModelError):  # and there is no forward pass to compare with
        kvr_nir.reference_forward(graph, np.zeros((1, 1, 2)), dt=1e-3,
                                  discretisation=discretisation)

