"""Convolutions, poolings and synaptic delays as docs/model-format.md specifies them: random
geometries compiled into kvr-model-1 models and simulated, held bit for bit against scalar
references written from the page (each output's sum over its inputs in increasing order)."""

import base64
import json

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kovarine
from sim_reference import F32, bits

SETTINGS = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def blob(values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


def compile_load(tmp_path_factory, layers):
    text, _, version = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": layers}), "sim")
    assert version == "kvr-model-1"
    path = tmp_path_factory.mktemp("maps") / "model.kvr"
    path.write_text(text, encoding="utf-8")
    return kovarine.load(path)


def same_bits(got, want):
    return [bits(v) for v in np.asarray(got, dtype=np.float32).ravel()] == [
        bits(v) for v in np.asarray(want, dtype=np.float32).ravel()]


def values(draw, count, spikes):
    if spikes:
        return np.asarray(draw(st.lists(st.sampled_from([0.0, 1.0]), min_size=count,
                                        max_size=count)), dtype=np.float32)
    return np.asarray(draw(st.lists(st.floats(-2, 2, width=32), min_size=count,
                                    max_size=count)), dtype=np.float32)


def conv_reference(x, w, bias, stride, padding, dilation, groups, out_shape):
    """Each output: -0.0, plus w × a for every input it reaches in (channel, row, column) order,
    then the bias (+0.0 without one)."""
    channels, height, width = x.shape
    out = np.zeros(out_shape, dtype=np.float32)
    group_in, group_out = channels // groups, out_shape[0] // groups
    for co in range(out_shape[0]):
        g = co // group_out
        for oy in range(out_shape[1]):
            for ox in range(out_shape[2]):
                d = F32(-0.0)
                for cl in range(group_in):
                    for ky in range(w.shape[2]):
                        iy = oy * stride[0] - padding[0] + ky * dilation[0]
                        if not 0 <= iy < height:
                            continue
                        for kx in range(w.shape[3]):
                            ix = ox * stride[1] - padding[1] + kx * dilation[1]
                            if 0 <= ix < width:
                                d = d + w[co, cl, ky, kx] * x[g * group_in + cl, iy, ix]
                out[co, oy, ox] = d + (bias[co] if bias is not None else F32(0.0))
    return out


@st.composite
def convolutions(draw):
    groups = draw(st.integers(1, 2))
    channels = groups * draw(st.integers(1, 2))
    out_channels = groups * draw(st.integers(1, 2))
    kernel = (draw(st.integers(1, 3)), draw(st.integers(1, 3)))
    stride = (draw(st.integers(1, 2)), draw(st.integers(1, 2)))
    padding = (draw(st.integers(0, 1)), draw(st.integers(0, 1)))
    dilation = (draw(st.integers(1, 2)), draw(st.integers(1, 2)))
    span = [dilation[k] * (kernel[k] - 1) + 1 for k in range(2)]
    height = draw(st.integers(max(1, span[0] - 2 * padding[0]), 6))
    width = draw(st.integers(max(1, span[1] - 2 * padding[1]), 6))
    weights = np.asarray(draw(st.lists(st.integers(-8, 8), min_size=out_channels *
                                       (channels // groups) * kernel[0] * kernel[1],
                                       max_size=out_channels * (channels // groups) *
                                       kernel[0] * kernel[1])), dtype=np.float32) / 8
    if draw(st.booleans()):
        weights = weights * np.float32(1.1)  # sums that round
    weights = weights.reshape(out_channels, channels // groups, *kernel)
    bias = values(draw, out_channels, False) if draw(st.booleans()) else None
    return channels, height, width, out_channels, kernel, stride, padding, dilation, groups, \
        weights, bias


@SETTINGS
@given(conv=convolutions(), spikes=st.booleans(), data=st.data())
def test_a_convolution_sums_its_inputs_in_order(tmp_path_factory, conv, spikes, data):
    channels, height, width, out_channels, kernel, stride, padding, dilation, groups, w, bias = conv
    record = {"type": "conv2d", "in_channels": channels, "out_channels": out_channels,
              "kernel_h": kernel[0], "kernel_w": kernel[1], "stride": list(stride),
              "padding": list(padding), "dilation": list(dilation), "groups": groups,
              "input_shape": [channels, height, width], "weights_b64": blob(w),
              "bias_b64": None if bias is None else blob(bias)}
    model = compile_load(tmp_path_factory, [record])
    out_shape = model.layers[0].input_shape  # checked below through the output's size
    steps = 2
    x = values(data.draw, steps * channels * height * width, spikes).reshape(
        1, steps, channels * height * width)
    result = model.simulate(x, threads=1)
    oh = (height + 2 * padding[0] - dilation[0] * (kernel[0] - 1) - 1) // stride[0] + 1
    ow = (width + 2 * padding[1] - dilation[1] * (kernel[1] - 1) - 1) // stride[1] + 1
    assert out_shape == (channels, height, width)
    for t in range(steps):
        want = conv_reference(x[0, t].reshape(channels, height, width), w, bias, stride, padding,
                              dilation, groups, (out_channels, oh, ow))
        assert same_bits(result.spikes[0, t], want), t


def pool_reference(x, mode, kernel, stride, padding, dilation, include_pad, out_shape):
    channels, height, width = x.shape
    out = np.zeros(out_shape, dtype=np.float32)
    for c in range(channels):
        for oy in range(out_shape[1]):
            for ox in range(out_shape[2]):
                total, most, inside = F32(0.0), F32(-np.inf), 0
                for ky in range(kernel[0]):
                    iy = oy * stride[0] - padding[0] + ky * dilation[0]
                    for kx in range(kernel[1]):
                        ix = ox * stride[1] - padding[1] + kx * dilation[1]
                        if 0 <= iy < height and 0 <= ix < width:
                            v = x[c, iy, ix]
                            total = total + v
                            if v > most or np.isnan(v):
                                most = v
                            inside += 1
                if mode == "sum":
                    out[c, oy, ox] = total
                elif mode == "average":
                    out[c, oy, ox] = total / F32(kernel[0] * kernel[1] if include_pad else inside)
                else:
                    out[c, oy, ox] = most
    return out


@SETTINGS
@given(mode=st.sampled_from(["sum", "average", "max"]), spikes=st.booleans(), data=st.data())
def test_a_pooling_takes_each_window_in_order(tmp_path_factory, mode, spikes, data):
    kernel = (data.draw(st.integers(1, 3)), data.draw(st.integers(1, 3)))
    stride = (data.draw(st.integers(1, 3)), data.draw(st.integers(1, 3)))
    padding = (data.draw(st.integers(0, kernel[0] // 2)), data.draw(st.integers(0, kernel[1] // 2)))
    dilation = ((data.draw(st.integers(1, 2)), data.draw(st.integers(1, 2))) if mode == "max"
                else (1, 1))
    include_pad = data.draw(st.booleans())
    span = [dilation[k] * (kernel[k] - 1) + 1 for k in range(2)]
    channels = data.draw(st.integers(1, 3))
    height = data.draw(st.integers(max(1, span[0] - 2 * padding[0]), 6))
    width = data.draw(st.integers(max(1, span[1] - 2 * padding[1]), 6))
    record = {"type": "pool2d", "mode": mode, "kernel_h": kernel[0], "kernel_w": kernel[1],
              "stride": list(stride), "padding": list(padding), "dilation": list(dilation),
              "count_include_pad": include_pad, "input_shape": [channels, height, width]}
    model = compile_load(tmp_path_factory, [record])
    x = values(data.draw, channels * height * width, spikes).reshape(1, 1, -1)
    result = model.simulate(x, threads=1)
    oh = (height + 2 * padding[0] - span[0]) // stride[0] + 1
    ow = (width + 2 * padding[1] - span[1]) // stride[1] + 1
    want = pool_reference(x[0, 0].reshape(channels, height, width), mode, kernel, stride,
                          padding, dilation, include_pad, (channels, oh, ow))
    assert same_bits(result.spikes[0, 0], want)


@SETTINGS
@given(conv=convolutions(), mode=st.sampled_from(["sum", "average", "max"]),
       recorded=st.booleans(), data=st.data())
def test_a_pooling_of_a_convolution_takes_its_sums_in_order(tmp_path_factory, conv, mode,
                                                             recorded, data):
    """The convolution hands its sums to the pooling in its own layout unless they are
    recorded; either way both layers give the bits of their references."""
    channels, height, width, out_channels, kernel, stride, padding, dilation, groups, w, bias = conv
    oh = (height + 2 * padding[0] - dilation[0] * (kernel[0] - 1) - 1) // stride[0] + 1
    ow = (width + 2 * padding[1] - dilation[1] * (kernel[1] - 1) - 1) // stride[1] + 1
    pool_kernel = (data.draw(st.integers(1, min(3, oh))), data.draw(st.integers(1, min(3, ow))))
    pool_stride = (data.draw(st.integers(1, 2)), data.draw(st.integers(1, 2)))
    pool_padding = (data.draw(st.integers(0, pool_kernel[0] // 2)),
                    data.draw(st.integers(0, pool_kernel[1] // 2)))
    include_pad = data.draw(st.booleans())
    layers = [{"type": "conv2d", "in_channels": channels, "out_channels": out_channels,
               "kernel_h": kernel[0], "kernel_w": kernel[1], "stride": list(stride),
               "padding": list(padding), "dilation": list(dilation), "groups": groups,
               "input_shape": [channels, height, width], "weights_b64": blob(w),
               "bias_b64": None if bias is None else blob(bias)},
              {"type": "pool2d", "mode": mode, "kernel_h": pool_kernel[0],
               "kernel_w": pool_kernel[1], "stride": list(pool_stride),
               "padding": list(pool_padding), "dilation": [1, 1],
               "count_include_pad": include_pad, "input_shape": [out_channels, oh, ow]}]
    model = compile_load(tmp_path_factory, layers)
    steps = 2
    x = data.draw(st.lists(st.sampled_from([0.0, 1.0, 0.5, -1.5, np.inf, np.nan]),
                           min_size=steps * channels * height * width,
                           max_size=steps * channels * height * width))
    x = np.asarray(x, dtype=np.float32).reshape(1, steps, -1)
    result = model.simulate(x, threads=1, record=[0] if recorded else [])
    ph = (oh + 2 * pool_padding[0] - pool_kernel[0]) // pool_stride[0] + 1
    pw = (ow + 2 * pool_padding[1] - pool_kernel[1]) // pool_stride[1] + 1
    for t in range(steps):
        with np.errstate(invalid="ignore"):  # inf × 0 and inf − inf: NaNs, as in the simulator
            sums = conv_reference(x[0, t].reshape(channels, height, width), w, bias, stride,
                                  padding, dilation, groups, (out_channels, oh, ow))
            want = pool_reference(sums, mode, pool_kernel, pool_stride, pool_padding, (1, 1),
                                  include_pad, (out_channels, ph, pw))
        if recorded:
            assert same_bits(result.record[0][0, t], sums), t
        assert same_bits(result.spikes[0, t], want), t


@SETTINGS
@given(data=st.data())
def test_delayed_synapses_take_each_input_as_it_was(tmp_path_factory, data):
    inputs, outputs = data.draw(st.integers(1, 5)), data.draw(st.integers(1, 4))
    weights = values(data.draw, inputs * outputs, False).reshape(outputs, inputs)
    delays = np.asarray(data.draw(st.lists(st.integers(0, 6), min_size=inputs * outputs,
                                           max_size=inputs * outputs)),
                        dtype="<u2").reshape(outputs, inputs)
    if data.draw(st.booleans()):  # one delay per input, as a delay on the layer's inputs gives
        delays[:] = delays[0]
    bias = values(data.draw, outputs, False) if data.draw(st.booleans()) else None
    if data.draw(st.booleans()):  # a zero input times this weight is a NaN: every term counts
        weights[0, 0] = np.inf
    dense = {"type": "dense", "in_features": inputs, "out_features": outputs,
             "weights_b64": blob(weights), "bias_b64": None if bias is None else blob(bias),
             "delays": {"encoding": "dense",
                        "delays_b64": base64.b64encode(delays.tobytes()).decode()}}
    model = compile_load(tmp_path_factory, [dense])
    steps = data.draw(st.integers(1, 10))
    x = values(data.draw, steps * inputs, data.draw(st.booleans())).reshape(1, steps, inputs)
    result = model.simulate(x, threads=1)
    with np.errstate(all="ignore"):
        for t in range(steps):
            want = []
            for o in range(outputs):
                d = F32(-0.0)
                for s in range(t + 1):  # by the step each value was sent, then by input
                    for i in range(inputs):
                        if s + int(delays[o, i]) == t:
                            d = d + weights[o, i] * x[0, s, i]
                want.append(d + (bias[o] if bias is not None else F32(0.0)))
            assert same_bits(result.spikes[0, t], want), t


@pytest.mark.parametrize("by_input", [False, True])  # a delay per synapse, or per input
def test_delays_up_to_15_steps_give_the_same_bits_on_any_number_of_threads(tmp_path_factory,
                                                                          by_input):
    rng = np.random.default_rng(15)
    inputs, outputs, batch, steps = 48, 24, 6, 50
    weights = (rng.standard_normal((outputs, inputs)) * 0.3).astype(np.float32)
    delays = rng.integers(0, 16, (1 if by_input else outputs, inputs)).astype("<u2")
    delays = np.broadcast_to(delays, (outputs, inputs)).copy()
    dense = {"type": "dense", "in_features": inputs, "out_features": outputs,
             "weights_b64": blob(weights), "bias_b64": None,
             "delays": {"encoding": "dense",
                        "delays_b64": base64.b64encode(delays.tobytes()).decode()}}
    lif = {"type": "lif", "tau_mem": 5.0, "tau_syn": None, "threshold": 1.0, "reset": "subtract"}
    x = (rng.random((batch, steps, inputs)) < 0.2).astype(np.float32)
    currents = compile_load(tmp_path_factory, [dense]).simulate(x, threads=1).spikes
    want = np.full((batch, steps, outputs), -0.0, dtype=np.float32)
    for t in range(steps):
        for s in range(max(0, t - 15), t + 1):
            for i in range(inputs):
                reach = delays[:, i] == t - s
                want[:, t, reach] = want[:, t, reach] + weights[reach, i] * x[:, s, i, None]
    assert np.array_equal((want + F32(0.0)).view(np.uint32), currents.view(np.uint32))
    model = compile_load(tmp_path_factory, [dense, lif])
    runs = [model.simulate(x, threads=threads) for threads in (1, 2, 0)]
    assert runs[0].spikes.any()
    for run in runs[1:]:
        assert np.array_equal(run.spikes, runs[0].spikes)


@pytest.mark.parametrize("record, fault", [
    ({"type": "conv2d", "in_channels": 1, "out_channels": 1, "kernel_h": 5, "kernel_w": 1,
      "stride": [1, 1], "padding": [0, 0], "weights_b64": blob([1.0] * 5),
      "input_shape": [1, 3, 3]}, "its kernel 5 × 1 (dilation 1 × 1) is larger than its padded "
                                 "input 3 × 3"),
    ({"type": "conv2d", "in_channels": 1, "out_channels": 1, "kernel_h": 1, "kernel_w": 1,
      "stride": [0, 1], "padding": [0, 0], "weights_b64": blob([1.0]),
      "input_shape": [1, 3, 3]}, "its stride must be at least 1"),
    ({"type": "conv2d", "in_channels": 2, "out_channels": 3, "kernel_h": 1, "kernel_w": 1,
      "stride": [1, 1], "padding": [0, 0], "groups": 2, "weights_b64": blob([1.0] * 3),
      "input_shape": [2, 3, 3]}, "its 2 groups must divide its 2 input and 3 output channels"),
    ({"type": "conv2d", "in_channels": 2, "out_channels": 1, "kernel_h": 1, "kernel_w": 1,
      "stride": [1, 1], "padding": [0, 0], "weights_b64": blob([1.0] * 2),
      "input_shape": [3, 3, 3]}, "its input_shape has 3 channels and its in_channels is 2"),
    ({"type": "pool2d", "mode": "median", "kernel_h": 2, "kernel_w": 2,
      "input_shape": [1, 4, 4]}, 'mode "median" is none of "sum", "average", "max"'),
    ({"type": "pool2d", "mode": "average", "kernel_h": 2, "kernel_w": 2, "padding": [2, 0],
      "input_shape": [1, 4, 4]}, "its padding 2 × 0 is more than half its kernel 2 × 2"),
    ({"type": "dense", "in_features": 1, "out_features": 1, "weights_b64": blob([1.0]),
      "delays": {"encoding": "dense", "delays_b64": base64.b64encode(
          np.array([5000], "<u2").tobytes()).decode()}},
     "a delay of 5000 steps (synapse 0) is beyond the longest a layer may have, 4095"),
    # Maps of no values whose other extents no recorded array can have.
    ({"type": "conv2d", "in_channels": 0, "out_channels": 0, "kernel_h": 1, "kernel_w": 1,
      "stride": [1, 1], "padding": [0, 0], "weights_b64": "",
      "input_shape": [0, 2**62, 2**62]}, "its feature maps hold more than the 268435456 values"),
    ({"type": "conv2d", "in_channels": 1, "out_channels": 1, "kernel_h": 1, "kernel_w": 1,
      "stride": [1, 1], "padding": [0, 2**40], "weights_b64": blob([1.0]),
      "input_shape": [1, 1, 0]}, "its feature maps hold more than the 268435456 values"),
    ({"type": "pool2d", "mode": "max", "kernel_h": 1, "kernel_w": 1,
      "input_shape": [0, 2**40, 2**40]}, "its feature map holds more than the 268435456 values"),
])
def test_geometries_and_delays_that_cannot_run_are_refused(record, fault):
    with pytest.raises(ValueError) as refused:
        kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [record]}), "sim")
    assert fault in str(refused.value).splitlines()[0]
    assert str(refused.value).startswith("E0204: ")


def test_feature_maps_chain_on_their_shapes():
    conv = {"type": "conv2d", "in_channels": 1, "out_channels": 2, "kernel_h": 1, "kernel_w": 1,
            "stride": [1, 1], "padding": [0, 0], "weights_b64": blob([1.0, 1.0]),
            "input_shape": [1, 4, 4]}
    pool = {"type": "pool2d", "mode": "sum", "kernel_h": 2, "kernel_w": 2,
            "input_shape": [8, 2, 2]}  # as many values (32) as the 2 × 4 × 4 map that comes
    with pytest.raises(ValueError, match="E0205: layer shape mismatch at layer 1\nWhy: layer 1 "
                                         "takes a 8 × 2 × 2 feature map but receives a 2 × 4 × 4 "
                                         "one"):
        kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [conv, pool]}), "sim")
    # Without its own input_shape, the pooling takes the map the convolution hands on.
    del pool["input_shape"]
    text, _, _ = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [conv, pool]}), "sim")
    assert json.loads(text)["model"]["layers"][1]["input_shape"] == [2, 4, 4]
