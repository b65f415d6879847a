"""The search levers of the batched engine from Python: the records they make, the shards
and the training window that read them, the engines that carry them, their refusals."""

import re

import numpy as np
import pytest
from batched_fakes import hash_net, play
from fakes import quick_config
from korvex.selfplay import shards as data
from korvex.selfplay.batched import driver as batched
from korvex.selfplay.batched.engine import BatchedEngine, SearchLevers
from korvex.selfplay.engine_choice import make_engine
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.run import run_selfplay
from korvex.training import window
from record_checks import check_record


def capped(dim=6, sims=12, seed=5, **levers):
    run = batched.SelfPlay(quick_config(dim, sims), games=[1, 4], seed=seed, **levers)
    return play(run, hash_net, dim)


def test_the_playout_cap_marks_each_move_and_keeps_every_record_whole():
    records = capped(playout_cap=0.3, fast_sims=2)
    assert records == capped(playout_cap=0.3, fast_sims=2)  # the seed decides the split
    full = moves = 0
    for game, (history, policies, payoff, targets) in records:
        check_record((game, (history, policies, payoff)), game, 6, 2)  # whole policies
        assert isinstance(targets, bytes) and len(targets) == len(history)
        assert set(targets) <= {0, 1}
        full, moves = full + sum(targets), moves + len(targets)
    assert 0 < full < moves / 2
    # Without the cap the record is the one of three parts; with it, fast_sims 0 is a sixth.
    assert all(len(record) == 3 for _, record in capped())
    assert capped(playout_cap=0.3) == capped(playout_cap=0.3, fast_sims=2)


@pytest.mark.parametrize(
    "levers",
    [dict(forced_playouts=2.0), dict(fpu_reduction=0.1), dict(fpu_reduction=0.0)],
)
def test_forced_playouts_and_first_play_urgency_change_the_games_only_when_set(levers):
    plain = capped(sims=16)
    assert capped(sims=16, forced_playouts=0.0, fpu_reduction=None) == plain
    changed = capped(sims=16, **levers)
    assert changed == capped(sims=16, **levers)
    assert [r[1][1] for r in changed] != [r[1][1] for r in plain]
    for game, record in changed:
        check_record((game, record), game, 6, 16)


