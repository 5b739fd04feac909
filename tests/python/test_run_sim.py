import functools
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sim_reference as ref
from conftest import blob, seal
from kovarine import _core

INF, NAN = math.inf, math.nan


def dense(n_in, n_out, weights, bias=None):
    return {
        "type": "dense",
        "in_features": n_in,
        "out_features": n_out,
        "weights_b64": blob(*weights),
        "bias_b64": None if bias is None else blob(*bias),
    }


def lif(threshold, alpha, alpha_syn=None, reset="subtract"):
    return {
        "type": "lif",
        "threshold": threshold,
        "alpha": alpha,
        "alpha_syn": alpha_syn,
        "reset": reset,
    }


def conv2d(c_in, c_out):
    return {
        "type": "conv2d",
        "in_channels": c_in,
        "out_channels": c_out,
        "kernel_h": 1,
        "kernel_w": 1,
        "stride": [1, 1],
        "padding": [0, 0],
        "weights_b64": blob(*([1.0] * (c_in * c_out))),
        "bias_b64": None,
    }


FLATTEN = {"type": "flatten", "start_dim": 1, "end_dim": -1}


def raster_bits(spikes):
    return [[[ref.bits(x) for x in row] for row in sample] for sample in spikes]


def assert_matches_reference(result, layers, input_spikes, seed=0):
    """The core's result equals the reference bit for bit (the wall time is the core's own)."""
    spikes, stats, transcript = result
    expected_spikes, expected_stats, expected_transcript = ref.run_sim(
        layers, input_spikes, seed=seed, wall_secs=stats["wall_secs"]
    )
    assert raster_bits(spikes) == raster_bits(expected_spikes)
    assert stats == expected_stats
    assert transcript == expected_transcript


@pytest.fixture(params=["reference", "core"])
def simulate(request, write_artifact):
    """run_sim of the core or of the reference, for cases whose results are known by hand."""
    if request.param == "reference":
        return lambda layers, spikes: ref.run_sim(layers, spikes)
    return lambda layers, spikes: _core.run_sim(write_artifact(seal(layers)), spikes)


@pytest.fixture
def core_run(write_artifact):
    def run(layers, spikes, **kwargs):
        return _core.run_sim(write_artifact(seal(layers)), spikes, **kwargs)

    return run


# ---- hand-computed evaluations (checked on the reference and on the core) -------------------

F32_AFTER_HALF = float(np.nextafter(np.float32(0.5), np.float32(1)))
U = 2.0**-12  # (1 + U)**2 = 1 + 2U + 2**-24 needs one bit more than binary32 holds


