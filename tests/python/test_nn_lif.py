"""kovarine.nn.LIF: the simulator's own LIF update in torch, bit for bit, with a surrogate
gradient; its layouts and its arguments."""

import math
from fractions import Fraction

import numpy as np
import pytest

torch = pytest.importorskip("torch")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import assume, given, strategies as st  # noqa: E402

import kovarine as kvr  # noqa: E402
from kovarine.nn import LIF, exact_fma  # noqa: E402

f32 = st.floats(width=32, allow_nan=False, allow_infinity=False)


def fma32(a, b, c):
    """binary32 fma rounded once from the exact value, ties to even."""
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    guess = np.float32(float(exact))
    candidates = [np.nextafter(guess, np.float32(-np.inf)), guess,
                  np.nextafter(guess, np.float32(np.inf))]
    finite = [x for x in candidates if np.isfinite(x)]
    best = min(abs(Fraction(float(x)) - exact) for x in finite)
    nearest = [x for x in finite if abs(Fraction(float(x)) - exact) == best]
    return min(nearest, key=lambda x: int(np.array(x).view(np.uint32)) & 1)


@given(f32, f32, f32)
def test_exact_fma_rounds_once(a, b, c):
    assume(abs(Fraction(a) * Fraction(b) + Fraction(c)) < Fraction(float(np.finfo(np.float32).max)))
    expected = fma32(a, b, c)
    got = exact_fma(float(a), torch.tensor([b], dtype=torch.float32),
                    torch.tensor([c], dtype=torch.float32))
    assert np.float32(got.item()).tobytes() == np.float32(expected).tobytes() or (
        got.item() == 0.0 and expected == 0.0)


def test_exact_fma_where_a_product_then_a_sum_rounds_twice():
    # (1 + 2^-23)(1 - 2^-24) + 2^-47(1 + 2^-23) = 1 + 2^-24 + 2^-70: binary64 rounds it onto the
    # binary32 midpoint 1 + 2^-24, which then rounds to even (1.0); rounded once it goes up.
    a, b, c = 1 + 2**-23, 1 - 2**-24, 2**-47 * (1 + 2**-23)
    assert np.float32(a * b + c) == 1.0
    got = exact_fma(a, torch.tensor([b]), torch.tensor([c])).item()
    assert got == 1 + 2**-23 == float(fma32(a, b, c))


def spiking_net(tau_syn=None, reset="subtract"):
    torch.manual_seed(7)
    return torch.nn.Sequential(
        torch.nn.Linear(40, 32), LIF(tau_mem=20.0, tau_syn=tau_syn, reset=reset),
        torch.nn.Linear(32, 10), LIF(tau_mem=8.0, threshold=0.75, reset=reset))


@pytest.mark.parametrize("tau_syn, reset", [(None, "subtract"), (5.0, "zero"), (3.0, "subtract")])
def test_a_network_compiles_to_an_artifact_that_reproduces_it(tau_syn, reset):
    net = spiking_net(tau_syn, reset)
    rng = np.random.default_rng(1)
    spikes = (rng.random((64, 100, 40)) < 0.3).astype(np.float32)
    artifact = kvr.compile(net, verify=spikes)
    assert artifact.agreement >= 0.9999
    assert artifact.advisory is None


def test_step_by_step_equals_the_whole_sequence_in_either_layout():
    lif = LIF(tau_mem=10.0, tau_syn=4.0, threshold=0.5)
    x = torch.rand(3, 25, 6)
    whole = lif(x)
    state = None
    for t in range(25):
        spikes, state = lif.step(x[:, t], state)
        assert torch.equal(spikes, whole[:, t])
    time_major = LIF(tau_mem=10.0, tau_syn=4.0, threshold=0.5, time_major=True)
    assert torch.equal(time_major(x.transpose(0, 1)), whole.transpose(0, 1))


def test_dynamics_by_hand():
    # alpha = binary32(exp(-1/tau)); from rest, constant input 1.0, subtract reset.
    lif = LIF(tau_mem=1.5, threshold=1.0)
    assert lif.alpha == float(np.float32(math.exp(-1 / 1.5)))
    out = lif(torch.ones(1, 3, 1))
    assert out.flatten().tolist() == [1.0, 1.0, 1.0]
    zero_threshold = LIF(tau_mem=5.0, threshold=0.0, reset="zero")
    assert zero_threshold(torch.zeros(1, 4, 2)).sum().item() == 8.0  # 0 >= 0 at every step


def test_the_surrogate_gradient_reaches_the_weights():
    net = spiking_net(tau_syn=5.0)
    x = (torch.rand(4, 30, 40) < 0.3).float()
    net(x).sum().backward()
    grad = net[0].weight.grad
    assert grad is not None and torch.isfinite(grad).all() and grad.abs().sum() > 0


@pytest.mark.parametrize("kwargs, message", [
    ({"tau_mem": 1.0}, "tau_mem must be a finite number of ms above"),
    ({"tau_mem": float("nan")}, "tau_mem must be"),
    ({"tau_mem": 5.0, "tau_syn": 0.0}, "tau_syn must be a positive"),
    ({"tau_mem": 5.0, "reset": "none"}, "reset must be"),
    ({"tau_mem": 5.0, "threshold": float("inf")}, "threshold must be finite"),
    ({"tau_mem": 5.0, "surrogate_slope": 0.0}, "surrogate_slope must be positive"),
])
def test_arguments_the_simulator_cannot_run_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        LIF(**kwargs)


def test_a_single_step_tensor_is_not_a_sequence():
    with pytest.raises(ValueError, match="takes a sequence"):
        LIF(tau_mem=5.0)(torch.ones(4))
