"""play_training_game end to end, with fake hosts that answer at once."""

import collections
import gc
import itertools
import math
import multiprocessing
import random
import signal
import tracemalloc
from types import SimpleNamespace

import fakes
import korvex_self_play as sp
import pytest
from fakes import Host, quick_config
from korvex import _engine
from record_checks import (
    check_fresh_roots,
    check_kept_off,
    check_record,
    check_sampled_then_greedy,
    mover_of,
)

RuntimeErr = sp.SelfPlayRuntimeError


def random_policy(host):
    return lambda request: [host.rng.gauss(0.0, 2.0) for _ in range(host.dim * host.dim)]


def play(config, host, result_queue=None, worker=3):
    result_queue = result_queue if result_queue is not None else fakes.RecordingQueue()
    status = sp.play_training_game(worker, config, result_queue, host, host)
    return status, result_queue


@pytest.mark.parametrize(
    ("dim", "sims", "net", "rep"),
    [
        (5, 1, "uniform", 1),
        (6, 4, "uniform", 2),
        (7, 8, "random", 1),
        (6, 3, "random", 2),
    ],
)
def test_whole_games_give_consistent_records(dim, sims, net, rep):
    for game in range(3):
        host = Host(dim, random_values=net == "random", seed=game, rep=rep)
        if net == "random":
            host.policy = random_policy(host)
        results = fakes.RecordingQueue(log=host.log, name="result")
        status, _ = play(quick_config(dim, sims, rep=rep), host, results, worker=11)
        assert type(status) is int and status == 0
        assert len(results.items) == 1
        # The record is the last host call; exchanges before it come in pairs.
        assert host.log[-1] == ("put", "result")
        assert host.log[:-1] == ["put", "recv"] * host.requests
        history, policies, _ = check_record(results.items[0], 11, dim, sims)
        # One exchange per expanded root or non-terminal leaf, never more.
        assert host.requests == host.recvs <= len(history) * (sims + 1)


def test_first_search_spreads_and_children_order_varies():
    dim = 7
    first_orders = set()
    first_moves = set()
    for game in range(12):
        host = Host(dim, seed=game)
        status, results = play(quick_config(dim, 24, sample_moves=0), host)
        assert status == 0
        _, policies, _ = results.items[0][1]
        first = policies[0]
        # Counting the root's own visits gives the first search an exploration term.
        assert sum(f > 0 for _, f in first) >= 3
        first_orders.add(tuple(t for t, _ in first))
        first_moves.add(results.items[0][1][0][0][1])
    # The children come in a shuffled order, so ties favour no tile.
    assert len(first_orders) > 6
    assert len(first_moves) > 1


def test_values_reach_the_players_they_belong_to():
    # Player 0 is led along the top row to tiles 0, 1, 2 and 3; every tile that
    # completes the piece then hands the turn on. The network, answering from
    # the mover's point of view, says that owning tile 4 is bad for player 0
    # and good for everybody else. Only values rotated from the mover's order
    # into absolute order, and credited to the player who chose the tile, keep
    # player 0 off tile 4.
    dim, gift = 7, 4

    def policy(request):
        _, planes = fakes.decode(request[1], 1)
        logits = [0.0] * (dim * dim)
        if not any(planes[1:4]) and len(planes[0]) < 4:
            logits = [-math.inf] * (dim * dim)
            logits[len(planes[0])] = 0.0
        return logits

    def values(request):
        _, planes = fakes.decode(request[1], 1)
        player_0 = (4 - mover_of(planes, dim)) % 4  # relative index of player 0
        bad = gift in planes[player_0]
        return [
            (-5.0 if bad else 5.0) if k == player_0 else (5.0 if bad else -5.0) for k in range(4)
        ]

    for game in range(3):
        host = Host(dim, policy=policy, seed=game)
        host.values = values
        status, results = play(quick_config(dim, 40, sample_moves=0), host)
        assert status == 0
        history, policies, _ = results.items[0][1]
        check_kept_off(gift, history, policies)


@pytest.mark.parametrize("sample_moves", [0, 1, 6])
def test_sampled_then_greedy(sample_moves):
    dim = 6
    non_greedy_sampled = 0
    for game in range(6):
        host = Host(dim, random_values=True, seed=100 + game)
        host.policy = random_policy(host)
        status, results = play(quick_config(dim, 6, sample_moves=sample_moves), host)
        assert status == 0
        history, policies, _ = results.items[0][1]
        non_greedy_sampled += check_sampled_then_greedy(sample_moves, history, policies)
    if sample_moves > 1:
        assert non_greedy_sampled > 0


