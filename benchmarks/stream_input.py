"""Sessions and event input against Model.simulate on dense arrays, as ratios taken in one run
(2 workers, best of several repeats, outputs checked bit for bit):

- W1 stepped one step at a time for 100 steps (each step's input its own [batch, features]
  array), against one simulate call over the 100 steps;
- W1 at 2 % input activity from events, against the dense float32 array of the same spikes;
- a 10,000 x 100 x 100 batch in bool and uint8, against the same batch in float32.

    ./dev run python3 benchmarks/stream_input.py
"""

import json
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kovarine  # noqa: E402
from workloads import SEED, W1_BATCH, W1_STEPS, make_inputs, make_network, w1_network  # noqa: E402

THREADS = 2


def best(call, repeats=7):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    return min(times), out


def load(network, folder):
    path = Path(folder) / f"m{len(list(Path(folder).iterdir()))}.kvr"
    path.write_text(kovarine.compile_to_kvr(network.graph_ir(), "sim")[0], encoding="utf-8")
    return kovarine.load(path)


def main():
    with tempfile.TemporaryDirectory() as folder:
        w1 = load(w1_network(), folder)
        x = make_inputs(W1_BATCH, W1_STEPS, 784, 0.1, SEED)
        whole, want = best(lambda: w1.simulate(x, threads=THREADS).spikes)

        # Each step's input its own array, as a sensor hands it to a control loop.
        per_step = [np.ascontiguousarray(x[:, t]) for t in range(W1_STEPS)]

        def stepped():
            session = w1.session(W1_BATCH, threads=THREADS)
            return np.stack([session.step(x_t) for x_t in per_step], axis=1)

        steps, got = best(stepped)
        assert np.array_equal(got, want)
        print(f"W1 session, 100 single steps / one simulate call: {steps / whole:.2f} "
              f"({steps * 1e3:.1f} ms / {whole * 1e3:.1f} ms)")

        sparse = make_inputs(W1_BATCH, W1_STEPS, 784, 0.02, SEED)
        sample, step, index = np.nonzero(sparse)
        events = kovarine.Events(sample, step, index, batch=W1_BATCH, steps=W1_STEPS, shape=784)
        dense_time, want = best(lambda: w1.simulate(sparse, threads=THREADS).spikes)
        event_time, got = best(lambda: w1.simulate(events, threads=THREADS).spikes)
        assert np.array_equal(got, want)
        print(f"W1 at 2 %, dense float32 / events: {dense_time / event_time:.2f} "
              f"({dense_time * 1e3:.1f} ms / {event_time * 1e3:.1f} ms)")

        wide = load(make_network((100, 128, 10), (0.05, 0.1), SEED + 5), folder)
        batch = np.random.default_rng(1).random((10_000, 100, 100)) < 0.1
        as_float, want = best(lambda: wide.simulate(batch.astype(np.float32),
                                                     threads=THREADS).spikes, 3)
        converted = batch.astype(np.float32)
        in_float, _ = best(lambda: wide.simulate(converted, threads=THREADS).spikes, 3)
        for dtype in (np.bool_, np.uint8):
            given = batch.astype(dtype)
            taken, got = best(lambda: wide.simulate(given, threads=THREADS).spikes, 3)
            assert np.array_equal(got, want)
            print(f"10,000 x 100 x 100 {np.dtype(dtype).name} / float32: {taken / in_float:.2f} "
                  f"({taken:.3f} s / {in_float:.3f} s)")
        print(json.dumps({"float32 with the conversion": round(as_float, 3)}))


if __name__ == "__main__":
    main()
