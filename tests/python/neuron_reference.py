"""A slow, scalar reference of the neuron family, written from docs/model-format.md's "One step"
and nothing else: every binary32 operation on numpy.float32 scalars, one at a time, in the order
the page gives, so the results are the bits the simulator must produce.

A layer is the dict of its Graph IR record with every parameter expanded to one float32 per
neuron (see `expand`)."""

import math

import numpy as np

from sim_reference import F32, dense_step, fma

PARAMETERS = ("decay", "gain", "factor", "v_rest", "syn_decay", "syn_factor", "threshold",
              "v_reset", "subtract", "bias", "v_min", "spike_scale", "v_init", "i_init")
DEFAULTS = {"synapse": "none", "membrane": "multiply", "rounding": "separate",
            "factor_op": "multiply", "spikes": "single", "reset": "none",
            "reset_timing": "same_step", "output": "spikes", "recurrence": "none",
            "recurrent_into": "after_input"}


def expand(record):
    """The record with its defaults filled in and each parameter a list of `size` float32."""
    layer = {**DEFAULTS, **record}
    size = layer["size"]
    for name in PARAMETERS:
        value = layer.get(name)
        if value is None:
            continue
        values = np.asarray(value, dtype=np.float32).reshape(-1)
        layer[name] = [F32(v) for v in (np.repeat(values, size) if values.size == 1 else values)]
    multiply = layer["membrane"] in ("multiply", "multiply_gain")
    layer.setdefault("decay", [F32(1.0)] * size) if multiply else None
    if not multiply:
        layer.setdefault("v_rest", [F32(0.0)] * size)
    layer.setdefault("v_init", [F32(0.0)] * size)
    if layer["synapse"] != "none":
        layer.setdefault("i_init", [F32(0.0)] * size)
    if layer["reset"] == "to_value":
        layer.setdefault("v_reset", [F32(0.0)] * size)
    if layer["reset"] == "subtract":
        layer.setdefault("subtract", layer["threshold"])
    return layer


def _over(layer, h, threshold):
    """h over the threshold by the layer's comparison (ordered: a NaN is never over)."""
    return bool(h > threshold) if layer["fire"] == "above" else bool(h >= threshold)


def _op(layer, y, k):
    return y * k if layer["factor_op"] == "multiply" else y / k


def _relu(y):
    return y if y > 0 else F32(0.0)


class Neurons:
    """One layer's state for one sample, stepped as the reference says."""

    def __init__(self, layer):
        self.layer = layer
        size = layer["size"]
        self.v = list(layer["v_init"])
        self.i = list(layer.get("i_init") or [F32(0.0)] * size)
        self.z = [F32(0.0)] * size

    def recurrent(self):
        """Step 1's r for every neuron, and the synaptic operations it counts."""
        layer, size = self.layer, self.layer["size"]
        if layer["recurrence"] == "all_to_all":
            dense = {"in_features": size, "out_features": size,
                     "weights": layer["recurrent_weights"], "bias": layer.get("recurrent_bias")}
            return dense_step(dense, self.z)
        weights = layer["recurrent_weights"]
        return ([weights[k] * self.z[k] for k in range(size)],
                sum(1 for z in self.z if z > 0.5))

    def step(self, x):
        """(outputs, spikes emitted, synaptic operations) of one step on input row x."""
        layer = self.layer
        p = {name: layer.get(name) for name in PARAMETERS}
        recurrent = layer["recurrence"] != "none"
        after = recurrent and layer["recurrent_into"] == "after_input"
        rec, ops = self.recurrent() if recurrent else ([F32(0.0)] * layer["size"], 0)
        pending = layer["reset_timing"] != "same_step"
        fused = layer["rounding"] == "fused"
        out, emitted = [], 0
        for k in range(layer["size"]):
            def at(name, k=k):
                return p[name][k]
            xk, r = F32(x[k]), rec[k]
            if recurrent and not after:
                xk = xk + r
            v = self.v[k]
            owed = F32(1.0) if pending and _over(layer, v, at("threshold")) else F32(0.0)
            if pending and layer["reset"] == "zero_stored":
                v = (F32(1.0) - owed) * v
            synapse, j = layer["synapse"], None
            if synapse == "none":
                u = xk
            elif synapse == "decay_add":
                i = fma(at("syn_decay"), self.i[k], xk) if fused else at("syn_decay") * self.i[k] + xk
                if after:
                    i = i + r
                self.i[k] = u = i
            elif synapse == "add_decay":
                t = self.i[k] + xk
                if after:
                    t = t + r
                self.i[k] = u = at("syn_decay") * t
            else:  # add_use_euler
                j = self.i[k] + xk
                if after:
                    j = j + r
                u = j
            in_membrane = after and synapse == "none"
            membrane = layer["membrane"]
            if membrane == "multiply":
                h = fma(at("decay"), v, u) if fused else at("decay") * v + u
                if in_membrane:
                    h = h + r
            else:
                if in_membrane:
                    u = u + r
                if membrane == "multiply_gain":
                    h = at("decay") * v + at("gain") * u
                elif membrane == "euler_leak":
                    h = v + at("factor") * ((at("v_rest") - v) + u)
                elif membrane == "euler_input":
                    h = v + at("factor") * ((u + at("v_rest")) - v)
                elif membrane == "euler_decay_input":
                    h = v + _op(layer, u - (v - at("v_rest")), at("factor"))
                else:  # euler_decay_state
                    h = (v - _op(layer, v - at("v_rest"), at("factor"))) + u
            if p["bias"] is not None:
                h = h + at("bias")
            reset = layer["reset"]
            if pending and reset == "subtract":
                h = h - owed * at("subtract")
            if pending and reset == "zero_integrated":
                h = h - h * owed
            n = F32(0.0)
            if layer["fire"] != "never" and _over(layer, h, at("threshold")):
                n = F32(1.0) if layer["spikes"] == "single" else F32(
                    min(math.floor(h / at("threshold")), layer["max_spikes"]))
            stored = h
            if layer["reset_timing"] == "same_step":
                if reset == "to_value":
                    stored = at("v_reset") if n > 0 else h
                elif reset == "subtract":
                    stored = h - n * at("subtract")
                elif reset == "zero_by_product":
                    stored = h * (F32(1.0) - n)
            elif layer["reset_timing"] == "checked":
                e = n - owed
                stored = h - e * at("subtract") if reset == "subtract" else h - e * h
            if p["v_min"] is not None:
                stored = _relu(stored - at("v_min")) + at("v_min")
            if synapse == "add_use_euler":
                self.i[k] = j + at("syn_factor") * j
            self.v[k] = stored
            if layer["output"] == "membrane":
                out.append(h)
            else:
                out.append(n * at("spike_scale") if p["spike_scale"] is not None else n)
            emitted += int(n)
        if recurrent:
            self.z = list(out)
        return out, emitted, ops
