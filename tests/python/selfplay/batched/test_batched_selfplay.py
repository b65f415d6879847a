"""`korvex selfplay --engine batched` end to end: real engine processes, real native runs."""

import hashlib
import os
import re
import signal
import sys

import numpy as np
import pytest
import torch
from korvex.game import Game
from korvex.network import model as net
from korvex.selfplay import shards as data
from korvex.selfplay.batched.engine import BatchedEngine
from korvex.selfplay.config import GameConfig
from korvex.selfplay.engine import NetworkSource
from processes import interrupt_selfplay, korvex

DIM = 6
SMALL = ["--dim", str(DIM), "--sims", "3", "--channels", "4", "--blocks", "1"]


def _check_games(out, games):
    """Every game in the shards, replayed move by move, shows the recorded inputs and payoff."""
    seen = []
    for path in data.shard_paths(out):
        shard = data.load_shard(path)
        inputs = data.unpack_inputs(shard)
        for game_id in np.unique(shard["game"]).tolist():
            rows = np.flatnonzero(shard["game"] == game_id)
            assert shard["move"][rows].tolist() == list(range(len(rows)))
            game = Game(DIM)
            for row in rows:
                assert game.current_player == shard["player"][row]
                np.testing.assert_array_equal(inputs[row], game.state(1).astype(bool))
                game.apply(int(shard["tile"][row]))
            assert game.is_terminal()
            payoff = np.asarray(game.payoff(), np.float32)
            np.testing.assert_array_equal(shard["value"][rows[0]], payoff)
            np.testing.assert_allclose(shard["policy"][rows].sum(axis=1), 1.0, atol=1e-3)
            seen.append(game_id)
    assert sorted(seen) == list(range(games))


