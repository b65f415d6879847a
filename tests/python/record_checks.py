"""Checks of training records that the single-game and the batched tests share."""

import math

import pytest
from korvex import _engine


def check_record(record, worker, dim, sims):
    """The record's shape and its invariants against a replay of its history."""
    assert type(record) is tuple and len(record) == 2
    assert record[0] == worker
    data = record[1]
    assert type(data) is tuple and len(data) == 3
    history, policies, payoff = data
    assert type(history) is list and type(policies) is list and type(payoff) is list
    assert len(history) == len(policies) > 0
    for move in history:
        assert type(move) is tuple and len(move) == 2
        assert all(type(x) is int for x in move)
    assert len(payoff) == 4 and all(type(x) is float for x in payoff)

    _, legal, _, replayed_payoff, finished = _engine.replay(history, dim)
    assert finished
    assert list(replayed_payoff) == payoff
    tiles = dim * dim
    for i, (policy, (_, tile)) in enumerate(zip(policies, history, strict=True)):
        assert type(policy) is list
        for entry in policy:
            assert type(entry) is tuple and len(entry) == 2
            assert type(entry[0]) is int and type(entry[1]) is float
        legal_here = {t for t in range(tiles) if legal[i * tiles + t]}
        policy_tiles = [t for t, _ in policy]
        # Finite logits give every legal tile a child, each exactly once.
        assert sorted(policy_tiles) == sorted(legal_here)
        assert tile in legal_here
        if sims > 0:
            assert math.fsum(f for _, f in policy) == pytest.approx(1.0, abs=1e-5)
    return history, policies, payoff


def greedy_pick(policy):
    """The most visited tile, the last of equal ones (fractions share one divisor)."""
    best = max(f for _, f in policy)
    return [t for t, f in policy if f == best][-1]


def check_kept_off(gift, history, policies):
    """Player 0 was led along the top row, then its search kept it off tile ``gift``."""
    assert [tile for _, tile in history[:4]] == [0, 1, 2, 3]
    fifth = dict(policies[4])
    assert sorted(fifth) == [4, 7, 8, 9, 10]
    assert history[4][0] == 0 and history[4][1] != gift
    assert fifth[gift] < min(f for t, f in fifth.items() if t != gift)


def check_sampled_then_greedy(sample_moves, history, policies):
    """Moves k < sample_moves drawn from the visits, the others the most visited tile;
    returns how many drawn moves were not the most visited."""
    non_greedy_sampled = 0
    for i, (policy, (_, tile)) in enumerate(zip(policies, history, strict=True)):
        k = i + 1
        if k < sample_moves:
            assert dict(policy)[tile] > 0  # drawn in proportion to the visits
            non_greedy_sampled += tile != greedy_pick(policy)
        else:
            assert tile == greedy_pick(policy)
    return non_greedy_sampled


def check_fresh_roots(history, policies):
    """With no simulations every root is fresh: 0 / 0 everywhere, the last child played."""
    for policy, (_, tile) in zip(policies, history, strict=True):
        assert all(math.isnan(f) for _, f in policy)
        assert tile == policy[-1][0]


def mover_of(planes, dim):
    """The absolute player whose point of view the planes show: each player's
    squares include its own corner (0 top-left, then clockwise), and early in a
    game nobody has reached another player's corner."""
    corners = [0, dim - 1, dim * dim - 1, dim * (dim - 1)]
    for k in range(4):
        for player, corner in enumerate(corners):
            if corner in planes[k]:
                return (player - k) % 4
    return 0  # an empty board: the first position
