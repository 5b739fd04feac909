"""The model API on inputs whose work or bookkeeping does not follow their size in bytes: shapes
with a zero extent and astronomically many rows, shapes whose products overflow, buffers that
leave their strides out, a deep model whose small input hides a long run, a forked child's pool.
Each call answers in time proportional to its real work, or is refused before any work with an
error naming the shape or the figures; nothing is spent before the memory check has seen it.
Cases that hung or crashed run in a child interpreter with a time limit."""

import base64
import ctypes
import json
import os
import resource
import struct
import subprocess
import sys
import textwrap
import zlib
from datetime import timedelta

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kovarine
from conftest import blob, seal

SANITIZED = bool(os.environ.get("KOVARINE_SANITIZED"))


def dense(n_in, n_out, weight=0.25, bias=None):
    return {"type": "dense", "in_features": n_in, "out_features": n_out,
            "weights_b64": blob(*[weight] * (n_in * n_out)),
            "bias_b64": None if bias is None else blob(*[bias] * n_out)}


def lif(alpha=0.9, threshold=0.5):
    return {"type": "lif", "threshold": threshold, "alpha": alpha, "alpha_syn": None,
            "reset": "subtract"}


@pytest.fixture
def artifact(tmp_path):
    """artifact(layers) -> the path of a sealed artifact of those layers."""
    count = iter(range(1000))

    def write(layers):
        path = tmp_path / f"model{next(count)}.kvr"
        path.write_text(seal(layers), encoding="utf-8")
        return str(path)

    return write


