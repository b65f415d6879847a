"""Pictures of a recorded game: what is drawn where, the minimum size, the default image."""

import numpy as np
import pytest
import recorded
from korvex.viewing import pictures, show
from PIL import Image


@pytest.fixture(scope="module")
def game(tmp_path_factory):
    run = recorded.write_run(tmp_path_factory.mktemp("run"), games=1)
    return show.find_game(run, 0)


def pixels(path_or_image):
    image = path_or_image if isinstance(path_or_image, Image.Image) else Image.open(path_or_image)
    return np.asarray(image.convert("RGB"))


def test_png_draws_every_tile_marks_the_last_move_and_has_a_legend(game, tmp_path):
    path = tmp_path / "g.png"
    pictures.write_png(game, path)
    image = pixels(path)
    picture = pictures.GamePicture(game)
    assert picture.cell == 56 and picture.board_px == 400  # a 7x7 board is drawn 400 px across
    assert image.shape == (picture.height, picture.width, 3)
    owners = game.owners()
    last = game.moves[-1][1]
    for tile in range(game.dim * game.dim):
        x, y = picture.tile_centre(tile)
        assert tuple(image[y, x]) == pictures.COLOURS[owners.flat[tile]]
        ring = tuple(image[y, x - picture.cell // 2 + picture.cell // 4 + 2])
        assert (ring == pictures.MARK) == (tile == last)
    assert picture.title() == f"{game.source.parent}: game 0, 7x7 board"
    assert picture.legend[0].startswith("player 0 (red): score ")
    swatch_y = picture.board_top + picture.board_px + pictures.MARGIN + 8
    for p in range(4):
        swatch = tuple(image[swatch_y + p * pictures.LINE, pictures.MARGIN + 6])
        assert swatch == pictures.COLOURS[p + 1]


@pytest.mark.parametrize("dim,cell,expected", [(7, None, 56), (20, None, 19), (7, 4, 4)])
def test_tile_size(dim, cell, expected):
    assert pictures.tile_size(dim, cell) == expected


def test_animation_default_image_is_the_final_board(game, tmp_path):
    pictures.write_png(game, tmp_path / "final.png", cell=10)
    pictures.write_animation(game, tmp_path / "a.png", cell=10, delay_ms=40)
    with Image.open(tmp_path / "a.png") as anim:
        assert anim.info["default_image"] and anim.info["loop"] == 0
        assert anim.n_frames == 1 + len(game.moves) + 1  # default, the empty board, each move
        np.testing.assert_array_equal(pixels(anim), pixels(tmp_path / "final.png"))
        picture = pictures.GamePicture(game, cell=10)
        expect = {1: (picture.frame(0), 40), 5: (picture.frame(4), 40)}
        expect[anim.n_frames - 1] = (picture.frame(), 2000)
        for index, (frame, duration) in expect.items():
            anim.seek(index)
            assert anim.info["duration"] == duration
            np.testing.assert_array_equal(pixels(anim), pixels(frame))


def test_each_laid_piece_is_outlined_where_it_meets_another_or_an_empty_square(game):
    from korvex.game.pieces import walk

    picture = pictures.GamePicture(game)
    image = pixels(picture.frame())
    dim, step = game.dim, picture.cell + 1
    piece = [-1] * (dim * dim)
    for move, number in enumerate(walk(dim, [t for _, t in game.moves]).piece_of_move()):
        piece[game.moves[move][1]] = number
    left = (picture.width - picture.board_px) // 2
    checked = set()
    for t in range(dim * dim):
        r, c = divmod(t, dim)
        if c + 1 < dim:  # the grid line between square t and its right-hand neighbour
            x, y = left + (c + 1) * step, picture.board_top + r * step + step // 2
            edge = piece[t] != piece[t + 1] and max(piece[t], piece[t + 1]) >= 0
            expected = pictures.OUTLINE if edge else pictures.GRID
            assert tuple(image[y, x]) == expected, (t, piece[t], piece[t + 1])
            checked.add(expected)
    assert checked == {pictures.OUTLINE, pictures.GRID}
