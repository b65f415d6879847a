"""Fuzzed host objects: queues and pipes whose `put` and `recv` raise at the
n-th call (counted across several calls sharing them), return odd values,
are missing or not callable, take the wrong arguments, or run a whole nested
game before they answer. Each call must keep the protocol (one put, then one
recv, per evaluation; the result put last and at most once), end in the
documented outcome for what the host did, and hold on to nothing. Calls
from several threads interleave at the host calls that let others run."""

from __future__ import annotations

import contextlib
import gc
import io
import sys
import threading
import time
import types
import weakref

import korvex_self_play
from fuzz_profile import FUZZ_GAMES, Halt, RuntimeErr, make_config
from hypothesis import event, given
from hypothesis import strategies as st
from korvex import _engine

ERROR_MAKERS = {
    "ValueError": lambda: ValueError("host says no"),
    "OSError": lambda: OSError(32, "Broken pipe"),
    "EOFError": lambda: EOFError("pipe closed"),
    "RuntimeError": lambda: RuntimeError("server gone"),
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(1),
    "GeneratorExit": GeneratorExit,
    "Halt": lambda: Halt("halt"),
}
ERRORS = st.sampled_from(sorted(ERROR_MAKERS))
RETURNS = st.sampled_from(["None", "self", "big list", "tracked", "NotImplemented", "int"])

QUEUE_SPECS = st.one_of(
    st.tuples(st.just("ok"), RETURNS),
    st.tuples(st.just("ok"), RETURNS),
    st.tuples(st.just("raise at"), st.integers(1, 60), ERRORS),
    st.tuples(st.just("raise at"), st.integers(1, 3), ERRORS),
    st.sampled_from(
        [
            ("missing",),
            ("not callable",),
            ("no argument",),
            ("builtin",),
            ("None",),
            ("nested game",),
        ]
    ),
)
PIPE_SPECS = st.one_of(
    st.just(("ok",)),
    st.just(("ok",)),
    st.tuples(st.just("raise at"), st.integers(1, 60), ERRORS),
    st.tuples(st.just("raise at"), st.integers(1, 3), ERRORS),
    st.tuples(st.just("odd at"), st.integers(1, 40), st.sampled_from([None, "pv", 7, (), ([],)])),
    st.sampled_from([("missing",), ("not callable",), ("wants an argument",), ("nested game",)]),
)


class Tracked:
    """What a put returns: must be released once the module has dropped it."""


class Log:
    def __init__(self):
        self.calls = []  # the host calls made, by object name ("recv" for the pipe)
        self.returned = []  # weak references to what puts returned
        self.fired = None  # (where, error) of the failure a host call raised
        self.odd = False  # whether recv returned an unusable reply


def nested_game():
    """A whole match in a nested call of the module, from inside a host call."""
    host = types.SimpleNamespace(items=[])

    class Net:
        def put(self, request):
            self.last = request

        def recv(self):
            return ([0.0] * 25, [0.0] * 4)

    net = Net()
    config = make_config(sims_per_move=1, sample_moves=0)
    results = types.SimpleNamespace(put=host.items.append)
    assert korvex_self_play.play_training_game(9, config, results, net, net) == 0
    assert len(host.items) == 1


def make_queue(name, plan, log, errors):
    kind = plan[0]
    if kind == "None":
        return None
    if kind == "missing":
        return types.SimpleNamespace(name=name)
    if kind == "not callable":
        return types.SimpleNamespace(put=42)
    if kind == "builtin":
        sink = []
        return types.SimpleNamespace(put=sink.append, sink=sink)

    class Queue:
        count = 0

        def put(self, *args):
            if kind == "no argument":
                raise TypeError(f"{name}.put() takes 1 positional argument but 2 were given")
            Queue.count += 1
            log.calls.append(name)
            assert len(args) == 1
            if kind == "raise at" and Queue.count == plan[1]:
                error = errors[plan[2]]
                log.fired = (name, error)
                raise error
            if kind == "nested game":
                nested_game()
            returns = plan[1] if kind == "ok" else "None"
            value = {
                "None": None,
                "self": self,
                "big list": list(range(1000)),
                "tracked": Tracked(),
                "NotImplemented": NotImplemented,
                "int": 10**30,
            }[returns]
            if returns == "tracked":
                log.returned.append(weakref.ref(value))
            return value

    return Queue()