@pytest.mark.parametrize(
    ("levers", "error", "message"),
    [
        (dict(playout_cap=0.0), ValueError, "playout_cap must be above 0 and at most 1, got 0"),
        (dict(playout_cap=1.5), ValueError, "playout_cap must be above 0 and at most 1, got 1.5"),
        (
            dict(playout_cap=0.5, fast_sims=13),
            ValueError,
            "fast_sims must be from 1 to sims_per_move (12), got 13",
        ),
        (dict(fast_sims=-1), ValueError, "fast_sims must be an int from 0 to 4294967295"),
        (
            dict(forced_playouts=float("inf")),
            ValueError,
            "forced_playouts must be a finite number, at least 0, got inf",
        ),
        (
            dict(forced_playouts=2.0, search="gumbel"),
            ValueError,
            "forced_playouts applies to the puct search only",
        ),
        (
            dict(fpu_reduction=-0.1),
            ValueError,
            "fpu_reduction must be a finite number, at least 0, got -0.1",
        ),
        (dict(fpu_reduction="0.1"), TypeError, "must be real number, not str"),
    ],
)
def test_unusable_levers_are_refused(levers, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        batched.SelfPlay(quick_config(6, 12), games=2, **levers)


def one_shard(directory, records):
    """The records written as the one shard of a run in directory; its path."""
    writer = data.ShardWriter(directory, 6, 1, shard_games=len(records))
    for record in records:
        writer.add(record)
    writer.finish(failed=0, interrupted=False)
    return directory / "shard-000000.npz"


def test_fast_positions_are_stored_but_left_out_of_the_training_window(tmp_path):
    records = [record for _, record in capped(playout_cap=0.3, fast_sims=2)]
    plain = capped()[0][1]
    with np.load(one_shard(tmp_path, [*records, plain])) as z:
        target, game, move = z["target"], z["game"], z["move"]
    # Every position is kept, so the games replay whole; the plain game's are all targets.
    expected = [np.frombuffer(r[3], np.uint8) for r in records] + [np.ones(len(plain[0]))]
    assert target.tolist() == np.concatenate(expected).tolist()
    assert (game[target == 0] < 2).all()
    trained = int(target.sum())
    assert len(window.load_window([tmp_path], 10_000)[6]) == trained
    # The window counts training positions: the last ones are the plain game's moves.
    last = window.load_window([tmp_path], 5)[6]
    assert len(last) == 5
    assert move[-5:].tolist() == list(range(len(plain[0]) - 5, len(plain[0])))


@pytest.mark.parametrize(
    ("targets", "message"),
    [
        (b"\x01", "game 0: {n} moves but targets b'\\x01'"),
        (None, "game 0: {n} moves but targets b'\\x02{rest}'"),
        ([1, 0], "game 0: not a (history, search_policies, payoff) record: targets must be "
         "bytes, got list"),
    ],
)  # fmt: skip
def test_records_with_unusable_targets_are_refused(targets, message):
    history, policies, payoff, good = capped(playout_cap=0.3, fast_sims=2)[0][1]
    n = len(history)
    if targets is None:
        targets = b"\x02" + good[1:]
    with pytest.raises(data.RecordError) as e:
        data.game_arrays((history, policies, payoff, targets), 6, 0)
    assert str(e.value) == message.format(n=n, rest=repr(good[1:40])[2:-1])


def searched(values: bytes) -> np.ndarray:
    return np.frombuffer(values, np.float32).reshape(-1, 4)


@pytest.mark.parametrize("cap", [dict(), dict(playout_cap=0.3, fast_sims=2)])
def test_search_values_come_with_every_move_and_change_no_game(cap):
    plain = capped(**cap)
    kept = capped(search_value=0.5, **cap)
    assert [(g, r[:3]) for g, r in kept] == [(g, r[:3]) for g, r in plain]
    for (_, with_values), (_, without) in zip(kept, plain, strict=True):
        history, _, payoff, targets, values = with_values
        assert targets == (without[3] if cap else None)
        shares = searched(values)
        assert shares.shape == (len(history), 4)
        assert (shares >= 0).all() and np.allclose(shares.sum(axis=1), 1, atol=1e-5)
        # The searches' values are no copy of the outcome.
        assert not np.allclose(shares, np.asarray(payoff)[None, :])


def test_search_values_are_stored_and_mixed_into_the_value_target(tmp_path):
    kept = [record for _, record in capped(search_value=0.5)]
    plain = capped()[0][1]
    with np.load(one_shard(tmp_path, [*kept, plain])) as z:
        payoff, stored = z["value"], z["search_value"]
    # A game played without them gets its payoff: mixing leaves its targets alone.
    expected = np.concatenate([searched(r[4]) for r in kept] + [payoff[-len(plain[0]) :]])
    assert np.array_equal(stored, expected)
    assert np.array_equal(window.load_window([tmp_path], 10_000)[6].value, payoff)
    for weight in (0.25, 1.0):
        mixed = window.load_window([tmp_path], 10_000, search_value=weight)[6].value
        assert mixed.dtype == np.float32
        np.testing.assert_allclose(mixed, (1 - weight) * payoff + weight * stored, atol=1e-6)


def _values(n: int, change) -> bytes:
    shares = np.full((n, 4), 0.25, np.float32)
    return change(shares) if callable(change) else change


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda v: v[1:].tobytes(), "{n} moves but search values of shape ({m}, 4)"),
        (lambda v: v.tobytes()[:-4], "not a (history, search_policies, payoff) record: "
         "search values must be bytes of four float32 a move"),
        ([0.25] * 4, "not a (history, search_policies, payoff) record: search values must be "
         "bytes of four float32 a move"),
        (lambda v: (v * 2).tobytes(), "the search value of move 0 is not shares summing to 1"),
        (lambda v: np.where(np.arange(4) == 2, np.nan, v).astype(np.float32).tobytes(),
         "the search value of move 0 is not shares summing to 1"),
        (lambda v: np.concatenate([v[:3], [[1.5, -0.5, 0, 0]], v[4:]]).astype(np.float32)
         .tobytes(), "the search value of move 3 is not shares summing to 1"),
    ],
)  # fmt: skip
def test_records_with_unusable_search_values_are_refused(change, message):
    history, policies, payoff, targets, _ = capped(search_value=0.5)[0][1]
    n = len(history)
    with pytest.raises(data.RecordError) as e:
        data.game_arrays((history, policies, payoff, targets, _values(n, change)), 6, 0)
    assert str(e.value) == "game 0: " + message.format(n=n, m=n - 1)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda v: v.astype(np.float64), "search_value is float64 ({n}, 4), expected float32 "
         "({n}, 4)"),
        (lambda v: v * 0.5, "the search_value of position 0 sums to 0.500000, not 1"),
    ],
)  # fmt: skip
def test_a_shard_with_unusable_search_values_is_refused_naming_it(tmp_path, change, message):
    shard = one_shard(tmp_path, [record for _, record in capped(search_value=0.5)])
    arrays = data.load_shard(shard)
    arrays["search_value"] = change(arrays["search_value"])
    data.write_shard(shard, arrays)
    n = len(arrays["value"])
    assert len(window.load_window([tmp_path], 10_000)[6]) == n  # read only when mixed in
    with pytest.raises(window.DataError) as e:
        window.load_window([tmp_path], 10_000, search_value=0.5)
    assert str(e.value) == f"{shard}: " + message.format(n=n)


