"""One network evaluation: reply forms, reply errors, host failures, priors, quoting."""

import array
import math
from collections.abc import Sequence

import korvex_self_play
import numpy
import pytest
from fakes import FakeNetwork, RecordingQueue, ScriptedPipe, decode, make_config

RuntimeError_ = korvex_self_play.SelfPlayRuntimeError
FIRST_MOVE_LEGAL = 15  # row + column <= 4 around player 0's corner
ROOT = 'Error running MCTS: "Error evaluating root node: '


def against_random(pipe, queue=None, rep=1):
    queue = queue if queue is not None else RecordingQueue()
    results = RecordingQueue()
    status = korvex_self_play.play_test_against_random(
        4, make_config(dim=5, rep=rep), results, queue, pipe
    )
    return status, queue, results


def training_game(pipe):
    results = RecordingQueue()
    status = korvex_self_play.play_training_game(
        4, make_config(dim=5), results, RecordingQueue(), pipe
    )
    return status, results


def network_match(pipe, model=None, baseline=None):
    model = model if model is not None else RecordingQueue()
    baseline = baseline if baseline is not None else RecordingQueue()
    return korvex_self_play.play_test_game(
        4, make_config(), RecordingQueue(), model, baseline, pipe
    )


def favourites_played(network):
    """Every favourite of seat 0 shows up in seat 0's plane of the next request."""
    for (_, (_, before)), (_, (_, after)), favourite in zip(
        network.requests[:-1], network.requests[1:], network.favourites[:-1], strict=True
    ):
        _, planes_after = decode(after, network.rep)
        _, planes_before = decode(before, network.rep)
        assert planes_after[0] >= planes_before[0] | {favourite}


