"""How each training framework's NIR exporter writes its neurons, read back as the framework
computes them.

NIR's nodes are differential equations, and each exporter writes its framework's discrete
update into them in its own way (dt folded into tau, a time constant in steps, dt hidden in r)
and leaves some settings out. A reading turns a neuron node written by one exporter into the
switches and binary32 parameters of a neuron record (docs/model-format.md) that repeat the
framework's own update step for step, as that framework rounds it; node kinds a framework's
reading does not name are read by NIR's equations. `unrecorded` names what the exporter leaves
out and what the reading takes for it.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from kovarine._framework_names import FRAMEWORKS, Framework
from kovarine.errors import UnsupportedModelError
Floats = npt.NDArray[np.float64]
Values = Callable[[str], Floats]
Settings = dict[str, Any]

#: More spikes a step than any layer reaches: Sinabs' MultiSpike has no limit.
_UNLIMITED_SPIKES = 2**31
#: Rockpool's LIFTorch default max_spikes_per_dt.
_ROCKPOOL_MAX_SPIKES = 2**16


def _f32(values: Any) -> npt.NDArray[np.float32]:
    return np.asarray(values, dtype=np.float64).astype(np.float32)


def _inverse(forward: Callable[[npt.NDArray[np.float32]], npt.NDArray[np.float32]],
             written: npt.NDArray[np.float32], estimate: Floats) -> npt.NDArray[np.float32]:
    """The binary32 values that `forward` (the exporter's arithmetic) turns into `written`:
    among the few binary32 values around `estimate`, one that does, the nearest first."""
    best = _f32(estimate)
    found = forward(best) == written
    candidate = best.copy()
    for _ in range(4):
        for direction in (np.inf, -np.inf):
            candidate = np.nextafter(best, np.float32(direction))
            fits = ~found & (forward(candidate) == written)
            best = np.where(fits, candidate, best)
            found |= fits
        if np.all(found):
            break
        best = np.where(found, best, np.nextafter(best, np.float32(np.inf)))
    return np.where(found, best, _f32(estimate))


@dataclass(frozen=True)
class Reading:
    """One framework's reading of its exporter's graphs."""

    framework: Framework
    #: The framework's step in the graph's time unit where the exporter fixes one, else None.
    default_dt: float | None
    #: What the exporter leaves out of the graph, and what it is read as.
    unrecorded: str | None
    neuron: Callable[[str, str, Values, float], Settings | None]


def _unit(where: str, name: str, values: Floats, expected: Floats | float, framework: str) -> None:
    """A parameter the exporter always writes as `expected` (r = 1, ...): another value means
    another exporter wrote the graph."""
    if not np.allclose(values, expected, rtol=2.0**-20, atol=0.0):
        raise UnsupportedModelError(
            where, f"its {name} ({float(np.min(values)):.6g} to {float(np.max(values)):.6g}) is "
            f"not what {framework}'s exporter writes", "read the graph with the framework that "
            "wrote it, or with framework=\"nir\" (NIR's own equations)")


# --- Norse ---------------------------------------------------------------------------------------
# Norse writes tau = dt/tau_inv (so the graph's tau is dt times the time constant), r = 1, and
# no v_reset. Its LIFCell adds the input to the current, then v += dt*tau_mem_inv*((v_leak - v)
# + i) and i += -dt*tau_syn_inv*i, starting at v = v_leak; it fires on v > v_th and sets v to
# v_reset. Its IAFCell adds the input unscaled to v and fires on v > v_th.

def _norse_rate(values: Values, name: str, dt: float) -> npt.NDArray[np.float32]:
    """Norse's tau_inv, from the tau = fl(dt / tau_inv) it wrote."""
    written = _f32(values(name))
    return _inverse(lambda c: np.float32(dt) / c, written, dt / written.astype(np.float64))


def _norse(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    if kind in ("CubaLIF", "CubaLI"):
        _unit(where, "r", values("r"), 1.0, "Norse")
        _unit(where, "w_in", values("w_in"), 1.0, "Norse")
        settings: Settings = {
            "synapse": "add_use_euler", "membrane": "euler_leak",
            "syn_factor": np.float32(-dt) * _norse_rate(values, "tau_syn", dt),
            "factor": np.float32(dt) * _norse_rate(values, "tau_mem", dt),
            "v_rest": _f32(values("v_leak")), "v_init": _f32(values("v_leak"))}
    elif kind in ("LIF", "LI"):
        _unit(where, "r", values("r"), 1.0, "Norse")
        settings = {"membrane": "euler_leak",
                    "factor": np.float32(dt) * _norse_rate(values, "tau", dt),
                    "v_rest": _f32(values("v_leak")), "v_init": _f32(values("v_leak"))}
    elif kind == "IF":
        _unit(where, "r", values("r"), 1.0, "Norse")
        settings = {"decay": np.float32(1.0)}
    else:
        return None
    if kind in ("LI", "CubaLI"):
        return settings | {"fire": "never", "output": "membrane"}
    return settings | {"fire": "above", "threshold": _f32(values("v_threshold")),
                       "reset": "to_value", "v_reset": _f32(values("v_reset"))}


# --- Sinabs --------------------------------------------------------------------------------------
# Sinabs counts time in steps and writes tau_mem as it is, r = 1; it leaves out spike_fn,
# reset_fn, min_v_mem and norm_input. With its defaults (MultiSpike, MembraneSubtract, no floor,
# LIF's norm_input=True) an IAF adds its input to v, a LIF computes v = alpha*v + (1 - alpha)*x
# with alpha = exp(-1/tau_mem) in binary32; a neuron with v > 0 emits trunc(v/threshold) spikes,
# each subtracting the threshold.

def _sinabs(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    if kind not in ("IF", "LIF", "LI"):
        return None
    _unit(where, "r", values("r"), 1.0, "Sinabs")
    if kind != "IF" and np.any(values("v_leak") != 0.0):
        raise UnsupportedModelError(where, "its v_leak is not 0, which Sinabs' exporter always "
                                    "writes", "read the graph with framework=\"nir\"")
    if kind == "IF":
        settings: Settings = {"decay": np.float32(1.0)}
    else:
        with np.errstate(divide="ignore"):
            decay = np.exp(np.float32(-1.0) / _f32(values("tau")))
        settings = {"membrane": "multiply_gain", "decay": decay,
                    "gain": np.float32(1.0) - decay}
        if kind == "LI":  # ExpLeak: norm_input=False by default
            return {"decay": decay, "fire": "never", "output": "membrane"}
    threshold = _f32(values("v_threshold"))
    if not np.all(threshold > 0.0):
        raise UnsupportedModelError(where, "its v_threshold is not above 0, and Sinabs' "
                                    "MultiSpike counts spikes as v / threshold",
                                    "read the graph with framework=\"nir\"")
    return settings | {"fire": "at_or_above", "threshold": threshold, "spikes": "count",
                       "max_spikes": _UNLIMITED_SPIKES, "reset": "subtract"}


# --- SpikingJelly --------------------------------------------------------------------------------
# SpikingJelly writes a LIFNode's tau as tau*dt with v_leak = v_reset and r = 1 (decay_input) or
# r = tau (not), an IFNode with r = 1/dt; it refuses soft resets. Its LIFNode computes
# v + (x - (v - v_reset)) / tau (decay_input) or v - (v - v_reset) / tau + x, its IFNode v + x;
# both fire on v >= v_threshold and set v to v_reset.

def _spikingjelly(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    if kind == "LIF":
        tau = values("tau") / dt
        r = values("r")
        if np.allclose(r, 1.0, rtol=2.0**-20, atol=0.0):
            membrane = "euler_decay_input"
        elif np.allclose(r, tau, rtol=2.0**-20, atol=0.0):
            membrane = "euler_decay_state"
        else:
            raise UnsupportedModelError(where, "its r is neither 1 nor tau/dt, what "
                                        "SpikingJelly's exporter writes for decay_input True "
                                        "and False", "read the graph with framework=\"nir\"")
        settings: Settings = {"membrane": membrane, "factor_op": "divide", "factor": _f32(tau),
                              "v_rest": _f32(values("v_leak"))}
    elif kind == "IF":
        _unit(where, "r", values("r") * dt, 1.0, "SpikingJelly")
        settings = {"decay": np.float32(1.0)}
    else:
        return None
    return settings | {"fire": "at_or_above", "threshold": _f32(values("v_threshold")),
                       "reset": "to_value", "v_reset": _f32(values("v_reset"))}


# --- Rockpool ------------------------------------------------------------------------------------
# Rockpool writes tau_mem and tau_syn in seconds, r = tau_mem*exp(-dt/tau_mem)/dt (the only
# place its dt is), and v_leak = 0 whatever the bias. Its LIFTorch adds the input to the
# current, decays v by alpha = exp(-dt/tau_mem) and the current by beta = exp(-dt/tau_syn),
# adds the current to v, emits floor(v/threshold) spikes where v >= threshold (at most
# max_spikes_per_dt) and subtracts the threshold for each.

def rockpool_r(dt: float, tau: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
    """The r Rockpool writes for tau at dt, as its exporter computes it in binary32."""
    result: npt.NDArray[np.float32] = (
        tau * np.exp(np.float32(-dt) / tau) / np.float32(dt)).astype(np.float32)
    return result


def rockpool_dt(where: str, tau: Floats, r: Floats) -> float:
    """The dt Rockpool wrote into r = tau*exp(-dt/tau)/dt: solved for, and taken as the
    shortest decimal that gives the same r."""
    if not (np.all(tau > 0) and np.all(r > 0)):
        raise UnsupportedModelError(where, "its tau_mem and r do not give Rockpool's dt (r = "
                                    "tau_mem*exp(-dt/tau_mem)/dt)", "pass dt=")
    low, high = np.full(tau.shape, 1e-12), tau * 50.0
    for _ in range(200):  # r falls as dt grows
        mid = np.sqrt(low * high)
        over = tau * np.exp(-mid / tau) / mid > r
        low, high = np.where(over, mid, low), np.where(over, high, mid)
    solved = float(np.median(low))
    for digits in range(1, 10):
        decimal = float(f"{solved:.{digits}g}")
        if np.array_equal(rockpool_r(decimal, _f32(tau)), _f32(r)):
            return decimal
    return solved


def _rockpool(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    if kind != "CubaLIF":
        return None
    _unit(where, "w_in", values("w_in"), 1.0, "Rockpool")
    tau_mem, tau_syn = _f32(values("tau_mem")), _f32(values("tau_syn"))
    if not np.array_equal(rockpool_r(dt, tau_mem), _f32(values("r"))):
        raise UnsupportedModelError(where, f"its r is not what Rockpool writes at dt = {dt:g}",
                                    "leave dt out: it is read from r")
    return {"synapse": "add_decay", "syn_decay": np.exp(np.float32(-dt) / tau_syn),
            "decay": np.exp(np.float32(-dt) / tau_mem), "fire": "at_or_above",
            "threshold": _f32(values("v_threshold")), "spikes": "count",
            "max_spikes": _ROCKPOOL_MAX_SPIKES, "reset": "subtract"}


# --- snnTorch ------------------------------------------------------------------------------------
# snnTorch writes tau = dt/(1 - beta) at dt = 1e-4 with r = tau/dt (w_in = tau_syn/dt), v_reset
# = 0 whatever its reset. Its Leaky (defaults: reset_mechanism="subtract", reset_delay=True)
# computes v = beta*v + x - o*threshold with o whether the stored v was above the threshold,
# fires on v > threshold; Synaptic first updates its current, i = alpha*i + x.

def _snntorch_decay(values: Values, name: str, dt: float) -> npt.NDArray[np.float32]:
    """snnTorch's beta (or alpha), from the tau = fl(dt / (1 - beta)) it wrote."""
    written = _f32(values(name))
    return _inverse(lambda c: np.float32(dt) / (np.float32(1.0) - c), written,
                    1.0 - dt / written.astype(np.float64))


def _snntorch(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    if kind not in ("LIF", "CubaLIF"):
        return None
    name = "tau" if kind == "LIF" else "tau_mem"
    _unit(where, "r", values("r"), values(name) / dt, "snnTorch")
    settings: Settings = {"decay": _snntorch_decay(values, name, dt)}
    if kind == "CubaLIF":
        _unit(where, "w_in", values("w_in"), values("tau_syn") / dt, "snnTorch")
        settings |= {"synapse": "decay_add", "syn_decay": _snntorch_decay(values, "tau_syn", dt)}
    return settings | {"fire": "above", "threshold": _f32(values("v_threshold")),
                       "reset": "subtract", "reset_timing": "deferred"}


def _nir(where: str, kind: str, values: Values, dt: float) -> Settings | None:
    return None


READINGS: dict[str, Reading] = {
    "nir": Reading("nir", None, None, _nir),
    "norse": Reading(
        "norse", 1e-3, "Norse's exporter does not write v_reset: the graph is read with the "
        "v_reset NIR gives it (0, Norse's default); exact for Norse cells with v_reset=0", _norse),
    "sinabs": Reading(
        "sinabs", 1.0, "Sinabs' exporter does not write spike_fn, reset_fn, min_v_mem, "
        "norm_input or tau_syn: the graph is read with Sinabs' defaults (spike_fn=MultiSpike, "
        "reset_fn=MembraneSubtract(), min_v_mem=None, LIF norm_input=True, tau_syn=None); exact "
        "for layers built with them. Layers built with SingleSpike and MembraneReset are NIR's "
        "own equations: read them with framework=\"nir\", dt=1", _sinabs),
    "spikingjelly": Reading("spikingjelly", 1e-4, None, _spikingjelly),
    "rockpool": Reading(
        "rockpool", None, "Rockpool's exporter writes v_leak = 0 whatever the bias, no "
        "spike generation settings and no recurrent weights: the graph is read with bias 0, "
        "max_spikes_per_dt = 2**16 and no recurrence (LIFTorch's defaults); exact for LIFTorch "
        "layers built with them (a layer with has_rec=True compiles exactly from the module "
        "itself, with kvr.compile)", _rockpool),
    "snntorch": Reading(
        "snntorch", 1e-4, "snnTorch's exporter writes v_reset = 0 whatever reset_mechanism and "
        "reset_delay: the graph is read with snnTorch's defaults (reset_mechanism=\"subtract\", "
        "reset_delay=True); exact for neurons built with them. Neurons built with "
        "reset_mechanism=\"zero\" and reset_delay=False are NIR's own equations: read them "
        "with framework=\"nir\", dt=1e-4", _snntorch),
}


def reading(framework: object) -> Reading:
    if not isinstance(framework, str) or framework not in READINGS:
        names = ", ".join(f'"{name}"' for name in FRAMEWORKS)
        raise ValueError(f"framework is one of {names}, not {framework!r}")
    return READINGS[framework]
