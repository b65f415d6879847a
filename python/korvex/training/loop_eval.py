"""The loop's evaluation phase: the candidate network against fixed and previous players.

The results are a dict by opponent (``random``, ``greedy``, ``previous``), each
with the candidate's win rate (ties shared), its 95% interval and the games.
With ``search_sims`` N above 0 there is one more match, ``uct``: the candidate
choosing with the tree search at N simulations a move (``NET@N``) against
three ``uct:N``, plain search with no learning at the same number of
simulations, so the curve shows whether the trainer has passed it. With
``fixed`` False only the previous network is played (what a gate needs).
"""

from __future__ import annotations


def _result(result) -> dict:
    # A fixed match has no interval: its one value is the whole measurement.
    low, high = result.ci95 or (result.win_rate, result.win_rate)
    return {"win_rate": result.win_rate, "low": low, "high": high, "games": result.games}


def evaluate(
    candidate: str,
    previous: str,
    dim: int,
    games: int,
    workers: int,
    out: str,
    temperature: float = 0.0,
    search_sims: int = 0,
    fixed: bool = True,
    progress: bool | None = None,
    log=None,
) -> dict | None:
    """Plays the matches (their games appended to ``out``/matches.jsonl); None when they
    were interrupted."""
    from korvex.matches.evaluate import EvalOptions, run_eval

    def play(model: str, opponents: list[str]):
        report = run_eval(
            EvalOptions(
                model=model,
                opponents=opponents,
                games=games,
                temperature=temperature,
                dim=dim,
                out=out,
                workers=workers,
                progress=progress,
            ),
            log=log,
        )
        return None if report.interrupted else report.results

    opponents = {"random": "random", "greedy": "greedy"} if fixed else {}
    opponents["previous"] = previous
    played = play(candidate, list(opponents.values()))
    if played is None:
        return None
    results = {name: _result(r) for name, r in zip(opponents, played, strict=True)}
    if fixed and search_sims > 0:
        searched = play(f"{candidate}@{search_sims}", [f"uct:{search_sims}"])
        if searched is None:
            return None
        results["uct"] = {**_result(searched[0]), "sims": search_sims}
    return results
