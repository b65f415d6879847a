"""The module object, its functions, their arguments and the runtime error type."""

import importlib
import shutil
import subprocess
import sys
import types

import korvex_self_play
import pytest
from fakes import FakeNetwork, RecordingQueue, ScriptedPipe, make_config

NAMES = ["play_training_game", "play_test_game", "play_test_against_random"]
SIGNATURES = {
    "play_training_game": "(id, config, result_queue, inference_queue, pipe)",
    "play_test_game": "(id, config, result_queue, model_queue, baseline_queue, pipe)",
    "play_test_against_random": "(id, config, result_queue, inference_queue, pipe)",
}
DOCS = {
    "play_training_game": "Works with Pytorch model to generate self-play data",
    "play_test_game": None,
    "play_test_against_random": None,
}


def test_module_object():
    assert korvex_self_play.__name__ == "korvex_self_play"
    assert korvex_self_play.__doc__ is None
    assert korvex_self_play.__all__ == NAMES
    # Registration order is also the order of the module's attributes.
    public = [n for n in vars(korvex_self_play) if n.startswith("play_")]
    assert public == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_functions_are_builtins_with_their_documentation(name):
    function = getattr(korvex_self_play, name)
    assert type(function) is types.BuiltinFunctionType
    assert function.__name__ == name
    assert function.__module__ == "korvex_self_play"
    assert function.__self__ is korvex_self_play
    assert function.__text_signature__ == SIGNATURES[name]
    assert function.__doc__ == DOCS[name]


def test_reimport_gives_the_cached_module():
    first = korvex_self_play
    del sys.modules["korvex_self_play"]
    try:
        again = importlib.import_module("korvex_self_play")
    finally:
        sys.modules["korvex_self_play"] = first
    assert again is first
    assert importlib.import_module("korvex_self_play") is first


def test_second_interpreter_gets_import_error(tmp_path):
    pytest.importorskip("_testcapi")
    # In a child process: a sub-interpreter leaves the interpreter's GIL-state
    # bookkeeping behind it, which later libraries in the same process (torch's
    # autograd) take for a held GIL.
    out = tmp_path / "outcome.txt"
    code = (
        "try:\n"
        "    import korvex_self_play\n"
        "    outcome = 'imported'\n"
        "except ImportError as error:\n"
        "    outcome = 'ImportError: ' + str(error)\n"
        f"open({str(out)!r}, 'w').write(outcome)\n"
    )
    parent = (
        "import sys, _testcapi, korvex_self_play\n"
        "if not hasattr(_testcapi, 'run_in_subinterp'):\n"
        "    sys.exit(3)\n"
        f"_testcapi.run_in_subinterp({code!r})\n"
        "# The first interpreter keeps its module.\n"
        "assert sys.modules['korvex_self_play'] is korvex_self_play\n"
    )
    done = subprocess.run([sys.executable, "-c", parent], capture_output=True, text=True)
    if done.returncode == 3:
        pytest.skip("no sub-interpreter runner in this build")
    assert done.returncode == 0, done.stderr
    assert out.read_text().startswith("ImportError: ")


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", korvex_self_play.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_korvex_self_play"]


def test_runtime_error_type():
    error = korvex_self_play.SelfPlayRuntimeError
    assert error.__bases__ == (BaseException,)
    assert not issubclass(error, Exception)
    assert error.__module__ == "korvex_self_play"
    assert error.__name__ == "SelfPlayRuntimeError"
    assert "SelfPlayRuntimeError" not in korvex_self_play.__all__


# ---- arguments

Q = RecordingQueue()
C = make_config()


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [
        (
            "play_test_against_random",
            (0, C, Q, Q),
            {},
            "play_test_against_random() missing 1 required positional argument: 'pipe'",
        ),
        (
            "play_test_game",
            (0, C, Q),
            {},
            "play_test_game() missing 3 required positional arguments: "
            "'model_queue', 'baseline_queue', and 'pipe'",
        ),
        (
            "play_training_game",
            (0, C, Q),
            {"pipe": Q},
            "play_training_game() missing 1 required positional argument: 'inference_queue'",
        ),
        (
            "play_test_against_random",
            (),
            {"id": 0, "config": C, "result_queue": Q},
            "play_test_against_random() missing 2 required positional arguments: "
            "'inference_queue' and 'pipe'",
        ),
        (
            "play_test_against_random",
            (0, C, Q, Q, Q, Q),
            {},
            "play_test_against_random() takes 5 positional arguments but 6 were given",
        ),
        (
            "play_test_game",
            (0, C, Q, Q, Q, Q, Q, Q),
            {},
            "play_test_game() takes 6 positional arguments but 8 were given",
        ),
        (
            "play_test_against_random",
            (0, C, Q, Q, Q),
            {"id": 1},
            "play_test_against_random() got multiple values for argument 'id'",
        ),
        (
            "play_test_game",
            (0, C, Q, Q, Q, Q),
            {"pipe": Q},
            "play_test_game() got multiple values for argument 'pipe'",
        ),
        (
            "play_training_game",
            (0, C, Q, Q, Q),
            {"seed": 1},
            "play_training_game() got an unexpected keyword argument 'seed'",
        ),
        (
            "play_test_game",
            (0, C, Q, Q, Q),
            {"inference_queue": Q},
            "play_test_game() got an unexpected keyword argument 'inference_queue'",
        ),
    ],
)
def test_argument_binding_errors(name, args, kwargs, message):
    queue = RecordingQueue()
    with pytest.raises(TypeError) as caught:
        getattr(korvex_self_play, name)(*args, **kwargs)
    assert str(caught.value) == message
    assert queue.items == [] and Q.items == []


