"""Checks the example artifact and simulates a batch of seeded random spike trains on it.

The example network is a dense layer (2 inputs, 1 output, weights 1 and 2) followed by a LIF
neuron (tau 20 ms, threshold 1, subtract reset). Once the compiler has landed this demo will
compile its own network instead.
"""

import random
from pathlib import Path

import kovarine

ARTIFACT = str(Path(__file__).with_name("example.kvr"))
SEED = 2026
BATCH, STEPS, FEATURES, RATE = 32, 50, 2, 0.2

kovarine.check_artifact(ARTIFACT)
print(f"{Path(ARTIFACT).name}: format m2-draft, CRC-32 verified, every layer resolved\n")

rng = random.Random(SEED)
batch = [[[1.0 if rng.random() < RATE else 0.0 for _ in range(FEATURES)] for _ in range(STEPS)]
         for _ in range(BATCH)]
spikes, stats, transcript = kovarine.run_sim(ARTIFACT, batch, threads=0, seed=SEED)

print(transcript, end="")
print(f"\n{BATCH} samples × {STEPS} steps: {stats['total_spikes']:.0f} output spikes, "
      f"{stats['synaptic_ops']:.0f} synaptic operations")
