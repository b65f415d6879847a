"""Whole evaluation matches against fake hosts, their output, their failures, and leaks."""

import collections
import contextlib
import ctypes
import functools
import gc
import io
import itertools
import operator
import signal
import sys
import types

import korvex_self_play
import numpy
import pytest
from fakes import FakeNetwork, RecordingQueue, Replay, ScriptedPipe, decode, make_config

RuntimeError_ = korvex_self_play.SelfPlayRuntimeError
SHARES = {1.0, 0.5, float(numpy.float32(1) / numpy.float32(3)), 0.25, 0.0}


def counts(planes):
    return [len(p) for p in planes[:4]]


@pytest.mark.parametrize(("dim", "rep", "seed"), [(5, 1, 0), (9, 2, 1), (20, 1, 2), (20, 2, 3)])
def test_match_against_random_players(dim, rep, seed, capsys):
    network = FakeNetwork(rep=rep, seed=seed)
    queue = network.queue("inference")
    results = RecordingQueue()
    status = korvex_self_play.play_test_against_random(
        -3, make_config(dim=dim, rep=rep), results, queue, network
    )
    assert type(status) is int and status == 0
    assert capsys.readouterr() == ("", "")
    assert network.log == [("put", "inference"), ("recv", None)] * len(network.requests)

    previous = None
    for (name, request), favourite in zip(network.requests, network.favourites, strict=True):
        assert name == "inference"
        assert type(request) is tuple and len(request) == 2 and request[0] == -3
        side, planes = decode(request[1], rep)
        assert side == dim
        Replay().check_position(planes)
        assert favourite in planes[4]
        if previous is not None:
            # Seat 0 always sees itself in plane 0; stones never leave the board.
            before, chosen = previous
            assert planes[0] == before[0] | {chosen}
            assert all(planes[k] >= before[k] for k in range(1, 4))
        previous = planes, favourite

    [(worker, payoff)] = results.items
    assert worker == -3 and type(payoff) is float and payoff in SHARES
    # Seat 0's final squares are known; the others have at least what was seen.
    final_seat0 = len(previous[0][0]) + 1
    if final_seat0 < max(counts(previous[0])[1:]):
        assert payoff == 0.0


@pytest.mark.parametrize(("rep", "seed"), [(1, 0), (2, 1), (1, 2)])
def test_match_between_two_networks(rep, seed, capsys):
    network = FakeNetwork(rep=rep, seed=seed)
    model, baseline = network.queue("model"), network.queue("baseline")
    results = RecordingQueue()
    # dim says 10; the match plays on 20 whatever it says.
    payoff = korvex_self_play.play_test_game(
        5, make_config(dim=10, rep=rep), results, model, baseline, network
    )
    assert type(payoff) is float
    assert results.items == []

    replay = Replay()
    seats = []
    for (name, (worker, state)), favourite in zip(
        network.requests, network.favourites, strict=True
    ):
        assert worker == 5
        side, planes = decode(state, rep)
        assert side == 20
        replay.check_position(planes)
        seat = replay.seat_to_move(planes)
        assert name == ("model" if seat == 0 else "baseline")
        assert favourite in planes[4]
        replay.owner[favourite] = seat
        seats.append(seat)
    assert set(seats) == {0, 1, 2, 3}
    # Pieces are laid square by square: later squares of a piece go to the same queue.
    assert any(a == b != 0 for a, b in itertools.pairwise(seats))

    assert capsys.readouterr() == ("Finished Game\n" + replay.board_text(20), "")
    expected = replay.payoff()
    if expected is not None:
        assert payoff == expected[0]


def test_payoff_is_a_float_whoever_wins(capsys):
    seen = set()
    for seed in range(40):
        network = FakeNetwork(seed=seed)
        payoff = korvex_self_play.play_test_game(
            0, make_config(), None, network.queue(), network.queue(), network
        )
        assert type(payoff) is float
        seen.add(payoff > 0)
        if seen == {True, False}:
            break
    assert seen == {True, False}
    capsys.readouterr()


