"""kovarine.errors: each fault of the package and of `_engine` raises its class, an instance of
the built-in class callers catch, with the diagnostic's code, fix and page as attributes and the
text `_core` raises for the same fault; the classes survive pickling (Dask ships them)."""

import base64
import io
import json
import pickle
import struct
import types

import numpy as np
import pytest

from conftest import seal, spiking_graph_ir
import kovarine
from kovarine import _core
from kovarine.errors import (DiagnosticError, InputError, KovarineError, MemoryLimitError,
                             UnsupportedModelError)

EMPTY_IR = json.dumps({"dt_ms": 1.0, "layers": []})


def floats(*values):
    return base64.b64encode(struct.pack(f"<{len(values)}f", *values)).decode()


@pytest.fixture
def model_path(tmp_path):
    path = tmp_path / "model.kvr"
    path.write_text(_core.compile_to_kvr(spiking_graph_ir(), "sim")[0], encoding="utf-8")
    return str(path)


def nir_threshold():
    """Reads a NIR graph with a node the simulator has no counterpart of."""
    nir = pytest.importorskip("nir")
    graph = nir.NIRGraph(
        nodes={"input": nir.Input(np.array([2])), "threshold": nir.Threshold(np.ones(2)),
               "output": nir.Output(np.array([2]))},
        edges=[("input", "threshold"), ("threshold", "output")])
    kovarine.nir.from_nir(graph, dt=1.0)


def empty_sequential():
    torch = pytest.importorskip("torch")
    kovarine.compile(torch.nn.Sequential(), input_shape=(3,))


def wide_model(tmp_path):
    """A model whose run over 64 samples of 100 steps would take terabytes."""
    path = tmp_path / "wide.kvr"
    path.write_text(seal([{"type": "dense", "in_features": 0, "out_features": 2**28,
                           "weights_b64": ""},
                          {"type": "lif", "threshold": 0.5, "alpha": 0.9, "reset": "subtract"}]))
    return str(path)


def copies(error):
    """The error brought back by pickle, and by pickle as Dask's workers use it (importing
    distributed makes every exception pickle through tblib)."""
    yield pickle.loads(pickle.dumps(error))
    try:
        from tblib import pickling_support
    except ImportError:
        return
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer)
    pickler.dispatch_table = {type(error): pickling_support.pickle_exception,
                              types.TracebackType: pickling_support.pickle_traceback}
    pickler.dump(error)
    yield pickle.loads(buffer.getvalue())


# (fault, raising call, the _core call raising the same diagnostic or None, class, built-in
# class, code, start of the fix or None)
CASES = {
    "graph-ir": (lambda p, t: kovarine.compile_model(EMPTY_IR, "sim"),
                 lambda p, t: _core.compile_to_kvr(EMPTY_IR, "sim"),
                 DiagnosticError, ValueError, "E0105", "add at least one layer"),
    "torch-model": (lambda p, t: empty_sequential(), lambda p, t: _core.compile_to_kvr(EMPTY_IR, "sim"),
                    DiagnosticError, ValueError, "E0105", "add at least one layer"),
    "missing-file": (lambda p, t: kovarine.load(str(t / "none.kvr")),
                     lambda p, t: _core.check_artifact(str(t / "none.kvr")),
                     DiagnosticError, ValueError, "E0001", "check the path"),
    "corrupt-file": (lambda p, t: kovarine.check_model(p.replace(".kvr", "-bad.kvr")),
                     lambda p, t: _core.check_artifact(p.replace(".kvr", "-bad.kvr")),
                     DiagnosticError, ValueError, "E0009", "recompile"),
    "simulate-width": (lambda p, t: kovarine.load(p).simulate(np.ones((2, 3, 5), np.float32)),
                       lambda p, t: _core.run_sim(p, np.ones((2, 3, 5))),
                       DiagnosticError, ValueError, "E0010", "verify your encoder"),
    "simulate-ragged": (lambda p, t: kovarine.load(p).simulate([[[1, 0, 1]], [[1, 0, 1]] * 2]),
                        None, InputError, ValueError, None, "give every sample the same steps"),
    "simulate-memory": (lambda p, t: kovarine.load(wide_model(t)).simulate(
                            np.zeros((64, 100, 0), np.float32), threads=2),
                        None, MemoryLimitError, MemoryError, None, "simulate fewer samples"),
    "session-batch": (lambda p, t: kovarine.load(p).session(4).run(np.ones((3, 2, 3), np.float32)),
                      None, InputError, ValueError, None, "give every call the session's samples"),
    "session-width": (lambda p, t: kovarine.load(p).session(2).run(np.ones((2, 3, 5), np.float32)),
                      lambda p, t: _core.run_sim(p, np.ones((2, 3, 5))),
                      DiagnosticError, ValueError, "E0010", "verify your encoder"),
    "session-step-shape": (lambda p, t: kovarine.load(p).session(2).step(np.ones(3, np.float32)),
                           None, InputError, ValueError, None, "give step one step"),
    "nir-refusal": (lambda p, t: nir_threshold(), None,
                    UnsupportedModelError, ValueError, None, "use a LIF, CubaLIF or IF node"),
}


