"""The demo end to end, through the command line: a trained digit classifier run as a spiking
network, close to the non-spiking network's accuracy, with its transcript, its raster PNG and
files that `kovarine run` reproduces."""

import re

import pytest

from kovarine import cli

for module in ("numpy", "sklearn", "matplotlib"):
    pytest.importorskip(module)


def test_demo_runs_the_spiking_classifier(tmp_path, capsys):
    assert cli.main(["demo", "--out", str(tmp_path), "--threads", "2"]) == 0
    out = capsys.readouterr().out

    ann = float(re.search(r"non-spiking network \(ANN\): +([\d.]+)%", out)[1])
    snn = float(re.search(r"spiking network \(SNN, +100 steps\): +([\d.]+)%", out)[1])
    assert ann > 90.0
    assert snn > ann - 5.0
    assert "advisory: RETIMING ADVISORY: authored dt=0.5000 ms → target dt=1.0000 ms." in out
    assert " model:  Dense(64→64) → LIF(τ=50ms) → Dense(64→10) → LIF(τ=50ms)\n" in out
    assert " input:  100 timesteps × 64 features\n" in out
    assert (tmp_path / "raster.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")

    transcript = re.search(r"^═+\n.*?^═+\n.*?^═+\n", out, re.MULTILINE | re.DOTALL)[0]
    assert cli.main(["run", str(tmp_path / "digits.kvr"), str(tmp_path / "test-spikes.npy"),
                     "--seed", "2026", "--chunk", "100"]) == 0
    rerun = capsys.readouterr().out
    wall = re.compile(r"^ sim wall time: .*$", re.MULTILINE)
    assert wall.sub("", rerun).startswith(wall.sub("", transcript))
