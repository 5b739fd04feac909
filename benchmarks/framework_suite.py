"""The framework comparison: kovarine against the spiking-network frameworks and plain PyTorch,
each peer in its own process (frameworks_peer.py), inference only, on the same CPUs.

For every workload each peer builds the network its own way and writes the kovarine model that
computes its neuron; kovarine runs that model (`Model.simulate` from the numpy float32 input,
end to end) and the peer its forward pass (from ready tensors), side by side in rounds, every
peer's turn next to kovarine's own, each timed right after an untimed run of its own (kovarine's
with the garbage collector held off, after a collection before the untimed run). The outputs are
compared entry by entry afterwards.

Workloads: (a) the Open Neuromorphic setup, (b) W1, (c) W1's activity sweep and (d) the
snnTorch tutorial's CSNN on N-MNIST-sized input, each also fed to kovarine as events (the sweep and
the CSNN), and (e) W1 stepped through a session one step at a time; and, kovarine alone, W1 with
synaptic delays against W1 without them. A workload is a (name, title, group, network maker,
rounds, feeds) row of `workload_table`: every feed of kovarine's is timed in the same rounds as
the dense array's, against the same peer passes.

Peer after peer rather than all peers side by side: the largest networks weigh hundreds of MB in
each process. The Open Neuromorphic setup's 8,192 and 16,384 neurons come with --all-sizes.

Kovarine's side runs in a process of its own too, as each peer's does (run.py starts it):

    python3 framework_suite.py WORK THREADS QUICK ALL_SIZES W1_LIF_JSON

prints the results and the checks as one JSON line. In the suite's own process, after its W1
rounds, kovarine ran the same W1 model at 2 % activity 1.1 to 1.3 times as long as in a fresh
one: what the earlier sections leave behind (the allocator's heaps of their threads) is no part
of the comparison.
"""

import gc
import os
import sys
import time
from pathlib import Path

import numpy as np

import kovarine
import workloads as wl
from line_peer import LinePeer

HERE = Path(__file__).resolve().parent
FRAMEWORKS = ("torch", "snntorch", "norse", "sinabs", "spikingjelly", "rockpool")
CHECK_THREADS = (1, 0)  # besides the timed count: every count gives the same bits
DELAY_MAX = 15
# A pause after every timed call, before the next one: the peers' BLAS and OpenMP threads (and
# kovarine's workers, less long) busy-wait for a while after their work, on the same two CPUs,
# and a run started meanwhile measured up to twice its time.
SETTLE_SECONDS = 0.3


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


# Besides the dense float32 array, the ways kovarine is also fed a workload's input, each timed
# in the same rounds against the same peer passes: (title suffix, group) by feed.
FEEDS = {"events": (", kovarine fed events", None),
         "session": (": kovarine stepping a session one step at a time", "e")}


def workload_table(quick, all_sizes, w1_lif):
    """(name, title, group, maker, rounds, feeds) of every workload of the comparison."""
    rounds = 1 if quick else 3
    sizes = wl.ON_SIZES + (wl.ON_OPT_IN_SIZES if all_sizes else ())
    table = [(f"on{n}", f"(a) Open Neuromorphic, {n:,} neurons", "a",
              lambda n=n: wl.on_network(n), 1 if quick or n > 4096 else 2, ()) for n in sizes]
    for p in wl.W1_SWEEP_P:
        group = "b" if p == wl.W1_INPUT_P else "c"
        title = ("(b) W1" if group == "b" else "(c) W1 sweep") + f", input activity {p:.1%}"
        feeds = ("events", "session") if group == "b" else ("events",)
        table.append((f"w1_p{p}", title, group, lambda p=p: wl.w1_peer_network(p, w1_lif),
                      rounds + 2, feeds))
    table.append(("csnn", "(d) CSNN, N-MNIST-sized input", "d", wl.csnn_network, rounds + 2,
                  ("events",)))
    return table


def start_peers(threads):
    env = dict(os.environ)
    for key in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        env.pop(key, None)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    peers = {}
    for key in FRAMEWORKS:
        try:
            peers[key] = LinePeer([sys.executable, str(HERE / "frameworks_peer.py"), key,
                                   str(threads)], env=env, hello=True)
        except (OSError, RuntimeError) as e:
            log(f"the {key} peer did not start, left out: {e}")
    return peers


def timed(fn):
    """(seconds, fn()), the garbage collector held off meanwhile, as timeit holds it."""
    gc.disable()
    try:
        start = time.perf_counter()
        result = fn()
        return time.perf_counter() - start, result
    finally:
        gc.enable()


def timed_simulate(model, x, threads):
    return timed(lambda: model.simulate(x, threads=threads))


