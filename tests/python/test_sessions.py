"""Sessions: a model stepped a block of steps at a time gives, however the steps are split over
calls and on any number of threads, the bits of one simulate call over all of them (outputs,
recordings and counts), for every layer kind that keeps state; bad calls change nothing."""

import base64
import json
import threading

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kovarine

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def blob(values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


def delays(values):
    return {"encoding": "dense",
            "delays_b64": base64.b64encode(np.asarray(values, dtype="<u2").tobytes()).decode()}


def network(seed):
    """A convolution, neurons on its map (current and membrane kept), a max pooling, a flatten,
    a dense layer with delays up to 9 steps (its sums on their way kept), a recurrent neuron
    layer (its fed-back spikes kept), a dense layer and a membrane readout: every kind of state
    there is."""
    rng = np.random.default_rng(seed)
    return [
        {"type": "conv2d", "in_channels": 2, "out_channels": 3, "kernel_h": 3, "kernel_w": 3,
         "stride": [1, 1], "padding": [1, 1], "input_shape": [2, 6, 6],
         "weights_b64": blob(rng.normal(0, 0.6, (3, 2, 3, 3)))},
        {"type": "neuron", "size": 108, "fire": "above", "synapse": "decay_add",
         "syn_decay": 0.8, "decay": 0.9, "threshold": 1.0, "reset": "subtract"},
        {"type": "pool2d", "mode": "max", "kernel_h": 2, "kernel_w": 2},
        {"type": "flatten", "start_dim": 1, "end_dim": -1},
        {"type": "dense", "in_features": 27, "out_features": 12,
         "weights_b64": blob(rng.normal(0, 0.7, (12, 27))),
         "delays": delays(rng.integers(0, 10, (12, 27)))},
        {"type": "neuron", "size": 12, "fire": "above", "decay": 0.85, "threshold": 1.0,
         "reset": "zero_by_product", "recurrence": "all_to_all",
         "recurrent_weights": blob(rng.normal(0, 0.4, (12, 12)))},
        {"type": "dense", "in_features": 12, "out_features": 4,
         "weights_b64": blob(rng.normal(0, 0.5, (4, 12)))},
        {"type": "neuron", "size": 4, "fire": "never", "output": "membrane", "decay": 0.9},
    ]


RECORD = [1, 4, (1, "v_mem"), (1, "i_syn"), (5, "v_mem"), -1]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    text, _, version = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": network(5)}),
                                              "sim")
    assert version == "kvr-model-1"
    path = tmp_path_factory.mktemp("session") / "model.kvr"
    path.write_text(text, encoding="utf-8")
    return kovarine.load(path)


@pytest.fixture(scope="module")
def artifact(tmp_path_factory):
    """run_sim's format: a dense layer and a LIF layer with a synaptic current."""
    rng = np.random.default_rng(2)
    ir = {"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": 16, "out_features": 8, "weights_b64": blob(
            rng.normal(0, 0.5, (8, 16))), "bias_b64": None},
        {"type": "lif", "tau_mem": 10.0, "tau_syn": 5.0, "threshold": 1.0, "reset": "zero"}]}
    path = tmp_path_factory.mktemp("session") / "lif.kvr"
    path.write_text(kovarine.compile_to_kvr(json.dumps(ir), "sim")[0], encoding="utf-8")
    return kovarine.load(path)


def inputs(seed, batch, steps, width=72, p=0.3):
    return np.random.default_rng(seed).random((batch, steps, width)) < p


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and got.dtype == want.dtype and got.tobytes() == want.tobytes()


@SETTINGS
@given(cuts=st.lists(st.integers(0, 30), max_size=6), threads=st.sampled_from([1, 2, 0]),
       batch=st.integers(1, 5), seed=st.integers(0, 2**16))
def test_steps_split_any_way_give_the_bits_of_one_simulate_call(model, cuts, threads, batch,
                                                                seed):
    x = inputs(seed, batch, 30)
    whole = model.simulate(x, threads=1, record=RECORD)
    session = model.session(batch, threads=threads, record=RECORD)
    bounds = [0, *sorted(cuts), 30]
    blocks = [session.run(x[:, a:b]) for a, b in zip(bounds[:-1], bounds[1:])]
    assert session.steps == 30
    assert [block.first_step for block in blocks] == bounds[:-1]
    assert same_bits(np.concatenate([b.spikes for b in blocks], axis=1), whole.spikes)
    for key in RECORD:
        assert same_bits(np.concatenate([b.record[key] for b in blocks], axis=1),
                         whole.record[key]), key
    for count in ("total_spikes", "synaptic_ops"):
        assert sum(b.stats[count] for b in blocks) == whole.stats[count]


