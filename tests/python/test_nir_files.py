""".nir files as a hostile user writes them with h5py: only what the file itself holds is read
(external storage, virtual datasets, external and soft links are refused), declared sizes are
bounded before anything is read, and a file that holds no graph nir can build is a clear error
of the package, from kovarine.nir.read and from `kovarine import-nir`. Random files, valid and
broken, are read or refused the same way (in a child, under an address-space limit)."""

import os
import subprocess
import sys
import tempfile
import textwrap
import warnings
from pathlib import Path

import pytest

np = pytest.importorskip("numpy")
h5py = pytest.importorskip("h5py")
nir = pytest.importorskip("nir")
hypothesis = pytest.importorskip("hypothesis")

from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from kovarine import nir as kvr_nir  # noqa: E402

#: What the files outside hold: a graph read from a .nir file never holds it.
MARK = 1234.5
SANITIZED = bool(os.environ.get("KOVARINE_SANITIZED"))


def outside_files(folder):
    """A raw file and an HDF5 file of MARKs, and in the latter a Linear node of them."""
    raw, hdf5 = folder / "secret.bin", folder / "secret.h5"
    np.full(4096, MARK).tofile(raw)
    with h5py.File(hdf5, "w") as file:
        file["data"] = np.full(4096, MARK)
        file["linear/type"] = "Linear"
        file["linear/weight"] = np.full((3, 2), MARK)
    return raw, hdf5


def put(group, name, value):
    """Store a node's value as nir's writer does: dicts as groups, text as strings."""
    if isinstance(value, dict):
        child = group.create_group(name)
        for key, item in value.items():
            put(child, key, item)
    elif isinstance(value, np.ndarray) and value.dtype == object:
        group.create_dataset(name, data=value, dtype=h5py.string_dtype())
    else:
        group[name] = value


def with_feature(file, group, name, value, feature, outside):
    """Store `name` in `group` through an HDF5 feature instead of as its values."""
    raw, hdf5 = outside or (None, None)
    count = max(np.size(value), 1)
    if feature == "external storage":
        group.create_dataset(name, shape=(count,), dtype="<f8",
                             external=[(str(raw), 0, 8 * count)])
    elif feature == "virtual dataset":
        layout = h5py.VirtualLayout(shape=(count,), dtype="<f8")
        layout[:] = h5py.VirtualSource(str(hdf5), "data", shape=(4096,))[:count]
        group.create_virtual_dataset(name, layout)
    elif feature == "external link":
        group[name] = h5py.ExternalLink(str(hdf5), "/data")
    elif feature == "soft link":
        group[name] = h5py.SoftLink("/node/type")
    elif feature == "soft link through an external link":
        file["elsewhere"] = h5py.ExternalLink(str(hdf5), "/")
        group[name] = h5py.SoftLink("/elsewhere/data")
    elif feature == "hard link loop":
        group[name] = file["node"]
    elif feature == "huge":  # 12.8 GB declared, nothing written: a file of a few KB
        group.create_dataset(name, shape=(40000, 40000), dtype="<f8", chunks=(1000, 1000),
                             compression="gzip")
    elif feature == "compound":
        group[name] = np.zeros(2, dtype=[("a", "<f8"), ("b", "<i4")])
    elif feature == "unknown filter":
        group.create_dataset(name, shape=(count,), dtype="<f8", compression=307,
                             allow_unknown_filter=True)


def write_nir(path, nodes, edges, feature=None, target=None, outside=None):
    """A .nir file laid out as nir writes one: /node holds the graph, /node/nodes one group a
    node; `feature` stores node `target[0]`'s value `target[1]` (or, without it, the whole
    node) through that HDF5 feature."""
    with h5py.File(path, "w") as file:
        file["version"] = "0.5"
        graph = file.create_group("node")
        graph["type"] = "NIRGraph"
        members = graph.create_group("nodes")
        for name, values in nodes.items():
            if feature == "external link" and target == (name, None):
                members[name] = h5py.ExternalLink(str(outside[1]), "/linear")
                continue
            group = members.create_group(name)
            for key, value in values.items():
                if feature is None or target != (name, key):
                    put(group, key, value)
            if feature is not None and target[0] == name and target[1] is not None:
                with_feature(file, group, target[1], values.get(target[1]), feature, outside)
        if edges is not None:
            put(graph, "edges", np.array(edges, dtype=object)
                if len(edges) and isinstance(edges[0][0], str) else np.asarray(edges))


