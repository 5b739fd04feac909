"""One name per concept: every public argument, result field and command-line option is a name
of docs/glossary.md, every old spelling it lists still works with a DeprecationWarning naming
the new one, and giving both spellings is refused."""

import argparse
import builtins
import importlib
import inspect
import re
import warnings
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
torch = pytest.importorskip("torch")
pytest.importorskip("nir")

import kovarine as kvr  # noqa: E402
from conftest import spiking_graph_ir  # noqa: E402
from kovarine import _core, _renamed, cli, demo, errors  # noqa: E402
from kovarine import nir as kvr_nir  # noqa: E402
from kovarine.nn import LIF  # noqa: E402

DOCS = Path(__file__).resolve().parents[2] / "docs"
PUBLIC_MODULES = ["kovarine", "kovarine.compile", "kovarine.model", "kovarine.session",
                  "kovarine.events", "kovarine.nir", "kovarine.nn", "kovarine.distributed",
                  "kovarine.errors"]


def _ticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def _glossary():
    """The glossary's table: (names, options, old spellings) of each row; an old spelling's
    places, in parentheses, are left out."""
    rows = []
    for line in (DOCS / "glossary.md").read_text(encoding="utf-8").splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) != 4 or cells[0] in ("Concept", "---"):
            continue
        old = re.sub(r"\([^()]*\)", "", cells[3])
        rows.append((set(_ticked(cells[1])),
                     {t for t in _ticked(cells[2]) if t.startswith("-")}, set(_ticked(old))))
    return rows


GLOSSARY = _glossary()
NAMES = set().union(*(names for names, _, _ in GLOSSARY))
OPTIONS = set().union(*(options for _, options, _ in GLOSSARY))


def _is_layer_record(owner):
    return owner.__module__ == "kovarine.model" and owner.__name__.endswith("Layer")


def _public_callables():
    """(where, callable) of every public function, class and method, the core's left out, and
    the Graph IR pass the docs name."""
    extraction = kvr.compile._build_ir_json
    seen = {id(extraction): ("kovarine.compile._build_ir_json", extraction)}
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        public = getattr(module, "__all__", None) or [
            name for name, value in vars(module).items()
            if not name.startswith("_") and getattr(value, "__module__", "") == module_name]
        for name in public + (["compile"] if module_name == "kovarine" else []):
            value = getattr(module, name)
            if isinstance(value, type(module)):
                continue  # a module, walked on its own
            if inspect.isbuiltin(value) or getattr(value, "__module__", "") in (
                    "kovarine._core", "kovarine._engine"):
                continue  # the core's own names
            if inspect.isfunction(value):
                seen.setdefault(id(value), (f"{module_name}.{name}", value))
            elif inspect.isclass(value):
                if {"__init__", "__new__"} & vars(value).keys():  # else a builtin's constructor
                    seen.setdefault(id(value), (f"{module_name}.{name}", value))
                for attribute, member in vars(value).items():
                    member = getattr(member, "__func__", member)
                    if not attribute.startswith("_") and inspect.isfunction(member):
                        seen.setdefault(id(member), (f"{module_name}.{name}.{attribute}", member))
    return list(seen.values())


def _parameters(function):
    return [p.name for p in inspect.signature(function).parameters.values()
            if p.name not in ("self", "cls") and not p.name.startswith("_")]


def _parsers():
    """Every parser of the command line: the top level, each subcommand's and the demo's."""
    top = cli.build_parser()
    subcommands = next(a for a in top._actions if isinstance(a, argparse._SubParsersAction))
    return [("kovarine", top), *((f"kovarine {name}", parser)
                                 for name, parser in subcommands.choices.items()),
            ("kovarine demo", demo.build_parser())]


def test_every_public_name_is_in_the_glossary():
    formats = "".join((DOCS / page).read_text(encoding="utf-8")
                      for page in ("model-format.md", "artifact-format.md", "graph-ir.md"))
    strays = []
    for where, function in _public_callables():
        for name in _parameters(function):
            # A layer record's fields are the names of the formats it is read from.
            known = name in NAMES or (inspect.isclass(function) and _is_layer_record(function)
                                      and re.search(rf"[`\"]{name}[`\"]", formats))
            if not known:
                strays.append(f"{where}: {name}")
    assert strays == []


