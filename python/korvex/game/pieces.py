"""The pieces of a game: their shapes, and which of a game's tiles made which piece.

A player lays a piece one tile per move, so a record of tiles does not say
where one piece ends and the next begins (a player left alone on the board
lays piece after piece). ``walk`` replays the tiles and tells: each laid piece
with its tiles' move numbers, the scores after every move and the move after
which each player was out. The game page, ``korvex play`` and the environment
draw from it.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from korvex import _engine
from korvex.game import Game

# The squares (row, column) of each piece id in its base orientation, row 0 on top.
SHAPES: tuple[tuple[tuple[int, int], ...], ...] = _engine.piece_shapes()
PIECES = len(SHAPES)


@dataclass(frozen=True)
class Laid:
    """One piece on the board: its player, its id (-1 while being laid) and its moves."""

    player: int
    piece: int
    moves: tuple[int, ...]  # indices into the game's history


@dataclass(frozen=True)
class Walk:
    pieces: list[Laid]  # in the order laid; an unfinished last piece has id -1
    scores: list[list[int]]  # after k moves, for k = 0 .. len(tiles)
    out: list[int | None]  # per player: the number of moves after which it was out

    def piece_of_move(self) -> list[int]:
        """For each move, the index in ``pieces`` of the piece its tile belongs to."""
        owner = [0] * sum(len(p.moves) for p in self.pieces)
        for k, laid in enumerate(self.pieces):
            for move in laid.moves:
                owner[move] = k
        return owner

    def pieces_left(self, moves: int) -> list[list[int]]:
        """Each player's pieces not yet complete after the first ``moves`` moves."""
        left = [set(range(PIECES)) for _ in range(4)]
        for laid in self.pieces:
            if laid.piece >= 0 and laid.moves[-1] < moves:
                left[laid.player].discard(laid.piece)
        return [sorted(s) for s in left]


def walk(dim: int, tiles: Sequence[int]) -> Walk:
    """Replays ``tiles`` on a new board of side ``dim`` (ValueError as ``Game.replay``)."""
    game = Game(dim)
    pieces: list[Laid] = []
    scores = [game.scores()]
    out: list[int | None] = [None] * 4
    turn: list[int] = []
    before: list[int] = []
    for i, tile in enumerate(tiles):
        mover = game.current_player
        if not turn:
            before = game.pieces(mover)
        try:
            game.apply(tile)
        except (TypeError, ValueError) as e:
            raise type(e)(f"move {i}: {e}") from None
        turn.append(i)
        scores.append(game.scores())
        if not game.turn_tiles:
            (piece,) = set(before) - set(game.pieces(mover))
            pieces.append(Laid(mover, piece, tuple(turn)))
            turn = []
        for p, finished in enumerate(game.finished):
            if finished and out[p] is None:
                out[p] = i + 1
    if turn:
        pieces.append(Laid(game.current_player, -1, tuple(turn)))
    return Walk(pieces, scores, out)
