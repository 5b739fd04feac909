"""The package around the core: its type stub matches the module, mypy --strict passes on the
package and the examples, and an installed wheel exposes the console script."""

import ast
import importlib.metadata
import os
import subprocess
import sys
from pathlib import Path

import pytest

import kovarine
from conftest import REPO
from kovarine import _core, cli

PACKAGE = Path(kovarine.__file__).parent  # not resolved: in a build tree the files are links


@pytest.mark.parametrize("module", ["_core", "_engine"])
def test_stub_matches_the_module(tmp_path, module):
    pytest.importorskip("mypy.stubtest")
    assert (PACKAGE / "py.typed").is_file()
    if module == "_core":
        stub = PACKAGE / "_core.pyi"
        declared = next(node.value for node in ast.parse(stub.read_text()).body
                        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__")
        assert ast.literal_eval(declared) == _core.__all__  # same names, same order

    env = dict(os.environ)
    if not {"site-packages", "dist-packages"} & set(PACKAGE.parts):
        env["MYPYPATH"] = str(PACKAGE.parent)  # an installed package is found without it
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", f"kovarine.{module}", "--mypy-config-file",
         "mypy.ini"],
        cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.skipif(not (REPO / "python" / "kovarine").is_dir(), reason="needs the source tree")
def test_no_module_decodes_what_the_core_reads():
    """Artifacts and model documents are read by the core alone: what the package knows of a
    model (its layers, what is passed over) comes from the engine, so no module of it decodes
    JSON or Base64 (it writes both, for the Graph IR)."""
    decoders = {"json": {"load", "loads", "JSONDecoder"},
                "base64": {"b64decode", "standard_b64decode", "decodebytes"}}
    found = []
    for path in sorted(PACKAGE.glob("*.py")):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name):
                used = {node.attr} & decoders.get(node.value.id, set())
            elif isinstance(node, ast.ImportFrom):
                used = {alias.name for alias in node.names} & decoders.get(node.module, set())
            else:
                continue
            found += [f"{path.name}:{node.lineno} {name}" for name in used]
    assert found == []


@pytest.mark.skipif(not (REPO / "python" / "kovarine").is_dir(), reason="needs the source tree")
def test_mypy_strict_passes_on_the_package_and_examples(tmp_path):
    pytest.importorskip("mypy")
    # The build folder, when known, keeps mypy's cache between runs (it is keyed on file contents).
    cache = Path(os.environ.get("KOVARINE_BUILD", tmp_path)) / "mypy-cache"
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", "pyproject.toml",
         "--cache-dir", str(cache)],
        cwd=REPO, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def test_installed_console_script_is_the_command_line():
    try:
        distribution = importlib.metadata.distribution("kovarine")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("kovarine is not installed as a distribution here")
    (script,) = [entry for entry in distribution.entry_points
                 if entry.group == "console_scripts" and entry.name == "kovarine"]
    assert script.load() is cli.main


# Debian ships torch, and the build root installs its PyPI packages, for its default interpreter.
@pytest.mark.skipif(not os.environ.get("KOVARINE_BUILD") or sys.version_info[:2] != (3, 14),
                    reason="only the build root's default interpreter has them all")
@pytest.mark.parametrize("module", ["torch", "snntorch", "nir", "nirtorch", "h5py"])
def test_the_build_root_has_every_front_end(module):
    importlib.import_module(module)


def test_without_torch_the_core_works_and_the_front_ends_name_their_extra():
    script = """
import sys
sys.modules["torch"] = None
import kovarine as kvr
kvr.check_artifact(sys.argv[1])
try:
    import kovarine.nn
except ImportError as error:
    print(error)
try:
    kvr.compile(object())
except kvr.UnsupportedModelError as error:
    print(error)
"""
    done = subprocess.run([sys.executable, "-c", script, str(REPO / "examples" / "example.kvr")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "kovarine.nn needs torch: pip install 'kovarine[torch]'"
    assert lines[1].endswith("Fix: pip install 'kovarine[torch]'")
