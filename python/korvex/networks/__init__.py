"""The networks korvex ships: one checkpoint per board side, ``dimN.pt``, each
with its provenance beside it (``dimN.md``: the commit and commands that
trained it from a fresh network, the core-hours, the measured strength).

The player names ``bundled`` and ``bundled@N`` reach them (korvex.matches.player_names).
"""

from __future__ import annotations

from pathlib import Path

__all__ = ["bundled_network", "bundled_sides"]

HERE = Path(__file__).resolve().parent
# The real board: where a command names no side.
DEFAULT_SIDE = 20


def _file(dim: int) -> Path:
    return HERE / f"dim{dim}.pt"


def bundled_sides() -> list[int]:
    """The board sides a network is shipped for, smallest first."""
    sides = []
    for path in HERE.glob("dim*.pt"):
        digits = path.stem[3:]
        if digits.isascii() and digits.isdigit():
            sides.append(int(digits))
    return sorted(sides)


def bundled_network(dim: int | None) -> str | None:
    """The shipped checkpoint for a ``dim`` × ``dim`` board, or None if there is none."""
    side = DEFAULT_SIDE if dim is None else dim
    if isinstance(side, bool) or not isinstance(side, int):
        return None
    path = _file(side)
    return str(path) if path.is_file() else None
