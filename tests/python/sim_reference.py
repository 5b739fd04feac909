"""A slow, scalar reference of the simulator and its transcript, for comparing results bit for bit.

Models are the layer dicts that the tests seal into artifacts; inputs are nested lists of
numbers. Every binary32 operation is done on numpy.float32 scalars, one at a time, in the order
the simulator must use, so the results are the exact bits the native core has to produce.
"""

import base64
import importlib.metadata
import math
import re
import struct
from fractions import Fraction
from pathlib import Path

import numpy as np

F32 = np.float32


def _project_version():
    """The version CMakeLists.txt gives the project (and the modules); an installed wheel's
    metadata carries the same where the tests run without the checkout."""
    cmake = Path(__file__).resolve().parents[2] / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"^project\(kovarine VERSION (\S+)", cmake.read_text(), re.MULTILINE)
        if found:
            return found[1]
    return importlib.metadata.version("kovarine")


VERSION = _project_version()
HEAVY = "═" * 55
LIGHT = "─" * 55


# ---- binary32 helpers -----------------------------------------------------------------------


def bits(value):
    """The binary32 bit pattern of `value`, with every NaN folded into one marker so that NaN
    payloads do not matter while the sign of zero does."""
    value = F32(value)
    return "nan" if np.isnan(value) else int(value.view(np.uint32))


def _nearest_f32(exact):
    """`exact` (a Fraction) rounded to binary32, to nearest, ties to even."""
    limit = Fraction(2) ** 128 - Fraction(2) ** 103  # halfway between the largest value and 2**128
    if abs(exact) >= limit:
        return F32(math.copysign(math.inf, exact))
    with np.errstate(all="ignore"):
        guess = F32(float(exact))  # at most one binary32 step away (double rounding)
        candidates = [guess, np.nextafter(guess, F32(-np.inf)), np.nextafter(guess, F32(np.inf))]
    candidates = [c for c in candidates if np.isfinite(c)]

    def key(c):
        return (abs(Fraction(float(c)) - exact), int(c.view(np.uint32)) & 1)

    best = min(candidates, key=key)
    if best == 0:  # an underflow to zero keeps the sign of the exact value
        best = F32(math.copysign(0.0, exact))
    return best


def fma(a, b, c):
    """binary32 fused multiply-add: a * b + c computed exactly and rounded once."""
    a, b, c = F32(a), F32(b), F32(c)
    if not (np.isfinite(a) and np.isfinite(b) and np.isfinite(c)):
        # Infinities and NaN: the float64 result is exact here (a product of two binary32
        # values fits in a double), and Python floats give IEEE results without warnings.
        return F32(float(a) * float(b) + float(c))
    product = Fraction(float(a)) * Fraction(float(b))
    exact = product + Fraction(float(c))
    if exact == 0:
        # An exact zero sum is +0.0 unless both addends are zeros of negative sign.
        product_negative = math.copysign(1.0, float(a)) * math.copysign(1.0, float(b)) < 0
        both_negative = product == 0 and product_negative and math.copysign(1.0, float(c)) < 0
        return F32(-0.0 if both_negative else 0.0)
    return _nearest_f32(exact)


def fires(v, threshold):
    """Ordered comparison: NaN on either side never fires."""
    return v >= threshold


# ---- model ----------------------------------------------------------------------------------


def decode_blob(text):
    raw = base64.b64decode(text, validate=True)
    return [F32(value) for value in struct.unpack(f"<{len(raw) // 4}f", raw)]


def _number(value):
    # JSON numbers are read as doubles and narrowed to binary32.
    with np.errstate(all="ignore"):
        return F32(float(value))


def resolve(layers):
    """The layer dicts as the simulator sees them."""
    model = []
    for layer in layers:
        kind = layer["type"]
        if kind == "dense":
            bias = layer.get("bias_b64")
            model.append(
                {
                    "type": kind,
                    "in_features": layer["in_features"],
                    "out_features": layer["out_features"],
                    "weights": decode_blob(layer["weights_b64"]),
                    "bias": None if bias is None else decode_blob(bias),
                }
            )
        elif kind == "lif":
            alpha_syn = layer.get("alpha_syn")
            model.append(
                {
                    "type": kind,
                    "threshold": _number(layer["threshold"]),
                    "alpha": _number(layer["alpha"]),
                    "alpha_syn": None if alpha_syn is None else _number(alpha_syn),
                    "reset": layer["reset"],
                }
            )
        else:
            model.append(dict(layer))
    return model


