"""Concurrency and determinism: many Python threads calling all three functions at once, on a
shared artifact and on artifacts of their own, get what the same calls give one after another;
and the same inputs give bit-identical results on every repetition and every pool size."""

import base64
import json
import os
import re
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest
from conftest import blob, seal
from kovarine import _core

THREAD_COUNTS = [0, 1, 2, 3, 4, 7, 16, 64]


def random_layers(rng, n_in=8, hidden=6, n_out=4):
    def weights(n):
        return blob(*rng.uniform(-0.6, 1.0, n).astype(np.float32).tolist())

    return [
        {"type": "dense", "in_features": n_in, "out_features": hidden,
         "weights_b64": weights(n_in * hidden), "bias_b64": None},
        {"type": "lif", "threshold": 0.7, "alpha": 0.9, "alpha_syn": 0.6, "reset": "subtract"},
        {"type": "dense", "in_features": hidden, "out_features": n_out,
         "weights_b64": weights(hidden * n_out), "bias_b64": weights(n_out)},
        {"type": "lif", "threshold": 0.4, "alpha": 0.95, "alpha_syn": None, "reset": "zero"},
    ]


def random_batch(rng, samples=24, width=8):
    return [(rng.random((int(rng.integers(0, 9)), width)) < 0.4).astype(float).tolist()
            for _ in range(samples)]


def random_graph_ir(rng):
    def weights(n):
        return blob(*rng.uniform(-1.0, 1.0, n).astype(np.float32).tolist())

    delays = struct.pack("<6H", *(2 * rng.integers(0, 10, 6)).tolist())  # whole 1 ms steps
    return json.dumps({"dt_ms": 0.5, "layers": [
        {"type": "dense", "in_features": 3, "out_features": 2, "weights_b64": weights(6),
         "bias_b64": weights(2),
         "delays": {"encoding": "dense", "delays_b64": base64.b64encode(delays).decode()}},
        {"type": "lif", "tau_mem": float(rng.uniform(2, 30)), "tau_syn": 4.0, "threshold": 0.5,
         "reset": "zero"},
    ]})


def fingerprint(result):
    """Every bit of a run_sim result except the measured wall time."""
    spikes, stats, transcript = result
    bits = [np.asarray(sample, dtype=np.float32).view(np.uint32).tolist() for sample in spikes]
    return (bits, stats["total_spikes"], stats["synaptic_ops"],
            re.sub(r"sim wall time: +\S+", "sim wall time: -", transcript))


def without_stamp(artifact):
    return re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": ""', artifact)


def compiled(ir_json):
    artifact, advisory = _core.compile_to_kvr(ir_json, "sim")
    return without_stamp(artifact), advisory


def outcome(call):
    """A call's result, or its exception as (type, text), in a comparable form."""
    try:
        return ("ok", call())
    except BaseException as error:  # the internal fault derives from BaseException
        return (type(error).__name__, str(error))


