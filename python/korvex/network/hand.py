"""Each seat's pieces in hand, found from the occupancy planes of positions: what
a network with ``remaining_pieces`` reads beside the planes.

Two pieces of one seat never share a side, so every piece laid is a whole
side-connected group of its seat's squares, and each group is exactly one piece,
named by its shape (``korvex._engine.pieces_in_hand``, native, microseconds
a position). Exact for the other seats, and for the mover between its pieces;
the squares of a piece the mover is still laying count as the pieces their
groups make so far.
"""

from __future__ import annotations

import numpy as np

from korvex import _engine
from korvex.game.pieces import PIECES

# For each seat in the mover's order and each piece id: 1 while the piece is in hand.
PIECE_INPUTS = 4 * PIECES


def pieces_in_hand(x: np.ndarray, rep: int = 1) -> np.ndarray:
    """``(B, PIECE_INPUTS)`` float32 for uint8 positions ``x``, (B, 5, d, d), or
    (B, d, d, 5) for ``rep`` 2 (a nonzero byte a covered square)."""
    x = np.ascontiguousarray(x)
    out = np.empty((len(x), PIECE_INPUTS), dtype=np.float32)
    _engine.pieces_in_hand(x, rep, out)
    return out
