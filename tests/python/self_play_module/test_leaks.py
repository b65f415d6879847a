"""Reference and memory leaks: each entry function, called many times while
succeeding, failing in every documented way and interrupted by a
KeyboardInterrupt from a host call, leaves the reference count of everything
it was passed (the id, the config and each of its values, the host objects,
the replies and the exceptions the hosts raised) as it was, and the process's
resident memory and live-object count flat."""

from __future__ import annotations

import contextlib
import gc
import math
import sys
from dataclasses import dataclass, field

import korvex_self_play as ksp
import numpy
import pytest
from fuzz_profile import RuntimeErr

CALLS = 200
WARMUP = 20
# A leak of one request, record or exception per call shows as hundreds of
# live objects and tens of KiB; a leaked game or tree as megabytes.
OBJECTS_TOLERANCE = 20
RSS_TOLERANCE = 512 * 1024


def sanitized():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


if sanitized():
    # AddressSanitizer holds freed blocks back from reuse (scripts/sanitize-python.sh
    # gives it 1 MiB for that) and keeps freed memory per block size; a native
    # leak is reported by its leak check there instead.
    RSS_TOLERANCE += 2 * 1024 * 1024


class Unsigned(int):
    """An int that is a distinct object, so that its reference count is its own."""


MISSING = object()


def make_config(**overrides):
    """A config object whose values are distinct objects, and those values;
    a field given as MISSING is left out."""
    values = {
        "dim": Unsigned(5),
        "rep": Unsigned(1),
        "sims_per_move": Unsigned(2),
        "sample_moves": Unsigned(3),
        "c_base": float("19652.0"),
        "c_init": float("1.25"),
        "dirichlet_alpha": float("0.3"),
        "exploration_fraction": float("0.25"),
    }
    values.update(overrides)
    values = {k: v for k, v in values.items() if v is not MISSING}
    obj = type("Config", (), {})()
    obj.__dict__.update(values)
    return obj, list(values.values())


class Queue:
    """Drops what is put; raises `error` at the `fail_at`-th put of a call."""

    def __init__(self, fail_at=None, error=None):
        self.fail_at, self.error, self.count = fail_at, error, 0

    def put(self, item):
        self.count += 1
        if self.count == self.fail_at:
            raise self.error


class Pipe:
    """Answers with `reply` (the same object each time); raises `error` at the
    `fail_at`-th recv of a call."""

    def __init__(self, reply, fail_at=None, error=None):
        self.reply, self.fail_at, self.error, self.count = reply, fail_at, error, 0

    def recv(self):
        self.count += 1
        if self.count == self.fail_at:
            raise self.error
        return self.reply


class Interrupting:
    """A policy element whose conversion is interrupted."""

    def __float__(self):
        raise KeyboardInterrupt


def reply(dim=5, policy=None, values=None):
    return (
        [0.0] * (dim * dim) if policy is None else policy,
        [0.0] * 4 if values is None else values,
    )


DEFAULT = object()


@dataclass
class Case:
    entry: str
    expect: tuple  # ("returns", value) | ("raises", type, message prefix) | ("is", exception)
    config: tuple = None
    reply: object = DEFAULT
    queue: Queue = None
    pipe: Pipe = None
    results: Queue = None
    worker: object = field(default_factory=lambda: int("40001"))
    args: tuple = None  # the whole positional vector, when it is the fault
    kwargs: dict = None

    def __post_init__(self):
        self.config = self.config or make_config()
        self.reply = reply(side(self.entry)) if self.reply is DEFAULT else self.reply
        self.queue = self.queue or Queue()
        self.pipe = self.pipe or Pipe(self.reply)
        self.results = self.results or Queue()

    def vector(self):
        if self.args is not None:
            return self.args
        host = [self.results, self.queue]
        if self.entry == "play_test_game":
            host.append(self.queue)
        return (self.worker, self.config[0], *host, self.pipe)

    def watched(self):
        """Everything the call is handed, down to the reply's items and the
        exceptions the hosts raise."""
        objects = [self.worker, self.config[0], *self.config[1], self.queue, self.pipe]
        objects += [self.results, self.reply]
        if isinstance(self.reply, tuple):
            objects += self.reply
        objects += [e for e in (self.queue.error, self.pipe.error, self.results.error) if e]
        return [o for o in objects if o is not None]  # None is everybody's

    def call(self):
        for host in (self.queue, self.pipe, self.results):
            host.count = 0
        function = getattr(ksp, self.entry)
        try:
            result = function(*self.vector(), **(self.kwargs or {}))
        except BaseException as error:  # noqa: B036 - checked against the expectation
            result = error
        try:
            check(self.expect, result)
        finally:
            # A raised exception keeps the frames it passed through.
            for error in (NO_SERVER, INTERRUPT, QUEUE_FULL):
                error.__traceback__ = None
                error.__context__ = None
            del result


