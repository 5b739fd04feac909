"""Compiles a small spiking network from its Graph IR, checks the artifact and simulates a batch
of seeded random spike trains on it, printing the retiming advisory and the transcript.

The network (16 inputs -> dense 32 -> LIF -> dense 4 -> LIF) is authored at a 0.5 ms step, so
the compiler re-derives its decay factors for the simulator's 1.0 ms step and says so.
"""

import base64
import json
import random
import struct
import tempfile
from pathlib import Path

import kovarine

SEED = 2026
INPUTS, HIDDEN, CLASSES = 16, 32, 4
BATCH, STEPS, RATE = 64, 100, 0.2


def blob(values):
    return base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode()


def graph_ir(rng):
    def dense(n_in, n_out, scale):
        weights = [rng.gauss(0.0, scale) for _ in range(n_in * n_out)]
        return {"type": "dense", "in_features": n_in, "out_features": n_out,
                "weights_b64": blob(weights), "bias_b64": None}

    return json.dumps({
        "dt_ms": 0.5,
        "layers": [
            dense(INPUTS, HIDDEN, 0.6),
            {"type": "lif", "tau_mem": 20.0, "tau_syn": 5.0, "threshold": 1.0, "reset": "subtract"},
            dense(HIDDEN, CLASSES, 0.5),
            {"type": "lif", "tau_mem": 10.0, "threshold": 1.0, "reset": "zero"},
        ],
    })


def main():
    rng = random.Random(SEED)
    artifact, advisory = kovarine.compile_to_kvr(graph_ir(rng), "sim")
    print(f"advisory: {advisory}\n")
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "demo.kvr")
        Path(path).write_text(artifact, encoding="utf-8")
        kovarine.check_artifact(path)
        print(f"compiled {len(artifact)} bytes; format m2-draft, CRC-32 verified, layers resolved\n")
        batch = [[[1.0 if rng.random() < RATE else 0.0 for _ in range(INPUTS)]
                  for _ in range(STEPS)] for _ in range(BATCH)]
        _, stats, transcript = kovarine.run_sim(path, batch, threads=0, seed=SEED)
    print(transcript, end="")
    print(f"\n{BATCH} samples x {STEPS} steps: {stats['total_spikes']:.0f} spikes, "
          f"{stats['synaptic_ops']:.0f} synaptic operations")


if __name__ == "__main__":
    main()
