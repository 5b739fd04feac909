import pytest

from kovarine import _core

run_sim, check_artifact, compile_to_kvr = _core.run_sim, _core.check_artifact, _core.compile_to_kvr


def raised(call):
    with pytest.raises(BaseException) as caught:
        call()
    return caught.value


class Outer:
    class Inner:
        pass


class IterFails:
    """A sequence whose iteration raises its own error."""

    def __getitem__(self, index):
        return 1.0

    def __len__(self):
        return 1

    def __iter__(self):
        raise RuntimeError("iteration refused")


class OldStyleSequence:
    """Iterable only through __getitem__ until IndexError."""

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return 0.5


class StrRow(str):
    pass


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 0.25


# ---- text parameters ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda value: check_artifact(value), "path"),
        (lambda value: run_sim(value, []), "artifact_path"),
        (lambda value: compile_to_kvr(value, "sim"), "ir_json"),
        (lambda value: compile_to_kvr("{}", value), "target"),
    ],
)
@pytest.mark.parametrize(
    "value, exception, message",
    [
        (b"a.kvr", TypeError, "'bytes' object is not an instance of 'str'"),
        (None, TypeError, "'None' is not an instance of 'str'"),
        (3, TypeError, "'int' object is not an instance of 'str'"),
        (Outer.Inner(), TypeError, "'Outer.Inner' object is not an instance of 'str'"),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_text_rule_refusals(call, parameter, value, exception, message):
    error = raised(lambda: call(value))
    assert type(error) is exception
    if message is not None:
        assert str(error) == message
    assert error.__notes__ == [f"while processing '{parameter}'"]


def test_text_rule_accepts_str_subclass(missing_path):
    class Path(str):
        pass

    with pytest.raises(ValueError, match=r"^E0001: "):
        check_artifact(Path(missing_path))


# ---- unsigned parameters ------------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, exception, parameter",
    [
        ({"threads": -1}, OverflowError, "threads"),
        ({"threads": 2**64}, OverflowError, "threads"),
        ({"threads": 2.0}, TypeError, "threads"),
        ({"threads": "1"}, TypeError, "threads"),
        ({"threads": None}, TypeError, "threads"),
        ({"seed": -1}, OverflowError, "seed"),
        ({"seed": 2**64}, OverflowError, "seed"),
        ({"seed": 1.5}, TypeError, "seed"),
    ],
)
def test_unsigned_rule_refusals(missing_path, kwargs, exception, parameter):
    error = raised(lambda: run_sim(missing_path, [], **kwargs))
    assert type(error) is exception
    assert error.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"threads": True, "seed": False},
        {"threads": 0, "seed": 2**64 - 1},
        {"threads": Index(3), "seed": Index(2**64 - 1)},
    ],
)
def test_unsigned_rule_accepts(missing_path, kwargs):
    with pytest.raises(ValueError, match=r"^E0001: "):
        run_sim(missing_path, [], **kwargs)


# ---- input_spikes -------------------------------------------------------------------------

STR_REFUSAL = "'str' object cannot be taken as a nested sequence of numbers"


@pytest.mark.parametrize(
    "spikes, exception, message",
    [
        ("101", TypeError, STR_REFUSAL),
        (["10"], TypeError, STR_REFUSAL),
        ([["1"]], TypeError, STR_REFUSAL),
        ({0: [[1.0]]}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ([{(1.0,)}], TypeError, "'set' object is not an instance of 'Sequence'"),
        ([[(x for x in [1.0])]], TypeError, "'generator' object is not an instance of 'Sequence'"),
        (1.0, TypeError, "'float' object is not an instance of 'Sequence'"),
        ([[1.0]], TypeError, "'float' object is not an instance of 'Sequence'"),
        ([[StrRow("1")]], TypeError, "'StrRow' object cannot be taken as a nested sequence of numbers"),
        ([[[1.0, "1"]]], TypeError, "must be real number, not str"),
        ([[[1.0, None]]], TypeError, "must be real number, not NoneType"),
        ([[[10**400]]], OverflowError, "int too large to convert to float"),
        ([IterFails()], RuntimeError, "iteration refused"),
        # the first failure wins: the str row is met before the later bad sample
        ([[[1.0], "x"], {}], TypeError, STR_REFUSAL),
    ],
)
def test_input_spikes_refusals(missing_path, spikes, exception, message):
    error = raised(lambda: run_sim(missing_path, spikes))
    assert type(error) is exception
    assert str(error) == message
    assert error.__notes__ == ["while processing 'input_spikes'"]


@pytest.mark.parametrize(
    "spikes",
    [
        [],
        [[], [[]]],
        [[[1, True, 0.5], [1e39, float("nan"), -0.0]], [[0.0]]],  # ragged, out of range, NaN
        ((range(3), (0.0,)),),
        [[b"\x00\x01", bytearray(b"\x02")]],
        [[[Index(1), Float()]]],
        [[OldStyleSequence()]],
    ],
)
def test_input_spikes_accepted_before_the_file_is_read(missing_path, spikes):
    with pytest.raises(ValueError, match=r"^E0001: "):
        run_sim(missing_path, spikes)


def test_conversion_happens_before_the_file_is_touched():
    with pytest.raises(TypeError):
        run_sim("/nonexistent", "x")
    with pytest.raises(ValueError, match=r"^E0001: "):
        run_sim("/nonexistent", [])


@pytest.mark.parametrize(
    "call, parameter",
    [
        (lambda path: run_sim(1, "x", threads=-1), "artifact_path"),
        (lambda path: run_sim(path, "x", threads=-1, seed=-1), "input_spikes"),
        (lambda path: run_sim(path, [], seed=-1, threads=2.0), "threads"),
    ],
)
def test_conversion_follows_positional_order(missing_path, call, parameter):
    error = raised(lambda: call(missing_path))
    assert error.__notes__ == [f"while processing '{parameter}'"]
