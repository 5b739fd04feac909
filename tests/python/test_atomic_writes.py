"""Outputs are written whole or not at all: a write that fails (here under a file-size limit,
failing as a full disk fails) leaves the file that was there before and nothing beside it, and
`kovarine run` refuses, before it simulates anything, outputs that would replace its input or
cannot be written."""

import json
import os
import resource
import subprocess
import sys

import pytest

from conftest import blob, spiking_graph_ir
from kovarine import _core, _files

np = pytest.importorskip("numpy")

#: Bytes a child may write to one file: every new output below is larger, every old one smaller.
LIMIT = 8192
OLD = b"the previous output, which must survive"


def wide_ir():
    """64 -> 64 dense -> LIF: an artifact of about 25 KB."""
    weights = np.random.default_rng(3).normal(0.0, 0.3, 64 * 64).tolist()
    return json.dumps({"dt_ms": 1.0, "layers": [
        {"type": "dense", "in_features": 64, "out_features": 64, "weights_b64": blob(*weights)},
        {"type": "lif", "tau_mem": 20.0, "threshold": 1.0, "reset": "subtract"}]})


def limited(argv, cwd):
    """`argv` run with files limited to LIMIT bytes (CPython ignores SIGXFSZ, so a larger write
    fails with EFBIG)."""
    limit = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))  # noqa: E731
    return subprocess.run(argv, cwd=cwd, preexec_fn=limit, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)


@pytest.fixture
def sources(tmp_path):
    """The inputs of every command below, written without a limit."""
    (tmp_path / "ir.json").write_text(wide_ir(), encoding="utf-8")
    model = tmp_path / "model.kvr"
    model.write_text(_core.compile_to_kvr(spiking_graph_ir(), "sim")[0], encoding="utf-8")
    np.save(tmp_path / "in.npy", (np.random.default_rng(1).random((64, 40, 3)) < 0.5)
            .astype(np.float32))
    return tmp_path


KOVARINE = [sys.executable, "-m", "kovarine"]


@pytest.mark.parametrize("command, target", [
    (["compile", "ir.json", "-o", "out.kvr"], "out.kvr"),
    (["import-nir", "graph.nir", "--dt", "1e-3", "-o", "out.kvr"], "out.kvr"),
    (["run", "model.kvr", "in.npy", "--output", "spikes.npy"], "spikes.npy"),
    (["run", "model.kvr", "in.npy", "--plot", "raster.png"], "raster.png"),
])
def test_a_failing_write_of_the_command_line_leaves_the_old_file(sources, command, target):
    if command[0] == "import-nir":
        nir = pytest.importorskip("nir")
        from kovarine import nir as kvr_nir

        kvr_nir.write(sources / "graph.nir", nir.NIRGraph.from_list(
            nir.Linear(weight=np.full((64, 64), 0.1)), nir.IF(r=np.full(64, 1e3),
                                                              v_threshold=np.ones(64))))
    if "--plot" in command:
        pytest.importorskip("matplotlib")
    (sources / target).write_bytes(OLD)
    before = sorted(os.listdir(sources))
    done = limited(KOVARINE + command, sources)
    # import-nir fails at the temporary copy it loads to check the artifact, the others at the
    # output itself: an error line either way.
    assert done.returncode in (1, 2) and "Traceback" not in done.stderr, done.stderr
    assert "[Errno 27] File too large" in done.stderr
    assert (sources / target).read_bytes() == OLD
    assert sorted(os.listdir(sources)) == before  # no temporary left behind


def test_a_failing_save_of_a_compiled_artifact_leaves_the_old_file(sources):
    script = ("import sys, kovarine as kvr\n"
              "try:\n"
              "    kvr.compile.Artifact(open(sys.argv[1]).read(), None, '').save(sys.argv[2])\n"
              "except OSError as error:\n"
              "    print(error.errno)\n")
    (sources / "out.kvr").write_bytes(OLD)
    artifact = _core.compile_to_kvr(wide_ir(), "sim")[0]
    (sources / "new.txt").write_text(artifact)  # kept on disk: the child's argv stays short
    done = limited([sys.executable, "-c", script, "new.txt", "out.kvr"], sources)
    assert done.stdout.strip() == "27", done.stderr
    assert (sources / "out.kvr").read_bytes() == OLD
    assert sorted(os.listdir(sources)) == ["in.npy", "ir.json", "model.kvr", "new.txt", "out.kvr"]


def test_replacing_keeps_permissions_and_links_and_leaves_nothing_when_it_fails(tmp_path):
    old = tmp_path / "old.npy"
    old.write_bytes(OLD)
    old.chmod(0o640)
    link = tmp_path / "link.npy"
    link.symlink_to(old)
    with _files.replacing(link) as file:
        file.write(b"new")
    assert link.is_symlink() and old.read_bytes() == b"new"
    assert old.stat().st_mode & 0o777 == 0o640
    umask = os.umask(0o022)
    os.umask(umask)
    _files.write_text(tmp_path / "fresh.txt", "fresh")
    assert (tmp_path / "fresh.txt").stat().st_mode & 0o777 == 0o666 & ~umask
    with pytest.raises(KeyboardInterrupt), _files.replacing(old) as file:
        file.write(b"half")
        raise KeyboardInterrupt
    assert old.read_bytes() == b"new"
    assert sorted(os.listdir(tmp_path)) == ["fresh.txt", "link.npy", "old.npy"]
    with _files.replacing(os.devnull) as file:  # a device is written in place
        file.write(b"gone")


@pytest.mark.parametrize("out, record, input_name", [
    ("in.npy", [], "in.npy"),
    ("in", [], "in.npy"),                       # np.save's name for it is in.npy
    ("link.npy", [], "in.npy"),                 # a link to the input
    ("spikes.npy", ["--record", "1"], "spikes.layer1.npy"),  # a recorded layer's file
])
def test_run_refuses_to_replace_its_input(kovarine, sources, out, record, input_name):
    os.replace(sources / "in.npy", sources / input_name)
    (sources / "link.npy").symlink_to(sources / input_name)
    before = (sources / input_name).read_bytes()
    status, stdout, stderr = kovarine("run", sources / "model.kvr", sources / input_name,
                                      "--output", sources / out, *record)
    assert (status, stdout) == (2, "")  # refused before the run: no transcript
    assert f"is the input {sources / input_name}" in stderr
    assert (sources / input_name).read_bytes() == before


@pytest.mark.parametrize("option, path", [
    ("--output", "missing/spikes.npy"),
    ("--output", "in.npy/spikes.npy"),             # a folder that is a file
    ("--output", "folder.npy"),                    # a folder where the file would go
    ("--plot", "missing/raster.png"),
    ("--plot", "folder.png"),
])
def test_an_output_that_cannot_be_written_fails_before_the_run(kovarine, sources, option, path):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    for folder in ("folder.npy", "folder.png"):
        (sources / folder).mkdir()
    status, stdout, stderr = kovarine("run", sources / "model.kvr", sources / "in.npy", option,
                                      sources / path)
    assert (status, stdout) == (2, "")
    assert f"cannot write {sources / path}: " in stderr