def test_threads_calling_all_functions_match_sequential_calls(write_artifact, tmp_path):
    rng = np.random.default_rng(5)
    shared = write_artifact(seal(random_layers(rng)))
    corrupt = write_artifact(seal(random_layers(rng), crc="00000000"))
    workers = []
    for i in range(12):
        workers.append({
            "own": write_artifact(seal(random_layers(rng))),
            "batch": random_batch(rng),
            "ir": random_graph_ir(rng),
            "missing": str(tmp_path / f"missing{i}.kvr"),
        })

    def calls(w):
        """The sequence each thread makes: every function, successes and each kind of fault."""
        return [
            lambda: _core.check_artifact(shared),
            lambda: _core.check_artifact(w["own"]),
            lambda: fingerprint(_core.run_sim(shared, w["batch"], threads=2)),
            lambda: fingerprint(_core.run_sim(w["own"], w["batch"], threads=3, seed=7)),
            lambda: compiled(w["ir"]),
            lambda: _core.compile_to_kvr(w["ir"], "gpu"),
            lambda: _core.run_sim(w["own"], [[[1.0]]]),
            lambda: _core.run_sim(w["missing"], w["batch"]),
            lambda: _core.check_artifact(corrupt),
            lambda: _core.run_sim(shared, w["batch"], threads=10**6),
            lambda: _core.run_sim(shared, "not a batch"),
        ]

    expected = [[outcome(call) for call in calls(w)] for w in workers]
    kinds = {kind for per_worker in expected for kind, _ in per_worker}
    assert kinds == {"ok", "ValueError", "InternalError", "TypeError"}
    assert all(per_worker[4][0] == "ok" for per_worker in expected)  # every graph compiles

    rounds = 5
    got = [[] for _ in workers]
    barrier = threading.Barrier(len(workers))

    def work(i):
        barrier.wait()
        for _ in range(rounds):
            got[i].append([outcome(call) for call in calls(workers[i])])

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=work, args=(i,)) for i in range(len(workers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=600)
    finally:
        sys.setswitchinterval(interval)
    assert not any(t.is_alive() for t in threads)
    for i, per_worker in enumerate(got):
        assert per_worker == [expected[i]] * rounds, f"thread {i}"


def test_same_inputs_give_the_same_bits_every_time(write_artifact):
    rng = np.random.default_rng(9)
    path = write_artifact(seal(random_layers(rng)))
    batch = random_batch(rng)
    reference = fingerprint(_core.run_sim(path, batch, threads=1, seed=3))
    assert reference[1] > 0  # the model spikes, so the comparison means something
    for threads in THREAD_COUNTS:
        for _ in range(100):
            assert fingerprint(_core.run_sim(path, batch, threads=threads, seed=3)) == reference, \
                f"{threads} threads"


def test_compiling_repeats_exactly():
    ir = random_graph_ir(np.random.default_rng(2))
    first = compiled(ir)
    assert first[1] is not None  # retimed: the advisory and the delays are recomputed each time
    for _ in range(100):
        assert compiled(ir) == first


PINNED_WORKERS = r"""
import json, os, sys
import numpy as np, kovarine
os.sched_setaffinity(0, set(json.loads(sys.argv[1])))
ir = {"dt_ms": 1.0, "layers": [
    {"type": "dense", "in_features": 64, "out_features": 64,
     "weights_b64": sys.argv[2], "bias_b64": None},
    {"type": "lif", "tau_mem": 10.0, "tau_syn": None, "threshold": 1.0, "reset": "subtract"}]}
path = sys.argv[3]
open(path, "w").write(kovarine.compile_to_kvr(json.dumps(ir), "sim")[0])
x = (np.random.default_rng(1).random((64, 400, 64)) < 0.2).astype(np.float32)
model = kovarine.load(path)  # its pool lives as long as the model
model.simulate(x, threads=int(sys.argv[4]))
cpus = []
for tid in sorted(os.listdir("/proc/self/task"), key=int):
    if open(f"/proc/self/task/{tid}/comm").read().strip() != "kovarine-pool":
        continue  # the interpreter's, numpy's, a sanitizer's
    for line in open(f"/proc/self/task/{tid}/status"):
        if line.startswith("Cpus_allowed_list:"):
            cpus.append(line.split()[1])
print(json.dumps(cpus))
"""


@pytest.mark.parametrize("threads, allowed", [(2, 2), (2, 3)])
def test_workers_keep_to_a_cpu_each_only_when_there_are_as_many_cpus(tmp_path, threads,
                                                                     allowed):
    """On exactly as many CPUs as workers each worker has one of them; with more, every worker
    may run on any."""
    cpus = sorted(os.sched_getaffinity(0))[:allowed]
    if len(cpus) < allowed:
        pytest.skip(f"needs {allowed} CPUs")
    weights = blob(*np.random.default_rng(0).normal(0, 0.3, 64 * 64))
    done = subprocess.run([sys.executable, "-c", PINNED_WORKERS, json.dumps(cpus), weights,
                           str(tmp_path / "m.kvr"), str(threads)],
                          capture_output=True, text=True, check=True)
    workers = json.loads(done.stdout)
    assert len(workers) == threads
    if allowed == threads:
        assert sorted(workers) == sorted(str(c) for c in cpus)
    else:
        assert all(w not in {str(c) for c in cpus} for w in workers)