@pytest.mark.parametrize(
    "layers, spikes, expected, total_spikes, synaptic_ops",
    [
        pytest.param([lif(1.0, 0.5)], [[[1.0]] * 3], [[[1.0]] * 3], 3, 0,
                     id="lif-spikes-every-step"),
        # twice the threshold under subtract keeps v = threshold, so the next step fires again
        pytest.param([lif(1.0, 1.0)], [[[2.0], [0.0], [0.0]]], [[[1.0], [1.0], [0.0]]], 2, 0,
                     id="subtract-keeps-excess"),
        # the membrane uses the current of the same step: v = 1, 0.75, 0.375, 0.3125
        pytest.param([lif(0.5, 0.5, alpha_syn=0.5)], [[[1.0], [0.0], [0.0], [0.0]]],
                     [[[1.0], [1.0], [0.0], [0.0]]], 2, 0, id="synaptic-current"),
        pytest.param([lif(0.0, 0.9, reset="zero")], [[[0.0], [0.0]]], [[[1.0], [1.0]]], 2, 0,
                     id="zero-threshold-zero-reset"),
        pytest.param([lif(0.0, 0.9)], [[[0.0], [0.0]]], [[[1.0], [1.0]]], 2, 0,
                     id="zero-threshold-subtract"),
        # inf * 0 is NaN under zero reset: never fires again; inf - 1 stays inf under subtract
        pytest.param([lif(1.0, 1.0, reset="zero")], [[[INF], [5.0], [5.0]]],
                     [[[1.0], [0.0], [0.0]]], 1, 0, id="infinite-potential-zero-reset"),
        pytest.param([lif(1.0, 1.0)], [[[INF], [5.0], [5.0]]], [[[1.0], [1.0], [1.0]]], 3, 0,
                     id="infinite-potential-subtract"),
        pytest.param([lif(0.5, 0.9)], [[[NAN], [1.0], [1.0]]], [[[0.0], [0.0], [0.0]]], 0, 0,
                     id="nan-input"),
        # width fixed at the first step; neurons past a shorter input are not touched (no decay)
        pytest.param([lif(1.5, 0.5, reset="zero")], [[[1.0] * 3, [1.0], [1.0] * 4]],
                     [[[0.0] * 3, [1.0], [0.0, 1.0, 1.0]]], 3, 0, id="lif-ragged-input"),
        pytest.param([lif(0.5, 0.9)], [[[], [1.0]]], [[[], []]], 0, 0, id="lif-without-neurons"),
        # both LIF layers count; the second sees the first's spikes in the same step
        pytest.param([lif(0.5, 0.9), FLATTEN, lif(0.5, 0.9)], [[[1.0], [0.0]]],
                     [[[1.0], [0.0]]], 2, 0, id="two-lif-layers"),
        pytest.param([dense(2, 3, [1, 2, 3, 4, 5, 6])], [[[1.0, 0.0], [1.0, 0.0]]],
                     [[[1.0, 3.0, 5.0], [1.0, 3.0, 5.0]]], 0, 6, id="dense-sums-and-ops"),
        # 0.5 is not active, the next binary32 is; negatives are multiplied but never active
        # (0.5 + F32_AFTER_HALF is 1 + 2**-24, which rounds to 1.0 in binary32)
        pytest.param([dense(3, 1, [1, 1, 1])], [[[0.5, F32_AFTER_HALF, -2.0]]], [[[-1.0]]], 0, 1,
                     id="dense-activity"),
        # d starts at -0.0 and the bias (or +0.0) is added last
        pytest.param([dense(1, 2, [-1.0, 1.0], bias=[-0.0, -0.0])], [[[0.0]]],
                     [[[-0.0, 0.0]]], 0, 0, id="signed-zero-with-bias"),
        pytest.param([dense(1, 2, [-1.0, 1.0])], [[[0.0]]], [[[0.0, 0.0]]], 0, 0,
                     id="signed-zero-without-bias"),
        pytest.param([dense(0, 2, [], bias=[-0.0, 1.5])], [[[]]], [[[-0.0, 1.5]]], 0, 0,
                     id="no-terms-keeps-bias-sign"),
        # left to right: (1 + 1e8) - 1e8 = 0 in binary32, any other order gives 1
        pytest.param([dense(3, 1, [1.0, 1e8, -1e8])], [[[1.0, 1.0, 1.0]]], [[[0.0]]], 0, 3,
                     id="dense-order"),
        # the product is rounded before the sum: a fused step would keep 2**-24
        pytest.param([dense(2, 1, [-1.0, 1 + U])], [[[1.0, 1 + U]]], [[[2 * U]]], 0, 2,
                     id="dense-not-fused"),
        # conv2d passes the vector on, so a dense layer can see a longer or shorter input
        pytest.param([conv2d(3, 2), dense(2, 1, [1.0, 1.0])], [[[1.0, 2.0, 4.0]]], [[[3.0]]], 0, 3,
                     id="dense-longer-input"),
        pytest.param([conv2d(1, 2), dense(2, 1, [1.0, 1.0])], [[[4.0]]], [[[4.0]]], 0, 1,
                     id="dense-shorter-input"),
        pytest.param([dense(1, 2, [1.0, 1.0]), lif(0.5, 0.9),
                      dense(2, 1, [0.25, 0.5], bias=[0.125])],
                     [[[1.0]]], [[[0.875]]], 2, 4, id="dense-last-returns-sums"),
        pytest.param([], [[[1.0, -0.0, 7.5], [0.25]], [[NAN]]],
                     [[[1.0, -0.0, 7.5], [0.25]], [[NAN]]], 0, 0, id="no-layers-copies"),
    ],
)
def test_hand_computed_evaluation(simulate, layers, spikes, expected, total_spikes, synaptic_ops):
    result, stats, _ = simulate(layers, spikes)
    assert raster_bits(result) == raster_bits(expected)
    assert (stats["total_spikes"], stats["synaptic_ops"]) == (total_spikes, synaptic_ops)