def test_every_command_line_option_is_in_the_glossary():
    strays = [f"{prog}: {option}" for prog, parser in _parsers() for action in parser._actions
              if not isinstance(action, _renamed.RenamedOption)
              for option in action.option_strings
              if option.startswith("--") and option not in OPTIONS]
    assert strays == []


def _renamed_spellings():
    """(old, new) of every renamed keyword and option."""
    pairs = {(old, new) for _, function in _public_callables()
             for old, new in getattr(function, _renamed.RENAMED, {}).items()}
    pairs |= {(action.option_strings[0], action.target.option_strings[-1])
              for _, parser in _parsers() for action in parser._actions
              if isinstance(action, _renamed.RenamedOption)}
    from kovarine import distributed

    return pairs | set(distributed._RENAMED_ATTRIBUTES.items())


def test_the_glossary_lists_each_old_spelling_beside_its_new_name_and_no_other():
    pairs = _renamed_spellings()
    listed = {(old, new) for names, options, olds in GLOSSARY for old in olds
              for new in names | options}
    assert {pair for pair in pairs if pair not in listed} == set()
    assert {old for _, _, olds in GLOSSARY for old in olds} == {old for old, _ in pairs}


def test_star_import_leaves_the_builtin_compile_and_brings_artifact():
    names = {}
    exec("from kovarine import *", names)
    assert "compile" not in names and builtins.compile("1", "<s>", "eval")
    assert names["Artifact"] is kvr.compile.Artifact and callable(kvr.compile)