def make_pipe(plan, log, errors, dim):
    kind = plan[0]
    if kind == "missing":
        return types.SimpleNamespace()
    if kind == "not callable":
        return types.SimpleNamespace(recv="recv")

    reply = ([0.0] * (dim * dim), [0.0] * 4)

    class Pipe:
        count = 0

        def recv(self, *args):
            Pipe.count += 1
            log.calls.append("recv")
            if kind == "wants an argument" or args:
                raise TypeError("recv() missing 1 required positional argument: 'timeout'")
            if kind == "raise at" and Pipe.count == plan[1]:
                error = errors[plan[2]]
                log.fired = ("recv", error)
                raise error
            if kind == "odd at" and Pipe.count == plan[1]:
                log.odd = True
                return plan[2]
            if kind == "nested game":
                nested_game()
            return reply

    return Pipe()


def check_protocol(calls, entry):
    """One put and then one recv per evaluation; the result put last, once."""
    inference = {"model", "baseline", "inference"}
    if "result" in calls:
        assert calls.count("result") == 1 and calls[-1] == "result"
        calls = calls[:-1]
    expect_recv = False
    for i, call in enumerate(calls):
        if expect_recv:
            assert call == "recv", calls[max(0, i - 3) : i + 1]
            expect_recv = False
        else:
            assert call in inference, calls[max(0, i - 3) : i + 1]
            expect_recv = True
    if entry == "play_test_game":
        assert "result" not in calls and "inference" not in calls


def expected_failure(plan):
    """The exception type a host object fails every evaluation with, if any."""
    return {
        "missing": AttributeError,
        "not callable": TypeError,
        "no argument": TypeError,
        "wants an argument": TypeError,
        "None": AttributeError,
    }.get(plan[0])


def play(entry, sims, plans, log, errors):
    dim = 20 if entry == "play_test_game" else 5
    config = make_config(rep=2, sims_per_move=sims)
    results = make_queue("result", plans["result"], log, errors)
    pipe = make_pipe(plans["pipe"], log, errors, dim)
    if entry == "play_test_game":
        model = make_queue("model", plans["model"], log, errors)
        baseline = make_queue("baseline", plans["baseline"], log, errors)
        args = (4, config, results, model, baseline, pipe)
    else:
        queue = make_queue("inference", plans["inference"], log, errors)
        args = (4, config, results, queue, pipe)
    return getattr(korvex_self_play, entry), args


def outcome_of(function, args):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            result = function(*args)
        except BaseException as error:  # noqa: B036 - classified by the caller
            result = error
    return result, out.getvalue()


def classify(entry, sims, plans, calls, fired, odd, result, out):
    """Check the outcome of one call against what the host did in it; return
    the outcome's name."""
    if not any(plans[q][0] == "builtin" for q in ("inference", "model", "baseline")):
        check_protocol(calls, entry)
    if fired is not None and not isinstance(fired[1], Exception):
        assert result is fired[1]
        assert calls[-1] == fired[0]  # nothing after the interrupted host call
        return f"{type(result).__name__} propagated"
    if fired is not None and fired[0] == "result":
        assert result is fired[1]
        return "failing result put propagated"
    queues = ("model", "baseline") if entry == "play_test_game" else ("inference",)
    broken = [expected_failure(plans[q]) for q in queues] + [expected_failure(plans["pipe"])]
    failed = fired is not None or any(broken) or odd
    if failed:
        assert "result" not in calls
        if entry == "play_test_game":
            assert type(result) is Exception and result.args == ('"Error running MCTS"',)
            assert out.startswith('Error running MCTS: "Error evaluating root node: ')
            return "failed network move"
        if entry == "play_test_against_random":
            assert result == 1 and type(result) is int
            assert out.startswith('Error running MCTS: "Error evaluating root node: ')
            return "failed network move"
        if isinstance(result, RuntimeErr):
            assert sims > 0
            (message,) = result.args
            assert message.startswith("Error evaluating leaf node: ")
            return "failed leaf"
        assert result == 1 and type(result) is int and out == ""
        return "failed root"
    if entry != "play_test_game" and expected_failure(plans["result"]) is not None:
        assert type(result) is expected_failure(plans["result"])
        assert "result" not in calls
        return "unusable result queue"
    if entry == "play_test_game":
        assert type(result) is float and out.startswith("Finished Game\n")
        return "played"
    assert result == 0 and type(result) is int, result
    if plans["result"][0] != "builtin":
        assert calls[-1] == "result"
    return "played"


