"""The levels a person can play against: players by name, with their measured strength.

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


PERSON = "person"  # the person's seat in the match records of korvex play
NOT_MEASURED = "strength not measured yet"

# Measured on 20 x 20 with korvex eval (networks/dim20.md; greedy: 200 games with --seed 1).
LEVELS: tuple[Level, ...] = (
    Level("greedy", "wins 0.75 against three random players"),
    Level("bundled", "the network's policy: wins 0.69 against three greedy"),
    Level("bundled@64", "64 simulations a move: wins 0.52 against three uct:200"),
    Level("bundled@400", "400 simulations a move (about 0.2 s): wins 0.91 against three greedy"),
)
DEFAULT = "bundled"


def level(name: str) -> Level:
    """The level called ``name``; ValueError naming the levels otherwise."""
    for known in LEVELS:
        if known.player == name:
            return known
    names = ", ".join(known.player for known in LEVELS)
    raise ValueError(f"no level {name!r}: the levels are {names}")
