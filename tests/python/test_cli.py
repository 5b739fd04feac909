"""The command line: compile, import-nir, check and run end to end, core diagnostics and refused
graphs with status 1, usage errors with status 2, chunked runs (batch- or time-major, any numeric
input) equal to one run_sim call, recorded layers saved beside the output, and the progress
bar."""

import re
import subprocess
import sys

import pytest

import kovarine as kvr
from conftest import REPO, seal, spiking_graph_ir
from kovarine import _core

np = pytest.importorskip("numpy")


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "model.kvr"
    path.write_text(_core.compile_to_kvr(spiking_graph_ir(), "sim")[0], encoding="utf-8")
    return str(path)


@pytest.fixture
def batch():
    return (np.random.default_rng(7).random((9, 25, 3)) < 0.4).astype(np.float32)


def without_wall_time(transcript):
    return re.sub(r"^ sim wall time: .*$", "", transcript, flags=re.MULTILINE)


def core_diagnostic(call):
    with pytest.raises(ValueError) as raised:
        call()
    return str(raised.value)


@pytest.mark.parametrize("dt_ms", [1.0, 0.5])
def test_compile_writes_the_artifact_and_the_advisory_goes_to_stderr(kovarine, tmp_path, dt_ms):
    (tmp_path / "ir.json").write_text(spiking_graph_ir(dt_ms), encoding="utf-8")
    status, out, err = kovarine("compile", tmp_path / "ir.json", "-o", tmp_path / "m.kvr")
    expected, advisory = _core.compile_to_kvr(spiking_graph_ir(dt_ms), "sim")
    written = (tmp_path / "m.kvr").read_text(encoding="utf-8")
    stamp = re.compile(r'"compiled_at": "[^"]*"')
    assert (status, out) == (0, "")
    assert err == ("" if advisory is None else advisory + "\n")
    assert stamp.sub("", written) == stamp.sub("", expected)
    assert kovarine("check", tmp_path / "m.kvr") == (0, f"{tmp_path / 'm.kvr'}: ok\n", "")


@pytest.mark.parametrize("fault", ["bad-ir", "unknown-target", "missing-artifact", "input-width"])
def test_core_diagnostics_reach_stderr_unchanged_with_status_1(kovarine, tmp_path, model, fault):
    ir_path = tmp_path / "ir.json"
    ir_path.write_text(spiking_graph_ir(), encoding="utf-8")
    wide = tmp_path / "wide.npy"
    np.save(wide, np.ones((2, 3, 5), dtype=np.float32))
    argv, call = {
        "bad-ir": (["compile", model, "-o", tmp_path / "x.kvr"],  # an artifact is no Graph IR
                   lambda: _core.compile_to_kvr(open(model).read(), "sim")),
        "unknown-target": (["compile", ir_path, "-o", tmp_path / "x.kvr", "--target", "gpu"],
                           lambda: _core.compile_to_kvr(spiking_graph_ir(), "gpu")),
        "missing-artifact": (["check", tmp_path / "none.kvr"],
                             lambda: _core.check_artifact(str(tmp_path / "none.kvr"))),
        "input-width": (["run", model, wide], lambda: _core.run_sim(model, np.ones((2, 3, 5)))),
    }[fault]
    assert kovarine(*argv) == (1, "", core_diagnostic(call) + "\n")
    assert not (tmp_path / "x.kvr").exists()