def run_child(script, *args, timeout=60):
    """`script` in a fresh interpreter (with numpy and kovarine imported); its standard output.
    A hang fails the test at the time limit instead of holding the session."""
    source = "import numpy as np\nimport kovarine\n" + textwrap.dedent(script)
    child = subprocess.run([sys.executable, "-c", source, *args], capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
    assert child.returncode == 0, child.stderr[-3000:]
    return child.stdout


# (layers, the child's expression for the input, time-major, what the call answers). Every input
# here has no bytes, or almost none, but up to 2^62 rows.
ZERO_BYTES = {
    "zero-width rows, neurons only": (
        [lif()], "np.empty((2**30, 2**30, 0), np.uint8)", False, "(1073741824, 1073741824, 0) 0 0"),
    "zero-width rows, a model without layers": (
        [], "np.empty((2**30, 2**30, 0), np.uint8)", False, "(1073741824, 1073741824, 0) 0 0"),
    "zero-width rows into a dense layer": (
        [dense(3, 2), lif()], "np.empty((2**30, 2**30, 0), np.uint8)", False,
        "ValueError E0010"),
    "more zero-width rows than a result can hold": (
        [lif()], "np.empty((2**31, 2**31, 0), np.uint8)", False, "ValueError spike"),
    "no steps in a huge batch": (
        [dense(3, 2), lif()], "np.empty((2**40, 0, 3), np.float32)", False,
        "(1099511627776, 0, 2) 0 0"),
    "no steps in a huge time-major batch": (
        [lif()], "np.empty((0, 2**50, 7), np.float32)", True, "(1125899906842624, 0, 7) 0 0"),
}


@pytest.mark.parametrize("layers, make, time_major, answer", ZERO_BYTES.values(), ids=ZERO_BYTES)
def test_inputs_without_bytes_are_answered_at_once(artifact, layers, make, time_major, answer):
    out = run_child(f"""
        import sys
        model = kovarine.load(sys.argv[1])
        try:
            result = model.simulate({make}, time_major={time_major})
            print(result.spikes.shape, result.stats["total_spikes"], result.stats["synaptic_ops"])
        except ValueError as error:
            print("ValueError", str(error)[:5])
    """, artifact(layers), timeout=60)
    assert out.strip() == answer


@pytest.mark.parametrize("layers", [[lif()], []], ids=["neurons only", "no layers"])
@pytest.mark.parametrize("exporter", ["buffer", "__buffer__"])
def test_a_shape_whose_rows_overflow_is_refused_naming_it(artifact, layers, exporter):
    testbuffer = pytest.importorskip("_testbuffer")
    model = kovarine.load(artifact(layers))
    # Zero bytes, 2^64 rows: samples x steps wraps to 0 in 64 bits (numpy refuses to make it).
    wrapped = testbuffer.ndarray([0], shape=[2**20, 2**44, 0], format="B", strides=[1, 1, 1],
                                 flags=0)
    if exporter == "__buffer__":
        wrapped = Exporter(wrapped)
    with pytest.raises(ValueError, match=r"spikes of shape \(1048576, 17592186044416, 0\) have "
                                         "more rows or values than a batch can"):
        model.simulate(wrapped)


def test_a_buffer_without_strides_reads_as_c_contiguous(artifact):
    # ctypes exports C-contiguous arrays without strides, as the buffer protocol allows.
    model = kovarine.load(artifact([dense(3, 2, 0.75), lif()]))
    values = np.arange(2 * 4 * 3, dtype=np.float32).reshape(2, 4, 3) % 3 - 1
    exported = (ctypes.c_float * 3 * 4 * 2)()
    ctypes.memmove(exported, values.tobytes(), values.nbytes)
    assert memoryview(exported).shape == (2, 4, 3)
    expected = model.simulate(values)
    got = model.simulate(exported)
    assert np.array_equal(got.spikes, expected.spikes)
    assert got.stats["synaptic_ops"] == expected.stats["synaptic_ops"]


@pytest.mark.skipif(SANITIZED, reason="an instrumented build reserves terabytes of address space")
def test_a_hundred_million_empty_rows_spend_nothing_before_the_memory_check(artifact):
    out = run_child("""
        import resource, sys
        # 512 MiB beyond what the interpreter, numpy and its threads have mapped: neither a row
        # index for this input (800 MB) nor the 2 GB output below fits.
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
        limit = mapped + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        rows = np.empty((10**8, 1, 0), np.uint8)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(kovarine.load(sys.argv[1]).simulate(rows).spikes.shape)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print("grew under 64 MiB" if grown < 64 << 10 else f"grew {grown} KiB")
        try:
            # The same rows into a layer with outputs: 2 GB of output, refused with figures.
            kovarine.load(sys.argv[2]).simulate(rows)
        except MemoryError as error:
            print(str(error).split(":")[0])
    """, artifact([lif()]), artifact([dense(0, 5, bias=1.0)]))
    assert out.splitlines() == ["(100000000, 1, 0)", "grew under 64 MiB",
                                "not enough memory for this run"]


def interrupted(path, spikes):
    """What a child answers to SIGINT sent while it simulates `spikes` (the child's expression)
    on one worker: "interrupted True" when the run ends in KeyboardInterrupt within 3 s (it
    takes milliseconds; a run looked at only between blocks of steps takes seconds more)."""
    return run_child(f"""
        import os, signal, sys, threading, time
        # A child of a parent that ignores SIGINT (a background job, some CI runners) inherits
        # that, and Python then leaves SIGINT ignored: the run would rightly go on to the end.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        model = kovarine.load(sys.argv[1])
        spikes = {spikes}
        sent = []
        def interrupt():
            # Sent once the run is under way, however slow or busy the machine: a quarter of a
            # second of CPU time spent, which only the run spends.
            start = time.process_time()
            while time.process_time() - start < 0.25:
                time.sleep(0.01)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        try:
            threading.Thread(target=interrupt, daemon=True).start()
            model.simulate(spikes, threads=1)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - sent[0] < 3)
    """, path, timeout=60).strip()


def test_a_deep_model_with_a_short_input_answers_ctrl_c(artifact):
    # 64 neuron layers, 20,000 wide, 20,000 steps of one sample: a few rows, minutes of work.
    # Counted by its rows alone, the run went on the calling thread and ignored SIGINT until done.
    assert interrupted(artifact([lif(threshold=2.0)] * 64),
                       "np.broadcast_to(np.float32(0.7), (1, 20_000, 20_000))") == "interrupted True"


def model_document(folder, layers):
    """The path of a kvr-model-1 document compiled from Graph IR `layers`."""
    text, _, version = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": layers}), "sim")
    assert version == "kvr-model-1"
    path = folder / f"model{len(list(folder.glob('*.kvr')))}.kvr"
    path.write_text(text, encoding="utf-8")
    return str(path)


def f32_blob(*values):
    return base64.b64encode(np.asarray(values, dtype="<f4").tobytes()).decode()


def neuron(size, **switches):
    return {"type": "neuron", "size": size, "fire": "above", "decay": 0.9, "threshold": 0.5,
            "reset": "subtract", **switches}


def conv(shape, out_channels, kernel, stride=1, padding=0):
    return {"type": "conv2d", "in_channels": shape[0], "input_shape": list(shape),
            "out_channels": out_channels, "kernel_h": kernel, "kernel_w": kernel,
            "stride": [stride, stride], "padding": [padding, padding],
            "weights_b64": f32_blob(*[0.01] * (out_channels * shape[0] * kernel * kernel))}


def pool(shape, mode, kernel, padding=0, **options):
    return {"type": "pool2d", "mode": mode, "input_shape": list(shape), "kernel_h": kernel,
            "kernel_w": kernel, "padding": [padding, padding], **options}


def delayed(n_in, n_out, delay):
    return {"type": "dense", "in_features": n_in, "out_features": n_out,
            "weights_b64": f32_blob(*[0.001] * (n_in * n_out)),
            "delays": {"encoding": "sparse",
                       "delays_b64": base64.b64encode(struct.pack("<IH", 0, delay)).decode()}}


# Layers whose work does not follow their outputs (a few values a step, seconds to minutes of
# work in all), one sample of a few rows: each run must go to the pool, and a convolution or a
# pooling whose block of 16 steps takes 10 s or more must be looked at within the layer.
LONG_STEPS = {
    "convolution": ([conv((32, 128, 128), 128, 9, stride=1, padding=4)],
                    "np.broadcast_to(np.float32(1), (1, 64, 32 * 128 * 128))"),
    "pooling": ([pool((1, 1024, 1024), "max", 1023, padding=511, stride=[16, 16])],
                "np.broadcast_to(np.float32(1), (1, 32, 1024 * 1024))"),
    "all-to-all recurrence": ([neuron(2000, recurrence="all_to_all", recurrent_weights=1e-4),
                               {"type": "dense", "in_features": 2000, "out_features": 1,
                                "weights_b64": f32_blob(*[0.001] * 2000)}],
                              "np.broadcast_to(np.float32(1), (1, 20000, 2000))"),
    "synaptic delays": ([delayed(1000, 1000, 5), neuron(1000),
                         {"type": "dense", "in_features": 1000, "out_features": 1,
                          "weights_b64": f32_blob(*[0.001] * 1000)}],
                        "np.broadcast_to(np.float32(1), (1, 100000, 1000))"),
}


@pytest.mark.parametrize("layers, spikes", LONG_STEPS.values(), ids=LONG_STEPS)
def test_a_layer_whose_steps_take_long_answers_ctrl_c(tmp_path, layers, spikes):
    assert interrupted(model_document(tmp_path, layers), spikes) == "interrupted True"


@pytest.mark.parametrize("mode, include_pad, expected", [
    ("max", True, 3.0), ("sum", True, 3.0), ("average", False, 3.0),
    # (2^40 + 1)^2 window positions, rounded once to binary32: 2^80.
    ("average", True, 3.0 * 2.0**-80),
])
def test_a_pooling_window_of_any_size_visits_only_the_map(tmp_path, mode, include_pad, expected):
    # One value under a window 2^40 + 1 wide, padded by half of it: the one position on the map
    # is found at once (the window's every position was visited: hours for one value).
    path = model_document(tmp_path, [pool((1, 1, 1), mode, 2**40 + 1, padding=2**39,
                                          count_include_pad=include_pad)])
    out = run_child("""
        import sys
        print(kovarine.load(sys.argv[1]).simulate(np.full((2, 3, 1), 3, np.float32)).spikes.ravel().tolist())
    """, path, timeout=60)
    assert out.strip() == str([expected] * 6)


def test_a_forked_child_starts_its_own_workers(artifact):
    out = run_child("""
        import os, sys
        model = kovarine.load(sys.argv[1])
        batch = np.ones((64, 50, 300), np.float32)
        expected = model.simulate(batch, threads=2).spikes  # starts the model's pool
        pid = os.fork()
        if pid == 0:
            import signal
            signal.alarm(30)  # a child that waits for its parent's workers ends here
            same = np.array_equal(model.simulate(batch, threads=2).spikes, expected)
            os._exit(0 if same else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
    """, artifact([dense(300, 40, 0.01), lif()]), timeout=90)
    assert out.strip() == "child 0"


@pytest.mark.parametrize("layers, spikes, threads, message", [
    ([dense(3, 2), lif()], np.zeros((20_000, 1, 3), np.float32), 20_000,
     "cannot start a pool of 20000 worker threads: at most 16382 are supported"),
    ([{**dense(0, 0), "out_features": 2**28 + 1}], np.zeros((1, 1, 0), np.float32), 0,
     "cannot simulate layer 0: 268435457 outputs per step, at most 268435456 are supported"),
])
def test_limits_of_the_simulator_are_errors_of_the_input(artifact, layers, spikes, threads,
                                                         message):
    # An ordinary exception (caught by `except Exception`), not the internal fault.
    with pytest.raises(ValueError, match=message):
        kovarine.load(artifact(layers)).simulate(spikes, threads=threads)


@pytest.mark.skipif(SANITIZED, reason="an instrumented build reserves terabytes of address space")
def test_a_model_whose_prepared_weights_do_not_fit_is_refused_when_loaded(artifact):
    # 8 MB of weights to a single output; laid out for the kernels, every column is padded to a
    # register: 128 MB, more than the room left under the limit.
    out = run_child("""
        import resource, sys
        with open("/proc/self/statm") as statm:
            mapped = int(statm.read().split()[0]) * resource.getpagesize()
        limit = mapped + (96 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            kovarine.load(sys.argv[1])
            print("loaded")
        except MemoryError as error:
            print(str(error)[:41])
    """, artifact([dense(2_000_000, 1, 0.5)]))
    assert out.strip() == "not enough memory to prepare this model:"


@pytest.mark.skipif(SANITIZED, reason="an instrumented build reserves terabytes of address space")
def test_a_model_too_large_to_read_is_a_memory_error(tmp_path):
    # A document of 2 KB whose one recurrent weight stands for 10^10 of them, read under a limit:
    # the allocation that fails while the lock is released once left it released, and raising
    # the MemoryError then crashed the interpreter.
    text, _, _ = kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [
        neuron(2, recurrence="all_to_all", recurrent_weights=0.5)]}), "sim")
    document = json.loads(text)
    document["model"]["layers"][0].update(size=100_000, recurrent_weights=0.5)
    canonical = json.dumps(document["model"], sort_keys=True, separators=(",", ":"))
    document["metadata"].update(model_canonical=canonical,
                                crc32=format(zlib.crc32(canonical.encode()), "08x"))
    path = tmp_path / "recurrent.kvr"
    path.write_text(json.dumps(document), encoding="utf-8")
    out = run_child("""
        import resource, sys
        with open("/proc/self/statm") as statm:
            limit = int(statm.read().split()[0]) * resource.getpagesize() + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for call in (kovarine.check_model, kovarine.load):
            try:
                call(sys.argv[1])
            except MemoryError:
                print("MemoryError")
    """, str(path))
    assert out.split() == ["MemoryError", "MemoryError"]


