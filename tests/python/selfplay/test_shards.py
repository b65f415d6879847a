"""Training records to shards, and the manifest that lists them."""

import json

import numpy as np
import pytest
from korvex.selfplay import shards as data
from korvex.selfplay.config import GameConfig
from recorded import training_record


@pytest.fixture(scope="module")
def records():
    return [training_record(7, 4, seed) for seed in range(3)]


def test_game_arrays_hold_the_record(records):
    history, policies, payoff = records[0]
    game = data.game_arrays(records[0], 7, game_id=11)
    a = game.arrays
    n = len(history)
    assert {k: (v.dtype.str, v.shape) for k, v in a.items()} == {
        "inputs": ("|u1", (n, 31)),  # ceil(5 * 49 / 8)
        "legal": ("|u1", (n, 7)),  # ceil(49 / 8)
        "policy": ("<f4", (n, 49)),
        "value": ("<f4", (n, 4)),
        "player": ("|u1", (n,)),
        "tile": ("<u2", (n,)),
        "game": ("<u4", (n,)),
        "move": ("<u2", (n,)),
    }
    assert a["game"].tolist() == [11] * n and a["move"].tolist() == list(range(n))
    assert list(zip(a["player"].tolist(), a["tile"].tolist(), strict=True)) == history
    legal = data.unpack_legal(a)
    planes = data.unpack_inputs(a)
    np.testing.assert_array_equal(planes[:, 4].reshape(n, 49), legal)
    assert legal[np.arange(n), a["tile"]].all()  # every move played a legal tile
    assert (a["policy"][~legal] == 0).all()
    np.testing.assert_allclose(a["policy"].sum(axis=1), 1.0, atol=1e-5)
    for i, entries in enumerate(policies):
        for tile, fraction in entries:
            assert a["policy"][i, tile] == np.float32(fraction)
    for i, p in enumerate(a["player"]):
        assert a["value"][i].tolist() == [payoff[(p + j) % 4] for j in range(4)]
    np.testing.assert_allclose(a["value"].sum(axis=1), 1.0, atol=1e-6)


def _edit_policy(rec, move, entries):
    history, policies, payoff = rec
    policies = list(policies)
    policies[move] = entries
    return history, policies, payoff


@pytest.mark.parametrize(
    "edit,message",
    [
        (lambda r: (r[0], r[1][:-1], r[2]), "game 5: {n} moves, {m} search policies and 4 payoffs"),
        (
            lambda r: (r[0][:-1], r[1][:-1], r[2]),
            "game 5: the recorded moves do not finish the game",
        ),
        (
            lambda r: (r[0], r[1], [0.25] * 4),
            "game 5: payoff (0.25, 0.25, 0.25, 0.25) but the moves give {payoff}",
        ),
        (
            lambda r: _edit_policy(r, 0, [(48, 1.0)]),
            "game 5: the search policy of move 0 names an illegal tile",
        ),
        (
            lambda r: _edit_policy(r, 1, [(49, 1.0)]),
            "game 5: a search policy names a tile off the board",
        ),
        (
            lambda r: _edit_policy(r, 0, [(r[0][0][1], float("nan"))]),
            "game 5: a search policy holds a fraction that is not a number >= 0",
        ),
        (
            lambda r: _edit_policy(r, 2, [(r[0][2][1], 0.5)]),
            "game 5: the search policy of move 2 sums to 0.500000",
        ),
        (lambda r: (r[0], r[1]), "game 5: not a (history, search_policies, payoff) record: "),
    ],
)
def test_game_arrays_refuse_a_bad_record(records, edit, message):
    history, policies, payoff = records[0]
    expected = message.format(n=len(history), m=len(history) - 1, payoff=tuple(payoff))
    with pytest.raises(data.RecordError) as e:
        data.game_arrays(edit(records[0]), 7, game_id=5)
    assert str(e.value).startswith(expected)