@pytest.mark.parametrize(
    "argv, usage",
    [
        ([], "kovarine"),
        (["simulate"], "kovarine"),
        (["compile", "{ir}"], "kovarine compile"),                  # no -o
        (["compile", "{tmp}/none.json", "-o", "{tmp}/x.kvr"], "kovarine compile"),
        (["check", "{model}", "extra"], "kovarine check"),
        (["run", "{model}", "{input}", "--threads", "-1"], "kovarine run"),
        (["run", "{model}", "{input}", "--seed", str(2**64)], "kovarine run"),
        (["run", "{model}", "{input}", "--chunk-size", "0"], "kovarine run"),
        (["run", "{model}", "{tmp}/none.npy"], "kovarine run"),
        (["run", "{model}", "{flat}"], "kovarine run"),           # 2-D input
        (["run", "{model}", "{text}"], "kovarine run"),           # not numbers
        (["run", "{model}", "{input}", "--record", "1"], "kovarine run"),  # no --output
        (["run", "{model}", "{input}", "--output", "{tmp}/o.npy", "--record", "4"], "kovarine run"),
        (["run", "{model}", "{input}", "--output", "{tmp}/o.npy", "--record=-5"], "kovarine run"),
        (["run", "{model}", "{input}", "--output", "{tmp}/o.npy", "--record", "0:v_mem"],
         "kovarine run"),                                          # a dense layer
        (["run", "{model}", "{input}", "--output", "{tmp}/o.npy", "--record", "1:v"],
         "kovarine run"),
        (["import-nir", "{tmp}/none.nir", "--dt", "1e-3", "-o", "{tmp}/x.kvr"],
         "kovarine import-nir"),
        (["import-nir", "{model}", "--dt", "1e-3", "-o", "{tmp}/x.kvr"],  # not a NIR file
         "kovarine import-nir"),
        (["import-nir", "{model}", "-o", "{tmp}/x.kvr"], "kovarine import-nir"),  # no --dt
        (["import-nir", "{model}", "--dt", "0", "-o", "{tmp}/x.kvr"], "kovarine import-nir"),
        (["import-nir", "{model}", "--dt", "nan", "-o", "{tmp}/x.kvr"], "kovarine import-nir"),
        (["import-nir", "{model}", "--dt", "1", "-o", "{tmp}/x.kvr", "--discretisation", "rk4"],
         "kovarine import-nir"),
    ],
)
def test_usage_errors_exit_2(kovarine, tmp_path, model, batch, argv, usage):
    files = {"tmp": tmp_path, "model": model, "ir": tmp_path / "ir.json",
             "input": tmp_path / "in.npy", "flat": tmp_path / "flat.npy",
             "text": tmp_path / "text.npy"}
    files["ir"].write_text(spiking_graph_ir(), encoding="utf-8")
    np.save(files["input"], batch)
    np.save(files["flat"], batch[0])
    np.save(files["text"], np.full((1, 1, 3), "1"))
    status, out, err = kovarine(*(arg.format(**files) for arg in argv))
    assert (status, out) == (2, "")
    assert err.startswith(f"usage: {usage} ")


def nir_graph(last):
    """A small graph built with nir's own constructors: Affine -> LIF (an artifact's layers),
    Affine -> Threshold (refused), or a convolution -> Flatten -> Linear (kovarine's own model
    format)."""
    nir = pytest.importorskip("nir")
    if last == "conv":
        return nir.NIRGraph.from_list(
            nir.Conv2d(input_shape=(2, 2), weight=np.ones((1, 1, 1, 1)), stride=1, padding=0,
                       dilation=1, groups=1, bias=np.zeros(1)),
            nir.Flatten(input_type=None, start_dim=0, end_dim=-1),
            nir.Linear(weight=np.ones((4, 4))))
    affine = nir.Affine(weight=np.full((4, 3), 0.5), bias=np.zeros(4))
    tau, r, v = np.full(4, 0.02), np.full(4, 20.0), np.zeros(4)
    if last == "LIF":
        return nir.NIRGraph.from_list(affine, nir.LIF(tau=tau, r=r, v_leak=v, v_threshold=v + 1))
    return nir.NIRGraph.from_list(affine, nir.Threshold(threshold=v + 1))


@pytest.fixture
def kovarine_nir():
    pytest.importorskip("nir")
    from kovarine import nir

    return nir


@pytest.mark.parametrize("discretisation", ["euler", "exact"])
def test_import_nir_writes_the_artifact_of_the_graph(kovarine, kovarine_nir, tmp_path,
                                                     discretisation):
    kovarine_nir.write(tmp_path / "graph.nir", nir_graph("LIF"))
    status, out, err = kovarine("import-nir", tmp_path / "graph.nir", "--dt", "1e-3",
                                "--discretisation", discretisation, "-o", tmp_path / "m.kvr")
    ir_json = kovarine_nir.from_nir(nir_graph("LIF"), dt=1e-3, discretisation=discretisation)
    stamp = re.compile(r'"compiled_at": "[^"]*"')
    assert (status, out, err) == (0, "", "")
    assert (stamp.sub("", (tmp_path / "m.kvr").read_text(encoding="utf-8"))
            == stamp.sub("", _core.compile_to_kvr(ir_json, "sim")[0]))
    assert kovarine("check", tmp_path / "m.kvr")[0] == 0


