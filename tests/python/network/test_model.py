"""The planes a network derives from the board before its stem."""

import numpy as np
import pytest
import torch
from korvex.network import hand
from korvex.network import model as net

# Seat 0 (the mover) covers a bent triomino, seat 2 one square in the corner:
#   row 0: 2 . . . .
#   row 1: . . . . .
#   row 2: . . 0 0 .
#   row 3: . . 0 . .
#   row 4: . . . . .
SQUARES = {0: [(2, 2), (2, 3), (3, 2)], 2: [(0, 0)]}
# Empty, touching the seat at a corner and nowhere at a side.
STARTS = {0: {(1, 1), (1, 4), (3, 4), (4, 1), (4, 3)}, 2: {(1, 1)}}


def board(rep):
    x = torch.zeros(1, 5, 5, 5)
    for seat, squares in SQUARES.items():
        for r, c in squares:
            x[0, seat, r, c] = 1
    return x if rep == 1 else x.permute(0, 2, 3, 1).contiguous()


def test_the_derived_planes_are_each_seats_start_squares_and_share_of_the_board():
    planes = net._DerivedPlanes()(board(1))[0]
    assert planes.shape == (net.DERIVED_PLANES, 5, 5)
    for seat in range(4):
        starts = {(r, c) for r, c in zip(*np.nonzero(planes[seat].numpy()), strict=True)}
        assert starts == STARTS.get(seat, set()), seat
        share = len(SQUARES.get(seat, [])) / 25
        assert torch.all(planes[4 + seat] == share), seat


@pytest.mark.parametrize("rep", [1, 2])
def test_a_network_with_derived_planes_reads_them_in_either_layout_and_keeps_them(tmp_path, rep):
    torch.manual_seed(0)
    settings = net.NetSettings(dim=5, rep=rep, channels=4, blocks=1, derived_planes=1)
    model = net.PolicyValueNet(settings).eval()
    assert model.stem[0].in_channels == net.PLANES + net.DERIVED_PLANES
    assert not any(k.startswith("derived") for k in model.state_dict())  # nothing stored
    path = tmp_path / "derived.pt"
    net.save_checkpoint(model, path)
    loaded = net.load_checkpoint(path)
    assert loaded.settings == settings and loaded.settings.to_dict()["derived_planes"] == 1
    with torch.no_grad():
        want = model(board(rep))
        for got, expected in zip(loaded(board(rep)), want, strict=True):
            torch.testing.assert_close(got, expected)
        # The planes are read: without them the same weights answer otherwise.
        plain = model.stem[0](torch.cat([board(1), torch.zeros(1, 8, 5, 5)], dim=1))
        full = model.stem[0](torch.cat([board(1), net._DerivedPlanes()(board(1))], dim=1))
        assert not torch.allclose(plain, full)


def in_hand(game):
    """Each seat's pieces in hand as PIECE_INPUTS orders them (the mover's seat first)."""
    want = np.zeros((4, hand.PIECES), np.float32)
    for k in range(4):
        want[k, game.pieces((game.current_player + k) % 4)] = 1
    return want.ravel()


@pytest.mark.parametrize("dim,games", [(5, 6), (10, 4), (20, 2)])
def test_the_pieces_in_hand_are_found_from_the_board(dim, games):
    import random

    from korvex.game import Game

    checked = 0
    for seed in range(games):
        game, rng = Game(dim), random.Random(seed)
        while not game.is_terminal():
            x = game.state(1)[None]
            for found in (
                hand.pieces_in_hand(x),
                hand.pieces_in_hand(np.ascontiguousarray(x.transpose(0, 2, 3, 1)), 2),
            ):
                # The other seats at every position; the mover's own between its pieces.
                rest = slice(0 if not game.turn_tiles else hand.PIECES, None)
                np.testing.assert_array_equal(found[0, rest], in_hand(game)[rest])
            checked += 1
            game.apply(rng.choice(list(game.legal_tiles())))
    assert checked > 100


