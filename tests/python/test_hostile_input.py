"""Hostile input: declared sizes that overflow or promise more than their blobs hold, nesting at
and far beyond the limit, 100 MB texts, extreme thread counts, ragged and non-finite input,
special files, undecodable paths and artifacts that change between calls. Each call ends in a
result or a clear exception; cases that could crash or hang run in a child interpreter."""

import json
import math
import os
import socket
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import sim_reference as ref
from conftest import blob, seal
from kovarine import _core

INF, NAN = math.inf, math.nan
U64_MAX = 2**64 - 1
# An instrumented build reserves terabytes of address space: no address-space limits there.
SANITIZED = bool(os.environ.get("KOVARINE_SANITIZED"))


def first_line(excinfo):
    return str(excinfo.value).split("\n")[0]


def dense(n_in, n_out, weights_b64="", bias_b64=None):
    return {"type": "dense", "in_features": n_in, "out_features": n_out,
            "weights_b64": weights_b64, "bias_b64": bias_b64}


def conv2d(c_in, c_out, kh, kw, weights_b64=""):
    return {"type": "conv2d", "in_channels": c_in, "out_channels": c_out, "kernel_h": kh,
            "kernel_w": kw, "stride": [1, 1], "padding": [0, 0], "weights_b64": weights_b64,
            "bias_b64": None}


def lif(threshold=0.5, alpha=0.9, alpha_syn=None, reset="subtract"):
    return {"type": "lif", "threshold": threshold, "alpha": alpha, "alpha_syn": alpha_syn,
            "reset": reset}


def graph(layers, dt_ms=1.0):
    return json.dumps({"dt_ms": dt_ms, "layers": layers})


def ir_dense(n_in, n_out, weights_b64="", delays=None):
    layer = {"type": "dense", "in_features": n_in, "out_features": n_out,
             "weights_b64": weights_b64}
    if delays is not None:
        layer["delays"] = delays
    return layer


IR_LIF = {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"}


def run_child(script, *args, memory_mb=None, timeout=120):
    """Runs `script` in a fresh interpreter, optionally under an address-space limit, so that a
    crash, a runaway allocation or a hang fails one test instead of the session. Returns its
    standard output; a failing child fails the test with its standard error. malloc keeps one
    arena: an arena per thread reserves 64 MiB of address space, so that what a pool of
    workers needs would vary by gigabytes from run to run."""
    prelude = "import resource, sys\n"
    if memory_mb is not None and not SANITIZED:
        limit = memory_mb << 20
        prelude += f"resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))\n"
    prelude += "from kovarine import _core\n" + OUTCOME
    child = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script), *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=timeout, env={**os.environ, "MALLOC_ARENA_MAX": "1"})
    assert child.returncode == 0, child.stderr[-3000:]
    return child.stdout


# A child's report of one call: "ok", "ValueError E0007" (the code), or the exception class.
OUTCOME = """
def outcome(call):
    try:
        call()
    except ValueError as error:
        return "ValueError " + str(error)[:5]
    except BaseException as error:
        return type(error).__name__
    return "ok"
"""


# ---- declared sizes -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "layer",
    [
        # products that wrap to 0 modulo 2^64 would accept an empty blob
        pytest.param(dense(2**32, 2**32), id="dense-wraps-to-zero"),
        pytest.param(conv2d(2**16, 2**16, 2**16, 2**16), id="conv2d-wraps-to-zero"),
        pytest.param(dense(2**63, 2), id="dense-wraps-to-zero-again"),
        # (2^64 - 1)^2 wraps to 1, which one 4-byte value would match
        pytest.param(dense(U64_MAX, U64_MAX, "AAAAAA=="), id="dense-wraps-to-one"),
        pytest.param(conv2d(3, 2**62, 5, 7, "AAAAAA=="), id="conv2d-overflow"),
        # no overflow, but far more than the blob: 10^9 and 10^18 values declared
        pytest.param(dense(10**5, 10**4, "AAAAAA=="), id="dense-1e9"),
        pytest.param(dense(10**12, 10**6), id="dense-1e18"),
        # 4 bytes per value: 4 * (2^62 + 1) wraps to the 4 bytes of the blob
        pytest.param(dense(1, 2**62 + 1, "AAAAAA=="), id="byte-count-wraps"),
        pytest.param(dense(0, 2**40, "", "AAAAAA=="), id="bias-huge"),
    ],
)
def test_declared_sizes_beyond_the_blob_are_rejected_without_allocating(tmp_path, layer):
    # A 1 GB address-space limit: allocating what the layer declares would be a MemoryError.
    path = tmp_path / "sizes.kvr"
    path.write_text(seal([layer]))
    script = "print(outcome(lambda: _core.check_artifact(sys.argv[1])))"
    assert run_child(script, str(path), memory_mb=1024).strip() == "ValueError E0007"


