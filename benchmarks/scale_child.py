"""One large run_sim configuration in a process of its own, so that its peak memory is its own.

    python3 scale_child.py ARTIFACT INPUT_F32 BATCH,STEPS,WIDTH THREADS[,THREADS...]

Reads the input array (raw little-endian float32, read straight into the array's own buffer so
that loading leaves no temporaries in the peak), then calls run_sim once per listed thread count, in order. Prints one
JSON line: per call the end-to-end and core times and the digest and counts of the outputs; the
peak resident memory after loading the input and at the end (so it includes every temporary of
the calls).
"""

import gc
import json
import resource
import sys
import time
from pathlib import Path

import numpy as np

import kovarine
from workloads import digest


def peak_bytes():
    """The process's peak resident set size. VmHWM belongs to this program's own address space;
    getrusage's ru_maxrss would carry over the parent's peak through fork and exec."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def main():
    artifact, input_path = sys.argv[1], sys.argv[2]
    shape = tuple(int(n) for n in sys.argv[3].split(","))
    thread_counts = [int(t) for t in sys.argv[4].split(",")]
    inputs = np.fromfile(input_path, dtype="<f4").reshape(shape)
    loaded = peak_bytes()
    calls = []
    for threads in thread_counts:
        gc.collect()
        start = time.perf_counter()
        spikes, stats, _ = kovarine.run_sim(artifact, inputs, threads=threads)
        e2e = time.perf_counter() - start
        out = np.asarray(spikes, dtype=np.float32)
        del spikes
        calls.append({"threads": threads, "e2e_seconds": e2e, "wall_secs": stats["wall_secs"],
                      "spikes_sha256": digest(out), "total_spikes": stats["total_spikes"],
                      "synaptic_ops": stats["synaptic_ops"]})
    print(json.dumps({"input_bytes": inputs.nbytes, "peak_after_load": loaded,
                      "peak": peak_bytes(), "calls": calls}))


if __name__ == "__main__":
    main()
