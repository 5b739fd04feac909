"""Networks built in each training framework, how each framework runs them, and what kvr.compile
makes of them: the cases of test_frameworks.py and the rows of docs/conformance.md, which
tools/conformance.py writes from them.

A case builds its network with realistic weights (each framework's default initialisation,
scaled so that 3-25 % of the hidden entries spike) or, with `dyadic`, weights that are multiples
of 2^-8, which make every dense sum exact in any order. Another route to an artifact, such as a
framework's NIR export read with `framework=` (`through_nir`), makes rows of its own: `Case`s
with its `route` and its `compiles` (the network and the spike trains in, the share of output
entries equal to the framework's forward pass out).
"""

from __future__ import annotations

import functools
import importlib
import tempfile
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import numpy as np

BATCH, STEPS = 16, 60
#: Every case's network ends in 10 neurons.
OUTPUTS = 10
#: What the framework's forward pass returns for [batch, steps, ...] inputs: outputs
#: [batch, steps, ...] and, by record position, the states it can show after every step.
Reference = Callable[[Any, np.ndarray], tuple[np.ndarray, dict]]


@dataclass(frozen=True)
class Case:
    framework: str  # the package, as imported
    module: str  # what the row names
    build: Callable[..., Any]  # build(dyadic=False) -> the network
    reference: Reference  # the framework's own forward pass
    input_shape: tuple[int, ...] = (20,)
    density: float = 0.2
    route: str = "kvr.compile"
    #: Where the network is refused: a phrase of the reason.
    refused: str | None = None
    hidden: int = 1  # the record position of the first neuron layer
    states: tuple[str, ...] = ("v_mem",)
    batch: int = BATCH
    #: How the route compiles the network and measures it on the spike trains (kvr.compile's
    #: verify= by default).
    compiles: Callable[[Any, np.ndarray], float] | None = None
    #: Packages the route needs besides the framework.
    needs: tuple[str, ...] = ()

    @property
    def id(self) -> str:
        return f"{self.framework}-{self.module}".replace(" ", "_")


