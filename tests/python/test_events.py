"""Event input: coordinate lists and tonic's structured arrays simulate bit for bit as the dense
arrays of the same spikes (tonic's own ToFrame for its arrays), in any order, through simulate
and sessions; events outside the run are refused with the first of them named."""

import base64
import json

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kovarine
from kovarine import Events

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def blob(values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


def load(tmp_path_factory, layers, compile_model=kovarine.compile_model):
    text = compile_model(json.dumps({"dt_ms": 1.0, "layers": layers}), "sim")[0]
    path = tmp_path_factory.mktemp("events") / "model.kvr"
    path.write_text(text, encoding="utf-8")
    return kovarine.load(path)


def conv_net(rng):
    return [
        {"type": "conv2d", "in_channels": 2, "out_channels": 2, "kernel_h": 3, "kernel_w": 3,
         "stride": [2, 2], "padding": [1, 1], "input_shape": [2, 8, 10],
         "weights_b64": blob(rng.normal(0, 0.8, (2, 2, 3, 3)))},
        {"type": "neuron", "size": 40, "fire": "above", "decay": 0.9, "threshold": 1.0,
         "reset": "subtract"},
        {"type": "flatten", "start_dim": 1, "end_dim": -1},
        {"type": "dense", "in_features": 40, "out_features": 3,
         "weights_b64": blob(rng.normal(0, 0.5, (3, 40)))},
    ]


def dense_net(rng, delayed):
    dense = {"type": "dense", "in_features": 160, "out_features": 6,
             "weights_b64": blob(rng.normal(0, 0.4, (6, 160)))}
    if delayed:
        dense["delays"] = {"encoding": "dense", "delays_b64": base64.b64encode(
            rng.integers(0, 5, (6, 160)).astype("<u2").tobytes()).decode()}
    return [dense, {"type": "neuron", "size": 6, "fire": "above", "decay": 0.8,
                    "threshold": 1.0, "reset": "subtract"}]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    rng = np.random.default_rng(11)
    return {"conv": load(tmp_path_factory, conv_net(rng)),
            "dense": load(tmp_path_factory, dense_net(rng, False)),
            "delayed": load(tmp_path_factory, dense_net(rng, True))}


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and got.dtype == want.dtype and got.tobytes() == want.tobytes()


@st.composite
def coordinates(draw):
    batch, steps = draw(st.integers(1, 4)), draw(st.integers(1, 12))
    count = draw(st.integers(0, 300))
    seed = draw(st.integers(0, 2**16))
    rng = np.random.default_rng(seed)
    sample = rng.integers(0, batch, count)
    step = rng.integers(0, steps, count)
    index = rng.integers(0, 160, count)
    if draw(st.booleans()):  # repeated inputs add up
        index = index % 7
    value = (rng.normal(0, 1.5, count).astype(np.float32) if draw(st.booleans()) else None)
    return sample, step, index, value, batch, steps


@SETTINGS
@given(events=coordinates(), kind=st.sampled_from(["conv", "dense", "delayed"]),
       threads=st.sampled_from([1, 2, 0]))
def test_events_simulate_as_the_dense_array_of_the_same_spikes(models, events, kind, threads):
    sample, step, index, value, batch, steps = events
    shape = (2, 8, 10) if kind == "conv" else 160
    listed = Events(sample, step, index, value, batch=batch, steps=steps, shape=shape)
    dense = listed.to_dense().reshape(batch, steps, 160)
    model = models[kind]
    record = [0, 1] if kind != "conv" else [0, (1, "v_mem")]
    got = model.simulate(listed, threads=threads, record=record)
    want = model.simulate(dense, threads=1, record=record)
    assert same_bits(got.spikes, want.spikes)
    for key in record:
        assert same_bits(got.record[key], want.record[key])
    assert got.stats["synaptic_ops"] == want.stats["synaptic_ops"]
    assert got.transcript.split("wall")[0] == want.transcript.split("wall")[0]
    assert same_bits(got.inputs, dense)


def spiking_dense(rng, weights=None, bias=None):
    """A dense layer whose output 0 sums inputs 9, 2, 4 to 1.0 in that order, to 0.0 in input
    order: a row summed out of input order shows."""
    weights = rng.normal(0, 0.4, (6, 160)) if weights is None else weights
    weights[0, [2, 4, 9]] = [-1e8, 1.0, 1e8]
    bias = rng.normal(0, 0.1, 6) if bias is None else bias
    return [{"type": "dense", "in_features": 160, "out_features": 6, "weights_b64": blob(weights),
             "bias_b64": blob(bias)},
            {"type": "neuron", "size": 6, "fire": "above", "decay": 0.8, "threshold": 1.0,
             "reset": "subtract"}]


def with_infinite_weight(rng):
    weights = rng.normal(0, 0.4, (6, 160))
    weights[2, 7] = np.inf
    return spiking_dense(rng, weights=weights)


def with_negative_zero_bias(rng):
    return spiking_dense(rng, bias=np.array([0.1, -0.0, 0.2, 0.0, -0.1, 0.3]))


def spike_coordinates(rng, edit=None, extra=(), value=None):
    """(sample, step, index, value) of random spikes (2 % active) of 3 samples × 20 steps × 160
    inputs, in input order within each row: `edit` changes the dense spikes first, `extra`
    events (sample, step, index) go after them, `value(count)` gives every event's value."""
    spikes = rng.random((3, 20, 160)) < 0.02
    if edit is not None:
        edit(spikes)
    sample, step, index = (np.concatenate([c, np.array(e, dtype=np.int64)])
                           for c, e in zip(np.nonzero(spikes), zip(*extra) if extra else
                                           ((), (), ()), strict=True))
    return sample, step, index, value(sample.size) if value is not None else None


def setting(where, to):
    def edit(spikes):
        spikes[where] = to
    return edit


def one_half_among_ones(count):
    values = np.ones(count, dtype=np.float32)
    values[count // 2] = 0.5
    return values


@pytest.mark.parametrize("layers", [spiking_dense, with_infinite_weight, with_negative_zero_bias])
@pytest.mark.parametrize("coordinates", [
    lambda rng: spike_coordinates(rng, setting(np.s_[:], False)),
    lambda rng: spike_coordinates(rng, setting(np.s_[1:, :9], False)),
    lambda rng: spike_coordinates(rng, setting(np.s_[1, 4], True)),
    lambda rng: spike_coordinates(rng, setting(np.s_[:, :, [0, 159]], True)),
    lambda rng: spike_coordinates(rng, value=lambda count: np.ones(count, dtype=np.float32)),
    # Rows that must be added up as values: a repeated position, a value other than 1.0, a row
    # out of input order.
    lambda rng: spike_coordinates(rng, extra=[(2, 19, 5), (2, 19, 5)]),
    lambda rng: spike_coordinates(rng, value=one_half_among_ones),
    lambda rng: spike_coordinates(rng, setting(np.s_[0, 3], False),
                                  extra=[(0, 3, 9), (0, 3, 2), (0, 3, 4)]),
], ids=["no_events", "empty_rows", "every_position", "first_and_last", "values_of_one",
        "repeated_position", "a_value_of_one_half", "unsorted_row"])
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_spike_rows_give_the_dense_array_s_bits_through_simulate_and_sessions(
        tmp_path_factory, layers, coordinates, threads):
    rng = np.random.default_rng(5)
    model = load(tmp_path_factory, layers(rng))
    sample, step, index, value = coordinates(rng)
    dense = Events(sample, step, index, value, batch=3, steps=20, shape=160).to_dense()
    record = [0, (1, "v_mem")]
    want = model.simulate(dense, threads=1, record=record)
    got = model.simulate(Events(sample, step, index, value, batch=3, steps=20, shape=160),
                         threads=threads, record=record)
    # A session's blocks of few steps are evaluated sample beside sample.
    session = model.session(3, threads=threads, record=record)
    parts = []
    for first, last in [(0, 5), (5, 20)]:
        keep = (step >= first) & (step < last)
        parts.append(session.run(Events(sample[keep], step[keep] - first, index[keep],
                                        value[keep] if value is not None else None, batch=3,
                                        steps=last - first, shape=160)))
    for key in ["spikes", *record]:
        wanted = want.spikes if key == "spikes" else want.record[key]
        assert same_bits(got.spikes if key == "spikes" else got.record[key], wanted)
        assert same_bits(np.concatenate([p.spikes if key == "spikes" else p.record[key]
                                         for p in parts], axis=1), wanted)
    for stat in ("synaptic_ops", "total_spikes"):
        assert got.stats[stat] == want.stats[stat]
        assert sum(p.stats[stat] for p in parts) == want.stats[stat]


@pytest.mark.parametrize("layers", [spiking_dense, with_infinite_weight, with_negative_zero_bias])
@pytest.mark.parametrize("edit", [setting(np.s_[:], False), setting(np.s_[1:, :9], True),
                                  setting(np.s_[:, :, [0, 63, 64, 159]], True), None],
                         ids=["no_spikes", "full_rows", "chunk_edges", "random"])
@pytest.mark.parametrize("threads", [1, 2, 0])
def test_bool_rows_give_the_float32_array_s_bits_through_simulate_and_sessions(
        tmp_path_factory, layers, edit, threads):
    # Rows of bools are listed as their spikes' positions where the first layer takes them.
    rng = np.random.default_rng(6)
    model = load(tmp_path_factory, layers(rng))
    spikes = rng.random((3, 20, 160)) < 0.05
    if edit is not None:
        edit(spikes)
    record = [0, (1, "v_mem")]
    want = model.simulate(spikes.astype(np.float32), threads=1, record=record)
    wide = np.zeros((3, 20, 320), dtype=bool)
    wide[:, :, ::2] = spikes
    for given in (spikes, wide[:, :, ::2], spikes.transpose(1, 0, 2).copy()):
        time_major = given.shape[0] == 20
        got = model.simulate(given, threads=threads, record=record, time_major=time_major)
        for key in ["spikes", *record]:
            assert same_bits(got.spikes if key == "spikes" else got.record[key],
                             want.spikes if key == "spikes" else want.record[key])
        assert got.stats["synaptic_ops"] == want.stats["synaptic_ops"]
    session = model.session(3, threads=threads)
    stepped = np.stack([session.step(spikes[:, t]) for t in range(20)], axis=1)
    assert same_bits(stepped, want.spikes)


def test_unsorted_events_are_sorted_and_repeats_add_up_in_the_order_given():
    listed = Events([1, 0, 1, 0, 0], [0, 2, 0, 1, 2], [3, 1, 3, 0, 1],
                    [0.1, 1e8, 0.2, 2.0, 1.0], batch=2, steps=3, shape=4)
    dense = listed.to_dense()
    assert dense[0, 2, 1] == np.float32(1e8) + np.float32(1.0)
    assert dense[1, 0, 3] == np.float32(0.1) + np.float32(0.2)
    assert dense[0, 1, 0] == 2.0 and np.count_nonzero(dense) == 3


def test_a_session_takes_events_block_by_block(models):
    rng = np.random.default_rng(4)
    count, steps = 400, 20
    sample, step, index = rng.integers(0, 3, count), rng.integers(0, steps, count), \
        rng.integers(0, 160, count)
    model = models["conv"]
    whole = model.simulate(Events(sample, step, index, batch=3, steps=steps, shape=(2, 8, 10)))
    session = model.session(3, threads=2)
    got = []
    for first, last in [(0, 1), (1, 7), (7, 8), (8, 20)]:
        keep = (step >= first) & (step < last)
        block = Events(sample[keep], step[keep] - first, index[keep], batch=3,
                       steps=last - first, shape=(2, 8, 10))
        got.append(session.step(block)[:, None] if last - first == 1 else
                   session.run(block).spikes)
    assert same_bits(np.concatenate(got, axis=1), whole.spikes)


tonic = pytest.importorskip("tonic")


def recording(rng, count, sensor, polarities):
    dtype = np.dtype([("x", np.int16), ("y", np.int16), ("t", np.int64), ("p", np.int8)])
    events = np.zeros(count, dtype=dtype)
    events["x"] = rng.integers(0, sensor[0], count)
    events["y"] = rng.integers(0, sensor[1], count)
    events["t"] = np.sort(rng.integers(0, 19_500, count))
    events["p"] = rng.integers(0, polarities, count)
    return events


@pytest.mark.parametrize("count", [0, 1, 500])
def test_tonic_arrays_bin_as_tonic_s_own_to_frame(models, count):
    sensor, dt, steps = (10, 8, 2), 1000, 20
    rng = np.random.default_rng(count)
    batch = [recording(rng, count, sensor, 2) for _ in range(3)]
    listed = Events.from_tonic(batch, dt=dt, sensor_size=sensor, steps=steps)
    to_frame = tonic.transforms.ToFrame(sensor_size=sensor, time_window=dt, start_time=0,
                                        end_time=steps * dt, include_incomplete=True)
    frames = np.stack([to_frame(events) for events in batch]) if count else \
        np.zeros((3, steps, 2, 8, 10))
    assert listed.shape == (2, 8, 10) and listed.steps == steps
    assert np.array_equal(listed.to_dense(), frames)
    model = models["conv"]
    assert same_bits(model.simulate(listed).spikes,
                     model.simulate(frames.reshape(3, steps, -1).astype(np.float32)).spikes)


def test_tonic_arrays_without_y_or_p_and_the_steps_they_reach():
    """An audio recording (t, x, p) has one row; times in floats bin by floor((t - t_start)/dt)."""
    events = np.array([(0.5, 3, 1), (2.0, 0, 0), (2.999, 3, 1)],
                      dtype=[("t", float), ("x", int), ("p", int)])
    listed = Events.from_tonic(events, dt=1.0, sensor_size=(4, 1, 2), t_start=0.5)
    assert listed.steps == 3 and listed.shape == (2, 1, 4)
    dense = listed.to_dense()
    assert dense[0, 0, 1, 0, 3] == 1 and dense[0, 1, 0, 0, 0] == 1 and dense[0, 2, 1, 0, 3] == 1


@pytest.mark.parametrize("make, error, match", [
    (lambda: Events([0], [5], [1], batch=1, steps=5, shape=4), ValueError,
     "event 0 has step 5, outside the run of 5 steps"),
    (lambda: Events([0, 0], [0, -1], [1, 1], batch=1, steps=5, shape=4), ValueError,
     "event 1 has step -1"),
    (lambda: Events([0], [0], [4], batch=1, steps=5, shape=4), ValueError,
     "event 0 has index 4, outside the width of 4 inputs"),
    (lambda: Events([2], [0], [0], batch=2, steps=5, shape=4), ValueError,
     "event 0 has sample 2, outside the batch of 2"),
    (lambda: Events([0], [0.0], [0], batch=1, steps=5, shape=4), TypeError, "integers"),
    (lambda: Events([0, 0], [0], [0], batch=1, steps=5, shape=4), ValueError, "one entry"),
    (lambda: Events([0], [0], [0], [1.0, 2.0], batch=1, steps=5, shape=4), ValueError,
     "value must give one entry"),
    (lambda: Events([0], [0], [0], ["a"], batch=1, steps=5, shape=4), TypeError, "real"),
    (lambda: Events([0], [0], [0], batch=1, steps=5, shape=(2, 2)), ValueError, "a width or"),
    (lambda: Events.from_tonic(np.array([(5, 1)], dtype=[("t", int), ("x", int)]), dt=2,
                               sensor_size=(4, 1, 1), t_start=10), ValueError,
     "event 0 is at time 5, before t_start 10"),
    (lambda: Events.from_tonic(np.array([(5, 1, 2)], dtype=[("t", int), ("x", int), ("p", int)]),
                               dt=2, sensor_size=(4, 1, 2)), ValueError,
     "event 0 has p 2, outside the sensor's 2"),
    (lambda: Events.from_tonic(np.array([(5, 1)], dtype=[("t", int), ("x", int)]), dt=0,
                               sensor_size=(4, 1, 1)), ValueError, "positive time step"),
    (lambda: Events.from_tonic(np.array([(5, 1)], dtype=[("t", int), ("x", int)]), dt=1,
                               sensor_size=(4, 1, 1), steps=5), ValueError, "step 5, outside"),
    (lambda: Events.from_tonic([], dt=1, sensor_size=(4, 1, 1)), ValueError, "give steps="),
    (lambda: Events.from_tonic(np.zeros(2, dtype=[("x", int)]), dt=1, sensor_size=(4, 1, 1)),
     ValueError, "fields t and x"),
])
def test_events_outside_the_run_are_refused(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_events_that_do_not_fit_the_model_are_refused(models):
    with pytest.raises(ValueError, match=r"shape \(2, 10, 8\).*input \(2, 8, 10\)"):
        models["conv"].simulate(Events([0], [0], [0], batch=1, steps=1, shape=(2, 10, 8)))
    with pytest.raises(ValueError, match="E0010"):
        models["dense"].simulate(Events([0], [0], [0], batch=1, steps=1, shape=100))
    session = models["dense"].session(2)
    with pytest.raises(ValueError, match="batch of 2 samples, not 1"):
        session.run(Events([0], [0], [0], batch=1, steps=1, shape=160))
    with pytest.raises(ValueError, match="the events of one step"):
        session.step(Events([0], [0], [0], batch=2, steps=2, shape=160))
    assert session.steps == 0


@pytest.mark.parametrize("starts, index, match", [
    ([0, 2, 1, 3], [0, 1, 2], "without decreasing"),
    ([0, 1, 2, 4], [0, 1, 2], "without decreasing"),
    ([0, 1, 2, 3], [0, 1, 9], "beyond the width"),
])
def test_the_engine_checks_the_events_it_is_handed(models, starts, index, match):
    handed = (np.array(starts, np.int64), np.array(index, np.uint32), None, 1, 3, 4)
    with pytest.raises(ValueError, match=match):
        models["dense"]._engine.simulate(None, False, 1, 0, (), (), None, handed)