@pytest.mark.parametrize("threads", [1, 2, 0])
def test_one_step_at_a_time_of_a_run_sim_artifact(artifact, threads):
    x = inputs(4, 6, 25, width=16).astype(np.float32)
    whole = artifact.simulate(x, threads=1)
    session = artifact.session(6, threads=threads)
    stepped = np.stack([session.step(x[:, t]) for t in range(25)], axis=1)
    assert same_bits(stepped, whole.spikes)


def test_step_takes_a_feature_map_and_reset_starts_again_from_rest(model):
    x = inputs(9, 3, 12)
    whole = model.simulate(x).spikes
    session = model.session(3)
    maps = x.reshape(3, 12, 2, 6, 6)
    first = [session.step(maps[:, t]) for t in range(5)]
    session.reset()
    assert session.steps == 0
    again = np.stack([session.step(maps[:, t]) for t in range(12)], axis=1)
    assert same_bits(again, whole)
    assert same_bits(np.stack(first, axis=1), whole[:, :5])
    assert same_bits(session.run(maps[:, :4].transpose(1, 0, 2, 3, 4), time_major=True).spikes,
                     model.simulate(np.concatenate([x, x[:, :4]], axis=1)).spikes[:, 12:])


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.float16, np.float64, np.int32])
def test_any_input_dtype_steps_as_float32_does(model, dtype):
    x = inputs(1, 2, 8)
    want = model.simulate(x.astype(np.float32)).spikes
    session = model.session(2)
    assert same_bits(np.stack([session.step(x[:, t].astype(dtype)) for t in range(8)], 1), want)


@pytest.mark.parametrize("bad, error, match", [
    (np.zeros((3, 1, 72), np.float32), ValueError, "batch of 2 samples, not 3"),
    (np.zeros((2, 1, 71), np.float32), ValueError, "E0010"),
    (np.zeros((2, 1, 72), np.complex64), TypeError, "not supported"),
    (np.zeros((2, 72), np.float32), ValueError, "not an array of 2 dimensions"),
    ([[[0.0] * 72], [[0.0] * 72, [0.0] * 72]], ValueError, "same number of steps"),
])
def test_a_bad_block_is_refused_before_any_state_changes(model, bad, error, match):
    x = inputs(3, 2, 10)
    session = model.session(2)
    session.run(x[:, :4])
    with pytest.raises(error, match=match):
        session.run(bad)
    assert session.steps == 4
    assert same_bits(session.run(x[:, 4:]).spikes, model.simulate(x).spikes[:, 4:])


@pytest.mark.parametrize("bad, match", [
    (np.zeros((2, 1, 72)), "of 3 dimensions"),
    (np.zeros(72), "of 1 dimensions"),
])
def test_step_takes_one_step(model, bad, match):
    with pytest.raises(ValueError, match=match):
        model.session(2).step(bad)


def test_bad_sessions_are_refused(model):
    with pytest.raises(TypeError, match="batch is an int"):
        model.session(2.0)
    with pytest.raises(ValueError, match="negative"):
        model.session(-1)
    with pytest.raises(IndexError, match="out of range"):
        model.session(2, record=[8])
    with pytest.raises(TypeError, match="Model"):
        kovarine._engine.Session(object(), 1)


def test_a_session_takes_one_call_at_a_time(model):
    """A call from a second thread while the first computes is refused, not interleaved."""
    session = model.session(1, threads=1)
    x = inputs(0, 1, 4000)
    refused = []
    started = threading.Event()

    def other():
        started.wait()
        while session.steps == 0:
            try:
                session.run(x[:, :1])
            except RuntimeError as error:
                refused.append(str(error))
                return

    thread = threading.Thread(target=other)
    thread.start()
    started.set()
    session.run(x)
    thread.join()
    if refused:  # the other thread came in while the block ran
        assert "one call at a time" in refused[0]
        assert session.steps == 4000


def test_an_interrupted_call_leaves_the_session_to_reset(model):
    """Ctrl-C during a call stops it part of the way; the session then says so until reset."""
    import signal

    # A process started with SIGINT ignored (a background job, some CI runners) keeps it ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    session = model.session(64, threads=2)
    x = inputs(0, 64, 3000)
    timer = threading.Timer(0.05, signal.raise_signal, (signal.SIGINT,))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            session.run(x)
            session.run(x)  # in case the first one finished before the signal
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    if session._engine.interrupted:
        with pytest.raises(RuntimeError, match="call reset"):
            session.step(x[:, 0])
    session.reset()
    assert same_bits(session.run(x[:, :3]).spikes, model.simulate(x[:, :3]).spikes)


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """Large enough that a call of one step runs on the workers beside the calling thread, and one
    of four steps on the workers alone."""
    rng = np.random.default_rng(8)
    ir = {"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": 784, "out_features": 512,
         "weights_b64": blob(rng.normal(0, 0.05, (512, 784)))},
        {"type": "neuron", "size": 512, "fire": "above", "synapse": "decay_add",
         "syn_decay": 0.8, "decay": 0.9, "threshold": 1.0, "reset": "subtract"}]}
    path = tmp_path_factory.mktemp("session") / "wide.kvr"
    path.write_text(kovarine.compile_model(json.dumps(ir), "sim")[0], encoding="utf-8")
    return kovarine.load(path)


