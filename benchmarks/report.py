"""Turns the suite's measurements into docs/performance.md and its chart."""

import statistics
import time
from pathlib import Path
from typing import NamedTuple

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import workloads as wl  # noqa: E402

GB = 1e9

# The hand-written findings of the last profile of W1, emitted as they are.
PROFILE = Path(__file__).resolve().parent / "profile.md"

# Chart labels of the targets.
SHORT = {
    "W1 core time vs PyTorch network time": "W1 PyTorch ÷ core",
    "W1 core time vs snnTorch network time": "W1 snnTorch ÷ core",
    "W1 synaptic operations per second per core, one worker": "W1 G synops/s per core, 1 worker",
    "W1 core time, two workers vs one": "W1 1 worker ÷ 2 workers",
    "W1 Model.simulate end to end vs PyTorch end to end": "W1 PyTorch ÷ Model.simulate, e2e",
    "W1 core time vs literal scalar C++ (1 thread)": "W1 scalar ÷ core",
    "W1 end to end from numpy vs PyTorch end to end": "W1 PyTorch ÷ run_sim, end to end",
    "W1 nested-list conversion vs numpy's conversion": "W1 numpy ÷ run_sim, list conversion",
    "W2 check_artifact throughput": "W2 check_artifact GB/s",
    "W2 check_artifact vs standard library": "W2 stdlib ÷ check_artifact",
    "W2 compile_to_kvr vs standard library": "W2 stdlib ÷ compile_to_kvr",
    "W1 Model.simulate end to end vs run_sim core time": "W1 run_sim core ÷ Model.simulate",
    "Model.simulate per-call overhead, 1 sample × 1 step": "Model.simulate per call",
    "W4 memory of a 2000×100×256 result": "W4 result memory",
}


class Target(NamedTuple):
    name: str
    measure: str
    value: float | None  # None when the measurement could not run
    need: float
    basis: str
    unit: str = "×"  # "×", "GB/s", "G/s" or "µs"
    at_most: bool = False  # met when the value is at most `need` rather than at least

    def met(self):
        return self.value <= self.need if self.at_most else self.value >= self.need

    def score(self):
        """How far the target is met, ≥ 1 when it is, whichever way it points."""
        return self.need / self.value if self.at_most else self.value / self.need

    def shown(self):
        v = self.value
        if self.unit in ("GB/s", "G/s"):
            return f"{v:.2f}"
        if self.unit == "µs":
            return f"{v:.1f} µs"
        return f"{v:.2f}×" if v < 2 else f"{v:.1f}×"

    def required(self):
        unit = {"×": "×", "GB/s": "", "G/s": "", "µs": " µs"}[self.unit]
        return f"{'≤' if self.at_most else '≥'} {self.need:g}{unit}"


def med(values):
    return statistics.median(values)


def fmt_time(seconds):
    if seconds >= 1.0:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


def spread(values):
    return f"{fmt_time(min(values))} – {fmt_time(max(values))}"