@pytest.mark.parametrize("case", CASES)
def test_each_fault_raises_its_class_with_the_diagnostic_fields(case, model_path, tmp_path):
    call, core_call, kind, builtin, code, fix = CASES[case]
    with open(model_path, encoding="utf-8") as file:
        document = json.load(file)
    document["metadata"]["crc32"] = "00000000"
    with open(model_path.replace(".kvr", "-bad.kvr"), "w", encoding="utf-8") as file:
        json.dump(document, file)
    with pytest.raises(KovarineError) as raised:
        call(model_path, tmp_path)
    error = raised.value
    assert type(error) is kind and isinstance(error, builtin)
    assert error.code == code
    assert error.fix is not None and error.fix.startswith(fix)
    if code is None:
        assert error.docs is None
    else:
        assert error.docs.endswith(f"/errors/{code}")
        # The text is the core's own, which `_core` still raises as a plain ValueError.
        with pytest.raises(ValueError) as core:
            core_call(model_path, tmp_path)
        assert type(core.value) is ValueError
        assert str(error) == str(core.value)
        lines = str(error).split("\n")
        assert lines == [f"{code}: {error.title}", f"Why: {error.reason}", f"Fix: {error.fix}",
                         f"Docs: {error.docs}"]
    for copy in copies(error):
        assert type(copy) is kind and str(copy) == str(error)
        assert (copy.code, copy.reason, copy.fix, copy.docs) == (code, error.reason, error.fix,
                                                                 error.docs)


def test_a_path_with_line_feeds_keeps_the_code_and_the_page(tmp_path):
    missing = str(tmp_path / "a\nWhy: b\nFix: c\nDocs: d")
    with pytest.raises(DiagnosticError) as raised:
        kovarine.load(missing)
    with pytest.raises(ValueError) as core:
        _core.check_artifact(missing)
    assert str(raised.value) == str(core.value)
    assert raised.value.code == "E0001" and raised.value.docs.endswith("/errors/E0001")


def conv_flatten_dense(input_shape):
    conv = {"type": "conv2d", "in_channels": 1, "out_channels": 2, "kernel_h": 3, "kernel_w": 3,
            "stride": [1, 1], "padding": [0, 0], "weights_b64": floats(*[0.1] * 18)}
    if input_shape:
        conv["input_shape"] = [1, 5, 5]
    return json.dumps({"dt_ms": 1.0, "layers": [
        conv, {"type": "flatten", "start_dim": 0, "end_dim": -1},
        {"type": "dense", "in_features": 18, "out_features": 1, "weights_b64": floats(*[0.1] * 18)},
        {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"}]})


@pytest.mark.parametrize("compiler, input_shape, carries_e0004", [
    (lambda ir: _core.compile_to_kvr(ir, "sim")[0], False, True),
    (lambda ir: _core.compile_to_kvr(ir, "sim")[0], True, True),
    (lambda ir: kovarine.compile_model(ir, "sim")[0], False, True),
    (lambda ir: kovarine.compile_model(ir, "sim")[0], True, False),
])
@pytest.mark.filterwarnings("ignore::kovarine.errors.NotSimulatedWarning")
def test_a_convolution_before_flatten_and_dense_carries_e0004_only_when_not_simulated(
        compiler, input_shape, carries_e0004, tmp_path):
    # What docs/errors/E0004.md says of the compilers' output.
    path = tmp_path / "model.kvr"
    path.write_text(compiler(conv_flatten_dense(input_shape)), encoding="utf-8")
    if carries_e0004:
        with pytest.raises(DiagnosticError) as raised:
            kovarine.load(path)
        assert raised.value.code == "E0004"
    else:
        assert kovarine.load(path).layers


@pytest.mark.filterwarnings("ignore::kovarine.errors.NotSimulatedWarning")
def test_kvr_compile_refuses_what_would_carry_e0004():
    torch = pytest.importorskip("torch")
    model = torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3), torch.nn.Flatten(),
                                torch.nn.Linear(18, 1), kovarine.nn.LIF(tau_mem=20.0))
    with pytest.raises(UnsupportedModelError) as raised:
        kovarine.compile(model)
    assert raised.value.code is None and raised.value.docs is None
    assert "E0004: layer dimension mismatch" in raised.value.reason
    assert "input_shape=" in raised.value.fix