def check(expect, result):
    kind = expect[0]
    if kind == "returns":
        assert type(result) is type(expect[1]) and result == expect[1], result
    elif kind == "is":
        assert result is expect[1], result
    else:
        assert type(result) is expect[1], result
        message = result.args[0] if result.args else ""
        assert str(message).startswith(expect[2]), result.args


NO_SERVER = ValueError("no server")
INTERRUPT = KeyboardInterrupt()
QUEUE_FULL = OSError(28, "queue full")
TRAINING, RANDOM, MATCH = "play_training_game", "play_test_against_random", "play_test_game"
ENTRIES = (TRAINING, RANDOM, MATCH)
MATCH_FAILED = ("raises", Exception, '"Error running MCTS"')
ROOT_FAILED = {TRAINING: ("returns", 1), RANDOM: ("returns", 1), MATCH: MATCH_FAILED}
PLAYED = {TRAINING: ("returns", 0), RANDOM: ("returns", 0)}
CONFIG_FAILED = ("raises", RuntimeErr, "the configuration could not be read: ")


def cases():
    """(name, factory) for every way a call can go."""
    table = []

    def add(name, entries, make):
        for entry in entries:
            table.append((f"{entry}-{name}", entry, make))

    # Succeeding.
    add("plays", (TRAINING, RANDOM), lambda e: Case(e, PLAYED[e]))
    add(
        "plays-with-array-replies",
        (TRAINING,),
        lambda e: Case(e, PLAYED[e], reply=(numpy.zeros(25, numpy.float32), numpy.zeros(4))),
    )
    add("plays-by-keyword", (RANDOM,), lambda e: keyword_case(e))
    # Refused before any game work.
    add(
        "missing-argument",
        ENTRIES,
        lambda e: Case(
            e,
            ("raises", TypeError, f"{e}() missing 1 required positional argument: 'pipe'"),
            args=(1, None, None, None) + ((None,) if e == MATCH else ()),
        ),
    )
    add(
        "unexpected-keyword",
        ENTRIES,
        lambda e: Case(
            e,
            ("raises", TypeError, f"{e}() got an unexpected keyword argument 'seed'"),
            kwargs={"seed": 1},
        ),
    )
    add(
        "id-of-the-wrong-type",
        ENTRIES,
        lambda e: Case(e, ("raises", TypeError, "argument 'id': "), worker=float("1.5")),
    )
    add(
        "id-out-of-range",
        ENTRIES,
        lambda e: Case(
            e, ("raises", OverflowError, "signed integer is greater than maximum"), worker=2**31
        ),
    )
    add(
        "config-missing-field",
        ENTRIES,
        lambda e: Case(e, CONFIG_FAILED, config=make_config(sample_moves=MISSING)),
    )
    add(
        "config-field-of-the-wrong-type",
        ENTRIES,
        lambda e: Case(e, CONFIG_FAILED, config=make_config(c_init="1.25")),
    )
    add("config-property-interrupted", ENTRIES, lambda e: interrupted_config_case(e))
    # Failing in the game.
    add(
        "dim-out-of-range",
        (TRAINING, RANDOM),
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "dim must be between 5 and 32 (is 4)"),
            config=make_config(dim=Unsigned(4)),
        ),
    )
    add(
        "invalid-rep",
        ENTRIES,
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "Invalid representation type"),
            config=make_config(rep=Unsigned(3)),
        ),
    )
    add(
        "put-fails-at-the-root",
        ENTRIES,
        lambda e: Case(e, ROOT_FAILED[e], queue=Queue(1, NO_SERVER)),
    )
    add(
        "recv-fails-at-the-root",
        ENTRIES,
        lambda e: failing_pipe_case(e, 1, NO_SERVER, ROOT_FAILED[e]),
    )
    add(
        "recv-fails-at-a-leaf",
        (TRAINING,),
        lambda e: failing_pipe_case(
            e, 2, NO_SERVER, ("raises", RuntimeErr, "Error evaluating leaf node: ")
        ),
    )
    add("policy-is-a-str", ENTRIES, lambda e: Case(e, ROOT_FAILED[e], reply=("0" * 25, [0.0] * 4)))
    add(
        "policy-is-not-a-sequence",
        ENTRIES,
        lambda e: Case(e, ROOT_FAILED[e], reply=(int("1234567"), [0.0] * 4)),
    )
    add(
        "policy-element-not-a-number",
        ENTRIES,
        lambda e: Case(e, ROOT_FAILED[e], reply=([0.0] * 24 + [None], [0.0] * 4)),
    )
    add("reply-not-subscriptable", ENTRIES, lambda e: Case(e, ROOT_FAILED[e], reply=None))
    add(
        "policy-too-short",
        ENTRIES,
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "index out of bounds: the len is 3 but the index is "),
            reply=([0.0] * 3, [0.0] * 4),
        ),
    )
    add(
        "values-too-short",
        (TRAINING,),
        lambda e: Case(
            e,
            # The first leaf's player to move is 0 or, after a one-square piece, 1.
            (
                "raises",
                RuntimeErr,
                ("index out of bounds: the len is 0 ", "the network answered 0 "),
            ),
            reply=([0.0] * 25, []),
        ),
    )
    add(
        "all-priors-nan",
        (TRAINING,),
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "assertion failed: visit_dist.len() > 0"),
            reply=([math.nan] * 25, [0.0] * 4),
        ),
    )
    add(
        "all-priors-nan",
        (RANDOM, MATCH),
        lambda e: Case(e, ROOT_FAILED[e], reply=([math.nan] * side(e) ** 2, [0.0] * 4)),
    )
    add(
        "dirichlet-alpha-zero",
        (TRAINING,),
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "invalid dirichlet_alpha 0"),
            config=make_config(dirichlet_alpha=float("0.0")),
        ),
    )
    add(
        "c-base-zero",
        (TRAINING,),
        lambda e: Case(
            e,
            ("raises", RuntimeErr, "tree search cannot select a child: "),
            config=make_config(c_base=float("0.0")),
        ),
    )
    add(
        "result-put-fails",
        (TRAINING, RANDOM),
        lambda e: Case(e, ("is", QUEUE_FULL), results=Queue(1, QUEUE_FULL)),
    )
    add("result-queue-without-put", (TRAINING, RANDOM), lambda e: no_put_case(e))
    # Interrupted by a KeyboardInterrupt from a host call.
    add("put-interrupted", ENTRIES, lambda e: Case(e, ("is", INTERRUPT), queue=Queue(3, INTERRUPT)))
    add(
        "recv-interrupted", ENTRIES, lambda e: failing_pipe_case(e, 3, INTERRUPT, ("is", INTERRUPT))
    )
    add(
        "element-interrupted",
        ENTRIES,
        lambda e: Case(
            e,
            ("raises", KeyboardInterrupt, ""),
            reply=([0.0] * 10 + [Interrupting()], [0.0] * 4),
        ),
    )
    add(
        "result-put-interrupted",
        (TRAINING, RANDOM),
        lambda e: Case(e, ("is", INTERRUPT), results=Queue(1, INTERRUPT)),
    )
    return table


