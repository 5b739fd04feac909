"""Writes the seed corpora of fuzz/seeds/ from the project's own fixtures: the example artifact,
Graph IR documents shaped like those of the tests, the artifacts the core compiles from them, and
Base64 blobs. Run it after a format change: ./dev run python3 fuzz/make_seeds.py"""

import base64
import json
import re
import shutil
import struct
import sys
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "python"))

from conftest import blob, seal  # noqa: E402
import kovarine  # noqa: E402
from kovarine import _core  # noqa: E402


def dense(n_in, n_out, weights, bias=None, delays=None):
    layer = {"type": "dense", "in_features": n_in, "out_features": n_out,
             "weights_b64": blob(*weights), "bias_b64": None if bias is None else blob(*bias)}
    if delays is not None:
        layer["delays"] = delays
    return layer


def lif(tau_mem, threshold=1.0, tau_syn=None, reset="subtract"):
    return {"type": "lif", "tau_mem": tau_mem, "tau_syn": tau_syn, "threshold": threshold,
            "reset": reset}


def conv2d(c_in, c_out, k=1):
    return {"type": "conv2d", "in_channels": c_in, "out_channels": c_out, "kernel_h": k,
            "kernel_w": k, "stride": [1, 1], "padding": [0, 0],
            "weights_b64": blob(*([0.25] * (c_in * c_out * k * k))), "bias_b64": None}


def delays(encoding, values):
    if encoding == "dense":
        packed = struct.pack(f"<{len(values)}H", *values)
    else:
        packed = b"".join(struct.pack("<IH", synapse, d) for synapse, d in values)
    return {"encoding": encoding, "delays_b64": base64.b64encode(packed).decode()}


FLATTEN = {"type": "flatten", "start_dim": 1, "end_dim": -1}

GRAPHS = {
    "small": json.dumps({"dt_ms": 1.0, "layers": [dense(2, 1, [1.0, 2.0]), lif(20.0)]}),
    "retimed_synaptic": json.dumps({"dt_ms": 0.5, "layers": [
        dense(3, 2, [0.5, -1.0, 2.0, 0.25, 1.5, -0.5], bias=[0.1, -0.1],
              delays=delays("dense", [2, 4, 6, 0, 8, 10])),
        lif(8.0, threshold=0.7, tau_syn=3.0, reset="zero")]}, indent=2),
    "sparse_delays": json.dumps({"dt_ms": 0.25, "layers": [
        dense(2, 2, [1.0, 0.0, 0.0, 1.0], delays=delays("sparse", [(0, 4), (3, 8)])),
        lif(4.0)]}),
    "conv_flatten": json.dumps({"dt_ms": 1.0, "layers": [
        conv2d(1, 4), FLATTEN, dense(4, 2, [0.5] * 8), lif(10.0, threshold=0.5)]}),
    "positional": '[2.0, [["dense", 2, 2, "AACAPwAAAAAAAAAAAACAPw==", null, null],'
                  ' ["lif", 30.0, null, 1.0, "subtract"], ["flatten", 0, -1]]]',
    "lif_only": json.dumps({"dt_ms": 1.0, "layers": [lif(1e300, threshold=-0.0), FLATTEN]}),
    "escapes": '{"layers": [{"type": "lif", "tau_mem": 2E1, "threshold": 1e-45,'
               ' "reset": "\\u0073ubtract", "note": "\\ud83d\\ude00\\n"}], "dt_ms": 1e0}',
    "numbers": '{"dt_ms": 0.999999999999, "extra": [1e400, -0, 18446744073709551616, [[[]]]],'
               ' "layers": [{"type": "dense", "in_features": 1, "out_features": 1,'
               ' "weights_b64": "AACAfw==", "bias_b64": "AADAfw=="}, '
               '{"type": "lif", "tau_mem": 1.0000001, "tau_syn": -5, "threshold": 3.5e38,'
               ' "reset": "zero"}]}',
}

BLOBS = {
    "empty": "",
    "one_float": "AACAPw==",
    "two_floats": "AACAPwAAAEA=",
    "one_pad": "QUI=",
    "two_pad": "QQ==",
    "bad_pad_bits": "QR==",
    "bad_length": "AAAAA",
    "white_space": "AAAA\nAAAA",
    "inner_pad": "AA==AAAA",
    "long": base64.b64encode(bytes(range(256)) * 2).decode(),
}


# Inputs that fuzzing found faults with, kept so that every run replays them.
FOUND = {
    # A signalling-NaN weight times NaN inputs: the NaN a product keeps differs between the
    # kernels' instruction-set variants.
    "nan_weight_times_nan_input": (
        '{"dt_ms": 0.999999999998, "extra": [1e480, -0, 18446744073709551616, [[[]]]], '
        '"layers": [{"type": "dense", "in_features": 1, "out_features": 1, '
        '"weights_b64": "CACAfw==", "bias_b63d": 3.5e38, "reset": "zero"}]}'),
}