def test_reference_fma_rounds_once():
    # exact: 1 - 2**-25 - 2**-61, just below the midpoint; rounding through a double lands on
    # the midpoint and then on 1.0
    below_one = np.float32(1 - 2.0**-24)
    assert ref.fma(1 + 2.0**-18, (1 - 2.0**-18) * 2.0**-25, below_one) == below_one
    assert ref.fma(1 + U, 1 + U, -1.0) == np.float32(2 * U + 2.0**-24)
    assert ref.bits(ref.fma(-0.0, 1.0, -0.0)) == ref.bits(-0.0)
    assert ref.bits(ref.fma(-1.0, 1.0, 1.0)) == ref.bits(0.0)
    assert ref.bits(ref.fma(INF, 0.0, 1.0)) == "nan"


# ---- differential test against the reference ------------------------------------------------

SHAPES = [
    ["dense", "lif"],
    ["dense", "lif", "dense", "lif"],
    ["dense", "lif", "dense"],
    ["dense"],
    ["lif"],
    ["lif", "lif"],
    ["flatten", "dense", "lif", "flatten", "dense", "lif"],
]


def f32_list(values):
    return [float(np.float32(v)) for v in values]


def random_input(rng, width):
    samples = []
    for _ in range(rng.integers(1, 4)):
        steps = int(rng.integers(0, 12)) if rng.random() < 0.1 else int(rng.integers(4, 14))
        if rng.random() < 0.6:
            rows = (rng.random((steps, width)) < rng.uniform(0.2, 0.7)).astype(int).tolist()
        else:  # real values, as doubles the binding has to round, with 0.5 and -0.0 mixed in
            rows = rng.normal(0.4, 0.7, (steps, width)).tolist()
            for row in rows:
                for k in range(width):
                    if rng.random() < 0.1:
                        row[k] = float(rng.choice([0.5, -0.0, 1.0]))
        samples.append(rows)
    return samples


def reached_potentials(layers, batch, position):
    """Per (sample, neuron), the potentials the LIF layer at `position` reaches, step by step."""
    model, traces = ref.resolve(layers), {}
    for s, sample in enumerate(ref.to_batch(batch)):

        def trace(p, k, v, s=s):
            if p == position:
                traces.setdefault((s, k), []).append(v)

        ref.evaluate_sample(model, sample, trace)
    return traces


def pick_threshold(rng, traces):
    """A threshold hit exactly by a potential that no earlier step of its neuron exceeded, so
    the neuron meets the tie before any spike changes its course; sometimes one step of
    binary32 above or below it, so that a last-bit error in the potential shows."""
    candidates, first_steps = [], []
    for values in traces.values():
        highest = -np.inf
        for t, v in enumerate(values):
            if np.isfinite(v) and v >= highest:
                highest = v
                # a first-step potential is the input itself, with no rounding to get wrong
                (candidates if t > 0 else first_steps).append(v)
    candidates = candidates or first_steps
    if not candidates:
        return float(rng.uniform(0.2, 1.5))
    threshold = candidates[rng.integers(len(candidates))]
    nudge = rng.choice(["tie", "above", "below"], p=[0.5, 0.25, 0.25])
    if nudge != "tie":
        threshold = np.nextafter(threshold, np.float32(np.inf if nudge == "above" else -np.inf))
    return float(threshold)


# Keeps a LIF layer silent while it is probed; finite, since inf * 0.0 would make the
# subtract reset NaN.
OUT_OF_REACH = float(np.finfo(np.float32).max)


@functools.cache
def random_case(seed):
    rng = np.random.default_rng(seed)
    width = n_in = int(rng.integers(1, 6))
    layers = []
    for kind in SHAPES[rng.integers(len(SHAPES))]:
        if kind == "dense":
            n_out = int(rng.integers(1, 6))
            weights = f32_list(rng.normal(0.0, 0.7, width * n_out))
            bias = f32_list(rng.normal(0.0, 0.3, n_out)) if rng.random() < 0.5 else None
            layers.append(dense(width, n_out, weights, bias))
            width = n_out
        elif kind == "lif":
            alpha = float(np.float32(math.exp(-1.0 / rng.uniform(1.5, 40.0))))
            alpha_syn = float(np.float32(math.exp(-1.0 / rng.uniform(1.5, 20.0))))
            if rng.random() < 0.5:
                alpha_syn = None
            layers.append(lif(OUT_OF_REACH, alpha, alpha_syn, str(rng.choice(["subtract", "zero"]))))
        else:
            layers.append(dict(FLATTEN))
    batch = random_input(rng, n_in)
    # Thresholds layer by layer: each is probed with the earlier ones in place, later ones off.
    for position, layer in enumerate(layers):
        if layer["type"] == "lif":
            layer["threshold"] = pick_threshold(rng, reached_potentials(layers, batch, position))
    return layers, batch


