"""The neuron family as docs/model-format.md specifies it: random layers of every switch and
parameter, compiled into kvr-model-1 models, simulated, and compared bit for bit (outputs,
potentials, currents and counts) with neuron_reference, written from the page alone."""

import base64
import itertools
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kovarine
from neuron_reference import PARAMETERS, Neurons, expand
from sim_reference import F32, bits, dense_step

SWITCHES = {
    "synapse": ["none", "decay_add", "add_decay", "add_use_euler"],
    "membrane": ["multiply", "multiply_gain", "euler_leak", "euler_input", "euler_decay_input",
                 "euler_decay_state"],
}


RECURRENT = ("recurrent_weights", "recurrent_bias")


def blob(values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


@st.composite
def parameter(draw, size, low=-2.0, high=2.0, exclude_zero=False):
    """One number for all, or one per neuron; halves and quarters often, so that potentials land
    exactly on thresholds."""
    def value():
        if draw(st.booleans()):
            v = draw(st.integers(int(low * 4), int(high * 4))) / 4
        else:
            v = draw(st.floats(low, high, width=32))
        if exclude_zero and v == 0:
            v = high
        return v
    if draw(st.booleans()):
        return value()
    return blob([value() for _ in range(size)])


@st.composite
def neuron_records(draw):
    size = draw(st.integers(1, 6))
    record = {"type": "neuron", "size": size}
    synapse = draw(st.sampled_from(SWITCHES["synapse"]))
    membrane = draw(st.sampled_from(SWITCHES["membrane"]))
    record.update(synapse=synapse, membrane=membrane)
    if membrane == "multiply" and synapse in ("none", "decay_add") and draw(st.booleans()):
        record["rounding"] = "fused"
    fire = draw(st.sampled_from(["above", "at_or_above", "never"]))
    record["fire"] = fire
    if fire == "never":
        record["output"] = "membrane"
    else:
        timing = draw(st.sampled_from(["same_step", "deferred", "checked"]))
        if timing == "same_step":
            reset = draw(st.sampled_from(["none", "to_value", "subtract", "zero_by_product"]))
        else:
            reset = draw(st.sampled_from(["subtract", "zero_stored", "zero_integrated"]))
        record.update(reset=reset, reset_timing=timing)
        count = timing == "same_step" and reset != "zero_by_product" and draw(st.booleans())
        if count:
            record.update(spikes="count", max_spikes=draw(st.integers(1, 4)))
        record["threshold"] = draw(parameter(size, 0.25, 2.0, exclude_zero=True) if count
                                   else parameter(size, -0.5, 2.0))
        if reset == "to_value":
            record["v_reset"] = draw(parameter(size, -1.0, 0.5))
        if reset == "subtract" and draw(st.booleans()):
            record["subtract"] = draw(parameter(size, 0.25, 2.0))
        if draw(st.booleans()):
            record["spike_scale"] = draw(parameter(size, 0.5, 2.0))
        recurrence = draw(st.sampled_from(["none", "all_to_all", "one_to_one"]))
        if recurrence != "none":
            record.update(recurrence=recurrence,
                          recurrent_into=draw(st.sampled_from(["after_input", "with_input"])))
            weights = size * size if recurrence == "all_to_all" else size
            record["recurrent_weights"] = blob(
                draw(st.lists(st.integers(-4, 4), min_size=weights, max_size=weights)))
            if recurrence == "all_to_all" and draw(st.booleans()):
                record["recurrent_bias"] = blob([0.25] * size)
    if membrane in ("multiply", "multiply_gain"):
        record["decay"] = draw(parameter(size, 0.0, 1.0))
        if membrane == "multiply_gain":
            record["gain"] = draw(parameter(size, 0.0, 1.5))
    else:
        divide = membrane.startswith("euler_decay") and draw(st.booleans())
        record["factor_op"] = "divide" if divide else "multiply"
        record["factor"] = draw(parameter(size, 1.0, 4.0) if divide else parameter(size, 0.0, 1.0))
        if draw(st.booleans()):
            record["v_rest"] = draw(parameter(size, -0.5, 0.5))
    if synapse in ("decay_add", "add_decay"):
        record["syn_decay"] = draw(parameter(size, 0.0, 1.0))
    if synapse == "add_use_euler":
        record["syn_factor"] = draw(parameter(size, -1.0, 0.0))
    for name, low, high in (("bias", -0.25, 0.25), ("v_min", -1.0, 0.0)):
        if draw(st.booleans()):
            record[name] = draw(parameter(size, low, high))
    if draw(st.booleans()):
        record["v_init"] = draw(parameter(size, -0.5, 1.0))
    if synapse != "none" and draw(st.booleans()):
        record["i_init"] = draw(parameter(size, -0.5, 0.5))
    return record


def as_reference(record):
    """The record with its blobs decoded, as neuron_reference takes it."""
    decoded = {key: np.frombuffer(base64.b64decode(value), dtype="<f4").astype(np.float32)
               if isinstance(value, str) and key in (*PARAMETERS, *RECURRENT) else value
               for key, value in record.items()}
    layer = expand(decoded)
    for key in RECURRENT:
        if key in layer:
            layer[key] = [F32(v) for v in layer[key]]
    return layer


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(record=neuron_records(), data=st.data())
def test_every_switch_computes_what_the_reference_says(tmp_path_factory, record, data):
    size = record["size"]
    inputs = 3
    weights = data.draw(st.lists(st.integers(-6, 6), min_size=inputs * size,
                                 max_size=inputs * size))
    dense = {"type": "dense", "in_features": inputs, "out_features": size,
             "weights_b64": blob(np.asarray(weights) / 4)}
    # A dense layer after the neurons sums what they hand on (where they are spikes, the neuron
    # layer lists them for it).
    after = data.draw(st.lists(st.integers(-6, 6), min_size=2 * size, max_size=2 * size)
                      | st.none())
    layers = [dense, record] + ([] if after is None else [
        {"type": "dense", "in_features": size, "out_features": 2,
         "weights_b64": blob(np.asarray(after) / 4)}])
    text, _, version = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": layers}),
                                              "sim")
    assert version == "kvr-model-1"
    path = tmp_path_factory.mktemp("neurons") / "model.kvr"
    path.write_text(text, encoding="utf-8")
    model = kovarine.load(path)
    steps = data.draw(st.integers(1, 12))
    spikes = np.asarray(data.draw(st.lists(st.sampled_from([0.0, 1.0, 0.5, 2.0]),
                                           min_size=2 * steps * inputs,
                                           max_size=2 * steps * inputs)),
                        dtype=np.float32).reshape(2, steps, inputs)
    record_states = [(1, "v_mem")] + ([(1, "i_syn")] if record["synapse"] != "none" else [])
    result = model.simulate(spikes, record=record_states + [1], threads=1)

    layer = as_reference(record)
    dense_layer = {"in_features": inputs, "out_features": size, "bias": None,
                   "weights": [F32(w / 4) for w in weights]}
    after_layer = None if after is None else {"in_features": size, "out_features": 2,
                                              "bias": None, "weights": [F32(w / 4) for w in after]}
    total_spikes = synaptic_ops = 0
    with np.errstate(all="ignore"):
        for s in range(2):
            neurons = Neurons(layer)
            for t in range(steps):
                currents, ops = dense_step(dense_layer, [F32(v) for v in spikes[s, t]])
                out, emitted, recurrent_ops = neurons.step(currents)
                total_spikes += emitted
                synaptic_ops += ops + recurrent_ops
                got = result.record[1][s, t].astype(np.float32)
                assert [bits(v) for v in got] == [bits(v) for v in out], (s, t, "output")
                if after_layer is not None:
                    summed, ops = dense_step(after_layer, out)
                    synaptic_ops += ops
                    assert [bits(v) for v in result.spikes[s, t].astype(np.float32)] == [
                        bits(v) for v in summed], (s, t, "the next layer's sums")
                assert [bits(v) for v in result.record[1, "v_mem"][s, t]] == [
                    bits(v) for v in neurons.v], (s, t, "v_mem")
                if record["synapse"] != "none":
                    assert [bits(v) for v in result.record[1, "i_syn"][s, t]] == [
                        bits(v) for v in neurons.i], (s, t, "i_syn")
    assert result.stats["total_spikes"] == total_spikes
    assert result.stats["synaptic_ops"] == synaptic_ops
    # Unrecorded, the neurons may hand on their spikes' positions alone.
    plain = model.simulate(spikes, threads=1)
    assert np.asarray(plain.spikes).tobytes() == np.asarray(result.spikes).tobytes()
    assert {k: plain.stats[k] for k in ("total_spikes", "synaptic_ops")} == {
        "total_spikes": total_spikes, "synaptic_ops": synaptic_ops}


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_thread_counts_give_the_same_bits(tmp_path, threads):
    rng = np.random.default_rng(3)
    size = 24
    ir = {"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": 10, "out_features": size,
         "weights_b64": blob(rng.normal(0, 0.6, (size, 10)))},
        {"type": "neuron", "size": size, "fire": "above", "synapse": "decay_add",
         "syn_decay": blob(rng.uniform(0.5, 0.9, size)), "decay": blob(rng.uniform(0.6, 0.95, size)),
         "threshold": 1.0, "reset": "subtract", "reset_timing": "deferred",
         "recurrence": "all_to_all", "recurrent_weights": blob(rng.normal(0, 0.2, (size, size)))},
        {"type": "dense", "in_features": size, "out_features": 4,
         "weights_b64": blob(rng.normal(0, 0.5, (4, size)))},
        {"type": "neuron", "size": 4, "fire": "never", "output": "membrane", "decay": 0.9},
    ]}
    path = tmp_path / "model.kvr"
    path.write_text(kovarine.compile_model(json.dumps(ir), "sim")[0], encoding="utf-8")
    model = kovarine.load(path)
    spikes = (rng.random((64, 40, 10)) < 0.3).astype(np.float32)
    expected = model.simulate(spikes, threads=1)
    got = model.simulate(spikes, threads=threads)
    assert got.spikes.tobytes() == expected.spikes.tobytes()
    assert got.stats["total_spikes"] == expected.stats["total_spikes"]
    assert got.spikes.dtype == np.float32  # a membrane readout is the output