# --- Old spellings at work -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def net():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(3, 4), LIF(tau_mem=5.0, reset="zero"))


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("vocabulary") / "model.kvr"
    path.write_text(_core.compile_to_kvr(spiking_graph_ir(), "sim")[0], encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def graph(net):
    return kvr_nir.to_nir(kvr.compile(net), dt=1e-3)


def _inputs(steps=6):
    return (np.random.default_rng(1).random((2, steps, 3)) < 0.5).astype(np.float32)


def _same(a, b):
    if isinstance(a, str) or a is None:
        return a == b
    if hasattr(a, "nodes"):
        return a.nodes.keys() == b.nodes.keys() and a.edges == b.edges
    if hasattr(a, "spikes"):
        return np.array_equal(a.spikes, b.spikes) and a.transcript.split("\n")[:3] == \
            b.transcript.split("\n")[:3]
    if hasattr(a, "ir_json"):
        return a.ir_json == b.ir_json
    return np.array_equal(a, b)


OLD_AND_NEW = [
    ("compile(dt_ms=)", lambda c: kvr.compile(c.net, dt_ms=0.5),
     lambda c: kvr.compile(c.net, dt=0.5), "dt_ms= is deprecated, use dt="),
    ("_build_ir_json(dt_ms=)", lambda c: kvr.compile._build_ir_json(c.net, dt_ms=0.5),
     lambda c: kvr.compile._build_ir_json(c.net, dt=0.5), "dt_ms= is deprecated, use dt="),
    ("simulate(spikes=)", lambda c: c.model.simulate(spikes=_inputs()),
     lambda c: c.model.simulate(_inputs()), "spikes= is deprecated, use inputs="),
    ("step(x_t=)", lambda c: c.model.session(2).step(x_t=_inputs()[:, 0]),
     lambda c: c.model.session(2).step(_inputs()[:, 0]), "x_t= is deprecated, use inputs="),
    ("run(x_block=)", lambda c: c.model.session(2).run(x_block=_inputs()).spikes,
     lambda c: c.model.session(2).run(_inputs()).spikes, "x_block= is deprecated, use inputs="),
    ("from_nir(graph_or_path=)", lambda c: kvr_nir.from_nir(graph_or_path=c.graph, dt=1e-3),
     lambda c: kvr_nir.from_nir(c.graph, dt=1e-3), "graph_or_path= is deprecated, use graph="),
    ("reference_forward(spikes=)",
     lambda c: kvr_nir.reference_forward(c.graph, spikes=_inputs(), dt=1e-3),
     lambda c: kvr_nir.reference_forward(c.graph, _inputs(), dt=1e-3),
     "spikes= is deprecated, use inputs="),
    ("to_nir(source=)", lambda c: kvr_nir.to_nir(source=kvr.compile(c.net), dt=1e-3),
     lambda c: kvr_nir.to_nir(kvr.compile(c.net), dt=1e-3), "source= is deprecated, use model="),
    ("to_nir() without dt", lambda c: kvr_nir.to_nir(kvr.compile(c.net)),
     lambda c: kvr_nir.to_nir(kvr.compile(c.net), dt=1e-3), "to_nir\\(\\) without dt= is deprec"),
]


class _Context:
    def __init__(self, net, model_path, graph):
        self.net, self.graph, self.model = net, graph, kvr.load(model_path)


@pytest.fixture
def context(net, model_path, graph):
    return _Context(net, model_path, graph)


@pytest.mark.parametrize("old, new, message", [case[1:] for case in OLD_AND_NEW],
                         ids=[case[0] for case in OLD_AND_NEW])
def test_an_old_keyword_works_as_the_new_one_with_a_warning_at_the_callers_line(
        context, old, new, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", errors.RetimingWarning)
        expected = new(context)
        with pytest.warns(DeprecationWarning, match=message) as caught:
            got = old(context)
    assert _same(got, expected)
    deprecations = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert [w.filename for w in deprecations] == [__file__]


@pytest.mark.parametrize("call, message", [
    (lambda c: kvr.compile(c.net, dt_ms=0.5, dt=0.5), r"compile\(\) got both dt_ms= and dt="),
    (lambda c: c.model.simulate(spikes=_inputs(), inputs=_inputs()),
     r"Model.simulate\(\) got both spikes= and inputs="),
    (lambda c: c.model.simulate(_inputs(), spikes=_inputs()), "multiple values for argument"),
], ids=["keywords", "method keywords", "positional and old keyword"])
def test_old_and_new_spelling_together_are_a_type_error(context, call, message):
    with warnings.catch_warnings(), pytest.raises(TypeError, match=message):
        warnings.simplefilter("ignore", DeprecationWarning)
        call(context)


def test_the_package_warns_at_the_callers_line_through_the_keyword_wrapper(net):
    with pytest.warns(errors.RetimingWarning) as caught:
        kvr.compile(net, dt=0.5)
    assert [w.filename for w in caught] == [__file__]


def test_the_old_default_chunk_size_name_still_answers():
    from kovarine import distributed

    with pytest.warns(DeprecationWarning, match="use DEFAULT_CHUNK_SIZE"):
        assert distributed.DEFAULT_SHARD_SIZE == distributed.DEFAULT_CHUNK_SIZE


def test_old_command_line_options_run_as_the_new_ones_with_a_warning(kovarine, model_path,
                                                                      tmp_path):
    np.save(tmp_path / "in.npy", _inputs(20).repeat(3, axis=0))
    runs = {}
    for name, options in (("new", ["--output", "{}", "--chunk-size", "2"]),
                          ("old", ["--out", "{}", "--chunk", "2"])):
        out = tmp_path / f"{name}.npy"
        status, stdout, stderr = kovarine("run", model_path, tmp_path / "in.npy",
                                          *(o.format(out) for o in options))
        assert status == 0
        runs[name] = (np.load(out), stdout.splitlines()[-1], stderr)
    assert np.array_equal(runs["old"][0], runs["new"][0]) and runs["old"][1] == runs["new"][1]
    assert runs["new"][2] == ""
    assert runs["old"][2] == ("warning: --out is deprecated, use -o/--output\n"
                              "warning: --chunk is deprecated, use --chunk-size\n")


@pytest.mark.parametrize("argv", [
    ["--out", "a.npy", "--output", "b.npy"], ["--output", "b.npy", "--out", "a.npy"],
    ["--chunk-size", "3", "--chunk", "4"], ["--chunk", "4", "--chunk-size", "3"],
])
def test_an_old_and_a_new_option_with_different_values_are_a_usage_error(kovarine, model_path,
                                                                         tmp_path, argv):
    np.save(tmp_path / "in.npy", _inputs())
    status, _, stderr = kovarine("run", model_path, tmp_path / "in.npy", *argv)
    assert status == 2 and "is the old spelling of" in stderr


def test_the_demo_takes_its_old_output_option(capsys):
    parser = demo.build_parser()
    with pytest.warns(DeprecationWarning, match="--out is deprecated, use -o/--output"):
        args = parser.parse_args(["--out", "somewhere"])
    assert args.output == Path("somewhere")