def test_all_arguments_by_keyword(capsys):
    network = FakeNetwork()
    model = network.queue("model")
    baseline = network.queue("baseline")
    result = korvex_self_play.play_test_game(
        pipe=network,
        baseline_queue=baseline,
        model_queue=model,
        result_queue=RecordingQueue(),
        config=make_config(),
        id=9,
    )
    assert type(result) is float
    assert network.requests and all(request[0] == 9 for _, request in network.requests)
    assert capsys.readouterr().out.startswith("Finished Game\n")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    ("given", "expected"),
    [(0, 0), (7, 7), (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31)), (Index(12), 12), (True, 1)],
)
def test_id_is_sent_as_given(given, expected, failing_pipe, capsys):
    queue = RecordingQueue()
    status = korvex_self_play.play_test_against_random(
        given, make_config(), RecordingQueue(), queue, failing_pipe
    )
    assert status == 1
    [(worker, _)] = queue.items
    assert type(worker) is int and worker == expected
    capsys.readouterr()


@pytest.mark.parametrize(
    ("given", "error", "message"),
    [
        (2**31, OverflowError, "signed integer is greater than maximum"),
        (-(2**31) - 1, OverflowError, "signed integer is less than minimum"),
        (2**63, OverflowError, "Python int too large to convert to C long"),
    ],
)
def test_id_out_of_range(given, error, message):
    queue = RecordingQueue()
    with pytest.raises(error) as caught:
        korvex_self_play.play_test_against_random(given, make_config(), queue, queue, queue)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert queue.items == []


@pytest.mark.parametrize(
    ("given", "conversion_message"),
    [
        (1.5, "'float' object cannot be interpreted as an integer"),
        ("7", "'str' object cannot be interpreted as an integer"),
        (None, "'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_id_of_the_wrong_type(given, conversion_message):
    queue = RecordingQueue()
    pipe = ScriptedPipe()
    with pytest.raises(TypeError) as caught:
        korvex_self_play.play_test_against_random(given, make_config(), queue, queue, pipe)
    assert type(caught.value) is TypeError
    assert str(caught.value) == "argument 'id': " + conversion_message
    cause = caught.value.__cause__
    assert type(cause) is TypeError and str(cause) == conversion_message
    assert queue.items == [] and pipe.calls == 0


class Unread:
    """A config that records every attribute read and has none."""

    def __init__(self):
        object.__setattr__(self, "reads", [])

    def __getattr__(self, name):
        self.reads.append(name)
        raise AttributeError(name)


@pytest.mark.parametrize(
    ("args", "error", "message", "reads"),
    [
        # Binding comes first: the bad id is never converted.
        (
            (1.5, None, Q, Q),
            TypeError,
            "play_test_against_random() missing 1 required positional argument: 'pipe'",
            [],
        ),
        # Then the id, before the config is read.
        (
            (1.5, None, Q, Q, Q),
            TypeError,
            "argument 'id': 'float' object cannot be interpreted as an integer",
            [],
        ),
        ((2**31, None, Q, Q, Q), OverflowError, "signed integer is greater than maximum", []),
        (
            (0, None, Q, Q, Q),
            korvex_self_play.SelfPlayRuntimeError,
            "AttributeError: dim",  # the last line of the rendered lookup error
            ["dim"],
        ),
    ],
)
def test_arguments_are_checked_in_order(args, error, message, reads, capsys):
    config = Unread()
    args = (args[0], config) + args[2:]
    with pytest.raises(error) as caught:
        korvex_self_play.play_test_against_random(*args)
    assert type(caught.value) is error and str(caught.value).splitlines()[-1] == message
    assert config.reads == reads and Q.items == []
    capsys.readouterr()


def test_id_conversion_errors_other_than_type_errors_pass_unchanged():
    class Broken:
        def __index__(self):
            raise ValueError("no index today")

    queue = RecordingQueue()
    with pytest.raises(ValueError, match="^no index today$"):
        korvex_self_play.play_test_against_random(Broken(), make_config(), queue, queue, queue)
