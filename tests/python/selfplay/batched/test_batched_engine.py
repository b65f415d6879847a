"""The batched engine's processes and game ids, with a stand-in for the native run."""

import os
import re
import signal
import time

import pytest
from korvex.selfplay import shards as data
from korvex.selfplay.batched.engine import BatchedEngine, GumbelSettings, layout
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import EngineError, NetworkSource
from korvex.selfplay.engine_choice import make_engine
from korvex.selfplay.ledger import Feed, GameLedger
from korvex.selfplay.on_ray.engine import RayEngine
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.run import run_selfplay

FAKE = "batched_fakes:FakeSelfPlay"
CONFIG = GameConfig(dim=5, sims_per_move=1)
FRESH = NetworkSource(None, {"dim": 5, "channels": 4, "blocks": 0})


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def _engine(tmp_path, factory=FAKE, **settings):
    engine = BatchedEngine(settings.pop("processes", 2), 1, factory=factory, **settings)
    engine.start(NetworkSource(None, FRESH.fresh, str(tmp_path / "net.pt")))
    return engine


@pytest.mark.parametrize(
    "processes, threads, cores, expected",
    [
        (None, None, 16, (16, 1)),
        (None, None, 1, (1, 1)),
        (None, 4, 16, (4, 4)),
        (None, 32, 16, (1, 32)),
        (3, None, 16, (3, 5)),
        (3, 2, 16, (3, 2)),
    ],
)
def test_layout_fills_the_cores_from_what_is_given(processes, threads, cores, expected):
    assert layout(processes, threads, cores) == expected


def test_ledger_hands_out_each_id_once_and_replays_refused_and_lost_games():
    ledger = GameLedger(4, limit=3, players="engine processes")
    assert ledger.assign("a", 3) == [0, 1, 2] and ledger.assign("b", 3) == [3]
    ledger.finished("a", 0, accepted=True)
    ledger.finished("a", 1, accepted=False)  # refused: wanted again
    assert ledger.unassigned == 1 and ledger.assign("b", 5) == [4]
    assert not ledger.holds("a", 1) and ledger.died("b", "killed by SIGKILL") == 2
    assert (ledger.failed, ledger.lost, ledger.deaths, ledger.unassigned) == (1, 2, 1, 2)
    with pytest.raises(EngineError) as e:
        ledger.died("a", "exit code 1")
    assert str(e.value) == (
        "giving up after 3 failed games or engine processes in a row; last cause: exit code 1"
    )
    ledger = GameLedger(1, limit=3)
    ledger.finished("c", ledger.assign("c", 2)[0], accepted=True)
    assert ledger.done and ledger.unassigned == 0


def test_ledger_takes_back_the_games_of_a_players_own_dead_player():
    ledger = GameLedger(6, limit=2, players="engines")
    ledger.assign("a", 4)
    ledger.returned("a", [1, 3, 99], "engine process 0 died")  # 99: never its own
    assert (ledger.held("a"), ledger.unassigned, ledger.lost, ledger.deaths) == (2, 4, 2, 0)
    assert not ledger.holds("a", 1) and ledger.holds("a", 2)
    with pytest.raises(EngineError) as e:
        ledger.returned("a", [], "engine process 1 could not start")  # a failure all the same
    assert str(e.value) == (
        "giving up after 2 failed games or engines in a row; "
        "last cause: engine process 1 could not start"
    )


@pytest.mark.slow
def test_a_fed_engine_plays_the_ids_it_is_given_and_hands_back_what_ended(tmp_path):
    """What an engine actor runs: the driver's ids in, records and dead processes' ids out."""
    engine = _engine(tmp_path, games_per_process=2)
    feed = Feed()
    feed.give([10, 11, 12, 13, 14])
    finished, lost, spare = {}, [], iter(range(100, 200))

    class Enough(Exception):
        pass

    def tick():
        records, deaths = feed.take()
        for game_id, record in records:
            assert game_id not in finished
            finished[game_id] = record
        for ids, cause in deaths:
            lost.append((sorted(ids), cause))
            feed.give([next(spare) for _ in ids])  # the driver plays them under new ids
        if finished and not lost and engine.pids() and len(engine._children.live) == 2:
            os.kill(engine._children.live[0].process.pid, signal.SIGKILL)
            lost.append(None)  # killed once
        if len(finished) == 5:
            raise Enough

    try:
        with pytest.raises(Enough):
            engine.serve(CONFIG, feed, tick)
    finally:
        engine.close()
    (killed, (ids, cause)) = lost
    assert killed is None and cause == "killed by SIGKILL" and len(ids) <= 2
    assert not set(ids) & set(finished) and set(finished) <= {10, 11, 12, 13, 14, 100, 101}
    assert all(isinstance(record, tuple) for record in finished.values())
    assert feed.deaths == 1 and engine.stats().replaced == 1


