"""kovarine's own model format: which models it is chosen for, how its documents are read and
refused, and that a Graph IR's other records keep the compiler's diagnostics and meaning in it."""

import json
import re
import zlib

import numpy as np
import pytest

import kovarine
from conftest import blob
from kovarine import _core

DENSE = {"type": "dense", "in_features": 2, "out_features": 2,
         "weights_b64": blob(1.0, 0.5, -0.5, 1.0)}
LIF = {"type": "lif", "tau_mem": 10.0, "threshold": 1.0, "reset": "subtract"}
NEURON = {"type": "neuron", "size": 2, "fire": "above", "decay": 0.9, "threshold": 1.0,
          "reset": "subtract", "reset_timing": "deferred"}


def ir(*layers, dt_ms=1.0):
    return json.dumps({"dt_ms": dt_ms, "layers": list(layers)})


def unstamped(text):
    return re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": ""', text)


def test_a_model_run_sim_expresses_compiles_exactly_as_compile_to_kvr():
    text = ir(DENSE, LIF, {"type": "flatten", "start_dim": 1, "end_dim": -1}, dt_ms=0.5)
    artifact, advisory, version = kovarine.compile_model(text, "sim")
    assert version == "m2-draft"
    assert (unstamped(artifact), advisory) == tuple(
        [unstamped(_core.compile_to_kvr(text, "sim")[0]), _core.compile_to_kvr(text, "sim")[1]])


def test_a_model_with_neurons_is_only_read_by_the_model_api(tmp_path):
    text, advisory, version = kovarine.compile_model(ir(DENSE, NEURON, dt_ms=2.0), "sim")
    assert version == "kvr-model-1" and advisory.startswith("RETIMING ADVISORY")
    path = tmp_path / "model.kvr"
    path.write_text(text, encoding="utf-8")
    assert kovarine.check_model(str(path)) is None
    with pytest.raises(ValueError, match='^E0002: unsupported artifact format version: '
                                         '"kvr-model-1"'):
        _core.check_artifact(str(path))
    layers = kovarine.load(path).layers
    assert [layer.kind for layer in layers] == ["dense", "neuron"]
    assert layers[1].reset_timing == "deferred" and layers[1].threshold.tolist() == [1.0, 1.0]


def test_a_lif_record_among_neurons_computes_what_run_sim_computes(tmp_path):
    # The lif layer becomes a neuron layer with the m2-draft switches: its spikes, recorded, are
    # run_sim's spikes of the same layers alone, bit for bit.
    rng = np.random.default_rng(4)
    weights = rng.normal(0, 0.8, (6, 4))
    dense = {"type": "dense", "in_features": 4, "out_features": 6,
             "weights_b64": blob(*weights.ravel())}
    lif = {"type": "lif", "tau_mem": 5.0, "tau_syn": 2.0, "threshold": 0.75, "reset": "zero"}
    neuron = {**NEURON, "size": 6}
    path = tmp_path / "model.kvr"
    path.write_text(kovarine.compile_model(ir(dense, lif, neuron), "sim")[0], encoding="utf-8")
    classic = tmp_path / "classic.kvr"
    classic.write_text(_core.compile_to_kvr(ir(dense, lif), "sim")[0], encoding="utf-8")
    spikes = (rng.random((3, 30, 4)) < 0.4).astype(np.float32)
    got = kovarine.load(path).simulate(spikes, record=[1, (1, "v_mem")])
    expected = kovarine.load(classic).simulate(spikes, record=[(1, "v_mem")])
    assert np.array_equal(got.record[1], expected.spikes)
    assert got.record[1, "v_mem"].tobytes() == expected.record[1, "v_mem"].tobytes()


def test_the_compilers_faults_keep_their_positions_behind_a_neuron_record():
    text = ('{"dt_ms": 1.0, "layers": [\n'
            f'  {json.dumps(DENSE)},\n'
            f'  {json.dumps(NEURON)},\n'
            '  {"type": "lif", "tau_mem": 10.0, "threshold": 1.0, "reset": 7}\n'
            ']}')
    with pytest.raises(ValueError) as refused:
        kovarine.compile_model(text, "sim")
    # The compiler's own fault for the same text with a flatten record of the neuron record's
    # length in its place: the same position in the lif record.
    flatten = json.dumps({"type": "flatten", "start_dim": 1, "end_dim": -1})
    stand_in = text.replace(json.dumps(NEURON), flatten.ljust(len(json.dumps(NEURON))))
    with pytest.raises(ValueError) as classic:
        _core.compile_to_kvr(stand_in, "sim")
    assert str(refused.value) == str(classic.value)
    assert "expected a string at line 4 column" in str(refused.value)


