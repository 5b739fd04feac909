"""kovarine.load and Model.simulate: the same bits, counts and transcript as run_sim for every
input form, thread count and recorded layer; arrays out; the interpreter lock released, signals
and progress served while the simulator runs; the input copied before the run."""

import os
import re
import signal
import threading

import numpy as np
import pytest

import kovarine
from conftest import seal
from kovarine import _core
from test_run_sim import FLATTEN, SEEDS, conv2d, dense, lif, random_case, raster_bits

WALL = re.compile(r"^ sim wall time: .*$", re.MULTILINE)


@pytest.fixture
def load(write_artifact):
    """load(layers) -> (Model, artifact path)."""

    def load_layers(layers):
        path = write_artifact(seal(layers))
        return kovarine.load(path), path

    return load_layers


def uniform(batch):
    """Whether every sample has as many steps, and every row as many values, as the first."""
    steps = {len(sample) for sample in batch}
    widths = {len(row) for sample in batch for row in sample}
    return len(steps) == 1 and len(widths) <= 1


def assert_same_as_run_sim(result, expected):
    spikes, stats, transcript = expected
    assert raster_bits(result.spikes.astype(np.float32).tolist()) == raster_bits(spikes)
    assert result.stats["total_spikes"] == stats["total_spikes"]
    assert result.stats["synaptic_ops"] == stats["synaptic_ops"]
    assert WALL.sub("", result.transcript) == WALL.sub("", transcript)


@pytest.mark.parametrize("seed", SEEDS)
def test_the_same_bits_as_run_sim(load, seed):
    layers, batch = random_case(seed)
    model, path = load(layers)
    for threads in (1, 2, 0):
        # Arrays hold uniform batches only: a ragged one goes sample by sample.
        pieces = [batch] if uniform(batch) else [[sample] for sample in batch]
        for piece in pieces:
            expected = _core.run_sim(path, piece, threads, seed)
            array = np.asarray(piece, dtype=np.float64)  # not 3-D when a sample has no steps
            for form in (piece, array) if array.ndim == 3 else (piece,):
                assert_same_as_run_sim(model.simulate(form, threads=threads, seed=seed), expected)


@pytest.mark.parametrize("seed", SEEDS[::5])
def test_a_recorded_layer_is_what_the_model_cut_after_it_outputs(load, seed):
    layers, batch = random_case(seed)
    if not uniform(batch):
        batch = batch[:1]
    model, _ = load(layers)
    result = model.simulate(batch, record=range(len(layers)))
    for position in range(len(layers)):
        prefix, prefix_path = load(layers[: position + 1])
        expected = _core.run_sim(prefix_path, batch, 1, 0)[0]
        assert raster_bits(result.record[position].astype(np.float32).tolist()) == \
            raster_bits(expected)


def test_membrane_potentials_after_each_reset(load):
    model, _ = load([lif(1.0, 0.5), lif(1.0, 0.5, reset="zero")])
    result = model.simulate([[[0.75], [0.75], [0.75], [3.0]]], record=[(0, "v_mem"), 0,
                                                                        (-1, "v_mem")])
    # 0.75; 0.5 * 0.75 + 0.75 = 1.125 fires, minus 1; 0.0625 + 0.75; 0.40625 + 3 fires.
    assert result.record[0, "v_mem"].ravel().tolist() == [0.75, 0.125, 0.8125, 2.40625]
    assert result.record[0].ravel().tolist() == [0, 1, 0, 1]
    assert result.record[-1, "v_mem"].ravel().tolist() == [0.0, 0.0, 0.0, 0.0]  # 1.0 fires
    assert result.record[0, "v_mem"].dtype == np.float32 and result.record[0].dtype == np.uint8


