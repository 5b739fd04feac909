"""The project's main job, run by `./dev demo`: a digit classifier trained as a spiking network in
torch (kovarine.nn.LIF) on scikit-learn's bundled 8x8 digits, compiled, checked and simulated
with kovarine, with the accuracy of both, how far they agree, the transcript and a spike-raster
PNG.

The steps live in kovarine/demo.py (also `python3 -m kovarine demo`); this script only puts the
output into the checkout's build/demo folder unless --output says otherwise.

    python3 examples/demo.py [-o DIR] [--steps N] [--seed S] [--threads N]
"""

import sys
from pathlib import Path

from kovarine import demo

if __name__ == "__main__":
    out = Path(__file__).resolve().parents[1] / "build" / "demo"
    sys.exit(demo.main(sys.argv[1:], prog="examples/demo.py", default_out=out))
