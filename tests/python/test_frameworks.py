"""Norse, Sinabs, SpikingJelly and Rockpool networks compiled by kvr.compile, side by side with
each framework's own forward pass (framework_cases.py builds them and runs each framework):
the output entries agree, and with exact dense sums the neurons' states are the framework's bit
for bit. docs/conformance.md is the table of these cases."""

import warnings
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch")

import framework_cases as cases  # noqa: E402
import kovarine as kvr  # noqa: E402
from kovarine import errors  # noqa: E402

CONFORMANCE = Path(__file__).resolve().parents[2] / "docs" / "conformance.md"


def framework(case):
    for package in (case.framework, *case.needs):
        pytest.importorskip(package)
    return case


#: The cases kvr.compile compiles from the modules themselves (other routes make table rows).
DIRECT = [c for c in cases.CASES if c.route == "kvr.compile" and c.refused is None]


def compiled(net, x, tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error", errors.KovarineWarning)  # exact: nothing to warn about
        artifact = kvr.compile(net, verify=x, path=tmp_path / "net.kvr")
    assert artifact.format_version == "kvr-model-1"
    return artifact, kvr.load(artifact.path)


def flat(x):
    return x.reshape(x.shape[0], x.shape[1], -1)


@pytest.mark.parametrize("case", DIRECT, ids=lambda c: c.id)
def test_output_entries_agree_with_the_frameworks_own_forward_pass(case, tmp_path):
    framework(case)
    net = case.build()
    x = cases.spikes(case)
    artifact, model = compiled(net, x, tmp_path)
    reference, _ = case.reference(net, x)
    result = model.simulate(flat(x), record=[case.hidden])
    assert 0.03 <= np.mean(result.record[case.hidden] != 0) <= 0.25  # moderate activity
    reference = flat(reference)
    if "readout" in case.module:
        # A potential summed in another order keeps all but its last bits.
        scale = np.abs(reference).max()
        same = np.isclose(result.spikes, reference, rtol=1e-5, atol=1e-5 * scale)
    else:
        assert 0.01 < np.mean(reference != 0) <= 0.3
        same = result.spikes == reference
    assert np.mean(same) >= 0.999 and artifact.agreement >= 0.999


@pytest.mark.parametrize("case", [c for c in DIRECT if c.states], ids=lambda c: c.id)
def test_states_are_the_frameworks_bit_for_bit(case, tmp_path):
    """With every dense sum exact the arithmetic shows: the hidden layer's potentials (and
    currents) after every step are the framework's to the last bit, not only its spikes."""
    framework(case)
    net = case.build(dyadic=True)
    x = cases.spikes(case)
    _, model = compiled(net, x, tmp_path)
    reference, states = case.reference(net, x)
    keys = [(case.hidden, name) for name in case.states]
    assert sorted(states) == sorted(keys)
    result = model.simulate(flat(x), record=keys)
    np.testing.assert_array_equal(result.spikes, flat(reference))
    for key in keys:
        np.testing.assert_array_equal(flat(result.record[key]), flat(states[key]),
                                      err_msg=str(key))


def test_the_conformance_table_is_current():
    """docs/conformance.md is what tools/conformance.py writes from these cases now."""
    for case in cases.CASES:
        framework(case)
    rows = [cases.measure(case) for case in cases.CASES]
    for case, row in zip(cases.CASES, rows):
        assert (row.outcome == "refused") == (case.refused is not None), row
        if case.refused is not None:
            assert case.refused in row.detail, row
        else:
            assert float(row.detail.split(" %")[0]) >= 99.9, row
    assert CONFORMANCE.read_text(encoding="utf-8") == cases.table(rows), (
        "docs/conformance.md is out of date: run ./dev run python3 tools/conformance.py")
