"""A spiking-network framework as a benchmark peer: one framework per process, every workload of
the framework comparison built in it, inference only, on the CPU.

    python3 frameworks_peer.py FRAMEWORK THREADS

FRAMEWORK is one of FRAMEWORKS below. run.py drives it through stdin, one command per line, each
answered with one JSON line:

    load NAME PLAN.npz MODEL.kvr   build workload NAME (workloads.write_network) the way the
                                   framework's users build it, and write the kovarine model that
                                   computes the framework's own neuron (MODEL.kvr); the reply says
                                   through which front door the model was compiled
    compute NAME                   time one forward pass of the whole batch (inputs ready),
                                   right after an untimed one (warm, as kovarine's run is timed)
    output NAME OUT.npy            save that forward pass's output spikes [batch, steps, outputs]
    drop NAME                      free the workload

The first line, sent once torch is imported, names the framework's version. Every pass runs
under torch.inference_mode with THREADS intra-op threads (the BLAS keeps as many).

Each framework runs its own neuron, with its own parameters, on the plan's weights (scaled by a
power of two where the framework scales its input by its time constant, so that the layers fire
about as often as the plan's); the kovarine model is the same network with that neuron written
as a `neuron` record of the model format, its decays read back from the built modules. With the
plan's weights on a grid of 2^-10 every dense and convolution sum is exact in binary32 whatever
the order of its additions, so a framework whose neuron the format expresses step for step gives
kovarine's outputs bit for bit.
"""

import gc
import json
import math
import sys
import time
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

import workloads as wl


def reply(message):
    print(json.dumps(message), flush=True)


def power_of_two_near(x):
    return 2.0 ** round(math.log2(x))


def one_value(tensor):
    """A per-layer parameter read back from a module, as the one binary32 value it holds."""
    values = np.unique(np.asarray(tensor.detach(), dtype=np.float32))
    if values.size != 1:
        raise ValueError(f"expected one value for the layer, got {values.size}")
    return float(values[0])


class Framework:
    """How one framework builds the plan's layers and runs them, and the kovarine model of the
    same network with the framework's neuron."""

    name = ""
    front_door = "Graph IR of the framework's neuron (kovarine.compile_model)"

    def version(self):
        raise NotImplementedError

    def build(self, plan, arrays, batch):
        """Returns (forward: inputs tensor -> outputs tensor [batch, steps, outputs], the model's
        Graph IR or None, the artifact text or None)."""
        raise NotImplementedError


def scaled_weights(plan, arrays, scales):
    """The plan's weights, each layer's multiplied by the scale of the neuron layer it feeds."""
    weights, pending = {}, []
    for layer in plan["layers"]:
        if layer["type"] in ("dense", "conv2d"):
            pending.append(layer["weights"])
        elif layer["type"] == "lif":
            scale = scales.pop(0)
            for key in pending:
                weights[key] = (arrays[key] * np.float32(scale)).astype(np.float32)
            pending = []
    return weights


def graph_ir(plan, weights, records):
    """The Graph IR of the plan's network with `records` as its neuron layers, in order."""
    layers, records = [], list(records)
    shapes = wl.layer_shapes(plan)
    for layer, (shape_in, shape_out) in zip(plan["layers"], shapes):
        kind = layer["type"]
        if kind == "dense":
            w = weights[layer["weights"]]
            layers.append({"type": "dense", "in_features": w.shape[1], "out_features": w.shape[0],
                           "weights_b64": wl.blob(w)})
        elif kind == "conv2d":
            w = weights[layer["weights"]]
            layers.append({"type": "conv2d", "in_channels": w.shape[1],
                           "out_channels": w.shape[0], "kernel_h": w.shape[2],
                           "kernel_w": w.shape[3], "stride": [layer["stride"]] * 2,
                           "padding": [layer["padding"]] * 2, "weights_b64": wl.blob(w),
                           "input_shape": list(shape_in)})
        elif kind == "maxpool2d":
            layers.append({"type": "pool2d", "mode": "max", "kernel_h": layer["kernel"],
                           "kernel_w": layer["kernel"], "input_shape": list(shape_in)})
        elif kind == "flatten":
            layers.append({"type": "flatten", "start_dim": 1, "end_dim": -1})
        else:
            layers.append({"type": "neuron", "size": math.prod(shape_out), **records.pop(0)})
    return json.dumps({"dt_ms": 1.0, "layers": layers})


