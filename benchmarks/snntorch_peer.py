"""The snnTorch peer: the benchmark network built from snnTorch's own neurons and run with its
usual loop over time steps, batched over samples, in float32 on the CPU.

    python3 snntorch_peer.py PEER_FILE THREADS

Each dense layer is a `torch.nn.Linear` without bias holding the peer file's weights; each LIF
layer an `snntorch.Synaptic` (`snntorch.Leaky` where the layer has no synaptic current) with
alpha = the synaptic decay, beta = the membrane decay, the same threshold and reset, and
reset_delay=False, the closest of snnTorch's neurons to the simulator's rule (snnTorch also
subtracts the threshold before firing whenever the stored potential is above it, and fires
on mem - threshold > 0). run.py drives it like the PyTorch peer (torch_peer.py), one command
per line on stdin, each answered with one JSON line:

    compute        time the network alone (tensors ready)
    finish OUT     count the spikes, save the output spikes to OUT (.npy), and stop

The first line, sent once ready (after a warm-up run), reports the BLAS threads it kept.
"""

import sys

import snntorch
import torch

from peer_file import read_peer_file
from torch_peer import serve


def build(layers):
    """The snnTorch modules of the peer file's layers, in order."""
    modules = []
    for kind, params in layers:
        if kind == "dense":
            out_features, in_features = params.shape
            linear = torch.nn.Linear(in_features, out_features, bias=False)
            linear.weight.data = torch.from_numpy(params)
            modules.append(linear)
            continue
        reset = "subtract" if params["subtract"] else "zero"
        if params["alpha_syn"] is None:
            modules.append(snntorch.Leaky(beta=params["alpha"], threshold=params["threshold"],
                                          reset_mechanism=reset, reset_delay=False))
        else:
            modules.append(snntorch.Synaptic(alpha=params["alpha_syn"], beta=params["alpha"],
                                             threshold=params["threshold"],
                                             reset_mechanism=reset, reset_delay=False))
    return modules


def simulate(x, modules, count=False):
    """x: (batch, steps, width) tensor; returns the (batch, steps, outputs) spikes of the last
    layer and, when count is true, the number of spikes of all neuron layers (left out of the
    timed runs)."""
    # The states as snnTorch's tutorials start them: reset_mem() gives (syn, mem) for Synaptic,
    # mem for Leaky; each forward call takes them and hands back the next ones.
    state = {}
    for p, module in enumerate(modules):
        if isinstance(module, snntorch.SpikingNeuron):
            initial = module.reset_mem()
            state[p] = initial if isinstance(initial, tuple) else (initial,)
    spikes = 0
    recorded = []
    for t in range(x.shape[1]):
        a = x[:, t]
        for p, module in enumerate(modules):
            if p in state:
                a, *state[p] = module(a, *state[p])
                if count:
                    spikes += int(a.sum(dtype=torch.int64))
            else:
                a = module(a)
        recorded.append(a)
    return torch.stack(recorded, dim=1), spikes


def main():
    path, threads = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(threads)
    layers, x_np = read_peer_file(path)
    x = torch.from_numpy(x_np)
    modules = build(layers)
    serve("snntorch_peer", lambda count=False: simulate(x, modules, count=count), threads,
          {"snntorch_version": snntorch.__version__})


if __name__ == "__main__":
    main()