# Every reset of every timing, each with a synapse and a membrane in turn (11 against 24 pairs:
# each pair meets several resets), for layers of widths on both sides of the simulator's chunks of
# neurons.
RESETS = [("never", "none", "same_step")] + [
    (fire, reset, timing)
    for timing, resets in (("same_step", ["none", "to_value", "subtract", "zero_by_product"]),
                           ("deferred", ["subtract", "zero_stored", "zero_integrated"]),
                           ("checked", ["subtract", "zero_stored", "zero_integrated"]))
    for reset in resets for fire in (["above", "at_or_above"] if reset == "subtract" else
                                     ["at_or_above"])]
WIDTHS = (1, 15, 16, 17, 33, 50)


def switch_table(size, rng):
    """The switch combinations for a layer of `size` neurons, with their parameters drawn per
    neuron (quarters, so that potentials meet thresholds)."""
    def values(low, high):
        return blob(rng.integers(int(low * 4), int(high * 4) + 1, size) / 4)
    records = []
    pairs = [(s, m) for s in SWITCHES["synapse"] for m in SWITCHES["membrane"]]
    for index, (synapse, membrane) in enumerate(pairs):
        fire, reset, timing = RESETS[index % len(RESETS)]
        record = {"type": "neuron", "size": size, "synapse": synapse, "membrane": membrane,
                  "fire": fire, "reset": reset, "reset_timing": timing}
        if fire == "never":
            record["output"] = "membrane"
        else:
            record["threshold"] = values(0.25, 1.5)
        if membrane == "multiply" and synapse in ("none", "decay_add") and index % 2:
            record["rounding"] = "fused"
        if timing == "same_step" and reset not in ("zero_by_product",) and index % 3 == 1:
            record.update(spikes="count", max_spikes=3)
        if reset == "to_value":
            record["v_reset"] = values(-0.5, 0.25)
        if reset == "subtract" and index % 2:
            record["subtract"] = values(0.25, 1.0)
        if membrane in ("multiply", "multiply_gain"):
            record["decay"] = values(0.0, 1.0)
            if membrane == "multiply_gain":
                record["gain"] = values(0.25, 1.5)
        else:
            divide = membrane.startswith("euler_decay") and index % 2 == 0
            record["factor_op"] = "divide" if divide else "multiply"
            record["factor"] = values(1.0, 4.0) if divide else values(0.0, 1.0)
            record["v_rest"] = values(-0.5, 0.5)
        if synapse in ("decay_add", "add_decay"):
            record["syn_decay"] = values(0.0, 1.0)
        if synapse == "add_use_euler":
            record["syn_factor"] = values(-1.0, 0.0)
        if index % 4 == 1:
            record["bias"] = values(-0.25, 0.25)
        if index % 4 == 2:
            record["v_min"] = values(-1.0, 0.0)
        if index % 5 == 3 and fire != "never":
            record["spike_scale"] = values(0.5, 2.0)
        records.append(record)
    # The plain leaky neurons, which the simulator updates in one pass: every combination, with
    # parameters by neuron and with one value for all (read once).
    def one_value(low, high):
        return blob(np.full(size, rng.integers(int(low * 4), int(high * 4) + 1) / 4))
    for synapse, rounding, fire, (reset, timing), draw in itertools.product(
            ("none", "decay_add", "add_decay"), ("separate", "fused"), ("above", "at_or_above"),
            (("none", "same_step"), ("to_value", "same_step"), ("subtract", "same_step"),
             ("zero_by_product", "same_step"), ("subtract", "deferred"), ("subtract", "checked")),
            (values, one_value)):
        if synapse == "add_decay" and rounding == "fused":
            continue  # the format rounds it separately only
        record = {"type": "neuron", "size": size, "synapse": synapse, "membrane": "multiply",
                  "rounding": rounding, "fire": fire, "reset": reset, "reset_timing": timing,
                  "decay": draw(0.0, 1.0), "threshold": draw(0.25, 1.5)}
        if synapse != "none":
            record["syn_decay"] = draw(0.0, 1.0)
        if reset == "to_value":
            record["v_reset"] = draw(-0.5, 0.25)
        if reset == "subtract" and fire == "above":
            record["subtract"] = draw(0.25, 1.0)
        records.append(record)
    return records