def stateless(layer, weights):
    """The torch module of a layer without state."""
    kind = layer["type"]
    if kind == "dense":
        w = torch.from_numpy(weights[layer["weights"]])
        module = nn.Linear(w.shape[1], w.shape[0], bias=False)
        module.weight.data = w
        return module
    if kind == "conv2d":
        w = torch.from_numpy(weights[layer["weights"]])
        module = nn.Conv2d(w.shape[1], w.shape[0], w.shape[2], stride=layer["stride"],
                           padding=layer["padding"], bias=False)
        module.weight.data = w
        return module
    if kind == "maxpool2d":
        return nn.MaxPool2d(layer["kernel"])
    return nn.Flatten()


class PlainTorch(Framework):
    """PyTorch without an SNN library: a loop over time steps, each layer a torch function, the
    neuron written out (v = β·v + x, fire at v ≥ θ, subtract θ)."""

    name = "PyTorch"

    def version(self):
        return torch.__version__

    def build(self, plan, arrays, batch):
        weights = scaled_weights(plan, arrays, [1.0] * wl.lif_count(plan))
        modules = [None if layer["type"] == "lif" else stateless(layer, weights)
                   for layer in plan["layers"]]
        lifs = {p: layer for p, layer in enumerate(plan["layers"]) if layer["type"] == "lif"}
        records = []
        for layer in lifs.values():
            records.append({"synapse": "none" if layer["syn_decay"] is None else "decay_add",
                            "membrane": "multiply", "rounding": "separate", "fire": "at_or_above",
                            "reset": "subtract", "decay": layer["decay"],
                            "threshold": layer["threshold"],
                            **({} if layer["syn_decay"] is None
                               else {"syn_decay": layer["syn_decay"]})})

        def forward(x):
            state = {}
            outputs = []
            for t in range(x.shape[1]):
                a = x[:, t]
                for p, module in enumerate(modules):
                    if module is not None:
                        a = module(a)
                        continue
                    layer = lifs[p]
                    v, i = state.get(p, (torch.zeros_like(a), torch.zeros_like(a)))
                    if layer["syn_decay"] is not None:
                        i = i * layer["syn_decay"] + a
                        a = i
                    v = v * layer["decay"] + a
                    s = (v >= layer["threshold"]).to(torch.float32)
                    v = v - s * layer["threshold"]
                    state[p] = (v, i)
                    a = s
                outputs.append(a)
            return torch.stack(outputs, dim=1)

        return forward, graph_ir(plan, weights, records), None


class SnnTorch(Framework):
    """snnTorch as its tutorials use it: an nn.Sequential of torch layers and `Leaky` (or
    `Synaptic`) neurons with init_hidden=True and the default reset (subtract, a step late),
    called once per time step after snntorch.utils.reset; compiled with kvr.compile."""

    name = "snnTorch"
    front_door = "kvr.compile of the snnTorch Sequential"

    def version(self):
        import snntorch

        return snntorch.__version__

    def build(self, plan, arrays, batch):
        import snntorch
        from snntorch import utils

        import kovarine as kvr

        weights = scaled_weights(plan, arrays, [1.0] * wl.lif_count(plan))
        modules = []
        for layer in plan["layers"]:
            if layer["type"] != "lif":
                modules.append(stateless(layer, weights))
            elif layer["syn_decay"] is None:
                modules.append(snntorch.Leaky(beta=layer["decay"], threshold=layer["threshold"],
                                              init_hidden=True))
            else:
                modules.append(snntorch.Synaptic(alpha=layer["syn_decay"], beta=layer["decay"],
                                                 threshold=layer["threshold"], init_hidden=True))
        net = nn.Sequential(*modules)
        artifact = kvr.compile(net, input_shape=tuple(plan["input_shape"]))

        def forward(x):
            utils.reset(net)
            return torch.stack([net(x[:, t]) for t in range(x.shape[1])], dim=1)

        return forward, None, artifact.text