@pytest.mark.skipif(SANITIZED, reason="an instrumented build reserves terabytes of address space")
def test_input_rows_converted_to_binary32_are_counted_by_the_memory_check(tmp_path):
    # One row of 2^26 values repeated for 4 steps: as float64, converted a block of rows at a
    # time, 4 rows of binary32 (1 GiB) beyond the limit; as float32, read where it lies.
    path = model_document(tmp_path, [pool((1, 8192, 8192), "max", 8192)])
    out = run_child("""
        import resource, sys
        model = kovarine.load(sys.argv[1])
        rows = [np.full(8192 * 8192, 0.5, dtype) for dtype in (np.float32, np.float64)]
        with open("/proc/self/statm") as statm:
            limit = int(statm.read().split()[0]) * resource.getpagesize() + (512 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for row in rows:
            try:
                spikes = np.broadcast_to(row, (1, 4, row.size))
                print(model.simulate(spikes, threads=1).spikes.ravel().tolist())
            except MemoryError as error:
                print(str(error).split(" (")[0])
    """, path)
    assert out.splitlines() == [str([0.5] * 4),
                                "not enough memory for this run: it needs about 1.0 GiB"]


def test_feature_maps_that_do_not_fit_are_refused_with_the_figures(tmp_path):
    # One input value, padded into 16 maps of 4001 x 4001 (a gigabyte a step), then pooled: the
    # memory check counts each kind's rows and what is recorded, before anything is allocated.
    path = model_document(tmp_path, [conv((1, 1, 1), 16, 1, padding=2000),
                                     pool((16, 4001, 4001), "sum", 1)])
    with pytest.raises(MemoryError, match=r"^not enough memory for this run: it needs about "
                                          r"[0-9.]+ TiB .*layer 1 \(pool2d\) is responsible"):
        kovarine.load(path).simulate(np.zeros((64, 100, 1), np.float32), record=[0])