@pytest.mark.parametrize(
    "x,rep,out,error,message",
    [
        (np.zeros((2, 5, 6, 6), np.float32), 1, (2, 84), TypeError, "x must hold uint8 values"),
        ([[0]], 1, (1, 84), TypeError, "x must be a NumPy array of uint8, got list"),
        (np.zeros((2, 6, 6, 5), np.uint8), 1, (2, 84), ValueError,
         r"x must have shape \(B, 5, dim, dim\), got \(2, 6, 6, 5\)"),
        (np.zeros((2, 5, 6, 7), np.uint8), 1, (2, 84), ValueError,
         r"x must have shape \(B, 5, dim, dim\), got \(2, 5, 6, 7\)"),
        (np.zeros((2, 5, 6, 6), np.uint8), 3, (2, 84), ValueError, "rep must be 1 or 2"),
        (np.zeros((2, 5, 6, 6), np.uint8), 1, (3, 84), ValueError,
         r"out must have shape \(2, 84\), got \(3, 84\)"),
        (np.zeros((2, 5, 6, 6), np.uint8)[:, :, ::-1], 1, (2, 84), ValueError,
         "x must be C-contiguous"),
    ],
)  # fmt: skip
def test_the_native_finder_refuses_what_it_cannot_read(x, rep, out, error, message):
    from korvex import _engine

    with pytest.raises(error, match=f"^{message}$"):
        _engine.pieces_in_hand(x, rep, np.zeros(out, np.float32))
    with pytest.raises(TypeError, match="^out must hold float32 values$"):
        _engine.pieces_in_hand(np.zeros((1, 5, 5, 5), np.uint8), 1, np.zeros((1, 84)))
    with pytest.raises(TypeError, match="^out must be a NumPy array of float32, got bytes$"):
        _engine.pieces_in_hand(np.zeros((1, 5, 5, 5), np.uint8), 1, bytes(336))


def test_any_bytes_give_an_answer_of_zeros_and_ones():
    rng = np.random.default_rng(0)
    for side in (1, 2, 5, 33):
        x = rng.integers(0, 256, (3, 5, side, side), dtype=np.uint8) * (
            rng.random((3, 5, side, side)) < 0.5
        )
        found = hand.pieces_in_hand(x.astype(np.uint8))
        assert found.shape == (3, 84) and set(np.unique(found)) <= {0.0, 1.0}
    assert hand.pieces_in_hand(np.zeros((0, 5, 5, 5), np.uint8)).shape == (0, 84)


# Both forms of the input (the first still loads from its checkpoints), both layouts.
@pytest.mark.parametrize("rep,form", [(1, 2), (2, 1)])
def test_a_network_with_piece_inputs_reads_them_in_either_layout_and_keeps_them(
    tmp_path, rep, form
):
    torch.manual_seed(0)
    settings = net.NetSettings(dim=5, rep=rep, channels=4, blocks=1, remaining_pieces=form)
    model = net.PolicyValueNet(settings).eval()
    assert model.state_dict()["pieces_in.weight"].shape == (net.PIECE_PLANES[form], 84)
    path = tmp_path / "pieces.pt"
    net.save_checkpoint(model, path)
    loaded = net.load_checkpoint(path)
    assert loaded.settings == settings and loaded.settings.to_dict()["remaining_pieces"] == form
    x = board(rep)
    # The seat 0 triomino and the seat 2 square are found, and what is found is read.
    found = torch.from_numpy(hand.pieces_in_hand(board(1).to(torch.uint8).numpy()))
    assert found.view(4, hand.PIECES).sum(dim=1).tolist() == [20, 21, 20, 21]
    assert found.view(4, hand.PIECES)[0, 2] == found.view(4, hand.PIECES)[2, 0] == 0
    with torch.no_grad():
        for got, given, expected in zip(loaded(x), loaded(x, found), model(x), strict=True):
            torch.testing.assert_close(got, expected)
            torch.testing.assert_close(given, expected)
        assert not torch.allclose(model(x, torch.ones(1, 84))[0], model(x)[0])