def chain_nodes(width=2, out=3):
    """Input -> Linear -> LIF -> Output, as nir names the values of each."""
    return {
        "input": {"type": "Input", "shape": np.array([width])},
        "linear": {"type": "Linear", "weight": np.full((out, width), 0.5)},
        "lif": {"type": "LIF", "tau": np.full(out, 0.01), "r": np.full(out, 10.0),
                "v_leak": np.zeros(out), "v_threshold": np.ones(out), "v_reset": np.zeros(out)},
        "output": {"type": "Output", "shape": np.array([out])},
    }


CHAIN = [("input", "linear"), ("linear", "lif"), ("lif", "output")]


def test_a_file_written_by_hand_in_nirs_layout_is_read(tmp_path):
    write_nir(tmp_path / "graph.nir", chain_nodes(), CHAIN)
    graph = kvr_nir.read(tmp_path / "graph.nir")
    assert kvr_nir.from_nir(graph, dt=1e-3) == kvr_nir.from_nir(
        nir.NIRGraph.from_list(nir.Linear(weight=np.full((3, 2), 0.5)), nir.LIF(
            tau=np.full(3, 0.01), r=np.full(3, 10.0), v_leak=np.zeros(3),
            v_threshold=np.ones(3), v_reset=np.zeros(3))), dt=1e-3)


# Each stores node `target[0]`'s value `target[1]` (the whole node for None) that way.
REFUSED = [
    ("external storage", ("linear", "weight"),
     "`/node/nodes/linear/weight` stores its values in other files ({raw}), HDF5 external "
     "storage"),
    ("virtual dataset", ("linear", "weight"), "`/node/nodes/linear/weight` is a virtual dataset"),
    ("external link", ("linear", "weight"),
     "`/node/nodes/linear/weight` is an external link, to another file"),
    ("external link", ("linear", None), "`/node/nodes/linear` is an external link"),
    ("soft link", ("lif", "tau"), "`/node/nodes/lif/tau` is a soft link"),
    ("soft link through an external link", ("lif", "tau"), "`/elsewhere` is an external link"),
    ("hard link loop", ("lif", "again"), "is nested more than 64 groups deep"),
    ("compound", ("lif", "tau"), "`/node/nodes/lif/tau` holds [('a', '<f8'), ('b', '<i4')]"),
    ("unknown filter", ("lif", "r"), "is stored through the filter 307"),
]


@pytest.mark.parametrize("feature, target, reason", REFUSED,
                         ids=[f"{kind} at {node}.{value}" for kind, (node, value), _ in REFUSED])
def test_what_the_file_does_not_hold_itself_is_refused(tmp_path, feature, target, reason):
    outside = outside_files(tmp_path)
    write_nir(tmp_path / "graph.nir", chain_nodes(), CHAIN, feature, target, outside)
    with pytest.raises(ValueError) as refused:
        kvr_nir.read(tmp_path / "graph.nir")
    assert str(refused.value).startswith(f"{tmp_path / 'graph.nir'} is not a readable NIR file: ")
    assert reason.format(raw=outside[0]) in str(refused.value)


def run_child(script, memory_mb, timeout):
    """Runs `script` in a fresh interpreter beside this file, under an address-space limit of
    `memory_mb` beyond what it has mapped once its libraries are loaded (which differs from
    machine to machine), but in an instrumented build, which reserves terabytes, so that
    reading what a file declares fails one test with a MemoryError instead of exhausting the
    machine."""
    prelude = "import resource\nimport h5py, nir, numpy\nimport kovarine.nir\n"
    if not SANITIZED:
        prelude += textwrap.dedent(f"""
            with open("/proc/self/statm") as statm:
                limit = int(statm.read().split()[0]) * resource.getpagesize() + ({memory_mb} << 20)
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            """)
    child = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)],
                           cwd=Path(__file__).parent, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=timeout)
    assert child.returncode == 0, (child.stdout + child.stderr)[-5000:]
    return child.stdout


def test_a_small_file_declaring_a_huge_weight_is_refused_before_it_is_read(tmp_path):
    write_nir(tmp_path / "huge.nir", chain_nodes(), CHAIN, "huge", ("linear", "weight"))
    assert (tmp_path / "huge.nir").stat().st_size < 100_000
    out = run_child(f"""
        from kovarine import nir
        try:
            nir.read({str(tmp_path / "huge.nir")!r})
        except ValueError as error:
            print(error)
        """, memory_mb=2048, timeout=120)
    assert ("`/node/nodes/linear/weight` declares float64 values of shape (40000, 40000), "
            "12800000000 bytes, beyond what kovarine reads from a NIR file (max_bytes)") in out
    # The bound is the caller's to move.
    with pytest.raises(ValueError, match="`/node/nodes/lif/r` declares float64 values"):
        kvr_nir.read(write_graph(tmp_path, chain_nodes()), max_bytes=64)


def write_graph(folder, nodes, edges=CHAIN):
    write_nir(folder / "graph.nir", nodes, edges)
    return folder / "graph.nir"


