"""Measuring a network: matches against random players and against a baseline network.

Both kinds of match put the network under test in seat 0 and score seat 0's
payoff (1 for a win, 1/k for a k-way shared win, 0 for a loss). The win rate
is the mean payoff, ties counted as shares; its 95% interval is the Wilson
score interval, which stays inside [0, 1] and is conservative for shared
wins (a payoff in [0, 1] with mean p has variance at most p(1 - p)). With four
equal players the expected rate is 0.25.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field

from .selfplay import (
    MATCH,
    RANDOM,
    GameConfig,
    Session,
    default_threads,
    interruptible,
    uninterrupted,
)

Z95 = 1.959963984540054


def wilson_interval(mean: float, n: int, z: float = Z95) -> tuple[float, float]:
    if n <= 0:
        return 0.0, 1.0
    denominator = 1 + z * z / n
    centre = (mean + z * z / (2 * n)) / denominator
    half = z * math.sqrt(max(0.0, mean * (1 - mean)) / n + z * z / (4 * n * n)) / denominator
    return max(0.0, centre - half), min(1.0, centre + half)


@dataclass
class MatchResult:
    opponent: str
    payoffs: list[float] = field(default_factory=list)

    @property
    def games(self) -> int:
        return len(self.payoffs)

    @property
    def win_rate(self) -> float:
        return sum(self.payoffs) / len(self.payoffs) if self.payoffs else 0.0

    def line(self) -> str:
        if not self.payoffs:
            return f"vs {self.opponent}: no game finished"
        low, high = wilson_interval(self.win_rate, self.games)
        wins = sum(1 for p in self.payoffs if p == 1.0)
        shared = sum(1 for p in self.payoffs if 0.0 < p < 1.0)
        return (
            f"vs {self.opponent}: win rate {self.win_rate:.3f} (95% CI {low:.3f}-{high:.3f}) over "
            f"{self.games} games: {wins} won, {shared} shared, {self.games - wins - shared} lost"
        )


@dataclass
class EvalOptions:
    model: str
    games: int
    baseline: str | None = None
    workers: int = field(default_factory=lambda: os.cpu_count() or 1)
    dim: int | None = None
    max_batch: int | None = None
    batch_timeout: float = 0.002
    threads: int | None = None
    progress: bool | None = None


def run_eval(options: EvalOptions, log=None) -> list[MatchResult]:
    """Plays the matches; Ctrl-C ends them with the games finished so far."""
    from .inference import ServerSettings
    from .progress import Progress

    if options.games < 1:
        raise ValueError("--games must be at least 1")
    if options.workers < 1:
        raise ValueError("--workers must be at least 1")
    plan = {RANDOM: options.games}
    if options.baseline is not None:
        plan[MATCH] = options.games
    results = {RANDOM: MatchResult("random players")}
    if options.baseline is not None:
        results[MATCH] = MatchResult(f"baseline {options.baseline}")
    progress = Progress("games", total=sum(plan.values()), desc="eval", enabled=options.progress)
    say = log or progress.message
    session = None
    try:
        with interruptible():
            session = Session()
            workers = options.workers
            threads = options.threads or default_threads()
            servers = [("model", options.model)]
            if options.baseline is not None:
                servers.append(("baseline", options.baseline))
                threads = max(1, threads // 2)
            infos = [
                session.start_server(
                    ServerSettings(
                        name=name,
                        model=path,
                        max_batch=options.max_batch or workers,
                        timeout=options.batch_timeout,
                        threads=threads,
                    )
                )
                for name, path in servers
            ]
            dim = options.dim or infos[0]["settings"]["dim"]
            config = GameConfig(dim=dim, rep=infos[0]["settings"]["rep"])
            pool = session.start_pool(config, workers, log=say)

            def on_result(kind, result, message) -> bool:
                try:
                    payoff = float(result[1])
                except (TypeError, ValueError, IndexError):
                    return False
                if not 0.0 <= payoff <= 1.0:
                    return False
                results[kind].payoffs.append(payoff)
                return True

            def on_tick() -> None:
                done = sum(r.games for r in results.values())
                rates = {r.opponent.split()[0]: f"{r.win_rate:.2f}" for r in results.values()}
                progress.update(done, **rates)

            pool.play(plan, on_result, on_tick=on_tick)
    except KeyboardInterrupt:
        say("interrupted: results of the games finished so far")
    finally:
        with uninterrupted():
            progress.close()
            if session is not None:
                session.close()
    return list(results.values())
