"""The model API on inputs whose work or bookkeeping does not follow their size in bytes: shapes
with a zero extent and astronomically many rows, shapes whose products overflow, buffers that
leave their strides out, a deep model whose small input hides a long run, a forked child's pool.
Each call answers in time proportional to its real work, or is refused before any work with an
error naming the shape or the figures; nothing is spent before the memory check has seen it.
Cases that hung or crashed run in a child interpreter with a time limit."""

import ctypes
import os
import subprocess
import sys
import textwrap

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


def test_a_shape_whose_rows_overflow_is_refused_naming_it(artifact):
    testbuffer = pytest.importorskip("_testbuffer")
    model = kovarine.load(artifact([lif()]))
    # Zero bytes, 2^64 rows: samples x steps wraps to 0 in 64 bits.
    wrapped = testbuffer.ndarray([0], shape=[2**20, 2**44, 0], format="B", strides=[1, 1, 1],
                                 flags=0)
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


def test_a_deep_model_with_a_short_input_answers_ctrl_c(artifact):
    # 64 neuron layers, 20,000 wide, 20,000 steps of one sample: a few rows, minutes of work.
    # Counted by its rows alone, the run went on the calling thread and ignored SIGINT until done.
    out = run_child("""
        import os, signal, sys, threading, time
        # A child of a parent that ignores SIGINT (a background job, some CI runners) inherits
        # that, and Python then leaves SIGINT ignored: the run would rightly go on to the end.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        model = kovarine.load(sys.argv[1])
        spikes = np.broadcast_to(np.float32(0.7), (1, 20_000, 20_000))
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
            print("interrupted", time.monotonic() - sent[0] < 10)
    """, artifact([lif(threshold=2.0)] * 64), timeout=60)
    assert out.strip() == "interrupted True"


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


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=inputs())
def test_any_buffer_reads_as_numpy_converts_it(tmp_path_factory, case):
    path = tmp_path_factory.getbasetemp() / "layerless.kvr"
    if not path.exists():
        path.write_text(seal([]), encoding="utf-8")
    model = kovarine.load(path)
    given, read = case
    if read is None:
        with pytest.raises(TypeError):
            model.simulate(given)
        return
    result = model.simulate(given)
    assert result.spikes.shape == read.shape
    if read.size:
        assert result.spikes.dtype == np.float32
        # Bit for bit (signed zeros included); a NaN's payload is the platform's to keep.
        same = (result.spikes.view(np.uint32) == read.view(np.uint32)) | (
            np.isnan(result.spikes) & np.isnan(read))
        assert same.all()