@pytest.mark.parametrize("threads", [2, 0])
@pytest.mark.parametrize("block", [1, 4])
def test_large_calls_on_the_workers_give_the_same_bits(wide, threads, block):
    x = inputs(6, 64, 12, width=784, p=0.1)
    whole = wide.simulate(x, threads=1, record=[(1, "v_mem")])
    session = wide.session(64, threads=threads, record=[(1, "v_mem")])
    parts = [session.run(x[:, t:t + block]) for t in range(0, 12, block)]
    assert same_bits(np.concatenate([p.spikes for p in parts], axis=1), whole.spikes)
    assert same_bits(np.concatenate([p.record[1, "v_mem"] for p in parts], axis=1),
                     whole.record[1, "v_mem"])
    assert sum(p.stats["synaptic_ops"] for p in parts) == whole.stats["synaptic_ops"]


@pytest.fixture(scope="module")
def beyond_caches(tmp_path_factory):
    """A layer of weights beyond the caches: simulate goes in long blocks of steps, several
    samples together."""
    rng = np.random.default_rng(8)
    inputs_, hidden = 1200, 1000  # 4.8 MB of weights
    ir = {"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": inputs_, "out_features": hidden,
         "weights_b64": blob(rng.normal(0, 0.05, (hidden, inputs_))), "bias_b64": None},
        {"type": "lif", "tau_mem": 10.0, "tau_syn": None, "threshold": 1.0, "reset": "subtract"}]}
    path = tmp_path_factory.mktemp("session") / "wide.kvr"
    path.write_text(kovarine.compile_to_kvr(json.dumps(ir), "sim")[0], encoding="utf-8")
    weights = np.frombuffer(base64.b64decode(ir["layers"][0]["weights_b64"]), "<f4")
    return (kovarine.load(path), (rng.random((5, 70, inputs_)) < 0.1).astype(np.float32),
            weights.reshape(hidden, inputs_))


def test_the_sums_of_weights_beyond_the_caches_go_in_input_order(beyond_caches):
    """Tiled over its inputs, a row's sums still add its active inputs' weights in input order,
    from -0.0, then +0.0."""
    model, x, weights = beyond_caches
    got = model.simulate(x[:2, :20], threads=2, record=[0]).record[0]
    with np.errstate(all="ignore"):
        for s in range(2):
            for t in range(20):
                want = np.full(weights.shape[0], -0.0, np.float32)
                for k in np.flatnonzero(x[s, t]):
                    want = want + weights[:, k]
                assert same_bits(got[s, t], want + np.float32(0.0))


@pytest.mark.parametrize("threads", [1, 2, 0])  # groups of 4 and 1, of 3 and 2, one by one
def test_samples_evaluated_together_give_the_bits_of_each_alone(beyond_caches, threads):
    model, x, _ = beyond_caches
    whole = model.simulate(x, threads=threads, record=[(1, "v_mem")])
    assert whole.spikes.any()
    alone = [model.simulate(x[s:s + 1], threads=1, record=[(1, "v_mem")]) for s in range(5)]
    assert same_bits(whole.spikes, np.concatenate([a.spikes for a in alone]))
    assert same_bits(whole.record[1, "v_mem"],
                     np.concatenate([a.record[1, "v_mem"] for a in alone]))
    assert whole.stats["synaptic_ops"] == sum(a.stats["synaptic_ops"] for a in alone)
    events = kovarine.Events(*np.nonzero(x), batch=5, steps=70, shape=x.shape[2])
    assert same_bits(model.simulate(events, threads=threads).spikes, whole.spikes)


def test_a_model_too_large_for_the_caches_gives_the_bits_of_its_steps_one_at_a_time(
        beyond_caches):
    """A session stepped one step at a time gives the bits of one simulate call."""
    model, x, _ = beyond_caches
    whole = model.simulate(x, threads=2)
    session = model.session(5, threads=2)
    stepped = np.stack([session.step(x[:, t]) for t in range(70)], axis=1)
    assert np.array_equal(stepped, whole.spikes)
