import json
import os
from pathlib import Path

import pytest

from conftest import blob, seal
from kovarine import _core


def diagnostic(excinfo):
    return str(excinfo.value).split("\n")


def dense(n_in, n_out, weights=None, **extra):
    record = {
        "type": "dense",
        "in_features": n_in,
        "out_features": n_out,
        "weights_b64": blob(*([0.5] * (n_in * n_out))) if weights is None else weights,
        "bias_b64": None,
    }
    record.update(extra)
    return record


def lif(**extra):
    record = {"type": "lif", "threshold": 1.0, "alpha": 0.9, "alpha_syn": None, "reset": "subtract"}
    record.update(extra)
    return record


def conv2d(c_in, c_out, **extra):
    record = {
        "type": "conv2d",
        "in_channels": c_in,
        "out_channels": c_out,
        "kernel_h": 1,
        "kernel_w": 1,
        "stride": [1, 1],
        "padding": [0, 0],
        "weights_b64": blob(*([1.0] * (c_in * c_out))),
        "bias_b64": None,
    }
    record.update(extra)
    return record


def flatten():
    return {"type": "flatten", "start_dim": 1, "end_dim": -1}


def test_valid_artifact_returns_none_every_time(example_artifact):
    assert _core.check_artifact(example_artifact) is None
    assert _core.check_artifact(path=example_artifact) is None


@pytest.mark.parametrize(
    "layers",
    [
        [],
        [dense(4, 8), lif(), dense(8, 2), lif(reset="zero", alpha=1, alpha_syn=5.0, threshold=-2)],
        [lif(), flatten(), dense(2, 3)],
        [conv2d(1, 8), flatten(), dense(8, 2)],
        [dense(2, 3, bias_b64=blob(1, 2, 3), delays_b64="AAAA", delays_encoding="dense", name="x")],
        [lif(alpha=1.00000001)],  # narrows to exactly 1.0 in binary32
    ],
    ids=["empty", "dense-lif-chain", "lif-first", "conv-flatten-dense", "extra-keys", "alpha-narrows"],
)
def test_valid_models_load(write_artifact, layers):
    assert _core.check_artifact(write_artifact(seal(layers))) is None


@pytest.mark.parametrize(
    "layers, first_line",
    [
        ([dense(4, 8), lif(), dense(6, 2)], "E0004: layer dimension mismatch at layer 2"),
        ([conv2d(1, 8), flatten(), dense(5408, 2, weights="")],
         "E0007: weight shape mismatch in layer 2: declared 10816 f32 values but decoded 0 bytes "
         "(0 f32 values)."),
        ([conv2d(1, 8), flatten(), dense(5408, 1, weights=blob(*([0.0] * 5408)))],
         "E0004: layer dimension mismatch at layer 2"),
        ([dense(2, 3, weights=blob(*range(5)))],
         "E0007: weight shape mismatch in layer 0: declared 6 f32 values but decoded 20 bytes "
         "(5 f32 values)."),
        ([dense(2, 3, bias_b64=blob(1, 2))],
         "E0007: weight shape mismatch in layer 0: declared 3 f32 values but decoded 8 bytes "
         "(2 f32 values)."),
        ([dense(2**32, 2**32, weights="AAAA")],
         "E0007: weight shape mismatch in layer 0: declared 18446744073709551615 f32 values but "
         "decoded 3 bytes (0 f32 values)."),
        ([dense(1, 1, weights="AAAA\nAAAA")],
         "E0006: base64 decode error in layer 0 (weights): Invalid symbol 10, offset 4."),
        ([dense(1, 1, weights="AAAAAA")],
         "E0006: base64 decode error in layer 0 (weights): Invalid padding"),
        ([dense(1, 1, bias_b64="AAAAA")],
         "E0006: base64 decode error in layer 0 (bias): Invalid input length: 5"),
        ([dense(4, 8, weights="AAA="), lif(), dense(6, 2)],  # the blob fault wins over the chain
         "E0007: weight shape mismatch in layer 0: declared 32 f32 values but decoded 2 bytes "
         "(0 f32 values)."),
        ([lif(alpha=1.5)], "E0005: invalid LIF parameter in layer 0: alpha=1.5 is outside (0, 1]"),
        ([lif(alpha=0)], "E0005: invalid LIF parameter in layer 0: alpha=0 is outside (0, 1]"),
        ([lif(alpha=-0.5)], "E0005: invalid LIF parameter in layer 0: alpha=-0.5 is outside (0, 1]"),
        ([lif(alpha=1.0000001)],
         "E0005: invalid LIF parameter in layer 0: alpha=1.0000001 is outside (0, 1]"),
        ([lif(alpha=1e39)], "E0005: invalid LIF parameter in layer 0: alpha=inf is outside (0, 1]"),
        ([lif(reset="Zero", alpha=7)],
         'E0005: invalid LIF parameter in layer 0: unknown reset mode "Zero"'),
        ([{"in_features": 1}], 'E0008: artifact JSON parse error: layer[0] missing "type" field'),
        ([lif(), 5], 'E0008: artifact JSON parse error: layer[1] missing "type" field'),
        ([{"type": 5}], 'E0008: artifact JSON parse error: layer[0] missing "type" field'),
        ([{"type": "Dense"}],
         'E0008: artifact JSON parse error: layer[0] unknown type "Dense"; expected "dense", '
         '"lif", "conv2d", or "flatten"'),
        ([{"type": "dense", "in_features": 2, "out_features": 3}],
         "E0008: artifact JSON parse error: layer[0] dense parse error: missing field `weights_b64`"),
        ([dense(2, 3, in_features=4.0)],
         "E0008: artifact JSON parse error: layer[0] dense parse error: invalid type: floating "
         "point `4.0`, expected usize"),
        ([dense(2, 3, in_features=-1)],
         "E0008: artifact JSON parse error: layer[0] dense parse error: invalid value: integer "
         "`-1`, expected usize"),
        ([lif(reset=None)],
         "E0008: artifact JSON parse error: layer[0] lif parse error: invalid type: null, "
         "expected a string"),
        ([lif(threshold=None)],
         "E0008: artifact JSON parse error: layer[0] lif parse error: invalid type: null, "
         "expected f32"),
        ([lif(alpha="0.5")],
         "E0008: artifact JSON parse error: layer[0] lif parse error: invalid type: string "
         '"0.5", expected f32'),
        ([conv2d(1, 1, stride=[1])],
         "E0008: artifact JSON parse error: layer[0] conv2d parse error: invalid length 1, "
         "expected an array of length 2"),
        ([conv2d(1, 1, padding=[1, 1, 1])],
         "E0008: artifact JSON parse error: layer[0] conv2d parse error: invalid length 3, "
         "expected fewer elements in array"),
        ([{"type": "flatten", "start_dim": 0}],
         "E0008: artifact JSON parse error: layer[0] flatten parse error: missing field `end_dim`"),
        ([{"type": "flatten", "start_dim": 3000000000, "end_dim": 0}],
         "E0008: artifact JSON parse error: layer[0] flatten parse error: invalid value: integer "
         "`3000000000`, expected i32"),
    ],
)
def test_layer_faults(write_artifact, layers, first_line):
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(seal(layers)))
    assert diagnostic(excinfo)[0] == first_line


