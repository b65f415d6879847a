"""Real recorded games for the tests: training records, and run directories made of them."""

from __future__ import annotations

import numpy as np
from korvex.selfplay.config import GameConfig
from korvex.selfplay.shards import ShardWriter


class _Host:
    """Queue and pipe in one: random logits for every request, keeps the record."""

    def __init__(self, dim: int, seed: int) -> None:
        self.dim = dim
        self.record = None
        self.rng = np.random.default_rng(seed)

    def put(self, item) -> None:
        if not isinstance(item[1], list):
            self.record = item[1]

    def recv(self):
        return self.rng.normal(size=self.dim * self.dim).astype(np.float32), np.zeros(4, np.float32)


def training_record(dim: int = 7, sims: int = 4, seed: int = 0):
    import korvex_self_play

    host = _Host(dim, seed)
    config = GameConfig(dim=dim, sims_per_move=sims)
    assert korvex_self_play.play_training_game(0, config, host, host, host) == 0
    return host.record


def write_run(directory, games: int = 3, dim: int = 7, shard_games: int = 2):
    """A run directory as ``korvex selfplay`` leaves it, with ``games`` real games."""
    writer = ShardWriter(directory, dim, 1, shard_games)
    writer.begin_run(settings={"sims": 4}, network={"path": "network.pt"})
    for seed in range(games):
        writer.add(training_record(dim, seed=seed))
    writer.finish(failed=0, interrupted=False)
    return directory