# Simulates the models named on the command line in the variant KOVARINE_KERNELS picks, and
# saves each one's outputs and states into the .npz file beside it.
VARIANT_CHILD = """
import sys
import numpy as np
import kovarine
from kovarine import _engine
print(_engine.kernels)
for path in sys.argv[2:]:
    model = kovarine.load(path)
    synaptic = model.layers[1].synapse != "none"
    record = [(1, "v_mem")] + ([(1, "i_syn")] if synaptic else [])
    result = model.simulate(np.load(sys.argv[1]), record=record, threads=1)
    np.savez(path + ".npz", spikes=result.spikes, v=result.record[1, "v_mem"],
             i=result.record[1, "i_syn"] if synaptic else np.zeros(0, np.float32),
             total=result.stats["total_spikes"])
"""


@pytest.mark.parametrize("variant", ["baseline", "avx2", "avx512"])
def test_every_width_and_variant_computes_what_the_reference_says(tmp_path, variant):
    rng = np.random.default_rng(11)
    inputs, steps = 3, 6
    spikes = rng.choice(np.float32([0.0, 1.0, 0.5, 2.0]), size=(2, steps, inputs))
    np.save(tmp_path / "x.npy", spikes)
    cases = []
    for size in WIDTHS:
        weights = rng.integers(-6, 7, inputs * size) / 4
        dense = {"type": "dense", "in_features": inputs, "out_features": size,
                 "weights_b64": blob(weights)}
        # After a layer of single spikes, a dense layer that hands them on unchanged: the
        # neurons then give it their spikes' positions alone (no layer output is recorded).
        identity = {"type": "dense", "in_features": size, "out_features": size,
                    "weights_b64": blob(np.eye(size))}
        for n, record in enumerate(switch_table(size, rng)):
            single = (record.get("output", "spikes") == "spikes" and "spike_scale" not in record
                      and record.get("spikes", "single") == "single")
            path = tmp_path / f"w{size}_{n}.kvr"
            path.write_text(kovarine.compile_model(json.dumps(
                {"dt_ms": 1.0, "layers": [dense, record] + ([identity] if single else [])}),
                "sim")[0], encoding="utf-8")
            cases.append((path, record, weights))
    child = subprocess.run(
        [sys.executable, "-c", VARIANT_CHILD, str(tmp_path / "x.npy"),
         *(str(path) for path, _, _ in cases)],
        env=dict(os.environ, KOVARINE_KERNELS=variant), capture_output=True, text=True,
        timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    if child.stdout.split()[0] != variant:
        pytest.skip(f"this machine cannot run {variant}")
    for path, record, weights in cases:
        got = np.load(str(path) + ".npz")
        size = record["size"]
        layer = as_reference(record)
        dense_layer = {"in_features": inputs, "out_features": size, "bias": None,
                       "weights": [F32(w) for w in weights]}
        total = 0
        with np.errstate(all="ignore"):
            for s in range(2):
                neurons = Neurons(layer)
                for t in range(steps):
                    out, emitted, _ = neurons.step(dense_step(dense_layer, spikes[s, t])[0])
                    total += emitted
                    where = (path.name, s, t)
                    assert [bits(v) for v in got["spikes"][s, t].astype(np.float32)] == [
                        bits(v) for v in out], where
                    assert [bits(v) for v in got["v"][s, t]] == [bits(v) for v in neurons.v], where
                    if record["synapse"] != "none":
                        assert [bits(v) for v in got["i"][s, t]] == [
                            bits(v) for v in neurons.i], where
        assert int(got["total"]) == total, path.name