def figures(results):
    """The medians and the target ratios, as (rows, targets)."""
    rows, targets = [], []
    w1 = results["w1"]
    b, t = w1["batch"], w1["steps"]
    w1_name = f"W1 ({b}×{t}, 784-256-10)"
    core = med(w1["core"])

    def row(workload, what, threads, values, note=""):
        rows.append((workload, what, threads, len(values), fmt_time(med(values)), spread(values),
                     note))

    row(w1_name, "run_sim core time (`wall_secs`)", 2, w1["core"])
    core_one = med(w1["core_one"])
    per_core_one = w1["synaptic_ops"] / core_one
    row(w1_name, "run_sim core time (`wall_secs`)", 1, w1["core_one"],
        f"{per_core_one / 1e9:.1f} G synaptic operations per second")
    row(w1_name, "run_sim end to end, numpy float32 input", 2, w1["e2e_numpy"])
    row(w1_name, "run_sim end to end, nested-list input", 2, w1["e2e_nested"])
    row(w1_name, "run_sim input conversion, nested lists", 1, w1["convert_nested"],
        "run_sim on a missing artifact: converts on the calling thread, then fails to load")
    row(w1_name, "run_sim input conversion, numpy array", 1, w1["convert_numpy"], "same method")
    row(w1_name, "`np.asarray(nested, dtype=np.float32)`", 1, w1["numpy_asarray"])
    peer = w1["peer"]
    per_sample_step = med(peer["seconds"]) / (peer["samples"] * t)
    peer_full = per_sample_step * b * t
    row(w1_name, f"scalar C++ peer ({peer['samples']} samples)", 1, peer["seconds"],
        f"{fmt_time(peer_full)} for the whole batch at this rate"
        if peer["samples"] != b else "")
    torch = w1.get("torch")
    if torch:
        row(w1_name, "PyTorch, network only (tensors ready)", 2, torch["compute_seconds"])
        row(w1_name, "PyTorch end to end (numpy in, numpy out)", 2, torch["e2e_seconds"])
    snn = w1.get("snntorch")
    if snn:
        row(w1_name, "snnTorch, network only (tensors ready)", 2, snn["compute_seconds"])

    n1 = len(w1["core"])
    basis_w1 = f"run_sim 2 threads, PyTorch 2, scalar 1; median of {n1} rounds"
    targets.append(Target("W1 core time vs PyTorch network time", "PyTorch ÷ core",
                          med(torch["compute_seconds"]) / core if torch else None, 8.0,
                          basis_w1))
    targets.append(Target("W1 core time vs snnTorch network time", "snnTorch ÷ core",
                          med(snn["compute_seconds"]) / core if snn else None, 16.0,
                          f"run_sim 2 threads, snnTorch 2; median of {n1} rounds"))
    targets.append(Target("W1 synaptic operations per second per core, one worker",
                          "G synaptic ops ÷ (core time × workers)", per_core_one / 1e9, 25.0,
                          f"run_sim 1 thread; median of {n1} rounds", unit="G/s"))
    targets.append(Target("W1 core time, two workers vs one", "1-worker core ÷ 2-worker core",
                          core_one / core, 1.8, f"run_sim 1 and 2 threads; median of {n1} rounds"))
    targets.append(Target("W1 core time vs literal scalar C++ (1 thread)", "scalar ÷ core",
                          peer_full / core, 30.0, basis_w1))
    targets.append(Target("W1 end to end from numpy vs PyTorch end to end", "PyTorch ÷ run_sim",
                          med(torch["e2e_seconds"]) / med(w1["e2e_numpy"]) if torch else None,
                          2.0, basis_w1))
    targets.append(Target("W1 nested-list conversion vs numpy's conversion", "numpy ÷ run_sim",
                          med(w1["numpy_asarray"]) / med(w1["convert_nested"]), 1.0,
                          f"one thread each; median of {n1} rounds"))

    api = results.get("model")
    if api:
        e2e = med(api["e2e"])
        row(w1_name, "`kovarine.load` (read, verify, resolve the artifact)", 1, api["load"])
        row(w1_name, "Model.simulate end to end, numpy float32 input", 2, api["e2e"],
            f"run_sim core ÷ this {core / e2e:.2f}×, run_sim end to end ÷ this "
            f"{med(w1['e2e_numpy']) / e2e:.2f}×; load excluded")
        row(w1_name, "Model.simulate core time (`stats[\"wall_secs\"]`)", 2, api["core"])
        row(w1_name, "Model.simulate input copy", 1, api["copy"],
            "an input one feature wider: copied, then refused for its width")
        calls = api["call"]
        p90 = statistics.quantiles(calls, n=10)[-1]
        row("1 sample × 1 step, W1's model", "Model.simulate per call, default arguments", 1,
            calls, f"90th percentile {fmt_time(p90)}; core (`wall_secs`) median "
            f"{fmt_time(med(api['call_core']))}")
        targets.append(Target("W1 Model.simulate end to end vs PyTorch end to end",
                              "PyTorch ÷ Model.simulate",
                              med(torch["e2e_seconds"]) / e2e if torch else None, 10.0,
                              f"both 2 threads; median of {len(api['e2e'])} rounds"))
        targets.append(Target("W1 Model.simulate end to end vs run_sim core time",
                              "run_sim core ÷ Model.simulate", core / e2e, 1.0,
                              f"both 2 threads; median of {len(api['e2e'])} rounds"))
        targets.append(Target("Model.simulate per-call overhead, 1 sample × 1 step",
                              "median time per call", med(calls) * 1e6, 20.0,
                              f"W1's model, loaded once; median of {len(calls)} calls in "
                              f"{n1} rounds", unit="µs", at_most=True))

    w2 = results["w2"]
    size = w2["artifact_bytes"]
    w2_name = f"W2 (2048-2048-512, {size / 1e6:.0f} MB artifact)"

    def gbs(values):
        return f"{size / med(values) / GB:.2f} GB/s"

    for key, what in (("compile", "compile_to_kvr"), ("check", "check_artifact"),
                      ("stdlib_compile", "standard library: same compile work"),
                      ("stdlib_check", "standard library: same check work"),
                      ("copy", "memory copy of the artifact bytes")):
        row(w2_name, what, 1, w2[key], gbs(w2[key]) + " of artifact text")
    basis_w2 = f"one thread; median of {len(w2['check'])} rounds"
    targets.append(Target("W2 check_artifact throughput", "GB/s of artifact text",
                          size / med(w2["check"]) / GB, 1.0, basis_w2, unit="GB/s"))
    targets.append(Target("W2 check_artifact vs standard library", "stdlib ÷ check_artifact",
                          med(w2["stdlib_check"]) / med(w2["check"]), 5.0, basis_w2))
    targets.append(Target("W2 compile_to_kvr vs standard library", "stdlib ÷ compile_to_kvr",
                          med(w2["stdlib_compile"]) / med(w2["compile"]), 3.0, basis_w2))

    for name, w3 in results.get("w3", {}).items():
        steps = w3["batch"] * w3["steps"]
        label = f"W3 ({w3['batch']}×{w3['steps']})"
        row(label, "run_sim core time (`wall_secs`)", 2, w3["core"],
            f"{med(w3['core']) / steps * 1e6:.2f} µs per sample-step")
        row(label, "run_sim end to end, numpy float32 input", 2, w3["e2e"],
            f"{med(w3['e2e']) / steps * 1e6:.2f} µs per sample-step; peak RSS "
            f"{w3['peak'] / 2**20:.0f} MiB ({(w3['peak'] - w3['peak_after_load']) / 2**20:.0f} "
            f"MiB above the loaded {w3['input_bytes'] / 2**20:.0f} MiB input)")

    w4 = results.get("w4")
    if w4:
        batch, steps, width = w4["shape"]
        label = f"W4 ({batch}×{steps}, 784-256)"
        least = batch * steps * width
        held = w4["rss_after"] - w4["rss_before"]
        peak = w4["peak"] - w4["rss_before"]
        row(label, "Model.simulate end to end, numpy float32 input", 2, [w4["e2e_seconds"]],
            f"spikes {w4['dtype']}, {w4['nbytes'] / 1e6:.1f} MB; resident memory "
            f"{held / 1e6:+.1f} MB with the result held, {peak / 1e6:+.1f} MB at the peak of "
            f"the call (which copies the {w4['input_bytes'] / 1e6:.0f} MB input)")
        row(label, "Model.simulate core time (`stats[\"wall_secs\"]`)", 2, [w4["wall_secs"]])
        targets.append(Target("W4 memory of a 2000×100×256 result",
                              "resident memory growth ÷ spikes' size", held / least, 1.1,
                              "one call in its own process, the result held; "
                              f"{least / 1e6:.1f} MB of spikes", at_most=True))
    targets += framework_targets(results.get("frameworks"))
    return rows, targets