@pytest.mark.parametrize("sample_moves", [0, 5])
def test_no_simulations(sample_moves):
    dim = 6
    host = Host(dim)
    status, results = play(quick_config(dim, 0, sample_moves=sample_moves), host)
    assert status == 0
    history, policies, _ = check_record(results.items[0], 3, dim, 0)
    check_fresh_roots(history, policies)
    assert host.requests == len(history)  # one exchange per move


def test_one_child_roots_draw_no_noise():
    # Only the lowest legal tile gets a finite logit: every root has one child,
    # so dirichlet_alpha 0 is never used.
    dim = 6

    def lowest_legal_only(request):
        logits = [-math.inf] * (dim * dim)
        _, planes = fakes.decode(request[1], 1)
        logits[min(planes[4])] = 0.0
        return logits

    host = Host(dim, policy=lowest_legal_only)
    status, results = play(quick_config(dim, 3, dirichlet_alpha=0.0), host)
    assert status == 0
    history, policies, _ = results.items[0][1]
    assert all(policy == [(tile, 1.0)] for policy, (_, tile) in zip(policies, history, strict=True))
    assert _engine.replay(history, dim)[4]


@pytest.mark.parametrize(
    ("alpha", "text"),
    [(0.0, "0"), (-0.5, "-0.5"), (math.nan, "nan"), (1e39, "inf")],
)
def test_invalid_dirichlet_alpha_fails_at_the_first_root(alpha, text):
    host = Host(6)
    results = fakes.RecordingQueue()
    with pytest.raises(RuntimeErr) as caught:
        play(quick_config(6, 4, dirichlet_alpha=alpha), host, results)
    assert caught.value.args == (
        f"invalid dirichlet_alpha {text}: the root noise needs a finite concentration above 0",
    )
    assert host.requests == 1
    assert results.items == []


@pytest.mark.parametrize(
    ("overrides", "policy", "message"),
    [
        # ln((0 + 0 + 1) / 0) * sqrt(0) is NaN for the fresh root.
        (
            dict(c_base=0.0),
            None,
            "tree search cannot select a child: the exploration factor sqrt(N) * "
            "(ln((c_base + N + 1) / c_base) + c_init) is NaN for c_base 0, c_init 1.25 and N 0",
        ),
        # NaN noise weight: every root prior, hence every score, is NaN.
        (
            dict(exploration_fraction=math.nan),
            None,
            "tree search cannot select a child: the selection score of every one of the 15 "
            "children is NaN (NaN priors or values)",
        ),
        # NaN logits give no child: the root has nothing to report.
        (dict(), lambda request: [math.nan] * 36, "assertion failed: visit_dist.len() > 0"),
    ],
)
def test_degenerate_searches_fail_the_call(overrides, policy, message):
    host = Host(6, policy=policy)
    results = fakes.RecordingQueue()
    with pytest.raises(RuntimeErr) as caught:
        play(quick_config(6, 4, **overrides), host, results)
    assert caught.value.args == (message,)
    assert results.items == []


def test_recv_failing_at_a_root_abandons_the_game(capsys):
    # The first position, and the fresh root of a later move (sims 0 keeps
    # every root unexpanded).
    for sims, fail_at in [(4, 1), (0, 3)]:
        host = Host(6, fail_at_recv=(fail_at, ConnectionError("pipe closed")))
        status, results = play(quick_config(6, sims), host)
        assert type(status) is int and status == 1
        assert results.items == []
        assert host.recvs == fail_at
        assert capsys.readouterr() == ("", "")  # abandoned without a word


def test_recv_failing_at_a_leaf_fails_the_call():
    host = Host(6, fail_at_recv=(3, ConnectionError("pipe closed")))
    results = fakes.RecordingQueue()
    with pytest.raises(RuntimeErr) as caught:
        play(quick_config(6, 4), host, results)
    (message,) = caught.value.args
    assert message.startswith("Error evaluating leaf node: Traceback (most recent call last):")
    assert message.endswith("\nConnectionError: pipe closed")
    assert results.items == []


