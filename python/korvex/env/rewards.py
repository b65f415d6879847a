"""What a finished game gives each seat: its reward, its score and its place."""

from __future__ import annotations

from collections.abc import Sequence

# "payoff": the match payoff, 1 shared by the best scores. "zero_sum": +1 shared by the
# best scores and -1 by the rest, as two-player games give ±1; all four level is 0 each.
SCHEMES = ("payoff", "zero_sum")


def check_scheme(scheme: str) -> str:
    if scheme not in SCHEMES:
        raise ValueError(f"rewards must be payoff or zero_sum, got {scheme!r}")
    return scheme


def final_rewards(payoff: Sequence[float], scheme: str) -> list[float]:
    """Each seat's reward for a game that ended with ``payoff``."""
    if scheme == "payoff":
        return [float(share) for share in payoff]
    winners = sum(share > 0 for share in payoff)
    if winners == len(payoff):
        return [0.0] * len(payoff)
    losers = len(payoff) - winners
    return [1.0 / winners if share > 0 else -1.0 / losers for share in payoff]


def places(scores: Sequence[int]) -> list[int]:
    """Each seat's place, 1 for the best score; level scores share the better place."""
    return [1 + sum(other > score for other in scores) for score in scores]


def final_infos(scores: Sequence[int]) -> list[dict]:
    """What each seat's ``info`` says once the game is over."""
    return [{"score": int(s), "place": p} for s, p in zip(scores, places(scores), strict=True)]
