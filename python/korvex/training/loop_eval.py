"""The loop's evaluation phase: the candidate network against fixed and previous players.

The results are a dict by opponent (``random``, ``greedy``, ``previous``), each
with the candidate's win rate (ties shared), its 95% interval and the games.
With ``search_sims`` N above 0 there is one more match, ``uct``: the candidate
choosing with the tree search at N simulations a move (``NET@N``) against
three ``uct:N``, plain search with no learning at the same number of
simulations, so the curve shows whether the trainer has passed it. With
``fixed`` False only the previous network is played (what a gate needs).

The games go to the loop's ``matches.jsonl``, each line marked with the
phase's ``matches_writer`` (in the loop's state), so that a phase resumed
after a stop takes back exactly the games it had played (``take_back``),
however many others were recorded in the file meanwhile.
"""

from __future__ import annotations

import os
import secrets


def writer_mark(iteration: int) -> str:
    """The mark of the match lines of iteration ``iteration``'s evaluation: unique to it
    (a loop folder copied or begun again cannot share it)."""
    return f"loop-eval-{iteration:04d}-{secrets.token_hex(6)}"


def take_back(folder: str | os.PathLike, state: dict) -> int:
    """Removes the games of the evaluation that ``state`` began, and returns how many.

    Those are the lines from ``matches_offset`` on marked ``matches_writer``. A
    loop stored before the games were marked has no mark: its evaluation's games
    are the lines from the offset whose player under test is its candidate (every
    other writer's, a person's games from ``korvex play --run`` above all, stay).
    """
    from korvex.matches.player_names import PlayerError, parse_player
    from korvex.matches.records import recorded_player, retract

    mark = state.get("matches_writer")
    candidate = os.path.normpath(state["candidate"])

    def mine(record: dict) -> bool:
        if mark is not None:
            return record.get("writer") == mark
        model = record.get("model")
        if not isinstance(model, str):
            return False
        try:
            path = parse_player(recorded_player(model, folder)).path
        except PlayerError:
            return False
        return path is not None and os.path.normpath(path) == candidate

    return retract(folder, state["matches_offset"], mine)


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
    writer: str | None = None,
) -> dict | None:
    """Plays the matches (their games appended to ``out``/matches.jsonl, marked ``writer``);
    None when they were interrupted."""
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
                writer=writer,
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