def to_batch(input_spikes):
    """The binding's conversion: every number rounded to the nearest binary32."""
    with np.errstate(all="ignore"):
        return [[[F32(float(x)) for x in row] for row in sample] for sample in input_spikes]


# ---- evaluation -----------------------------------------------------------------------------


def dense_step(layer, a):
    """Returns (result, synaptic ops)."""
    n_in, n_out, weights = layer["in_features"], layer["out_features"], layer["weights"]
    result = list(layer["bias"]) if layer["bias"] is not None else [F32(0.0)] * n_out
    active = sum(1 for x in a if x > 0.5)
    terms = min(len(a), n_in)
    for j in range(len(result)):
        d = F32(-0.0)
        for k in range(terms):
            d = d + weights[j * n_in + k] * a[k]  # product rounded, then sum rounded
        result[j] = d + result[j]
    return result, active * n_out


def lif_zeros(n, has_syn):
    return {"v": [F32(0.0)] * n, "i": [F32(0.0)] * n if has_syn else None}


def lif_step(state, layer, x, trace=None):
    """One time step of a LIF layer; updates `state` and returns the spikes. `trace(k, v)`, when
    given, sees every neuron's potential before the fire decision."""
    v_mem, i_syn = state["v"], state["i"]
    alpha, alpha_syn, threshold = layer["alpha"], layer["alpha_syn"], layer["threshold"]
    m = min(len(x), len(v_mem), len(i_syn) if i_syn is not None else len(v_mem))
    spikes = []
    for k in range(m):
        if i_syn is not None:
            i = fma(alpha_syn, i_syn[k], x[k])
            v = fma(alpha, v_mem[k], i)
        else:
            v = fma(alpha, v_mem[k], x[k])
        if trace is not None:
            trace(k, v)
        s = F32(1.0) if fires(v, threshold) else F32(0.0)
        if layer["reset"] == "subtract":
            v = v - threshold * s
        else:
            v = v * (F32(1.0) - s)
        v_mem[k] = v
        if i_syn is not None:
            i_syn[k] = i
        spikes.append(s)
    return spikes


def evaluate_sample(model, sample, trace=None):
    """Returns (outputs, total_spikes, synaptic_ops) for one sample of binary32 rows.
    `trace(position, k, v)` sees every LIF potential before its fire decision."""
    slots = [None] * len(model)
    outputs, total_spikes, synaptic_ops = [], 0, 0
    with np.errstate(all="ignore"):
        for row in sample:
            a = list(row)
            for p, layer in enumerate(model):
                if layer["type"] == "dense":
                    a, ops = dense_step(layer, a)
                    synaptic_ops += ops
                elif layer["type"] == "lif":
                    if slots[p] is None:
                        slots[p] = lif_zeros(len(a), layer["alpha_syn"] is not None)
                    hook = None if trace is None else (lambda k, v, p=p: trace(p, k, v))
                    a = lif_step(slots[p], layer, a, hook)
                    total_spikes += sum(1 for s in a if s > 0.5)
                # flatten and conv2d pass the vector on unchanged
            outputs.append(a)
    return outputs, total_spikes, synaptic_ops


def expected_width(model):
    for layer in model:
        if layer["type"] == "dense":
            return layer["in_features"]
        if layer["type"] == "conv2d":
            return layer["in_channels"]
    return None


def width_mismatch(model, batch):
    """(expected, got) for the first row of the wrong width, or None."""
    width = expected_width(model)
    if width is not None:
        for sample in batch:
            for row in sample:
                if len(row) != width:
                    return width, len(row)
    return None


# ---- raster, prediction and transcript ------------------------------------------------------


def top_prediction(rows):
    """(class, binary32 rate) of the first sample's outputs, or None."""
    if not rows or not rows[0]:
        return None
    width = len(rows[0])
    counts = [F32(0.0)] * width
    with np.errstate(all="ignore"):
        for row in rows:
            for k in range(min(width, len(row))):
                counts[k] = counts[k] + F32(row[k])
        rates = [count / F32(len(rows)) for count in counts]
    best = 0
    for k in range(1, width):
        if rates[best] <= rates[k]:
            best = k
    return best, rates[best]