@pytest.mark.parametrize(
    ("bad", "shown"), [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]
)
def test_non_finite_values_are_a_failed_evaluation(bad, shown, capsys):
    text = "the network answered a value logit that is not finite: logit 2 of 4 is " + shown
    # At the root of the first search the game is abandoned.
    host = Host(6)
    host.values = lambda request: [0.0, 0.0, bad, 0.0]
    status, results = play(quick_config(6, 4), host)
    assert type(status) is int and status == 1
    assert results.items == [] and host.recvs == 1
    assert capsys.readouterr() == ("", "")
    # At a leaf the call fails: its value would have entered every value_sum
    # on the path and frozen the search below it.
    host = Host(6)
    host.values = lambda request: [0.0, 0.0, bad, 0.0] if host.recvs == 3 else [0.0] * 4
    results = fakes.RecordingQueue()
    with pytest.raises(RuntimeErr) as caught:
        play(quick_config(6, 4), host, results)
    assert caught.value.args == ("Error evaluating leaf node: " + text,)
    assert results.items == [] and host.recvs == 3
    capsys.readouterr()


@pytest.mark.parametrize("fail_at", [1, 3])
def test_non_exception_from_recv_propagates_unchanged(fail_at):
    interrupt = KeyboardInterrupt("stop")
    host = Host(6, fail_at_recv=(fail_at, interrupt))
    results = fakes.RecordingQueue()
    with pytest.raises(KeyboardInterrupt) as caught:
        play(quick_config(6, 4), host, results)
    assert caught.value is interrupt
    assert results.items == []


@pytest.mark.parametrize("failure", [ValueError("queue full"), SystemExit(3)])
def test_failing_put_propagates_after_the_record_was_offered(failure):
    results = fakes.RecordingQueue(fail=failure)
    with pytest.raises(type(failure)) as caught:
        play(quick_config(6, 2), Host(6), results)
    assert caught.value is failure
    assert len(results.items) == 1
    check_record(results.items[0], 3, 6, 2)


def instant_host(dim, replies=16, seed=5):
    """Host objects whose methods are all native: no Python code runs during a game."""
    rng = random.Random(seed)
    ready = [
        ([rng.gauss(0.0, 1.0) for _ in range(dim * dim)], [rng.gauss(0.0, 1.0) for _ in range(4)])
        for _ in range(replies)
    ]
    inference_queue = SimpleNamespace(put=collections.deque(maxlen=0).append)
    pipe = SimpleNamespace(recv=itertools.cycle(ready).__next__)
    return inference_queue, pipe


def test_forked_children_play_games_of_their_own():
    # A host that plays once and then forks its workers: every child starts
    # with a copy of the parent's generator and must not replay its draws.
    # The network is deterministic, so the games differ only by the draws.
    config = quick_config(6, 4)

    def history():
        status, results = play(config, Host(6))
        assert status == 0
        return results.items[0][1][0]

    history()
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(3) as pool:
        children = pool.starmap(play_and_report, [(config,)] * 3)
    games = {tuple(map(tuple, game)) for game in children + [history()]}
    assert len(games) == 4


def play_and_report(config):
    status, results = play(config, Host(config.dim))
    assert status == 0
    return results.items[0][1][0]


def test_pending_signal_stops_the_game():
    class Stop(BaseException):
        pass

    def handler(signum, frame):
        raise Stop()

    inference_queue, pipe = instant_host(20)
    records = []
    results = SimpleNamespace(put=records.append)
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(Stop):
            # Far longer than the timer: only the native loop's checks can stop it.
            sp.play_training_game(0, quick_config(20, 400), results, inference_queue, pipe)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Stopped inside the game, not after it.
    assert records == []


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


def test_memory_stays_flat_over_many_games():
    dim = 7
    inference_queue, pipe = instant_host(dim)
    results = SimpleNamespace(put=collections.deque(maxlen=0).append)
    config = quick_config(dim, 16)

    def games(n):
        for _ in range(n):
            assert sp.play_training_game(1, config, results, inference_queue, pipe) == 0
        gc.collect()

    games(5)
    tracemalloc.start()
    try:
        rss_before = resident_bytes()
        python_before = tracemalloc.get_traced_memory()[0]
        games(60)
        python_growth = tracemalloc.get_traced_memory()[0] - python_before
        rss_growth = resident_bytes() - rss_before
    finally:
        tracemalloc.stop()
    # A leaked record or request per game would be tens of KiB each.
    assert python_growth < 64 * 1024
    assert rss_growth < 2 * 1024 * 1024
