"""Whole pieces for the person, against the engine's own answers over whole games."""

import random

import pytest
from korvex.game import Game
from korvex.game.pieces import SHAPES
from korvex.game.players import RandomPlayer
from korvex.play.placing import PlacementError, lay, orientations, placements


def test_each_piece_has_its_distinct_turns_and_flips():
    counts = [len(orientations(p)) for p in range(len(SHAPES))]
    assert sum(counts) == 91 and counts[0] == 1 and max(counts) == 8
    for piece in range(len(SHAPES)):
        for shape in orientations(piece):
            assert len(set(shape)) == len(SHAPES[piece])
            assert min(r for r, _ in shape) == 0 == min(c for _, c in shape)


@pytest.mark.parametrize("dim,seed", [(7, 1), (10, 2), (10, 3)])
def test_placements_are_what_the_engine_lays_and_where_its_turns_end(dim, seed):
    """Through a random game, tile by tile: every placement listed lays in any order, ends the
    turn exactly when it says, and the pieces it lists as ending one are the engine's live
    pieces; a set of squares inside a listed one is refused without a change."""
    game, player, shuffle = Game(dim), RandomPlayer(seed=seed), random.Random(seed)
    checked = 0
    while not game.is_terminal():
        found = placements(game)
        ending = [p for p in found if p.ends_turn]
        assert sorted({p.piece for p in ending}) == game.live_pieces()
        assert {t for p in found for t in p.tiles} <= set(game.legal_tiles()) | set(game.turn_tiles)
        for placement in shuffle.sample(found, min(4, len(found))):
            tiles = list(placement.tiles)
            shuffle.shuffle(tiles)
            before = game.history
            if placement.ends_turn:
                after = lay(game, tiles)
                assert not after.turn_tiles and len(after.history) == len(before) + len(
                    [t for t in tiles if t not in game.turn_tiles]
                )
            else:
                with pytest.raises(PlacementError) as refused:
                    lay(game, tiles)
                assert str(refused.value).endswith("a larger piece in hand covers these squares")
            assert game.history == before
            checked += 1
        (tile,) = player.choose([game])
        game.apply(tile)
    assert checked > 20 and placements(game) == []