class Norse(Framework):
    """Norse's cells stepped by a loop over time, as its tutorials do for convolutional and dense
    networks: `LIFBoxCell` (no synaptic current) or `LIFCell`, dt = 1 step, τ_mem⁻¹ = 1 − β."""

    name = "Norse"

    def version(self):
        import norse

        return norse.__version__

    def build(self, plan, arrays, batch):
        from norse.torch import LIFBoxCell, LIFBoxParameters, LIFCell, LIFParameters

        lif_layers = [layer for layer in plan["layers"] if layer["type"] == "lif"]
        cells, records, scales = [], [], []
        for layer in lif_layers:
            inv_mem = torch.tensor(1.0 - layer["decay"], dtype=torch.float32)
            threshold = torch.tensor(layer["threshold"], dtype=torch.float32)
            k = one_value(inv_mem)
            # The input reaches the membrane multiplied by dt/τ_mem: the weights make up for it.
            scales.append(power_of_two_near(1.0 / k))
            if layer["syn_decay"] is None:
                cells.append(LIFBoxCell(LIFBoxParameters(tau_mem_inv=inv_mem, v_th=threshold),
                                        dt=1.0))
                records.append({"synapse": "none", "membrane": "euler_input", "factor": k,
                                "fire": "above", "reset": "to_value",
                                "threshold": layer["threshold"]})
            else:
                inv_syn = torch.tensor(1.0 - layer["syn_decay"], dtype=torch.float32)
                cells.append(LIFCell(LIFParameters(tau_mem_inv=inv_mem, tau_syn_inv=inv_syn,
                                                   v_th=threshold), dt=1.0))
                records.append({"synapse": "add_use_euler", "membrane": "euler_leak",
                                "factor": k, "syn_factor": -one_value(inv_syn),
                                "fire": "above", "reset": "to_value",
                                "threshold": layer["threshold"]})
        weights = scaled_weights(plan, arrays, list(scales))
        modules = [cells.pop(0) if layer["type"] == "lif" else stateless(layer, weights)
                   for layer in plan["layers"]]
        stateful = {p for p, layer in enumerate(plan["layers"]) if layer["type"] == "lif"}

        def forward(x):
            state = [None] * len(modules)
            outputs = []
            for t in range(x.shape[1]):
                a = x[:, t]
                for p, module in enumerate(modules):
                    if p in stateful:
                        a, state[p] = module(a, state[p])
                    else:
                        a = module(a)
                outputs.append(a)
            return torch.stack(outputs, dim=1)

        return forward, graph_ir(plan, weights, records), None


class Sinabs(Framework):
    """Sinabs on the whole time series at once: the torch layers over batch × time, `LIFSqueeze`
    neurons (one spike a step, subtract θ, no input normalisation; a synaptic current where the
    plan has one) looping over time inside."""

    name = "Sinabs"

    def version(self):
        import sinabs

        return sinabs.__version__

    def build(self, plan, arrays, batch):
        from sinabs.activation import MembraneSubtract, SingleSpike
        from sinabs.layers import LIFSqueeze

        weights = scaled_weights(plan, arrays, [1.0] * wl.lif_count(plan))
        modules, records = [], []
        for layer in plan["layers"]:
            if layer["type"] != "lif":
                modules.append(stateless(layer, weights))
                continue
            syn = layer["syn_decay"]
            neuron = LIFSqueeze(batch_size=batch, tau_mem=-1.0 / math.log(layer["decay"]),
                                tau_syn=None if syn is None else -1.0 / math.log(syn),
                                spike_threshold=layer["threshold"], spike_fn=SingleSpike,
                                reset_fn=MembraneSubtract(), norm_input=False)
            modules.append(neuron)
            record = {"synapse": "none", "membrane": "multiply", "rounding": "separate",
                      "fire": "at_or_above", "reset": "subtract",
                      "decay": one_value(neuron.alpha_mem_calculated),
                      "threshold": layer["threshold"]}
            if syn is not None:
                record.update(synapse="add_decay",
                              syn_decay=one_value(neuron.alpha_syn_calculated))
            records.append(record)
        net = nn.Sequential(*modules)

        def forward(x):
            for module in net:
                if isinstance(module, LIFSqueeze):
                    module.reset_states()
            steps = x.shape[1]
            out = net(x.reshape(batch * steps, *x.shape[2:]))
            return out.reshape(batch, steps, -1)

        return forward, graph_ir(plan, weights, records), None