def spike_rate(rows):
    if not rows or not rows[0]:
        return 0.0
    total = -0.0
    for row in rows:
        for value in row:
            total += float(value)
    return (total / (float(len(rows[0])) * float(len(rows)))) * 100.0


def energy_nj(synaptic_ops):
    return float(synaptic_ops) * 0.5 * 0.001


def _fixed(value, digits):
    # Python's fixed notation is correctly rounded from the binary value, ties to even.
    return format(float(value), f".{digits}f")


def model_summary(layers):
    texts = []
    for layer in resolve(layers):
        kind = layer["type"]
        if kind == "dense":
            texts.append(f"Dense({layer['in_features']}→{layer['out_features']})")
        elif kind == "lif":
            log = math.log(float(layer["alpha"]))
            tau = -math.inf if log == 0 else -1.0 / log  # -1 / +0.0 is -inf in IEEE arithmetic
            texts.append(f"LIF(τ={_fixed(tau, 0)}ms)")
        elif kind == "conv2d":
            texts.append(
                f"Conv2d({layer['in_channels']}→{layer['out_channels']},"
                f"{layer['kernel_h']}x{layer['kernel_w']})"
            )
        else:
            texts.append("Flatten")
    return texts


def render_transcript(layers, batch, outputs, synaptic_ops, *, seed=0, wall_secs=0.0):
    """The transcript for a run whose per-sample outputs are `outputs` (inputs `batch`)."""
    rows = outputs[0] if outputs else []
    features = len(batch[0][0]) if batch and batch[0] else 0
    lines = [
        HEAVY,
        f" kovarine {VERSION}  |  target: sim  |  seed: {seed}",
        HEAVY,
        " model:  " + " → ".join(model_summary(layers)),
        f" input:  {len(rows)} timesteps × {features} features",
        LIGHT,
    ]
    prediction = top_prediction(rows)
    if prediction is not None:
        best, rate = prediction
        lines.append(f" prediction:  class {best}  —  rate score {_fixed(rate, 3)}")
    lines += [
        LIGHT,
        " output spike rate:".ljust(22) + f"{_fixed(spike_rate(rows), 1)}%",
        " synaptic ops:".ljust(22) + f"{synaptic_ops}",
        " modeled energy:".ljust(22)
        + f"{_fixed(energy_nj(synaptic_ops), 2)} nJ"
        + "  (coefficient: 0.5 pJ/syn-op — see docs/energy.md)",
        " sim wall time:".ljust(22) + f"{_fixed(wall_secs, 3)}s",
        HEAVY,
    ]
    return "".join(line + "\n" for line in lines)


def mask_wall_time(transcript):
    return re.sub(r"(?m)^( sim wall time: +)\S+$", r"\1<wall>", transcript)


# ---- whole runs -----------------------------------------------------------------------------


def run(layers, input_spikes):
    """(outputs per sample, total_spikes, synaptic_ops), or ValueError for a width mismatch."""
    model, batch = resolve(layers), to_batch(input_spikes)
    if not batch:
        return [], 0, 0
    mismatch = width_mismatch(model, batch)
    if mismatch is not None:
        expected, got = mismatch
        raise ValueError(
            f"E0010: input dimension mismatch: model expects {expected} input neurons, got {got}."
        )
    outputs, total_spikes, synaptic_ops = [], 0, 0
    for sample in batch:
        out, spikes, ops = evaluate_sample(model, sample)
        outputs.append(out)
        total_spikes += spikes
        synaptic_ops += ops
    return outputs, total_spikes, synaptic_ops


def run_sim(layers, input_spikes, *, seed=0, wall_secs=0.0):
    """What `run_sim` returns for this model and input, in the same Python form; the wall time
    is taken as given."""
    outputs, total_spikes, synaptic_ops = run(layers, input_spikes)
    spikes = [[[float(x) for x in row] for row in sample] for sample in outputs]
    stats = {
        "total_spikes": float(total_spikes),
        "synaptic_ops": float(synaptic_ops),
        "wall_secs": float(wall_secs),
    }
    transcript = render_transcript(
        layers, to_batch(input_spikes), outputs, synaptic_ops, seed=seed, wall_secs=wall_secs
    )
    return spikes, stats, transcript