def neuron(size, **settings):
    return {"type": "neuron", "size": size, **settings}


# Graph IR documents with neuron layers (compiled into kvr-model-1 models) for model_format.
MODELS = {
    "snntorch_leaky": json.dumps({"dt_ms": 1.0, "layers": [
        dense(2, 2, [1.0, 0.5, -0.5, 1.0]),
        neuron(2, fire="above", decay=0.9, threshold=1.0, reset="subtract",
               reset_timing="deferred")]}),
    "recurrent_synaptic": json.dumps({"dt_ms": 1.0, "layers": [
        dense(2, 2, [1.0, 0.5, -0.5, 1.0], bias=[0.1, 0.1]),
        neuron(2, fire="above", synapse="decay_add", syn_decay=0.5,
               decay=blob(0.9, 0.8), threshold=1.0, reset="zero_integrated",
               reset_timing="checked", recurrence="all_to_all",
               recurrent_weights=blob(0.0, 0.5, 0.5, 0.0), recurrent_bias=blob(0.0, 0.1))]}),
    "counts_and_readout": json.dumps({"dt_ms": 1.0, "layers": [
        lif(10.0), dense(2, 3, [0.5] * 6),
        neuron(3, fire="at_or_above", spikes="count", max_spikes=3, threshold=0.5,
               reset="subtract", synapse="add_decay", syn_decay=0.5, bias=0.1, v_min=-1.0),
        FLATTEN, dense(3, 1, [1.0, 1.0, 1.0]),
        neuron(1, fire="never", output="membrane", membrane="euler_leak", factor=0.1,
               synapse="add_use_euler", syn_factor=-0.2, v_rest=-0.5)]}),
    "euler_divide": json.dumps({"dt_ms": 2.0, "layers": [
        neuron(2, fire="at_or_above", membrane="euler_decay_input", factor_op="divide",
               factor=3.0, threshold=1.0, reset="to_value", v_reset=-0.25,
               recurrence="one_to_one", recurrent_weights=blob(-1.0, 2.0),
               recurrent_into="with_input", spike_scale=blob(1.0, 2.0))]}),
}


def write(directory, name, text):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_text(text, encoding="utf-8")


def main():
    seeds = HERE / "seeds"
    # Only the corpora written here: model_input's seeds are made by hand.
    for corpus in ("graph_ir", "artifact", "base64", "model_format"):
        shutil.rmtree(seeds / corpus, ignore_errors=True)
    for name, text in GRAPHS.items():
        write(seeds / "graph_ir", f"{name}.json", text)
        artifact, _ = _core.compile_to_kvr(text, "sim")
        # a fixed stamp keeps the seeds stable (the CRC does not cover it)
        artifact = re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": "2025-01-01T00:00:00Z"',
                          artifact)
        write(seeds / "artifact", f"{name}.kvr", artifact)
    shutil.copy(REPO / "examples" / "example.kvr", seeds / "artifact" / "example.kvr")
    # Hand-sealed, in the artifact's own layer forms: extra keys, an upper-case CRC, and the
    # positional array form of the top-level records.
    layers = [dense(2, 2, [1.0, 0.0, 0.0, 1.0], bias=[0.5, 0.5]),
              {"type": "lif", "threshold": 0.5, "alpha": 0.9, "alpha_syn": 0.5, "reset": "zero",
               "extra": {"deep": [[1, None, "x"]]}},
              conv2d(2, 2), FLATTEN]
    write(seeds / "artifact", "hand_sealed.kvr", seal(layers))
    canonical = '{"layers":[]}'
    crc = format(zlib.crc32(canonical.encode()), "08X")
    write(seeds / "artifact", "positional.kvr",
          f'["m2-draft","0.3.0","sim",{{"layers":[]}},'
          f'["2025-01-01T00:00:00Z",{json.dumps(canonical)},"{crc}"]]')
    write(seeds / "artifact", "wrong_crc.kvr", seal(layers, crc="00000000"))
    for name, text in BLOBS.items():
        write(seeds / "base64", f"{name}.txt", text)
    for name, text in FOUND.items():
        write(seeds / "graph_ir", f"{name}.json", text)
    for name, text in MODELS.items():
        write(seeds / "model_format", f"{name}.json", text)
        document, _, _ = kovarine.compile_model(text, "sim")
        document = re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": "2025-01-01T00:00:00Z"',
                          document)
        write(seeds / "model_format", f"{name}.kvr", document)


if __name__ == "__main__":
    main()
