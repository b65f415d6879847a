"""The drawing the game page and ``korvex play`` share: the board and the pieces in a browser.

``board.js`` and ``board.css`` beside this module are inlined into each page,
so a page needs no other file; ``COLOURS`` and the piece shapes come from the
same places as the pictures' and the engine's.
"""

from __future__ import annotations

import json
from functools import cache
from importlib import resources

from korvex.game.pieces import SHAPES
from korvex.viewing.pictures import COLOURS, NAMES


@cache
def _asset(name: str) -> str:
    return resources.files(__package__).joinpath(name).read_text(encoding="utf-8")


def style() -> str:
    return _asset("board.css")


def script() -> str:
    return _asset("board.js")


def colours() -> list[str]:
    """CSS colours: empty first, then players 0 to 3."""
    return [f"rgb{tuple(c)}" for c in COLOURS]


def common_data() -> dict:
    """What every page's script needs to draw: colour names, colours and piece shapes."""
    return {
        "names": list(NAMES),
        "colours": colours(),
        "shapes": [[list(square) for square in shape] for shape in SHAPES],
    }


# Characters of JSON text that mean something to an HTML parser inside a script element
# ("</script", "<!--") or to older JavaScript (line separators), as JSON escapes that
# decode to the same string.
_SCRIPT_SAFE = str.maketrans(
    {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
)


def script_json(data) -> str:
    """JSON safe inside a <script> element, in any HTML context."""
    return json.dumps(data, separators=(",", ":")).translate(_SCRIPT_SAFE)