def test_repeated_layer_key_keeps_last_value(write_artifact):
    text = seal([dense(2, 3)]).replace('"in_features": 2', '"in_features": 7, "in_features": 2')
    assert '"in_features": 7' in text
    assert _core.check_artifact(write_artifact(text)) is None


def test_full_diagnostic_text(write_artifact):
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(seal([dense(784, 128, weights=""), dense(784, 10, weights="")])))
    lines = diagnostic(excinfo)
    assert lines[0] == (
        "E0007: weight shape mismatch in layer 0: declared 100352 f32 values but decoded 0 bytes "
        "(0 f32 values).")
    assert lines[1:3] == ["Why: the artifact's weight data is corrupt.",
                          "Fix: recompile the model from scratch."]
    assert lines[3].startswith("Docs: ") and lines[3].endswith("/errors/E0007")
    assert not lines[3].endswith("//errors/E0007")


def test_chain_mismatch_diagnostic(write_artifact):
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(seal([dense(4, 8), lif(), dense(6, 2)])))
    assert diagnostic(excinfo)[:3] == [
        "E0004: layer dimension mismatch at layer 2",
        "Why: layer 2 expects 6 input features but receives 8 from layer 1.",
        "Fix: recompile the model \u2014 the artifact may be corrupt.",
    ]


@pytest.mark.parametrize(
    "kwargs, first_line",
    [
        ({"format_version": "M2-DRAFT"}, 'E0002: unsupported artifact format version: "M2-DRAFT"'),
        ({"format_version": "m2-draft "}, 'E0002: unsupported artifact format version: "m2-draft "'),
        ({"format_version": "m1", "crc": "00000000"}, 'E0002: unsupported artifact format version: "m1"'),
        ({"crc": "00000000"}, "E0009: artifact integrity check failed (CRC32 mismatch)"),
        ({"crc": " 2a4f0e4c"}, "E0009: artifact integrity check failed (CRC32 mismatch)"),
        ({"crc": "0x2a4f0e4c"}, "E0009: artifact integrity check failed (CRC32 mismatch)"),
    ],
)
def test_version_and_integrity(write_artifact, kwargs, first_line):
    # A layer fault is present too: version and integrity are checked before any layer.
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(seal([lif(alpha=2)], **kwargs)))
    assert diagnostic(excinfo)[0] == first_line