# What each group of the framework comparison must reach against its peers (peer ÷ kovarine).
GROUP_NEED = {"a": 3.0, "b": 3.0, "c": 1.0, "d": 1.0, "e": 1.0}
PEER_ORDER = ("torch", "snntorch", "norse", "sinabs", "spikingjelly", "rockpool")


def peer_ratio(figures):
    """A peer's median time over kovarine's median end-to-end time on the same model."""
    return med(figures["peer"]) / med(figures["kovarine"])


def framework_targets(frameworks):
    if not frameworks:
        return []
    targets = []
    for name, entry in frameworks["workloads"].items():
        timed = {key: f for key, f in entry["peers"].items() if f["supported"]}
        if not timed:
            continue
        slowest_key = min(timed, key=lambda key: peer_ratio(timed[key]))
        rounds = len(timed[slowest_key]["peer"])
        need = GROUP_NEED[entry["group"]]
        basis = (f"Model.simulate end to end ÷ the peer's forward pass, both 2 threads on the same "
                 f"2 CPUs; median of {rounds} rounds; closest peer {timed[slowest_key]['name']}")
        targets.append(Target(f"{entry['title']}: kovarine vs every peer", "peer ÷ kovarine, "
                              "closest peer", peer_ratio(timed[slowest_key]), need, basis))
        if name == "csnn":
            for key, need in (("snntorch", 5.0), ("torch", 3.0)):
                if key in timed:
                    targets.append(Target(f"{entry['title']}: kovarine vs {timed[key]['name']}",
                                          f"{timed[key]['name']} ÷ kovarine",
                                          peer_ratio(timed[key]), need,
                                          basis.rsplit(";", 1)[0]))
        # W1 at 2 % is fed as events, as event data comes (the dense array's run beside it is
        # the comparison of the next target).
        if name == "w1_p0.02_events" and "torch" in timed:
            targets.append(Target(f"{entry['title']}: kovarine vs PyTorch", "PyTorch ÷ kovarine",
                                  peer_ratio(timed["torch"]), 15.0, basis.rsplit(";", 1)[0]))
        events = frameworks["workloads"].get(f"{name}_events")
        if name == "w1_p0.02" and events:
            # Every peer's rounds together: the runs beside one peer's differ from those
            # beside another's by more than the two inputs differ.
            dense = [t for key in timed for t in timed[key]["kovarine"]]
            fed = [t for key in timed for t in events["peers"][key]["kovarine"]]
            targets.append(Target(f"{entry['title']}: events vs the dense float32 array",
                                  "dense ÷ events, Model.simulate end to end", med(dense) /
                                  med(fed), 1.5, f"the same spikes, in the same rounds beside "
                                  f"every peer; median of {len(fed)}"))
        session = frameworks["workloads"].get(f"{name}_session")
        if session:
            dense = [t for key in timed for t in timed[key]["kovarine"]]
            stepped = [t for key in timed for t in session["peers"][key]["kovarine"]]
            targets.append(Target(f"{entry['title']}: a session stepped one step at a time vs "
                                  "one simulate call", "session ÷ Model.simulate, end to end",
                                  med(stepped) / med(dense), 2.0, f"the same steps, in the same "
                                  f"rounds beside every peer; median of {len(stepped)}",
                                  at_most=True))
    delays = frameworks.get("delays")
    if delays:
        for key, what in (("delayed", "delays 0–{} by synapse"),
                          ("by_input", "delays 0–{} by input (a NIR Delay node's)")):
            if key not in delays["core"]:
                continue
            targets.append(Target(f"W1 with {what.format(delays['delay_max'])} vs W1 without",
                                  "delayed ÷ plain, Model.simulate core time",
                                  med(delays["core"][key]) / med(delays["core"]["plain"]), 1.5,
                                  f"both kvr-model-1, 2 threads; median of "
                                  f"{len(delays['core']['plain'])} interleaved rounds",
                                  at_most=True))
    return targets


