"""Every instruction-set variant of the simulator's kernels gives the same bits: the benchmark's
W1 workload (where the checkout's benchmarks are at hand) and the differential models run in one
process per variant (KOVARINE_KERNELS picks it), and their outputs, counts and recordings are
compared byte for byte."""

import hashlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kovarine import _engine

ROOT = Path(__file__).resolve().parents[2]
VARIANTS = ("baseline", "avx2", "avx512")

# Prints the variant it ran, then one digest per case: run_sim's outputs and counts, and
# Model.simulate's spikes with every LIF layer's potentials recorded.
CHILD = textwrap.dedent("""
    import base64, hashlib, json, sys, tempfile
    from pathlib import Path
    import numpy as np
    sys.path[:0] = [sys.argv[1], sys.argv[2]]
    import kovarine
    from kovarine import _core, _engine
    from conftest import seal
    from test_run_sim import SEEDS, random_case

    def digest(path, batch):
        outputs, stats, transcript = _core.run_sim(path, batch, 2, 0)
        h = hashlib.sha256(json.dumps([outputs, stats["total_spikes"], stats["synaptic_ops"],
                                       transcript.split("wall")[0]]).encode())
        if len({len(sample) for sample in batch}) > 1:
            return h.hexdigest()  # the model API takes uniform batches only
        model = kovarine.load(path)
        lifs = [p for p, layer in enumerate(model.layers) if type(layer).__name__ == "LifLayer"]
        result = model.simulate(np.asarray(batch, np.float32), threads=2,
                                record=[(p, "v_mem") for p in lifs])
        h.update(result.spikes.tobytes())
        for p in lifs:
            h.update(result.record[(p, "v_mem")].tobytes())
        return h.hexdigest()

    print(_engine.kernels)
    folder = Path(tempfile.mkdtemp())
    if Path(sys.argv[1], "workloads.py").exists():  # the checkout's benchmarks, when at hand
        import workloads
        w1 = folder / "w1.kvr"
        w1.write_text(_core.compile_to_kvr(workloads.w1_network().graph_ir(), "sim")[0])
        print(digest(str(w1), workloads.inputs_for("w1", workloads.W1_SIZES[0]).tolist()))
    for seed in SEEDS:
        layers, batch = random_case(seed)
        path = folder / f"case{seed}.kvr"
        path.write_text(seal(layers))
        print(digest(str(path), batch))
    # Feature maps: convolutions (one with groups) and poolings of every mode, the sums handed
    # on channel-last or recorded, on spikes and on values full of specials.
    rng = np.random.default_rng(5)
    blob = lambda a: base64.b64encode(np.asarray(a, "<f4").tobytes()).decode()
    conv = lambda c, o, shape, groups, pad: {
        "type": "conv2d", "in_channels": c, "out_channels": o, "kernel_h": 3, "kernel_w": 3,
        "stride": [1, 1], "padding": [pad, pad], "dilation": [1, 1], "groups": groups,
        "input_shape": shape, "weights_b64": blob(rng.normal(0, 0.5, o * c // groups * 9)),
        "bias_b64": blob(rng.normal(0, 0.1, o))}
    pool = lambda mode, shape, pad: {
        "type": "pool2d", "mode": mode, "kernel_h": 2, "kernel_w": 2, "stride": [2, 2],
        "padding": [pad, pad], "dilation": [1, 1], "count_include_pad": False,
        "input_shape": shape}
    lif = lambda n: {"type": "neuron", "size": n, "decay": 0.9, "threshold": 1.0,
                     "reset": "subtract", "fire": "at_or_above", "rounding": "fused"}
    maps = [conv(2, 20, [2, 12, 12], 1, 0), pool("max", [20, 10, 10], 0), lif(500),
            conv(20, 6, [20, 5, 5], 2, 1), pool("average", [6, 5, 5], 1), lif(54),
            conv(6, 4, [6, 3, 3], 1, 1), pool("sum", [4, 3, 3], 0), lif(4)]
    text, _, _ = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": maps}), "sim")
    path = folder / "maps.kvr"
    path.write_text(text)
    model = kovarine.load(path)
    x = (rng.random((3, 6, 288)) < 0.3).astype(np.float32)
    x[2] = rng.choice(np.float32([0, 1, 0.5, -2, np.inf, -np.inf, np.nan]), size=(6, 288))
    # Sums of two NaNs (inf - inf meeting a NaN input) are either NaN: one NaN stands for all.
    same_nan = lambda a: np.where(np.isnan(a), np.float32(np.nan), a).tobytes()
    for record in ([], [0, 3, 6], [1, 4]):
        result = model.simulate(x, threads=2, record=record)
        h = hashlib.sha256(result.spikes.tobytes())
        for p in record:
            h.update(same_nan(result.record[p]))
        print(h.hexdigest())
    # Delays by synapse and by input (the dense kernel onto sums already begun), 200 outputs:
    # whole registers and a partial one; spikes, and values that are not.
    for by_input in (False, True):
        delays = rng.integers(0, 12, (1 if by_input else 200, 70))
        delays = np.broadcast_to(delays, (200, 70)).astype("<u2")
        dense = {"type": "dense", "in_features": 70, "out_features": 200,
                 "weights_b64": blob(rng.normal(0, 0.3, 200 * 70)), "bias_b64": None,
                 "delays": {"encoding": "dense",
                            "delays_b64": base64.b64encode(delays.tobytes()).decode()}}
        text, _, _ = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [dense]}), "sim")
        path = folder / f"delayed{by_input}.kvr"
        path.write_text(text)
        x = (rng.random((3, 40, 70)) < 0.2).astype(np.float32)
        x[2] *= rng.normal(0, 1, (40, 70)).astype(np.float32)
        print(hashlib.sha256(kovarine.load(path).simulate(x, threads=2).spikes.tobytes())
              .hexdigest())
""")


def run_variant(variant):
    environment = dict(os.environ, KOVARINE_KERNELS=variant)
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(ROOT / "benchmarks"), str(ROOT / "tests" / "python")],
        env=environment, capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-3000:]
    ran, *digests = child.stdout.split()
    return ran, digests


def test_every_variant_gives_the_same_bits():
    results = {}
    for variant in VARIANTS:
        ran, digests = run_variant(variant)
        if ran != variant:  # this machine cannot run it: the best variant stood in
            continue
        results[variant] = digests
    assert "baseline" in results and _engine.kernels in results
    reference = results["baseline"]
    with_w1 = (ROOT / "benchmarks" / "workloads.py").exists()
    assert len(reference) == with_w1 + 100 + 3 + 2
    for variant, digests in results.items():
        differing = [i for i, (a, b) in enumerate(zip(reference, digests)) if a != b]
        assert not differing, f"{variant} differs from baseline on cases {differing[:10]}"
