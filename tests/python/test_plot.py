"""Result.plot and `kovarine run --plot`: one sample's input, recorded layers and output drawn from
the simulator's own arrays, the transcript's prediction in the title, and a clear message where
matplotlib is missing."""

import io
import json
import re
import sys

import pytest

import kovarine as kvr
from conftest import blob, spiking_graph_ir
from kovarine import _core, cli

np = pytest.importorskip("numpy")
pytest.importorskip("matplotlib")

from matplotlib.figure import Figure  # noqa: E402


@pytest.fixture
def artifact(tmp_path):
    """compile(IR text) -> path of its artifact."""

    def compile_(ir_json):
        path = tmp_path / f"model{len(list(tmp_path.glob('*.kvr')))}.kvr"
        path.write_text(_core.compile_to_kvr(ir_json, "sim")[0], encoding="utf-8")
        return path

    return compile_


@pytest.fixture
def batch():
    return (np.random.default_rng(3).random((4, 30, 3)) < 0.5).astype(np.float32)


def transcript_prediction(transcript):
    return int(re.search(r" prediction:  class (\d+)", transcript)[1])


def axes_labelled(fig, label):
    [axes] = [axes for axes in fig.axes if axes.get_ylabel() == label]
    return axes


def ticks(axes):
    """The (step, neuron) of every spike drawn in a raster row."""
    return sorted(map(tuple, axes.collections[0].get_offsets().astype(int).tolist()))


def spikes_at(values):
    return sorted(map(tuple, np.argwhere(values > 0).tolist()))


@pytest.mark.parametrize("sample", [0, 2, -1])
def test_the_figure_draws_the_sample_the_simulator_ran(artifact, batch, sample):
    model = kvr.load(artifact(spiking_graph_ir()))
    result = model.simulate(batch, record=[1, (1, "v_mem")])
    fig = result.plot(sample)
    assert isinstance(fig, Figure)
    assert ticks(axes_labelled(fig, "input (3)")) == spikes_at(batch[sample])
    assert ticks(axes_labelled(fig, "layer 1 (4)")) == spikes_at(result.record[1][sample])
    assert ticks(axes_labelled(fig, "output (2)")) == spikes_at(result.spikes[sample])
    potentials = axes_labelled(fig, "layer 1 v_mem (4)").images[0].get_array()
    np.testing.assert_array_equal(potentials, result.record[1, "v_mem"][sample].T)

    # The prediction is the transcript's for that sample, which a run of it alone describes.
    alone = model.simulate(batch[sample][None])
    predicted = transcript_prediction(alone.transcript)
    [summary] = [axes for axes in fig.axes if axes.get_title().startswith("predicted")]
    assert summary.get_title() == f"predicted: {predicted}"
    bars = summary.patches
    assert [bar.get_width() for bar in bars] == result.spikes[sample].sum(axis=0).tolist()
    assert [bar.get_facecolor() == bars[predicted].get_facecolor() for bar in bars].count(True) == 1
    assert f"predicted class {predicted}" in fig.get_suptitle()
    png = io.BytesIO()
    fig.savefig(png, format="png")
    assert png.getvalue().startswith(b"\x89PNG")


def test_positions_counted_from_the_end_are_drawn_as_the_layers_they_name(artifact, batch):
    result = kvr.load(artifact(spiking_graph_ir())).simulate(
        batch, record=[-3, (-3, "v_mem"), 1])
    assert set(result.record) == {-3, (-3, "v_mem"), 1}  # the keys stay as asked
    labels = [axes.get_ylabel() for axes in result.plot().axes if axes.get_ylabel()]
    assert labels == ["input (3)", "layer 1 (4)", "layer 1 v_mem (4)", "output (2)"]


def test_a_tie_goes_to_the_later_class_as_in_the_transcript(artifact, batch):
    # Two identical output neurons spike together: every step is a tie.
    tie = json.dumps({"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": 3, "out_features": 2,
         "weights_b64": blob(0.6, 0.6, 0.6, 0.6, 0.6, 0.6)},
        {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "zero"},
    ]})
    result = kvr.load(artifact(tie)).simulate(batch[:1])
    assert result.spikes.sum() > 0
    assert transcript_prediction(result.transcript) == 1
    assert "predicted class 1" in result.plot().get_suptitle()


def test_sums_are_drawn_as_an_image(artifact, batch):
    """A model whose output is a dense layer's sums: no raster, an image of the values."""
    ir = json.loads(spiking_graph_ir())
    ir["layers"] = ir["layers"][:3]
    result = kvr.load(artifact(json.dumps(ir))).simulate(batch)
    fig = result.plot(1)
    output = axes_labelled(fig, "output (2)")
    np.testing.assert_array_equal(output.images[0].get_array(), result.spikes[1].T)
    assert not output.collections
    assert any(axes.get_xlabel() == "output sum" for axes in fig.axes)