@pytest.mark.slow
def test_the_batched_engine_plays_the_levers_in_its_processes(tmp_path):
    out = tmp_path / "out"
    options = SelfPlayOptions(
        games=3, out=str(out), dim=6, sims=6, channels=4, blocks=0, progress=False,
        playout_cap=0.5, forced_playouts=2.0, fpu_reduction=0.1, search_value=0.5, seed=3,
    )  # fmt: skip
    engine = make_engine(options, print)
    assert engine.levers == SearchLevers(0.5, 0, 2.0, 0.1, 0.5)
    summary = run_selfplay(options, log=lambda m: None, engine=engine)
    assert summary.games == 3
    settings = data.read_manifest(out)["runs"][0]["settings"]
    names = ("playout_cap", "forced_playouts", "fpu_reduction", "search_value")
    assert {k: settings[k] for k in names} == {
        "playout_cap": 0.5,
        "forced_playouts": 2.0,
        "fpu_reduction": 0.1,
        "search_value": 0.5,
    }
    assert "fast_sims" not in settings  # at its default
    with np.load(out / "shard-000000.npz") as z:
        assert 0 < z["target"].sum() < len(z["target"])
        assert z["search_value"].shape == (len(z["target"]), 4)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: BatchedEngine(1, 1, levers=SearchLevers(playout_cap=0.0)),
         "--playout-cap must be a finite number above 0 and at most 1, got 0.0"),
        (lambda: BatchedEngine(1, 1, search="gumbel", levers=SearchLevers(forced_playouts=2.0)),
         "--forced-playouts applies to --search puct only"),
        (lambda: BatchedEngine(1, 1, levers=SearchLevers(fpu_reduction=-1.0)),
         "--fpu-reduction must be a finite number at least 0, got -1.0"),
        (lambda: make_engine(SelfPlayOptions(games=1, out="x", sims=8, playout_cap=0.5,
                                             fast_sims=9), print),
         "--fast-sims must be at most --sims (8), got 9"),
        (lambda: make_engine(SelfPlayOptions(games=1, out="x", engine="pool",
                                             fpu_reduction=0.1), print),
         "--fpu-reduction applies to --engine batched only"),
        (lambda: make_engine(SelfPlayOptions(games=1, out="x", engine="pool",
                                             search_value=0.5), print),
         "--search-value applies to --engine batched only"),
    ],
)  # fmt: skip
def test_the_engines_refuse_levers_they_cannot_play(make, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        make()


@pytest.mark.parametrize(
    ("command", "flags", "code", "refusal"),
    [
        ("selfplay", ["--playout-cap", "0"], 2, "argument --playout-cap: must be a finite "
         "number above 0 and at most 1, got 0.0 (see korvex selfplay --help)"),
        ("selfplay", ["--fast-sims", "4"], 2, "--fast-sims applies with --playout-cap only"),
        ("selfplay", ["--engine", "pool", "--forced-playouts", "2"], 2, "--forced-playouts "
         "applies to --engine batched only"),
        ("loop", ["--forced-playouts", "-1"], 2, "argument --forced-playouts: must be a finite "
         "number at least 0, got -1.0 (see korvex loop --help)"),
        ("loop", ["--search", "gumbel", "--forced-playouts", "2"], 1, "--forced-playouts "
         "applies to --search puct only"),
        ("loop", ["--sims", "8", "--playout-cap", "0.5", "--fast-sims", "9"], 1, "--fast-sims "
         "must be at most --sims (8), got 9"),
        ("loop", ["--search-value", "1.5"], 2, "argument --search-value: must be a finite "
         "number between 0 and 1, got 1.5 (see korvex loop --help)"),
    ],
)  # fmt: skip
def test_the_command_line_refuses_unusable_levers_in_one_line(
    tmp_path, capsys, command, flags, code, refusal
):
    from korvex.cli import main as cli

    where = tmp_path / "out"
    place = ["--games", "1", "--out", str(where)] if command == "selfplay" else [str(where)]
    try:
        returned = cli.main([command, *place, *flags])
    except SystemExit as e:
        returned = e.code
    assert returned == code
    assert capsys.readouterr().err == f"korvex {command}: {refusal}\n"
    assert not (where / "loop.json").exists() and not (where / "manifest.json").exists()
