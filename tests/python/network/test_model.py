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
