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


def test_fast_positions_are_stored_but_left_out_of_the_training_window(tmp_path):
    records = [record for _, record in capped(playout_cap=0.3, fast_sims=2)]
    plain = capped()[0][1]
    writer = data.ShardWriter(tmp_path, 6, 1, shard_games=3)
    for record in (*records, plain):
        writer.add(record)
    writer.finish(failed=0, interrupted=False)
    with np.load(tmp_path / "shard-000000.npz") as z:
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


def test_the_batched_engine_plays_the_levers_in_its_processes(tmp_path):
    out = tmp_path / "out"
    options = SelfPlayOptions(
        games=3, out=str(out), dim=6, sims=6, channels=4, blocks=0, progress=False,
        playout_cap=0.5, forced_playouts=2.0, fpu_reduction=0.1, seed=3,
    )  # fmt: skip
    engine = make_engine(options, print)
    assert engine.levers == SearchLevers(0.5, 0, 2.0, 0.1)
    summary = run_selfplay(options, log=lambda m: None, engine=engine)
    assert summary.games == 3
    settings = data.read_manifest(out)["runs"][0]["settings"]
    assert {k: settings[k] for k in ("playout_cap", "forced_playouts", "fpu_reduction")} == {
        "playout_cap": 0.5,
        "forced_playouts": 2.0,
        "fpu_reduction": 0.1,
    }
    assert "fast_sims" not in settings  # at its default
    with np.load(out / "shard-000000.npz") as z:
        assert 0 < z["target"].sum() < len(z["target"])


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
