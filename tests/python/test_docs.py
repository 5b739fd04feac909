"""The documentation's examples are run, so that they cannot drift from the code: every error
page's example raises its code with the text the page shows, and the examples of the format
pages compile, check and compute what they claim. The site built from docs/ serves every
diagnostic's page where its Docs line points."""

import functools
import http.server
import json
import re
import subprocess
import sys
import threading
import urllib.request

import pytest

from conftest import REPO
import kovarine
from kovarine import _core

DOCS = REPO / "docs"
CODES = [f"E{n:04d}" for n in (*range(1, 11), *range(101, 110), *range(201, 207))]
NOT_RAISED = {"E0003", "E0103", "E0104"}  # reserved codes that no operation raises
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)

pytestmark = pytest.mark.skipif(not DOCS.is_dir(), reason="docs/ is not beside the tests")


def fenced_blocks(page):
    """(language, text) of each unindented fenced block of a docs page, in order."""
    return FENCE.findall((DOCS / page).read_text(encoding="utf-8"))


def without_docs_base(diagnostic):
    """The diagnostic with its Docs line's base address (a build setting) left out."""
    return re.sub(r"^Docs: .*(/errors/E\d{4})$", r"Docs: ...\1", diagnostic, flags=re.MULTILINE)


def error_examples(code):
    """(example source, (language, text) of the block that shows what it raises) of a page."""
    blocks = fenced_blocks(f"errors/{code}.md")
    return [(text, blocks[i + 1]) for i, (language, text) in enumerate(blocks)
            if language == "python"]


def raised(source, code):
    """The diagnostic that an error page's example raises."""
    with pytest.raises(ValueError) as raised:
        exec(compile(source, f"errors/{code}.md", "exec"), {})
    return str(raised.value)


@pytest.mark.parametrize("code", CODES)
def test_error_page_examples_raise_the_diagnostic_shown(code, tmp_path, monkeypatch):
    page = f"errors/{code}.md"
    assert (DOCS / page).read_text(encoding="utf-8").startswith(f"# {code}: ")
    examples = error_examples(code)
    if code in NOT_RAISED:
        assert examples == []
        return
    assert examples, f"{page} has no example"
    monkeypatch.chdir(tmp_path)
    for source, (shown_language, shown) in examples:
        diagnostic = raised(source, code)
        assert diagnostic.startswith(f"{code}: ")
        assert diagnostic.endswith(f"/errors/{code}")  # the Docs line names this very page
        assert shown_language == "text"
        assert without_docs_base(shown.rstrip("\n")) == without_docs_base(diagnostic)


@pytest.mark.parametrize("page", ["energy.md", "artifact-format.md", "graph-ir.md",
                                  "model-format.md", "exceptions.md"])
def test_format_page_examples_work(page, tmp_path, monkeypatch):
    """Python examples assert their own claims; JSON examples are artifacts or model documents
    that check, Graph IR documents that compile, or Graph IR layers that compile on their own."""
    monkeypatch.chdir(tmp_path)
    blocks = fenced_blocks(page)
    assert blocks
    if any("import numpy" in text for _, text in blocks):
        pytest.importorskip("numpy")
    for language, text in blocks:
        if language == "python":
            exec(compile(text, page, "exec"), {})
        elif language == "json":
            document = json.loads(text)
            if "format_version" in document:
                (tmp_path / "doc.kvr").write_text(text, encoding="utf-8")
                assert kovarine.check_model(str(tmp_path / "doc.kvr")) is None
            elif "dt_ms" in document:
                kovarine.compile_model(text, "sim")
            else:
                kovarine.compile_model(json.dumps({"dt_ms": 1.0, "layers": [document]}), "sim")


def test_model_document_example_is_what_the_compiler_writes():
    graph_ir, shown = [text for language, text in fenced_blocks("model-format.md")
                       if language == "json"][:2]
    text, advisory, format_version = kovarine.compile_model(graph_ir, "sim")
    assert (advisory, format_version) == (None, "kvr-model-1")

    def unstamped(document):  # the time and the writer's version vary
        document = re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": ""', document)
        return re.sub(r'"kovarine_version": "[^"]*"', '"kovarine_version": ""', document)

    assert unstamped(text) == unstamped(shown.rstrip("\n"))


def test_artifact_example_is_what_the_compiler_writes_for_the_graph_ir_example():
    graph_ir = next(text for language, text in fenced_blocks("graph-ir.md") if language == "json")
    shown = next(text for language, text in fenced_blocks("artifact-format.md")
                 if language == "json")
    artifact, advisory = _core.compile_to_kvr(graph_ir, "sim")
    stamped = re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": "2025-01-01T00:00:00Z"', artifact)
    assert advisory is None
    assert stamped == shown.rstrip("\n")


def test_readme_python_examples_run_as_written(tmp_path, monkeypatch, capsys):
    """The README's `python` blocks run in order in one namespace (`py` blocks are fragments)."""
    for module in ("numpy", "torch", "snntorch", "nir", "matplotlib"):
        pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    blocks = [text for language, text in FENCE.findall((REPO / "README.md").read_text("utf-8"))
              if language == "python"]
    assert len(blocks) >= 2
    namespace: dict[str, object] = {}
    with pytest.warns(Warning):  # to_nir warns of the subtract reset NIR cannot say
        for text in blocks:
            exec(compile(text, "README.md", "exec"), namespace)
    out = capsys.readouterr().out
    assert "artifact and model agree on 100.00% of the output spikes" in out
    assert "kvr-model-1: 100.00% of the output spikes agree with snnTorch" in out
    assert "snnTorch 1.0's RSynaptic resets the spk and mem it was passed" in out
    assert (tmp_path / "model.kvr").is_file() and (tmp_path / "model.nir").is_file()
    assert (tmp_path / "raster.png").read_bytes().startswith(b"\x89PNG")


def test_the_site_serves_each_page_where_the_diagnostics_point(tmp_path, monkeypatch):
    """The site built from docs/ (as ./dev docs builds it), served as it is: every Docs line's
    address, taken from a diagnostic the core really raised (the reserved codes' from the same
    base), leads to the page of its code."""
    pytest.importorskip("mkdocs")
    site = tmp_path / "site"
    built = subprocess.run(
        [sys.executable, "-m", "mkdocs", "build", "--strict", "--quiet",
         "--config-file", str(REPO / "mkdocs.yml"), "--site-dir", str(site)],
        capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr

    monkeypatch.chdir(tmp_path)
    addresses = {}
    for code in sorted(set(CODES) - NOT_RAISED):
        source, _ = error_examples(code)[0]
        addresses[code] = raised(source, code).splitlines()[-1].removeprefix("Docs: ")
    base = addresses["E0001"].removesuffix("/errors/E0001")
    addresses |= {code: f"{base}/errors/{code}" for code in NOT_RAISED}
    assert all(address.startswith(f"{base}/errors/") for address in addresses.values())

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, format, *args):
            pass

    handler = functools.partial(Quiet, directory=str(site))
    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
        serving = threading.Thread(target=server.serve_forever)
        serving.start()
        try:
            for code, address in addresses.items():
                # The site is published at the base: what follows it is the path in the site.
                url = f"http://127.0.0.1:{server.server_port}{address.removeprefix(base)}"
                with urllib.request.urlopen(url, timeout=30) as page:
                    text = page.read().decode("utf-8")
                    assert page.status == 200
                title = (DOCS / "errors" / f"{code}.md").read_text("utf-8").partition("\n")[0]
                assert "<h1 id=" in text and title.removeprefix("# ") in text, code
        finally:
            server.shutdown()
            serving.join()
