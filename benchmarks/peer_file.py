"""Reads the peer input file that workloads.write_peer_file writes (network and input spikes)."""

import struct

import numpy as np


def read_peer_file(path):
    """Returns (layers, inputs): layers is a list of ("dense", weights (out, in) float32) and
    ("lif", dict(alpha, alpha_syn, threshold, subtract)); inputs is (batch, steps, width)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"KVRBENCH":
        raise ValueError(f"{path}: not a peer input file")
    pos = 8

    def take(fmt):
        nonlocal pos
        values = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return values

    def floats(count, shape):
        nonlocal pos
        array = np.frombuffer(data, dtype="<f4", count=count, offset=pos).reshape(shape)
        pos += 4 * count
        return array.astype(np.float32)

    (count,) = take("<I")
    layers = []
    for _ in range(count):
        (kind,) = take("<I")
        if kind == 0:
            n_in, n_out = take("<II")
            layers.append(("dense", floats(n_in * n_out, (n_out, n_in))))
        else:
            alpha, has_syn, alpha_syn, threshold, reset = take("<fIffI")
            layers.append(("lif", {"alpha": alpha, "alpha_syn": alpha_syn if has_syn else None,
                                   "threshold": threshold, "subtract": reset == 0}))
    batch, steps, width = take("<III")
    inputs = floats(batch * steps * width, (batch, steps, width))
    return layers, inputs
