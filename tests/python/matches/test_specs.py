"""korvex.matches.specs: what every player name stands for, and the one line a bad one gets."""

import pytest
from korvex.matches.specs import PlayerError, PlayerSpec, parse_player

SIMS = "needs N, the simulations a move, a whole number from 1 to 1000000"


@pytest.mark.parametrize(
    ("name", "spec"),
    [
        ("random", PlayerSpec("random", "random")),
        ("greedy", PlayerSpec("greedy", "greedy")),
        ("mobility", PlayerSpec("mobility", "mobility")),
        ("uct:1", PlayerSpec("uct:1", "uct", 1)),
        ("uct:400", PlayerSpec("uct:400", "uct", 400)),
        ("uct:1000000", PlayerSpec("uct:1000000", "uct", 1_000_000)),
        (
            "runs/a/nets/net-0003.pt",
            PlayerSpec("runs/a/nets/net-0003.pt", "network", None, "runs/a/nets/net-0003.pt"),
        ),
        ("net.pt@200", PlayerSpec("net.pt@200", "search", 200, "net.pt")),
        ("a@b.pt@7", PlayerSpec("a@b.pt@7", "search", 7, "a@b.pt")),
        # Not digits after the @: a file name.
        ("net@3.pt", PlayerSpec("net@3.pt", "network", None, "net@3.pt")),
        ("net.pt@x", PlayerSpec("net.pt@x", "network", None, "net.pt@x")),
        ("Greedy", PlayerSpec("Greedy", "network", None, "Greedy")),
    ],
)
def test_good_specs(name, spec):
    assert parse_player(name) == spec


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("uct:0", f"uct:0: uct:N {SIMS}"),
        ("uct:x", f"uct:x: uct:N {SIMS}"),
        ("uct:", f"uct:: uct:N {SIMS}"),
        ("uct", f"uct: uct:N {SIMS}"),
        ("uct:-5", f"uct:-5: uct:N {SIMS}"),
        ("uct: 5", f"uct: 5: uct:N {SIMS}"),
        ("uct:1000001", f"uct:1000001: uct:N {SIMS}"),
        ("uct:٣", f"uct:٣: uct:N {SIMS}"),  # a digit, but not an ASCII one
        ("net.pt@0", f"net.pt@0: PATH@N {SIMS}"),
        ("net.pt@2000000", f"net.pt@2000000: PATH@N {SIMS}"),
        ("@5", "@5: PATH@N needs the checkpoint's PATH before the @"),
        (
            "",
            "a player must be named: random, greedy, mobility, uct:N, a checkpoint PATH or PATH@N",
        ),
        (
            " ",
            "a player must be named: random, greedy, mobility, uct:N, a checkpoint PATH or PATH@N",
        ),
    ],
)
def test_bad_specs_get_one_line(name, message):
    with pytest.raises(PlayerError) as e:
        parse_player(name)
    assert type(e.value) is PlayerError and str(e.value) == message


@pytest.mark.parametrize(
    ("name", "at_zero", "at_one"),
    [
        ("random", False, False),
        ("mobility", False, False),
        ("uct:50", False, False),
        ("net.pt", True, False),
        ("net.pt@50", True, True),
    ],
)
def test_which_players_always_answer_alike(name, at_zero, at_one):
    spec = parse_player(name)
    assert (spec.deterministic(0.0), spec.deterministic(1.0)) == (at_zero, at_one)


def test_a_checkpoint_moves_with_its_simulations():
    assert parse_player("runs/a.pt@8").located("/tmp/x/network-0.pt") == "/tmp/x/network-0.pt@8"
    assert parse_player("runs/a.pt").located("/tmp/x/network-0.pt") == "/tmp/x/network-0.pt"
