"""Native players over korvex.game games.

A player is an object with a ``name`` and ``choose(games) -> list[int]``: one
legal tile for the player to move of each game, none of the games over. All
run natively, with the interpreter lock released while they think (but
random, which costs less than the release): ``random`` plays a uniformly
random legal tile; ``greedy`` lays the largest piece it can, placed where it
leaves it the most corner anchors minus the opponents' anchors it covers,
ties at random; ``mobility`` lays the placement after which it has the most
legal placements (ties: the largest piece, then greedy's value, then at
random); ``greedy-mobility`` lays the largest piece, placed where it leaves
the most legal placements (ties: greedy's value, then at random); ``uct:N``
searches each move with N simulations of plain UCT, random rollouts to the
end of the game, no network (UCB1 constant 2 on payoffs in [0, 1], a fresh
tree each move, the most-visited tile). ``uct:N`` also tells
what it found: ``decide(game)`` is its tile for one game together with its
``estimates``, the root's visit shares (``visit_shares``). A search can be
dropped: ``decide(game, stop=Stop())`` ends within a simulation of
``stop.set()`` (from any thread) and raises ``SearchStopped``.

A player built without a seed draws a fresh one from the operating system, and
again in every process it is used in, so that workers forked from one parent
do not play the same games; with a seed its choices repeat exactly.
"""

from __future__ import annotations

import os
import secrets
from collections.abc import Sequence

from korvex import _engine
from korvex.game import Game

__all__ = [
    "BASELINES",
    "GreedyMobilityPlayer",
    "GreedyPlayer",
    "MobilityPlayer",
    "RandomPlayer",
    "SearchStopped",
    "Stop",
    "UctPlayer",
    "baseline",
    "visit_shares",
]

SEED_BITS = 64

Stop = _engine.Stop  # the flag that drops a search: set() from any thread


class SearchStopped(Exception):
    """A search whose ``stop`` was set before it finished: it has no tile."""

    def __init__(self) -> None:
        super().__init__("the search was stopped")


def visit_shares(visits: Sequence[tuple[int, int]]) -> dict[int, float]:
    """{tile: share} of a search root's (tile, visits) pairs: each tile's visits over their
    sum, or equal shares when nothing was visited (a position with one legal tile)."""
    total = sum(n for _, n in visits)
    if total == 0:
        return {int(t): 1.0 / len(visits) for t, _ in visits}
    return {int(t): n / total for t, n in visits}


class _NativePlayer:
    name: str
    kind: str  # of the native player

    def __init__(self, seed: int | None = None) -> None:
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, int)):
            raise TypeError(f"seed must be an integer or None, got {type(seed).__name__}")
        self.seed = seed
        self._pid = os.getpid()
        self._native = self._make(seed)

    def _make(self, seed: int | None) -> _engine.Player:
        if seed is None:
            seed = secrets.randbits(SEED_BITS)
        return _engine.Player(self.kind, seed % 2**SEED_BITS, **self._options())

    def _options(self) -> dict:
        return {}

    def _player(self) -> _engine.Player:
        if self.seed is None and os.getpid() != self._pid:
            self._pid = os.getpid()
            self._native = self._make(None)
        return self._native

    def choose(self, games: Sequence[Game]) -> list[int]:
        """One tile for each game, for its player to move."""
        return self._player().choose(games)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(seed={self.seed!r})"


class RandomPlayer(_NativePlayer):
    """A uniformly random legal tile every move."""

    name = kind = "random"


class GreedyPlayer(_NativePlayer):
    """The largest piece, where it gains the most anchors net of the opponents' it covers."""

    name = kind = "greedy"


class MobilityPlayer(_NativePlayer):
    """The placement after which the mover has the most legal placements."""

    name = kind = "mobility"


class GreedyMobilityPlayer(_NativePlayer):
    """The largest piece, where it leaves the mover the most legal placements."""

    name = kind = "greedy-mobility"


class UctPlayer(_NativePlayer):
    """Plain UCT with random rollouts, ``simulations`` a move; named ``uct:N``."""

    kind = "uct"

    def __init__(self, simulations: int, seed: int | None = None) -> None:
        self.simulations = simulations
        self.name = f"uct:{simulations}"
        super().__init__(seed)

    def _options(self) -> dict:
        return {"simulations": self.simulations}

    def decide(self, game: Game, stop: _engine.Stop | None = None) -> tuple[int, dict]:
        """The tile for ``game`` (not over) and ``{"kind": "search", "policy": {tile:
        share}}``, the root's visit shares over the legal tiles it was chosen from (the tile
        among the most visited). Draws as ``choose([game])`` does. SearchStopped once
        ``stop`` is set."""
        tile, visits = self._player().search(game, stop=stop)
        if stop is not None and stop.is_set():
            raise SearchStopped
        return tile, {"kind": "search", "policy": visit_shares(visits)}

    def estimates(self, game: Game) -> dict:
        """What a search of ``game`` finds, as ``decide`` gives it."""
        return self.decide(game)[1]

    def __repr__(self) -> str:
        return f"UctPlayer({self.simulations}, seed={self.seed!r})"


BASELINES = {
    "random": RandomPlayer,
    "greedy": GreedyPlayer,
    "mobility": MobilityPlayer,
    "greedy-mobility": GreedyMobilityPlayer,
}


def baseline(name: str, seed: int | None = None) -> _NativePlayer | None:
    """The rule player called ``name`` ("random", "greedy", "mobility" or
    "greedy-mobility"), or None for any other name."""
    factory = BASELINES.get(name)
    return factory(seed) if factory else None
