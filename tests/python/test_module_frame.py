import inspect
import sys
import sysconfig

import pytest

from kovarine import _core
from sim_reference import VERSION

CALLABLE_SIGNATURES = {
    "run_sim": "(artifact_path, input_spikes, threads=0, seed=0)",
    "check_artifact": "(path)",
    "compile_to_kvr": "(ir_json, target)",
}


def test_version_and_all_in_exec_order():
    assert _core.__version__ == VERSION
    assert _core.__all__ == ["__version__", "run_sim", "check_artifact", "compile_to_kvr"]


def test_module_docstring():
    assert _core.__doc__ == (
        "The `kovarine._core` Python extension module.\n\n"
        "Exposed callables:\n"
        "- `run_sim(artifact_path, input_spikes, threads, seed) -> (spikes, stats, transcript)`\n"
        "- `check_artifact(path) -> None  # raises on error`\n"
        "- `compile_to_kvr(ir_json, target) -> (kvr_json, advisory_or_none)`"
    )


@pytest.mark.parametrize("name, signature", CALLABLE_SIGNATURES.items())
def test_callable_identity_and_signature(name, signature):
    function = getattr(_core, name)
    assert function.__name__ == name
    assert function.__module__ == "kovarine._core"
    assert function.__self__ is None
    assert function.__text_signature__ == signature
    assert str(inspect.signature(function)) == signature
    for parameter in inspect.signature(function).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


def test_check_artifact_docstring():
    assert _core.check_artifact.__doc__ == (
        "Verify that a `.kvr` artifact is readable and passes the CRC32 integrity check.\n\n"
        "Raises `ValueError` carrying the `E####` message if the artifact is invalid.\n"
        "Returns `None` on success."
    )


@pytest.mark.parametrize(
    "name, summary, phrases",
    [
        (
            "run_sim",
            "Run the behavioral simulator and return the rendered §29 transcript.",
            [
                "Path to the `.kvr` artifact on disk.",
                "**the simulator contains no RNG** (correction 2).",
                "Thread count.",
                "1 = sequential.",
                "Encoder seed passed through for transcript provenance only.",
                "`(spikes, stats_dict, transcript)`",
            ],
        ),
        (
            "compile_to_kvr",
            "Compile a Graph IR JSON string to a `.kvr` artifact JSON string.",
            [
                "Graph IR JSON produced by `kovarine.compile._build_ir_json()`.",
                "(ADR-0008 two-level rule).",
                "Target identifier.",
                "`(kvr_json, advisory)`",
                "`ValueError` with a §30-format `E####` message on any compile error.",
            ],
        ),
    ],
)
def test_numpy_docstrings_hold_the_fixed_phrases(name, summary, phrases):
    doc = getattr(_core, name).__doc__
    assert doc.splitlines()[0] == summary
    for heading in ("Parameters", "Returns"):
        assert f"\n{heading}\n{'-' * len(heading)}\n" in doc
    for phrase in phrases:
        assert phrase in doc


def test_internal_fault_escapes_except_exception_and_module_stays_usable(example_artifact):
    faults = []
    for _ in range(2):
        with pytest.raises(BaseException) as caught:
            try:
                _core.run_sim(example_artifact, [[[1.0, 0.0]]], threads=10**12)
            except Exception:  # an internal fault must not land here
                pytest.fail("the internal fault was caught as an Exception")
        faults.append(caught.value)
    fault_type = type(faults[0])
    assert type(faults[1]) is fault_type  # created once, reused
    assert fault_type.__mro__[1:] == (BaseException, object)
    assert (fault_type.__module__, fault_type.__qualname__) == ("kovarine._core", "InternalError")
    assert fault_type not in vars(_core).values()
    spikes, _, _ = _core.run_sim(example_artifact, [[[1.0, 0.0]]], threads=1)
    assert spikes == [[[1.0]]]


def test_check_artifact_accepts_valid_artifact_repeatedly(example_artifact):
    assert _core.check_artifact(example_artifact) is None
    assert _core.check_artifact(path=example_artifact) is None


def test_check_artifact_reports_missing_file(missing_path):
    with pytest.raises(ValueError) as caught:
        _core.check_artifact(missing_path)
    assert caught.value.args == (str(caught.value),)
    lines = str(caught.value).split("\n")
    assert len(lines) == 4
    assert lines[0].startswith("E0001: ") and missing_path in lines[0]
    assert lines[3].startswith("Docs: ") and lines[3].endswith("/errors/E0001")


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded interpreter"
)
def test_import_keeps_gil_disabled():
    assert not sys._is_gil_enabled()