def input_forms(spikes):
    """The same [batch, steps, features] spikes in every form the model takes."""
    torch = pytest.importorskip("torch")
    as_float = spikes.astype(np.float32)
    return {
        "float32": as_float,
        "float64": spikes.astype(np.float64),
        "bool": spikes.astype(bool),
        "uint8": spikes.astype(np.uint8),
        "int16": spikes.astype(np.int16),
        "big-endian float32": spikes.astype(">f4"),
        "fortran order": np.asfortranarray(as_float),
        "strided": np.repeat(as_float, 2, axis=2)[:, :, ::2],
        "list": as_float.tolist(),
        "tuple": tuple(map(tuple, as_float.tolist())),
        "memoryview": memoryview(as_float),
        "torch float": torch.from_numpy(as_float),
        "torch bool with grad-free view": torch.from_numpy(spikes.astype(bool)),
        "torch requiring grad": torch.from_numpy(as_float).requires_grad_(),
    }


def test_every_input_form_reads_the_same(load):
    model, path = load([dense(3, 4, [0.3, 0.9, -0.2] * 4), lif(0.5, 0.9)])
    spikes = (np.random.default_rng(2).random((4, 9, 3)) < 0.5).astype(np.float32)
    expected = _core.run_sim(path, spikes, 2, 0)
    for name, form in input_forms(spikes).items():
        assert_same_as_run_sim(model.simulate(form, threads=2), expected), name
    for name, form in input_forms(spikes.transpose(1, 0, 2).copy()).items():
        if not isinstance(form, (list, tuple, memoryview)):
            assert_same_as_run_sim(model.simulate(form, threads=2, time_major=True), expected)
    time_major_list = spikes.transpose(1, 0, 2).tolist()
    assert_same_as_run_sim(model.simulate(time_major_list, time_major=True), expected)


def test_time_major_lists_of_empty_rows(load):
    # Found by fuzzing the input conversion: a transposed list of rows without values.
    model, path = load([dense(0, 2, []), lif(0.5, 0.9)])
    result = model.simulate([[[]]] * 4, time_major=True)
    assert result.spikes.shape == (1, 4, 2)
    assert_same_as_run_sim(result, _core.run_sim(path, [[[]] * 4], 1, 0))


def test_outputs_are_compact_arrays(load):
    spiking, _ = load([dense(2, 3, [1.0] * 6), lif(0.5, 0.9), FLATTEN])
    summing, _ = load([dense(2, 3, [1.0] * 6)])
    passing, _ = load([])
    spikes = np.ones((2, 5, 2), dtype=np.float32)
    assert spiking.simulate(spikes).spikes.dtype == np.uint8
    assert spiking.simulate(spikes).spikes.shape == (2, 5, 3)
    assert summing.simulate(spikes).spikes.dtype == np.float32
    np.testing.assert_array_equal(passing.simulate(spikes).spikes, spikes)
    empty = spiking.simulate(np.zeros((0, 5, 2)))
    assert empty.spikes.shape == (0, 5, 3) and empty.stats["synaptic_ops"] == 0


def test_layers_are_there_to_inspect(load):
    with pytest.warns(kovarine.NotSimulatedWarning, match=r"layer 2 \(conv2d\) is stored"):
        model, _ = load([dense(2, 3, [1, 2, 3, 4, 5, 6], bias=[0.5, 0, -1]), lif(0.75, 0.5, 0.25),
                         conv2d(3, 2), FLATTEN])
    assert [layer.kind for layer in model.layers] == ["dense", "lif", "conv2d", "flatten"]
    first = model.layers[0]
    assert (first.in_features, first.out_features) == (2, 3)
    assert first.weights.tolist() == [[1, 2], [3, 4], [5, 6]]
    assert first.bias.tolist() == [0.5, 0, -1]
    assert (model.layers[1].threshold, model.layers[1].alpha, model.layers[1].alpha_syn,
            model.layers[1].reset) == (0.75, 0.5, 0.25, "subtract")
    assert model.layers[2].weights.shape == (2, 3, 1, 1)
    assert (model.layers[3].start_dim, model.layers[3].end_dim) == (1, -1)