@pytest.mark.parametrize(
    "delays, dt_ms",
    [
        # 2^32 * 2^32 wraps to 0 entries, which an empty blob would match
        ({"encoding": "dense", "delays_b64": ""}, 1.0),
        ({"encoding": "dense", "delays_b64": "AAAA"}, 0.5),
    ],
)
def test_delay_count_that_overflows_is_a_length_mismatch(delays, dt_ms):
    with pytest.raises(ValueError) as caught:
        _core.compile_to_kvr(graph([ir_dense(2**32, 2**32, delays=delays)], dt_ms), "sim")
    assert first_line(caught).startswith("E0109: ")


@pytest.mark.parametrize(
    "out_features",
    [
        2**29,
        2**40,
        pytest.param(2**62, id="beyond-vector-size"),
    ],
)
def test_width_declared_by_an_empty_blob_is_an_internal_fault(tmp_path, out_features):
    # in_features 0 makes the declared weight count 0, so the layer loads; its width is only a
    # number, which the run must refuse before trying to allocate it.
    path = tmp_path / "wide.kvr"
    path.write_text(seal([dense(0, out_features), lif()]))
    script = """
    _core.check_artifact(sys.argv[1])
    print(outcome(lambda: _core.run_sim(sys.argv[1], [[[]]], threads=1)))
    """
    assert run_child(script, str(path), memory_mb=2048).strip() == "InternalError"


def test_a_run_that_cannot_fit_in_memory_is_refused_before_it_starts(tmp_path):
    # 766 bytes of artifact whose 2^28 outputs per step, over 64 samples of 100 steps, would take
    # terabytes: both entry points refuse it with the figures, before allocating any of it.
    path = tmp_path / "wide.kvr"
    path.write_text(seal([dense(0, 2**28), lif()]))
    script = """
    import numpy as np
    import kovarine
    try:
        _core.run_sim(sys.argv[1], [[[]] * 100] * 64, threads=2)
    except BaseException as error:
        print(type(error).__name__, error)
    try:
        kovarine.load(sys.argv[1]).simulate(np.zeros((64, 100, 0), np.float32), threads=2)
    except BaseException as error:
        print(type(error).__name__, error)
    """
    core, model = run_child(script, str(path), timeout=60).strip().splitlines()
    for line, kind in ((core, "InternalError"), (model, "MemoryLimitError")):
        assert line.startswith(f"{kind} not enough memory for this run: it needs about "), line
        assert "TiB" in line and "layer 1 (lif) is responsible for most" in line, line


# ---- nesting --------------------------------------------------------------------------------


def nested(depth):
    return "[" * depth + "]" * depth


# Where nesting is placed, as text around the nested arrays, and how many levels enclose them.
ARTIFACT_PLACES = {
    "skipped-top-level-key": (
        lambda inner: seal([]).replace('"target"', f'"x": {inner}, "target"', 1), 1),
    "layer-record-key": (
        lambda inner: seal([lif()]).replace('"type": "lif"', f'"x": {inner}, "type": "lif"', 1), 4),
}
IR_PLACES = {
    "top-level-key": (lambda inner: '{"x": %s, "dt_ms": 1.0, "layers": [%s]}'
                      % (inner, json.dumps(IR_LIF)), 1),
    "layer-key": (lambda inner: '{"dt_ms": 1.0, "layers": [{"x": %s, %s]}'
                  % (inner, json.dumps(IR_LIF)[1:]), 3),
    "delays-key": (lambda inner: graph([ir_dense(1, 1, "AAAAAA==", {
        "encoding": "dense", "delays_b64": "AAA=", "x": "@"})]).replace('"@"', inner), 4),
}