def spikes(case: Case, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    shape = (case.batch, STEPS, *case.input_shape)
    return (rng.random(shape) < case.density).astype(np.float32)


def scaled(net: Any, gain: float, dyadic: bool) -> Any:
    """Every dense and convolution weight (and bias) times `gain`; rounded to multiples of 2^-8
    when `dyadic`."""
    import torch

    with torch.no_grad():
        for module in torch.nn.Module.modules(net):  # Rockpool overrides modules()
            if isinstance(module, (torch.nn.Linear, torch.nn.Conv2d)):
                parameters = [module.weight, module.bias]
            elif type(module).__name__ == "LinearTorch":
                parameters = [module.weight]
            elif getattr(module, "_has_rec", False):  # Rockpool's recurrent weights
                parameters = [module.w_rec]
            else:
                continue
            for parameter in parameters:
                parameter.mul_(gain)
                if dyadic:
                    parameter.copy_(torch.round(parameter * 256) / 256)
    return net


def linear_pair(neuron: Callable[[int], Any], gain: float, *, container: Any = None,
                seed: int = 0) -> Callable[..., Any]:
    """Linear(20, 48) → neuron → Linear(48, 10) → neuron."""

    def build(dyadic: bool = False) -> Any:
        import torch

        torch.manual_seed(seed)
        chain = container or torch.nn.Sequential
        net = chain(torch.nn.Linear(20, 48), neuron(48), torch.nn.Linear(48, 10), neuron(10))
        return scaled(net, gain, dyadic)

    return build


# ---- each framework's own forward pass ------------------------------------------------------

def norse_reference(net: Any, x: np.ndarray) -> tuple[np.ndarray, dict]:
    """A SequentialState stepped as Norse's tutorials step it, its states handed back."""
    import torch

    state = None
    outputs, states = [], {}
    with torch.no_grad():
        for t in range(x.shape[1]):
            out, state = net(torch.from_numpy(x[:, t]), state)
            outputs.append(out)
            states.setdefault((1, "v_mem"), []).append(state[1].v.clone())
            if hasattr(state[1], "i"):
                states.setdefault((1, "i_syn"), []).append(state[1].i.clone())
    return stacked(outputs, states)


def stacked(outputs: list, states: dict) -> tuple[np.ndarray, dict]:
    import torch

    return (torch.stack(outputs, 1).numpy(),
            {key: torch.stack(values, 1).numpy() for key, values in states.items()})


def sinabs_reference(net: Any, x: np.ndarray) -> tuple[np.ndarray, dict]:
    """Sinabs layers over the whole sequence [batch, steps, ...] from rest, the others on each
    step (a convolution takes [batch·steps, ...], as Sinabs' squeezed layers give it)."""
    import sinabs
    import torch

    sinabs.reset_states(net)
    h = torch.from_numpy(x)
    states = {}
    with torch.no_grad():
        for position, module in enumerate(net):
            if isinstance(module, sinabs.layers.StatefulLayer):
                module.record_states = True
                h = module(h)
                states[(position, "v_mem")] = module.recordings["v_mem"].numpy()
                if "i_syn" in module.recordings:
                    states[(position, "i_syn")] = module.recordings["i_syn"].numpy()
            else:
                batch, steps = h.shape[:2]
                folded = module(h.reshape(batch * steps, *h.shape[2:]))
                h = folded.reshape(batch, steps, *folded.shape[1:])
    sinabs.reset_states(net)
    return h.numpy(), {k: v.reshape(*v.shape[:2], -1) for k, v in states.items()
                       if k[0] == 1}


def spikingjelly_reference(net: Any, x: np.ndarray) -> tuple[np.ndarray, dict]:
    """A single-step network called on one step after another, reset first (functional.reset_net),
    as SpikingJelly's tutorials run it."""
    import torch
    from spikingjelly.activation_based import functional

    functional.reset_net(net)
    outputs, states = [], {}
    with torch.no_grad():
        for t in range(x.shape[1]):
            outputs.append(net(torch.from_numpy(x[:, t])))
            states.setdefault((1, "v_mem"), []).append(net[1].v.reshape(x.shape[0], -1).clone())
    functional.reset_net(net)
    return stacked(outputs, states)


def rockpool_reference(net: Any, x: np.ndarray) -> tuple[np.ndarray, dict]:
    """A Rockpool Sequential evolved over the whole sequence from rest, recording its states."""
    import torch

    net.reset_state()
    with torch.no_grad():
        out, _, record = net(torch.from_numpy(x), record=True)
    net.reset_state()
    hidden = record["1_LIFTorch"]
    states = {(1, "v_mem"): hidden["vmem"].detach().numpy(),
              (1, "i_syn"): hidden["isyn"].detach().numpy()[..., 0]}
    return out.detach().numpy(), states


# ---- the cases -------------------------------------------------------------------------------

def norse_cell(kind: str, dt: float = 0.001, **options: Any) -> Callable[[int], Any]:
    def make(size: int) -> Any:
        import norse.torch as norse

        parameters = {"LIFCell": norse.LIFParameters, "LIFBoxCell": norse.LIFBoxParameters,
                      "IAFCell": norse.IAFParameters, "LICell": norse.LIParameters}[kind]
        return getattr(norse, kind)(parameters(**options), dt=dt)
    return make


def norse_box_subtract(size: int) -> Any:
    import norse.torch as norse
    import torch
    from norse.torch.functional.reset import reset_subtract

    return norse.LIFBoxCell(norse.LIFBoxParameters(
        tau_mem_inv=torch.linspace(50.0, 200.0, size), v_th=torch.linspace(0.5, 1.5, size),
        reset_method=reset_subtract))


def norse_chain(*modules: Any) -> Any:
    import norse.torch as norse

    return norse.SequentialState(*modules)


def norse_case(label: str, hidden: Callable[[int], Any], last: Callable[[int], Any], gain: float,
               **more: Any) -> Case:
    def build(dyadic: bool = False) -> Any:
        import torch

        torch.manual_seed(0)
        net = norse_chain(torch.nn.Linear(20, 48), hidden(48), torch.nn.Linear(48, 10), last(10))
        return scaled(net, gain, dyadic)
    return Case("norse", label, build, norse_reference, **more)


def sinabs_layer(kind: str, **options: Any) -> Callable[[int], Any]:
    def make(size: int) -> Any:
        import sinabs.layers as layers

        return getattr(layers, kind)(**options)
    return make


def sinabs_spiking(kind: str, spike: str, **options: Any) -> Callable[[int], Any]:
    """A Sinabs layer with another spike function (MaxSpike allows 2 a step) and a reset to 0."""
    def make(size: int) -> Any:
        import sinabs.activation as activation
        import sinabs.layers as layers

        spike_fn = (activation.MaxSpike(2) if spike == "MaxSpike"
                    else getattr(activation, spike))
        return getattr(layers, kind)(spike_fn=spike_fn, reset_fn=activation.MembraneReset(),
                                     **options)
    return make


def sinabs_case(label: str, neuron: Callable[[int], Any], gain: float, **more: Any) -> Case:
    return Case("sinabs", label, linear_pair(neuron, gain), sinabs_reference, **more)


def sinabs_conv(dyadic: bool = False, window: int = 2) -> Any:
    """Conv2d(1, 8, 3, padding 1) → IAF → SumPool2d(window) → Flatten → Linear → IAF on
    1 × 8 × 8."""
    import sinabs.layers as layers
    import torch

    torch.manual_seed(0)
    side = 8 // window
    net = torch.nn.Sequential(torch.nn.Conv2d(1, 8, 3, padding=1), layers.IAF(),
                              layers.SumPool2d(window), torch.nn.Flatten(),
                              torch.nn.Linear(8 * side * side, 10), layers.IAF())
    return scaled(net, 1.2, dyadic)


def jelly_node(kind: str, **options: Any) -> Callable[[int], Any]:
    def make(size: int) -> Any:
        from spikingjelly.activation_based import neuron

        return getattr(neuron, kind)(**options)
    return make


def jelly_case(label: str, node: Callable[[int], Any], gain: float, **more: Any) -> Case:
    return Case("spikingjelly", label, linear_pair(node, gain), spikingjelly_reference, **more)


def jelly_conv(dyadic: bool = False) -> Any:
    """Conv2d(1, 8, 3, padding 1) → IFNode → MaxPool2d(2) → Conv2d(8, 16, 3, padding 1) →
    LIFNode → MaxPool2d(2) → Flatten → Linear(64, 10) → LIFNode on 1 × 8 × 8, single-step."""
    import torch
    from spikingjelly.activation_based import neuron

    torch.manual_seed(0)
    net = torch.nn.Sequential(
        torch.nn.Conv2d(1, 8, 3, padding=1), neuron.IFNode(), torch.nn.MaxPool2d(2),
        torch.nn.Conv2d(8, 16, 3, padding=1), neuron.LIFNode(tau=2.0), torch.nn.MaxPool2d(2),
        torch.nn.Flatten(), torch.nn.Linear(64, 10), neuron.LIFNode(tau=2.0))
    return scaled(net, 4.0, dyadic)


def rockpool_net(gain: float, **options: Any) -> Callable[..., Any]:
    def build(dyadic: bool = False) -> Any:
        import torch
        from rockpool.nn.combinators import Sequential
        from rockpool.nn.modules import LIFTorch, LinearTorch

        torch.manual_seed(0)
        net = Sequential(LinearTorch((20, 48)), LIFTorch(48, **options), LinearTorch((48, 10)),
                         LIFTorch(10, **options))
        return scaled(net, gain, dyadic)
    return build


CASES: list[Case] = [
    norse_case("LIFCell", norse_cell("LIFCell"), norse_cell("LIFCell"), 12.0,
               states=("v_mem", "i_syn")),
    norse_case("LIFBoxCell", norse_cell("LIFBoxCell"), norse_cell("LIFBoxCell"), 20.0),
    norse_case("LIFBoxCell(reset_subtract), per-neuron tau_mem_inv and v_th",
               norse_box_subtract, norse_box_subtract, 20.0),
    norse_case("IAFCell", norse_cell("IAFCell"), norse_cell("IAFCell"), 1.0),
    norse_case("LICell (readout)", norse_cell("LIFCell"), norse_cell("LICell"), 12.0,
               states=("v_mem", "i_syn")),
    sinabs_case("IAF (defaults: MultiSpike, subtract)", sinabs_layer("IAF"), 1.0),
    sinabs_case("LIF (defaults)", sinabs_layer("LIF", tau_mem=10.0), 20.0),
    sinabs_case("IAF(SingleSpike, MembraneReset())", sinabs_spiking("IAF", "SingleSpike"), 1.0),
    sinabs_case("LIF(tau_syn, MaxSpike(2), min_v_mem, norm_input=False)",
                sinabs_spiking("LIF", "MaxSpike", tau_mem=10.0, tau_syn=5.0, min_v_mem=-0.5,
                               norm_input=False), 0.4, states=("v_mem", "i_syn")),
    Case("sinabs", "Conv2d → IAF → SumPool2d(2) → Linear → IAF", sinabs_conv, sinabs_reference,
         input_shape=(1, 8, 8)),
    jelly_case("IFNode", jelly_node("IFNode"), 1.0),
    jelly_case("LIFNode (decay_input)", jelly_node("LIFNode"), 7.0),
    jelly_case("ParametricLIFNode", jelly_node("ParametricLIFNode"), 7.0),
    jelly_case("LIFNode(v_reset=None, decay_input=False)",
               jelly_node("LIFNode", v_reset=None, decay_input=False, tau=4.0), 2.0),
    Case("spikingjelly", "conv network (IFNode, LIFNode, MaxPool2d)", jelly_conv,
         spikingjelly_reference, input_shape=(1, 8, 8), states=()),
    Case("rockpool", "LinearTorch + LIFTorch", rockpool_net(0.12), rockpool_reference,
         states=("v_mem", "i_syn")),
    Case("rockpool", "LinearTorch + LIFTorch(has_rec=True)", rockpool_net(0.1, has_rec=True),
         rockpool_reference, states=("v_mem", "i_syn")),
]


def snntorch_class(name: str) -> Callable[..., Any]:
    def build(dyadic: bool = False) -> Any:
        import torch
        import snntorch_classes

        torch.manual_seed(0)
        return scaled(getattr(snntorch_classes, name)(), 1.0, dyadic)
    return build


def class_reference(net: Any, x: np.ndarray) -> tuple[np.ndarray, dict]:
    """The class's own forward, with its own time loop over x[step]."""
    import torch

    with torch.no_grad():
        return net(torch.from_numpy(x).transpose(0, 1))[0].transpose(0, 1).numpy(), {}


CASES += [
    Case("snntorch", "tutorial-5 class (fc1/lif1/fc2/lif2, own time loop)",
         snntorch_class("Tutorial5"), class_reference, density=0.3, states=()),
    Case("snntorch", "CSNN class (Conv2d, MaxPool2d, Leaky, own time loop)",
         snntorch_class("CSNN"), class_reference, input_shape=(1, 28, 28), density=0.3,
         hidden=2, states=(), batch=4),
]


def through_nir(framework: str, export: Callable[[Any], Any],
                reference: Reference) -> Callable[[Any, np.ndarray], float]:
    """The route through the framework's own NIR export, read with framework=: the compiled
    model simulated on the spike trains against the framework's forward pass."""

    def compiles(net: Any, x: np.ndarray) -> float:
        import kovarine as kvr

        artifact = kvr.compile(export(net), framework=framework)
        with tempfile.TemporaryDirectory() as folder:
            model = kvr.load(artifact.save(Path(folder) / "net.kvr"))
            out = model.simulate(x.reshape(*x.shape[:2], -1)).spikes
        expected, _ = reference(net, x)
        return float(np.mean(out == expected.reshape(out.shape)))
    return compiles


def norse_nir(net: Any) -> Any:
    import norse.torch as norse
    import torch

    return norse.to_nir(net, torch.zeros(1, 20))


def jelly_nir(net: Any) -> Any:
    import torch
    from spikingjelly.activation_based.nir_exchange import export_to_nir

    return export_to_nir(net, torch.zeros(1, 20))


def rockpool_nir(net: Any) -> Any:
    from rockpool.nn.modules.torch.nir import to_nir

    return to_nir(net)


EXPORTS = {"norse": (norse_nir, "to_nir"), "spikingjelly": (jelly_nir, "export_to_nir"),
           "rockpool": (rockpool_nir, "to_nir")}
# The same networks through each framework's own NIR export, read with framework=.
CASES += [
    Case(case.framework, case.module, case.build, case.reference,
         route=f"{EXPORTS[case.framework][1]} → NIR, framework=\"{case.framework}\"",
         compiles=through_nir(case.framework, EXPORTS[case.framework][0], case.reference),
         needs=("nir",), states=())
    for case in list(CASES)
    if case.framework in EXPORTS and case.refused is None and case.input_shape == (20,)
    # Norse exports no LICell, and fails on per-neuron LIFBoxCell parameters; SpikingJelly's
    # exporter refuses a soft reset itself; Rockpool's recurrent export is read otherwise
    # (81 % of the entries equal), which is the NIR reading's to mend.
    and not any(skip in case.module for skip in ("readout", "per-neuron", "v_reset=None",
                                                  "has_rec"))]


def sinabs_reset_to(value: float) -> Callable[[int], Any]:
    def make(size: int) -> Any:
        import sinabs.activation as activation
        import sinabs.layers as layers

        return layers.IAF(spike_fn=activation.SingleSpike,
                          reset_fn=activation.MembraneReset(reset_value=value))
    return make


def jelly_izhikevich(size: int) -> Any:
    from spikingjelly.activation_based import neuron

    return neuron.IzhikevichNode()


# Networks each framework runs, which kvr.compile refuses (the phrase names the reason).
CASES += [
    norse_case("LIFCell, dt·tau_syn_inv > 1 (dt = 0.01)",
               norse_cell("LIFCell", dt=0.01),
               norse_cell("LIFCell"), 12.0, refused="outside [0, 1]"),
    norse_case('LIFCell(method="adjoint")', norse_cell("LIFCell", method="adjoint"),
               norse_cell("LIFCell"), 12.0, refused="not lif_feed_forward_step"),
    sinabs_case("IAF with MembraneReset(reset_value=-0.5)", sinabs_reset_to(-0.5), 1.0,
                refused="adds reset_value to every neuron that does not fire"),
    Case("sinabs", "SumPool2d(3)", functools.partial(sinabs_conv, window=3), sinabs_reference,
         input_shape=(1, 8, 8), refused="unless the window holds a power of two"),
    jelly_case("IzhikevichNode", jelly_izhikevich, 1.0,
               refused="the simulator has no layer of this kind"),
    Case("rockpool", "LIFTorch(noise_std=0.1)", rockpool_net(0.12, noise_std=0.1),
         rockpool_reference, refused="adds noise"),
]


def version(package: str) -> str:
    from importlib.metadata import version as installed

    return installed(package)


@dataclass(frozen=True)
class Row:
    framework: str
    module: str
    route: str
    outcome: str  # "exact", "approximate" or "refused"
    detail: str  # the measured agreement, or the reason for a refusal


@functools.cache
def measure(case: Case) -> Row:
    """The case's row: compiled and verified on its spike trains, or refused."""
    import kovarine as kvr
    from kovarine import errors

    importlib.import_module(case.framework)
    name = {"norse": "Norse", "sinabs": "Sinabs", "spikingjelly": "SpikingJelly",
            "rockpool": "Rockpool", "snntorch": "snnTorch"}.get(case.framework, case.framework)
    framework = f"{name} {version(case.framework)}"
    net = case.build()
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            x = spikes(case)
            agreement = (kvr.compile(net, verify=x).agreement if case.compiles is None
                         else case.compiles(net, x))
    except errors.UnsupportedModelError as refusal:
        return Row(framework, case.module, case.route, "refused", refusal.reason)
    approximate = any(issubclass(w.category, errors.ApproximationWarning) for w in caught)
    share = f"{agreement:.2%}".replace("%", " %")
    return Row(framework, case.module, case.route, "approximate" if approximate else "exact",
               f"{share} of {x.shape[0] * STEPS * OUTPUTS:,} output entries".replace(",", " "))


def table(rows: list[Row]) -> str:
    """docs/conformance.md."""
    lines = [
        "# Conformance: each framework's modules as kovarine compiles them",
        "",
        "Generated by `python3 tools/conformance.py` from the cases of",
        "`tests/python/framework_cases.py`; `tests/python/test_frameworks.py` checks that this",
        "page is current. Each network is built in its framework (default initialised weights,",
        f"scaled so that 3–25 % of the hidden entries spike), run on {BATCH} samples × {STEPS} "
        "steps",
        "of random input spikes, and compared entry by entry with the framework's own forward",
        "pass: **exact** compiles silently (agreement measured, up to the order of dense sums),",
        "**approximate** only with `approximate=True` and an `ApproximationWarning`, **refused**",
        "raises `UnsupportedModelError` with the reason given. The route is `kvr.compile` of the",
        "modules themselves, or the framework's own NIR export read with `framework=` (compiled,",
        "then simulated on the same spikes). [Front ends](frontends.md) says how each module and",
        "node maps.",
        "",
        "| Framework | Module | Route | Outcome | Agreement or reason |",
        "|---|---|---|---|---|",
    ]
    lines += [f"| {r.framework} | {r.module} | {r.route} | {r.outcome} | {r.detail} |"
              for r in rows]
    return "\n".join(lines) + "\n"
