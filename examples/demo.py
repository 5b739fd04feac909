"""Checks the example artifact: reads it, verifies its format version and CRC-32, and resolves
every layer. The simulator and the compiler will make this demo run a network end to end."""

from pathlib import Path

import kovarine

ARTIFACT = Path(__file__).with_name("example.kvr")

kovarine.check_artifact(str(ARTIFACT))
print(f"kovarine {kovarine.__version__}: {ARTIFACT.name} is a valid artifact "
      "(format m2-draft, CRC-32 verified, every layer resolved)")
