"""Sharding a batch over a local Dask cluster of worker processes, each keeping its model loaded,
gives what one run_sim call on the whole batch gives: the same spikes in batch order, the same
totals (as exact ints), the same transcript apart from the wall time, and the same fault; a
rewritten artifact is loaded again."""

import json
import re

import pytest

from conftest import spiking_graph_ir
from kovarine import _core

np = pytest.importorskip("numpy")
distributed = pytest.importorskip("distributed")
from kovarine.distributed import run_sharded  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            yield client


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    path = tmp_path_factory.mktemp("model") / "model.kvr"
    path.write_text(_core.compile_to_kvr(spiking_graph_ir(), "sim")[0], encoding="utf-8")
    return str(path)


def without_wall_time(transcript):
    return re.sub(r"^ sim wall time: .*$", "", transcript, flags=re.MULTILINE)


def spikes_batch(samples):
    return (np.random.default_rng(samples).random((samples, 30, 3)) < 0.4).astype(np.float32)


@pytest.mark.parametrize("chunk_size", [1, 4, 64])
@pytest.mark.parametrize("form", ["float32", "int8", "lists"])
def test_sharded_run_equals_one_run_sim_call(client, model, chunk_size, form):
    batch = spikes_batch(11)
    sharded_input = batch.tolist() if form == "lists" else batch.astype(form)
    spikes, stats, transcript = run_sharded(model, sharded_input, client, chunk_size,
                                            threads=1, seed=5)
    one_spikes, one_stats, one_transcript = _core.run_sim(model, batch, seed=5)
    assert spikes == one_spikes
    assert one_stats["synaptic_ops"] > 0 and 0 < np.sum(one_spikes) < np.size(one_spikes)
    for key in ("total_spikes", "synaptic_ops"):
        assert type(stats[key]) is int and stats[key] == one_stats[key]
    assert stats["wall_secs"] > 0.0
    assert without_wall_time(transcript) == without_wall_time(one_transcript)
    assert f" sim wall time:       {stats['wall_secs']:.3f}s\n" in transcript


def test_a_rewritten_artifact_is_loaded_again(client, tmp_path):
    path = tmp_path / "model.kvr"
    batch = spikes_batch(6)
    runs = []
    for threshold in (0.8, 100.0):  # the output layer's: spikes, then none
        ir = json.loads(spiking_graph_ir())
        ir["layers"][-1]["threshold"] = threshold
        path.write_text(_core.compile_to_kvr(json.dumps(ir), "sim")[0], encoding="utf-8")
        runs.append(run_sharded(str(path), batch, client, 2, threads=1)[0])
        assert runs[-1] == _core.run_sim(str(path), batch)[0]
    assert np.sum(runs[0]) > 0 and np.sum(runs[1]) == 0


def test_empty_batch(client, model):
    spikes, stats, transcript = run_sharded(model, [], client, 4)
    assert (spikes, stats["total_spikes"], stats["synaptic_ops"]) == ([], 0, 0)
    assert without_wall_time(transcript) == without_wall_time(_core.run_sim(model, [])[2])


@pytest.mark.parametrize("fault", ["input-width", "missing-artifact"])
def test_faults_are_those_of_one_run_sim_call(client, model, tmp_path, fault):
    batch = spikes_batch(10).tolist()
    batch[6][2] = [1.0, 0.0]          # shard 1 (size 4) holds the first row of a wrong width,
    batch[9][0] = [1.0] * 5           # shard 2 another one
    path = model if fault == "input-width" else str(tmp_path / "none.kvr")
    with pytest.raises(ValueError) as raised:
        _core.run_sim(path, batch)
    with pytest.raises(ValueError) as sharded:
        run_sharded(path, batch, client, 4)
    assert str(sharded.value) == str(raised.value)


def test_the_old_keywords_run_as_the_new_ones_with_a_warning(client, model):
    batch = spikes_batch(5)
    with pytest.warns(DeprecationWarning) as caught:
        old = run_sharded(artifact_path=model, batch=batch, client=client, shard_size=2, seed=3)
    new = run_sharded(model, batch, client, chunk_size=2, seed=3)
    assert old[0] == new[0] and old[1]["synaptic_ops"] == new[1]["synaptic_ops"]
    assert [str(w.message) for w in caught] == [
        f"run_sharded(): {o}= is deprecated, use {n}=" for o, n in
        (("artifact_path", "path"), ("batch", "inputs"), ("shard_size", "chunk_size"))]


def test_chunk_size_must_be_positive(client, model):
    with pytest.raises(ValueError, match="chunk_size must be at least 1, got 0"):
        run_sharded(model, [[[1.0, 0.0, 0.0]]], client, 0)


def test_a_ragged_batch_is_simulated_as_run_sim_takes_it(client, model):
    batch = [sample[:steps] for sample, steps in zip(spikes_batch(5).tolist(), (30, 4, 30, 0, 9))]
    spikes, stats, transcript = run_sharded(model, batch, client, 2, threads=1)
    one_spikes, one_stats, one_transcript = _core.run_sim(model, batch)
    assert spikes == one_spikes
    assert stats["synaptic_ops"] == one_stats["synaptic_ops"]