SEEDS = range(100)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_models_match_reference(core_run, seed):
    layers, batch = random_case(seed)
    for threads in (1, 2, 0):
        result = core_run(layers, batch, threads=threads, seed=seed)
        assert_matches_reference(result, layers, batch, seed)


@pytest.mark.parametrize(
    "fault, replacement",
    [
        ("fma", lambda a, b, c: np.float32(a) * np.float32(b) + np.float32(c)),
        ("fires", lambda v, threshold: v > threshold),
    ],
)
def test_random_models_are_sharp_enough(monkeypatch, fault, replacement):
    """The random thresholds put potentials on the threshold often enough that a multiply-add
    in place of the fused one, or a strict comparison, changes some result of the corpus."""
    cases = [random_case(seed) for seed in SEEDS]
    expected = [ref.run(layers, batch) for layers, batch in cases]
    monkeypatch.setattr(ref, fault, replacement)
    faulty = [ref.run(layers, batch) for layers, batch in cases]
    differ = [
        (raster_bits(a[0]), a[1:]) != (raster_bits(b[0]), b[1:]) for a, b in zip(expected, faulty)
    ]
    assert any(differ)


# ---- driver -----------------------------------------------------------------------------------

DENSE_LIF = [dense(4, 2, [0.5] * 8), lif(0.5, 0.9)]
ROW4 = [1.0, 0.0, 1.0, 0.0]


def test_empty_batch(core_run):
    spikes, stats, transcript = core_run(DENSE_LIF, [])
    assert spikes == []
    assert stats == {"total_spikes": 0.0, "synaptic_ops": 0.0, "wall_secs": 0.0}
    assert " input:  0 timesteps × 0 features\n" in transcript
    assert "prediction" not in transcript


@pytest.mark.parametrize(
    "layers, batch, expected, got",
    [
        pytest.param(DENSE_LIF, [[ROW4, ROW4], [[1.0, 0.0, 1.0]]], 4, 3, id="second-sample"),
        pytest.param(DENSE_LIF, [[ROW4], [ROW4], [ROW4, ROW4 + [0.0]]], 4, 5, id="last-row"),
        pytest.param(DENSE_LIF, [[ROW4, [1.0, 1.0]], [[1.0] * 6]], 4, 2, id="first-in-batch-order"),
        pytest.param(DENSE_LIF, [[], [[]]], 4, 0, id="empty-row"),
        pytest.param([lif(0.5, 0.9), FLATTEN] + DENSE_LIF, [[ROW4], [[1.0] * 2]], 4, 2,
                     id="lif-flatten-before-dense"),
        pytest.param([conv2d(2, 4)] + DENSE_LIF, [[[1.0, 1.0]], [ROW4]], 2, 4,
                     id="conv2d-channels"),
    ],
)
def test_input_width_mismatch(core_run, layers, batch, expected, got):
    with pytest.raises(ValueError) as caught:
        core_run(layers, batch)
    lines = str(caught.value).split("\n")
    assert lines[:3] == [
        f"E0010: input dimension mismatch: model expects {expected} input neurons, got {got}.",
        "Why: the input spike train does not match the model's first layer.",
        "Fix: verify your encoder output shape matches the model architecture.",
    ]
    assert len(lines) == 4 and lines[3].startswith("Docs: ") and lines[3].endswith("/errors/E0010")


def test_model_without_weighted_layers_takes_any_width(core_run):
    layers = [lif(0.5, 0.9, reset="zero"), FLATTEN]
    batch = [[[1.0, 1.0], [1.0, 0.0, 1.0]], [[1.0]], [[]]]
    assert_matches_reference(core_run(layers, batch), layers, batch)


def test_sample_without_rows_adds_nothing(core_run):
    one, two = [ROW4, ROW4, [1.0] * 4], [[0.0, 1.0, 1.0, 1.0]] * 2
    result = spikes, stats, _ = core_run(DENSE_LIF, [one, [], two])
    assert spikes[1] == []
    parts = [core_run(DENSE_LIF, [sample])[1] for sample in (one, two)]
    for key in ("total_spikes", "synaptic_ops"):
        assert stats[key] == parts[0][key] + parts[1][key] > 0
    assert_matches_reference(result, DENSE_LIF, [one, [], two])


