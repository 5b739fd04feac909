"""The NIR importer on random graphs, valid and broken: it answers with the package's own
refusal (UnsupportedModelError) or an artifact (or model) that the simulator loads and runs,
never with another exception and never with an artifact that the simulator then refuses."""

import warnings

import pytest

np = pytest.importorskip("numpy")
nir = pytest.importorskip("nir")
hypothesis = pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

import kovarine  # noqa: E402
from kovarine import _core  # noqa: E402
from kovarine.errors import KovarineWarning, UnsupportedModelError  # noqa: E402

# Parameters as exporters write them, and the values that break them.
VALUES = st.one_of(
    st.floats(-3.0, 3.0, allow_nan=False, width=32),
    st.sampled_from([0.0, -0.0, 1e-30, 1e30, float("nan"), float("inf"), -float("inf")]),
)
WIDTHS = st.integers(1, 6)


def arrays(shape):
    return st.lists(VALUES, min_size=int(np.prod(shape)), max_size=int(np.prod(shape))).map(
        lambda values: np.asarray(values, dtype=np.float64).reshape(shape))


@st.composite
def neurons(draw, n):
    kind = draw(st.sampled_from(["LIF", "CubaLIF", "IF", "LI", "CubaLI", "Integrator",
                                 "Threshold"]))
    vector = lambda: draw(arrays((n,)))  # noqa: E731
    positive = lambda: np.abs(vector()) + draw(st.sampled_from([0.0, 1e-3, 1.0]))  # noqa: E731
    if kind == "LIF":
        return nir.LIF(tau=positive(), r=vector(), v_leak=vector(), v_threshold=vector(),
                       v_reset=vector())
    if kind == "CubaLIF":
        return nir.CubaLIF(tau_syn=positive(), tau_mem=positive(), r=vector(), v_leak=vector(),
                           v_threshold=vector(), v_reset=vector(), w_in=vector())
    if kind == "IF":
        return nir.IF(r=vector(), v_threshold=vector(), v_reset=vector())
    if kind == "LI":
        return nir.LI(tau=positive(), r=vector(), v_leak=vector())
    if kind == "CubaLI":
        return nir.CubaLI(tau_syn=positive(), tau_mem=positive(), r=vector(), v_leak=vector(),
                          w_in=vector())
    if kind == "Integrator":
        return nir.I(r=vector())
    return nir.Threshold(threshold=vector())


@st.composite
def layer(draw, width):
    """A node taking `width` inputs and the width it gives (None where it cannot be known)."""
    kind = draw(st.sampled_from(["Affine", "Linear", "Scale", "neurons", "Delay", "Flatten"]))
    # Now and then the declared input width is not the one that arrives.
    n_in = width if draw(st.integers(0, 9)) else width + 1
    if kind in ("Affine", "Linear"):
        n_out = draw(WIDTHS)
        weight = draw(arrays((n_out, n_in)))
        if kind == "Affine":
            return nir.Affine(weight=weight, bias=draw(arrays((n_out,)))), n_out
        return nir.Linear(weight=weight), n_out
    if kind == "Scale":
        return nir.Scale(scale=draw(arrays((n_in,)))), n_in
    if kind == "Delay":
        return nir.Delay(delay=np.abs(draw(arrays((n_in,))))), n_in
    if kind == "Flatten":
        start, end = draw(st.sampled_from([(0, -1), (1, -1), (0, 0), (-1, -1)]))
        return nir.Flatten(input_type={"input": np.array([n_in])}, start_dim=start,
                           end_dim=end), n_in
    return draw(neurons(n_in)), n_in


@st.composite
def graphs(draw):
    width = draw(WIDTHS)
    nodes = {"input": nir.Input(input_type={"input": np.array([width])})}
    order = ["input"]
    current = width
    for k in range(draw(st.integers(0, 5))):
        node, current = draw(layer(current))
        nodes[f"n{k}"] = node
        order.append(f"n{k}")
    nodes["output"] = nir.Output(output_type={"output": np.array([current])})
    order.append("output")
    edges = list(zip(order, order[1:]))
    # Recurrent layers: a node fed back to itself through a square Linear node, whose width
    # now and then is not the node's.
    for name in order[1:-1]:
        if draw(st.integers(0, 3)) == 0:
            nodes[f"{name}_rec"] = nir.Linear(weight=draw(arrays((draw(WIDTHS),) * 2)))
            edges += [(name, f"{name}_rec"), (f"{name}_rec", name)]
    # Broken shapes of a graph: a missing edge, an edge back, an edge to a node that is not
    # there, a branch.
    broken = draw(st.sampled_from([None] * 6 + ["drop", "cycle", "dangling", "branch"]))
    if broken == "drop" and edges:
        edges.pop(draw(st.integers(0, len(edges) - 1)))
    elif broken == "cycle" and len(order) > 3:
        edges.append((order[-2], order[1]))
    elif broken == "dangling":
        edges.append((order[-2], "nowhere"))
    elif broken == "branch" and len(order) > 3:
        edges.append((order[0], order[2]))
    graph = nir.NIRGraph(nodes=nodes, edges=edges, type_check=False)
    if draw(st.booleans()):  # the whole graph nested in another, as exporters nest layers
        outer = {"input": nir.Input(input_type={"input": np.array([width])}), "inner": graph,
                 "output": nir.Output(output_type={"output": np.array([current])})}
        graph = nir.NIRGraph(nodes=outer, edges=[("input", "inner"), ("inner", "output")],
                             type_check=False)
    return graph, width


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=graphs(), dt=st.sampled_from([1e-4, 1.0, 0.5]),
       discretisation=st.sampled_from(["euler", "exact"]))
def test_a_graph_compiles_to_an_artifact_that_runs_or_is_refused(case, dt, discretisation,
                                                                  tmp_path_factory):
    graph, width = case
    path = tmp_path_factory.mktemp("nir") / "model.kvr"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", KovarineWarning)
        try:
            kovarine.compile(graph, dt=dt, discretisation=discretisation, path=path)
        except UnsupportedModelError:
            hypothesis.event("refused")
            assert not path.exists(), "a refused graph left an artifact behind"
            return
    spikes = np.ones((2, 3, width), np.float32)
    if '"kvr-model-1"' in path.read_text(encoding="utf-8"):
        hypothesis.event("compiled to the model format")
        assert kovarine.load(path).simulate(spikes).spikes.shape[:2] == (2, 3)
        return
    _core.check_artifact(str(path))
    outputs, _, _ = _core.run_sim(str(path), spikes, 1, 0)
    hypothesis.event("compiled")
    assert len(outputs) == 2
