"""Whole pieces for the person: where each piece in hand can go, and laying one at once.

The engine takes a piece one tile at a time and keeps the turn until the tiles
form a placement that no larger legal placement of the player strictly
contains. Every tile of a legal placement stays legal while the others are
laid, in any order, so a piece is laid by applying its tiles in turn; what
matters is whether the turn ends on its last tile. A set of squares whose
tiles all apply but that leaves the turn open lies inside a larger piece the
player holds: where it would be a legal placement by itself, the turn rule
forbids it; elsewhere it touches none of the player's corners.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import cache

from korvex.game import Game
from korvex.game.pieces import SHAPES

MAX_SQUARES = max(len(shape) for shape in SHAPES)
TURN_RULE = "a larger piece in hand covers these squares"
NOT_PLACEMENT = (
    "a piece must touch one of your own corner to corner, never edge to edge "
    "(your first covers your corner)"
)


class PlacementError(ValueError):
    """A placement that cannot be laid now: ``status`` 400 if wrong in itself, 409 if the
    position refuses it."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status


@cache
def orientations(piece: int) -> tuple[tuple[tuple[int, int], ...], ...]:
    """The distinct turns and flips of ``piece``, each as squares sorted with the top-left
    of its bounding box at (0, 0)."""
    found: dict[tuple[tuple[int, int], ...], None] = {}
    squares = SHAPES[piece]
    for flip in (False, True):
        shape = [(r, -c) if flip else (r, c) for r, c in squares]
        for _ in range(4):
            shape = [(c, -r) for r, c in shape]
            top = min(r for r, _ in shape)
            left = min(c for _, c in shape)
            found[tuple(sorted((r - top, c - left) for r, c in shape))] = None
    return tuple(found)


@dataclass(frozen=True)
class Placement:
    piece: int  # the piece id
    tiles: tuple[int, ...]  # ascending
    ends_turn: bool  # False: the turn rule forbids it


def lay(game: Game, tiles) -> Game:
    """A copy of ``game`` with the mover's piece ``tiles`` laid, its turn over; ``game`` is
    not changed. Tiles the mover has already laid this turn are part of the piece; the
    others are applied in the order given. PlacementError if any is not legal or the turn
    does not end on the last."""
    check_tiles(game.dim, tiles)
    laid = game.turn_tiles
    missing = [t for t in laid if t not in tiles]
    if missing:
        raise PlacementError(
            409,
            f"the piece leaves out tile {missing[0]} that you laid this turn: "
            "take it back first, or include it",
        )
    after = game.copy()
    todo = [t for t in tiles if t not in laid]
    for k, tile in enumerate(todo):
        if tile not in after.legal_tiles():
            row, column = divmod(tile, game.dim)
            raise PlacementError(409, f"tile {tile} (row {row}, column {column}) is not legal now")
        after.apply(tile)
        over = not after.turn_tiles
        if over and k < len(todo) - 1:
            # A piece of the tiles before it was complete: the rest would be another turn's.
            raise PlacementError(409, f"the piece is complete before tile {todo[k + 1]}")
    if after.turn_tiles:
        if not touches_anchor(game, tiles):
            raise PlacementError(409, f"these squares are not a legal placement: {NOT_PLACEMENT}")
        raise PlacementError(409, f"these squares do not end your turn: {TURN_RULE}")
    return after


EDGES = ((0, 1), (0, -1), (1, 0), (-1, 0))
DIAGONALS = ((1, 1), (1, -1), (-1, 1), (-1, -1))


def anchors(game: Game) -> set[int]:
    """The empty tiles a piece of the mover may touch corner to corner, as of its turn's
    start: beside none of its squares edge to edge, and diagonal to one or its corner."""
    dim = game.dim
    mover = game.current_player
    laid = set(game.turn_tiles)
    owners = game.board().reshape(-1).tolist()
    mine = {t for t, owner in enumerate(owners) if owner == mover and t not in laid}
    corner = (0, dim - 1, dim * dim - 1, (dim - 1) * dim)[mover]

    def beside(tile: int, steps) -> bool:
        row, column = divmod(tile, dim)
        return any(
            0 <= row + dr < dim
            and 0 <= column + dc < dim
            and (row + dr) * dim + column + dc in mine
            for dr, dc in steps
        )

    return {
        tile
        for tile, owner in enumerate(owners)
        if (owner < 0 or tile in laid)
        and not beside(tile, EDGES)
        and (tile == corner or beside(tile, DIAGONALS))
    }


def touches_anchor(game: Game, tiles) -> bool:
    return not anchors(game).isdisjoint(tiles)


def check_tiles(dim: int, tiles) -> None:
    """PlacementError (400) unless ``tiles`` is a list of 1 to 5 distinct tiles on the board."""
    if not isinstance(tiles, list) or not 1 <= len(tiles) <= MAX_SQUARES:
        raise PlacementError(400, f"tiles must be a list of 1 to {MAX_SQUARES} tiles")
    last = dim * dim - 1
    for tile in tiles:
        if isinstance(tile, bool) or not isinstance(tile, int):
            raise PlacementError(400, f"tile must be an integer, got {type(tile).__name__}")
        if not 0 <= tile <= last:
            raise PlacementError(
                400, f"tile {tile} is off the board: tiles are 0 to {last} on a {dim}x{dim} board"
            )
    if len(set(tiles)) != len(tiles):
        twice = next(t for t in tiles if tiles.count(t) > 1)
        raise PlacementError(400, f"tile {twice} is given twice")


def placements(game: Game) -> list[Placement]:
    """Every legal placement of a piece of the mover's hand that covers the tiles laid this
    turn, ordered by piece then tiles: ``ends_turn`` tells whether laying it ends the turn
    (False: the turn rule forbids it). Empty once the game is over."""
    if game.is_terminal():
        return []
    dim = game.dim
    touch = anchors(game)
    laid = set(game.turn_tiles)
    reach = set(game.legal_tiles()) | laid
    found: dict[tuple[int, ...], Placement] = {}
    for piece in game.pieces(game.current_player):
        for shape in orientations(piece):
            if len(shape) < len(laid):
                continue
            height = 1 + max(r for r, _ in shape)
            width = 1 + max(c for _, c in shape)
            # Every offset that puts one of the shape's squares on a reachable tile.
            offsets = set()
            for tile in reach:
                row, column = divmod(tile, dim)
                for r, c in shape:
                    top, left = row - r, column - c
                    if 0 <= top <= dim - height and 0 <= left <= dim - width:
                        offsets.add((top, left))
            for top, left in offsets:
                tiles = tuple(sorted((top + r) * dim + left + c for r, c in shape))
                if tiles in found or not laid <= set(tiles) or not reach.issuperset(tiles):
                    continue
                if touch.isdisjoint(tiles):
                    continue
                ends = _ends_turn(game, [t for t in tiles if t not in laid])
                if ends is not None:
                    found[tiles] = Placement(piece, tiles, ends)
    return sorted(found.values(), key=lambda p: (p.piece, p.tiles))


def _ends_turn(game: Game, todo: list[int]) -> bool | None:
    """Whether laying ``todo`` ends the mover's turn on its last tile; None if a tile is not
    legal on the way or the turn ends before the last."""
    after = game.copy()
    for k, tile in enumerate(todo):
        try:
            after.apply(tile)
        except ValueError:
            return None
        if not after.turn_tiles and k < len(todo) - 1:
            return None
    return not after.turn_tiles
