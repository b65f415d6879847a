"""The levels a person can play against: the players of the three other seats, by name.

``LEVELS`` is the one table of them: the page offers them in this order, each
with its label, and shows a seat's level wherever a seat plays one. A label
says how strong the level measured (``korvex eval``); one not yet measured
says so.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Level:
    player: str  # the player name, as matches take it; also the level's name
    label: str  # its measured strength, for the page


NOT_MEASURED = "strength not measured yet"

LEVELS: tuple[Level, ...] = (
    Level("greedy", "the largest piece where it opens most corners"),
    Level("bundled", NOT_MEASURED),
    Level("bundled@64", NOT_MEASURED),
    Level("bundled@400", NOT_MEASURED),
)
DEFAULT = "bundled"


def level(name: str) -> Level:
    """The level called ``name``; ValueError naming the levels otherwise."""
    for known in LEVELS:
        if known.player == name:
            return known
    names = ", ".join(known.player for known in LEVELS)
    raise ValueError(f"no level {name!r}: the levels are {names}")


def build_players(names: list[str], seat: int, temperature: float, dim: int | None = None) -> list:
    """Four seats: None at the person's, the players named elsewhere (one per distinct name).
    ``bundled`` and ``bundled@N`` are the network shipped for a ``dim`` x ``dim`` board (20
    without one), named so; a player with a board side of its own must play on ``dim``'s, if
    given."""
    from korvex.matches.arena import located, make_player
    from korvex.matches.player_names import is_bundled

    built = {}
    for name in names:
        if name in built:
            continue
        player = make_player(located(name, {}, dim), temperature, threads=1)
        if is_bundled(name):
            player.name = name
        side = getattr(player, "dim", None)
        if dim is not None and side is not None and side != dim:
            raise ValueError(f"{name} plays on a {side}x{side} board, not {dim}x{dim}")
        built[name] = player
    others = iter(built[name] for name in names)
    return [None if k == seat else next(others) for k in range(4)]