@pytest.mark.parametrize("total", [127, 128, 129])
@pytest.mark.parametrize("place", ARTIFACT_PLACES)
def test_artifact_nesting_limit(write_artifact, place, total):
    make, enclosing = ARTIFACT_PLACES[place]
    path = write_artifact(make(nested(total - enclosing)))
    if total < 128:
        assert _core.check_artifact(path) is None
    else:
        with pytest.raises(ValueError) as caught:
            _core.check_artifact(path)
        assert first_line(caught).startswith(
            "E0008: artifact JSON parse error: recursion limit exceeded at line ")


@pytest.mark.parametrize("total", [127, 128, 129])
@pytest.mark.parametrize("place", IR_PLACES)
def test_graph_ir_nesting_limit(place, total):
    make, enclosing = IR_PLACES[place]
    text = make(nested(total - enclosing))
    if total < 128:
        assert _core.compile_to_kvr(text, "sim")[0].startswith("{")
    else:
        with pytest.raises(ValueError) as caught:
            _core.compile_to_kvr(text, "sim")
        assert first_line(caught).startswith(
            "E0108: Graph IR JSON parse error: recursion limit exceeded at line ")


def test_nesting_far_beyond_the_limit_does_not_overflow_the_stack(tmp_path):
    # A million levels, opened and never closed, of arrays, objects and both in turn, at the top
    # and inside a skipped key: a recursive reader without the limit would overflow its stack.
    depth = 10**6
    shapes = ["[" * depth, '{"a":' * depth, '[{"a":' * (depth // 2)]
    texts = shapes + ['{"x": ' + s for s in shapes]
    paths = []
    for i, text in enumerate(texts):
        path = tmp_path / f"deep{i}.kvr"
        path.write_text(text)
        paths.append(str(path))
    script = """
    for path in sys.argv[1:]:
        text = open(path).read()
        print(outcome(lambda: _core.check_artifact(path)),
              outcome(lambda: _core.compile_to_kvr(text, "sim")))
    """
    lines = run_child(script, *paths).splitlines()
    assert lines == ["ValueError E0008 ValueError E0108"] * len(texts)


# ---- 100 MB texts ---------------------------------------------------------------------------

BIG = 100 * 2**20


def test_hundred_megabyte_texts_in_an_artifact(write_artifact):
    big = "a" * BIG
    # skipped and unused texts load; the canonical text is kept small, since only it is hashed
    small_canonical = '{"layers":[]}'
    assert _core.check_artifact(write_artifact(
        seal([], canonical=small_canonical).replace('"target"', f'"x": "{big}", "target"'))) is None
    assert _core.check_artifact(write_artifact(
        seal([], canonical=small_canonical).replace('"sim"', f'"{big}"', 1))) is None
    # a 100 MB blob of about 20 M weights
    weights = blob(0.25, 0.5, 1.0) * (BIG // 16)  # 12 bytes: 16 symbols, no padding
    count = len(weights) // 16 * 3
    assert _core.check_artifact(write_artifact(
        seal([dense(1, count, weights)], canonical=small_canonical))) is None
    # a 100 MB layer type ends up in the diagnostic whole
    with pytest.raises(ValueError) as caught:
        _core.check_artifact(write_artifact(seal([{"type": big}])))
    assert len(str(caught.value)) > BIG


def test_hundred_megabyte_arguments():
    with pytest.raises(ValueError) as caught:
        _core.check_artifact("x" * BIG)
    assert first_line(caught).startswith("E0001: artifact file not found: xxx")
    padded = graph([IR_LIF]) + " " * BIG
    assert _core.compile_to_kvr(padded, "sim")[0].startswith("{")
    with pytest.raises(ValueError) as caught:
        _core.compile_to_kvr(graph([dict(IR_LIF, reset="z" * BIG)]), "sim")
    assert first_line(caught).startswith("E0107: ")
    with pytest.raises(ValueError) as caught:
        _core.compile_to_kvr(graph([IR_LIF]), "s" * BIG)
    assert first_line(caught).startswith("E0108: ")


# ---- thread counts --------------------------------------------------------------------------


def test_thread_counts_give_a_result_or_an_internal_fault(write_artifact):
    layers = [dense(2, 2, blob(0.5, 1.0, -1.0, 2.0)), lif()]
    path = write_artifact(seal(layers))
    script = """
    batch = [[[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]]] * 5
    first = None
    for threads in (0, 1, 64, 10**6, 2**64 - 1):
        try:
            result = _core.run_sim(sys.argv[1], batch, threads=threads)
        except BaseException as error:
            kind = type(error)
            print(threads, kind.__qualname__, kind.__mro__[1] is BaseException, bool(str(error)))
        else:
            first = first or result
            print(threads, "same" if result[0] == first[0] else "differs")
    print("usable", _core.run_sim(sys.argv[1], batch, threads=1)[0] == first[0])
    """
    assert run_child(script, path).splitlines() == [
        "0 same", "1 same", "64 same",
        "1000000 InternalError True True", "18446744073709551615 InternalError True True",
        "usable True",
    ]


@pytest.mark.skipif(SANITIZED, reason="an instrumented build cannot run under an address limit")
def test_a_pool_that_cannot_start_under_an_address_space_limit_is_an_internal_fault(
        write_artifact):
    # 64 worker stacks need about 512 MiB of address space: limits around the process's size
    # plus that make some threads fail to start, which must never end the process.
    path = write_artifact(seal([dense(2, 2, blob(0.5, 1.0, -1.0, 2.0)), lif()]))
    script = """
    import resource
    import numpy as np
    import kovarine
    model = kovarine.load(sys.argv[1])
    batch = np.ones((64, 3000, 2), dtype=np.float32)  # enough work for the model's pool
    expected = _core.run_sim(sys.argv[1], batch, threads=1)[0]
    size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) << 10
    for extra in range(0, 900 << 20, 48 << 20):
        resource.setrlimit(resource.RLIMIT_AS, (size + extra, resource.RLIM_INFINITY))
        core = outcome(lambda: _core.run_sim(sys.argv[1], batch, threads=64))
        engine = outcome(lambda: kovarine.load(sys.argv[1]).simulate(batch, threads=64))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(core, engine)
    print("usable", _core.run_sim(sys.argv[1], batch, threads=2)[0] == expected)
    """
    lines = run_child(script, path).splitlines()
    assert lines[-1] == "usable True"
    for outcomes in zip(*(line.split() for line in lines[:-1])):  # run_sim's, then the model's
        assert set(outcomes) <= {"ok", "InternalError", "MemoryError"}
        assert "InternalError" in outcomes and "ok" in outcomes


# ---- batches: ragged, non-finite, in other containers ---------------------------------------

LAYERS = [dense(3, 2, blob(0.5, -1.0, 2.0, 1.0, 1.0, -0.5), blob(0.25, 0.0)),
          lif(threshold=0.75, alpha=0.9, alpha_syn=0.5)]


@pytest.mark.parametrize(
    "batch, got",
    [
        ([[[1, 0, 1], [1, 0]]], 2),
        ([[[1, 0, 1]], [], [[1, 0, 1], []]], 0),
        ([[[1, 0, 1]] * 3, [[1, 0, 1, 1]]], 4),
    ],
)
def test_ragged_rows_are_a_width_diagnostic(write_artifact, batch, got):
    with pytest.raises(ValueError) as caught:
        _core.run_sim(write_artifact(seal(LAYERS)), batch)
    assert first_line(caught) == (
        f"E0010: input dimension mismatch: model expects 3 input neurons, got {got}.")


def seal_infinite(layers):
    """seal() for layers holding infinities, written 1e39 (beyond binary32, so read as inf);
    the canonical text is a stand-in, since the loader only checks its CRC."""
    return seal(layers, canonical='{"layers":[]}').replace("Infinity", "1e39")


NON_FINITE = [
    # input values
    (LAYERS, [[[NAN, 1, INF], [-INF, NAN, 1], [1e39, -1e39, 0.5]]]),
    # weights, bias and LIF parameters (JSON has no NaN: only blobs and inputs carry it)
    ([dense(2, 2, blob(NAN, 1.0, INF, -INF), blob(-INF, NAN)), lif(INF, 1.0, -INF)],
     [[[1, 1], [1, 0], [0, 1]]]),
    ([dense(2, 1, blob(INF, INF)), lif(-INF, 1.0, INF, reset="zero")], [[[1, 1], [1, 1]]]),
    ([lif(-INF, 0.5, INF)], [[[INF, -INF, NAN, 1.0], [1.0, 1.0, 1.0, 1.0]]]),
]


@pytest.mark.parametrize("layers, batch", NON_FINITE)
def test_non_finite_values_simulate_like_the_reference(write_artifact, layers, batch):
    spikes, stats, transcript = _core.run_sim(write_artifact(seal_infinite(layers)), batch)
    expected_spikes, expected_stats, expected_transcript = ref.run_sim(
        layers, batch, wall_secs=stats["wall_secs"])
    assert [[[ref.bits(x) for x in row] for row in s] for s in spikes] == \
        [[[ref.bits(x) for x in row] for row in s] for s in expected_spikes]
    assert stats == expected_stats
    assert transcript == expected_transcript


@pytest.mark.parametrize(
    "layer, message",
    [
        (lif(alpha=1e39), "alpha=inf is outside (0, 1]"),
        (lif(alpha=-1e39), "alpha=-inf is outside (0, 1]"),
        (lif(threshold=None), "lif parse error: invalid type: null, expected f32"),
    ],
)
def test_non_finite_lif_parameters_are_diagnostics(write_artifact, layer, message):
    with pytest.raises(ValueError) as caught:
        _core.check_artifact(write_artifact(seal([layer])))
    assert message in first_line(caught)


@pytest.mark.parametrize(
    "layer, dt_ms, outcome",
    [
        (dict(IR_LIF, tau_mem=1e308, tau_syn=1e-308), 5e-324, "compiles"),
        (dict(IR_LIF, tau_syn=-1e-300), 1.0, "compiles"),  # alpha_syn overflows: written null
        (dict(IR_LIF, threshold=1e39), 1.0, "compiles"),   # written null, which the loader refuses
        (IR_LIF, 1e308, "E0101"),
        (IR_LIF, -1e308, "compiles"),
        (dict(IR_LIF, tau_mem=1e400), 1.0, "E0108"),
    ],
)
def test_extreme_graph_ir_numbers(layer, dt_ms, outcome):
    text = graph([layer], dt_ms).replace("Infinity", "1e400")
    if outcome == "compiles":
        artifact, _ = _core.compile_to_kvr(text, "sim")
        json.loads(artifact, parse_constant=pytest.fail)  # no NaN or Infinity written
    else:
        with pytest.raises(ValueError) as caught:
            _core.compile_to_kvr(text, "sim")
        assert first_line(caught).startswith(outcome + ": ")


def unaligned(array):
    """A C-contiguous copy of `array` whose data starts one byte past an aligned address."""
    raw = np.frombuffer(bytearray(array.nbytes + 1), dtype=np.uint8)
    copy = raw[1:].view(array.dtype).reshape(array.shape)
    copy[...] = array
    assert not copy.flags.aligned and copy.flags.c_contiguous
    return copy


ROWS = [[[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]], [[1.0, 1.0, 0.0], [NAN, INF, -0.0]]]
F32_ROWS = np.array(ROWS, dtype=np.float32)

def wide_view():
    wide = np.zeros((2, 2, 6), dtype=np.float32)
    wide[:, :, ::2] = F32_ROWS
    return wide[:, :, ::2]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: (tuple(tuple(r) for r in ROWS[0]), ROWS[1]), id="tuples"),
        pytest.param(lambda: F32_ROWS, id="float32"),
        pytest.param(lambda: F32_ROWS.astype(np.float64), id="float64"),
        pytest.param(lambda: F32_ROWS.astype(">f4"), id="big-endian"),
        pytest.param(lambda: np.asfortranarray(F32_ROWS), id="fortran-order"),
        pytest.param(wide_view, id="strided-view"),
        pytest.param(lambda: np.array(ROWS, dtype=object), id="object-array"),
        pytest.param(lambda: unaligned(F32_ROWS), id="unaligned-float32"),
        pytest.param(lambda: unaligned(F32_ROWS.astype(np.float64)), id="unaligned-float64"),
    ],
)
def test_every_batch_container_gives_the_same_result(write_artifact, make):
    path = write_artifact(seal(LAYERS))
    expected = _core.run_sim(path, ROWS)
    got = _core.run_sim(path, make())
    assert [[[ref.bits(x) for x in row] for row in s] for s in got[0]] == \
        [[[ref.bits(x) for x in row] for row in s] for s in expected[0]]


