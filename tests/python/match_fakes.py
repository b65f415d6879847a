"""A pure-Python stand-in for ``korvex.game.Game`` and scripted players.

The fake game is a short draft: players move in turn, each move takes one
free tile, a player's score is the sum of its tiles, and the game ends after
``moves`` moves. A player that always takes the highest free tile beats three
that take the lowest in every seat.
"""

from __future__ import annotations

import numpy as np


class FakeGame:
    def __init__(self, dim: int = 5, moves: int = 8) -> None:
        self.dim = dim
        self.moves = moves
        self.history: list[tuple[int, int]] = []

    @property
    def current_player(self) -> int:
        return len(self.history) % 4

    def is_terminal(self) -> bool:
        return len(self.history) >= self.moves

    def legal_tiles(self) -> list[int]:
        if self.is_terminal():
            return []
        taken = {t for _, t in self.history}
        return [t for t in range(self.dim * self.dim) if t not in taken]

    def apply(self, tile) -> None:
        if tile not in self.legal_tiles():
            raise ValueError(f"Invalid move - Player {self.current_player}, Tile {tile}")
        self.history.append((self.current_player, tile))

    @classmethod
    def replayed(cls, history, dim: int = 5, moves: int = 8) -> FakeGame:
        game = cls(dim, moves)
        for _, tile in history:
            game.apply(tile)
        return game

    def scores(self) -> list[int]:
        return [sum(t for p, t in self.history if p == q) for q in range(4)]

    def payoff(self) -> list[float]:
        scores = self.scores()
        best = [q for q in range(4) if scores[q] == max(scores)]
        return [1.0 / len(best) if q in best else 0.0 for q in range(4)]

    def state(self, rep: int = 1) -> np.ndarray:
        planes = np.zeros((5, self.dim * self.dim), dtype=np.uint8)
        for p, t in self.history:
            planes[(p - self.current_player) % 4, t] = 1
        planes[4, self.legal_tiles()] = 1
        planes = planes.reshape(5, self.dim, self.dim)
        return planes if rep == 1 else np.ascontiguousarray(planes.transpose(1, 2, 0))


class Scripted:
    """Takes the highest or the lowest legal tile, and logs how many games each call held."""

    def __init__(self, name: str, highest: bool) -> None:
        self.name = name
        self.highest = highest
        self.calls: list[int] = []

    def choose(self, games) -> list[int]:
        self.calls.append(len(games))
        return [max(g.legal_tiles()) if self.highest else min(g.legal_tiles()) for g in games]


class Answering:
    """Answers the given tiles whatever the position."""

    def __init__(self, name: str, answer) -> None:
        self.name = name
        self.answer = answer

    def choose(self, games) -> list[int]:
        return self.answer(games)


class Failing:
    """Raises on its first move, or ends its whole process there: once (it leaves a
    marker), or every time with ``crash``."""

    def __init__(self, name: str, marker: str | None = None, crash: bool = False) -> None:
        self.name = name
        self.marker = marker
        self.crash = crash

    def choose(self, games) -> list[int]:
        import os

        if self.crash:
            os._exit(3)
        if self.marker is None:
            raise RuntimeError("the fake player gives up")
        if not os.path.exists(self.marker):
            open(self.marker, "w").close()
            os._exit(3)
        return [min(g.legal_tiles()) for g in games]


def make_player(name: str, temperature: float, threads: int):
    """Players of a worker process: ``high``, ``low``, ``fail``, ``crash`` and ``die:MARKER``."""
    if name.startswith("die:"):
        return Failing(name, marker=name[4:])
    if name in ("fail", "crash"):
        return Failing(name, crash=name == "crash")
    return Scripted(name, highest=name == "high")
