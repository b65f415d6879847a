"""A tiny loop and in-process fakes of its self-play and evaluation, for the loop's tests."""

import os
from types import SimpleNamespace

import torch
from korvex.matches import records as matches
from korvex.selfplay import run as selfplay
from korvex.selfplay import shards as data
from korvex.training import loop, loop_eval
from recorded import training_record

TINY = {
    "dim": 6,
    "channels": 4,
    "blocks": 0,
    "games": 3,
    "sims": 2,
    "workers": 2,
    "threads": 1,
    "train_steps": 3,
    "batch": 16,
    "eval_games": 2,
    "eval_sims": 3,
    "eval_every": 1,  # the matches in every iteration, each tested
    # Without the heads the loop's tests train through train.losses, which some replace.
    "owner_weight": 0.0,
    "score_weight": 0.0,
}


class Killed(BaseException):
    """Stands for a kill: nothing after it runs, not even the state's last save."""


class Records:
    """Four recorded games of each board side asked for, played once."""

    def __init__(self):
        self._games = {}

    def __getitem__(self, dim):
        if dim not in self._games:
            self._games[dim] = [training_record(dim, 2, seed) for seed in range(4)]
        return self._games[dim]


class Fakes:
    """Self-play that writes recorded games of its board side and an evaluation that
    writes match lines, in-process; ``kill`` (a count of games, or of evaluation
    lines) ends either with a kill once."""

    def __init__(self, records, monkeypatch):
        self.records = records
        self.kill = {}
        self.played = []  # the networks self-play used
        self.rates = []
        self.between_games = lambda folder: None  # what else happens while it evaluates
        monkeypatch.setattr(selfplay, "run_selfplay", self.selfplay)
        monkeypatch.setattr(loop_eval, "evaluate", self.evaluate)

    def _maybe_kill(self, what, count):
        if self.kill.get(what) == count:
            del self.kill[what]
            raise Killed

    def selfplay(self, options, log=None):
        games = self.records[options.dim]
        writer = data.ShardWriter(options.out, options.dim, 1, options.shard_games, options.outcome)
        writer.begin_run({}, {"path": options.model})
        self.played.append(os.path.basename(options.model))
        for n in range(options.games):
            self._maybe_kill("selfplay", n)
            writer.add(games[writer.next_game % len(games)])
        writer.finish(failed=0, interrupted=False)
        return SimpleNamespace(interrupted=False, seconds=1.0)

    def evaluate(self, candidate, previous, out, games, dim, writer=None, **kwargs):
        model = matches.player_name(candidate, out)
        record = matches.match_record(
            0, dim, [model, *["random"] * 3], [], [1, 0, 0, 0], [1, 0, 0, 0], 0.0, "random", model
        )
        lines = matches.MatchWriter(out, writer)
        try:
            for n in range(games):
                self.between_games(out)
                self._maybe_kill("eval", n)
                lines.write(record)
        finally:
            lines.close()
        rate = self.rates.pop(0) if self.rates else 1.0
        return {"previous": {"win_rate": rate, "low": 0.0, "high": 1.0, "games": games}}


def quick_loop(directory, **settings):
    torch.manual_seed(0)  # the fresh network
    return loop.Loop(
        directory, {**TINY, "shard_games": 1, **settings}, log=lambda text: None, progress=False
    )