# ---- paths ----------------------------------------------------------------------------------


def test_special_files_are_not_read(tmp_path):
    # Opening a FIFO without a writer, reading /dev/zero or a socket would block or never end.
    fifo = tmp_path / "pipe.kvr"
    os.mkfifo(fifo)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock.kvr"))
    try:
        paths = [str(fifo), "/dev/zero", "/dev/null", "/dev/urandom",
                 str(tmp_path / "sock.kvr"), str(tmp_path)]
        script = """
        for path in sys.argv[1:]:
            print(outcome(lambda: _core.check_artifact(path)),
                  outcome(lambda: _core.run_sim(path, [[[1.0]]])))
        """
        lines = run_child(script, *paths, timeout=60).splitlines()
    finally:
        sock.close()
    assert lines == ["ValueError E0001 ValueError E0001"] * len(paths)


@pytest.mark.parametrize("name", [b"\xff\xfe.kvr", b"caf\xe9.kvr", b"a\xed\xa0\x80b.kvr"])
def test_paths_that_are_not_utf8_fail_conversion(tmp_path, write_artifact, name):
    # The file exists, but its name has no UTF-8 form: the str holds surrogate escapes.
    raw = os.fsencode(tmp_path) + b"/" + name
    with open(raw, "w") as f:
        f.write(seal([]))
    path = os.fsdecode(raw)
    for call, parameter in [(lambda: _core.check_artifact(path), "path"),
                            (lambda: _core.run_sim(path, []), "artifact_path")]:
        with pytest.raises(UnicodeEncodeError) as caught:
            call()
        assert caught.value.__notes__ == [f"while processing '{parameter}'"]


