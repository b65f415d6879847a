"""What one seat sees of a game: the network's planes, its legal tiles as a mask and the
pieces every seat still has, in the seat's own order (itself first, then the next three).

A turned view is rotated by the seat's number of quarter turns, counter-clockwise, so
that its starting corner is top-left whichever seat it is: the seats start clockwise
from the top-left. Its tiles are numbered in the view (``row * dim + column`` of the
turned board), so an action read off a turned mask is a tile of the turned board.
"""

from __future__ import annotations

import numpy as np
from gymnasium import spaces

from korvex.game import Game
from korvex.game.pieces import PIECES

PLANES = 5
FORMS = ("dict", "planes")


def turnings(dim: int) -> np.ndarray:
    """``(4, dim * dim)`` intp: tile ``v`` of seat ``p``'s turned view shows board tile
    ``turnings(dim)[p, v]``."""
    tiles = np.arange(dim * dim).reshape(dim, dim)
    return np.stack([np.rot90(tiles, p).ravel() for p in range(4)])


class Views:
    """The observations of one board side, as ``form`` ("dict" or "planes") gives them."""

    def __init__(self, dim: int, form: str = "dict", turned: bool = False) -> None:
        if form not in FORMS:
            raise ValueError(f"observation must be dict or planes, got {form!r}")
        if not isinstance(turned, bool):
            raise TypeError(f"turned must be True or False, got {turned!r}")
        self.dim = dim
        self.form = form
        self.turned = turned
        self._turns = turnings(dim) if turned else None
        self._orders = [(np.arange(4) + player) % 4 for player in range(4)]
        self._held_game: Game | None = None
        self._held_rows = np.zeros((4, PIECES), dtype=np.uint8)
        self._held_counts = [-1] * 4

    def space(self) -> spaces.Space:
        tiles = self.dim * self.dim
        planes = spaces.Box(0, 1, (PLANES, self.dim, self.dim), dtype=np.uint8)
        if self.form == "planes":
            return planes
        return spaces.Dict(
            {
                "observation": planes,
                "action_mask": spaces.Box(0, 1, (tiles,), dtype=np.int8),
                "pieces": spaces.Box(0, 1, (4, PIECES), dtype=np.uint8),
            }
        )

    def observe(self, game: Game, player: int):
        dim = self.dim
        planes = np.empty((PLANES, dim, dim), dtype=np.uint8)
        if self.form == "planes":
            game.observe(player, planes, None)
            return self._turned(planes, player)
        mask = np.empty(dim * dim, dtype=np.int8)
        game.observe(player, planes, mask)
        return {
            "observation": self._turned(planes, player),
            "action_mask": self._turned(mask, player),
            "pieces": self.pieces(game, player),
        }

    def mask(self, game: Game, player: int) -> np.ndarray:
        """``int8 (dim * dim,)``: 1 on the legal tiles while ``player`` is to move."""
        mask = self.no_tiles()
        if game.current_player == player:
            mask[game.legal_tiles()] = 1  # none once the game is over
        return self._turned(mask, player)

    def _turned(self, array: np.ndarray, player: int) -> np.ndarray:
        """``array`` (planes or a mask) as ``player``'s view shows it."""
        if self._turns is None:
            return array
        flat = array.reshape(-1, self.dim * self.dim)[:, self._turns[player]]
        return flat.reshape(array.shape)

    def no_tiles(self) -> np.ndarray:
        """The mask of a seat that is not to move."""
        return np.zeros(self.dim * self.dim, dtype=np.int8)

    def pieces(self, game: Game, player: int) -> np.ndarray:
        """``uint8 (4, PIECES)``: 1 where a seat, in ``player``'s order, still has the piece."""
        return self._held(game)[self._orders[player]]

    def _held(self, game: Game) -> np.ndarray:
        """Each seat's pieces in hand, by seat. A seat's pieces only ever go, so within one
        game the same number of them is the same pieces: a row is set again only when its
        seat has laid a piece since."""
        if self._held_game is not game:
            self._held_game = game
            self._held_rows = np.zeros((4, PIECES), dtype=np.uint8)
            self._held_counts = [-1] * 4
        for seat in range(4):
            pieces = game.pieces(seat)
            if len(pieces) != self._held_counts[seat]:
                row = self._held_rows[seat]
                row[:] = 0
                row[pieces] = 1
                self._held_counts[seat] = len(pieces)
        return self._held_rows

    def board_tile(self, player: int, tile: int) -> int:
        """The board's tile for tile ``tile`` of ``player``'s view (0 <= tile < dim²)."""
        return tile if self._turns is None else int(self._turns[player, tile])
