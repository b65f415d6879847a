"""Fuzzed calls into korvex.game.Game: any value a caller can pass is applied
or refused with TypeError or ValueError, and a refused call leaves the game as
it was."""

from __future__ import annotations

import numpy
import pytest
from fuzz_profile import FUZZ, Index
from hypothesis import given
from hypothesis import strategies as st
from korvex.game import Game

VALUES = st.one_of(
    st.integers(-(2**70), 2**70),
    st.integers(-2, 60),
    st.booleans(),
    st.floats(allow_nan=True),
    st.text(max_size=3),
    st.none(),
    st.builds(Index, st.integers(-(2**66), 2**66)),
    st.builds(numpy.int64, st.integers(-(2**63), 2**63 - 1)),
    st.builds(numpy.uint8, st.integers(0, 255)),
    st.lists(st.integers(0, 3), max_size=2),
)
CALLS = st.sampled_from(["apply", "apply_legal", "state", "replay", "new"])


def snapshot(game):
    return game.history, game.legal_tiles(), game.current_player, game.state().tobytes()


@pytest.mark.slow
@FUZZ
@given(st.lists(st.tuples(CALLS, VALUES), max_size=40))
def test_any_argument_is_applied_or_refused_cleanly(steps):
    game = Game(5)
    for call, value in steps:
        before = snapshot(game)
        try:
            if call == "apply":
                game.apply(value)
            elif call == "apply_legal" and not game.is_terminal():
                legal = game.legal_tiles()
                game.apply(legal[hash(repr(value)) % len(legal)])
                continue
            elif call == "state":
                game.state(value)
            elif call == "replay":
                Game.replay(5, [value])
            elif call == "new":
                Game(value)
        except (TypeError, ValueError):
            assert snapshot(game) == before
        else:
            assert call != "apply" or len(game.history) == len(before[0]) + 1
    assert len(game.legal_tiles()) == len(set(game.legal_tiles()))
    assert game.is_terminal() == (game.legal_tiles() == [])
