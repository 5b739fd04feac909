"""Models that will not run as written: convolutions, whose input the simulator passes through
unchanged, and synaptic delays, which it stores but does not apply. kvr.compile, kovarine.load
and the command line's compile, check and run say so with one NotSimulatedWarning naming the
layers (a delay of 0 is applied by anyone); a convolution that leaves the next dense layer
without a width the loader accepts is refused at compile time, with the reason."""

import base64
import json
import struct
import warnings

import pytest

import kovarine as kvr
from conftest import blob
from kovarine import _core, cli
from kovarine.errors import NotSimulatedWarning

np = pytest.importorskip("numpy")


def dense(n_in, n_out, delays=None):
    layer = {"type": "dense", "in_features": n_in, "out_features": n_out,
             "weights_b64": blob(*[0.6] * (n_in * n_out))}
    if delays is not None:
        layer["delays"] = delays
    return layer


def conv(c_in, c_out):
    return {"type": "conv2d", "in_channels": c_in, "out_channels": c_out, "kernel_h": 1,
            "kernel_w": 1, "stride": [1, 1], "padding": [0, 0],
            "weights_b64": blob(*[1.0] * (c_in * c_out))}


LIF = {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"}
FLATTEN = {"type": "flatten", "start_dim": 1, "end_dim": -1}


def dense_delays(*steps):
    return {"encoding": "dense",
            "delays_b64": base64.b64encode(struct.pack(f"<{len(steps)}H", *steps)).decode()}


def sparse_delays(*entries):
    packed = b"".join(struct.pack("<IH", index, steps) for index, steps in entries)
    return {"encoding": "sparse", "delays_b64": base64.b64encode(packed).decode()}


CONV = "is stored but not simulated: the simulator passes its input through unchanged"
CONVS = "are stored but not simulated: the simulator passes their input through unchanged"
DELAYS = "are stored but not applied: the simulator delivers every input within its step"

# (layers, what the warning says after the file's name, or None for no warning); the input has
# 2 features throughout.
CASES = {
    "plain": ([dense(2, 1), LIF], None),
    "convolution": ([conv(2, 2), FLATTEN, LIF], f"layer 0 (conv2d) {CONV}"),
    "dense-delays": ([dense(2, 1, dense_delays(4, 2)), LIF],
                     f"the synaptic delays of layer 0 (dense) {DELAYS}"),
    "zero-dense-delays": ([dense(2, 1, dense_delays(0, 0)), LIF], None),
    "sparse-delays": ([dense(2, 2, sparse_delays((3, 1))), LIF],
                      f"the synaptic delays of layer 0 (dense) {DELAYS}"),
    "zero-sparse-delays": ([dense(2, 2, sparse_delays((3, 0), (1, 0))), LIF], None),
    "all-of-it": ([conv(2, 2), dense(2, 2, dense_delays(0, 1, 0, 0)), conv(2, 2), FLATTEN,
                   dense(2, 1, sparse_delays((1, 9))), LIF],
                  f"layer 0 (conv2d) and layer 2 (conv2d) {CONVS}; the synaptic delays of "
                  f"layer 1 (dense) and layer 4 (dense) {DELAYS}"),
}


def graph_ir(layers):
    return json.dumps({"dt_ms": 1.0, "layers": layers})


@pytest.fixture(params=CASES, ids=list(CASES))
def case(request, tmp_path):
    """(Graph IR path, artifact path, expected warning or None) of one case."""
    layers, expected = CASES[request.param]
    ir_path, path = tmp_path / "ir.json", tmp_path / "model.kvr"
    ir_path.write_text(graph_ir(layers), encoding="utf-8")
    path.write_text(_core.compile_to_kvr(graph_ir(layers), "sim")[0], encoding="utf-8")
    return ir_path, path, expected


def test_load_warns_once_naming_the_layers(case):
    _, path, expected = case
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kvr.load(path)
    assert [str(w.message) for w in caught] == ([] if expected is None else
                                                [f"{path}: {expected}"])
    assert all(w.category is NotSimulatedWarning and w.filename == __file__ for w in caught)


@pytest.mark.parametrize("command", ["compile", "check", "run"])
def test_the_command_line_prints_the_warning_once(case, command, tmp_path, capsys):
    ir_path, path, expected = case
    np.save(tmp_path / "in.npy", np.ones((2, 3, 2), dtype=np.float32))
    argv = {"compile": ["compile", ir_path, "-o", tmp_path / "again.kvr"],
            "check": ["check", path],
            "run": ["run", path, tmp_path / "in.npy"]}[command]
    assert cli.main([str(arg) for arg in argv]) == 0
    named = tmp_path / "again.kvr" if command == "compile" else path
    warned = [line for line in capsys.readouterr().err.splitlines()
              if line.startswith("warning: ")]
    if command == "compile" and expected is not None and "conv2d" not in expected:
        # Delays alone compile into the model format, which applies them.
        expected = None
    assert warned == ([] if expected is None else [f"warning: {named}: {expected}"])


@pytest.mark.parametrize("form", ["arrays", "escaped-key", "unreadable-delays"])
def test_any_form_the_loader_reads_is_looked_at(form, tmp_path):
    """The top-level object and the model written as arrays, or a key spelt with an escape: the
    loader reads them, so the warning must see the delays too. Delays that are no Base64 may be
    anything, since the loader does not read them: they are warned about."""
    layers, expected = CASES["dense-delays"]
    document = json.loads(_core.compile_to_kvr(graph_ir(layers), "sim")[0])
    if form == "arrays":
        meta = document["metadata"]
        text = json.dumps([document["format_version"], document["kovarine_version"],
                           document["target"], [document["model"]["layers"]],
                           [meta["compiled_at"], meta["model_canonical"], meta["crc32"]]])
    elif form == "escaped-key":
        text = json.dumps(document).replace('"delays_b64"', '"delays\\u005fb64"', 1)
        assert "\\u005f" in text
    else:
        document["model"]["layers"][0]["delays_b64"] = "not*base64"
        text = json.dumps(document)
    path = tmp_path / "model.kvr"
    path.write_text(text, encoding="utf-8")
    assert _core.check_artifact(str(path)) is None
    with pytest.warns(NotSimulatedWarning) as caught:
        kvr.load(path)
    assert [str(w.message) for w in caught] == [f"{path}: {expected}"]


def test_compile_warns_once_naming_every_convolution():
    torch = pytest.importorskip("torch")
    from kovarine.nn import LIF as KovarineLIF

    net = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 1), torch.nn.Conv2d(2, 2, 1),
                              torch.nn.Flatten(), KovarineLIF(tau_mem=5.0))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        kvr.compile(net)
    assert [str(w.message) for w in caught] == [
        "module 0 `0` (torch.nn.modules.conv.Conv2d) and module 1 `1` "
        f"(torch.nn.modules.conv.Conv2d) {CONVS}"]
    assert caught[0].category is NotSimulatedWarning and caught[0].filename == __file__


def test_compile_of_a_nir_graph_simulates_its_convolutions_without_a_warning(tmp_path):
    nir = pytest.importorskip("nir")
    convolution = dict(input_shape=(2, 2), stride=1, padding=0, dilation=1, groups=1,
                       bias=np.zeros(1))
    graph = nir.NIRGraph.from_list(nir.Conv2d(weight=np.full((1, 1, 1, 1), 2.0), **convolution),
                                   nir.Conv2d(weight=np.full((1, 1, 1, 1), 3.0), **convolution),
                                   nir.Flatten(input_type=None, start_dim=0, end_dim=-1))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        artifact = kvr.compile(graph, dt=1.0, path=tmp_path / "model.kvr")
    assert artifact.format_version == "kvr-model-1"
    spikes = np.eye(4, dtype=np.float32)[np.newaxis]
    np.testing.assert_array_equal(kvr.load(tmp_path / "model.kvr").simulate(spikes).spikes,
                                  6.0 * spikes)
