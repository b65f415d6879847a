"""The batched driver with the Gumbel root search: records, counts, seed and settings."""

import math

import numpy as np
import pytest
from batched_fakes import hash_net, play, zero_net
from fakes import quick_config
from korvex import _engine
from korvex.selfplay.batched import driver as batched
from record_checks import check_record


def forced_moves(history, dim):
    """How many positions of the game had a single legal tile."""
    _, legal, _, _, _ = _engine.replay(history, dim)
    tiles = dim * dim
    return sum(sum(legal[i * tiles : (i + 1) * tiles]) == 1 for i in range(len(history)))


@pytest.mark.parametrize(
    ("dim", "sims", "net", "actions", "threads", "cache"),
    [
        (5, 1, zero_net, 16, 1, 0),
        (6, 8, hash_net, 4, 2, 0),
        (7, 12, hash_net, 16, 3, 2000),
        (6, 5, hash_net, 1, 1, 0),  # one tile considered: nothing to simulate
    ],
)
def test_records_are_targets_over_the_legal_tiles_and_every_simulation_counts(
    dim, sims, net, actions, threads, cache
):
    config = quick_config(dim, sims)
    run = batched.SelfPlay(
        config, games=[3, 8], threads=threads, cache=cache, search="gumbel", gumbel_actions=actions
    )
    records = play(run, net, dim)
    searched = 0
    for record in records:
        history, policies, _ = check_record(record, record[0], dim, sims)
        for policy in policies:
            assert math.fsum(f for _, f in policy) == pytest.approx(1.0, abs=1e-5)
            assert all(f >= 0 for _, f in policy)
        searched += 0 if actions == 1 else len(history) - forced_moves(history, dim)
    stats = run.stats()
    assert stats["simulations"] == searched * sims
    assert stats["network_rows"] + stats["cache_hits"] == stats["leaves"]


def test_a_seed_makes_the_records_independent_of_threads_batches_and_cache():
    dim = 6
    config = quick_config(dim, 10)

    def records(threads, cache, ids=(0, 1, 2, 3), search="gumbel", seed=7):
        run = batched.SelfPlay(
            config, games=ids, threads=threads, cache=cache, seed=seed, search=search
        )
        return play(run, hash_net, dim)

    reference = records(1, 0)
    assert records(3, 0) == reference
    assert records(2, 5000) == reference
    assert records(1, 3) == reference
    assert records(2, 0, ids=(2, 9)) == [reference[2], records(1, 0, ids=(9,))[0]]
    assert records(1, 0, seed=8) != reference
    # Opt-in: the default search is the module's own.
    assert records(1, 0, search="puct") != reference
    run = batched.SelfPlay(config, games=(0, 1, 2, 3), seed=7)
    assert play(run, hash_net, dim) == records(1, 0, search="puct")


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (dict(search="mcts"), ValueError, "search must be 'puct' or 'gumbel', got 'mcts'"),
        (dict(search=1), TypeError, "search must be a str"),
        (dict(gumbel_actions=0), ValueError, "gumbel_actions must be at least 1, got 0"),
        (dict(gumbel_actions=-1), ValueError, "gumbel_actions must be an int from 0 to 4294967295"),
        (dict(gumbel_actions=2.0), TypeError, "gumbel_actions must be an int from 0 to 4294967295"),
        (dict(c_visit=-1.0), ValueError, "c_visit must be a finite number, at least 0, got -1"),
        (
            dict(c_visit=-math.inf),
            ValueError,
            "c_visit must be a finite number, at least 0, got -inf",
        ),
        (dict(c_visit=1e39), ValueError, "c_visit must be finite and fit a 32-bit float"),
        (dict(c_scale=0.0), ValueError, "c_scale must be a finite number above 0, got 0"),
        (dict(c_scale=math.nan), ValueError, "c_scale must be a finite number above 0, got nan"),
        (dict(c_scale="1"), TypeError, "must be real number, not str"),
    ],
)
def test_unusable_gumbel_settings_are_refused(kwargs, error, message):
    with pytest.raises(error) as caught:
        batched.SelfPlay(quick_config(), games=2, **{"search": "gumbel", **kwargs})
    assert str(caught.value) == message


def test_no_simulations_play_the_noisy_prior():
    dim = 5
    run = batched.SelfPlay(quick_config(dim, 0), games=2, search="gumbel", seed=3)
    records = play(run, zero_net, dim)
    for record in records:
        _, policies, _ = check_record(record, record[0], dim, 0)
        # Nothing visited: the target is the prior, uniform under zero logits.
        for policy in policies:
            np.testing.assert_allclose([f for _, f in policy], 1 / len(policy), rtol=1e-5)
    assert run.stats()["simulations"] == 0