def test_version_diagnostic_text(write_artifact):
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(seal([], format_version="m1")))
    assert diagnostic(excinfo)[:3] == [
        'E0002: unsupported artifact format version: "m1"',
        'Why: this build of kovarine-sim understands only "m2-draft".',
        "Fix: rebuild the artifact with `kvr.compile()` from kovarine >= 0.2.0.",
    ]


def test_crc_covers_canonical_text_only(write_artifact, example_artifact):
    text = open(example_artifact, encoding="utf-8").read()
    # Upper-case digits are accepted.
    assert _core.check_artifact(write_artifact(text.replace('"e5cba847"', '"E5CBA847"'))) is None
    # The layers run from `model`: changing a blob there (same length) still loads.
    assert _core.check_artifact(
        write_artifact(text.replace('"weights_b64": "AACAPwAAAEA="', '"weights_b64": "AAAAAAAAAAA="'))
    ) is None
    # Any change to model_canonical breaks the seal.
    with pytest.raises(ValueError, match=r"^E0009: "):
        _core.check_artifact(write_artifact(text.replace("\\\"threshold\\\":1.0", "\\\"threshold\\\":2.0")))


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ("{}", "missing field `format_version` at line 1 column 2"),
        ('{"format_version":"m2-draft","target":"a","target":"b"}',
         "duplicate field `target` at line 1 column 50"),
        ('{"format_version":"m2-draft","kovarine_version":"0.3.0","target":"sim",'
         '"model":{"layers":[]},"metadata":{"compiled_at":"x","model_canonical":"{}"}}',
         "missing field `crc32` at line 1 column 146"),
        ('["m2-draft","0.3.0","sim",{"layers":[]}]',
         "invalid length 4, expected struct KvrArtifact with 5 elements at line 1 column 40"),
        ('["m2-draft","0.3.0","sim",[],["t","{}","x"]]',
         "invalid length 0, expected struct KvrModel with 1 element at line 1 column 28"),
        ('{"model":{"layers":[{"type":"lif","alpha":1e400}]}}',
         "number out of range at line 1 column 47"),
        ('{"model":{"layers":[{"type":"\\ud800"}]}}',
         "unexpected end of hex escape at line 1 column 36"),
        ('{"x":' + "[" * 127, "recursion limit exceeded at line 1 column 132"),
        (seal([]) + "\n\nx", f"trailing characters at line {seal([]).count(chr(10)) + 3} column 1"),
    ],
)
def test_parse_faults(write_artifact, text, message):
    with pytest.raises(ValueError) as excinfo:
        _core.check_artifact(write_artifact(text))
    assert diagnostic(excinfo)[0] == "E0008: artifact JSON parse error: " + message


def test_positional_records_and_ignored_keys_load(write_artifact):
    canonical = '{"layers":[]}'
    crc = format(__import__("zlib").crc32(canonical.encode()), "08x")
    text = (f'["m2-draft","0.3.0","sim",{{"layers":[],"x":{{"deep":[1e400,"\\ud800"]}}}},'
            f'["2025-01-01T00:00:00Z",{__import__("json").dumps(canonical)},"{crc}"]]')
    assert _core.check_artifact(write_artifact(text)) is None


def test_unreadable_paths_give_e0001(tmp_path, write_artifact):
    bad_utf8 = tmp_path / "latin1.kvr"
    bad_utf8.write_bytes(b'{"format_version": "m2-draft\xff"}')
    fifo = tmp_path / "pipe.kvr"
    os.mkfifo(fifo)  # must not block: only regular files are read
    for path in [str(tmp_path / "models/a b.kvr"), str(tmp_path), str(bad_utf8), str(fifo),
                 "nul\0byte.kvr"]:
        with pytest.raises(ValueError) as excinfo:
            _core.check_artifact(path)
        assert diagnostic(excinfo)[:3] == [
            f"E0001: artifact file not found: {path}",
            "Why: the path does not exist or is not readable.",
            f"Fix: check the path with `ls {path}` and verify file permissions.",
        ]


@pytest.mark.parametrize("shift", range(4))
def test_utf8_is_validated_across_the_pieces_a_file_is_read_in(write_artifact, shift):
    # Multi-byte characters of every length straddle each 1 MiB boundary of the file, one
    # alignment per case; the text is valid, then broken just past the first boundary.
    canonical = "a" * shift + "é€😀" * 400_000
    document = json.loads(seal([], canonical=canonical))
    text = json.dumps(document, indent=2, ensure_ascii=False)
    raw = text.encode("utf-8")
    assert len(raw) > 3 << 20
    assert _core.check_artifact(write_artifact(text)) is None
    for bad in (b"\xff", b"\xe2\x82", b"\x80"):
        start = raw.index("😀".encode(), 1 << 20)
        broken = raw[:start] + bad + raw[start + len(bad):]
        path = write_artifact("")
        Path(path).write_bytes(broken)
        with pytest.raises(ValueError) as excinfo:
            _core.check_artifact(path)
        assert diagnostic(excinfo)[0] == f"E0001: artifact file not found: {path}"