def deep_graph(folder, depth):
    """Graphs nested `depth` deep, written level by level as nir writes a nested graph."""
    path = folder / "graph.nir"
    with h5py.File(path, "w") as file:
        group = file.create_group("node")
        for _ in range(depth):
            group["type"] = "NIRGraph"
            group["edges"] = np.array([], dtype=h5py.string_dtype())
            group = group.create_group("nodes/inner")
        group["type"] = "Input"
        group["shape"] = np.array([2])
    return path


def changed(node, **values):
    nodes = chain_nodes()
    nodes[node] = {key: value for key, value in {**nodes[node], **values}.items()
                   if value is not None}
    return nodes


@pytest.mark.parametrize("make, reason", [
    pytest.param(lambda folder: write_graph(folder, chain_nodes(), None),
                 "the file's `node` (NIRGraph) cannot be read: a graph needs its nodes and its "
                 "edges", id="no-edges"),
    pytest.param(lambda folder: write_graph(folder, chain_nodes(), [[1, 2]]),
                 "(NIRGraph) cannot be read: its edges must join node names, not 1",
                 id="edges-of-numbers"),
    pytest.param(lambda folder: write_graph(folder, chain_nodes(), [["input", "linear", "lif"]]),
                 "its edges have shape (1, 3), not (edges, 2)", id="edges-of-three"),
    pytest.param(lambda folder: write_graph(folder, changed("linear", type="Bogus")),
                 "NIR node `linear` has the type 'Bogus', which NIR does not define",
                 id="unknown-type"),
    pytest.param(lambda folder: write_graph(folder, changed("linear", type=None)),
                 "NIR node `linear` has no type", id="no-type"),
    pytest.param(lambda folder: write_graph(folder, changed("linear", weight=np.full(2, 0.5))),
                 "NIR node `linear` (Linear) cannot be read: AssertionError: Weight must be at "
                 "least 2D", id="1-D-weight"),
    pytest.param(lambda folder: write_graph(folder, changed("linear", weight="heavy")),
                 "NIR node `linear` (Linear) cannot be read: AttributeError: 'str' object has no "
                 "attribute 'shape'", id="text-weight"),
    pytest.param(lambda folder: write_graph(folder, changed("lif", r=None)),
                 "NIR node `lif` (LIF) cannot be read: TypeError", id="no-r"),
    pytest.param(lambda folder: deep_graph(folder, 3000),
                 "`/node/nodes/inner/nodes/inner/nodes/inner", id="3000-deep"),
    pytest.param(lambda folder: deep_graph(folder, 0),
                 "it holds a single Input node, not a graph", id="no-graph"),
])
def test_import_nir_of_a_file_that_holds_no_graph_is_a_usage_error(kovarine, tmp_path, make,
                                                                     reason):
    path = make(tmp_path)
    status, out, err = kovarine("import-nir", path, "--dt", "1e-3", "-o", tmp_path / "m.kvr")
    assert (status, out) == (2, "")
    assert f"cannot read {path}: {path} is not a readable NIR file: " in err
    assert reason in err
    assert not (tmp_path / "m.kvr").exists()


# --- Random files ----------------------------------------------------------------------------

#: HDF5 features that reach outside the file, or declare more than it holds; None leaves the
#: file plain.
FEATURES = [None] * 6 + ["external storage", "virtual dataset", "external link", "soft link",
                         "soft link through an external link", "hard link loop", "huge",
                         "compound", "unknown filter"]
DTYPES = ["<f8", "<f4", "<f2", "<i4", "|u1", "|b1", "S4", "text"]
VALUES = [0.5, 0.0, -1.0, 1e-30, 1e300, 2.0**40, float("nan"), float("inf")]
SHAPES = [(), (0,), (1,), (3,), (2, 3), (3, 2), (1, 2, 3)]
TYPES = ["Bogus", "NIRGraph", "LI", "Delay", "Threshold", "Input", "Output", "Conv2d"]


def neurons(kind, n):
    ones, zeros = np.ones(n), np.zeros(n)
    if kind == "IF":
        return {"r": np.full(n, 1e3), "v_threshold": ones, "v_reset": zeros}
    values = {"tau": np.full(n, 0.01)} if kind == "LIF" else {
        "tau_mem": np.full(n, 0.01), "tau_syn": np.full(n, 0.005), "w_in": np.full(n, 2.0)}
    return {**values, "r": np.full(n, 10.0), "v_leak": zeros, "v_threshold": ones,
            "v_reset": zeros}


