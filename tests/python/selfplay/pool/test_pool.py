"""The inference server, the worker pool and the commands, with real processes.

This file doubles as the game module of some pools below (``module=__name__``):
its ``play_training_game`` wraps the real one to record what the module sends,
or to fail a game on purpose, in the worker process.
"""

import os
import signal
import sys

import korvex_self_play
import numpy as np
import pytest
import torch
from korvex.network import model as net
from korvex.selfplay import shards as data
from korvex.selfplay.config import TRAINING, GameConfig
from korvex.selfplay.pool.server import ServerSettings
from korvex.selfplay.pool.session import Session
from korvex.selfplay.pool.transport import InferenceError, LocalTransport, ReplyPipe, WorkerLink
from korvex.selfplay.pool.workers import PoolError
from processes import interrupt_selfplay, korvex

SelfPlayRuntimeError = korvex_self_play.SelfPlayRuntimeError
TINY = {"dim": 7, "channels": 8, "blocks": 1}
_failed_once = []


class _Recording:
    def __init__(self, queue):
        self.queue = queue
        self.states = []

    def put(self, request):
        self.states.append(np.array(request[1], dtype=np.uint8))
        self.queue.put(request)


class _Refusing:
    def __init__(self, queue):
        self.queue = queue

    def put(self, request):
        error = InferenceError("refused by the test")
        self.queue._link.last_error = error
        raise error


def play_training_game(id, config, result_queue, inference_queue, pipe):
    """The module's game, seen through a recording queue (or refused once per worker)."""
    if os.environ.get("KORVEX_TEST_MODE") == "fail-first" and not _failed_once:
        _failed_once.append(True)
        return korvex_self_play.play_training_game(
            id, config, result_queue, _Refusing(inference_queue), pipe
        )
    recording = _Recording(inference_queue)

    class Results:
        def put(self, item):
            result_queue.put((item[0], item[1], np.stack(recording.states)))

    return korvex_self_play.play_training_game(id, config, Results(), recording, pipe)


