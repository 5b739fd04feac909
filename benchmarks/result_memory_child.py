"""One large Model.simulate call in a process of its own, so that its memory is its own.

    python3 result_memory_child.py ARTIFACT THREADS CHECK_SAMPLES

Draws W4's inputs, loads the model and starts its pool with a small untimed call, then simulates
the whole batch once, measuring the resident set just before, with the result still held just
after, and at its peak during the call (the peak is reset first, so that drawing the inputs does
not count). Then compares the spikes and counts of Model.simulate and run_sim on the first
CHECK_SAMPLES samples. Prints one JSON line.
"""

import gc
import json
import sys
import time
from pathlib import Path

import numpy as np

import kovarine
from workloads import inputs_for


def status_bytes(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")


def main():
    artifact, threads, check_samples = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    inputs = inputs_for("w4", 784)
    model = kovarine.load(artifact)
    # Two samples start the same number of workers as the whole batch will.
    model.simulate(inputs[:2, :1], threads=threads)
    gc.collect()
    before = status_bytes("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # VmHWM := VmRSS
    start = time.perf_counter()
    result = model.simulate(inputs, threads=threads)
    seconds = time.perf_counter() - start
    after = status_bytes("VmRSS")
    peak = status_bytes("VmHWM")
    report = {"shape": list(result.spikes.shape), "dtype": str(result.spikes.dtype),
              "nbytes": result.spikes.nbytes, "input_bytes": inputs.nbytes,
              "rss_before": before, "rss_after": after, "peak": peak, "e2e_seconds": seconds,
              "wall_secs": result.stats["wall_secs"]}
    del result

    part = inputs[:check_samples]
    got = model.simulate(part, threads=threads)
    spikes, stats, _ = kovarine.run_sim(artifact, part, threads=threads)
    report["check_samples"] = check_samples
    report["matches_run_sim"] = (
        np.array_equal(got.spikes, np.asarray(spikes, dtype=np.float32))
        and got.stats["total_spikes"] == stats["total_spikes"]
        and got.stats["synaptic_ops"] == stats["synaptic_ops"])
    print(json.dumps(report))


if __name__ == "__main__":
    main()
