"""The benchmark suite: runs every workload several times, checks the simulator's outputs against
the stored reference, and writes docs/performance.md with one chart.

    python3 benchmarks/run.py [--quick] [--all-sizes] [--cpus A,B] [--out FILE.md]
                              [--record-reference] [--from-results BUILD/bench/results.json]

./dev bench runs it inside the build root after building (KOVARINE_BUILD names the build
folder, which holds the scalar peer). Workloads:

  W1  the simulator: 784 -> dense 256 -> LIF -> dense 10 -> LIF, batch 128 x 100 steps, 2
      threads (and 1, for the rate per core), against a PyTorch loop over time steps, the same
      network of snnTorch neurons, a literal scalar C++ loop, and numpy's conversion of the same
      nested lists;
  W2  the readers: compile_to_kvr and check_artifact on a ~20 MB model, against the standard
      library doing the same work and against a plain copy of the artifact bytes;
  W3  scale: W1's network at batch 1024 and at 1000 steps, time per sample-step and peak memory;
  W4  the memory of a Model.simulate result of 2000 x 100 x 256 spikes (W1's first layer);

and the framework comparison (framework_suite.py): kovarine against plain PyTorch, snnTorch,
Norse, Sinabs, SpikingJelly and Rockpool, each peer in its own process, on the Open Neuromorphic
setup, W1, W1's activity sweep and the CSNN, outputs compared; and W1 with synaptic delays
against W1 without. The whole suite and every process it starts are pinned to two CPUs (--cpus
names them; by default the last two this process may use).

W1's rounds also time the model API: kovarine.load, Model.simulate on W1 from numpy, and many
calls of Model.simulate on one sample of one step (its per-call overhead).

Ratios are what count: absolute times drift on shared machines. --quick is a smoke run of a
few minutes (fewer repetitions and calls, the scalar peer on a slice of the batch, no W3) that
writes next to the build unless --out says otherwise; --all-sizes adds the Open Neuromorphic
setup at 8,192 and 16,384 neurons. --record-reference stores the current
outputs of every checked input as benchmarks/reference.json (done once, from the build the
later ones must match). --from-results rewrites the page and chart from the saved results of
a past run.
"""

import argparse
import base64
import gc
import hashlib
import json
import math
import os
import platform
import re
import subprocess
import sys
import time
import zlib
from pathlib import Path

import numpy as np

import kovarine
import workloads as wl
from line_peer import LinePeer

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
REFERENCE = HERE / "reference.json"
THREADS = 2
CHECK_THREADS = (1, 2, 0)
MISSING = "/nonexistent/kovarine-bench/missing.kvr"  # run_sim converts its input before loading


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def once(fn):
    """Times one call after a garbage collection; returns (seconds, result)."""
    gc.collect()
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def spikes_array(spikes):
    return np.asarray(spikes, dtype=np.float32)


def outcome(spikes, stats):
    """What the reference holds for one run: digest of the float32 outputs and the counts."""
    return {"spikes_sha256": wl.digest(spikes_array(spikes)),
            "total_spikes": int(stats["total_spikes"]), "synaptic_ops": int(stats["synaptic_ops"])}


def masked_artifact_digest(artifact):
    """The artifact text's digest with the compile time blanked (the only part that varies)."""
    text = re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": ""', artifact, count=1)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# ---- standard-library peers of the readers ---------------------------------------------------


def stdlib_check(path):
    """check_artifact's work with the standard library and numpy: read, parse, verify the version
    and the CRC-32 of the canonical text, decode every blob and check its length."""
    with open(path, encoding="utf-8") as f:
        doc = json.loads(f.read())
    if doc["format_version"] != "m2-draft":
        raise ValueError("format version")
    meta = doc["metadata"]
    if f"{zlib.crc32(meta['model_canonical'].encode('utf-8')):08x}" != meta["crc32"].lower():
        raise ValueError("crc")
    for layer in doc["model"]["layers"]:
        if layer["type"] == "dense":
            w = np.frombuffer(base64.b64decode(layer["weights_b64"], validate=True), dtype="<f4")
            if w.size != layer["in_features"] * layer["out_features"]:
                raise ValueError("weights")
            if layer.get("bias_b64") is not None:
                b = np.frombuffer(base64.b64decode(layer["bias_b64"], validate=True), dtype="<f4")
                if b.size != layer["out_features"]:
                    raise ValueError("bias")
        elif layer["type"] == "lif":
            if not 0.0 < layer["alpha"] <= 1.0 or layer["reset"] not in ("subtract", "zero"):
                raise ValueError("lif")