@pytest.mark.parametrize("spikes, options, error, message", [
    (np.zeros((2, 3)), {}, ValueError, "must have 3 dimensions"),
    (np.zeros((1, 2, 3), dtype=np.complex64), {}, TypeError,
     "use real numbers"),
    (np.zeros((1, 2, 5), dtype=np.float32), {}, ValueError, "E0010: input dimension mismatch"),
    ([[[1.0, 0.0, 1.0]], [[1.0, 0.0]]], {}, ValueError, "E0010"),
    ([[[1.0, 0.0, 1.0]], [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]], {}, ValueError,
     "the same number of steps"),
    ([[[1.0, 0.0, 1.0]], [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]], {"time_major": True}, ValueError,
     "time-major spikes must have"),
    ("spikes", {}, TypeError, "nested sequence"),
    (np.zeros((1, 1, 3)), {"record": [2]}, IndexError, "out of range: the model has 2 layers"),
    (np.zeros((1, 1, 3)), {"record": [(0, "v_mem")]}, ValueError, "not a LIF layer"),
    (np.zeros((1, 1, 3)), {"record": [(1, "spikes")]}, ValueError, "record takes"),
    (np.zeros((1, 1, 3)), {"record": [()]}, ValueError, "record takes"),
    (np.zeros((1, 1, 3)), {"record": [(1,)]}, ValueError, "record takes"),
    (np.zeros((1, 1, 3)), {"record": [True]}, TypeError, "a layer position is an int, not bool"),
    (np.zeros((1, 1, 3)), {"record": [np.True_]}, TypeError, "not bool"),
    (np.zeros((1, 1, 3)), {"record": [1.0]}, TypeError, "not float"),
    (np.zeros((1, 1, 3)), {"time_major": "no"}, TypeError, "time_major is True or False"),
    (np.zeros((1, 1, 3)), {"time_major": 0}, TypeError, "time_major is True or False"),
    (np.zeros((1, 1, 3)), {"threads": -1}, OverflowError, "negative"),
])
def test_faults(load, spikes, options, error, message):
    model, _ = load([dense(3, 2, [1.0] * 6), lif(0.5, 0.9)])
    with pytest.raises(error, match=message):
        model.simulate(spikes, **options)


def test_numpy_integers_name_layers_as_ints_do(load):
    model, _ = load([dense(3, 2, [1.0] * 6), lif(0.5, 0.9)])
    spikes = np.ones((2, 4, 3), dtype=np.float32)
    plain = model.simulate(spikes, record=[1, (-1, "v_mem")], time_major=np.False_)
    numpy = model.simulate(spikes, record=[np.int64(1), (np.int8(-1), "v_mem")])
    assert list(numpy.record) == list(plain.record) == [1, (-1, "v_mem")]
    for key in plain.record:
        np.testing.assert_array_equal(numpy.record[key], plain.record[key])


def test_a_missing_artifact_fails_as_check_artifact_does(tmp_path):
    with pytest.raises(ValueError) as caught:
        kovarine.load(tmp_path / "missing.kvr")
    with pytest.raises(ValueError) as checked:
        _core.check_artifact(str(tmp_path / "missing.kvr"))
    assert str(caught.value) == str(checked.value)


def test_never_more_workers_than_samples(load):
    # run_sim refuses a pool this large; three samples need three workers at most.
    model, path = load([dense(3, 2, [1.0] * 6), lif(0.5, 0.9)])
    spikes = np.ones((3, 4, 3), dtype=np.float32)
    assert_same_as_run_sim(model.simulate(spikes, threads=20_000), _core.run_sim(path, spikes))


@pytest.fixture
def slow_model(write_artifact):
    """A model and a batch that keep the simulator busy for a while (256 samples, 2000 steps):
    large enough for the pool, where a small batch is evaluated by the calling thread."""
    rng = np.random.default_rng(5)
    path = write_artifact(seal([dense(64, 256, rng.normal(0, 0.2, 64 * 256).tolist()),
                                lif(1.0, 0.95), dense(256, 10, rng.normal(0, 0.2, 2560).tolist()),
                                lif(1.0, 0.95)]))
    batch = (rng.random((256, 2000, 64)) < 0.2).astype(np.float32)
    return kovarine.load(path), batch