def document(tmp_path, edit=None, text=None):
    """A compiled model document, edited; the path of its file."""
    if text is None:
        text, _, _ = kovarine.compile_model(ir(DENSE, NEURON), "sim")
    if edit is not None:
        parsed = json.loads(text)
        edit(parsed)
        text = json.dumps(parsed, indent=1)
    path = tmp_path / "model.kvr"
    path.write_text(text, encoding="utf-8")
    return str(path)


def reseal(document_):
    """The document with its canonical text and CRC made from its `model` again."""
    canonical = json.dumps(document_["model"], sort_keys=True, separators=(",", ":"))
    document_["metadata"]["model_canonical"] = canonical
    document_["metadata"]["crc32"] = format(zlib.crc32(canonical.encode()), "08x")


def edit_layer(key, value):
    def edit(d):
        d["model"]["layers"][1][key] = value
        reseal(d)
    return edit


@pytest.mark.parametrize("edit, text, fault", [
    (lambda d: d["metadata"].update(crc32=d["metadata"]["crc32"].upper()), None, None),
    (lambda d: d.update(format_version="kvr-model-2"), None,
     'E0202: unsupported model format version: "kvr-model-2"'),
    (lambda d: d["metadata"].update(crc32="00000000"), None,
     "E0203: model integrity check failed (CRC32 mismatch)"),
    (lambda d: d["model"]["layers"][1].update(decay=0.5), None,
     "E0203: model integrity check failed: `model` differs from `model_canonical`"),
    (lambda d: d["metadata"].pop("crc32"), None,
     "E0201: model document parse error: metadata: `crc32` must be given"),
    (None, '{"format_version": "kvr-model-1", "model": [}', "E0201: model document parse error: "
     "expected value at line 1 column 45"),
    (edit_layer("reset_timing", "later"), None, 'E0204: invalid parameter in layer 1 (neuron): '
     'reset_timing "later" is none of "same_step", "deferred", "checked"'),
    (edit_layer("threshold", blob(1.0)), None, "E0206: corrupt values in layer 1 (threshold): "
     "4 bytes decoded where 2 binary32 values, 8 bytes, are needed"),
    (edit_layer("size", 3), None, "E0205: layer shape mismatch at layer 1"),
    (edit_layer("type", "lif"), None, 'E0201: model document parse error: layer[1] unknown type '
     '"lif"; expected "dense", "neuron", "conv2d", "pool2d", or "flatten"'),
    (edit_layer("v_min", "x"), None, "E0206: corrupt values in layer 1 (v_min): Invalid input "
     "length: 1"),
])
def test_documents_are_read_or_refused_with_a_diagnostic(tmp_path, edit, text, fault):
    path = document(tmp_path, edit, text)
    if fault is None:
        assert kovarine.check_model(path) is None
        kovarine.load(path)
        return
    for read in (kovarine.check_model, kovarine.load):
        with pytest.raises(ValueError) as refused:
            read(path)
        assert str(refused.value).splitlines()[0] == fault


@pytest.mark.parametrize("settings, detail", [
    ({"decay": 1.25}, "decay = 1.25 is outside [0, 1]"),
    ({"threshold": blob(1.0, float("inf"))}, "threshold = inf (neuron 1) is not a finite number"),
    ({"syn_decay": 0.5}, "syn_decay is given, but the layer's switches do not read it"),
    ({"synapse": "decay_add"}, "the layer's switches need syn_decay"),
    ({"rounding": "fused", "membrane": "euler_leak", "factor": 0.1}, 'rounding "fused" goes with'),
    ({"fire": "never", "threshold": None},
     "a layer that never fires has no reset and outputs its membrane"),
    ({"reset": "zero_stored", "reset_timing": "same_step"},
     'reset "zero_stored" applies a reset left from the step before'),
    ({"spikes": "count"}, 'spikes "count" needs max_spikes'),
    ({"recurrence": "all_to_all", "recurrent_weights": blob(1.0, 0.0, 0.0)}, None),
    ({"recurrence": "one_to_one", "recurrent_weights": blob(1.0, 1.0),
      "recurrent_bias": blob(0.0, 0.0)}, 'recurrence "one_to_one" takes no recurrent_bias'),
    ({"factor_op": "divide", "membrane": "euler_decay_input", "factor": 0.0},
     'factor_op "divide" divides by factor: it must not be 0'),
])
def test_neuron_records_that_cannot_run_are_refused(settings, detail):
    record = {key: value for key, value in {**NEURON, **settings}.items()
              if value is not None and not (
                  key == "decay" and settings.get("membrane", "multiply") != "multiply")}
    with pytest.raises(ValueError) as refused:
        kovarine.compile_model(ir(DENSE, record), "sim")
    first = str(refused.value).splitlines()[0]
    if detail is None:  # a recurrent matrix of the wrong size
        assert first.startswith("E0206: corrupt values in layer 1 (recurrent_weights)")
    else:
        assert first.startswith("E0204: invalid parameter in layer 1 (neuron): ") and detail in first