def test_import_nir_refusal_exits_1_with_the_reason(kovarine, kovarine_nir, tmp_path):
    from kovarine.errors import UnsupportedModelError

    kovarine_nir.write(tmp_path / "graph.nir", nir_graph("Threshold"))
    with pytest.raises(UnsupportedModelError) as refusal:
        kovarine_nir.from_nir(nir_graph("Threshold"), dt=1.0)
    status = kovarine("import-nir", tmp_path / "graph.nir", "--dt", "1", "-o", tmp_path / "m.kvr")
    assert status == (1, "", f"{refusal.value}\n")
    assert str(refusal.value).startswith("NIR node `threshold` (Threshold): a threshold without")
    assert not (tmp_path / "m.kvr").exists()


def test_import_nir_of_a_convolution_writes_a_model_that_runs(kovarine, kovarine_nir, tmp_path,
                                                              batch):
    kovarine_nir.write(tmp_path / "graph.nir", nir_graph("conv"))
    result = kovarine("import-nir", tmp_path / "graph.nir", "--dt", "1", "-o", tmp_path / "m.kvr")
    assert result == (0, "", f"note: {tmp_path / 'm.kvr'} is a kvr-model-1 model (kovarine's "
                      "own format, for layers run_sim cannot express): run it with `kovarine "
                      "run` or kovarine.load\n")
    spikes = (np.random.default_rng(3).random((2, 5, 4)) < 0.5).astype(np.float32)
    np.save(tmp_path / "in.npy", spikes)
    status, _, err = kovarine("run", tmp_path / "m.kvr", tmp_path / "in.npy", "--output",
                              tmp_path / "out.npy")
    assert (status, err) == (0, "")
    # A 1x1 convolution of weight 1 and a Linear of ones: each output is the step's spike count.
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  np.repeat(spikes.sum(axis=2, keepdims=True), 4, axis=2))


@pytest.mark.parametrize("time_major", [False, True], ids=["batch-major", "time-major"])
@pytest.mark.parametrize("chunk", [1, 4, 9, 512])
def test_chunked_run_equals_one_run_sim_call(kovarine, tmp_path, model, batch, chunk,
                                             time_major):
    np.save(tmp_path / "in.npy", batch.transpose(1, 0, 2) if time_major else batch)
    status, out, err = kovarine("run", model, tmp_path / "in.npy", "--chunk-size", chunk,
                                "--seed", 11, "--threads", 2, "--output", tmp_path / "out.npy",
                                *["--time-major"] * time_major)
    spikes, stats, transcript = _core.run_sim(model, batch, threads=2, seed=11)
    chunks = -(-len(batch) // chunk)
    summary = (f"{len(batch)} samples in {chunks} chunk(s): {int(stats['total_spikes'])} spikes, "
               f"{int(stats['synaptic_ops'])} synaptic ops\n")
    assert (status, err) == (0, "")
    assert stats["synaptic_ops"] > 0 and 0 < np.sum(spikes) < np.size(spikes)  # a real workload
    assert out.endswith(summary)
    assert without_wall_time(out.removesuffix(summary)) == without_wall_time(transcript)
    saved = np.load(tmp_path / "out.npy")
    assert saved.dtype == np.float32
    np.testing.assert_array_equal(saved, np.asarray(spikes, dtype=np.float32))


@pytest.mark.parametrize("dtype", ["float64", ">f4", "bool", "uint8", "int16", "uint64"])
def test_any_numeric_input_runs_as_its_float32_values(kovarine, tmp_path, model, dtype):
    values = np.random.default_rng(3).integers(0, 2, (5, 20, 3)) * 1.5
    if dtype in ("bool", "uint8"):
        values = values > 0
    np.save(tmp_path / "in.npy", values.astype(dtype))
    status, out, _ = kovarine("run", model, tmp_path / "in.npy", "--chunk-size", 2,
                              "--output", tmp_path / "out.npy")
    spikes, _, transcript = _core.run_sim(model, values.astype(dtype).astype(np.float32))
    assert status == 0 and 0 < np.sum(spikes) < np.size(spikes)
    assert without_wall_time(out).startswith(without_wall_time(transcript))
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), spikes)


