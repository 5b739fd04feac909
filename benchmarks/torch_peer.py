"""The PyTorch peer: the benchmark network run the way the popular SNN libraries run it, batched
over samples with a Python loop over time steps, in float32 on the CPU.

    python3 torch_peer.py PEER_FILE THREADS

run.py starts it in its own process, so that the BLAS environment and the thread settings of
torch affect nothing else, and drives it through stdin, one command per line, so that its
repetitions interleave with the other measurements of the same workload:

    compute        time the network alone (tensors ready)
    e2e            time it end to end (numpy input and weights in, numpy array out)
    finish OUT     count the spikes, save the output spikes to OUT (.npy), and stop

Every command is answered with one JSON line; the first line, sent once ready (after a warm-up
run), reports the BLAS in use and how many threads it was given: torch keeps THREADS intra-op
threads, and the BLAS gets THREADS or 1, whichever ran the network faster at start-up.
"""

import json
import re
import sys
import time

import numpy as np
import threadpoolctl
import torch
import torch.nn.functional as F

from peer_file import read_peer_file


def simulate(x, layers, count=False):
    """x: (batch, steps, width) tensor; returns the (batch, steps, outputs) tensor of the last
    layer and, when count is true, the number of spikes of all LIF layers (counting is left out
    of the timed runs: the popular libraries do not count either)."""
    steps = x.shape[1]
    state = {}
    spikes = torch.zeros((), dtype=torch.int64)
    outputs = []
    for t in range(steps):
        a = x[:, t]
        for p, (kind, params) in enumerate(layers):
            if kind == "dense":
                a = F.linear(a, params)
                continue
            if p not in state:
                zeros = torch.zeros_like(a)
                state[p] = (zeros.clone(), zeros.clone())
            v, i = state[p]
            # Same order as the simulator's rule, but with a separate multiply and add where
            # the simulator fuses them (torch has no fused multiply-add on tensors).
            if params["alpha_syn"] is not None:
                i = i * params["alpha_syn"] + a
                v = v * params["alpha"] + i
            else:
                v = v * params["alpha"] + a
            s = (v >= params["threshold"]).to(torch.float32)
            v = v - s * params["threshold"] if params["subtract"] else v * (1.0 - s)
            state[p] = (v, i)
            if count:
                spikes += s.sum(dtype=torch.int64)
            a = s
        outputs.append(a)
    return torch.stack(outputs, dim=1), int(spikes)


def end_to_end(x_np, layers_np):
    """numpy input and weights in, numpy spikes out."""
    x = torch.from_numpy(x_np)
    layers = [(kind, torch.from_numpy(p) if kind == "dense" else p) for kind, p in layers_np]
    out, _ = simulate(x, layers)
    return out.numpy()


def blas_report():
    libraries = threadpoolctl.threadpool_info()
    blas = [lib for lib in libraries if lib.get("user_api") == "blas"]
    config = torch.__config__.show()
    match = re.search(r"BLAS_INFO=([^,\s]+)", config)
    return {
        "threadpoolctl": [{k: lib.get(k) for k in ("internal_api", "version", "architecture",
                                                    "threading_layer", "num_threads",
                                                    "filepath")} for lib in blas],
        "torch_blas_info": match.group(1) if match else None,
        "torch_capability": torch.backends.cpu.get_cpu_capability(),
        "torch_threads": torch.get_num_threads(),
        "torch_version": torch.__version__,
        "mkldnn": torch.backends.mkldnn.is_available(),
    }


def pick_blas_threads(run, threads):
    """The faster of a threaded and a single-threaded BLAS under torch's own threads for `run()`:
    with both pools spinning on few cores, the threaded BLAS can lose badly when the machine is
    busy, and the peer should run as well as it can."""
    best = None
    for count in dict.fromkeys((threads, 1)):
        with threadpoolctl.threadpool_limits(limits=count, user_api="blas"):
            run()
            seconds = []
            for _ in range(3):
                start = time.perf_counter()
                run()
                seconds.append(time.perf_counter() - start)
        if best is None or sorted(seconds)[1] < best[0]:
            best = (sorted(seconds)[1], count)
    return best[1]


def reply(message):
    print(json.dumps(message), flush=True)


def serve(name, simulate_network, threads, hello, extra=None):
    """The protocol both peers speak with run.py: after a warm-up, `hello` (with the BLAS
    threads kept) on the first line; then `compute`, `finish OUT` and the commands of `extra`
    (name -> a function to time), one JSON reply each."""
    extra = extra or {}
    with torch.inference_mode():
        blas_threads = pick_blas_threads(simulate_network, threads)
        limits = threadpoolctl.threadpool_limits(limits=blas_threads, user_api="blas")
        simulate_network()  # warm-up: thread pools, allocator, BLAS buffers
        reply({"ready": True, **hello, "blas_threads": blas_threads})
        timed = {"compute": simulate_network, **extra}
        for line in sys.stdin:
            command = line.split()
            if len(command) == 1 and command[0] in timed:
                start = time.perf_counter()
                timed[command[0]]()
                reply({"seconds": time.perf_counter() - start})
            elif len(command) == 2 and command[0] == "finish":
                out, spikes = simulate_network(count=True)
                np.save(command[1], out.numpy())
                reply({"total_spikes": spikes})
                limits.restore_original_limits()
                return
            else:
                raise SystemExit(f"{name}: unknown command {line!r}")


def main():
    path, threads = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(threads)
    layers_np, x_np = read_peer_file(path)
    x = torch.from_numpy(x_np)
    layers = [(kind, torch.from_numpy(p) if kind == "dense" else p) for kind, p in layers_np]
    serve("torch_peer", lambda count=False: simulate(x, layers, count=count), threads,
          {"blas": blas_report()}, {"e2e": lambda: end_to_end(x_np, layers_np)})


if __name__ == "__main__":
    main()
