"""korvex.selfplay.batched.driver: many training games in one run, the network answering batches."""

import ctypes
import math
import os
import statistics
import struct
from types import SimpleNamespace

import fakes
import korvex_self_play as sp
import numpy as np
import pytest
from batched_fakes import hash_net, planes_of, play, zero_net
from fakes import Host, quick_config
from korvex.selfplay.batched import driver as batched
from record_checks import (
    check_fresh_roots,
    check_kept_off,
    check_record,
    check_sampled_then_greedy,
    mover_of,
)


def no_terminal_leaf(planes):
    assert planes[4], "a finished position is scored without the network"


@pytest.mark.parametrize(
    ("dim", "sims", "net", "rep", "threads", "cache"),
    [
        (5, 1, zero_net, 1, 1, 0),
        (6, 4, zero_net, 2, 2, 0),
        (7, 8, hash_net, 1, 3, 1000),
        (6, 3, hash_net, 2, 1, 50),
    ],
)
def test_whole_games_give_consistent_records(dim, sims, net, rep, threads, cache):
    config = quick_config(dim, sims, rep=rep)
    run = batched.SelfPlay(config, games=[11, 4, 7], threads=threads, cache=cache)
    records = play(run, net, dim, rep, every_row=no_terminal_leaf)
    assert [record[0] for record in records] == [4, 7, 11]
    moves = 0
    for record in records:
        history, _, _ = check_record(record, record[0], dim, sims)
        moves += len(history)
    stats = run.stats()
    assert stats["moves"] == moves and stats["games_finished"] == 3 and stats["running"] == 0
    assert stats["network_rows"] + stats["cache_hits"] == stats["leaves"]
    assert stats["network_rows"] <= moves * (sims + 1)
    assert stats["simulations"] == moves * sims
    assert run.records() == [] and run.done()


def test_first_search_spreads_and_children_order_varies():
    dim = 7
    run = batched.SelfPlay(quick_config(dim, 24, sample_moves=0), games=12, threads=2)
    records = play(run, zero_net, dim)
    first_orders = {tuple(t for t, _ in record[1][1][0]) for record in records}
    first_moves = {record[1][0][0][1] for record in records}
    for record in records:
        assert sum(f > 0 for _, f in record[1][1][0]) >= 3
    assert len(first_orders) > 6
    assert len(first_moves) > 1


def test_values_reach_the_players_they_belong_to():
    # As for the single-game driver: player 0 is led along the top row, and
    # the network, answering in the mover's order, says owning tile 4 is bad
    # for player 0 and good for the others.
    dim, gift = 7, 4

    def net(positions, dim):
        policy = np.zeros((positions.shape[0], dim * dim), np.float32)
        values = np.empty((positions.shape[0], 4), np.float32)
        for row, position in enumerate(positions):
            planes = planes_of(position, 1)
            if not any(planes[1:4]) and len(planes[0]) < 4:
                policy[row] = -1e30
                policy[row, len(planes[0])] = 0.0
            player_0 = (4 - mover_of(planes, dim)) % 4
            bad = gift in planes[player_0]
            values[row] = [
                (-5.0 if bad else 5.0) if k == player_0 else (5.0 if bad else -5.0)
                for k in range(4)
            ]
        return policy, values

    run = batched.SelfPlay(quick_config(dim, 40, sample_moves=0), games=3, threads=2)
    for _, (history, policies, _) in play(run, net, dim):
        check_kept_off(gift, history, policies)


@pytest.mark.parametrize("sample_moves", [0, 1, 6])
def test_sampled_then_greedy(sample_moves):
    dim = 6
    run = batched.SelfPlay(quick_config(dim, 6, sample_moves=sample_moves), games=6, threads=2)
    non_greedy_sampled = 0
    for _, (history, policies, _) in play(run, hash_net, dim):
        non_greedy_sampled += check_sampled_then_greedy(sample_moves, history, policies)
    if sample_moves > 1:
        assert non_greedy_sampled > 0


