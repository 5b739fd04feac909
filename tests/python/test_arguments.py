import pytest

from kovarine import _core

run_sim, check_artifact, compile_to_kvr = _core.run_sim, _core.check_artifact, _core.compile_to_kvr


@pytest.mark.parametrize(
    "function, args, kwargs, message",
    [
        # positional count comes first, even with faulty keywords
        (check_artifact, ("a", "b"), {}, "check_artifact() takes 1 positional arguments but 2 were given"),
        (compile_to_kvr, ("a", "b", "c"), {}, "compile_to_kvr() takes 2 positional arguments but 3 were given"),
        (run_sim, (1, 2, 3, 4, 5), {"bogus": 1}, "run_sim() takes from 2 to 4 positional arguments but 5 were given"),
        # keywords, in the order given
        (check_artifact, ("p",), {"path": "p"}, "check_artifact() got multiple values for argument 'path'"),
        (run_sim, ("p", [], 1), {"seed": 1, "threads": 2}, "run_sim() got multiple values for argument 'threads'"),
        (run_sim, ("p",), {"artifact_path": "q", "bogus": 1}, "run_sim() got multiple values for argument 'artifact_path'"),
        (run_sim, ("p",), {"bogus": 1, "artifact_path": "q"}, "run_sim() got an unexpected keyword argument 'bogus'"),
        (check_artifact, (), {"Path": "p"}, "check_artifact() got an unexpected keyword argument 'Path'"),
        (compile_to_kvr, (), {"ir_jsön": "{}"}, "compile_to_kvr() got an unexpected keyword argument 'ir_jsön'"),
        # missing required parameters, checked after the keywords
        (check_artifact, (), {}, "check_artifact() missing 1 required positional argument: 'path'"),
        (run_sim, (), {}, "run_sim() missing 2 required positional arguments: 'artifact_path' and 'input_spikes'"),
        (run_sim, ("p",), {"threads": 1, "seed": 2}, "run_sim() missing 1 required positional argument: 'input_spikes'"),
        (run_sim, (), {"input_spikes": []}, "run_sim() missing 1 required positional argument: 'artifact_path'"),
        (compile_to_kvr, (), {}, "compile_to_kvr() missing 2 required positional arguments: 'ir_json' and 'target'"),
        (compile_to_kvr, (), {"target": "sim"}, "compile_to_kvr() missing 1 required positional argument: 'ir_json'"),
    ],
)
def test_binding_errors(function, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


def test_binding_fails_before_any_conversion():
    # both arguments would also fail conversion; the count error wins
    with pytest.raises(TypeError, match=r"takes 1 positional arguments"):
        check_artifact(b"x", b"y")


def test_check_artifact_keyword_matches_positional(missing_path):
    messages = []
    for call in (lambda: check_artifact(missing_path), lambda: check_artifact(path=missing_path)):
        with pytest.raises(ValueError) as caught:
            call()
        messages.append(str(caught.value))
    assert messages[0] == messages[1]
    assert messages[0].startswith("E0001: ")


def test_run_sim_accepts_every_parameter_by_keyword_in_any_order(missing_path):
    with pytest.raises(ValueError, match=r"^E0001: "):
        run_sim(seed=1, input_spikes=[], threads=2, artifact_path=missing_path)


@pytest.mark.parametrize(
    "kwargs, note",
    [
        ({"ir_json": 1, "target": "sim"}, "while processing 'ir_json'"),
        ({"target": 1, "ir_json": "{}"}, "while processing 'target'"),
    ],
)
def test_keywords_fill_their_own_parameter(kwargs, note):
    with pytest.raises(TypeError) as caught:
        compile_to_kvr(**kwargs)
    assert caught.value.__notes__ == [note]