@pytest.mark.parametrize("out_name", ["spikes.npy", "spikes"])
def test_recorded_layers_are_saved_beside_the_output(kovarine, tmp_path, model, batch, out_name):
    np.save(tmp_path / "in.npy", batch)
    status, _, err = kovarine("run", model, tmp_path / "in.npy", "--chunk-size", 4,
                              "--output", tmp_path / out_name, "--record", 1, "--record", "1:v_mem",
                              "--record=-1", "--record", 0, "--record", 3)
    whole = kvr.load(model).simulate(batch, record=[0, 1, (1, "v_mem"), 3])
    assert (status, err) == (0, "")
    assert sorted(path.name for path in tmp_path.glob("spikes.*")) == [
        "spikes.layer0.npy", "spikes.layer1.npy", "spikes.layer1.v_mem.npy", "spikes.layer3.npy",
        "spikes.npy"]
    for key, name, dtype in [(0, "layer0", np.float32), (1, "layer1", np.uint8),
                             ((1, "v_mem"), "layer1.v_mem", np.float32), (3, "layer3", np.uint8)]:
        saved = np.load(tmp_path / f"spikes.{name}.npy")
        assert saved.dtype == dtype
        np.testing.assert_array_equal(saved, whole.record[key])
    assert 0 < np.sum(whole.record[1]) < np.size(whole.record[1])
    np.testing.assert_array_equal(np.load(tmp_path / "spikes.layer3.npy"),
                                  np.load(tmp_path / "spikes.npy"))


@pytest.mark.parametrize("shape", [(0, 25, 3), (3, 0, 3)], ids=["no-samples", "no-steps"])
def test_run_without_samples_or_steps(kovarine, tmp_path, model, shape):
    np.save(tmp_path / "in.npy", np.zeros(shape, dtype=np.float32))
    status, out, _ = kovarine("run", model, tmp_path / "in.npy", "--chunk-size", 2,
                              "--output", tmp_path / "out.npy", "--record", 1)
    _, _, transcript = _core.run_sim(model, np.zeros(shape, dtype=np.float32))
    assert status == 0
    assert without_wall_time(out).startswith(without_wall_time(transcript))
    assert np.load(tmp_path / "out.npy").shape == (*shape[:2], 2)  # the model's 2 outputs
    assert np.load(tmp_path / "out.layer1.npy").shape == (*shape[:2], 4)


def test_a_run_that_cannot_fit_in_memory_is_a_fault(kovarine, tmp_path):
    path = tmp_path / "wide.kvr"
    path.write_text(seal([{"type": "dense", "in_features": 0, "out_features": 2**28,
                           "weights_b64": "", "bias_b64": None},
                          {"type": "lif", "threshold": 0.5, "alpha": 0.9, "alpha_syn": None,
                           "reset": "subtract"}]))
    np.save(tmp_path / "in.npy", np.zeros((64, 100, 0), dtype=np.float32))
    status, _, err = kovarine("run", path, tmp_path / "in.npy")
    assert status == 1
    assert err.startswith("not enough memory for this run: it needs about ")


def test_a_pool_larger_than_the_core_starts_is_an_error_not_a_traceback(kovarine, tmp_path,
                                                                         model):
    # One chunk of 20001 samples lets 20000 workers be asked for, more than the core starts.
    np.save(tmp_path / "in.npy", np.zeros((20_001, 1, 3), dtype=np.float32))
    status, out, err = kovarine("run", model, tmp_path / "in.npy", "--threads", "20000",
                                "--chunk-size", "100000")
    assert (status, out) == (1, "")
    assert "20000" in err and "Traceback" not in err


def npy(header, version=b"\x01\x00"):
    """A .npy file of `header` (a dict's text) and no values, as numpy frames a header."""
    text = header.encode("latin1") + b"\n"
    size = len(text).to_bytes(2 if version == b"\x01\x00" else 4, "little")
    return b"\x93NUMPY" + version + size + text


ONE_VALUE = "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 1, 1), }"