@pytest.mark.parametrize("layers, key, message", [
    ([conv((1, 4, 4), 2, 3)], (0, "v_mem"), "layer 0 is not a LIF layer"),
    ([pool((1, 4, 4), "max", 2)], (0, "i_syn"), "layer 0 has no synaptic current"),
    ([neuron(3)], (0, "i_syn"), "layer 0 has no synaptic current"),
    ([neuron(3)], (0, "spikes"), "record takes layer positions"),
])
def test_what_a_layer_kind_does_not_keep_is_refused_when_recorded(tmp_path, layers, key, message):
    model = kovarine.load(model_document(tmp_path, layers))
    width = layers[0].get("size") or int(np.prod(layers[0]["input_shape"]))
    with pytest.raises(ValueError, match=message):
        model.simulate(np.zeros((1, 2, width), np.float32), record=[key])


# --- Any exporter, dtype, shape and layout: the values a layerless model hands back -----------

DTYPES = ["float32", "float64", "float16", "bool", "int8", "uint8", "int16", "uint16", "int32",
          "uint32", "int64", "uint64", ">f4", "complex64"]


class Exporter:
    """An object that offers only the buffer protocol, through __buffer__."""

    def __init__(self, values):
        self.values = values

    def __buffer__(self, flags):
        return memoryview(self.values)