def side(entry):
    return 20 if entry == MATCH else 5


def keyword_case(entry):
    case = Case(entry, PLAYED[entry])
    names = ("id", "config", "result_queue", "inference_queue", "pipe")
    case.kwargs = dict(zip(names, case.vector(), strict=True))
    case.args = ()
    return case


def failing_pipe_case(entry, fail_at, error, expect):
    answer = reply(side(entry))
    return Case(entry, expect, reply=answer, pipe=Pipe(answer, fail_at, error))


def interrupted_config_case(entry):
    class Config:
        dim = Unsigned(5)
        rep = Unsigned(1)

        @property
        def sims_per_move(self):
            raise INTERRUPT

    return Case(entry, ("is", INTERRUPT), config=(Config(), [Config.dim, Config.rep]))


def no_put_case(entry):
    case = Case(entry, ("raises", AttributeError, "'Results' object has no attribute 'put'"))
    case.results = type("Results", (), {"count": 0, "error": None})()
    return case


class Sink:
    """Stands for sys.stdout and sys.stderr: keeps nothing of what is written."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


CASES = cases()


@pytest.mark.parametrize(("entry", "make"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_repeated_calls_leak_nothing(entry, make):
    case = make(entry)
    calls = CALLS // 4 if entry == MATCH else CALLS
    sink = Sink()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
        for _ in range(WARMUP):
            case.call()
        gc.collect()
        watched = case.watched()
        counts = [sys.getrefcount(o) for o in watched]
        objects = len(gc.get_objects())
        rss = resident_bytes()
        for _ in range(calls):
            case.call()
        gc.collect()
        grown = resident_bytes() - rss
        assert [sys.getrefcount(o) for o in watched] == counts
        assert len(gc.get_objects()) - objects <= OBJECTS_TOLERANCE
        assert grown <= RSS_TOLERANCE, f"resident memory grew by {grown} bytes over {calls} calls"
