"""How ``korvex show`` names the players of a game's seats."""

from korvex.matches.levels import LEVELS
from korvex.viewing.show import seat_names


def test_a_played_game_names_the_persons_seat_and_the_levels():
    label = {known.player: known.label for known in LEVELS}
    assert seat_names(["greedy", "person", "bundled@64", "runs/a/net.pt@64"]) == [
        f"greedy (level greedy: {label['greedy']})",
        "the person (korvex play)",
        f"bundled@64 (level bundled@64: {label['bundled@64']})",
        "runs/a/net.pt@64",
    ]