@st.composite
def layers(draw, width):
    """A node in nir's layout taking `width` values, and the width it gives."""
    kind = draw(st.sampled_from(["Linear", "Affine", "LIF", "CubaLIF", "IF", "Scale",
                                 "Flatten", "Conv2d"]))
    if kind in ("Linear", "Affine"):
        out = draw(st.integers(1, 4))
        node = {"type": kind, "weight": np.full((out, width), draw(st.sampled_from([0.5, 2.0])))}
        if kind == "Affine":
            node["bias"] = np.zeros(out)
        return node, out
    if kind == "Scale":
        return {"type": kind, "scale": np.full(width, 2.0)}, width
    if kind == "Flatten":
        return {"type": kind, "start_dim": np.array(0), "end_dim": np.array(-1),
                "input_type": {"input": np.array([width])}}, width
    if kind == "Conv2d":
        return {"type": kind, "input_shape": np.array([1, width]),
                "weight": np.ones((1, 1, 1, 1)), "stride": np.array([1, 1]),
                "padding": np.array([0, 0]), "dilation": np.array([1, 1]),
                "groups": np.array(1), "bias": np.zeros(1)}, width
    return {"type": kind, **neurons(kind, width)}, width


def mutate(draw, nodes, edges):
    """One change that breaks (or not) a well-formed graph: a value's dtype, shape or values, a
    value or a node's type dropped or replaced, the edges cut or reshaped."""
    name = draw(st.sampled_from(sorted(nodes)))
    key = draw(st.sampled_from(sorted(nodes[name])))
    value = nodes[name][key]
    change = draw(st.sampled_from(["dtype", "shape", "values", "drop", "type", "edges"]))
    if change == "edges":
        return draw(st.sampled_from([None, [], edges[::-1], edges + [("lif", "nowhere")],
                                     [[0, 1]], [edges[0] * 2] if edges else []]))
    if change == "type":
        nodes[name]["type"] = draw(st.sampled_from(TYPES))
    elif change == "drop":
        del nodes[name][key]
    elif isinstance(value, np.ndarray) and change == "dtype":
        dtype = draw(st.sampled_from(DTYPES))
        nodes[name][key] = (value.astype(str).astype(object) if dtype == "text" else
                            value.astype(dtype))
    elif isinstance(value, np.ndarray) and change == "shape":
        nodes[name][key] = np.resize(value, draw(st.sampled_from(SHAPES)))
    elif isinstance(value, np.ndarray):
        nodes[name][key] = np.full(value.shape, draw(st.sampled_from(VALUES)))
    return edges


@st.composite
def nir_files(draw):
    """(nodes, edges, feature, target): a chain of 1 to 3 layers, changed up to twice, and
    perhaps one of its values stored through an HDF5 feature."""
    width = draw(st.integers(1, 4))
    nodes = {"input": {"type": "Input", "shape": np.array([width])}}
    current = width
    for index in range(draw(st.integers(1, 3))):
        nodes[f"n{index}"], current = draw(layers(current))
    nodes["output"] = {"type": "Output", "shape": np.array([current])}
    names = list(nodes)
    edges = list(zip(names, names[1:]))
    for _ in range(draw(st.integers(0, 2))):
        edges = mutate(draw, nodes, edges)
    feature = draw(st.sampled_from(FEATURES))
    target = None
    if feature is not None:
        name = draw(st.sampled_from(names))
        target = (name, draw(st.sampled_from(sorted(nodes[name]) + ["extra"])))
    return nodes, edges, feature, target


def holds_mark(graph):
    for node in graph.nodes.values():
        for value in vars(node).values():
            if isinstance(value, np.ndarray) and value.dtype.kind == "f" and (value == MARK).any():
                return True
    return False


@settings(max_examples=60, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(case=nir_files())
def read_and_import(case):
    """Run in a child by the test below: every file is read or refused with the package's
    ValueError (UnsupportedModelError is one), and one that reaches outside or declares too
    much is refused by the reader."""
    nodes, edges, feature, target = case
    with tempfile.TemporaryDirectory() as folder:
        outside = outside_files(Path(folder))
        path = Path(folder) / "graph.nir"
        write_nir(path, nodes, edges, feature, target, outside)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                graph = kvr_nir.read(path)
            except ValueError as error:
                assert str(error).startswith(f"{path} is not a readable NIR file: "), error
                hypothesis.event(f"refused by read ({feature})")
                return
            assert feature is None, f"{feature} at {target} was read"
            assert not holds_mark(graph)
            try:
                kvr_nir.from_nir(graph, dt=1e-3)
            except ValueError:
                hypothesis.event("refused by from_nir")
            else:
                hypothesis.event("imported")


def test_random_files_are_read_or_refused_and_nothing_outside_them_is_read():
    run_child("""
        import test_nir_files
        test_nir_files.read_and_import()
        """, memory_mb=3072, timeout=600)
