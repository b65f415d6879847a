"""A loop's settings, stored in its state, and its budget.

``LoopSettings`` is what every iteration of a loop does, and how a stored one is
read back (settings added since it was stored take the values they had before);
``Budget`` is how much of the loop's life is spent.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields

from korvex.runtime.cores import usable_cores
from korvex.settings import (
    LOOP_SETTINGS,
    SETTINGS,
    applies,
    check_options,
    option,
    options_of,
    settings_of,
    shared,
)


class LoopError(RuntimeError):
    """The loop cannot start or go on; the message says why."""


@dataclass
class LoopSettings:
    """What every iteration does; stored in the state, so a resumed loop goes on alike.

    Every field is a setting of the table (``option``): those that self-play and
    training take too are theirs, which the loop passes on by name and plays at their
    defaults unless it says otherwise here; the others are the loop's own
    (``LOOP_SETTINGS``).
    """

    dim: int = option("dim", 10)
    # A loop on a larger side begins on curriculum_dim (korvex.training.stages); a loop
    # stored before the setting has one stage.
    curriculum_dim: int = option("curriculum_dim", table=LOOP_SETTINGS)
    curriculum_iterations: int = option("curriculum_iterations", before=0, table=LOOP_SETTINGS)
    channels: int = option("channels", table=LOOP_SETTINGS)
    blocks: int = option("blocks", table=LOOP_SETTINGS)
    # On since the hours of 2026-12-19; a loop stored before the setting has none.
    derived_planes: bool = option("derived_planes", before=False, table=LOOP_SETTINGS)
    remaining_pieces: bool = option("remaining_pieces", table=LOOP_SETTINGS)
    games: int = option("games", table=LOOP_SETTINGS)
    sims: int = option("sims", 32)
    sample_moves: int = option("sample_moves")
    c_init: float = option("c_init")
    dirichlet_alpha: float = option("dirichlet_alpha")
    noise_fraction: float = option("noise_fraction")
    cache: int = option("cache", 200_000)  # per engine process
    workers: int = option("workers", table=LOOP_SETTINGS)  # 0: one per usable core
    threads: int = option("threads", table=LOOP_SETTINGS)  # 0: the usable cores
    train_steps: int = option("train_steps", table=LOOP_SETTINGS)
    train_ratio: float = option("train_ratio", table=LOOP_SETTINGS)  # 0: train_steps
    window: int = option("window", 50_000)
    batch: int = option("batch")
    lr: float = option("lr", 1e-2)
    # Training iteration by iteration at lr_at(budget spent); a loop with no budget,
    # or resumed with another one, follows the budget it runs under.
    lr_final: float = option("lr_final", table=LOOP_SETTINGS)
    weight_decay: float = option("weight_decay", 1e-2)
    value_weight: float = option("value_weight", 0.25)
    # Self-play and the matches play the moving average of the weights (0 = the
    # weights themselves).
    ema_decay: float = option("ema_decay")
    # Heads trained on the finished game (0 = off); a loop's network gets the
    # heads whose weight is above 0 in its first run.
    # Both at 0.5 since the hours of 2026-12-19 (with first-play urgency): a loop
    # stored before the heads existed resumes without them.
    owner_weight: float = option("owner_weight", 0.5, before=0.0)
    score_weight: float = option("score_weight", 0.5, before=0.0)
    # Self-play mixes a prior from the squares each seat covers into every value:
    # this weight in the first iteration, falling in a straight line to 0 at
    # iteration value_prior_iterations + 1, as the value head learns.
    value_prior: float = option("value_prior")
    value_prior_iterations: int = option("value_prior_iterations", table=LOOP_SETTINGS)
    rotate: bool = option("rotate", True)
    skip_forced: bool = option("skip_forced")
    precision: str = option("precision")
    eval_games: int = option("eval_games", table=LOOP_SETTINGS)  # per opponent
    eval_temperature: float = option("eval_temperature", table=LOOP_SETTINGS)
    # The network with the tree search (NET@N) against three uct:N; 0: no such match.
    eval_sims: int = option("eval_sims", table=LOOP_SETTINGS)
    # The matches are played in every eval_every-th iteration and the last one; the
    # iterations between only play the previous network, and only when a gate needs it.
    # 4 since the hours of 2026-12-19 (the matches took 29% of an hour); a loop stored
    # before the setting resumes evaluating every iteration.
    eval_every: int = option("eval_every", before=1, table=LOOP_SETTINGS)
    gate: float | None = option("gate", table=LOOP_SETTINGS)
    # The matches in a process of their own on this many of the usable cores, beside
    # the next iteration (korvex.training.loop_background); 0: in turn, after training.
    eval_cores: int = option("eval_cores", table=LOOP_SETTINGS)
    shard_games: int = option("shard_games", 8)
    search: str = option("search", before="puct")
    gumbel_actions: int = option("gumbel_actions")
    c_visit: float = option("c_visit")
    # Before it was a setting the Gumbel search played c_scale 1.
    c_scale: float = option("c_scale", before=1.0)
    # The search levers of self-play (korvex.selfplay.batched.driver), off at their defaults; loops
    # stored before them resume with them off.
    playout_cap: float = option("playout_cap")
    fast_sims: int = option("fast_sims")
    forced_playouts: float = option("forced_playouts")
    fpu_reduction: float | None = option("fpu_reduction", 0.1, before=None)
    # Self-play records each move's search value and training mixes this share of
    # it into the value target.
    search_value: float = option("search_value")
    # Training mixes in the whole share from iteration search_value_iterations + 1 on,
    # rising to it in a straight line from 0 in the first (0: the whole share throughout).
    search_value_iterations: int = option("search_value_iterations", table=LOOP_SETTINGS)
    # The value target: a softmax of the final scores at this temperature (0: the payoff).
    # 2 since the hours of 2026-12-20 (ahead in six seeds of six against three random
    # players, and with search pooled); a loop stored before the setting resumes with the payoff.
    score_temperature: float = option("score_temperature", 2.0, before=0.0)

    # A loop's network is fixed by its first run.
    FIXED = ("dim", "channels", "blocks", "derived_planes", "remaining_pieces")

    @classmethod
    def merged(cls, stored: dict | None, given: dict, defaults: dict | None = None) -> LoopSettings:
        """The settings a loop plays: those ``given`` over the ``stored`` ones, or over
        ``defaults`` (a stage's, where they differ from the class's) for a new loop."""
        carried = settings_of(cls)
        known = {f.name for f in fields(cls)}
        given = {k: v for k, v in given.items() if k in known and v is not None}
        if stored is None:
            return cls._checked((defaults or {}) | given, given)
        # What the loop played: the stored settings, and for those it was stored before,
        # what loops played then.
        kept = {
            n: f.metadata["before"] for n, f in options_of(cls).items() if "before" in f.metadata
        }
        kept |= {k: v for k, v in stored.items() if k in known}
        for name in (*cls.FIXED, "curriculum_dim"):
            if name in given and given[name] != kept.get(name):
                whose = "network" if name in cls.FIXED else "schedule"
                raise LoopError(
                    f"this loop's {whose} has {name} {kept.get(name)}; "
                    f"it cannot change to {given[name]}"
                )
        # Settings of a search the loop did not play never took effect: a loop that
        # takes that search up starts from their defaults, not from what it stored.
        return cls._checked(
            {
                name: value
                for name, value in kept.items()
                if name not in carried or applies(carried[name], kept)
            }
            | given,
            given,
        )

    @classmethod
    def _checked(cls, values: dict, given: dict) -> LoopSettings:
        settings = cls(**values)
        settings.check()
        carried = settings_of(cls)
        for name in given.keys() & carried.keys():
            setting = carried[name]
            if setting.only is not None and not applies(setting, vars(settings)):
                other, wanted = setting.only
                raise LoopError(f"{setting.flag} applies to {SETTINGS[other].flag} {wanted} only")
        return settings

    def check(self) -> None:
        """Refuses settings that self-play or training cannot use, before anything is played."""
        from korvex.selfplay.batched.engine import GumbelSettings, SearchLevers, check_search

        try:
            check_options(self)
            check_search(
                self.search,
                GumbelSettings(**shared(self, GumbelSettings)),
                SearchLevers(**shared(self, SearchLevers)),
                self.sims,
            )
        except ValueError as e:
            raise LoopError(str(e)) from None
        if self.eval_cores and self.gate is not None:
            raise LoopError("--eval-cores applies without --gate only: a gate waits for its match")

    def value_prior_at(self, iteration: int) -> float:
        """The value prior's weight in iteration ``iteration`` (from 1)."""
        left = 1.0 - (iteration - 1) / self.value_prior_iterations
        return self.value_prior * max(0.0, left)

    def search_value_at(self, iteration: int) -> float:
        """The share of the search's value in iteration ``iteration``'s value target."""
        if not self.search_value_iterations:
            return self.search_value
        return self.search_value * min(1.0, (iteration - 1) / self.search_value_iterations)

    def lr_at(self, spent: float) -> float:
        """The learning rate with ``spent`` (0 to 1, as ``Budget.spent``) of the budget gone."""
        fall = 0.5 * (1.0 + math.cos(math.pi * spent))
        return self.lr * (self.lr_final + (1.0 - self.lr_final) * fall)

    def steps_for(self, positions: int) -> int:
        """The training steps of an iteration whose self-play wrote ``positions``."""
        if not self.train_ratio:
            return self.train_steps
        return max(1, math.ceil(self.train_ratio * positions / self.batch))

    def heads(self) -> dict[str, int]:
        """The heads a loop's network needs: those whose loss weight is above 0."""
        from korvex.training.train import heads_for

        return heads_for(self.owner_weight, self.score_weight)

    def net_settings(self):
        """A new loop's network, when it is not begun from a checkpoint."""
        from korvex.network.checkpoint import PIECES_FORM, NetSettings

        return NetSettings(
            dim=self.dim,
            channels=self.channels,
            blocks=self.blocks,
            derived_planes=int(self.derived_planes),
            remaining_pieces=PIECES_FORM if self.remaining_pieces else 0,
            **self.heads(),
        )

    def outcome(self) -> bool:
        """Whether self-play records the finished games' owners and scores."""
        return self.owner_weight > 0 or self.score_weight > 0

    def worker_count(self) -> int:
        """Self-play's worker processes: the cores but the evaluation's own share."""
        return self.workers or max(1, usable_cores() - self.eval_cores)

    def selfplay_options(self, games: int, out: str, model: str, iteration: int = 1, **more):
        """Self-play as iteration ``iteration`` plays it (``more``: the run's own options)."""
        from korvex.selfplay.options import SelfPlayOptions

        return SelfPlayOptions(
            games=games,
            out=out,
            workers=self.worker_count(),
            model=model,
            **(shared(self, SelfPlayOptions) | {"value_prior": self.value_prior_at(iteration)}),
            outcome=self.outcome(),
            **more,
        )

    def train_options(
        self, directories: list[str], out: str, init: str, steps: int, iteration: int = 1, **more
    ):
        """Training as iteration ``iteration`` trains (``more``: the run's own options)."""
        from korvex.training.train import TrainOptions

        return TrainOptions(
            directories=directories,
            out=out,
            init=init,
            steps=steps,
            threads=self.threads or (self.worker_count() if self.eval_cores else None),
            **(
                shared(self, TrainOptions)
                | {"search_value": self.search_value_at(iteration)}
                | more
            ),
        )


@dataclass
class Budget:
    hours: float | None = None
    iterations: int | None = None  # in all, counting earlier runs

    def spent(self, iterations: int, seconds: float) -> float:
        """The share of the budget gone after ``iterations`` in ``seconds`` (the larger of
        the two where both are set; 0 with neither)."""
        shares = [0.0]
        if self.iterations:
            shares.append(iterations / self.iterations)
        if self.hours:
            shares.append(seconds / (self.hours * 3600))
        return min(max(shares), 1.0)