def test_no_simulations():
    dim = 6
    run = batched.SelfPlay(quick_config(dim, 0, sample_moves=5), games=2)
    for record in play(run, zero_net, dim):
        history, policies, _ = check_record(record, record[0], dim, 0)
        check_fresh_roots(history, policies)
    assert run.stats()["network_rows"] == run.stats()["moves"]


def summary(records):
    """Per game: its length and how many tiles the first search visited."""
    lengths = [len(history) for _, (history, _, _) in records]
    spreads = [sum(f > 0 for _, f in policies[0]) for _, (_, policies, _) in records]
    return lengths, spreads


@pytest.mark.slow
def test_same_statistics_as_the_single_game_driver():
    dim, games = 6, 40
    config = quick_config(dim, 12, sample_moves=4)
    run = batched.SelfPlay(config, games=games, threads=2)
    ours = summary(play(run, hash_net, dim))

    host = Host(dim)
    host.policy = lambda request: hash_net(fakes_position(request, dim), dim)[0][0].tolist()
    host.values = lambda request: hash_net(fakes_position(request, dim), dim)[1][0].tolist()
    theirs = []
    for _ in range(games):
        results = fakes.RecordingQueue()
        assert sp.play_training_game(0, config, results, host, host) == 0
        theirs.append(results.items[0])
    theirs = summary(theirs)
    for mine, reference in zip(ours, theirs, strict=True):
        spread = statistics.pstdev(mine + reference) or 1.0
        error = 4 * spread * math.sqrt(2 / games)
        assert abs(statistics.fmean(mine) - statistics.fmean(reference)) <= error