def test_non_ascii_utf8_path_loads(tmp_path):
    path = tmp_path / "модель é 😀.kvr"
    path.write_text(seal([]), encoding="utf-8")
    assert _core.check_artifact(str(path)) is None


def test_artifact_changing_between_calls_is_read_afresh(tmp_path):
    path = tmp_path / "changing.kvr"
    batch = [[[1.0, 1.0]]]

    def write(weights):
        path.write_text(seal([dense(2, 1, blob(*weights))]))

    write([1.0, 2.0])
    assert _core.run_sim(str(path), batch)[0] == [[[3.0]]]
    write([5.0, -1.0])
    assert _core.run_sim(str(path), batch)[0] == [[[4.0]]]
    text = path.read_text()
    path.write_text(text.replace('"crc32": "', '"crc32": "f', 1))
    with pytest.raises(ValueError, match="^E0009: "):
        _core.check_artifact(str(path))
    path.write_text(text[: len(text) // 2])
    with pytest.raises(ValueError, match="^E0008: "):
        _core.run_sim(str(path), batch)
    path.unlink()
    with pytest.raises(ValueError, match="^E0001: "):
        _core.check_artifact(str(path))
    write([1.0, 2.0])
    assert _core.run_sim(str(path), batch)[0] == [[[3.0]]]


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("argument", ["threads", "seed"])
def test_the_simulation_sees_the_input_as_it_was_converted(write_artifact, dtype, argument):
    # threads and seed are converted after the input; an __index__ that writes to the array and
    # then frees its memory (a resize without reference checks) must change nothing.
    path = write_artifact(seal(LAYERS))
    script = f"""
    import numpy as np
    batch = (np.random.default_rng(3).random((4, 20, 3)) < 0.5).astype("{dtype}")
    expected = _core.run_sim(sys.argv[1], batch.copy(), threads=1, seed=1)

    class Meddling:
        def __index__(self):
            batch[...] = 1.0
            batch.resize((1,), refcheck=False)
            return 1

    result = _core.run_sim(sys.argv[1], batch, **{{"threads": 1, "seed": 1, "{argument}": Meddling()}})
    print(result[0] == expected[0], result[1]["synaptic_ops"] == expected[1]["synaptic_ops"])
    """
    assert run_child(script, path).strip() == "True True"