@pytest.mark.slow
def test_batched_selfplay_writes_shards_that_replay_and_records_its_settings(tmp_path):
    out = tmp_path / "out"
    done = korvex(
        "selfplay", "--engine", "batched", "--games", "5", *SMALL, "--processes", "2",
        "--threads", "2", "--games-per-process", "2", "--cache", "100", "--shard-games", "2",
        "--out", str(out), "--no-progress",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "games: 5" and lines[-3:] == [
        "failed games: 0",
        "workers replaced: 0",
        f"written: 3 shard(s) in {out}",
    ]
    manifest = data.read_manifest(out)
    assert lines[1] == f"positions: {manifest['positions']}"
    settings = manifest["runs"][0]["settings"]
    assert {k: settings[k] for k in ("engine", "processes", "threads", "games_per_process")} == {
        "engine": "batched",
        "processes": 2,
        "threads": 2,
        "games_per_process": 2,
    }
    assert settings["cache"] == 100 and settings["sims"] == 3
    _check_games(out, 5)


@pytest.mark.slow
def test_gumbel_selfplay_writes_shards_that_replay_and_records_its_search(tmp_path):
    out = tmp_path / "out"
    done = korvex(
        "selfplay", "--games", "3", *SMALL, "--processes", "1", "--search", "gumbel",
        "--gumbel-actions", "4", "--c-scale", "0.5", "--out", str(out), "--no-progress",
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    settings = data.read_manifest(out)["runs"][0]["settings"]
    assert {k: settings[k] for k in ("search", "gumbel_actions", "c_visit", "c_scale")} == {
        "search": "gumbel",
        "gumbel_actions": 4,
        "c_visit": 50.0,
        "c_scale": 0.5,
    }
    _check_games(out, 3)


@pytest.mark.slow
def test_a_seed_gives_the_same_shards_again_and_another_seed_other_games(tmp_path):
    model = tmp_path / "net.pt"
    torch.manual_seed(0)
    net.save_checkpoint(net.default_network(dim=DIM, channels=4, blocks=1), model)

    def shards(name, seed):
        out = tmp_path / name
        done = korvex(
            "selfplay", "--games", "3", "--dim", str(DIM), "--sims", "4", "--model", str(model),
            "--processes", "1", "--threads", "1", "--games-per-process", "3", "--seed", seed,
            "--out", str(out), "--no-progress",
        )  # fmt: skip
        assert done.returncode == 0, done.stderr
        assert data.read_manifest(out)["runs"][0]["settings"]["seed"] == int(seed)
        return [dict(data.load_shard(path)) for path in data.shard_paths(out)]

    first, again, other = shards("first", "7"), shards("again", "7"), shards("other", "8")
    assert [s.keys() for s in again] == [s.keys() for s in first]
    for a, b in zip(first, again, strict=True):
        for key in a:
            np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    tiles = [np.concatenate([s["tile"] for s in run]) for run in (first, other)]
    assert tiles[0].shape != tiles[1].shape or (tiles[0] != tiles[1]).any()


@pytest.mark.slow
def test_a_killed_engine_process_is_replaced_and_no_game_is_lost(tmp_path):
    messages, killed = [], []
    engine = BatchedEngine(2, 1, games_per_process=3, log=messages.append)
    engine.start(NetworkSource(None, {"dim": DIM, "channels": 4, "blocks": 1}, str(tmp_path / "n")))
    writer = data.ShardWriter(tmp_path / "out", DIM, 1, shard_games=100)

    def on_record(record):
        writer.add(record)
        return True

    def tick():
        if writer.totals.games and not killed:
            killed.append(engine.pids()[0])
            os.kill(killed[0], signal.SIGKILL)

    try:
        engine.play(GameConfig(dim=DIM, sims_per_move=3), 12, on_record, on_tick=tick)
        stats = engine.stats()
    finally:
        engine.close()
    writer.finish(failed=0, interrupted=False)
    (message,) = messages
    assert re.fullmatch(
        r"engine process 0 died \(killed by SIGKILL\); its [0-3] unfinished games are played "
        "again by a new process",
        message,
    )
    assert (stats.replaced, stats.failed) == (1, 0)
    _check_games(tmp_path / "out", 12)


@pytest.mark.slow
def test_ctrl_c_stops_batched_selfplay_with_whole_shards(tmp_path):
    out = tmp_path / "out"
    manifest = interrupt_selfplay(
        [sys.executable, "-m", "korvex", "selfplay", "--engine", "batched", "--games", "1000",
         *SMALL, "--processes", "2", "--threads", "1", "--games-per-process", "4",
         "--shard-games", "1", "--out", str(out)],
        out, processes=3,  # the parent, two engine processes
    )  # fmt: skip
    _check_games(out, manifest["games"])


# The games a tiny seeded run plays with every other setting at its default,
# as one digest of its shards. A change that alters the games of a seeded run
# (a new default, a change to the search, the game or the records) changes it:
# pin the new digest in the same commit and say there why the games changed.
DEFAULTS_DIGEST = "f921c6d39a65d13fb5d5ef89be462aa0530f720e54cec56fc9e6c7e2af3fc2bf"


@pytest.mark.slow
def test_a_seeded_run_at_the_defaults_plays_the_pinned_games(tmp_path, capsys):
    from korvex.cli import main as cli

    model = tmp_path / "net.pt"
    torch.manual_seed(0)
    net.save_checkpoint(net.default_network(dim=DIM, channels=4, blocks=1), model)
    out = tmp_path / "out"
    argv = ["selfplay", "--games", "4", "--dim", str(DIM), "--sims", "8", "--model", str(model),
            "--processes", "1", "--threads", "1", "--seed", "11", "--out", str(out),
            "--no-progress"]  # fmt: skip
    assert cli.main(argv) == 0, capsys.readouterr().err
    shards = [data.load_shard(path) for path in data.shard_paths(out)]
    arrays = {name: np.concatenate([s[name] for s in shards]) for name in shards[0]}
    # By game and move: the digest is of the games, not of how the shards cut them.
    order = np.lexsort((arrays["move"], arrays["game"]))
    digest = hashlib.sha256()
    for name in sorted(arrays):
        array = np.ascontiguousarray(arrays[name][order])
        digest.update(f"{name} {array.dtype.str} {array.shape}\n".encode())
        digest.update(array.tobytes())
    assert (sorted(arrays), digest.hexdigest()) == (sorted(data.ARRAYS), DEFAULTS_DIGEST)
