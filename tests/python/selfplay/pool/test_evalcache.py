"""The inference server's evaluation cache: the table, and a real server with it."""

import json

import numpy as np
import pytest
import torch
from korvex.network import model as net
from korvex.selfplay.options import SelfPlayOptions
from korvex.selfplay.pool.cache import EvaluationCache, request_key, split_batch
from korvex.selfplay.pool.server import ServerSettings
from korvex.selfplay.pool.session import Session
from korvex.selfplay.pool.transport import LocalTransport, ReplyPipe, Request, WorkerLink
from korvex.selfplay.run import run_selfplay

TINY = {"dim": 7, "channels": 8, "blocks": 1}


def request(body: bytes, rep=1, dim=7):
    return Request(conn=None, worker=0, rep=rep, dim=dim, body=body)


def test_the_table_keeps_the_most_recently_used_entries():
    cache = EvaluationCache(2)
    rows = {k: np.full(3, i, np.float32) for i, k in enumerate(b"abc")}
    cache.put(b"a", rows[ord("a")])
    cache.put(b"b", rows[ord("b")])
    assert cache.get(b"a") is not None  # a is now the most recent: b goes first
    cache.put(b"c", rows[ord("c")])
    assert len(cache) == 2 and cache.get(b"b") is None
    np.testing.assert_array_equal(cache.get(b"c"), rows[ord("c")])
    assert (cache.hits, cache.lookups) == (2, 3)
    source = np.zeros(3, np.float32)
    cache.put(b"d", source)
    source[0] = 9.0  # the cache holds its own copy
    assert cache.get(b"d")[0] == 0.0
    with pytest.raises(ValueError, match="^an evaluation cache holds at least 1 entry, got 0$"):
        EvaluationCache(0)


def test_keys_tell_layout_side_and_position_apart():
    body = bytes(5 * 49)
    keys = {
        request_key(r)
        for r in [request(body), request(body, rep=2), request(bytes(5 * 49 - 1) + b"\1")]
    }
    assert len(keys) == 3
    assert request_key(request(body)) == request_key(request(bytes(body)))
    assert len(request_key(request(body))) == 16


def test_a_position_asked_twice_in_one_batch_is_one_unit():
    cache = EvaluationCache(8)
    a, b = bytes(5 * 49), b"\1" * (5 * 49)
    cache.put(request_key(request(b)), np.ones(54, np.float32))
    batch = [request(a), request(b), request(a), request(a)]
    answered, units = split_batch(batch, cache)
    assert [r for r, _ in answered] == [batch[1]]
    assert units == [(request_key(batch[0]), [batch[0], batch[2], batch[3]])]
    assert (cache.hits, cache.lookups) == (3, 4)
    answered, units = split_batch(batch, None)
    assert answered == [] and units == [(None, [r]) for r in batch]


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    torch.manual_seed(0)
    path = tmp_path_factory.mktemp("net") / "tiny.pt"
    net.save_checkpoint(net.PolicyValueNet(net.NetSettings(**TINY)).eval(), path)
    return str(path)


def serve_sequence(model, cache: int, sequence, pairs=()):
    """Replies of a real server to `sequence` (positions sent one at a time by
    worker 0), then to each pair of positions sent at once by workers 0 and 1."""
    with Session() as session:
        session.start_server(ServerSettings(name="model", model=model, max_batch=2, cache=cache))
        transport = LocalTransport(session.directory)
        links = [WorkerLink(), WorkerLink()]
        clients = [transport.connect("model", i, 1, links[i]) for i in range(2)]
        pipes = [ReplyPipe(link) for link in links]
        replies = []
        for planes in sequence:
            clients[0].put((0, planes.tolist()))
            replies.append(np.concatenate(pipes[0].recv()))
        for first, second in pairs:
            clients[0].put((0, first.tolist()))
            clients[1].put((1, second.tolist()))
            replies += [np.concatenate(pipes[i].recv()) for i in (0, 1)]
        return replies, session.server_stats()


@pytest.mark.slow
def test_a_server_with_a_cache_answers_exactly_as_one_without(checkpoint):
    rng = np.random.default_rng(0)
    a, b, c = (rng.random((3, 5, 7, 7)) < 0.3).astype(bool)
    sequence = [a, b, a, c, b, a]
    plain, plain_stats = serve_sequence(checkpoint, 0, sequence)
    cached, stats = serve_sequence(checkpoint, 16, sequence)
    for x, y in zip(plain, cached, strict=True):
        assert x.tobytes() == y.tobytes()
    assert (stats["cache_hits"], stats["cache_lookups"]) == (3, 6)
    assert stats["requests"] == plain_stats["requests"] == 6
    assert stats["batches"] == 3 and plain_stats["batches"] == 6  # only misses reach the network
    assert (plain_stats["cache_hits"], plain_stats["cache_lookups"]) == (0, 0)


@pytest.mark.slow
def test_a_small_cache_forgets_and_a_batch_evaluates_a_position_once(checkpoint):
    rng = np.random.default_rng(1)
    a, b, c = (rng.random((3, 5, 7, 7)) < 0.3).astype(bool)
    replies, stats = serve_sequence(checkpoint, 2, [a, b, c, a], pairs=[(b, b)])
    # a was dropped for c; the pair of b's is one position for the network.
    assert replies[4].tobytes() == replies[5].tobytes()
    assert (stats["cache_hits"], stats["cache_lookups"]) == (1, 6)
    assert stats["batches"] == 5


@pytest.mark.slow
def test_selfplay_with_the_pool_reports_the_cache(tmp_path, capsys):
    from korvex.cli import main as cli

    out = tmp_path / "cli"
    argv = ["selfplay", "--engine", "pool", "--games", "2", "--sims", "8", "--dim", "5"]
    argv += ["--workers", "2"]
    argv += ["--channels", "8", "--blocks", "1", "--cache", "1000", "--no-progress"]
    assert cli.main([*argv, "--out", str(out)]) == 0
    (line,) = [x for x in capsys.readouterr().out.splitlines() if x.startswith("evaluation cache")]
    assert line.endswith(" network rows)")
    manifest = json.loads((out / "manifest.json").read_text())
    assert manifest["runs"][-1]["settings"]["cache"] == 1000
    assert manifest["runs"][-1]["settings"]["server_route"] == "onnxruntime"

    model = str(out / "network.pt")
    runs = {}
    for cache in (1000, 0):
        options = SelfPlayOptions(
            games=2,
            out=str(tmp_path / str(cache)),
            workers=2,
            sims=8,
            model=model,
            cache=cache,
            engine="pool",
        )
        runs[cache] = run_selfplay(options, log=lambda text: None)
    on, off = runs[1000], runs[0]
    assert 0 < on.cache_hits < on.cache_lookups
    assert on.evaluations == on.cache_lookups - on.cache_hits
    assert (off.cache_hits, off.cache_lookups) == (0, 0)
    assert not any(x.startswith("evaluation cache") for x in off.lines())
