"""Reference counts and memory: thousands of calls of each function of both modules (`_core`
and the model API over `_engine`), succeeding and failing in every way (argument errors, each
diagnostic, the internal fault, a progress callback that raises), leave the interpreter's total
reference count (on the debug interpreter, python3.14d), its allocated blocks, the C heap and
the resident memory where they were. `./dev test --sanitize` runs this file on the debug
interpreter, the soak (10^4 calls of each, marked slow) included."""

import ctypes
import ctypes.util
import gc
import json
import os
import sys

import numpy as np
import pytest

import kovarine
from conftest import blob, seal
from kovarine import _core

CALLS = 2000
WARM_UP = 200


def dense(n_in, n_out, weights=None, bias=None):
    return {"type": "dense", "in_features": n_in, "out_features": n_out,
            "weights_b64": blob(*([0.5] * (n_in * n_out))) if weights is None else weights,
            "bias_b64": bias}


LIF = {"type": "lif", "threshold": 0.5, "alpha": 0.9, "alpha_syn": 0.5, "reset": "subtract"}

ARTIFACTS = {
    "valid": seal([dense(3, 2), LIF]),
    "E0002": seal([], format_version="m1"),
    "E0004": seal([dense(3, 2), dense(4, 1)]),
    "E0005": seal([dict(LIF, reset="Zero")]),
    "E0006": seal([dense(1, 1, "AA\nA")]),
    "E0007": seal([dense(2, 2, blob(1.0))]),
    "E0008-text": '{"format_version": "m2-draft",',
    "E0008-layer": seal([{"type": "dense"}]),
    "E0009": seal([], crc="00000000"),
}

