"""The game engine from Python: one game in progress, driven a tile at a time.

``Game`` is the native engine game (``korvex._engine.Game``) with NumPy views
added; every other method runs in native code, so a move costs about as much
as a call. A move is one tile (``row * dim + column``); a player keeps the turn
until its tiles form a complete piece.

    game = Game(dim=20)
    while not game.is_terminal():
        game.apply(game.legal_tiles()[0])
    print(game, game.scores(), game.payoff())
"""

from __future__ import annotations

import numpy as np

from korvex import _engine

__all__ = ["Game"]


class Game(_engine.Game):
    """A game on a board of side ``dim`` (5 to 32), player 0 to move.

    ``dim``, ``current_player``, ``history`` (a new list of ``(player, tile)``
    pairs), ``legal_tiles()`` (ascending), ``apply(tile)`` (``ValueError`` with
    the engine's text for a tile that is not legal; the game is unchanged),
    ``is_terminal()``, ``finished`` (which players are out), ``turn_tiles``
    (the mover's piece so far), ``pieces(player)`` (the piece ids a player
    has not laid), ``live_pieces()`` (what the turn's piece can still become),
    ``scores()``, ``payoff()``, ``observe(seat, planes, mask)`` (a seat's view
    written into the caller's arrays), ``copy()``, ``str(game)``
    (the board as the self-play module prints it) and ``Game.replay(dim,
    tiles)`` come from the engine; ``korvex._engine.piece_shapes()`` gives the
    squares of each piece id.
    """

    __slots__ = ()

    def state(self, rep: int = 1) -> np.ndarray:
        """The network input seen from the player to move, ``uint8`` 0/1.

        Planes 0 to 3 mark the squares of the player to move and the next three
        players, plane 4 the legal tiles: shape ``(5, dim, dim)`` for rep 1,
        ``(dim, dim, 5)`` for rep 2.
        """
        data = np.frombuffer(self._state(rep), dtype=np.uint8)
        dim = self.dim
        return data.reshape((5, dim, dim) if rep == 1 else (dim, dim, 5))

    def board(self) -> np.ndarray:
        """The owner of every square, ``int8`` ``(dim, dim)``: 0 to 3, or -1 where empty."""
        dim = self.dim
        return np.frombuffer(self._board(), dtype=np.int8).reshape(dim, dim)

    def __copy__(self) -> Game:
        return self.copy()

    def __deepcopy__(self, memo) -> Game:
        return self.copy()

    def __reduce__(self):
        return (type(self).replay, (self.dim, [tile for _, tile in self.history]))