class SpikingJelly(Framework):
    """SpikingJelly in multi-step mode (its fast path: each torch layer over time × batch at
    once, `LIFNode` looping over time), hard reset to 0, decay_input, τ = 1 / (1 − β)."""

    name = "SpikingJelly"

    def version(self):
        import spikingjelly

        return getattr(spikingjelly, "__version__", None) or _distribution_version("spikingjelly")

    def build(self, plan, arrays, batch):
        from spikingjelly.activation_based import functional, layer as sj_layer, neuron

        lif_layers = [layer for layer in plan["layers"] if layer["type"] == "lif"]
        taus = [1.0 / (1.0 - layer["decay"]) for layer in lif_layers]
        # The input reaches the membrane divided by τ: the weights make up for it.
        weights = scaled_weights(plan, arrays, [power_of_two_near(tau) for tau in taus])
        modules, records = [], []
        for layer in plan["layers"]:
            kind = layer["type"]
            if kind == "lif":
                tau = taus.pop(0)
                modules.append(neuron.LIFNode(tau=tau, decay_input=True,
                                              v_threshold=layer["threshold"], v_reset=0.0,
                                              step_mode="m"))
                records.append({"synapse": "none", "membrane": "euler_decay_input",
                                "factor_op": "divide", "factor": float(np.float32(tau)),
                                "fire": "at_or_above", "reset": "to_value",
                                "threshold": layer["threshold"]})
            elif kind == "dense":
                w = torch.from_numpy(weights[layer["weights"]])
                module = sj_layer.Linear(w.shape[1], w.shape[0], bias=False, step_mode="m")
                module.weight.data = w
                modules.append(module)
            elif kind == "conv2d":
                w = torch.from_numpy(weights[layer["weights"]])
                module = sj_layer.Conv2d(w.shape[1], w.shape[0], w.shape[2],
                                         stride=layer["stride"], padding=layer["padding"],
                                         bias=False, step_mode="m")
                module.weight.data = w
                modules.append(module)
            elif kind == "maxpool2d":
                modules.append(sj_layer.MaxPool2d(layer["kernel"], step_mode="m"))
            else:
                modules.append(sj_layer.Flatten(step_mode="m"))
        net = nn.Sequential(*modules)

        def forward(x):
            functional.reset_net(net)
            return net(x.transpose(0, 1)).transpose(0, 1)

        return forward, graph_ir(plan, weights, records), None


