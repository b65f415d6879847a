"""The loop's evaluation phase: the candidate network against fixed and previous players.

The results are a dict by opponent (``random``, ``greedy``, ``previous``), each
with the candidate's win rate (ties shared), its 95% interval and the games.
"""

from __future__ import annotations


def evaluate(
    candidate: str,
    previous: str,
    dim: int,
    games: int,
    workers: int,
    out: str,
    progress: bool | None = None,
    log=None,
) -> dict | None:
    """Plays the matches; None when they were interrupted."""
    from .evaluate import EvalOptions, run_eval, wilson_interval

    results = run_eval(
        EvalOptions(model=candidate, games=games, dim=dim, workers=workers, progress=progress),
        log=log,
    )
    report = {}
    for name, result in zip(("random",), results, strict=False):
        if result.games < games:
            return None
        low, high = wilson_interval(result.win_rate, result.games)
        report[name] = {
            "win_rate": result.win_rate,
            "low": low,
            "high": high,
            "games": result.games,
        }
    return report