def framework_lines(frameworks):
    """The page's section on the framework comparison."""
    if not frameworks:
        return []
    lines = ["", "## Spiking-network frameworks, CPU inference", "",
             "Every peer runs in its own process, and so does kovarine's side (none of the "
             "page's other sections runs in it), pinned together to the same 2 CPUs, "
             "2 intra-op threads, `torch.inference_mode`, from ready tensors; kovarine runs "
             "`Model.simulate` from the numpy float32 array, end to end, on a model that "
             "computes the peer's own neuron (its switches in the [model format]"
             "(model-format.md#what-each-frameworks-neuron-is), its decays read back from the "
             "peer's modules), built through the front door named, peer after peer, kovarine's run "
             "and the peer's pass in turn, with a pause of 0.3 s after each and after the "
             "peer's build, which ends with a warm-up pass (the peers' BLAS "
             "and OpenMP threads busy-wait after their work, on the same CPUs), each timed "
             "warm: right after an untimed run of its own, so that neither side is timed on "
             "caches and threads the other left cold (kovarine's garbage collection comes "
             "before the untimed run, and the collector is held off during the timed one, as "
             "`timeit` holds it). Ratio: the "
             "peer's median ÷ kovarine's median, in the same rounds. Outputs: the peer's output spikes against "
             "kovarine's, every entry; \"bit-exact\" is the same bytes. Rows of kovarine fed "
             "events time `Model.simulate` on a `kovarine.Events` of the same spikes (listed "
             "before the timing, as a sensor gives them); the session row times "
             "`model.session(batch)` and one `step` call per step, each step's input its own "
             "[batch, features] array (made before the timing, as a sensor hands a control loop "
             "its readings); both in the rounds of the "
             "dense array's row, against the same peer passes, their outputs checked as "
             "well.", "",
             "| Workload | Peer | Built as | Peer median | kovarine median | Peer ÷ kovarine "
             "| Outputs |", "|---|---|---|---|---|---|---|"]
    for entry in frameworks["workloads"].values():
        shape = "×".join(str(v) for v in entry["shape"])
        label = f"{entry['title']} ({shape}, input {entry['input_activity']:.1%} active)"
        for key in PEER_ORDER:
            f = entry["peers"].get(key)
            if f is None:
                continue
            if not f["supported"]:
                lines.append(f"| {label} | {key} | — | not offered (no convolution module) "
                             "| | | |")
                continue
            outputs = ("bit-exact" if f["exact"] else f"{f['agreement']:.4%} of entries equal")
            outputs += f", {f['spikes_out'][0]:.0f} vs {f['spikes_out'][1]:.0f} output spikes"
            lines.append(f"| {label} | {f['name']} {f['version']} | {f['front_door']} | "
                         f"{fmt_time(med(f['peer']))} | {fmt_time(med(f['kovarine']))} "
                         f"(core {fmt_time(med(f['kovarine_core']))}) | "
                         f"{peer_ratio(f):.1f}× | {outputs} |")
    delays = frameworks.get("delays")
    if delays:
        lines += ["", f"W1 with a random delay of 0 to {delays['delay_max']} steps on every "
                  "hidden connection, against the same W1 without delays (both kvr-model-1, "
                  "Model.simulate, 2 threads, interleaved): core time "
                  f"{fmt_time(med(delays['core']['delayed']))} against "
                  f"{fmt_time(med(delays['core']['plain']))}, end to end "
                  f"{fmt_time(med(delays['e2e']['delayed']))} against "
                  f"{fmt_time(med(delays['e2e']['plain']))}."]
        if "by_input" in delays["core"]:
            lines[-1] += (" With one random delay of 0 to "
                          f"{delays['delay_max']} steps per input of the hidden layer instead (as "
                          "a NIR Delay node before the layer gives; each input's weights then "
                          "add to one step's sums in a row): core time "
                          f"{fmt_time(med(delays['core']['by_input']))}.")
    lines += ["", "How each peer builds the network: plain PyTorch, snnTorch and Norse step a "
              "loop over time (each layer once per step, as their tutorials do); Sinabs, "
              "SpikingJelly (multi-step mode) and Rockpool run each torch layer over the whole "
              "series at once and loop over time inside their neuron layers, their fastest CPU "
              "path. Every neuron is the framework's own: snnTorch `Leaky`/`Synaptic` with its "
              "default delayed reset (compiled with `kvr.compile`), Norse `LIFBoxCell`/`LIFCell` "
              "(dt = 1 step), Sinabs `LIFSqueeze` (single spike, subtract, no input "
              "normalisation), SpikingJelly `LIFNode` (decay_input, hard reset to 0), Rockpool "
              "`LIFTorch` (which always has a synaptic current; one spike a step), plain PyTorch "
              "the loop v = β·v + x, fire at v ≥ θ, subtract θ. Where a framework scales its "
              "input by its time constant (Norse, SpikingJelly, Rockpool) the weights are scaled "
              "by the nearest power of two, so that its layers fire about as often, in its "
              "network and in kovarine's alike. The Open Neuromorphic and CSNN weights are "
              "multiples of 2^-10, so that every sum is exact in binary32 in any order of "
              "addition; W1's are not, and there the peers' sums happened to round alike too."]
    return lines