class Items:
    """A reply with nothing but item access."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, i):
        return self.items[i]


class Floats(Sequence):
    def __init__(self, values):
        self.values = values

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


def arrays(dtype):
    return lambda pv: (numpy.array(pv[0], dtype=dtype), numpy.array(pv[1], dtype=dtype))


@pytest.mark.parametrize(
    "wrap",
    [
        tuple,
        list,
        lambda pv: {0: pv[0], 1: pv[1]},
        Items,
        lambda pv: (tuple(pv[0]), tuple(pv[1])),
        lambda pv: (Floats(pv[0]), Floats(pv[1])),
        lambda pv: ([int(x) for x in pv[0]], [numpy.float32(x) for x in pv[1]]),
        arrays(numpy.float32),
        arrays(numpy.float64),
        arrays(numpy.float16),  # no buffer fast path: read as a sequence
        arrays(">f4"),  # foreign byte order: read as a sequence
        arrays(numpy.int64),
        lambda pv: (numpy.repeat(numpy.float32(pv[0]), 2)[::2], numpy.float32(pv[1])),
        lambda pv: (array.array("f", pv[0]), array.array("d", pv[1])),
        lambda pv: (memoryview(array.array("d", pv[0])), pv[1]),
        lambda pv: (pv[0], pv[1] + [0.0]),  # more value logits than players
    ],
    ids=lambda wrap: getattr(wrap, "__name__", "wrap"),
)
@pytest.mark.parametrize("rep", [1, 2])
def test_reply_forms(wrap, rep):
    network = FakeNetwork(rep=rep, wrap=wrap)
    status, _, results = against_random(network, network.queue(), rep=rep)
    assert status == 0
    assert len(results.items) == 1
    favourites_played(network)


@pytest.mark.parametrize(
    ("reply", "rendering"),
    [
        (("abc", [0.0] * 4), "TypeError: a str cannot be read as a sequence of floats"),
        (([0.0] * 25, "abcd"), "TypeError: a str cannot be read as a sequence of floats"),
        ((5, [0.0] * 4), "TypeError: 'int' object cannot be converted to a sequence"),
        (({0: 1.0}, [0.0] * 4), "TypeError: 'dict' object cannot be converted to a sequence"),
        (([0.0] * 24 + ["x"], [0.0] * 4), "TypeError: must be real number, not str"),
        (([0.0] * 25, [0.0, None]), "TypeError: must be real number, not NoneType"),
        (([0.0] * 25,), "IndexError: tuple index out of range"),
        ([], "IndexError: list index out of range"),
        (None, "TypeError: 'NoneType' object is not subscriptable"),
        (3.5, "TypeError: 'float' object is not subscriptable"),
    ],
)
def test_unusable_replies_fail_the_move(reply, rendering, capsys):
    pipe = ScriptedPipe(reply)
    status, queue, results = against_random(pipe)
    assert status == 1
    assert len(queue.items) == 1 and pipe.calls == 1 and results.items == []
    assert capsys.readouterr().out == ROOT + rendering + '"\n'

    pipe = ScriptedPipe(reply)
    with pytest.raises(Exception) as caught:
        network_match(pipe)
    assert type(caught.value) is Exception
    assert caught.value.args == ('"Error running MCTS"',)
    assert capsys.readouterr().out == ROOT + rendering + '"\n'


class Logged:
    """A number that logs its conversion."""

    def __init__(self, log, name):
        self.log = log
        self.name = name

    def __float__(self):
        self.log.append(self.name)
        return 0.0


class LoggedReply:
    """A reply that logs every item read; items are lists of Logged numbers (or
    the given object)."""

    def __init__(self, log, policy, values):
        self.log = log
        self.items = [policy, values]

    def __getitem__(self, i):
        self.log.append(("item", i))
        return self.items[i]


def test_reply_items_are_read_and_converted_one_after_the_other(capsys):
    log = []
    policy = [Logged(log, ("policy", t)) for t in range(25)]
    values = [Logged(log, ("value", p)) for p in range(4)]
    pipe = ScriptedPipe(LoggedReply(log, policy, values), ValueError("enough"))
    status, _, _ = against_random(pipe)
    assert status == 1 and pipe.calls == 2
    assert log == (
        [("item", 0)]
        + [("policy", t) for t in range(25)]
        + [("item", 1)]
        + [("value", p) for p in range(4)]
    )

    # Item 0 that cannot be read: item 1 is never looked at.
    log.clear()
    pipe = ScriptedPipe(LoggedReply(log, "abc", values))
    status, _, _ = against_random(pipe)
    assert status == 1 and log == [("item", 0)]
    capsys.readouterr()


def test_methods_are_looked_up_on_every_call(capsys):
    """A host that rebinds put or recv while a match runs is called through the
    new binding from then on."""
    reply = ([0.0] * 25, [0.0] * 4)
    later_requests = []

    class Queue:
        def __init__(self):
            self.requests = []

        def put(self, item):
            self.requests.append(item)
            self.put = later_requests.append

    class Pipe:
        def recv(self):
            self.recv = ScriptedPipe(ValueError("second recv")).recv
            return reply

    queue = Queue()
    status, _, _ = against_random(Pipe(), queue)
    assert status == 1
    assert len(queue.requests) == 1 and len(later_requests) == 1
    assert capsys.readouterr().out.endswith('ValueError: second recv"\n')


class Raising:
    def __init__(self, error):
        self.error = error
        self.calls = 0

    def put(self, item):
        self.calls += 1
        raise self.error

    def recv(self):
        self.calls += 1
        raise self.error


def test_raising_recv_renders_type_value_and_traceback(capsys):
    pipe = Raising(ValueError("server went away"))
    status, queue, _ = against_random(pipe)
    assert status == 1 and len(queue.items) == 1
    out = capsys.readouterr().out
    assert out.startswith(ROOT + "Traceback (most recent call last):\\n  File ")
    assert "in recv\\n" in out
    assert out.endswith('ValueError: server went away"\n')
    assert out.count("\n") == 1


def test_raising_put_fails_the_move_before_any_recv(capsys):
    queue = Raising(OSError("queue closed"))
    pipe = ScriptedPipe()
    with pytest.raises(Exception, match='^"Error running MCTS"$'):
        network_match(pipe, model=queue)
    assert queue.calls == 1 and pipe.calls == 0
    out = capsys.readouterr().out
    assert out.startswith(ROOT + "Traceback") and out.endswith('OSError: queue closed"\n')


class Poisoned:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class Halt(BaseException):
    pass


@pytest.mark.parametrize(
    "error", [KeyboardInterrupt(), SystemExit(2), GeneratorExit(), Halt("stop")], ids=repr
)
@pytest.mark.parametrize("where", ["put", "recv", "item", "element"])
def test_non_exceptions_propagate_unchanged(error, where, capsys):
    pipe = ScriptedPipe(([0.0] * 25, [0.0] * 4))
    queue = RecordingQueue()
    if where == "put":
        queue = Raising(error)
    elif where == "recv":
        pipe = Raising(error)
    elif where == "item":

        class Reply:
            def __getitem__(self, i):
                raise error

        pipe = ScriptedPipe(Reply())
    else:
        pipe = ScriptedPipe(([0.0] * 3 + [Poisoned(error)], [0.0] * 4))
    results = RecordingQueue()
    with pytest.raises(BaseException) as caught:
        korvex_self_play.play_test_against_random(1, make_config(), results, queue, pipe)
    assert caught.value is error
    assert results.items == []
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    ("policy", "message"),
    [
        ([0.0] * 3, "index out of bounds: the len is 3 but the index is 3"),
        ([], "index out of bounds: the len is 0 but the index is 0"),
        ([0.0] * 20, "index out of bounds: the len is 20 but the index is 20"),
    ],
)
def test_policy_too_short_for_a_legal_tile(policy, message, capsys):
    pipe = ScriptedPipe((policy, [0.0] * 4))
    with pytest.raises(RuntimeError_) as caught:
        against_random(pipe)
    assert caught.value.args == (message,)
    out, err = capsys.readouterr()
    assert out == "" and message in err


@pytest.mark.parametrize(
    "length",
    [26, 36, 400, 21],  # 21 covers every legal tile of the first move
)
def test_policy_of_another_length_than_the_board(length, capsys):
    message = (
        f"the network answered {length} policy logits, expected one per tile of the board "
        "of side 5, 25"
    )
    for play in (against_random, training_game):
        pipe = ScriptedPipe(([0.0] * length, [0.0] * 4))
        with pytest.raises(RuntimeError_) as caught:
            play(pipe)
        assert caught.value.args == (message,)
        out, err = capsys.readouterr()
        assert out == "" and message in err


NON_FINITE_VALUES = [
    ([math.nan, 0.0, 0.0, 0.0], "logit 0 of 4 is nan"),
    ([0.0, math.inf, 0.0, 0.0], "logit 1 of 4 is inf"),
    ([0.0, 0.0, 0.0, -math.inf], "logit 3 of 4 is -inf"),
    ([-math.inf] * 4, "logit 0 of 4 is -inf"),
]


@pytest.mark.parametrize(("values", "which"), NON_FINITE_VALUES)
def test_non_finite_values_fail_the_move(values, which, capsys):
    text = "the network answered a value logit that is not finite: " + which
    policy = [0.0] * 25
    status, queue, results = against_random(ScriptedPipe((policy, values)))
    assert status == 1 and len(queue.items) == 1 and results.items == []
    assert capsys.readouterr().out == ROOT + text + '"\n'

    with pytest.raises(Exception, match='^"Error running MCTS"$'):
        network_match(ScriptedPipe(([0.0] * 400, values)))
    assert capsys.readouterr().out == ROOT + text + '"\n'


def test_value_list_too_short_to_rotate(capsys):
    network = FakeNetwork(values=[])  # enough while seat 0 moves (no rotation)
    model, baseline = network.queue("model"), network.queue("baseline")
    with pytest.raises(RuntimeError_) as caught:
        network_match(network, model=model, baseline=baseline)
    assert caught.value.args == (
        "the network answered 0 value logits, too few to rotate by the player to move, 1",
    )
    assert model.items and len(baseline.items) == 1
    assert capsys.readouterr().out == ""


NO_PRIOR = (
    "Error running MCTS: \"No legal tile received a positive prior: the network's policy gave "
    f'all {FIRST_MOVE_LEGAL} legal tiles 0 or NaN"\n'
)


@pytest.mark.parametrize(
    "policy",
    [
        [math.nan] * 25,
        [0.0] * 6 + [math.nan] + [0.0] * 18,  # one NaN at a legal tile spoils them all
        [-math.inf] * 25,
        [0.0] * 6 + [math.inf] + [0.0] * 18,
    ],
    ids=["nan", "one-nan", "minus-inf", "plus-inf"],
)
def test_no_positive_prior_fails_the_move(policy, capsys):
    pipe = ScriptedPipe((policy, [0.0] * 4))
    status, queue, results = against_random(pipe)
    assert status == 1 and len(queue.items) == 1 and results.items == []
    assert capsys.readouterr().out == NO_PRIOR

    big = ([math.nan] * 400, [0.0] * 4)
    with pytest.raises(Exception, match='^"Error running MCTS"$'):
        network_match(ScriptedPipe(big))
    assert capsys.readouterr().out == NO_PRIOR


def test_priors_cover_legal_tiles_only(capsys):
    policy = [0.0] * 25
    policy[24] = 100.0  # the opposite corner: not legal for player 0
    policy[6] = 1.0
    pipe = ScriptedPipe((policy, [0.0] * 4), ValueError("enough"))
    status, queue, _ = against_random(pipe)
    assert status == 1
    _, planes = decode(queue.items[1][1], 1)
    assert planes[0] == {6}
    capsys.readouterr()


def test_equal_priors_favour_no_tile(capsys):
    policy = [0.0] * 25
    policy[6] = policy[12] = 5.0
    chosen = set()
    for _ in range(60):
        pipe = ScriptedPipe((policy, [0.0] * 4), ValueError("enough"))
        _, queue, _ = against_random(pipe)
        _, planes = decode(queue.items[1][1], 1)
        assert planes[0] in ({6}, {12})
        chosen |= planes[0]
    assert chosen == {6, 12}
    capsys.readouterr()


@pytest.mark.parametrize(
    ("message", "escaped"),
    [
        ('say "hi"', 'say \\"hi\\"'),
        ("back\\slash", "back\\\\slash"),
        ("tab\there", "tab\\there"),
        ("cr\rlf\nend", "cr\\rlf\\nend"),
        ("nul\x00end", "nul\\0end"),
        ("bell\x07esc\x1bend", "bell\\u{7}esc\\u{1b}end"),
        ("del\x7fend", "del\\u{7f}end"),
        ("é ü 漢字 🟥", "é ü 漢字 🟥"),
        ("e\u0301 combining", "e\\u{301} combining"),
        ("zero\u200bwidth", "zero\\u{200b}width"),
        ("no\u00a0break", "no\\u{a0}break"),
        ("line\u2028separator", "line\\u{2028}separator"),
        ("lone \udc80 surrogate", "lone \\\\udc80 surrogate"),
    ],
)
def test_quoted_error_text(message, escaped, capsys):
    status, _, _ = against_random(Raising(ValueError(message)))
    assert status == 1
    out = capsys.readouterr().out
    assert out.startswith(ROOT)
    assert out.endswith("ValueError: " + escaped + '"\n')
    assert out.count("\n") == 1