@pytest.mark.slow
def test_games_are_spread_over_the_processes_and_each_id_is_played_once(tmp_path):
    engine = _engine(tmp_path, games_per_process=3)
    records, sizes = [], []

    def tick():
        sizes.append(sorted(engine._ledger.held(p) for p in engine._children.live))

    try:
        engine.play(CONFIG, 7, lambda record: records.append(record) or True, on_tick=tick)
        pids = engine.pids()
        stats = engine.stats()
    finally:
        engine.close()
    assert len(records) == 7 and not any(map(_alive, pids))
    assert sizes[0] == [3, 3]  # both filled up to their share at once
    assert stats.evaluations > 0 and stats.batches > 0
    assert (stats.failed, stats.replaced) == (0, 0)


@pytest.mark.slow
def test_a_killed_process_is_named_and_its_games_are_played_by_a_new_one(tmp_path):
    messages = []
    engine = _engine(tmp_path, processes=2, games_per_process=2, log=messages.append)
    records, killed = [], []

    def tick():
        if records and not killed:
            killed.append(engine._children.live[0].process.pid)
            os.kill(killed[0], signal.SIGKILL)

    try:
        engine.play(CONFIG, 40, lambda record: records.append(record) or True, on_tick=tick)
        stats = engine.stats()
    finally:
        engine.close()
    assert len(records) == 40 and stats.replaced == 1 and stats.failed == 0
    (message,) = messages
    assert re.fullmatch(
        r"engine process 0 died \(killed by SIGKILL\); its [0-2] unfinished games are "
        "played again by a new process",
        message,
    )


@pytest.mark.slow
def test_a_failing_run_is_named_and_the_engine_gives_up(tmp_path):
    messages = []
    engine = _engine(tmp_path, factory="batched_fakes:FailingSelfPlay", log=messages.append)
    try:
        with pytest.raises(EngineError) as e:
            engine.play(CONFIG, 3, lambda record: True)
        pids = engine.pids()
    finally:
        engine.close()
    assert str(e.value) == (
        "giving up after 4 failed games or engine processes in a row; "
        "last cause: RuntimeError: search invariant broken"
    )
    assert len(messages) == 4 and all(
        re.fullmatch(
            r"engine process \d died \(RuntimeError: search invariant broken\); its [12] "
            "unfinished games are played again by a new process",
            message,
        )
        for message in messages[:3]
    )
    last = r"engine process \d died \(RuntimeError: search invariant broken\)"
    assert re.fullmatch(last, messages[3])
    time.sleep(0.1)
    assert not any(map(_alive, pids))


@pytest.mark.slow
def test_selfplay_with_the_batched_engine_records_its_settings(tmp_path):
    out = tmp_path / "out"
    options = SelfPlayOptions(
        games=5, out=str(out), dim=5, sims=1, shard_games=2, channels=4, blocks=0,
        progress=False, engine="batched",
    )  # fmt: skip
    engine = BatchedEngine(2, 1, games_per_process=2, cache=10, factory=FAKE)
    summary = run_selfplay(options, log=lambda m: None, engine=engine)
    assert (summary.games, summary.shards, summary.interrupted) == (5, 3, False)
    manifest = data.read_manifest(out)
    settings = manifest["runs"][0]["settings"]
    assert {k: settings[k] for k in ("engine", "processes", "threads", "cache", "search")} == {
        "engine": "batched",
        "processes": 2,
        "threads": 1,
        "cache": 10,
        "search": "puct",
    }
    assert "gumbel_actions" not in settings
    games = [data.load_shard(out / s["file"])["game"] for s in manifest["shards"]]
    assert sorted(set().union(*(g.tolist() for g in games))) == list(range(5))