def timed_feed(model, feed, x, events, threads):
    """kovarine's run of the input as `feed` gives it: (seconds, output spikes, core seconds).
    `events` holds the input as events and, for a session, as one array per step."""
    if feed == "dense":
        seconds, result = timed_simulate(model, x, threads)
        return seconds, np.asarray(result.spikes), result.stats["wall_secs"]
    if feed == "events":
        seconds, result = timed_simulate(model, events["events"], threads)
        return seconds, np.asarray(result.spikes), result.stats["wall_secs"]
    def stepped():
        session = model.session(x.shape[0], threads=threads)
        return [session.step(x_t) for x_t in events["steps"]]

    seconds, steps = timed(stepped)
    return seconds, np.stack(steps, axis=1), seconds


def compared(theirs, ours, x):
    theirs = theirs.reshape(x.shape[0], x.shape[1], -1)
    ours = np.asarray(ours, dtype=np.float32)
    return {"exact": theirs.shape == ours.shape and theirs.tobytes() == ours.tobytes(),
            "agreement": float((theirs == ours).mean()) if theirs.shape == ours.shape else 0.0,
            "spikes_out": [float(theirs.sum()), float(ours.sum())]}


def run_workload(name, title, group, make, rounds, feeds, peers, work, threads):
    """One workload, peer after peer: only one peer's network and one kovarine model are in
    memory at a time (the largest weigh hundreds of MB each). Returns an entry per feed (the
    dense array's first) and the checks."""
    plan, arrays = make()
    path = work / f"{name}.npz"
    wl.write_network(path, plan, arrays)
    # A step's feature map goes to the simulator channel-major, as one flat row; as events, it
    # keeps its shape.
    x = arrays["inputs"].reshape(*arrays["inputs"].shape[:2], -1)
    sample, step, index = np.nonzero(x)
    # As a sensor hands them: the events, and for a session each step's [batch, features] array.
    events = {"events": kovarine.Events(sample, step, index, batch=x.shape[0], steps=x.shape[1],
                                        shape=tuple(arrays["inputs"].shape[2:])),
              "steps": [np.ascontiguousarray(x[:, t]) for t in range(x.shape[1])]
              if "session" in feeds else []}
    all_feeds = ("dense", *feeds)
    entries = {}
    for feed in all_feeds:
        suffix, feed_group = FEEDS.get(feed, ("", None))
        entries[feed] = {"title": title + suffix, "group": feed_group or group,
                         "feed": feed, "shape": list(arrays["inputs"].shape),
                         "input_activity": float(x.mean()), "peers": {}}
    del plan, arrays
    log(f"{title}: {rounds} round(s) of kovarine ({', '.join(all_feeds)}) and each of "
        f"{len(peers)} peers, batch {x.shape[0]} x {x.shape[1]} steps")
    checks = []
    for key, peer in peers.items():
        model_path = work / f"{name}.{key}.kvr"
        answer = peer.ask(f"load {name} {path} {model_path}")
        if not answer["supported"]:
            for entry in entries.values():
                entry["peers"][key] = {"supported": False}
            continue
        model = kovarine.load(model_path)
        model_path.unlink()
        model.simulate(x, threads=threads)  # warm-up: the pool, the model's scratch
        # The peer's load ended with a warm-up pass of its own, whose threads busy-wait a while.
        time.sleep(SETTLE_SECONDS)
        peer_times, outputs = [], {}
        for feed, entry in entries.items():
            entry["peers"][key] = {"supported": True, "front_door": answer["front_door"],
                                   "name": peer.hello["framework"],
                                   "version": peer.hello["version"], "kovarine": [],
                                   "kovarine_core": [], "peer": peer_times}
        for _ in range(rounds):
            for feed, entry in entries.items():
                # Timed warm, right after an untimed run, as the peer's pass is: the garbage
                # collection comes before both (between them, its sweep emptied the caches the
                # untimed run had filled: W1 at 2 % from events 1.16 times as long).
                gc.collect()
                timed_feed(model, feed, x, events, threads)
                seconds, outputs[feed], core = timed_feed(model, feed, x, events, threads)
                time.sleep(SETTLE_SECONDS)
                entry["peers"][key]["kovarine"].append(seconds)
                entry["peers"][key]["kovarine_core"].append(core)
            peer_times.append(peer.ask(f"compute {name}")["seconds"])
            time.sleep(SETTLE_SECONDS)
        out_path = work / f"{name}.{key}.npy"
        peer.ask(f"output {name} {out_path}")
        peer.ask(f"drop {name}")
        theirs = np.load(out_path)
        out_path.unlink()
        result = model.simulate(x, threads=threads)
        for feed, entry in entries.items():
            figures = entry["peers"][key]
            figures.update(compared(theirs, outputs[feed], x))
            figures["synaptic_ops"] = int(result.stats["synaptic_ops"])
            figures["total_spikes"] = int(result.stats["total_spikes"])
        same = all(np.asarray(model.simulate(x, threads=t).spikes).tobytes()
                   == np.asarray(result.spikes).tobytes() for t in CHECK_THREADS)
        checks.append((name, f"{threads}, 1, 0", f"kovarine's model of the "
                       f"{peer.hello['framework']} neuron: the same bits on every thread count",
                       same, ""))
        for feed in feeds:
            checks.append((f"{name}_{feed}", str(threads), f"kovarine fed {feed}: the bits of "
                           f"the dense array's run ({peer.hello['framework']}'s model)",
                           outputs[feed].tobytes() == np.asarray(result.spikes).tobytes(), ""))
        del model, result, theirs, outputs
    path.unlink()
    return entries, checks


