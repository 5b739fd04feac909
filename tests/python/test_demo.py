"""The demo end to end, through the command line: a digit classifier trained as a spiking network
in torch, which the simulator reproduces spike for spike, with its transcript, its raster PNG of
the simulator's own spikes and files that `kovarine run` reproduces."""

import json
import re

import pytest

from kovarine import cli

for module in ("numpy", "torch", "sklearn", "matplotlib"):
    pytest.importorskip(module)

import numpy as np  # noqa: E402

from kovarine import demo  # noqa: E402


def counts(pattern, out):
    return tuple(int(value) for value in re.search(pattern, out).groups())


def test_demo_trains_a_spiking_classifier_the_simulator_reproduces(tmp_path, capsys, monkeypatch):
    rasters = []
    save_raster = demo.save_raster

    def keep_layers(path, image, layers, *labels):
        rasters.append(layers)
        save_raster(path, image, layers, *labels)

    monkeypatch.setattr(demo, "save_raster", keep_layers)
    assert cli.main(["demo", "--output", str(tmp_path), "--threads", "2"]) == 0
    out = capsys.readouterr().out

    torch_accuracy = float(re.search(r"torch model \(kovarine\.nn\.LIF\): +([\d.]+)%", out)[1])
    sim_accuracy = float(re.search(r"simulator \(Model\.simulate\): +([\d.]+)%", out)[1])
    assert torch_accuracy > 90.0
    assert sim_accuracy > 90.0
    same, digits = counts(r"same prediction: +(\d+) of (\d+) digits", out)
    assert digits == 450
    assert same >= 0.99 * digits
    # nn.LIF is the simulator's update bit for bit; only a dense sum's last bit may differ.
    same, entries = counts(r"same output spikes: +(\d+) of (\d+) entries", out)
    assert entries == 450 * 100 * 10
    assert same >= 0.999 * entries

    assert "advisory: none" in out
    assert json.loads((tmp_path / "digits.ir.json").read_text())["dt_ms"] == 1.0
    assert " model:  Dense(64→64) → LIF(τ=10ms) → Dense(64→10) → LIF(τ=10ms)\n" in out
    assert " input:  100 timesteps × 64 features\n" in out
    assert (tmp_path / "raster.png").read_bytes().startswith(b"\x89PNG\r\n\x1a\n")

    transcript = re.search(r"^═+\n.*?^═+\n.*?^═+\n", out, re.MULTILINE | re.DOTALL)[0]
    assert cli.main(["run", str(tmp_path / "digits.kvr"), str(tmp_path / "test-spikes.npy"),
                     "--seed", "2026", "--chunk-size", "100", "--record", "1",
                     "--output", str(tmp_path / "rerun.npy")]) == 0
    rerun = capsys.readouterr().out
    wall = re.compile(r"^ sim wall time: .*$", re.MULTILINE)
    assert wall.sub("", rerun).startswith(wall.sub("", transcript))

    # The raster shows test digit 0 as the simulator ran it: input, hidden LIF and output spikes.
    [layers] = rasters
    saved = [np.load(tmp_path / name)[0]
             for name in ("test-spikes.npy", "rerun.layer1.npy", "rerun.npy")]
    assert [layer.shape for layer in layers] == [(100, 64), (100, 64), (100, 10)]
    assert 0 < np.sum(layers[1]) < np.size(layers[1])
    for shown, expected in zip(layers, saved):
        np.testing.assert_array_equal(shown, expected)


def test_the_same_seed_trains_the_same_network(tmp_path, monkeypatch):
    monkeypatch.setattr(demo, "EPOCHS", 1)
    runs = [tmp_path / "first", tmp_path / "second"]
    for folder in runs:
        assert cli.main(["demo", "--output", str(folder), "--steps", "5", "--seed", "7"]) == 0
    for name in ("digits.ir.json", "test-spikes.npy"):
        assert (runs[0] / name).read_bytes() == (runs[1] / name).read_bytes()