class Rockpool(Framework):
    """Rockpool's torch modules (`LinearTorch`, `LIFTorch`: a synaptic current always, one spike a
    step at most, subtract θ, dt = 1 step) in a Sequential over the whole time series. Rockpool
    has no convolution module of its own."""

    name = "Rockpool"
    # A plan neuron without a synaptic current gets Rockpool's shortest meaningful one.
    NO_SYN_TAU = 1.0

    def version(self):
        import rockpool

        return rockpool.__version__

    def build(self, plan, arrays, batch):
        from rockpool.nn.combinators import Sequential
        from rockpool.nn.modules import LIFTorch, LinearTorch

        if any(layer["type"] not in ("dense", "lif") for layer in plan["layers"]):
            return None
        shapes = wl.layer_shapes(plan)
        neurons, records, scales = [], [], []
        for layer, (_, shape_out) in zip(plan["layers"], shapes):
            if layer["type"] != "lif":
                continue
            tau_syn = (self.NO_SYN_TAU if layer["syn_decay"] is None
                       else -1.0 / math.log(layer["syn_decay"]))
            neuron = LIFTorch(shape_out, tau_mem=-1.0 / math.log(layer["decay"]),
                              tau_syn=tau_syn, threshold=layer["threshold"], dt=1.0,
                              max_spikes_per_dt=1, bias=0.0)
            alpha, beta = one_value(neuron.alpha), one_value(neuron.beta)
            # The current is decayed once before it first reaches the membrane.
            scales.append(power_of_two_near(1.0 / beta))
            neurons.append(neuron)
            records.append({"synapse": "add_decay", "syn_decay": beta, "membrane": "multiply",
                            "rounding": "separate", "fire": "at_or_above", "reset": "subtract",
                            "decay": alpha, "threshold": layer["threshold"]})
        weights = scaled_weights(plan, arrays, list(scales))
        modules = []
        for layer in plan["layers"]:
            if layer["type"] == "lif":
                modules.append(neurons.pop(0))
            else:
                w = torch.from_numpy(np.ascontiguousarray(weights[layer["weights"]].T))
                modules.append(LinearTorch(tuple(w.shape), weight=w, has_bias=False))
        net = Sequential(*modules)

        def forward(x):
            net.reset_state()
            out, _, _ = net(x)
            return out

        return forward, graph_ir(plan, weights, records), None


def _distribution_version(name):
    from importlib.metadata import version

    return version(name)


FRAMEWORKS = {"torch": PlainTorch, "snntorch": SnnTorch, "norse": Norse, "sinabs": Sinabs,
              "spikingjelly": SpikingJelly, "rockpool": Rockpool}


def main():
    which, threads = sys.argv[1], int(sys.argv[2])
    torch.set_num_threads(threads)
    framework = FRAMEWORKS[which]()
    reply({"ready": True, "framework": framework.name, "version": framework.version()})
    built = {}
    with torch.inference_mode():
        for line in sys.stdin:
            command = line.split()
            if command[:1] == ["load"] and len(command) == 4:
                name, spec_path, model_path = command[1:]
                plan, arrays = wl.read_network(spec_path)
                x = torch.from_numpy(arrays["inputs"])
                made = framework.build(plan, arrays, x.shape[0])
                if made is None:
                    reply({"supported": False})
                    continue
                forward, ir_json, artifact = made
                if artifact is None:
                    import kovarine

                    artifact, _, _ = kovarine.compile_model(ir_json, "sim")
                Path(model_path).write_text(artifact, encoding="utf-8")
                forward(x)  # warm-up: thread pools, allocator, the framework's caches
                built[name] = (forward, x)
                reply({"supported": True, "front_door": framework.front_door})
            elif command[:1] == ["compute"] and len(command) == 2:
                forward, x = built[command[1]]
                # As kovarine is timed: a collection, an untimed pass, then the timed one with
                # the collector held off.
                gc.collect()
                forward(x)
                gc.disable()
                try:
                    start = time.perf_counter()
                    forward(x)
                    seconds = time.perf_counter() - start
                finally:
                    gc.enable()
                reply({"seconds": seconds})
            elif command[:1] == ["output"] and len(command) == 3:
                forward, x = built[command[1]]
                np.save(command[2], np.ascontiguousarray(forward(x).numpy(), dtype=np.float32))
                reply({"saved": command[2]})
            elif command[:1] == ["drop"] and len(command) == 2:
                built.pop(command[1], None)
                reply({"dropped": command[1]})
            else:
                raise SystemExit(f"frameworks_peer: unknown command {line!r}")


if __name__ == "__main__":
    main()