def test_shard_writer_appends_runs_and_refuses_another_board(tmp_path, records):
    writer = data.ShardWriter(tmp_path, dim=7, rep=1, shard_games=2)
    writer.begin_run({"sims_per_move": 4}, {"path": "x.pt"})
    for rec in records:
        writer.add(rec)
    writer.finish(failed=1, interrupted=False)
    writer = data.ShardWriter(tmp_path, dim=7, rep=1, shard_games=2)
    writer.begin_run({"sims_per_move": 8}, {"path": "y.pt"})
    writer.add(records[0])
    writer.finish(failed=0, interrupted=True)

    manifest = json.loads((tmp_path / data.MANIFEST).read_text())
    positions = [len(r[0]) for r in records]
    assert [
        (s["file"], s["games"], s["first_game"], s["last_game"]) for s in manifest["shards"]
    ] == [
        ("shard-000000.npz", 2, 0, 1),
        ("shard-000001.npz", 1, 2, 2),
        ("shard-000002.npz", 1, 3, 3),
    ]
    assert manifest["games"] == 4 and manifest["positions"] == sum(positions) + positions[0]
    assert [(r["games"], r["failed_games"], r["interrupted"]) for r in manifest["runs"]] == [
        (3, 1, False),
        (1, 0, True),
    ]
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "manifest.json",
        "shard-000000.npz",
        "shard-000001.npz",
        "shard-000002.npz",
    ]
    loaded = [data.load_shard(p) for p in data.shard_paths(tmp_path)]
    assert [np.unique(s["game"]).tolist() for s in loaded] == [[0, 1], [2], [3]]
    np.testing.assert_array_equal(
        loaded[2]["inputs"], data.game_arrays(records[0], 7, 0).arrays["inputs"]
    )
    with pytest.raises(ValueError) as e:
        data.ShardWriter(tmp_path, dim=9, rep=1, shard_games=2)
    assert str(e.value) == f"{tmp_path} holds games on a board of side 7, not 9"


def test_an_interrupted_shard_write_leaves_no_file(tmp_path, records, monkeypatch):
    arrays = data.game_arrays(records[0], 7, 0).arrays

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(np.lib.format, "write_array", interrupted)
    with pytest.raises(KeyboardInterrupt):
        data.write_shard(tmp_path / "shard.npz", arrays)
    assert list(tmp_path.iterdir()) == []


def test_run_settings_read_old_and_new_manifest_names():
    config = GameConfig(dim=7, sims_per_move=3, exploration_fraction=0.5)
    new = config.manifest_settings()
    assert new["sims"] == 3 and new["noise_fraction"] == 0.5 and "sims_per_move" not in new
    old = {"settings": {**config.to_dict(), "workers": 2}}
    assert (
        data.run_settings(old)
        == {**new, "workers": 2}
        == data.run_settings({"settings": new | {"workers": 2}})
    )


def test_outcome_arrays_hold_the_finished_game_in_each_movers_order(records):
    """The final owners and scores, checked against what the inputs show: the last
    position's planes plus its move are the final board, seen from its mover."""
    for record in records:
        history, _, payoff = record
        plain = data.game_arrays(record, 7, game_id=3)
        game = data.game_arrays(record, 7, game_id=3, outcome=True)
        assert set(game.arrays) - set(plain.arrays) == set(data.OUTCOME_ARRAYS)
        for name in plain.arrays:
            np.testing.assert_array_equal(game.arrays[name], plain.arrays[name])
        owner, score, player = game.arrays["owner"], game.arrays["score"], game.arrays["player"]
        n = len(history)
        assert (owner.dtype, owner.shape, score.dtype, score.shape) == (
            np.uint8,
            (n, 49),
            np.int16,
            (n, 4),
        )
        planes = data.unpack_inputs(game.arrays).reshape(n, 5, 49)
        final = np.full(49, data.NOBODY)
        for k in range(4):
            final[planes[-1, k]] = k
        final[history[-1][1]] = 0  # the last move's square, the last mover's (seat 0 there)
        np.testing.assert_array_equal(owner[-1], final)
        absolute = np.where(final == data.NOBODY, 255, (final + player[-1]) % 4)
        for i in range(n):
            # Seen from each mover: seat k is the k-th after it, as in the value's entries.
            expected = np.where(absolute == 255, data.NOBODY, (absolute - player[i]) % 4)
            np.testing.assert_array_equal(owner[i], expected)
            for k in range(4):
                assert not (planes[i, k] & (owner[i] != k)).any()  # squares are kept
            # No seat places its whole set on 49 squares: a score is its squares minus 89.
            assert score[i].tolist() == [int((owner[i] == k).sum()) - 89 for k in range(4)]
            winners = score[i] == score[i].max()
            assert (game.arrays["value"][i] > 0).tolist() == winners.tolist()
        assert tuple(score[0][(np.arange(4) - player[0]) % 4]) == game.scores
        assert game.payoff == tuple(payoff)


def test_outcome_shards_add_arrays_and_plain_shards_stay_as_they_were(tmp_path, records):
    plain = data.ShardWriter(tmp_path / "plain", 7, 1, shard_games=2)
    outcome = data.ShardWriter(tmp_path / "outcome", 7, 1, shard_games=2, outcome=True)
    for writer in (plain, outcome):
        writer.begin_run({}, {})
        for record in records:
            writer.add(record)
        writer.finish(failed=0, interrupted=False)
    for name in ("plain", "outcome"):
        for path in data.shard_paths(tmp_path / name):
            with np.load(path) as z:
                expected = data.ARRAYS + (data.OUTCOME_ARRAYS if name == "outcome" else ())
                assert tuple(z.files) == tuple(f"{a}" for a in expected)
