"""The planes a network derives from the board before its stem."""

import numpy as np
import pytest
import torch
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


def hand(game):
    """Each seat's pieces in hand as PIECE_INPUTS orders them (the mover's seat first)."""
    want = torch.zeros(4, net.PIECES)
    for k in range(4):
        want[k, game.pieces((game.current_player + k) % 4)] = 1
    return want.flatten()


@pytest.mark.parametrize("dim,games", [(5, 6), (10, 4), (20, 2)])
def test_the_pieces_in_hand_are_found_from_the_board(dim, games):
    import random

    from korvex.game import Game

    finder = net._RemainingPieces()
    checked = 0
    for seed in range(games):
        game, rng = Game(dim), random.Random(seed)
        while not game.is_terminal():
            found = finder(torch.from_numpy(game.state(1)).unsqueeze(0).float())[0]
            want = hand(game)
            # The other seats at every position; the mover's own between its pieces.
            rest = slice(0 if not game.turn_tiles else net.PIECES, None)
            assert torch.equal(found[rest], want[rest]), (seed, checked)
            checked += 1
            game.apply(rng.choice(list(game.legal_tiles())))
    assert checked > 100


@pytest.mark.parametrize("rep", [1, 2])
def test_a_network_with_piece_inputs_reads_them_in_either_layout_and_keeps_them(tmp_path, rep):
    torch.manual_seed(0)
    settings = net.NetSettings(dim=5, rep=rep, channels=4, blocks=1, remaining_pieces=1)
    model = net.PolicyValueNet(settings).eval()
    assert {"pieces_in.weight", "pieces_in.bias"} <= set(model.state_dict())
    assert not any(k.startswith("remaining") for k in model.state_dict())  # nothing stored
    path = tmp_path / "pieces.pt"
    net.save_checkpoint(model, path)
    loaded = net.load_checkpoint(path)
    assert loaded.settings == settings and loaded.settings.to_dict()["remaining_pieces"] == 1
    x = board(rep)
    with torch.no_grad():
        for got, expected in zip(loaded(x), model(x), strict=True):
            torch.testing.assert_close(got, expected)
        # The seat 0 triomino is found, and what is found moves the network.
        found = net._RemainingPieces()(board(1))[0].view(4, net.PIECES)
        assert found.sum(dim=1).tolist() == [20, 21, 20, 21]
        assert found[0].tolist().index(0) == 2 and found[2].tolist().index(0) == 0
        model.pieces_in.weight.zero_()
        assert not torch.allclose(model(x)[0], loaded(x)[0])