@st.composite
def scenarios(draw):
    entry = draw(
        st.sampled_from(["play_training_game", "play_test_against_random", "play_test_game"])
    )
    plans = {
        "result": draw(QUEUE_SPECS),
        "inference": draw(QUEUE_SPECS),
        "model": draw(QUEUE_SPECS),
        "baseline": draw(QUEUE_SPECS),
        "pipe": draw(PIPE_SPECS),
    }
    # Mostly sound objects but one, so that the game reaches the faulty one.
    sound = draw(st.sets(st.sampled_from(sorted(plans)), min_size=2, max_size=4))
    for name in sound:
        plans[name] = ("ok", "None") if name != "pipe" else ("ok",)
    return entry, plans, draw(st.integers(0, 2)), draw(st.integers(1, 3))


@FUZZ_GAMES
@given(scenario=scenarios())
def test_any_host(scenario):
    # Collections then look at this example's objects only, not at all that
    # the earlier examples left to Hypothesis: they stay fast in long runs.
    gc.freeze()
    try:
        check_host(scenario)
    finally:
        gc.unfreeze()


def check_host(scenario):
    entry, plans, sims, calls = scenario
    errors = {name: make() for name, make in ERROR_MAKERS.items()}
    log = Log()
    function, args = play(entry, sims, plans, log, errors)
    gc.collect()
    # The id (a small int) and None are shared with the rest of the process.
    passed = [a for a in args[1:] if a is not None]
    before = [sys.getrefcount(a) for a in passed]
    for _ in range(calls):
        start = len(log.calls)
        log.fired, log.odd = None, False
        for error in errors.values():
            error.__traceback__ = None
        result, out = outcome_of(function, args)
        name = classify(entry, sims, plans, log.calls[start:], log.fired, log.odd, result, out)
        event(f"host: {name}")
        del result
    for error in errors.values():
        error.__traceback__ = None
    gc.collect()
    # The module keeps no reference to what it was given or what puts returned.
    assert [sys.getrefcount(a) for a in passed] == before
    assert all(ref() is None for ref in log.returned)


def test_calls_from_threads_interleave_at_host_calls():
    """Host calls that let other threads run (a recv that waits releases the
    interpreter lock): games of several threads interleave there, each with
    its own game, tree and record."""
    records, failures = {}, []

    class Net:
        def put(self, request):
            self.request = request

        def recv(self):
            time.sleep(0)  # gives up the interpreter lock
            return ([0.0] * 25, [0.0] * 4)

    def worker(worker_id):
        net = Net()
        results = types.SimpleNamespace(
            put=lambda record: records.setdefault(worker_id, []).append(record)
        )
        for _ in range(5):
            try:
                status = korvex_self_play.play_training_game(
                    worker_id, make_config(sims_per_move=2), results, net, net
                )
                assert status == 0
            except BaseException as error:  # noqa: B036 - reported below
                failures.append(error)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for worker_id in range(4):
        assert len(records[worker_id]) == 5
        for got, (history, policies, _) in records[worker_id]:
            assert got == worker_id and len(history) == len(policies)
            assert _engine.replay(history, 5)[4]