@st.composite
def inputs(draw):
    """(what simulate is given, the binary32 values it must read, or None to be refused)."""
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    shape = draw(st.lists(st.integers(0, 4), min_size=3, max_size=3))
    if 0 in shape and draw(st.booleans()):
        # Rows without bytes in astronomic numbers.
        shape = [extent if extent == 0 else draw(st.sampled_from([3, 2**20, 2**26]))
                 for extent in shape]
    size = int(np.prod(shape))
    raw = np.frombuffer(draw(st.binary(min_size=size * dtype.itemsize,
                                       max_size=size * dtype.itemsize)), dtype=np.uint8)
    if dtype.kind == "b":
        raw = raw & 1
    values = raw.view(dtype).reshape(shape) if size else np.empty(shape, dtype)
    layout = draw(st.sampled_from(["c", "fortran", "reversed", "strided", "broadcast",
                                   "misaligned", "memoryview", "exporter", "ctypes"]))
    given = values
    if layout == "fortran":
        given = np.asfortranarray(values)
    elif layout == "reversed" and size:
        given = values[::-1, ::-1]
    elif layout == "strided" and size:
        given = np.repeat(values, 2, axis=2)[:, :, ::2]
    elif layout == "broadcast" and size:
        given = np.broadcast_to(values[:1, :1], shape)
    elif layout == "misaligned" and size:
        shifted = np.frombuffer(b"\0" + values.tobytes(), dtype=np.uint8)[1:]
        given = shifted.view(dtype).reshape(shape)
    elif layout == "memoryview" and dtype.isnative and dtype.kind != "c":
        given = memoryview(np.ascontiguousarray(values))
    elif layout == "exporter" and dtype.isnative and dtype.kind != "c":
        given = Exporter(np.ascontiguousarray(values))
    elif layout == "ctypes" and dtype == np.float32 and size:
        given = (ctypes.c_float * shape[2] * shape[1] * shape[0])()
        ctypes.memmove(given, np.ascontiguousarray(values).tobytes(), values.nbytes)
    if dtype.kind == "c":
        return given, None
    read = np.asarray(memoryview(given)).astype(np.float64).astype(np.float32)
    return given, read


# Every case holds at most 64 values: a generous bound of its time (hypothesis's deadline, per
# example) and of what the process's peak memory may grow by tells work or bookkeeping that
# follows the rows rather than the bytes.
@settings(max_examples=150, deadline=timedelta(seconds=5),
          suppress_health_check=[HealthCheck.too_slow])
@given(case=inputs())
def test_any_buffer_reads_as_numpy_converts_it(tmp_path_factory, case):
    folder = tmp_path_factory.getbasetemp()
    for name, layers in (("layerless.kvr", []), ("neurons.kvr", [lif()])):
        if not (folder / name).exists():
            (folder / name).write_text(seal(layers), encoding="utf-8")
    model, neurons = kovarine.load(folder / "layerless.kvr"), kovarine.load(folder / "neurons.kvr")
    given, read = case
    if read is None:
        with pytest.raises(TypeError):
            model.simulate(given)
        return
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = model.simulate(given)
    assert neurons.simulate(given).spikes.shape == read.shape
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 << 10  # KiB
    assert result.spikes.shape == read.shape
    if read.size:
        assert result.spikes.dtype == np.float32
        # Bit for bit (signed zeros included); a NaN's payload is the platform's to keep.
        same = (result.spikes.view(np.uint32) == read.view(np.uint32)) | (
            np.isnan(result.spikes) & np.isnan(read))
        assert same.all()
