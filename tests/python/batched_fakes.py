"""Networks that answer the batched driver in tests, and stand-ins for the driver itself.

``play(run, net, dim)`` answers every batch of a ``SelfPlay`` run with ``net``
(``zero_net``, or ``hash_net``, whose logits are a pure function of the
position) until the run is done.

Stand-ins for ``korvex.selfplay.batched.driver.SelfPlay`` in engine processes:

``FakeSelfPlay`` plays each game it is given at once with the single-game
function of the module and a uniform network, then reveals it one move per
round: every answer advances each running game by a move, and a game
finishes when its moves are used up. The positions are blank, so any network
can answer them; the records are real, so the writer accepts them.
"""

from __future__ import annotations

import math
import zlib

import korvex_self_play
import numpy as np


class _UniformHost:
    def __init__(self, dim):
        self.dim = dim
        self.record = None

    def put(self, item):
        if not isinstance(item[1], list):
            self.record = item[1]

    def recv(self):
        return np.zeros(self.dim * self.dim, np.float32), np.zeros(4, np.float32)


class FakeSelfPlay:
    def __init__(self, config, games, threads=1, cache=0, seed=None, search="puct", **gumbel):
        self.config = config
        self.settings = {"threads": threads, "cache": cache, "seed": seed, "search": search}
        self._running = {}  # id -> [record, moves left]
        self._started = set()
        self._finished = []
        self._stats = {"leaves": 0, "network_rows": 0, "cache_hits": 0, "rounds": 0}
        self.start(range(games) if isinstance(games, int) else games)

    def start(self, ids):
        ids = list(ids)
        if len(set(ids)) != len(ids) or self._started & set(ids):
            raise ValueError(f"game ids started twice: {ids}")
        for game_id in ids:
            host = _UniformHost(self.config.dim)
            status = korvex_self_play.play_training_game(0, self.config, host, host, host)
            assert status == 0
            self._running[game_id] = [host.record, len(host.record[0])]
            self._started.add(game_id)

    def done(self):
        return not self._running

    def positions(self):
        d, n = self.config.dim, len(self._running)
        shape = (n, 5, d, d) if self.config.rep == 1 else (n, d, d, 5)
        return np.zeros(shape, np.uint8)

    def answer(self, policy_logits, value_logits):
        n, tiles = len(self._running), self.config.dim**2
        for name, array, shape in (
            ("policy_logits", policy_logits, (n, tiles)),
            ("value_logits", value_logits, (n, 4)),
        ):
            if array.dtype != np.float32 or array.shape != shape:
                raise ValueError(f"{name}: {array.dtype} {array.shape}, expected float32 {shape}")
            if not all(math.isfinite(v) for v in array.ravel().tolist()):
                raise ValueError(f"{name}: not finite")
        self.answered(n)
        for game_id in list(self._running):
            game = self._running[game_id]
            game[1] -= 1
            if game[1] == 0:
                self._finished.append((game_id, game[0]))
                del self._running[game_id]

    def answered(self, rows):
        self._stats["rounds"] += 1
        self._stats["leaves"] += rows
        self._stats["network_rows"] += rows

    def finished(self):
        out, self._finished = self._finished, []
        return out

    def stats(self):
        return dict(self._stats, running=len(self._running))


class FailingSelfPlay(FakeSelfPlay):
    """Its first answer fails, as a run with a broken invariant does."""

    def answered(self, rows):
        raise RuntimeError("search invariant broken")


def planes_of(position, rep):
    """The five planes of one row as sets of tiles."""
    if rep == 2:
        position = np.moveaxis(position, -1, 0)
    return [set(np.flatnonzero(plane).tolist()) for plane in position]


def zero_net(positions, dim):
    count = positions.shape[0]
    return np.zeros((count, dim * dim), np.float32), np.zeros((count, 4), np.float32)


def hash_net(positions, dim, spread=2.0):
    """Logits that are a pure function of the position; the policy's spread ``spread``."""
    policy = np.empty((positions.shape[0], dim * dim), np.float32)
    values = np.empty((positions.shape[0], 4), np.float32)
    for row, position in enumerate(positions):
        rng = np.random.default_rng(zlib.crc32(position.tobytes()))
        policy[row] = rng.normal(0.0, spread, dim * dim)
        values[row] = rng.normal(0.0, 1.0, 4)
    return policy, values


def play(run, net, dim, rep=1, every_row=None):
    """Answers every batch with net until the run is done; returns the records by id."""
    while not run.done():
        positions = run.positions()
        assert positions.dtype == np.uint8
        assert positions.shape[1:] == ((5, dim, dim) if rep == 1 else (dim, dim, 5))
        if every_row is not None:
            for position in positions:
                every_row(planes_of(position, rep))
        run.answer(*net(positions, dim))
    return run.records()
