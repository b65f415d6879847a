"""korvex.game.Game: the golden games move by move, its views, and its refusals."""

import copy
import json
import pickle
from pathlib import Path

import numpy as np
import pytest
from korvex import _engine
from korvex.game import Game

GOLDEN = [
    json.loads(line)
    for line in (Path(__file__).parent.parent / "data" / "random_games.jsonl")
    .read_text()
    .split("\n")
    if line.strip()
]


def finished(dim=7):
    game = Game(dim)
    while not game.is_terminal():
        game.apply(game.legal_tiles()[-1])
    return game


@pytest.mark.parametrize("record", GOLDEN, ids=lambda r: f"dim{r['dim']}-{len(r['tiles'])}")
def test_golden_games_agree_at_every_move(record):
    game = Game(record["dim"])
    for i, (player, tile) in enumerate(zip(record["players"], record["tiles"], strict=True)):
        legal = game.legal_tiles()
        assert not game.is_terminal()
        assert game.current_player == player, i
        assert len(legal) == record["legal_counts"][i], i
        assert legal == sorted(set(legal)) and tile in legal, i
        game.apply(tile)
    assert game.is_terminal() and game.legal_tiles() == []
    assert game.scores() == record["scores"]
    assert game.payoff() == record["payoff"]
    assert game.history == list(zip(record["players"], record["tiles"], strict=True))
    replayed = Game.replay(record["dim"], record["tiles"])
    assert replayed.history == game.history and replayed.scores() == record["scores"]


def test_views_agree_with_the_replayed_training_inputs():
    record = next(r for r in GOLDEN if r["dim"] == 10)
    dim, tiles = record["dim"], record["tiles"]
    history = list(zip(record["players"], tiles, strict=True))
    inputs = np.frombuffer(_engine.replay(history, dim)[0], np.uint8).reshape(-1, 5, dim, dim)
    game = Game(dim)
    for i, tile in enumerate(tiles):
        planes = game.state()
        assert planes.dtype == np.uint8 and planes.shape == (5, dim, dim)
        np.testing.assert_array_equal(planes, inputs[i])
        np.testing.assert_array_equal(game.state(rep=2), planes.transpose(1, 2, 0))
        owners = game.board()
        assert owners.dtype == np.int8 and owners.shape == (dim, dim)
        for c in range(4):
            np.testing.assert_array_equal(owners == (game.current_player + c) % 4, planes[c] == 1)
        legal = np.zeros(dim * dim, np.uint8)
        legal[game.legal_tiles()] = 1
        np.testing.assert_array_equal(planes[4].ravel(), legal)
        game.apply(tile)
    assert (game.board() == -1).sum() == dim * dim - len(tiles)


def test_copies_are_independent_and_keep_the_type():
    game = Game(7)
    game.apply(game.legal_tiles()[0])
    for twin in (
        game.copy(),
        copy.copy(game),
        copy.deepcopy(game),
        pickle.loads(pickle.dumps(game)),
    ):
        assert type(twin) is Game and twin.history == game.history
        twin.apply(twin.legal_tiles()[0])
        assert len(twin.history) == 2 and len(game.history) == 1
    assert type(Game.replay(7, [])) is Game


def test_str_is_the_board_text():
    game = Game(5)
    game.apply(6)
    empty, red = "\u2b1c", "\U0001f7e5"
    rows = [empty * 5] * 5
    rows[1] = empty + red + empty * 3
    assert str(game) == "\n".join(rows) + "\n\n"
    assert repr(game) == "<Game dim=5, 1 moves, player 0 to move>"


@pytest.mark.parametrize(
    "tile,message",
    [
        (48, "Invalid move - Player 0, Tile 48"),
        (49, "Invalid move - Player 0, Tile 49"),
        (-1, "Invalid move - Player 0, Tile -1"),
        (2**70, f"Invalid move - Player 0, Tile {2**70}"),
        (-(2**64), f"Invalid move - Player 0, Tile {-(2**64)}"),
        (np.int64(48), "Invalid move - Player 0, Tile 48"),
    ],
)
def test_an_illegal_tile_is_refused_with_the_engine_text_and_changes_nothing(tile, message):
    game = Game(7)
    game.apply(game.legal_tiles()[0])
    before = (game.history, game.legal_tiles(), game.state().tobytes(), game.current_player)
    with pytest.raises(ValueError) as e:
        game.apply(tile)
    assert type(e.value) is ValueError and str(e.value) == message
    assert (game.history, game.legal_tiles(), game.state().tobytes(), game.current_player) == before


def test_a_finished_game_refuses_every_tile():
    game = finished()
    with pytest.raises(ValueError, match=r"^Invalid move - Player \d, Tile 0$"):
        game.apply(0)


@pytest.mark.parametrize(
    "call,kind,message",
    [
        (lambda: Game(4), ValueError, "dim must be between 5 and 32, got 4"),
        (lambda: Game(dim=33), ValueError, "dim must be between 5 and 32, got 33"),
        (lambda: Game(2**80), ValueError, f"dim must be between 5 and 32, got {2**80}"),
        (lambda: Game(7.0), TypeError, "dim must be an integer, got float"),
        (lambda: Game(True), TypeError, "dim must be an integer, got bool"),
        (lambda: Game("7"), TypeError, "dim must be an integer, got str"),
        (lambda: Game(7, 1), TypeError, "Game() takes at most 1 argument (2 given)"),
        (lambda: Game(7).apply(True), TypeError, "tile must be an integer, got bool"),
        (lambda: Game(7).apply(0.0), TypeError, "tile must be an integer, got float"),
        (lambda: Game(7).apply(None), TypeError, "tile must be an integer, got NoneType"),
        (lambda: Game(7).state(3), ValueError, "rep must be 1 or 2, got 3"),
        (lambda: Game(7).state(2**70), ValueError, f"rep must be 1 or 2, got {2**70}"),
        (lambda: Game(7).state(True), TypeError, "rep must be an integer, got bool"),
        (lambda: Game.replay(7, 5), TypeError, "tiles must be a sequence of integers, got int"),
        (lambda: Game.replay(3, []), ValueError, "dim must be between 5 and 32, got 3"),
        (lambda: Game.replay(7, [0, "1"]), TypeError, "move 1: tile must be an integer, got str"),
        (
            lambda: Game.replay(7, [0, 0]),
            ValueError,
            "move 1: Invalid move - Player 0, Tile 0",
        ),
        (lambda: Game.replay(7, [-5]), ValueError, "move 0: Invalid move - Player 0, Tile -5"),
    ],
)
def test_bad_arguments_get_clear_exceptions(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert type(e.value) is kind and str(e.value) == message


def test_integers_of_any_kind_are_accepted():
    game = Game(np.int32(7))
    game.apply(np.uint16(game.legal_tiles()[0]))
    assert game.dim == 7 and type(game.dim) is int
    assert game.state(np.int8(2)).shape == (7, 7, 5)
    assert Game.replay(np.int64(7), np.array(game.history)[:, 1]).history == game.history


def test_an_index_method_that_raises_propagates_unchanged():
    class Broken:
        def __index__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Game(7).apply(Broken())
    with pytest.raises(KeyboardInterrupt):
        Game.replay(7, [Broken()])