def _session_with_tiny_server(workers=2, **server):
    session = Session()
    settings = dict(name="model", model=None, fresh=TINY, max_batch=workers, threads=1)
    settings.update(server)
    session.start_server(ServerSettings(**settings))
    return session


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.slow
def test_pool_plays_games_end_to_end_and_replays_what_was_sent(tmp_path):
    records = []
    with _session_with_tiny_server() as session:
        # One simulation a move: the search evaluates exactly the positions of the game.
        pool = session.start_pool(GameConfig(dim=7, sims_per_move=1), 2, module=__name__)
        pool.play({TRAINING: 4}, lambda kind, result, message: records.append(result) or True)
        stats = session.server_stats()
        pids = pool.pids()
    assert not any(_alive(pid) for pid in pids)
    assert len(records) == 4 and pool.counts.games == {TRAINING: 4}
    assert (
        stats["requests"] == sum(len(states) for _, _, states in records) == pool.counts.evaluations
    )
    assert 0 < stats["batches"] <= stats["requests"]

    writer = data.ShardWriter(tmp_path, dim=7, rep=1, shard_games=3)
    for _, record, _ in records:
        writer.add(record)
    writer.finish(failed=0, interrupted=False)
    shards = [data.load_shard(p) for p in data.shard_paths(tmp_path)]
    assert len(shards) == 2
    for game, (_, record, states) in enumerate(records):
        shard = shards[game // 3]
        rows = np.flatnonzero(shard["game"] == game)
        rows = rows[np.argsort(shard["move"][rows])]
        np.testing.assert_array_equal(data.unpack_inputs(shard)[rows], states.astype(bool))
        legal = data.unpack_legal(shard)[rows]
        policy = shard["policy"][rows]
        assert (policy[~legal] == 0).all()
        np.testing.assert_allclose(policy.sum(axis=1), 1.0, atol=1e-5)
        np.testing.assert_allclose(shard["value"][rows].sum(axis=1), 1.0, atol=1e-6)
        assert sum(record[2]) == pytest.approx(1.0)


@pytest.mark.slow
def test_server_answers_each_worker_in_order_and_two_servers_share_one_pipe(tmp_path):
    torch.manual_seed(1)
    nets = {}
    for name in ("model", "baseline"):
        nets[name] = net.PolicyValueNet(net.NetSettings(**TINY)).eval()
        net.save_checkpoint(nets[name], tmp_path / f"{name}.pt")
    with Session() as session:
        for name in nets:
            session.start_server(
                ServerSettings(
                    name=name, model=str(tmp_path / f"{name}.pt"), max_batch=8, threads=1
                )
            )
        transport = LocalTransport(session.directory)
        rng = np.random.default_rng(0)
        links = [WorkerLink() for _ in range(3)]
        # Worker 2 sends planes last (rep 2) to networks that read planes first.
        reps = [1, 1, 2]
        clients = [{n: transport.connect(n, i, reps[i], links[i]) for n in nets} for i in range(3)]
        pipes = [ReplyPipe(link) for link in links]
        for rnd in range(4):
            planes = rng.random((3, 5, 7, 7)) < 0.3
            states = planes.tolist()
            names = ["model", "baseline", "model"] if rnd % 2 else ["baseline", "model", "baseline"]
            for i in range(3):
                sent = planes[i].transpose(1, 2, 0) if reps[i] == 2 else planes[i]
                clients[i][names[i]].put((i, sent.tolist()))
            for i in (2, 0, 1):
                policy, value = pipes[i].recv()
                assert policy.dtype == value.dtype == np.float32
                with torch.inference_mode():
                    p, v = nets[names[i]](torch.tensor([states[i]]))
                np.testing.assert_allclose(policy, p[0].numpy(), atol=1e-5)
                np.testing.assert_allclose(value, v[0].numpy(), atol=1e-5)
        # A malformed request is answered with an error; the server goes on serving.
        clients[0]["model"]._conn.send_bytes(b"\x01\x07short")
        links[0].pending = clients[0]["model"]._conn
        with pytest.raises(InferenceError) as e:
            pipes[0].recv()
        assert str(e.value) == "malformed request of 7 bytes"
        clients[0]["model"].put((0, states[0]))
        assert pipes[0].recv()[0].shape == (49,)
        with pytest.raises(InferenceError) as e:
            pipes[0].recv()
        assert str(e.value) == "recv without an outstanding request"
        stats = session.servers["model"].stats()
    assert stats["requests"] == 1 + 2 + 1 + 2 + 1  # the malformed request is not counted


@pytest.mark.slow
def test_a_killed_worker_is_reported_and_replaced():
    messages = []
    killed = []

    def on_result(kind, result, message):
        if not killed:
            victim = pool.pids()[0]
            os.kill(victim, signal.SIGKILL)
            killed.append(victim)
        return True

    with _session_with_tiny_server() as session:
        pool = session.start_pool(GameConfig(dim=7, sims_per_move=2), 2, log=messages.append)
        pool.play({TRAINING: 5}, on_result)
        pids = pool.pids()
    assert pool.counts.games == {TRAINING: 5}
    assert pool.counts.deaths == 1
    assert messages == ["worker 0 died (killed by SIGKILL); starting a new worker"]
    assert pool._children.next_id == 3 and killed[0] not in pids  # worker 2 took worker 0's place
    assert not any(_alive(pid) for pid in pids + killed)


@pytest.mark.slow
def test_failed_games_are_counted_reported_and_played_again(monkeypatch):
    monkeypatch.setenv("KORVEX_TEST_MODE", "fail-first")
    messages = []
    with _session_with_tiny_server() as session:
        pool = session.start_pool(
            GameConfig(dim=7, sims_per_move=1), 2, log=messages.append, module=__name__
        )
        pool.play({TRAINING: 3}, lambda *args: True)
    assert pool.counts.games == {TRAINING: 3} and pool.counts.failed == 2
    assert sorted(messages) == [
        "worker 0: game failed (status 1): InferenceError: refused by the test",
        "worker 1: game failed (status 1): InferenceError: refused by the test",
    ]


@pytest.mark.slow
def test_workers_ended_by_the_runtime_error_are_replaced_until_the_pool_gives_up():
    messages = []
    with _session_with_tiny_server() as session:
        pool = session.start_pool(GameConfig(dim=7, rep=3, sims_per_move=1), 2, log=messages.append)
        with pytest.raises(PoolError) as e:
            pool.play({TRAINING: 3}, lambda *args: True)
    cause = "SelfPlayRuntimeError: Invalid representation type"
    assert (
        str(e.value) == f"giving up after 4 failed games or workers in a row; last cause: {cause}"
    )
    assert messages[0].endswith(f"died ({cause}); starting a new worker")
    assert pool.counts.deaths == 4


@pytest.mark.slow
def test_a_dead_server_stops_the_pool_with_its_name():
    def on_result(kind, result, message):
        os.kill(session.servers["model"].process.pid, signal.SIGKILL)
        return True

    with _session_with_tiny_server() as session:
        pool = session.start_pool(GameConfig(dim=7, sims_per_move=2), 2)
        with pytest.raises(PoolError) as e:
            pool.play({TRAINING: 20}, on_result)
        pids = pool.pids()
    assert str(e.value) == "the inference server 'model' stopped unexpectedly"
    assert not any(_alive(pid) for pid in pids)


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("run") / "out"
    done = korvex(
        "selfplay", "--engine", "pool", "--games", "3", "--sims", "2", "--workers", "2",
        "--dim", "7",
        "--channels", "8", "--blocks", "1", "--threads", "1", "--shard-games", "2",
        "--out", str(out),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    return out, done


@pytest.mark.slow
def test_selfplay_command_writes_shards_and_a_summary(tiny_run):
    out, done = tiny_run
    assert "no --model given: playing with a freshly initialised default network" in done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "games: 3" and lines[-2:] == [
        "workers replaced: 0",
        f"written: 2 shard(s) in {out}",
    ]
    assert "failed games: 0" in lines
    manifest = data.read_manifest(out)
    assert manifest["games"] == 3 and manifest["dim"] == 7
    assert sorted(p.name for p in out.iterdir()) == [
        ".lock",
        "manifest.json",
        "network.pt",
        "shard-000000.npz",
        "shard-000001.npz",
    ]
    run = manifest["runs"][0]
    assert run["network"]["fresh"] is True and run["settings"]["sims"] == 2
    assert lines[1] == f"positions: {manifest['positions']}"


def test_show_command_prints_the_board_and_writes_pictures(tiny_run, tmp_path):
    out, _ = tiny_run
    done = korvex(
        "show", str(out), "--game", "2", "--png", str(tmp_path / "g.png"),
        "--animate", str(tmp_path / "a.png"),
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"game 2 from {out / 'shard-000001.npz'}: ")
    board = lines[5:12]
    assert all(len(row.split()) == 7 and set(row.split()) <= set(".RBYG") for row in board)
    assert (tmp_path / "g.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "a.png").stat().st_size > 0
    missing = korvex("show", str(out), "--game", "3")
    assert missing.returncode == 1 and missing.stderr == f"korvex show: no game 3 in {out}\n"


@pytest.mark.slow
def test_ctrl_c_stops_the_run_cleanly_with_whole_shards(tmp_path):
    out = tmp_path / "out"
    manifest = interrupt_selfplay(
        [sys.executable, "-m", "korvex", "selfplay", "--engine", "pool", "--games", "1000",
         "--sims", "2", "--workers", "2", "--dim", "7", "--channels", "8", "--blocks", "1",
         "--threads", "1", "--shard-games", "1", "--out", str(out)],
        out, processes=4,  # parent, server, two workers
    )  # fmt: skip
    games = [
        np.unique(data.load_shard(out / s["file"])["game"]).tolist() for s in manifest["shards"]
    ]
    assert games == [[g] for g in range(manifest["games"])]