def stdlib_compile(ir_json):
    """compile_to_kvr's work with the standard library: parse, check widths and time constants,
    derive the decay factors, write the canonical text, its CRC-32 and the indented document."""
    ir = json.loads(ir_json)
    dt = ir["dt_ms"]
    width = None
    layers = []
    for layer in ir["layers"]:
        if layer["type"] == "dense":
            if width is not None and layer["in_features"] != width:
                raise ValueError("width")
            width = layer["out_features"]
            layers.append({"type": "dense", "in_features": layer["in_features"],
                           "out_features": layer["out_features"],
                           "weights_b64": layer["weights_b64"],
                           "bias_b64": layer.get("bias_b64")})
        else:
            if layer["reset"] not in ("subtract", "zero") or layer["tau_mem"] <= dt:
                raise ValueError("lif")
            tau_syn = layer.get("tau_syn")
            layers.append({"type": "lif", "threshold": float(np.float32(layer["threshold"])),
                           "alpha": float(np.float32(math.exp(-1.0 / layer["tau_mem"]))),
                           "alpha_syn": None if tau_syn is None
                           else float(np.float32(math.exp(-1.0 / tau_syn))),
                           "reset": layer["reset"]})
    model = {"layers": layers}
    canonical = json.dumps(model, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    doc = {"format_version": "m2-draft", "kovarine_version": "0.3.0", "target": "sim",
           "model": {"layers": [dict(sorted(layer.items())) for layer in layers]},
           "metadata": {"compiled_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                        "model_canonical": canonical,
                        "crc32": f"{zlib.crc32(canonical.encode('utf-8')):08x}",
                        "dt_ms": float(dt)}}
    return json.dumps(doc, indent=2, ensure_ascii=False)


# ---- the suite ---------------------------------------------------------------------------------


class Suite:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.build = Path(os.environ.get("KOVARINE_BUILD", REPO / "build" / "root"))
        self.work = self.build / "bench"
        self.work.mkdir(parents=True, exist_ok=True)
        # "calls": Model.simulate calls on one sample of one step, per W1 round.
        self.reps = {"w1": 3, "w2": 2, "copy": 6, "calls": 100} if self.quick else \
            {"w1": 15, "w2": 9, "copy": 18, "w3": 5, "calls": 200}
        self.results = {}
        self.checks = []  # (workload, threads, what, ok, detail)
        self.reference = json.loads(REFERENCE.read_text()) if REFERENCE.exists() else None

    # -- the reference ------------------------------------------------------------------------

    def check(self, name, threads, got, extra=None, what="spikes and counts"):
        """Compares one run with the stored reference; records the outcome."""
        if self.reference is None:
            self.checks.append((name, threads, "no reference.json", False, ""))
            return
        ref = self.reference["workloads"].get(name)
        if ref is None:
            self.checks.append((name, threads, "not in reference", False, ""))
            return
        for key, value in (extra or {}).items():
            if ref.get(key) != value:
                self.checks.append((name, threads, f"{key} changed: the workload itself differs "
                                    "from the recorded one", False, ""))
                return
        diffs = [k for k in ("spikes_sha256", "total_spikes", "synaptic_ops") if ref[k] != got[k]]
        self.checks.append((name, threads, what, not diffs,
                            "" if not diffs else "differs: " + ", ".join(diffs)))

    def workload_ids(self, name, ir_json, inputs):
        return {"ir_sha256": hashlib.sha256(ir_json.encode()).hexdigest(),
                "input_sha256": wl.digest(inputs), "shape": list(inputs.shape)}

    # -- W1 -----------------------------------------------------------------------------------

    def w1(self):
        log("W1: compiling the network and drawing the inputs")
        net = wl.w1_network()
        ir = net.graph_ir()
        artifact, _ = kovarine.compile_to_kvr(ir, "sim")
        path = str(self.work / "w1.kvr")
        Path(path).write_text(artifact, encoding="utf-8")
        x = wl.inputs_for("w1", wl.W1_SIZES[0])
        nested = x.tolist()
        ids = self.workload_ids("w1", ir, x)
        batch, steps, _ = x.shape
        res = {"batch": batch, "steps": steps, "threads": THREADS}
        keys = ("core", "core_one", "e2e_numpy", "core_nested", "e2e_nested", "convert_nested",
                "convert_numpy", "numpy_asarray")
        res.update({key: [] for key in keys})

        def convert_only(value):
            try:
                kovarine.run_sim(MISSING, value, threads=THREADS)
            except ValueError:
                return
            raise RuntimeError("run_sim accepted a missing artifact")

        # Model.simulate copies its input before the run checks the width, so an input one
        # feature too wide times the copy alone.
        too_wide = np.concatenate((x, x[:, :, :1]), axis=2)

        def copy_only():
            try:
                model.simulate(too_wide, threads=THREADS)
            except ValueError:
                return
            raise RuntimeError("Model.simulate accepted a too wide input")

        kovarine.run_sim(path, x, threads=THREADS)  # warm-up: page cache, allocator
        model = kovarine.load(path)
        model.simulate(x, threads=THREADS)
        # A model rebuilds its pool whenever a call needs another number of workers (one sample
        # gets one), so the single-sample calls have a model of their own.
        single = kovarine.load(path)
        one = np.ascontiguousarray(x[:1, :1])
        single.simulate(one)
        peer_samples = 16 if self.quick else batch
        scalar = self.start_scalar_peer(net, artifact, x[:peer_samples])
        torch = self.start_python_peer("torch_peer.py", "PyTorch", self.work / "w1.peer")
        snn = self.start_python_peer("snntorch_peer.py", "snnTorch", self.work / "w1.peer")
        r, calls = self.reps["w1"], self.reps["calls"]
        log(f"W1: {r} rounds, each: run_sim from numpy and Model.simulate side by side (2 threads), "
            f"run_sim from numpy on 1 thread and from nested lists, the two input conversions, "
            f"numpy's conversion, kovarine.load, Model.simulate's input copy, {calls} "
            f"single-sample Model.simulate calls, the PyTorch peer (network only, end to end), "
            f"the snnTorch peer and the scalar peer on {peer_samples} samples")
        peer_seconds, torch_compute, torch_e2e, snn_compute = [], [], [], []
        api = {key: [] for key in ("load", "e2e", "core", "copy", "call", "call_core")}
        # The collection before each timed call would otherwise sweep the nested lists' 10^7
        # floats (over 0.1 s, and the calls right after it ran up to a third slower); they live
        # until the rounds end, so the collector leaves them aside.
        gc.collect()
        gc.freeze()

        def model_simulate():
            secs, result = once(lambda: model.simulate(x, threads=THREADS))
            api["e2e"].append(secs)
            api["core"].append(result.stats["wall_secs"])
            return result

        def run_sim_numpy():
            secs, output = once(lambda: kovarine.run_sim(path, x, threads=THREADS))
            res["e2e_numpy"].append(secs)
            res["core"].append(output[1]["wall_secs"])
            return output

        for round_number in range(r):
            # The two APIs' runs of the same input are compared with each other: they go side by
            # side, in turn first and second, so that what ran before them falls on both alike.
            if round_number % 2 == 0:
                spikes, stats, _ = run_sim_numpy()
                result = model_simulate()
            else:
                result = model_simulate()
                spikes, stats, _ = run_sim_numpy()
            res["core_one"].append(once(lambda: kovarine.run_sim(path, x, threads=1))[1][1][
                "wall_secs"])
            secs, (spikes_n, stats_n, _) = once(
                lambda: kovarine.run_sim(path, nested, threads=THREADS))
            res["e2e_nested"].append(secs)
            res["core_nested"].append(stats_n["wall_secs"])
            res["convert_nested"].append(once(lambda: convert_only(nested))[0])
            res["convert_numpy"].append(once(lambda: convert_only(x))[0])
            res["numpy_asarray"].append(once(lambda: np.asarray(nested, dtype=np.float32))[0])
            api["load"].append(once(lambda: kovarine.load(path))[0])
            api["copy"].append(once(copy_only)[0])
            gc.collect()
            for _ in range(calls):
                start = time.perf_counter()
                one_result = single.simulate(one)  # the defaults, as most callers leave them
                api["call"].append(time.perf_counter() - start)
                api["call_core"].append(one_result.stats["wall_secs"])
            if torch:
                torch_compute.append(torch.ask("compute")["seconds"])
                torch_e2e.append(torch.ask("e2e")["seconds"])
            if snn:
                snn_compute.append(snn.ask("compute")["seconds"])
            peer_report = scalar.ask("run")
            peer_seconds.append(peer_report["seconds"])

        gc.unfreeze()
        core_out = spikes_array(spikes)
        got = outcome(spikes, stats)
        self.check("w1", THREADS, got, ids)
        self.checks.append(("w1", THREADS, "nested lists give the numpy array's outputs",
                            outcome(spikes_n, stats_n) == got, ""))
        del spikes_n
        self.check("w1", THREADS, outcome(result.spikes, result.stats), ids,
                   what="Model.simulate: spikes and counts")
        res["hidden_rate"] = (stats["total_spikes"] - float(core_out.sum())) / (
            batch * steps * wl.W1_SIZES[1])
        res["output_rate"] = float(core_out.mean())
        res["synaptic_ops"] = stats["synaptic_ops"]
        res["total_spikes"] = stats["total_spikes"]
        for threads in CHECK_THREADS:
            if threads != THREADS:
                spikes_t, stats_t, _ = kovarine.run_sim(path, x, threads=threads)
                self.check("w1", threads, outcome(spikes_t, stats_t), ids)
                result_t = model.simulate(x, threads=threads)
                self.check("w1", threads, outcome(result_t.spikes, result_t.stats), ids,
                           what="Model.simulate: spikes and counts")

        peer_out = self.work / "w1.peer.out"
        scalar.close()
        out = np.fromfile(peer_out, dtype="<f4").reshape(peer_samples, steps, -1)
        exact = out.tobytes() == core_out[:peer_samples].tobytes()
        if peer_samples == batch:
            exact = exact and peer_report["total_spikes"] == stats["total_spikes"] and \
                peer_report["synaptic_ops"] == stats["synaptic_ops"]
        self.checks.append(("w1", 1, f"scalar peer bit-identical on {peer_samples} samples",
                            exact, ""))
        res["peer"] = {"seconds": peer_seconds, "samples": peer_samples, "exact": exact}

        res["torch"] = None
        if torch:
            finish, out = self.finish_peer(torch, "torch")
            res["torch"] = {"compute_seconds": torch_compute, "e2e_seconds": torch_e2e,
                            "total_spikes": finish["total_spikes"], "blas": torch.hello["blas"],
                            "blas_threads": torch.hello["blas_threads"],
                            "agreement": float((out == core_out).mean()),
                            "spikes_core_out": float(core_out.sum()),
                            "spikes_torch_out": float(out.sum())}
        res["snntorch"] = None
        if snn:
            finish, out = self.finish_peer(snn, "snntorch")
            res["snntorch"] = {"compute_seconds": snn_compute,
                               "total_spikes": finish["total_spikes"],
                               "version": snn.hello["snntorch_version"],
                               "blas_threads": snn.hello["blas_threads"],
                               "agreement": float((out == core_out).mean()),
                               "spikes_out": float(out.sum()),
                               "spikes_core_out": float(core_out.sum())}
        # The L1 and L2 read bandwidth of one core: the roofs of the dense kernel, which reads one
        # binary32 weight per synaptic operation; and that kernel alone on W1's hidden layer.
        res["bandwidth"] = self.native_figures("cache_bandwidth", "L1 and L2 read bandwidth")
        res["kernel"] = self.native_figures("dense_kernel", "the dense kernel alone")
        self.results["w1"] = res
        self.results["model"] = api

    def finish_peer(self, peer, name):
        """Stops a peer: its spike count and its output spikes."""
        out_npy = self.work / f"w1.{name}.npy"
        finish = peer.ask(f"finish {out_npy}")
        peer.close()
        return finish, np.load(out_npy)

    def native_figures(self, program, what):
        """Runs one of the micro-benchmark programs, which prints its figures as one JSON line."""
        binary = self.build / "benchmarks" / program
        if not binary.exists():
            raise SystemExit(f"bench: {binary} is missing; build with KOVARINE_BUILD_BENCHMARKS=ON")
        log(f"roofline: {what}")
        run = subprocess.run([str(binary)], capture_output=True, text=True, check=True)
        return json.loads(run.stdout)

    def start_scalar_peer(self, net, artifact, x):
        binary = self.build / "benchmarks" / "scalar_peer"
        if not binary.exists():
            raise SystemExit(f"bench: {binary} is missing; build with KOVARINE_BUILD_BENCHMARKS=ON")
        # The full batch goes to the PyTorch peer; the scalar one may get a slice of it.
        wl.write_peer_file(self.work / "w1.peer", net, wl.artifact_lif_params(artifact),
                           wl.inputs_for("w1", wl.W1_SIZES[0]))
        peer_in = self.work / "w1.peer"
        if x.shape[0] != wl.W1_BATCH:
            peer_in = self.work / "w1-slice.peer"
            wl.write_peer_file(peer_in, net, wl.artifact_lif_params(artifact), x)
        return LinePeer([str(binary), str(peer_in), str(self.work / "w1.peer.out"), "--serve"])

    def start_python_peer(self, script, name, peer_file):
        env = {k: v for k, v in os.environ.items()
               if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
        env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
        try:
            return LinePeer([sys.executable, str(HERE / script), str(peer_file), str(THREADS)],
                            env=env, hello=True)
        except (OSError, RuntimeError) as e:
            log(f"the {name} peer did not start, left out: {e}")
            return None

    # -- W2 -----------------------------------------------------------------------------------

    def w2(self):
        log("W2: building the large model")
        net = wl.w2_network()
        ir = net.graph_ir()
        artifact, _ = kovarine.compile_to_kvr(ir, "sim")
        raw = artifact.encode("utf-8")
        path = self.work / "w2.kvr"
        path.write_bytes(raw)
        res = {"ir_bytes": len(ir.encode()), "artifact_bytes": len(raw),
               "weight_bytes": sum(w.nbytes for w in net.weights)}
        src = np.frombuffer(raw, dtype=np.uint8)
        dst = np.empty_like(src)
        np.copyto(dst, src)  # fault the destination's pages in first
        kovarine.check_artifact(str(path))  # and have the file in the page cache
        r = self.reps["w2"]
        log(f"W2: {r} rounds, each: compile_to_kvr, check_artifact, the two standard-library "
            f"pipelines and {self.reps['copy'] // r or 1} memory copies")
        keys = ("compile", "check", "stdlib_compile", "stdlib_check", "copy")
        res.update({key: [] for key in keys})
        for _ in range(r):
            secs, (artifact, _) = once(lambda: kovarine.compile_to_kvr(ir, "sim"))
            res["compile"].append(secs)
            res["check"].append(once(lambda: kovarine.check_artifact(str(path)))[0])
            res["stdlib_compile"].append(once(lambda: stdlib_compile(ir))[0])
            res["stdlib_check"].append(once(lambda: stdlib_check(path))[0])
            for _ in range(self.reps["copy"] // r or 1):
                res["copy"].append(once(lambda: np.copyto(dst, src))[0])
        self.results["w2"] = res

        x = wl.inputs_for("w2", wl.W2_SIZES[0])
        ids = self.workload_ids("w2", ir, x)
        self.check_artifact_text("w2", artifact)
        for threads in CHECK_THREADS:
            spikes, stats, _ = kovarine.run_sim(str(path), x, threads=threads)
            self.check("w2", threads, outcome(spikes, stats), ids)

    def check_artifact_text(self, name, artifact):
        ref = (self.reference or {}).get("workloads", {}).get(name, {})
        ok = ref.get("artifact_sha256") == masked_artifact_digest(artifact)
        self.checks.append((name, "-", "compile_to_kvr output (compile time blanked)", ok, ""))

    # -- W3 -----------------------------------------------------------------------------------

    def w3(self):
        net = wl.w1_network()
        ir = net.graph_ir()
        artifact, _ = kovarine.compile_to_kvr(ir, "sim")
        path = self.work / "w3.kvr"
        path.write_text(artifact, encoding="utf-8")
        r = self.reps["w3"]
        res = {}
        for name in ("w3_batch1024", "w3_steps1000"):
            x = wl.inputs_for(name, wl.W1_SIZES[0])
            ids = self.workload_ids(name, ir, x)
            raw = self.work / f"{name}.f32"
            x.astype("<f4").tofile(raw)
            batch, steps, width = x.shape
            del x
            plan = [THREADS] * r + [t for t in CHECK_THREADS if t != THREADS]
            log(f"W3: {name} ({batch} x {steps}), {r} repetitions at {THREADS} threads, "
                "then the other thread counts (own process)")
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
            run = subprocess.run([sys.executable, str(HERE / "scale_child.py"), str(path),
                                  str(raw), f"{batch},{steps},{width}",
                                  ",".join(map(str, plan))],
                                 capture_output=True, text=True, env=env, check=True)
            raw.unlink()
            report = json.loads(run.stdout.strip().splitlines()[-1])
            timed_calls = [c for c in report["calls"][:r]]
            report["batch"], report["steps"] = batch, steps
            report["e2e"] = [c["e2e_seconds"] for c in timed_calls]
            report["core"] = [c["wall_secs"] for c in timed_calls]
            checked = {}
            for call in report["calls"]:
                checked.setdefault(call["threads"], call)
            for threads, call in checked.items():
                self.check(name, threads, call, ids)
            res[name] = report
        self.results["w3"] = res

    # -- W4 -----------------------------------------------------------------------------------

    def w4(self):
        artifact, _ = kovarine.compile_to_kvr(wl.w4_network().graph_ir(), "sim")
        path = self.work / "w4.kvr"
        path.write_text(artifact, encoding="utf-8")
        check_samples = 16
        log(f"W4: one Model.simulate call of {wl.W4_BATCH} x {wl.W4_STEPS} at {THREADS} threads "
            f"(own process), then Model.simulate and run_sim on {check_samples} samples")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
        run = subprocess.run([sys.executable, str(HERE / "result_memory_child.py"), str(path),
                              str(THREADS), str(check_samples)],
                             capture_output=True, text=True, env=env, check=True)
        report = json.loads(run.stdout.strip().splitlines()[-1])
        self.checks.append(("w4", THREADS, f"Model.simulate's spikes and counts equal run_sim's "
                            f"on {check_samples} samples", report["matches_run_sim"], ""))
        self.results["w4"] = report

    # -- the framework comparison ------------------------------------------------------------

    def frameworks(self):
        # In a process of its own, as every peer's side is (see framework_suite.py); pinned as
        # this one is, its progress on stderr.
        artifact, _ = kovarine.compile_to_kvr(wl.w1_network().graph_ir(), "sim")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
        run = subprocess.run(
            [sys.executable, str(HERE / "framework_suite.py"), str(self.work / "frameworks"),
             str(THREADS), "1" if self.quick else "0", "1" if self.args.all_sizes else "0",
             json.dumps(wl.artifact_lif_params(artifact))],
            stdout=subprocess.PIPE, text=True, env=env, check=True)
        report = json.loads(run.stdout.strip().splitlines()[-1])
        self.results["frameworks"] = report["results"]
        self.checks += [tuple(check) for check in report["checks"]]

    # -- recording the reference ----------------------------------------------------------------

    def record(self):
        entries = {}
        configs = [("w1", wl.w1_network(), wl.W1_SIZES[0]), ("w2", wl.w2_network(), wl.W2_SIZES[0]),
                   ("w3_batch1024", wl.w1_network(), wl.W1_SIZES[0]),
                   ("w3_steps1000", wl.w1_network(), wl.W1_SIZES[0])]
        for name, net, width in configs:
            ir = net.graph_ir()
            artifact, _ = kovarine.compile_to_kvr(ir, "sim")
            path = self.work / f"{name}-reference.kvr"
            path.write_text(artifact, encoding="utf-8")
            x = wl.inputs_for(name, width)
            runs = {}
            for threads in CHECK_THREADS:
                log(f"reference: {name} at threads={threads}")
                spikes, stats, _ = kovarine.run_sim(str(path), x, threads=threads)
                runs[threads] = outcome(spikes, stats)
                del spikes
            if any(run != runs[CHECK_THREADS[0]] for run in runs.values()):
                raise SystemExit(f"bench: {name}: outputs differ between thread counts: {runs}")
            entries[name] = {**self.workload_ids(name, ir, x), **runs[CHECK_THREADS[0]],
                             "artifact_sha256": masked_artifact_digest(artifact)}
            path.unlink()
        document = {
            "about": "Outputs of the simulator on the benchmark inputs, recorded once from the "
                     "build named here; run.py checks every run against them for threads 1, 2 "
                     "and 0. spikes_sha256 is the SHA-256 of the float32 outputs "
                     "[sample][step][output]; artifact_sha256 that of the artifact text with "
                     "its compile time blanked.",
            "recorded_from": {"commit": self.args.source} if self.args.source else source_state(),
            "recorded_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "workloads": entries,
        }
        REFERENCE.write_text(json.dumps(document, indent=2) + "\n")
        log(f"wrote {REFERENCE}")


def pin(cpus):
    """Pins this process, and so every peer and worker thread it starts, to THREADS CPUs: the
    peers' thread pools then compete for the same two CPUs as kovarine's workers, whatever else
    runs on the machine."""
    allowed = sorted(os.sched_getaffinity(0))
    chosen = [int(c) for c in cpus.split(",")] if cpus else allowed[-THREADS:]
    if len(chosen) != THREADS or not set(chosen) <= set(allowed):
        raise SystemExit(f"bench: --cpus takes {THREADS} of the CPUs {allowed}, not {cpus}")
    os.sched_setaffinity(0, chosen)
    log(f"pinned to CPUs {chosen}")


def source_state():
    """The commit of the checkout and whether it has local changes."""
    try:
        commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "HEAD"],
                                capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return {"commit": commit, "local_changes": bool(dirty)}
    except (OSError, subprocess.CalledProcessError):
        return {"commit": "unknown", "local_changes": None}


def machine():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    build_type = "unknown"
    cache = Path(os.environ.get("KOVARINE_BUILD", "")) / "CMakeCache.txt"
    if cache.exists():
        match = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache.read_text(), re.M)
        build_type = match.group(1) if match else build_type
    return {"cpu": model, "logical_cpus": os.cpu_count(),
            "pinned": sorted(os.sched_getaffinity(0)), "python": platform.python_version(),
            "numpy": np.__version__, "kovarine": kovarine.__version__, "build_type": build_type,
            "source": source_state()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke run of a few minutes")
    parser.add_argument("--out", help="markdown file to write (the chart goes beside it)")
    parser.add_argument("--record-reference", action="store_true",
                        help="store the current outputs as benchmarks/reference.json")
    parser.add_argument("--source", help="with --record-reference: the commit the build is of, "
                        "when the checkout cannot tell")
    parser.add_argument("--all-sizes", action="store_true",
                        help="also the Open Neuromorphic setup at 8,192 and 16,384 neurons (minutes)")
    parser.add_argument("--cpus", help="the two CPUs to pin the suite and its peers to, as "
                        "0,1 (default: the last two this process may use)")
    parser.add_argument("--from-results", metavar="JSON",
                        help="only rewrite the page and chart from a results.json of a past run")
    args = parser.parse_args()
    if args.from_results:
        import report

        saved = json.loads(Path(args.from_results).read_text())
        out = Path(args.out) if args.out else REPO / "docs" / "performance.md"
        report.write(out, saved["results"], [tuple(c) for c in saved["checks"]],
                     quick=saved.get("quick", False))
        return 0
    pin(args.cpus)
    suite = Suite(args)
    if args.record_reference:
        suite.record()
        return 0
    started = time.perf_counter()
    load_before = os.getloadavg()[0]
    suite.results["started_at"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    suite.w1()
    suite.w2()
    if not args.quick:
        suite.w3()
    suite.w4()
    suite.frameworks()
    suite.results["machine"] = machine()
    suite.results["elapsed"] = time.perf_counter() - started
    suite.results["load"] = (load_before, os.getloadavg()[0])
    import report  # matplotlib is only needed here

    if args.out:
        out = Path(args.out)
    elif args.quick:
        out = suite.work / "performance-quick.md"
    else:
        out = REPO / "docs" / "performance.md"
    (suite.work / "results.json").write_text(json.dumps(
        {"results": suite.results, "checks": suite.checks, "quick": args.quick}, indent=1,
        default=str))
    report.write(out, suite.results, suite.checks, quick=args.quick)
    log(f"wrote {out} and {out.with_suffix('.png')} in {suite.results['elapsed']:.0f} s")
    failed = [c for c in suite.checks if not c[3]]
    for name, threads, what, _, detail in failed:
        log(f"CHECK FAILED: {name} threads={threads}: {what} {detail}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