def test_output_follows_sys_stdout(capsys, monkeypatch):
    network = FakeNetwork()
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        korvex_self_play.play_test_game(
            0, make_config(), None, network.queue(), network.queue(), network
        )
    assert buffer.getvalue().startswith("Finished Game\n")
    # Written whole (400 symbols of 3 or 4 bytes), not cut at 1000 bytes.
    assert buffer.getvalue().count("\n") == 22 and len(buffer.getvalue().encode()) > 1200
    with contextlib.redirect_stdout(io.StringIO()) as failed:
        status = korvex_self_play.play_test_against_random(
            0, make_config(), RecordingQueue(), RecordingQueue(), ScriptedPipe(ValueError("x"))
        )
    assert status == 1 and failed.getvalue().startswith("Error running MCTS: ")
    assert capsys.readouterr() == ("", "")

    monkeypatch.setattr(sys, "stdout", None)
    network = FakeNetwork()
    assert (
        type(
            korvex_self_play.play_test_game(
                0, make_config(), None, network.queue(), network.queue(), network
            )
        )
        is float
    )


def test_failing_stdout_propagates(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

    monkeypatch.setattr(sys, "stdout", Broken())
    network = FakeNetwork()
    with pytest.raises(OSError, match="^disk full$"):
        korvex_self_play.play_test_game(
            0, make_config(), None, network.queue(), network.queue(), network
        )


@pytest.mark.parametrize(
    "error", [ValueError("result store is full"), KeyboardInterrupt()], ids=repr
)
def test_failing_result_put_propagates(error, capsys):
    network = FakeNetwork()
    results = RecordingQueue(fail=error)
    with pytest.raises(BaseException) as caught:
        korvex_self_play.play_test_against_random(
            2, make_config(), results, network.queue(), network
        )
    assert caught.value is error
    [(worker, payoff)] = results.items  # the result was offered once
    assert worker == 2 and payoff in SHARES
    assert capsys.readouterr() == ("", "")


def test_interrupt_in_the_middle_of_a_match(capsys):
    network = FakeNetwork()
    interrupt = KeyboardInterrupt()
    pipe = ScriptedPipe(*[network.recv for _ in range(30)] + [interrupt])
    model = network.queue("model")
    with pytest.raises(KeyboardInterrupt) as caught:
        korvex_self_play.play_test_game(0, make_config(), None, model, network.queue("b"), pipe)
    assert caught.value is interrupt
    assert len(network.requests) == 31
    assert capsys.readouterr() == ("", "")


def instant_host(dim=20):
    """Host objects made of C callables only: no Python code runs during a match,
    so nothing but the module's own signal checks can stop it."""
    requests = collections.deque(maxlen=1)
    reply = ([0.0] * (dim * dim), [0.0] * 4)
    queue = types.SimpleNamespace(put=requests.append)
    pipe = types.SimpleNamespace(recv=itertools.repeat(reply).__next__)
    return queue, pipe, requests


class Stop(BaseException):
    pass


@pytest.fixture
def stop_on_sigusr1():
    def handler(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGUSR1, handler)
    yield functools.partial(ctypes.pythonapi.PyErr_SetInterruptEx, signal.SIGUSR1)
    signal.signal(signal.SIGUSR1, previous)


@pytest.mark.parametrize("match", ["against_random", "between_networks"])
def test_pending_signal_stops_a_match_without_host_code(match, stop_on_sigusr1):
    queue, pipe, requests = instant_host()
    results = []
    rq = types.SimpleNamespace(put=results.append)
    if match == "against_random":
        play = functools.partial(
            korvex_self_play.play_test_against_random, 0, make_config(dim=20), rq, queue, pipe
        )
    else:
        play = functools.partial(
            korvex_self_play.play_test_game, 0, make_config(), rq, queue, queue, pipe
        )
    # The signal is marked pending from C and the match starts at once, with no
    # bytecode in between that would run the handler first.
    with pytest.raises(Stop):
        list(map(operator.call, [stop_on_sigusr1, play]))
    assert len(requests) == 0 and results == []


def run_quietly(call):
    try:
        call()
    except BaseException:  # noqa: B036 - every kind of failure is exercised
        pass


def test_reference_counts_stay_flat(capsys):
    network = FakeNetwork()
    config = make_config()
    bad_config = make_config(rep=3)
    queue = network.queue()
    results = RecordingQueue()
    failing_results = RecordingQueue(fail=ValueError("full"))
    interrupting = ScriptedPipe(KeyboardInterrupt(), repeat_last=True)
    failing = ScriptedPipe(ValueError("down"), repeat_last=True)
    nan_pipe = ScriptedPipe(([float("nan")] * 400, [0.0] * 4), repeat_last=True)
    objects = [
        network,
        config,
        bad_config,
        queue,
        results,
        failing_results,
        interrupting,
        failing,
        nan_pipe,
    ]
    ksp = korvex_self_play

    calls = [
        lambda: ksp.play_test_against_random(1, config, results, queue, network),
        lambda: ksp.play_test_against_random(1, config, failing_results, queue, network),
        lambda: ksp.play_test_against_random(1, config, results, queue, failing),
        lambda: ksp.play_test_against_random(1, config, results, queue, interrupting),
        lambda: ksp.play_test_against_random(1, config, results, queue, nan_pipe),
        lambda: ksp.play_test_against_random(1, bad_config, results, queue, network),
        lambda: ksp.play_test_against_random(1.5, config, results, queue, network),
        lambda: ksp.play_test_against_random(1, vars(config), results, queue, network),
        lambda: ksp.play_test_against_random(1, config, results, queue),
        lambda: ksp.play_test_game(1, config, results, queue, queue, failing),
        lambda: ksp.play_test_game(1, config, results, queue, queue, interrupting),
        lambda: ksp.play_test_game(1, config, results, queue, queue, nan_pipe),
    ]
    for call in calls:
        run_quietly(call)
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(20):
        for call in calls:
            run_quietly(call)
    queue.items.clear()
    results.items.clear()
    failing_results.items.clear()
    network.requests.clear()
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before
    capsys.readouterr()


def test_requests_and_results_are_owned_by_their_receivers(capsys):
    """What the module puts is referenced by the receiver only: its counts match
    those of the same structure built in Python and held the same way."""
    results = RecordingQueue()
    network = FakeNetwork()
    korvex_self_play.play_test_against_random(1, make_config(), results, network.queue(), network)
    queue = RecordingQueue()
    korvex_self_play.play_test_against_random(
        1, make_config(), RecordingQueue(), queue, ScriptedPipe(ValueError("x"))
    )
    capsys.readouterr()

    control_results = [(1, float(sum(range(3))))]
    control_requests = [
        (1, [[[bool(r & k) for k in range(5)] for r in range(5)] for _ in range(5)])
    ]
    for held, control in ((results.items, control_results), (queue.items, control_requests)):
        (item,) = held
        (twin,) = control
        assert sys.getrefcount(item) == sys.getrefcount(twin)
        assert sys.getrefcount(item[1]) == sys.getrefcount(twin[1])
    state, twin_state = queue.items[0][1], control_requests[0][1]
    for plane, twin_plane in zip(state, twin_state, strict=True):
        assert sys.getrefcount(plane) == sys.getrefcount(twin_plane)
        for row, twin_row in zip(plane, twin_plane, strict=True):
            assert sys.getrefcount(row) == sys.getrefcount(twin_row)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.slow
def test_memory_stays_flat(capsys):
    queue, pipe, _ = instant_host()
    results = types.SimpleNamespace(put=collections.deque(maxlen=1).append)
    config = make_config(dim=20)
    failing = ScriptedPipe(ValueError("down"), repeat_last=True)

    def games(n):
        for _ in range(n):
            korvex_self_play.play_test_against_random(1, config, results, queue, pipe)
            korvex_self_play.play_test_game(1, config, results, queue, queue, pipe)
            korvex_self_play.play_test_against_random(1, config, results, queue, failing)
            run_quietly(
                lambda: korvex_self_play.play_test_against_random(
                    1, make_config(rep=9), results, queue, pipe
                )
            )

    games(20)
    gc.collect()
    start = resident_bytes()
    games(150)
    gc.collect()
    assert resident_bytes() - start < 4 * 2**20
    capsys.readouterr()