def test_other_threads_run_while_it_simulates(slow_model):
    model, batch = slow_model
    beats = []
    stop = threading.Event()

    def heartbeat():
        while not stop.wait(0.001):
            beats.append(1)

    beating = threading.Thread(target=heartbeat)
    beating.start()
    try:
        model.simulate(batch[:128], threads=2)
    finally:
        stop.set()
        beating.join()
    assert len(beats) > 10


class Interrupted(Exception):
    pass


def test_a_raising_signal_handler_ends_the_run_and_the_model_stays_usable(slow_model):
    model, batch = slow_model
    seen = []

    def handler(signum, frame):
        raise Interrupted

    # The signal comes from another thread once the run is under way (its first progress
    # report), and is handled in the main thread while the simulator works without the lock.
    under_way = threading.Event()

    def send():
        if under_way.wait(10):
            os.kill(os.getpid(), signal.SIGUSR1)

    def progress(done, total):
        seen.append(done)
        under_way.set()

    previous = signal.signal(signal.SIGUSR1, handler)
    sender = threading.Thread(target=send)
    try:
        sender.start()
        with pytest.raises(Interrupted):
            model.simulate(batch, threads=2, progress=progress)
    finally:
        under_way.set()
        sender.join()
        signal.signal(signal.SIGUSR1, previous)
    assert not seen or seen[-1] < len(batch)  # it stopped before the end
    small = batch[:2, :50]
    assert np.array_equal(model.simulate(small).spikes, model.simulate(small, threads=1).spikes)


def test_progress_is_reported_and_its_exception_ends_the_run(slow_model):
    model, batch = slow_model
    seen = []
    model.simulate(batch[:8, :200], threads=2, progress=lambda done, total: seen.append((done,
                                                                                        total)))
    assert seen[-1] == (8, 8) and [done for done, _ in seen] == sorted({d for d, _ in seen})

    def fail(done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        model.simulate(batch[:64], threads=2, progress=fail)
    assert model.simulate(batch[:1, :10]).spikes.shape == (1, 10, 10)


def test_the_input_stays_what_it_was_for_the_whole_run(slow_model):
    model, batch = slow_model
    # Converted input is copied before the run: changing the caller's array does not reach it.
    spikes = batch[:4, :300].astype(np.float64)
    expected = model.simulate(spikes, threads=1).spikes

    def overwrite(done, total):
        spikes[...] = 1.0

    assert np.array_equal(model.simulate(spikes, threads=1, progress=overwrite).spikes, expected)
    # A float32 array is read in place, its buffer held: it cannot be resized (and freed) while
    # the run goes on.
    in_place = batch[:4, :300].copy()

    def resize(done, total):
        in_place.resize((1, 1, 1))

    with pytest.raises(ValueError, match="cannot resize"):
        model.simulate(in_place, threads=1, progress=resize)
    assert in_place.shape == (4, 300, 64)


def test_threads_share_one_model(slow_model):
    model, batch = slow_model
    pieces = [batch[i:i + 3, :150] for i in range(0, 24, 3)]
    expected = [model.simulate(piece, threads=1).spikes for piece in pieces]
    simulated = _core.run_sim(str(model.path), pieces[0], 2, 0)
    assert_same_as_run_sim(model.simulate(pieces[0], threads=2), simulated)
    results = [None] * len(pieces)

    def work(i):
        results[i] = model.simulate(pieces[i], threads=1 + i % 2).spikes

    workers = [threading.Thread(target=work, args=(i,)) for i in range(len(pieces))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert all(np.array_equal(a, b) for a, b in zip(results, expected))


def test_an_artifacts_integer_number_is_read_as_binary64_first(load):
    # 2^60 + 2^36 + 1 rounds to binary64 2^60 + 2^36, the binary32 midpoint, then to even.
    model, _ = load([lif(1152921573326323713, 0.5)])
    assert model.layers[0].threshold == 2.0**60
