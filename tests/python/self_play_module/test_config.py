"""Reading the config object: order, conversions, failures and late range checks."""

import types

import korvex_self_play
import numpy
import pytest
from fakes import FakeNetwork, RecordingQueue, ScriptedPipe, make_config
from korvex.settings import module_defaults

FIELDS = list(module_defaults())  # in the order the module reads them
RuntimeError_ = korvex_self_play.SelfPlayRuntimeError
PREFIX = "the configuration could not be read: "


def play(config, pipe=None):
    """A match against random players; returns (status, inference queue, pipe)."""
    queue = RecordingQueue()
    pipe = pipe if pipe is not None else ScriptedPipe(ValueError("no server"))
    status = korvex_self_play.play_test_against_random(1, config, RecordingQueue(), queue, pipe)
    return status, queue, pipe


def test_fields_are_read_once_each_in_order(capsys):
    reads = []

    class Recorded:
        def __getattribute__(self, name):
            reads.append(name)
            return getattr(make_config(), name)

    status, queue, _ = play(Recorded())
    assert status == 1 and len(queue.items) == 1
    assert reads == FIELDS
    capsys.readouterr()


def conversion_failure(config):
    """The runtime error of a config that cannot be read, with nothing touched."""
    queue = RecordingQueue()
    pipe = ScriptedPipe()
    with pytest.raises(RuntimeError_) as caught:
        korvex_self_play.play_test_against_random(1, config, queue, queue, pipe)
    assert queue.items == [] and pipe.calls == 0
    assert type(caught.value) is RuntimeError_ and len(caught.value.args) == 1
    return caught.value.args[0]


def chained(cause, field):
    return (
        f"{PREFIX}{cause}\n\nThe above exception was the direct cause of the following "
        f"exception:\n\nTypeError: failed to extract field Config.{field}"
    )


@pytest.mark.parametrize(
    ("overrides", "cause", "field"),
    [
        ({"dim": 20.0}, "TypeError: 'float' object cannot be interpreted as an integer", "dim"),
        (
            {"sims_per_move": 10.0},
            "TypeError: 'float' object cannot be interpreted as an integer",
            "sims_per_move",
        ),
        ({"rep": "1"}, "TypeError: 'str' object cannot be interpreted as an integer", "rep"),
        (
            {"dim": 2**32},
            "OverflowError: out of range integral type conversion attempted",
            "dim",
        ),
        (
            {"sample_moves": 2**32 + 5},
            "OverflowError: out of range integral type conversion attempted",
            "sample_moves",
        ),
        ({"dim": -1}, "OverflowError: can't convert negative int to unsigned", "dim"),
        ({"rep": 2**64}, "OverflowError: int too big to convert", "rep"),
        ({"c_base": "2"}, "TypeError: must be real number, not str", "c_base"),
        (
            {"exploration_fraction": None},
            "TypeError: must be real number, not NoneType",
            "exploration_fraction",
        ),
        # dim is read first: its error wins over the missing rep.
        (
            {"dim": 1.5, "rep": None},
            "TypeError: 'float' object cannot be interpreted as an integer",
            "dim",
        ),
    ],
)
def test_unconvertible_fields(overrides, cause, field, capsys):
    config = make_config(**overrides)
    if overrides.get("rep", 0) is None:
        del config.rep
    message = conversion_failure(config)
    assert message == chained(cause, field)
    assert message in capsys.readouterr().err


def test_missing_attribute_is_the_lookups_own_error(capsys):
    config = make_config()
    del config.sample_moves
    message = conversion_failure(config)
    assert message == (
        PREFIX + "AttributeError: 'types.SimpleNamespace' object has no attribute 'sample_moves'"
    )
    capsys.readouterr()


def test_mapping_keys_are_not_consulted(capsys):
    message = conversion_failure(vars(make_config()))
    assert message == PREFIX + "AttributeError: 'dict' object has no attribute 'dim'"
    capsys.readouterr()


def test_rendering_carries_the_traceback_of_a_raising_property(capsys):
    class Config(types.SimpleNamespace):
        @property
        def c_init(self):
            raise LookupError("c_init is computed elsewhere")

    message = conversion_failure(Config(**vars(make_config())))
    assert message.startswith(PREFIX + "Traceback (most recent call last):\n")
    assert "in c_init\n" in message
    assert message.endswith("LookupError: c_init is computed elsewhere")
    capsys.readouterr()


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_non_exception_from_a_property_propagates_unchanged(error, capsys):
    class Config(types.SimpleNamespace):
        @property
        def dirichlet_alpha(self):
            raise error

    queue = RecordingQueue()
    with pytest.raises(type(error)) as caught:
        korvex_self_play.play_test_against_random(
            1, Config(**vars(make_config())), queue, queue, queue
        )
    assert caught.value is error
    assert queue.items == []
    assert capsys.readouterr() == ("", "")


class Index:
    def __index__(self):
        return 5


class Real:
    def __float__(self):
        return 0.5


@pytest.mark.parametrize(
    "overrides",
    [
        {"dim": Index(), "rep": True},
        {"dim": numpy.uint32(5), "rep": numpy.int64(2), "sims_per_move": 2**32 - 1},
        {"c_base": 2, "c_init": Real(), "dirichlet_alpha": numpy.float32(0.1)},
        {"c_base": 1e300, "c_init": -1e300, "exploration_fraction": float("nan")},
    ],
)
def test_accepted_values(overrides):
    network = FakeNetwork(rep=2 if overrides.get("rep") == 2 else 1)
    status = korvex_self_play.play_test_against_random(
        1, make_config(**overrides), RecordingQueue(), network.queue(), network
    )
    assert status == 0
    assert network.requests


def test_representation_is_checked_at_the_first_evaluation(capsys):
    reads = []

    class Config(types.SimpleNamespace):
        def __getattribute__(self, name):
            reads.append(name)
            return object.__getattribute__(self, name)

    queue = RecordingQueue()
    pipe = ScriptedPipe()
    with pytest.raises(RuntimeError_) as caught:
        korvex_self_play.play_test_against_random(
            1, Config(**vars(make_config(rep=3))), queue, queue, pipe
        )
    assert caught.value.args == ("Invalid representation type",)
    assert reads == FIELDS  # extraction finished; the failure came later
    assert queue.items == [] and pipe.calls == 0
    assert "Invalid representation type" in capsys.readouterr().err

    with pytest.raises(RuntimeError_, match="^Invalid representation type$"):
        korvex_self_play.play_test_game(1, make_config(rep=0), queue, queue, queue, pipe)
    assert queue.items == [] and pipe.calls == 0
    capsys.readouterr()


@pytest.mark.parametrize("dim", [0, 4, 33, 2**32 - 1])
def test_board_side_outside_the_engine_range(dim, capsys):
    queue = RecordingQueue()
    pipe = ScriptedPipe()
    with pytest.raises(RuntimeError_) as caught:
        korvex_self_play.play_test_against_random(1, make_config(dim=dim), queue, queue, pipe)
    assert caught.value.args == (f"dim must be between 5 and 32 (is {dim})",)
    assert queue.items == [] and pipe.calls == 0
    capsys.readouterr()


def test_later_changes_to_the_config_do_not_affect_the_call():
    config = make_config(dim=6)
    network = FakeNetwork()

    def recv():
        config.dim = 12
        config.rep = 7
        return network.recv()

    pipe = types.SimpleNamespace(recv=recv)
    assert (
        korvex_self_play.play_test_against_random(
            1, config, RecordingQueue(), network.queue(), pipe
        )
        == 0
    )
    assert {len(state[0]) for _, (_, state) in network.requests} == {6}