def delayed_w1(rounds, work, threads, w1_lif):
    """W1 with a random delay of 0 to DELAY_MAX steps on every hidden connection, and with one
    on every input of the hidden layer (as a delay on the layer's inputs gives, a NIR Delay node
    before it), against W1 without delays, all as kvr-model-1 models (the delayed dense unit
    against the dense one), side by side."""
    net = wl.w1_network()
    x = wl.inputs_for("w1", wl.W1_SIZES[0])
    rng = np.random.default_rng(wl.SEED + 40)
    delays = rng.integers(0, DELAY_MAX + 1, size=net.weights[0].shape).astype("<u2")
    by_input = np.broadcast_to(delays[:1], delays.shape).copy()
    models = {}
    for key, layer_delays in (("plain", None), ("delayed", delays), ("by_input", by_input)):
        ir = wl.json.loads(net.graph_ir())
        # A neuron record puts both models in kovarine's own format, so that only the delays
        # differ between them.
        alpha, alpha_syn, threshold, _ = w1_lif[0]
        ir["layers"][1] = {"type": "neuron", "size": wl.W1_SIZES[1], "fire": "at_or_above",
                           "synapse": "decay_add", "syn_decay": alpha_syn, "decay": alpha,
                           "rounding": "fused", "threshold": threshold, "reset": "subtract"}
        if layer_delays is not None:
            ir["layers"][0]["delays"] = {
                "encoding": "dense",
                "delays_b64": wl.base64.b64encode(layer_delays.tobytes()).decode("ascii")}
        text, _, _ = kovarine.compile_model(wl.json.dumps(ir), "sim")
        path = work / f"w1_{key}.kvr"
        path.write_text(text, encoding="utf-8")
        models[key] = kovarine.load(path)
        models[key].simulate(x, threads=threads)
    times = {key: [] for key in models}
    cores = {key: [] for key in models}
    log(f"W1 with delays 0-{DELAY_MAX} (by synapse, by input) against W1 without: {rounds} "
        "rounds")
    for r in range(rounds):
        order = list(models) if r % 2 == 0 else list(models)[::-1]
        for key in order:
            gc.collect()
            seconds, result = timed_simulate(models[key], x, threads)
            times[key].append(seconds)
            cores[key].append(result.stats["wall_secs"])
    checks = []
    for key, what in (("delayed", "a delay per synapse"), ("by_input", "a delay per input")):
        spikes = models[key].simulate(x, threads=threads).spikes
        same = all(np.asarray(models[key].simulate(x, threads=t).spikes).tobytes()
                   == np.asarray(spikes).tobytes() for t in CHECK_THREADS)
        checks.append((f"w1_{key}", f"{threads}, 1, 0", f"W1 with {what}: the same bits on "
                       "every thread count", same, ""))
    return {"e2e": times, "core": cores, "delay_max": DELAY_MAX}, checks


def run(work, threads, quick, all_sizes, w1_lif):
    """Every workload of the comparison; returns (results, checks)."""
    work.mkdir(parents=True, exist_ok=True)
    peers = start_peers(threads)
    results, checks = {"workloads": {}}, []
    try:
        for name, title, group, make, rounds, feeds in workload_table(quick, all_sizes, w1_lif):
            entries, more = run_workload(name, title, group, make, rounds, feeds, peers, work,
                                         threads)
            for feed, entry in entries.items():
                results["workloads"][name if feed == "dense" else f"{name}_{feed}"] = entry
            checks += more
    finally:
        for peer in peers.values():
            peer.close()
    results["delays"], more = delayed_w1(5 if quick else 15, work, threads, w1_lif)
    checks += more
    return results, checks


if __name__ == "__main__":
    import json

    work_dir, thread_count, quick_run, every_size, lif_json = sys.argv[1:6]
    found, found_checks = run(Path(work_dir), int(thread_count), quick_run == "1",
                              every_size == "1", [tuple(layer) for layer in json.loads(lif_json)])
    print(json.dumps({"results": found, "checks": found_checks}), flush=True)
