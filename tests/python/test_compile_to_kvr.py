import base64
import json
import math
import re
import struct
import time
import zlib
from datetime import datetime, timezone

import pytest

from conftest import blob, seal
from kovarine import _core

compile_to_kvr = _core.compile_to_kvr

HEADER = "E0108: Graph IR JSON parse error: "


def f32(x):
    """The binary32 nearest to x, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def graph(dt_ms, layers, indent=None):
    return json.dumps({"dt_ms": dt_ms, "layers": layers}, indent=indent)


def dense(n_in, n_out, weights, bias=None, delays=None):
    layer = {
        "type": "dense",
        "in_features": n_in,
        "out_features": n_out,
        "weights_b64": blob(*weights),
        "bias_b64": None if bias is None else blob(*bias),
    }
    if delays is not None:
        packed = struct.pack(f"<{len(delays)}H", *delays)
        layer["delays"] = {"encoding": "dense", "delays_b64": base64.b64encode(packed).decode()}
    return layer


def lif(tau_mem, threshold=1.0, tau_syn=None, reset="subtract"):
    return {"type": "lif", "tau_mem": tau_mem, "tau_syn": tau_syn, "threshold": threshold,
            "reset": reset}


SMALL = [dense(2, 1, [1.0, 2.0]), lif(20.0)]


def first_line(error):
    return str(error).split("\n")[0]


def without_stamp(artifact):
    return re.sub(r'"compiled_at": "[^"]*"', '"compiled_at": ""', artifact)


# ---- result and arguments ----------------------------------------------------------------


@pytest.mark.parametrize(
    "dt_ms, advisory_start",
    [
        (1.0, None),
        (0.5, "RETIMING ADVISORY: authored dt=0.5000 ms \u2192 target dt=1.0000 ms. "),
    ],
)
def test_result_is_artifact_and_advisory(dt_ms, advisory_start):
    result = compile_to_kvr(graph(dt_ms, SMALL), "sim")
    assert type(result) is tuple and len(result) == 2
    artifact, advisory = result
    assert type(artifact) is str and json.loads(artifact)["target"] == "sim"
    if advisory_start is None:
        assert advisory is None
    else:
        assert type(advisory) is str and advisory.startswith(advisory_start)
        assert "ADVISORY" not in artifact


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"ir_json": graph(1.0, SMALL), "target": "sim"}),
        ((), {"target": "sim", "ir_json": graph(1.0, SMALL)}),
        ((graph(1.0, SMALL),), {"target": "sim"}),
    ],
)
def test_keywords_behave_like_positions(args, kwargs):
    artifact, advisory = compile_to_kvr(*args, **kwargs)
    positional, _ = compile_to_kvr(graph(1.0, SMALL), "sim")
    assert advisory is None
    assert without_stamp(artifact) == without_stamp(positional)


# ---- failures reach Python as the compiler's diagnostic ---------------------------------------


def test_no_layers_is_the_four_line_diagnostic():
    with pytest.raises(ValueError) as caught:
        compile_to_kvr(graph(1.0, []), "gpu")
    assert caught.value.args == (str(caught.value),)
    lines = str(caught.value).split("\n")
    assert lines[:3] == [
        "E0105: model has no layers",
        "Why: an empty Sequential cannot be compiled or simulated.",
        "Fix: add at least one layer to the model before calling kvr.compile().",
    ]
    assert len(lines) == 4 and re.fullmatch(r"Docs: \S+/errors/E0105", lines[3])


@pytest.mark.parametrize(
    "target, shown",
    [
        ("SIM", '"SIM"'),
        ("sim\n", '"sim\\n"'),
        # the whole text crosses the binding: nothing stops at a NUL, non-ASCII stays as it is
        ("sim\0", '"sim\\0"'),
        ("s\u00edm", '"s\u00edm"'),
    ],
)
def test_unknown_target(target, shown):
    with pytest.raises(ValueError) as caught:
        compile_to_kvr(graph(1.0, SMALL), target)
    assert first_line(caught.value) == f'{HEADER}unknown target {shown}; supported: "sim"'


@pytest.mark.parametrize("tail", ["\n", " \t\r\n"])
def test_trailing_white_space_compiles(tail):
    artifact, advisory = compile_to_kvr(graph(1.0, SMALL) + tail, "sim")
    assert advisory is None and json.loads(artifact)["format_version"] == "m2-draft"


@pytest.mark.parametrize(
    "text, line, column",
    [
        (graph(1.0, SMALL) + "x", 1, len(graph(1.0, SMALL)) + 1),
        (graph(1.0, SMALL, indent=2) + "\n\nx", graph(1.0, SMALL, indent=2).count("\n") + 3, 1),
    ],
)
def test_trailing_characters_are_a_parse_error(text, line, column):
    with pytest.raises(ValueError) as caught:
        compile_to_kvr(text, "sim")
    assert first_line(caught.value) == f"{HEADER}trailing characters at line {line} column {column}"


# ---- the written artifact ----------------------------------------------------------------


def test_compiled_at_is_the_current_utc_time():
    before = math.floor(time.time())
    artifact, _ = compile_to_kvr(graph(1.0, SMALL), "sim")
    after = math.ceil(time.time())
    stamp = json.loads(artifact)["metadata"]["compiled_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp)
    seconds = datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
    assert before <= seconds.timestamp() <= after


def test_canonical_text_is_the_model_and_matches_its_crc():
    layers = [dense(3, 2, [0.5] * 6, bias=[0.1, -0.2]), lif(10.0, 0.3, tau_syn=5.0, reset="zero")]
    artifact, _ = compile_to_kvr(graph(1.0, layers), "sim")
    document = json.loads(artifact)
    canonical = document["metadata"]["model_canonical"]
    assert canonical == json.dumps(document["model"], sort_keys=True, separators=(",", ":"))
    assert document["metadata"]["crc32"] == format(zlib.crc32(canonical.encode()), "08x")


# ---- end to end: compile, check, simulate --------------------------------------------------

NETWORK_WEIGHTS_1 = [0.6, 0.3, -0.2, 0.9, 0.1, 0.4, 0.7, -0.5, 0.2, 0.8, 0.5, 0.3]
NETWORK_WEIGHTS_2 = [1.0, -0.4, 0.6, 0.2, 0.3, 0.9, -0.1, 0.7]
INPUT = [
    [[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [0.0, 0.0, 0.0], [1.0, 1.0, 1.0]] * 2,
    [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 1.0], [0.0, 1.0, 0.0], [1.0, 0.0, 1.0]] * 2,
]


def compiled_network(dt_ms):
    # Delays are carried into the artifact and retimed at 0.5 ms but never simulated.
    delays = [2] * 12 if dt_ms != 1.0 else None
    return graph(dt_ms, [
        dense(3, 4, NETWORK_WEIGHTS_1, bias=[0.1, 0.0, -0.1, 0.2], delays=delays),
        lif(5.0, threshold=0.8),
        dense(4, 2, NETWORK_WEIGHTS_2),
        lif(10.0, threshold=0.5, tau_syn=4.0, reset="zero"),
    ])


def direct_network():
    # The same network with its decay factors taken at 1.0 ms, written without the compiler.
    def dense_record(n_in, n_out, weights, bias=None):
        return {"type": "dense", "in_features": n_in, "out_features": n_out,
                "weights_b64": blob(*weights), "bias_b64": None if bias is None else blob(*bias)}

    def lif_record(tau_mem, threshold, tau_syn=None, reset="subtract"):
        return {"type": "lif", "threshold": f32(threshold), "alpha": f32(math.exp(-1.0 / tau_mem)),
                "alpha_syn": None if tau_syn is None else f32(math.exp(-1.0 / tau_syn)),
                "reset": reset}

    return [
        dense_record(3, 4, NETWORK_WEIGHTS_1, bias=[0.1, 0.0, -0.1, 0.2]),
        lif_record(5.0, 0.8),
        dense_record(4, 2, NETWORK_WEIGHTS_2),
        lif_record(10.0, 0.5, tau_syn=4.0, reset="zero"),
    ]


@pytest.mark.parametrize("dt_ms", [1.0, 0.5])
def test_compiled_network_checks_and_simulates_like_a_direct_one(dt_ms, write_artifact):
    artifact, _ = compile_to_kvr(compiled_network(dt_ms), "sim")
    first = json.loads(artifact)["model"]["layers"][0]
    if dt_ms != 1.0:
        assert first["delays_b64"] == base64.b64encode(struct.pack("<12H", *[1] * 12)).decode()
    compiled_path = write_artifact(artifact)
    assert _core.check_artifact(compiled_path) is None

    spikes, stats, _ = _core.run_sim(compiled_path, INPUT, threads=2)
    expected_spikes, expected_stats, _ = _core.run_sim(write_artifact(seal(direct_network())),
                                                       INPUT, threads=2)
    assert spikes == expected_spikes
    assert (stats["total_spikes"], stats["synaptic_ops"]) == (
        expected_stats["total_spikes"], expected_stats["synaptic_ops"])
    # The comparison means something only if the network fires.
    assert 0 < stats["total_spikes"] and any(1.0 in step for sample in spikes for step in sample)