def test_missing_artifact_reported_first(missing_path):
    # badly shaped input and an absurd thread count are never looked at
    with pytest.raises(ValueError, match=r"^E0001: "):
        _core.run_sim(missing_path, [[[1.0] * 3]], threads=2**64 - 1)


@pytest.mark.parametrize(
    "text, code",
    [(seal(DENSE_LIF, crc="00000000"), "E0009"), (seal(DENSE_LIF, format_version="m1"), "E0002")],
)
def test_artifact_error_wins_over_input_error(write_artifact, text, code):
    with pytest.raises(ValueError, match=rf"^{code}: "):
        _core.run_sim(write_artifact(text), [[[1.0] * 3]])


def test_results_do_not_depend_on_thread_count(core_run):
    layers = [
        dense(4, 3, f32_list(np.linspace(-0.4, 0.9, 12))),
        lif(0.6, 0.8, 0.7),
        dense(3, 2, [0.5] * 6),
    ]
    rng = np.random.default_rng(7)
    batch = [
        (rng.random((int(rng.integers(0, 9)), 4)) < 0.5).astype(float).tolist() for _ in range(40)
    ]
    results = [core_run(layers, batch, threads=threads) for threads in (1, 2, 8, 0)]
    for spikes, stats, transcript in results:
        assert raster_bits(spikes) == raster_bits(results[0][0])
        assert (stats["total_spikes"], stats["synaptic_ops"]) == (
            results[0][1]["total_spikes"],
            results[0][1]["synaptic_ops"],
        )
    assert_matches_reference(results[0], layers, batch)


# ---- binding --------------------------------------------------------------------------------


def test_result_shape_and_types(core_run):
    result = core_run(DENSE_LIF, [[ROW4, ROW4], [ROW4]])
    assert type(result) is tuple and len(result) == 3
    spikes, stats, transcript = result
    assert type(spikes) is list and [len(sample) for sample in spikes] == [2, 1]
    for sample in spikes:
        assert type(sample) is list
        for row in sample:
            assert type(row) is list and len(row) == 2
            assert all(type(x) is float for x in row)
    assert set(stats) == {"total_spikes", "synaptic_ops", "wall_secs"}
    assert all(type(value) is float for value in stats.values())
    assert type(transcript) is str


@pytest.mark.parametrize(
    "layers, spikes, expected, synaptic_ops",
    [
        ([], [[[1, True, 0.5]]], [[[1.0, 1.0, 0.5]]], 0),
        ([], [[[1e39, -1e39, 1e-50]]], [[[INF, -INF, 0.0]]], 0),
        # 0.5 is not active: two active inputs reach the one output
        ([dense(3, 1, [1.0, 2.0, 4.0])], [[[1, True, 0.5]]], [[[5.0]]], 2),
    ],
)
def test_input_numbers_become_binary32(core_run, layers, spikes, expected, synaptic_ops):
    result, stats, _ = core_run(layers, spikes)
    assert raster_bits(result) == raster_bits(expected)
    assert stats["synaptic_ops"] == synaptic_ops


@pytest.mark.parametrize(
    "kwargs, seed_text",
    [
        ({"seed": 2**64 - 1}, "18446744073709551615"),
        ({"threads": 4}, "0"),
        ({"threads": 1, "seed": 9}, "9"),
    ],
)
def test_seed_printed_in_header(core_run, kwargs, seed_text):
    transcript = core_run([], [[[1.0]]], **kwargs)[2]
    assert transcript.split("\n")[1] == f" kovarine {ref.VERSION}  |  target: sim  |  seed: {seed_text}"


def test_absurd_thread_count_is_an_internal_fault(write_artifact):
    # In a child process, so that a crash or a hang fails this test instead of the session.
    path = write_artifact(seal(DENSE_LIF))
    script = textwrap.dedent(
        """
        import sys
        from kovarine import _core
        for threads in (10**12, 2**64 - 1):
            try:
                _core.run_sim(sys.argv[1], [[[1.0] * 4]], threads=threads)
            except Exception as error:
                print("Exception", type(error).__name__)
            except BaseException as error:
                kind = type(error)
                direct = kind.__mro__[1:] == (BaseException, object)
                print(kind.__module__, kind.__qualname__, direct)
            else:
                print("no fault")
        print(_core.run_sim(sys.argv[1], [[[1.0] * 4]], threads=1)[0])
        """
    )
    child = subprocess.run(
        [sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [
        "kovarine._core InternalError True",
        "kovarine._core InternalError True",
        "[[[1.0, 1.0]]]",
    ]