@pytest.mark.parametrize("form", ["time-major", "list", "bool"])
def test_inputs_are_the_batch_in_batch_major_order(artifact, batch, form):
    model = kvr.load(artifact(spiking_graph_ir()))
    given, options = {"time-major": (batch.transpose(1, 0, 2), {"time_major": True}),
                      "list": (batch.tolist(), {}),
                      "bool": (batch.astype(bool), {})}[form]
    result = model.simulate(given, **options)
    np.testing.assert_array_equal(result.inputs, batch)
    assert ticks(axes_labelled(result.plot(3), "input (3)")) == spikes_at(batch[3])


def test_what_cannot_be_drawn_is_refused_with_the_reason(artifact, batch, monkeypatch):
    result = kvr.load(artifact(spiking_graph_ir())).simulate(batch)
    with pytest.raises(IndexError, match="sample 4 is out of range: the batch has 4 samples"):
        result.plot(4)
    by_hand = kvr.Result(result.spikes, result.stats, result.transcript)
    with pytest.raises(ValueError, match="does not hold the spike trains"):
        by_hand.plot()
    monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    with pytest.raises(ImportError, match=r"Result.plot needs matplotlib: pip install matplotlib"):
        result.plot()


def test_run_plot_writes_the_first_sample(artifact, batch, tmp_path, capsys):
    model = artifact(spiking_graph_ir())
    np.save(tmp_path / "in.npy", batch)
    picture = tmp_path / "pictures" / "raster.png"
    picture.parent.mkdir()
    status = cli.main(["run", str(model), str(tmp_path / "in.npy"), "--chunk-size", "3",
                       "--record", "1", "--plot", str(picture)])
    assert status == 0
    from matplotlib.image import imread

    image = imread(picture)
    assert image.ndim == 3 and min(image.shape[:2]) > 100
    out = capsys.readouterr().out
    expected = kvr.load(model).simulate(batch[:1], record=[1]).plot()
    assert transcript_prediction(out) == int(expected.get_suptitle().rsplit(" ", 1)[1])


@pytest.mark.parametrize("argv, message", [
    (["--plot", "{tmp}/raster.xyz"], "--plot {tmp}/raster.xyz: name a file ending in one of"),
    (["--record", "1"], "--record needs --output or --plot"),
])
def test_run_plot_usage_errors_exit_2_before_simulating(artifact, batch, tmp_path, capsys,
                                                        argv, message):
    np.save(tmp_path / "in.npy", batch)
    with pytest.raises(SystemExit) as exit_:
        cli.main(["run", str(artifact(spiking_graph_ir())), str(tmp_path / "in.npy"),
                  *[arg.format(tmp=tmp_path) for arg in argv]])
    captured = capsys.readouterr()
    assert (exit_.value.code, captured.out) == (2, "")
    assert message.format(tmp=tmp_path) in captured.err


def test_a_recorded_feature_map_is_drawn_flat_and_as_maps(tmp_path):
    conv = {"type": "conv2d", "in_channels": 1, "out_channels": 3, "kernel_h": 2, "kernel_w": 2,
            "stride": [1, 1], "padding": [0, 0], "weights_b64": blob(*[0.5] * 12),
            "input_shape": [1, 5, 4]}
    neurons = {"type": "neuron", "size": 3 * 4 * 3, "fire": "above", "threshold": 0.75,
               "reset": "subtract"}
    path = tmp_path / "maps.kvr"
    ir_json = json.dumps({"dt_ms": 1.0, "layers": [conv, neurons]})
    path.write_text(kvr.compile_model(ir_json, "sim")[0], encoding="utf-8")
    spikes = (np.random.default_rng(5).random((2, 12, 20)) < 0.4).astype(np.float32)
    result = kvr.load(path).simulate(spikes, record=[1, (1, "v_mem")])
    assert result.record[1].shape == (2, 12, 3, 4, 3)  # [batch, steps, channels, height, width]
    figure = result.plot(1)
    labels = [axes.get_ylabel() for axes in figure.axes]
    assert "layer 1 (3×4×3)" in labels and "layer 1 v_mem (3×4×3)" in labels
    maps = [axes for axes in figure.axes if "summed over 12 steps" in axes.get_title()]
    assert len(maps) == 2
    # The spikes' map holds the counts of the sample drawn, channel by channel.
    counts = result.record[1][1].sum(axis=0)
    drawn = maps[0].get_images()[0].get_array()
    assert np.array_equal(np.asarray(drawn[0:4, 0:3]), counts[0])