@pytest.mark.parametrize("contents, reason", [
    # 120 TiB of float32 declared by a header of 86 bytes
    pytest.param(npy("{'descr': '<f4', 'fortran_order': False, "
                     "'shape': (1048576, 1048576, 30), }"),
                 "declares float32 values of shape (1048576, 1048576, 30), 131941395333120 "
                 "bytes, and the file holds 0", id="120-TiB"),
    pytest.param(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3, 1), }")
                 + b"\0" * 20, "and the file holds 20", id="values-cut-short"),
    pytest.param(npy(ONE_VALUE, b"\x02\x00"), "holds 0", id="version-2"),
    pytest.param(npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2, -3, 1), }"),
                 "shape (2, -3, 1)", id="negative-dimension"),
    pytest.param(npy(ONE_VALUE, b"\x07\x00"), "format version 7.0", id="version-7"),
    pytest.param(npy("{'descr': '<f4', 'fortran_order': False, 'shape': (1,"),
                 "its header is cut short", id="header-cut-short"),
    pytest.param(npy("{'descr': 'q9', 'fortran_order': False, 'shape': (1, 1, 1), }"), "descr",
                 id="unknown-dtype"),
    pytest.param(npy("[1, 2, 3]"), "Header is not a dictionary", id="not-a-dict"),
    pytest.param(npy(ONE_VALUE)[:12], "EOF", id="file-cut-short"),
    pytest.param(b"PK\x03\x04 an npz archive", "the magic string is not correct", id="npz"),
])
def test_a_npy_header_that_does_not_fit_its_file_is_a_usage_error(kovarine, tmp_path, model,
                                                                   contents, reason):
    (tmp_path / "in.npy").write_bytes(contents)
    status, out, err = kovarine("run", model, tmp_path / "in.npy")
    assert (status, out) == (2, "")
    assert f"cannot read {tmp_path / 'in.npy'}: " in err and reason in err


@pytest.mark.parametrize("chunk", [2, 512])
@pytest.mark.parametrize("terminal", [True, False])
def test_progress_bar_counts_every_sample_on_a_terminal(kovarine, tmp_path, model, batch,
                                                       monkeypatch, terminal, chunk):
    tqdm = pytest.importorskip("tqdm")
    counts = []

    class Bar(tqdm.tqdm):
        def update(self, n=1):
            shown = super().update(n)
            counts.append(self.n)
            return shown

    monkeypatch.setattr(tqdm, "tqdm", Bar)
    monkeypatch.setattr(sys.stderr, "isatty", lambda: terminal)
    np.save(tmp_path / "in.npy", batch)
    status, _, err = kovarine("run", model, tmp_path / "in.npy", "--chunk-size", chunk)
    assert status == 0
    assert ("simulating:" in err and f"0/{len(batch)}" in err) == terminal
    if terminal:  # forward only, up to the whole batch
        assert counts == sorted(counts) and counts[-1] == len(batch)
    else:
        assert counts == []


def test_python_m_kovarine_exit_status_and_stderr(tmp_path):
    missing = str(tmp_path / "none.kvr")
    done = subprocess.run([sys.executable, "-m", "kovarine", "check", missing],
                          capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == core_diagnostic(lambda: _core.check_artifact(missing)) + "\n"
    version = subprocess.run([sys.executable, "-m", "kovarine", "--version"],
                             capture_output=True, text=True)
    assert (version.returncode, version.stdout) == (0, f"kovarine {_core.__version__}\n")


DOCS = REPO / "docs"
CODES = sorted(page.stem for page in (DOCS / "errors").glob("E*.md"))


@pytest.mark.skipif(not DOCS.is_dir(), reason="docs/ is not beside the tests")
@pytest.mark.parametrize("spelling", ["{code}", "{lower}", "{number}", "E{number}"])
def test_explain_prints_the_page_the_package_carries(kovarine, spelling):
    """Offline: the pages installed with the package are docs/errors' pages, each reached by its
    code however it is spelt."""
    assert len(CODES) == 25
    for code in CODES:
        asked = spelling.format(code=code, lower=code.lower(), number=int(code[1:]))
        status, out, err = kovarine("explain", asked)
        assert (status, err) == (0, "")
        assert out == (DOCS / "errors" / f"{code}.md").read_text(encoding="utf-8")


@pytest.mark.skipif(not DOCS.is_dir(), reason="docs/ is not beside the tests")
def test_explain_without_a_code_lists_every_code_with_its_title(kovarine):
    status, out, err = kovarine("explain")
    assert (status, err) == (0, "")
    titles = [(DOCS / "errors" / f"{code}.md").read_text(encoding="utf-8").partition("\n")[0]
              for code in CODES]
    assert out.splitlines() == [f"{code}  {title.removeprefix(f'# {code}: ')}"
                                for code, title in zip(CODES, titles)]


@pytest.mark.parametrize("code", ["E9999", "E00071", "E0011", "7b", ""])
def test_explain_of_an_unknown_code_is_a_usage_error(kovarine, code):
    status, out, err = kovarine("explain", code)
    assert (status, out) == (2, "")
    assert f"no diagnostic has the code {code!r}" in err