def framework_chart(ax, frameworks):
    """Peer ÷ kovarine for every workload, one bar per peer."""
    entries = list(frameworks["workloads"].values())[::-1]
    colours = dict(zip(PEER_ORDER, ("#4c72b0", "#dd8452", "#55a868", "#c44e52", "#8172b3",
                                    "#937860")))
    height = 0.8 / len(PEER_ORDER)
    labelled = set()
    for i, entry in enumerate(entries):
        for j, key in enumerate(PEER_ORDER):
            f = entry["peers"].get(key)
            if f is None or not f["supported"]:
                continue
            ax.barh(i + (j - len(PEER_ORDER) / 2 + 0.5) * height, peer_ratio(f), height,
                    color=colours[key], label=None if key in labelled else f["name"])
            labelled.add(key)
    ax.set_yticks(range(len(entries)), [e["title"] for e in entries], fontsize=8)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xlabel("peer's median ÷ kovarine's median (log); > 1: kovarine faster")
    ax.set_title("Frameworks, CPU inference: 2 threads on 2 pinned CPUs,\noutputs checked "
                 "against kovarine's")
    ax.legend(fontsize=7, loc="lower right")


def write_chart(path, results, targets):
    w1, w2 = results["w1"], results["w2"]
    torch = w1.get("torch")
    frameworks = results.get("frameworks")
    if frameworks:
        fig, grid = plt.subplots(2, 2, figsize=(18, 11))
        axes = grid.flatten()
    else:
        fig, axes = plt.subplots(1, 3, figsize=(17, 5.2))

    peer = w1["peer"]
    peer_full = med(peer["seconds"]) / peer["samples"] * w1["batch"]
    bars = [("run_sim core (2 thr)", med(w1["core"])),
            ("run_sim core (1 thr)", med(w1["core_one"])),
            ("run_sim from numpy (2 thr)", med(w1["e2e_numpy"])),
            ("run_sim from lists (2 thr)", med(w1["e2e_nested"]))]
    if results.get("model"):
        bars += [("Model.simulate from numpy (2 thr)", med(results["model"]["e2e"]))]
    if torch:
        bars += [("PyTorch network (2 thr)", med(torch["compute_seconds"])),
                 ("PyTorch end to end (2 thr)", med(torch["e2e_seconds"]))]
    if w1.get("snntorch"):
        bars += [("snnTorch network (2 thr)", med(w1["snntorch"]["compute_seconds"]))]
    bars += [("scalar C++ (1 thr)", peer_full)]
    ax = axes[0]
    ax.barh([n for n, _ in bars][::-1], [v for _, v in bars][::-1], color="#4c72b0")
    ax.set_xscale("log")
    ax.set_xlabel("median seconds (log)")
    ax.set_title(f"W1: batch {w1['batch']} × {w1['steps']} steps, 784-256-10\n"
                 f"median of {len(w1['core'])} interleaved rounds")
    for i, (_, v) in enumerate(bars[::-1]):
        ax.text(v, i, " " + fmt_time(v), va="center", fontsize=8)

    size = w2["artifact_bytes"]
    thr = [("memory copy", w2["copy"]), ("check_artifact", w2["check"]),
           ("compile_to_kvr", w2["compile"]), ("stdlib check", w2["stdlib_check"]),
           ("stdlib compile", w2["stdlib_compile"])]
    ax = axes[1]
    values = [size / med(v) / GB for _, v in thr]
    ax.barh([n for n, _ in thr][::-1], values[::-1], color="#55a868")
    ax.set_xscale("log")
    ax.set_xlabel("GB/s of artifact text (log)")
    ax.set_title(f"W2: {size / 1e6:.0f} MB artifact, 1 thread\nmedian of {len(w2['check'])} "
                 f"(copy {len(w2['copy'])})")
    for i, v in enumerate(values[::-1]):
        ax.text(v, i, f" {v:.2f}", va="center", fontsize=8)

    ax = axes[2]
    shown = [t for t in targets if t.value is not None][::-1]
    # Linear from zero so that bar lengths compare; very large ratios are cut at the frame and
    # their value is written beside them.
    limit = max(1.5, min(4.0, max(t.score() for t in shown) * 1.15))
    ax.barh([SHORT.get(t.name, t.name) for t in shown], [min(t.score(), limit) for t in shown],
            color=["#55a868" if t.met() else "#c44e52" for t in shown])
    ax.axvline(1.0, color="black", linewidth=1)
    ax.set_xlim(0, limit)
    for i, t in enumerate(shown):
        unit = {"GB/s": " GB/s", "G/s": " G/s"}.get(t.unit, "")
        ax.text(min(t.score(), limit) if t.score() < limit * 0.6 else 0.02, i,
                f" {t.shown()}{unit} (need {t.required()})", va="center", fontsize=8)
    ax.set_xlabel("measured ÷ required (the inverse for ≤ targets)\n≥ 1 meets the target")
    ax.set_title(f"Targets, same run\nW1 {len(w1['core'])} rounds, W2 {len(w2['check'])} rounds")
    ax.tick_params(axis="y", labelsize=8)
    if frameworks:
        framework_chart(axes[3], frameworks)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write(out, results, checks, quick=False):
    out = Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    chart = out.with_suffix(".png")
    rows, targets = figures(results)
    write_chart(chart, results, targets)
    m = results["machine"]
    w1 = results["w1"]
    torch = w1.get("torch")
    lines = [
        "# Performance",
        "",
        "Generated by `./dev bench` (`benchmarks/run.py`); do not edit by hand. "
        + ("**This is a `--quick` smoke run: fewer repetitions, no W3.** " if quick else "")
        + "Absolute times drift on shared machines; the ratios, all taken within one run, are "
        "what the targets are about.",
        "",
        f"Run of {results.get('started_at') or time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {m['cpu']} "
        f"({m['logical_cpus']} logical CPUs); Python {m['python']}, numpy {m['numpy']}, kovarine "
        f"{m['kovarine']} ({m['build_type']} build of {str(m['source']['commit'])[:12]}"
        f"{', with local changes' if m['source'].get('local_changes') else ''}); suite took "
        f"{results['elapsed']:.0f} s; 1-minute load average {results['load'][0]:.1f} at the "
        f"start and {results['load'][1]:.1f} at the end (a load above the CPU count means "
        "other work shared the machine).",
        "",
        f"![Benchmark chart]({chart.name})",
        "",
        "## Targets",
        "",
        "| Target | Measure | Basis | Measured | Required | Met |",
        "|---|---|---|---|---|---|",
    ]
    for t in targets:
        shown = "n/a" if t.value is None else t.shown()
        met = "n/a" if t.value is None else ("yes" if t.met() else "**no**")
        lines.append(f"| {t.name} | {t.measure} | {t.basis} | {shown} | {t.required()} | {met} |")
    ok = all(c[3] for c in checks)
    lines.append(f"| Outputs identical to the stored reference | every checked input | threads "
                 f"1, 2 and 0 | {sum(c[3] for c in checks)}/{len(checks)} checks pass | all | "
                 f"{'yes' if ok else '**no**'} |")
    lines += ["", "## Medians", "",
              "| Workload | Measurement | Threads | Reps | Median | Min – max | Note |",
              "|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append("| " + " | ".join(str(x) for x in r) + " |")

    lines += ["", "## Sanity figures", ""]
    lines.append(f"- W1 firing: hidden layer {w1['hidden_rate'] * 100:.1f} % of neuron-steps, "
                 f"output layer {w1['output_rate'] * 100:.1f} %; "
                 f"{w1['synaptic_ops']:.0f} synaptic operations per batch.")
    peer = w1["peer"]
    lines.append(f"- Scalar C++ peer: outputs on {peer['samples']} samples "
                 f"{'bit-identical to' if peer['exact'] else '**differ from**'} run_sim's"
                 + (", spike and synaptic-operation counts equal." if peer["samples"] == w1["batch"]
                    and peer["exact"] else "."))
    if torch:
        blas = torch["blas"]
        libs = "; ".join(f"{lib['internal_api']} {lib['version']} ({lib['architecture']} kernel, "
                         f"{lib['threading_layer']}, {lib['num_threads']} thread(s), "
                         f"{Path(lib['filepath'] or '').name})" for lib in blas["threadpoolctl"])
        lines.append(f"- PyTorch {blas['torch_version']}: output spikes agree with run_sim on "
                     f"{torch['agreement'] * 100:.2f} % of entries ({torch['spikes_torch_out']:.0f} "
                     f"vs {torch['spikes_core_out']:.0f} output spikes; all LIF layers "
                     f"{torch['total_spikes']} vs run_sim's "
                     f"{w1['total_spikes']:.0f}). It rounds the multiply and add of the LIF "
                     "update separately and sums the dense products in BLAS order, so it is "
                     "close but not bit-exact.")
        lines.append(f"- PyTorch BLAS: {libs or 'none reported'}; torch BLAS_INFO="
                     f"{blas['torch_blas_info']}, CPU capability {blas['torch_capability']}, "
                     f"{blas['torch_threads']} intra-op threads and {torch['blas_threads']} BLAS "
                     f"thread(s) (the faster of 2 and 1 in a trial at start-up); "
                     "OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed from its environment.")
    else:
        lines.append("- PyTorch peer: did not run (see the suite's log).")
    snn = w1.get("snntorch")
    if snn:
        lines.append(f"- snnTorch {snn['version']}: output spikes agree with run_sim on "
                     f"{snn['agreement'] * 100:.2f} % of entries ({snn['spikes_out']:.0f} vs "
                     f"{snn['spikes_core_out']:.0f} output spikes; all neuron layers "
                     f"{snn['total_spikes']} vs run_sim's {w1['total_spikes']:.0f}); "
                     f"{snn['blas_threads']} BLAS thread(s). Besides the PyTorch peer's "
                     "roundings, its neurons fire on mem − threshold > 0 rather than ≥, and "
                     "subtract the threshold before firing whenever the stored potential is still "
                     "above it.")
    else:
        lines.append("- snnTorch peer: did not run (see the suite's log).")

    bw = w1.get("bandwidth")
    if bw:
        reached = w1["synaptic_ops"] / med(w1["core_one"])
        l1_roof, l2_roof = bw["l1_gbs"] * GB / 4, bw["l2_gbs"] * GB / 4
        lines += ["", "## Roofline", "",
                  f"One core reads {bw['l1_gbs']:.0f} GB/s from L1 and {bw['l2_gbs']:.0f} GB/s "
                  f"from L2 ({bw['isa']} loads over {bw['l1_bytes'] // 1024} KiB and "
                  f"{bw['l2_bytes'] // 1024} KiB, best of many trials: "
                  "`benchmarks/cache_bandwidth.cpp`). Each synaptic operation reads one binary32 "
                  f"weight (4 bytes), so one core does at most {l1_roof / GB:.0f} G synaptic "
                  f"operations per second with its weights in L1 and {l2_roof / GB:.0f} G with "
                  f"them in L2 (W1's first layer, {wl.W1_SIZES[0] * wl.W1_SIZES[1] * 4 / 1e3:.0f} "
                  f"kB of weights, fits L2, not L1). W1 on one worker reached "
                  f"{reached / GB:.1f} G/s: {reached / l2_roof * 100:.0f} % of the L2 roof, "
                  f"{reached / l1_roof * 100:.0f} % of the L1 roof."]
        kernel = w1.get("kernel")
        if kernel:
            fastest = w1["synaptic_ops"] / min(w1["core_one"])
            lines += ["", f"The dense kernel alone on W1's hidden layer "
                      f"(`benchmarks/dense_kernel.cpp`, {kernel['isa']}, best of 300 passes) "
                      f"does {kernel['random_gops']:.1f} G synaptic operations per second "
                      f"({kernel['random_gops'] * GB / l1_roof * 100:.0f} % of the L1 roof) on "
                      f"rows drawn as W1's, and {kernel['alike_gops']:.1f} G/s "
                      f"({kernel['alike_gops'] * GB / l1_roof * 100:.0f} %) when every row of a "
                      "block is the same, so that each column of a tile is read once per block "
                      "and every loop exit is predicted: the ceiling of this order of evaluation "
                      "on this machine. A whole run adds the input scan, the LIF steps and the "
                      "output layer (about a third of its time, see the profile), and its median "
                      f"the machine's spread: W1's fastest round on one worker did "
                      f"{fastest / GB:.1f} G/s, its median {reached / GB:.1f}."]
    lines += framework_lines(results.get("frameworks"))
    lines += ["", "## Profile of W1 on one worker", ""]
    lines += PROFILE.read_text().strip().splitlines()

    lines += ["", "## Reference check", "",
              "Outputs (SHA-256 of the float32 outputs, and the spike and synaptic-operation "
              "counts) are compared with `benchmarks/reference.json`, recorded once from "
              "the build it names; `Model.simulate`'s spikes (uint8, compared as float32) "
              "against the same entries, and W4's against run_sim's in the same run.", "",
              "| Input | Threads | Check | Result |", "|---|---|---|---|"]
    for name, threads, what, passed, detail in checks:
        lines.append(f"| {name} | {threads} | {what} | {'pass' if passed else '**FAIL** ' + detail} |")

    lines += ["", "## Workloads and method", "",
              f"- **W1** — Graph IR 784 → dense 256 → LIF → dense 10 → LIF (τ_mem 20 ms, τ_syn "
              f"5 ms, threshold 1.0, subtract reset, no bias, time step 1 ms), weights drawn "
              f"N(0, σ²) with σ = {wl.W1_SCALES[0]} and {wl.W1_SCALES[1]} (seeded), inputs "
              f"Bernoulli(p = {wl.W1_INPUT_P}) spikes, batch {w1['batch']} × {w1['steps']} steps. "
              "run_sim is timed from a numpy float32 array and from the same data as nested "
              "lists; its core time is the `wall_secs` it reports, at 2 threads and, from "
              "numpy, at 1 (the synaptic operations per second per core divide the run's "
              "`synaptic_ops` by that one worker's core time). The measurements run in "
              "rounds, each round timing every item once (run_sim from numpy and from lists, "
              "the conversions, the two PyTorch runs, the snnTorch run, the scalar peer), so "
              "that load from "
              "elsewhere on the machine falls on all of them alike; medians are over the "
              "rounds. run_sim and Model.simulate on the numpy input go side by side, each "
              "first in every other round. Every timed call follows a garbage collection "
              "(objects that live through the rounds, such as the nested lists, left aside); "
              "untimed warm-up runs come first.",
              "- **Input conversion** — run_sim converts its whole input before it touches the "
              "artifact, so calling it with a missing artifact times the conversion alone; "
              "numpy's `np.asarray(nested, dtype=np.float32)` on the same lists is the floor.",
              "- **Scalar C++ peer** (`benchmarks/scalar_peer.cpp`, -O2 without the vectoriser) "
              "— one sample at a time, each dense sum from −0.0 strictly left to right, each "
              "LIF update with scalar fused multiply-adds, on one thread; it reads the same "
              "weights, decay factors and inputs from a file the driver writes, and its outputs "
              "are compared with run_sim's byte for byte. Its time covers the simulation only.",
              "- **PyTorch peer** (`benchmarks/torch_peer.py`, own process) — batched over "
              "samples with a Python loop over time steps, `F.linear` then the LIF update in "
              "float32, 2 intra-op threads, same network, weights and inputs. \"Network only\" "
              "starts from ready tensors; \"end to end\" from the numpy input and weights to a "
              "numpy output array. At start-up it tries the BLAS with 2 threads and with 1 and "
              "keeps the faster (two thread pools spinning on few cores can lose badly on a "
              "busy machine); one untimed warm-up run comes first.",
              "- **snnTorch peer** (`benchmarks/snntorch_peer.py`, own process) — the same "
              "network built from `torch.nn.Linear` (no bias) and `snntorch.Synaptic` neurons "
              "(alpha = the synaptic decay, beta = the membrane decay, same threshold, "
              "subtract reset, reset_delay=False), stepped with snnTorch's usual loop over time "
              "steps (each neuron called with its input and its (syn, mem) state, which it "
              "hands back), batched over samples, 2 intra-op threads, the BLAS threads chosen "
              "as for the PyTorch peer, timed from ready tensors in the same rounds.",
              "- **Model API on W1** — `kovarine.load` of W1's artifact and `Model.simulate` on "
              "W1's numpy input, timed in W1's rounds; the simulating model is loaded once, "
              "before the rounds, and each round also times one more load on its own. The "
              "input copy is `Model.simulate` on W1's input with one more feature: the call "
              "copies its input first and refuses the width afterwards. Each round then makes "
              "many calls on one sample of one step (W1's first input row) with the default "
              "arguments, each timed alone, with no garbage collection in between, on a model "
              "of its own that is also loaded once (a model rebuilds its pool of workers "
              "whenever a call needs another number of them, and one sample needs one).",
              "- **W2** — 2048 → dense 2048 → LIF → dense 512 → LIF, seeded weights "
              f"({results['w2']['weight_bytes'] / 1e6:.1f} MB of float32; the Graph IR is "
              f"{results['w2']['ir_bytes'] / 1e6:.1f} MB, the artifact "
              f"{results['w2']['artifact_bytes'] / 1e6:.1f} MB as it carries the weights twice, "
              "in the model and in its canonical text). The standard-library peers do the same "
              "work, in the same rounds as the core's calls: for the check, read the file, `json.loads`, the version and "
              "`zlib.crc32` check, `base64.b64decode` and `numpy.frombuffer` of every blob "
              "with its length check; for the compile, `json.loads`, the width and "
              "time-constant checks, the decay factors, the canonical `json.dumps` with sorted "
              "keys, its `zlib.crc32` and the indented `json.dumps`. The memory copy is "
              "`np.copyto` between two preallocated arrays of the artifact's size. Throughput "
              "is artifact bytes divided by the median time.",
              "- **W3** — W1's network at batch 1024 × 100 steps and at batch 128 × 1000 steps, "
              "from a numpy array, each in its own process (the input read from a raw float32 "
              "file straight into its array); "
              "peak memory is that process's peak resident set size (VmHWM), also given as the "
              "part above the peak reached once the input array was loaded.",
              "- **W4** — W1's first layer alone (784 → dense 256 → LIF), `Model.simulate` on "
              "seeded Bernoulli inputs of batch 2000 × 100 steps as a float32 numpy array, one "
              "call in a process of its own, after an untimed call on two samples that starts "
              "the pool. Its resident set (VmRSS) is read just before the call and just after "
              "it, with the result still held; the peak during the call is VmHWM after it, "
              "reset to the resident set just before it (`/proc/self/clear_refs`). The target "
              "compares the growth with the result held to the spikes' own size, one byte per "
              "entry.",
              "",
              "## Running", "",
              "    ./dev bench            # full suite, writes this page and its chart",
              "    ./dev bench --quick    # smoke run of a few minutes, written next to the build",
              "    ./dev bench --all-sizes  # also the Open Neuromorphic setup at 8,192 and 16,384",
              "",
              "Outputs of the last run (all medians and every repetition) are also kept as "
              "`bench/results.json` in the build folder.", ""]
    out.write_text("\n".join(lines))