@pytest.mark.parametrize(
    "flags, refusal",
    [
        (["--engine", "pool", "--processes", "2"], "--processes applies to --engine batched"),
        (["--engine", "pool", "--games-per-process", "8"], "--games-per-process applies to "
         "--engine batched"),
        (["--ray", "local", "--workers", "2"], "--workers applies to --engine pool"),
        (["--ray", "local", "--engine", "pool", "--processes", "2"], "--processes applies to "
         "--engine batched"),
        (["--workers", "2"], "--workers applies to --engine pool"),
        (["--engine", "pool", "--seed", "1"], "--seed applies to --engine batched"),
        (["--ray", "local", "--engine", "pool", "--seed", "1"], "--seed applies to --engine "
         "batched"),
        (["--engine", "batched", "--max-batch", "4"], "--max-batch applies to --engine pool"),
        (["--engine", "pool", "--search", "gumbel"], "--search applies to --engine batched"),
        (["--engine", "pool", "--gumbel-actions", "4"], "--gumbel-actions applies to --engine "
         "batched"),
        (["--gumbel-actions", "4"], "--gumbel-actions applies to --search gumbel"),
        (["--search", "puct", "--gumbel-actions", "4"], "--gumbel-actions applies to --search "
         "gumbel"),
        (["--c-scale", "0.1"], "--c-scale applies to --search gumbel"),
        (["--engine", "pool", "--c-visit", "10"], "--c-visit applies to --engine batched"),
    ],
)  # fmt: skip
def test_each_engines_flags_are_refused_with_the_other(tmp_path, capsys, flags, refusal):
    from korvex.cli import main as cli

    argv = ["selfplay", "--games", "1", "--out", str(tmp_path / "out"), *flags]
    assert cli.main(argv) == 2
    assert capsys.readouterr().err == f"korvex selfplay: {refusal} only\n"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda out: make_engine(SelfPlayOptions(games=1, out=out, engine="pool", seed=1), print),
         "--seed applies to --engine batched only"),
        (lambda out: BatchedEngine(1, 1, seed=-1), "--seed must be a whole number at least 0, "
         "got -1"),
        (lambda out: BatchedEngine(1, 1, seed=2**32), "--seed must be at most 4294967295, got "
         "4294967296"),
        (lambda out: make_engine(SelfPlayOptions(games=1, out=out, engine="pool",
                                                 search="gumbel"), print),
         "--search gumbel applies to --engine batched only"),
        (lambda out: BatchedEngine(1, 1, search="mcts"),
         "--search must be one of puct, gumbel, got 'mcts'"),
        (lambda out: BatchedEngine(1, 1, search="gumbel", gumbel=GumbelSettings(0)),
         "--gumbel-actions must be a whole number at least 1, got 0"),
        (lambda out: BatchedEngine(1, 1, gumbel=GumbelSettings(c_scale=0.0)),
         "--c-scale must be a finite number above 0, got 0.0"),
        (lambda out: RayEngine(engine="pool", search="gumbel"), "--search gumbel applies to "
         "--engine batched only"),
    ],
)  # fmt: skip
def test_settings_the_engine_cannot_honour_are_refused_before_anything_starts(
    tmp_path, make, message
):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        make(str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


def test_the_value_prior_mixes_the_squares_each_seat_covers_into_the_value():
    import numpy as np
    from korvex.selfplay.batched.engine import value_with_prior

    positions = np.zeros((2, 5, 3, 3), dtype=np.uint8)
    positions[0, 0].flat[:3] = 1  # the mover covers 3 squares, the next seat 1
    positions[0, 1].flat[5] = 1
    positions[0, 4].flat[8] = 1  # the legal plane counts for nobody
    value = np.array([[0.0, 0.0, 0.0, 0.0], [2.0, 0.0, 0.0, -1.0]], dtype=np.float32)
    prior = np.exp(0.5 * np.array([3.0, 1.0, 0.0, 0.0]))
    prior /= prior.sum()
    mixed = value_with_prior(value, positions, 1, 0.25)
    assert mixed.dtype == np.float32 and mixed.shape == (2, 4)
    np.testing.assert_allclose(np.exp(mixed[0]), 0.75 * 0.25 + 0.25 * prior, rtol=1e-6)
    net = np.exp(value[1]) / np.exp(value[1]).sum()
    np.testing.assert_allclose(np.exp(mixed[1]), 0.75 * net + 0.25 * 0.25, rtol=1e-6)
    # Planes last: the same answer.
    last = value_with_prior(value, positions.transpose(0, 2, 3, 1).copy(), 2, 0.25)
    np.testing.assert_allclose(last, mixed, rtol=1e-6)
    np.testing.assert_allclose(np.exp(value_with_prior(value, positions, 1, 1.0)[0]), prior)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (
            {"value_prior": 0.5, "engine": "pool"},
            "--value-prior applies to --engine batched without --ray only",
        ),
        (
            {"value_prior": 0.5, "ray": "local"},
            "--value-prior applies to --engine batched without --ray only",
        ),
        ({"value_prior": 1.5}, "--value-prior must be a finite number between 0 and 1, got 1.5"),
        (
            {"value_prior": float("nan")},
            "--value-prior must be a finite number between 0 and 1, got nan",
        ),
    ],
)
def test_a_value_prior_the_engine_cannot_use_is_refused(tmp_path, options, message):
    with pytest.raises(ValueError) as e:
        make_engine(SelfPlayOptions(games=1, out=str(tmp_path / "out"), **options), print)
    assert str(e.value) == message


@pytest.mark.slow
def test_self_play_with_the_value_prior_records_it_and_searches_otherwise(tmp_path):
    import numpy as np
    import torch
    from korvex.network import model as net

    model = tmp_path / "net.pt"
    torch.manual_seed(0)
    net.save_checkpoint(net.default_network(dim=6, channels=4, blocks=1), model)

    def play(name, prior):
        out = tmp_path / name
        options = SelfPlayOptions(
            games=2, out=str(out), model=str(model), sims=8, processes=1, threads=1, seed=5,
            value_prior=prior, progress=False,
        )  # fmt: skip
        assert run_selfplay(options, log=lambda text: None).games == 2
        settings = data.read_manifest(out)["runs"][0]["settings"]
        return settings, [data.load_shard(path) for path in data.shard_paths(out)]

    plain_settings, plain = play("plain", 0.0)
    _, again = play("again", 0.0)
    settings, mixed = play("mixed", 1.0)
    assert "value_prior" not in plain_settings and settings["value_prior"] == 1.0
    policies = [np.concatenate([s["policy"] for s in run]) for run in (plain, again, mixed)]
    np.testing.assert_array_equal(policies[0], policies[1])  # the seed alone decides, but
    assert policies[0].shape != policies[2].shape or (policies[0] != policies[2]).any()
