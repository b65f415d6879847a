"""Game.observe: an agent's view written natively into the caller's arrays,
equal to the planes the environment built in NumPy, and every array it cannot
write refused before a byte is written."""

from __future__ import annotations

import re

import numpy as np
import pytest
from fuzz_profile import FUZZ_GAMES
from hypothesis import given, settings
from hypothesis import strategies as st
from korvex.game import Game


def reference_view(game: Game, seat: int) -> tuple[np.ndarray, np.ndarray]:
    """The planes and mask as the environment built them in NumPy."""
    dim = game.dim
    board = game.board()
    planes = np.zeros((5, dim, dim), dtype=np.uint8)
    for c in range(4):
        planes[c] = board == (seat + c) % 4
    mask = np.zeros(dim * dim, dtype=np.int8)
    if not game.is_terminal() and game.current_player == seat:
        mask[game.legal_tiles()] = 1
        planes[4] = mask.reshape(dim, dim)
    return planes, mask


# Each example checks every seat at every position of a whole game.
WHOLE_GAMES = settings(FUZZ_GAMES, max_examples=max(10, FUZZ_GAMES.max_examples // 8))


# Sides below 8, at 8, between and at the largest: the native writer marks
# rows in groups of eight columns.
@WHOLE_GAMES
@given(st.sampled_from([5, 7, 8, 9, 13, 20, 32]), st.randoms(use_true_random=False))
def test_every_seat_sees_what_the_numpy_planes_showed_over_a_random_game(dim, rng):
    game = Game(dim)
    planes = np.empty((5, dim, dim), dtype=np.uint8)
    mask = np.empty(dim * dim, dtype=np.int8)
    while True:
        for seat in range(4):
            planes.fill(0xAB)  # every byte must be written
            mask.fill(-1)
            game.observe(seat, planes, mask)
            want_planes, want_mask = reference_view(game, seat)
            np.testing.assert_array_equal(planes, want_planes)
            np.testing.assert_array_equal(mask, want_mask)
            if seat == game.current_player and not game.is_terminal():
                np.testing.assert_array_equal(planes, game.state(1))
        if game.is_terminal():
            break
        legal = game.legal_tiles()
        game.apply(legal[rng.randrange(len(legal))])


def test_the_mask_is_optional():
    game = Game(7)
    planes = np.full((5, 7, 7), 9, dtype=np.uint8)
    game.observe(0, planes)
    np.testing.assert_array_equal(planes, game.state(1))
    game.observe(0, planes, None)
    np.testing.assert_array_equal(planes, game.state(1))


GOOD_PLANES = np.zeros((5, 7, 7), dtype=np.uint8)
GOOD_MASK = np.zeros(49, dtype=np.int8)


def read_only(array: np.ndarray) -> np.ndarray:
    array = array.copy()
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "args,error,message",
    [
        ((4, GOOD_PLANES), ValueError, "seat must be 0 to 3, got 4"),
        ((-1, GOOD_PLANES), ValueError, "seat must be 0 to 3, got -1"),
        ((2**70, GOOD_PLANES), ValueError, f"seat must be 0 to 3, got {2**70}"),
        ((True, GOOD_PLANES), TypeError, "seat must be an integer, got bool"),
        (("0", GOOD_PLANES), TypeError, "seat must be an integer, got str"),
        ((0,), TypeError, "observe() takes seat, planes and mask, 1 given"),
        ((0, GOOD_PLANES, GOOD_MASK, None), TypeError,
         "observe() takes seat, planes and mask, 4 given"),
        ((0, [0] * 245), TypeError, "planes must be a NumPy array of uint8, got list"),
        ((0, np.zeros((5, 7, 7), np.int8)), TypeError, "planes must hold uint8 values"),
        ((0, np.zeros((5, 7, 7), np.float32)), TypeError, "planes must hold uint8 values"),
        ((0, np.zeros((5, 7, 8), np.uint8)[:, :, :7]), ValueError,
         "planes must be C-contiguous"),
        ((0, read_only(GOOD_PLANES)), ValueError, "planes must be writable"),
        ((0, bytes(245)), ValueError, "planes must be writable"),
        ((0, np.zeros((5, 8, 8), np.uint8)), ValueError,
         "planes must have shape (5, 7, 7), got (5, 8, 8)"),
        ((0, np.zeros(245, np.uint8)), ValueError, "planes must have shape (5, 7, 7), got (245,)"),
        ((0, np.zeros((1, 5, 7, 7), np.uint8)), ValueError,
         "planes must have shape (5, 7, 7), got (1, 5, 7, 7)"),
        ((0, bytearray(245)), ValueError, "planes must have shape (5, 7, 7), got (245,)"),
        ((0, GOOD_PLANES, np.zeros(49, np.uint8)), TypeError, "mask must hold int8 values"),
        ((0, GOOD_PLANES, np.zeros(50, np.int8)), ValueError,
         "mask must have shape (49,), got (50,)"),
        ((0, GOOD_PLANES, np.zeros((7, 7), np.int8)), ValueError,
         "mask must have shape (49,), got (7, 7)"),
        ((0, GOOD_PLANES, np.zeros(98, np.int8)[::2]), ValueError, "mask must be C-contiguous"),
        ((0, GOOD_PLANES, read_only(GOOD_MASK)), ValueError, "mask must be writable"),
        ((0, GOOD_PLANES, 3), TypeError, "mask must be a NumPy array of int8, got int"),
    ],
)  # fmt: skip
def test_what_cannot_be_written_is_refused_and_nothing_is_written(args, error, message):
    game = Game(7)
    game.apply(game.legal_tiles()[0])
    before = [a.tobytes() for a in args if isinstance(a, np.ndarray)]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        game.observe(*args)
    assert [a.tobytes() for a in args if isinstance(a, np.ndarray)] == before
