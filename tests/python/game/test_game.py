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
    for line in (Path(__file__).parents[2] / "data" / "random_games.jsonl").read_text().split("\n")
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
        (lambda: Game(7).pieces(4), ValueError, "player must be 0 to 3, got 4"),
        (lambda: Game(7).pieces(-1), ValueError, "player must be 0 to 3, got -1"),
        (lambda: Game(7).pieces(2**70), ValueError, f"player must be 0 to 3, got {2**70}"),
        (lambda: Game(7).pieces(True), TypeError, "player must be an integer, got bool"),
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


def test_the_piece_shapes_are_the_set_of_21_pieces():
    shapes = _engine.piece_shapes()
    assert len(shapes) == 21 and sum(len(s) for s in shapes) == 89
    assert sorted(len(s) for s in shapes) == [1, 2, 3, 3] + [4] * 5 + [5] * 12
    for squares in shapes:
        assert min(r for r, _ in squares) == 0 and min(c for _, c in squares) == 0
        reached, todo = set(), [squares[0]]
        while todo:  # every piece is edge-connected
            r, c = todo.pop()
            reached.add((r, c))
            todo += [
                s
                for s in ((r + 1, c), (r - 1, c), (r, c + 1), (r, c - 1))
                if s in squares and s not in reached
            ]
        assert reached == set(squares)


@pytest.mark.parametrize("dim,seed", [(5, 1), (7, 2), (12, 3)])
def test_turn_tiles_live_pieces_and_finished_follow_a_game(dim, seed):
    """Each laid piece was live at every step of its turn and leaves its mover's list."""
    rng = np.random.default_rng(seed)
    game = Game(dim)
    shapes = _engine.piece_shapes()
    laid = []
    out = [False] * 4
    while not game.is_terminal():
        mover, before = game.current_player, game.pieces(game.current_player)
        assert game.finished == tuple(out)
        live, tiles = [], []
        while True:
            assert game.turn_tiles == tiles
            live.append(game.live_pieces())
            tile = int(rng.choice(game.legal_tiles()))
            game.apply(tile)
            tiles.append(tile)
            if not game.turn_tiles:
                break
        (piece,) = set(before) - set(game.pieces(mover))
        assert game.pieces(mover) == [p for p in before if p != piece]
        assert len(shapes[piece]) == len(tiles) and all(piece in ids for ids in live)
        laid.append(piece)
        passed = [(mover + k) % 4 for k in range(1, 5)]
        if not game.is_terminal():
            for seat in passed[: passed.index(game.current_player)]:
                out[seat] = True
    assert game.finished == (True,) * 4 and game.live_pieces() == [] and game.turn_tiles == []
    assert sum(21 - len(game.pieces(p)) for p in range(4)) == len(laid)


def test_walk_splits_a_record_into_its_pieces_with_scores_and_who_is_out():
    from korvex.game.pieces import SHAPES, walk

    game = finished(7)
    tiles = [t for _, t in game.history]
    story = walk(7, tiles)
    assert sorted(m for laid in story.pieces for m in laid.moves) == list(range(len(tiles)))
    for laid in story.pieces:
        assert len(SHAPES[laid.piece]) == len(laid.moves)
        assert {game.history[m][0] for m in laid.moves} == {laid.player}
    assert story.pieces_left(len(tiles)) == [game.pieces(p) for p in range(4)]
    assert story.scores[-1] == game.scores() and story.scores[0] == [-89] * 4
    assert max(story.out) == len(tiles) and all(o is not None for o in story.out)
    unfinished = walk(7, tiles[:1])
    assert [(p.player, p.piece, p.moves) for p in unfinished.pieces] == [(0, -1, (0,))]
    with pytest.raises(ValueError, match="move 1: Invalid move - Player 0, Tile 0"):
        walk(7, [0, 0])