IR_LIF = {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"}


def ir(layers, dt_ms=1.0):
    return json.dumps({"dt_ms": dt_ms, "layers": layers})


def ir_dense(n_in, n_out, delays=None):
    layer = {"type": "dense", "in_features": n_in, "out_features": n_out,
             "weights_b64": blob(*([0.5] * (n_in * n_out)))}
    if delays is not None:
        layer["delays"] = {"encoding": "dense", "delays_b64": delays}
    return layer


GRAPHS = {
    "ok": ir([ir_dense(2, 2), IR_LIF]),
    "ok-advisory": ir([ir_dense(2, 2, "AgAEAAYACAA="), IR_LIF], dt_ms=0.5),
    "E0101": ir([dict(IR_LIF, tau_mem=0.5)]),
    "E0102": ir([ir_dense(1, 1, "AQA="), IR_LIF], dt_ms=0.5),
    "E0105": ir([]),
    "E0106": ir([ir_dense(2, 2), ir_dense(3, 1)]),
    "E0107": ir([dict(IR_LIF, reset="Zero")]),
    "E0108": '{"dt_ms": 1.0, "layers": [',
    "E0109": ir([ir_dense(2, 2, "AAAA")]),
}


class BrokenSequence:
    """A sequence whose iteration fails part way."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 1:
            raise RuntimeError("broken sequence")
        return [[1.0, 0.0, 1.0]]


@pytest.fixture(scope="module")
def paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("refcounts")
    written = {}
    for name, text in ARTIFACTS.items():
        written[name] = str(folder / f"{name}.kvr")
        with open(written[name], "w", encoding="utf-8") as f:
            f.write(text)
    written["missing"] = str(folder / "missing.kvr")
    written["not-utf8"] = os.fsdecode(os.fsencode(folder) + b"/\xff.kvr")
    written["model"] = kovarine.load(written["valid"])
    return written


ROW = [1.0, 0.0, 1.0]
BATCH = [[ROW, ROW], [ROW]]
ARRAY = np.ones((2, 3, 3), np.float32)
ARRAY_F64 = np.ones((2, 3, 3))
NARROW = np.ones((2, 3, 2), np.float32)


def stop(done, total):
    raise RuntimeError("stop")

# (name, call(paths), the exception expected (a class, or the internal fault's class name) or
# None)
CASES = [
    ("check-ok", lambda p: _core.check_artifact(p["valid"]), None),
    ("check-E0001", lambda p: _core.check_artifact(p["missing"]), ValueError),
    *[(f"check-{code}", lambda p, code=code: _core.check_artifact(p[code]), ValueError)
      for code in ARTIFACTS if code != "valid"],
    ("check-no-argument", lambda p: _core.check_artifact(), TypeError),
    ("check-two-arguments", lambda p: _core.check_artifact(p["valid"], p["valid"]), TypeError),
    ("check-doubled-keyword", lambda p: _core.check_artifact(p["valid"], path="x"), TypeError),
    ("check-unknown-keyword", lambda p: _core.check_artifact(paths="x"), TypeError),
    ("check-bytes", lambda p: _core.check_artifact(b"x.kvr"), TypeError),
    ("check-none", lambda p: _core.check_artifact(None), TypeError),
    ("check-not-utf8", lambda p: _core.check_artifact(p["not-utf8"]), UnicodeEncodeError),

    ("run-ok", lambda p: _core.run_sim(p["valid"], BATCH, threads=2, seed=2**64 - 1), None),
    ("run-ok-numpy", lambda p: _core.run_sim(p["valid"], ARRAY), None),
    ("run-ok-empty", lambda p: _core.run_sim(p["valid"], []), None),
    ("run-E0001", lambda p: _core.run_sim(p["missing"], BATCH), ValueError),
    ("run-E0009", lambda p: _core.run_sim(p["E0009"], BATCH), ValueError),
    ("run-E0010", lambda p: _core.run_sim(p["valid"], [[ROW, [1.0]]]), ValueError),
    ("run-internal-fault", lambda p: _core.run_sim(p["valid"], BATCH, threads=10**6),
     "InternalError"),
    ("run-str-batch", lambda p: _core.run_sim(p["valid"], "abc"), TypeError),
    ("run-str-row", lambda p: _core.run_sim(p["valid"], [[ROW, "abc"]]), TypeError),
    ("run-dict-sample", lambda p: _core.run_sim(p["valid"], [{}]), TypeError),
    ("run-bad-number", lambda p: _core.run_sim(p["valid"], [[[1.0, "1", 0.0]]]), TypeError),
    ("run-huge-int", lambda p: _core.run_sim(p["valid"], [[[10**400, 0, 0]]]), OverflowError),
    ("run-broken-iteration", lambda p: _core.run_sim(p["valid"], BrokenSequence()),
     RuntimeError),
    ("run-negative-threads", lambda p: _core.run_sim(p["valid"], BATCH, threads=-1),
     OverflowError),
    ("run-float-threads", lambda p: _core.run_sim(p["valid"], BATCH, threads=2.0), TypeError),
    ("run-huge-seed", lambda p: _core.run_sim(p["valid"], BATCH, seed=2**64), OverflowError),
    ("run-missing-arguments", lambda p: _core.run_sim(), TypeError),
    ("run-unknown-keyword", lambda p: _core.run_sim(p["valid"], BATCH, thread=1), TypeError),

    *[(f"compile-{name}", lambda p, text=text: _core.compile_to_kvr(text, "sim"),
       None if name.startswith("ok") else ValueError) for name, text in GRAPHS.items()],
    ("compile-unknown-target", lambda p: _core.compile_to_kvr(GRAPHS["ok"], "gpu"), ValueError),
    ("compile-bytes", lambda p: _core.compile_to_kvr(b"{}", "sim"), TypeError),
    ("compile-missing-target", lambda p: _core.compile_to_kvr(GRAPHS["ok"]), TypeError),
    ("compile-surrogate", lambda p: _core.compile_to_kvr("\ud800", "sim"), UnicodeEncodeError),

    ("load-ok", lambda p: kovarine.load(p["valid"]), None),
    ("load-E0001", lambda p: kovarine.load(p["missing"]), ValueError),
    *[(f"load-{code}", lambda p, code=code: kovarine.load(p[code]), ValueError)
      for code in ARTIFACTS if code != "valid"],
    ("load-none", lambda p: kovarine.load(None), TypeError),
    ("model-layers", lambda p: p["model"].layers, None),
    ("simulate-ok", lambda p: p["model"].simulate(ARRAY, threads=2), None),
    ("simulate-ok-float64", lambda p: p["model"].simulate(ARRAY_F64), None),
    ("simulate-ok-nested", lambda p: p["model"].simulate(BATCH[:1]), None),
    ("simulate-ok-time-major", lambda p: p["model"].simulate(ARRAY, time_major=True), None),
    ("simulate-ok-record", lambda p: p["model"].simulate(ARRAY, record=[0, (1, "v_mem")]),
     None),
    ("simulate-ok-progress", lambda p: p["model"].simulate(ARRAY, progress=lambda d, t: None),
     None),
    ("simulate-E0010", lambda p: p["model"].simulate(NARROW), ValueError),
    ("simulate-ragged", lambda p: p["model"].simulate(BATCH), ValueError),
    ("simulate-dtype", lambda p: p["model"].simulate(ARRAY.astype(np.complex64)), TypeError),
    ("simulate-ndim", lambda p: p["model"].simulate(ARRAY[0]), ValueError),
    ("simulate-str", lambda p: p["model"].simulate("spikes"), TypeError),
    ("simulate-record-range", lambda p: p["model"].simulate(ARRAY, record=[5]), IndexError),
    ("simulate-record-kind", lambda p: p["model"].simulate(ARRAY, record=[(0, "v_mem")]),
     ValueError),
    ("simulate-negative-threads", lambda p: p["model"].simulate(ARRAY, threads=-1),
     OverflowError),
    ("simulate-progress-raises", lambda p: p["model"].simulate(ARRAY, progress=stop),
     RuntimeError),
]


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def _c_heap_reader():
    """Bytes in use in the C heap (glibc's mallinfo2), which holds every allocation of the
    core; None where it cannot be read (another C library, or a sanitizer's allocator)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2") or os.environ.get("KOVARINE_SANITIZED"):
        return None
    libc.mallinfo2.restype = MallInfo2

    def in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    return in_use


C_HEAP = _c_heap_reader()


def footprint():
    gc.collect()
    total_refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return total_refs, sys.getallocatedblocks(), C_HEAP() if C_HEAP else 0


def attempt(call, paths, expected):
    try:
        call(paths)
    except BaseException as error:  # the internal fault is a BaseException
        if isinstance(expected, str):
            matches = type(error).__name__ == expected
        else:
            matches = expected is not None and isinstance(error, expected)
        if not matches:
            raise
    else:
        assert expected is None


MIXED_ABI = {"run-ok-numpy"} if hasattr(sys, "gettotalrefcount") else set()


# The debug interpreter also loads numpy's release build, whose own reference counting does not
# reach the total: there, only the arguments' own counts, the blocks and the memory tell for the
# model API, which goes through numpy on every call.
MIXED_ABI |= ({name for name, _, _ in CASES if name.startswith(("load-", "model-", "simulate-"))}
              if hasattr(sys, "gettotalrefcount") else set())


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat(name, call, expected, paths, calls):
    """Makes `calls` calls in each of two windows and returns the resident memory the second
    window added. What one call keeps grows the same in both windows; what other threads or a
    collection of earlier tests' garbage move happens once, so a fault must show in both."""
    arguments = [ROW, BATCH, ARRAY, ARRAY_F64, NARROW, stop, *paths.values()]
    for _ in range(WARM_UP):
        attempt(call, paths, expected)
    marks = [footprint()]  # collected first: an earlier test's frames may still hold arguments
    counts = [sys.getrefcount(a) for a in arguments]
    resident = 0
    for _ in range(2):
        resident_before = resident_bytes()
        for _ in range(calls):
            attempt(call, paths, expected)
        marks.append(footprint())
        resident = resident_bytes() - resident_before
    assert [sys.getrefcount(a) for a in arguments] == counts, "an argument kept a reference"
    windows = [[after - before for before, after in zip(marks[k], marks[k + 1])] for k in (0, 1)]
    refs, blocks, heap = (min(moved, key=abs) for moved in zip(*windows))
    # One reference, one block or a few bytes kept per call would add up to thousands in each
    # window; what remains is the noise of free lists and caches.
    if name not in MIXED_ABI:
        assert abs(refs) < calls // 20, f"total reference count moved by {windows}"
    assert abs(blocks) < calls // 20, f"allocated blocks moved by {windows}"
    assert heap < 8 * calls, f"C heap grew by {windows}"
    return resident


@pytest.mark.parametrize("name, call, expected", CASES, ids=[c[0] for c in CASES])
def test_repeated_calls_leave_nothing_behind(paths, name, call, expected):
    repeat(name, call, expected, paths, CALLS)


SOAK_CALLS = 5_000  # per window: 10^4 calls in all


@pytest.mark.slow
@pytest.mark.parametrize("name, call, expected", CASES, ids=[c[0] for c in CASES])
def test_soak(paths, name, call, expected):
    resident = repeat(name, call, expected, paths, SOAK_CALLS)
    # Flat: less than a page per hundred calls (a leak of one small object per call would be
    # hundreds of kilobytes here).
    assert resident < SOAK_CALLS * 40, f"resident memory grew by {resident} bytes"


def test_runs_on_the_debug_interpreter_when_asked():
    # The sanitizer run sets this so that a build for the wrong interpreter cannot pass quietly.
    if os.environ.get("KOVARINE_REQUIRE_DEBUG_PYTHON"):
        assert hasattr(sys, "gettotalrefcount")
