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
    temperature: float = 0.0,
    progress: bool | None = None,
    log=None,
) -> dict | None:
    """Plays the matches (their games appended to ``out``/matches.jsonl); None when they
    were interrupted."""
    from .evaluate import EvalOptions, run_eval

    opponents = {"random": "random", "greedy": "greedy", "previous": previous}
    report = run_eval(
        EvalOptions(
            model=candidate,
            opponents=list(opponents.values()),
            games=games,
            temperature=temperature,
            dim=dim,
            out=out,
            workers=workers,
            progress=progress,
        ),
        log=log,
    )
    if report.interrupted:
        return None
    results = {}
    for name, result in zip(opponents, report.results, strict=True):
        # A fixed match has no interval: its one value is the whole measurement.
        low, high = result.ci95 or (result.win_rate, result.win_rate)
        results[name] = {
            "win_rate": result.win_rate,
            "low": low,
            "high": high,
            "games": result.games,
        }
    return results