def fakes_position(request, dim):
    """A request of the single-game driver as one row of the batched positions."""
    _, planes = fakes.decode(request[1], 1)
    position = np.zeros((1, 5, dim, dim), np.uint8)
    for c, tiles in enumerate(planes):
        for tile in tiles:
            position[0, c, tile // dim, tile % dim] = 1
    return position


def test_a_seed_makes_the_records_independent_of_threads_batches_and_cache():
    dim = 6
    config = quick_config(dim, 10)

    def records(seed, threads, cache, ids=(0, 1, 2, 3)):
        run = batched.SelfPlay(config, games=ids, threads=threads, cache=cache, seed=seed)
        return play(run, hash_net, dim)

    reference = records(7, 1, 0)
    assert records(7, 3, 0) == reference
    assert records(7, 2, 5000) == reference
    assert records(7, 1, 3) == reference  # a tiny cache, always dropping entries
    # A game depends on its id, not on the games next to it.
    assert records(7, 2, 0, ids=(2, 9)) == [reference[2], records(7, 1, 0, ids=(9,))[0]]
    assert records(8, 1, 0) != reference
    assert records(None, 2, 0) != records(None, 2, 0)


def test_cache_answers_repeated_positions():
    dim = 7
    config = quick_config(dim, 40)
    seen = {}

    def counting_net(positions, dim):
        for position in positions:
            key = position.tobytes()
            seen[key] = seen.get(key, 0) + 1
        return hash_net(positions, dim)

    run = batched.SelfPlay(config, games=2, cache=100_000, seed=3)
    cached = play(run, counting_net, dim)
    stats = run.stats()
    assert stats["cache_hits"] > 0
    assert stats["cache_hits"] + stats["cache_misses"] == stats["leaves"]
    assert stats["network_rows"] == sum(seen.values())
    assert 0 < stats["cache_entries"] <= stats["cache_capacity"] == 100_000
    # Positions reach the network again only when both games asked in one round.
    assert sum(seen.values()) - len(seen) <= stats["rounds"]
    uncached = play(batched.SelfPlay(config, games=2, seed=3), hash_net, dim)
    assert cached == uncached


DIM = 5
GOOD_POLICY = np.zeros((2, DIM * DIM), np.float32)
GOOD_VALUES = np.zeros((2, 4), np.float32)


def with_value(array, row, column, value):
    array = array.copy()
    array[row, column] = value
    return array


@pytest.mark.parametrize(
    ("policy", "values", "error", "message"),
    [
        (
            GOOD_POLICY.astype(np.float64),
            GOOD_VALUES,
            TypeError,
            "policy_logits must hold float32 values, got format 'd'",
        ),
        (
            GOOD_POLICY,
            GOOD_VALUES.tolist(),
            TypeError,
            "value_logits must be a float32 array, got list",
        ),
        (
            GOOD_POLICY[:1],
            GOOD_VALUES,
            ValueError,
            "policy_logits must have shape (2, 25), got (1, 25)",
        ),
        (
            GOOD_POLICY,
            GOOD_VALUES.reshape(8),
            ValueError,
            "value_logits must have shape (2, 4), got (8,)",
        ),
        (
            np.zeros((2, 50), np.float32)[:, ::2],
            GOOD_VALUES,
            ValueError,
            "policy_logits must be C-contiguous",
        ),
        (
            with_value(GOOD_POLICY, 1, 3, np.nan),
            GOOD_VALUES,
            ValueError,
            "policy_logits row 1 holds NaN at column 3: every logit must be finite",
        ),
        (
            GOOD_POLICY,
            with_value(GOOD_VALUES, 0, 2, np.inf),
            ValueError,
            "value_logits row 0 holds an infinity at column 2: every logit must be finite",
        ),
    ],
)
def test_bad_answers_are_refused_and_change_nothing(policy, values, error, message):
    config = quick_config(DIM, 3)
    run = batched.SelfPlay(config, games=2, seed=11)
    assert run.positions().shape == (2, 5, DIM, DIM)
    with pytest.raises(error) as caught:
        run.answer(policy, values)
    assert str(caught.value) == message
    run.answer(GOOD_POLICY, GOOD_VALUES)
    undisturbed = batched.SelfPlay(config, games=2, seed=11)
    assert play(run, zero_net, DIM) == play(undisturbed, zero_net, DIM)


def test_answer_needs_the_positions_before_it():
    run = batched.SelfPlay(quick_config(DIM, 3), games=2)
    message = "answer() without positions(): each answer() answers the positions() before it"
    with pytest.raises(RuntimeError, match=r"^answer\(\) without positions\(\)") as caught:
        run.answer(GOOD_POLICY, GOOD_VALUES)
    assert str(caught.value) == message
    run.positions()
    run.answer(GOOD_POLICY, GOOD_VALUES)
    with pytest.raises(RuntimeError) as caught:
        run.answer(GOOD_POLICY, GOOD_VALUES)
    assert str(caught.value) == message
    assert run.positions().shape[0] == 2


def test_positions_are_a_view_that_stays_whole():
    dim = 6
    run = batched.SelfPlay(quick_config(dim, 2, rep=2), games=3, seed=1)
    first = run.positions()
    assert first.shape == (3, dim, dim, 5) and first.flags.c_contiguous
    assert np.shares_memory(first, run.positions())  # the same batch, no copy
    kept = first.copy()
    run.answer(*zero_net(first, dim))
    second = run.positions()
    assert not np.shares_memory(first, second)
    assert np.array_equal(first, kept)  # a batch still held is never written again
    play(run, zero_net, dim, rep=2)
    assert run.positions().shape == (0, dim, dim, 5)


def test_finished_games_make_room_for_new_ones():
    dim = 5
    run = batched.SelfPlay(quick_config(dim, 2), games=[0, 1], seed=4)
    next_id, collected = 2, []
    while not run.done():
        positions = run.positions()
        assert positions.shape[0] <= 3
        if next_id == 2:
            run.start([next_id])  # while a batch is out: joins after its answer
            next_id += 1
        run.answer(*zero_net(positions, dim))
        done = run.finished()
        collected += done
        if next_id < 8:
            run.start(range(next_id, next_id + len(done)))
            next_id += len(done)
    assert sorted(record[0] for record in collected) == list(range(next_id))
    assert run.finished() == [] and run.records() == []
    with pytest.raises(ValueError) as caught:
        run.start([5, 9])
    assert str(caught.value) == "game id 5 was started already"
    assert run.stats()["games_started"] == next_id


@pytest.mark.parametrize(
    ("overrides", "kwargs", "error", "message"),
    [
        (dict(dim=4), {}, ValueError, "dim must be from 5 to 32, got 4"),
        (dict(rep=0), {}, ValueError, "rep must be 1 or 2, got 0"),
        (dict(dim=-1), {}, ValueError, "dim must be from 0 to 4294967295"),
        (dict(c_base=0.0), {}, ValueError, "c_base must be a finite number above 0, got 0"),
        (
            dict(dirichlet_alpha=1e39),
            {},
            ValueError,
            "dirichlet_alpha must be finite and fit a 32-bit float",
        ),
        (
            dict(exploration_fraction=math.nan),
            {},
            ValueError,
            "exploration_fraction must be from 0 to 1, got nan",
        ),
        ({}, dict(threads=0), ValueError, "threads must be an int from 1 to 256"),
        ({}, dict(cache=-1), ValueError, "cache must be an int from 0 to 4294967296"),
        ({}, dict(seed=-1), ValueError, "seed must be from 0 to 2**64 - 1"),
        ({}, dict(seed=1.5), TypeError, "seed must be None or an int"),
        ({}, dict(games=[1, 2, 1]), ValueError, "game id 1 was started already"),
        ({}, dict(games=[1, "2"]), TypeError, "game ids must be ints, got str"),
        ({}, dict(games=[2**63]), ValueError, "game ids must fit in 64 signed bits"),
    ],
)
def test_unusable_settings_are_refused(overrides, kwargs, error, message):
    config = quick_config(**overrides)
    with pytest.raises(error) as caught:
        batched.SelfPlay(config, **{"games": 2, **kwargs})
    assert str(caught.value) == message


def test_config_fields_are_read_like_the_module_reads_them():
    config = SimpleNamespace(**vars(quick_config()))
    del config.rep
    with pytest.raises(AttributeError):
        batched.SelfPlay(config, games=1)
    with pytest.raises(TypeError):
        batched.SelfPlay(quick_config(sims=4.0), games=1)


def test_a_forked_child_is_told_to_start_its_own_run():
    run = batched.SelfPlay(quick_config(DIM, 2), games=4, threads=2)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: the run's helper threads stayed in the parent
        try:
            run.done()
            message = "no error"
        except RuntimeError as error:
            message = str(error)
        os.write(write_end, message.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as reading:
        message = reading.read()
    assert os.waitpid(pid, 0)[1] == 0
    assert message == "a run's threads do not survive a fork: start a new run in the child"
    assert len(play(run, zero_net, DIM)) == 4


def get_buffer(exporter, flags):
    """The (len, ndim, shape given) of a buffer request with these flags."""
    api = ctypes.pythonapi
    api.PyObject_GetBuffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    api.PyBuffer_Release.argtypes = [ctypes.c_void_p]
    view = ctypes.create_string_buffer(96)  # a Py_buffer on a 64-bit build
    api.PyObject_GetBuffer(exporter, view, flags)  # raises the exporter's error
    try:
        length, _, _, ndim = struct.unpack_from("=qqii", view, 16)
        (shape,) = struct.unpack_from("=q", view, 48)
        return length, ndim, shape != 0
    finally:
        api.PyBuffer_Release(view)


def test_positions_serve_every_kind_of_buffer_request():
    run = batched.SelfPlay(quick_config(DIM, 1), games=2)
    native = run._run.positions()
    view = memoryview(native)
    assert view.shape == (2, 5, DIM, DIM) and view.format == "B" and view.c_contiguous
    size = 2 * 5 * DIM * DIM
    simple, c_order, fortran = 0, 0x0020 | 0x0018, 0x0040 | 0x0018
    assert get_buffer(native, simple) == (size, 1, False)  # plain bytes
    assert get_buffer(native, c_order) == (size, 4, True)
    with pytest.raises(BufferError):
        get_buffer(native, fortran)
