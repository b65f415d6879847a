"""korvex.matches.player_names: what each player name stands for, and a bad one's one line."""

import pytest
from korvex.matches.player_names import PlayerError, PlayerName, parse_player

SIMS = "needs N, the simulations a move, a whole number from 1 to 100000"
COST = "would take about {} a move on 20 x 20"


@pytest.mark.parametrize(
    ("name", "parsed"),
    [
        ("random", PlayerName("random", "random")),
        ("greedy", PlayerName("greedy", "greedy")),
        ("mobility", PlayerName("mobility", "mobility")),
        ("greedy-mobility", PlayerName("greedy-mobility", "greedy-mobility")),
        ("uct:1", PlayerName("uct:1", "uct", 1)),
        ("uct:400", PlayerName("uct:400", "uct", 400)),
        ("uct:100000", PlayerName("uct:100000", "uct", 100_000)),
        (
            "runs/a/nets/net-0003.pt",
            PlayerName("runs/a/nets/net-0003.pt", "network", None, "runs/a/nets/net-0003.pt"),
        ),
        ("net.pt@200", PlayerName("net.pt@200", "search", 200, "net.pt")),
        ("a@b.pt@7", PlayerName("a@b.pt@7", "search", 7, "a@b.pt")),
        # Not digits after the @: a file name.
        ("net@3.pt", PlayerName("net@3.pt", "network", None, "net@3.pt")),
        ("net.pt@x", PlayerName("net.pt@x", "network", None, "net.pt@x")),
        ("Greedy", PlayerName("Greedy", "network", None, "Greedy")),
    ],
)
def test_good_names(name, parsed):
    assert parse_player(name) == parsed


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("uct:0", f"uct:0: uct:N {SIMS}"),
        ("uct:x", f"uct:x: uct:N {SIMS}"),
        ("uct:", f"uct:: uct:N {SIMS}"),
        ("uct", f"uct: uct:N {SIMS}"),
        ("uct:-5", f"uct:-5: uct:N {SIMS}"),
        ("uct: 5", f"uct: 5: uct:N {SIMS}"),
        # Past the cap: what it would cost, as measured on 20 x 20.
        (
            "uct:100001",
            f"uct:100001: uct:N {SIMS}: 100001 {COST.format('100 s and 24 MiB')}",
        ),
        (
            "uct:1000000",
            f"uct:1000000: uct:N {SIMS}: 1000000 {COST.format('17 min and 238 MiB')}",
        ),
        ("uct:٣", f"uct:٣: uct:N {SIMS}"),  # a digit, but not an ASCII one
        ("net.pt@0", f"net.pt@0: PATH@N {SIMS}"),
        (
            "net.pt@2000000",
            f"net.pt@2000000: PATH@N {SIMS}: 2000000 {COST.format('37 min and 11.2 GiB')}",
        ),
        ("net.pt@" + "9" * 30, f"net.pt@{'9' * 30}: PATH@N {SIMS}"),
        ("@5", "@5: PATH@N needs the checkpoint's PATH before the @"),
        (
            "",
            "a player must be named: random, greedy, mobility, greedy-mobility, uct:N, bundled, "
            "a checkpoint PATH or PATH@N",
        ),
        (
            " ",
            "a player must be named: random, greedy, mobility, greedy-mobility, uct:N, bundled, "
            "a checkpoint PATH or PATH@N",
        ),
    ],
)
def test_bad_names_get_one_line(name, message):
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
    parsed = parse_player(name)
    assert (parsed.deterministic(0.0), parsed.deterministic(1.0)) == (at_zero, at_one)


def test_a_checkpoint_moves_with_its_simulations():
    assert parse_player("runs/a.pt@8").located("/tmp/x/network-0.pt") == "/tmp/x/network-0.pt@8"
    assert parse_player("runs/a.pt").located("/tmp/x/network-0.pt") == "/tmp/x/network-0.pt"


@pytest.fixture
def shipped(tmp_path, monkeypatch):
    """A shipped network for 7 x 7 boards only (the file need not be a checkpoint here)."""
    import korvex.networks

    (tmp_path / "dim7.pt").write_bytes(b"")
    (tmp_path / "dimx.pt").write_bytes(b"")  # not a side: ignored
    monkeypatch.setattr(korvex.networks, "HERE", tmp_path)
    return str(tmp_path / "dim7.pt")


def test_bundled_names_the_shipped_network_of_the_boards_side(shipped, tmp_path):
    from korvex.matches.records import player_name

    assert parse_player("bundled", 7) == PlayerName("bundled", "network", None, shipped, True)
    assert parse_player("bundled@16", 7) == PlayerName("bundled@16", "search", 16, shipped, True)
    assert parse_player("bundled@16", 7).deterministic(1.0)
    # Records keep the name as given, not the installed file's path.
    assert player_name("bundled@16", tmp_path) == "bundled@16"


@pytest.mark.parametrize(
    ("name", "dim", "message"),
    [
        ("bundled", 9, "bundled: korvex ships no network for a 9 x 9 board (it has: 7 x 7)"),
        (
            "bundled@4",
            None,
            "bundled@4: korvex ships no network for a 20 x 20 board (it has: 7 x 7)",
        ),
        ("bundled@", 7, f"bundled@: bundled@N {SIMS}"),
        ("bundled@0", 7, f"bundled@0: bundled@N {SIMS}"),
        ("bundled@x@3", 7, f"bundled@x@3: bundled@N {SIMS}"),
    ],
)
def test_bundled_refusals(shipped, name, dim, message):
    with pytest.raises(PlayerError) as e:
        parse_player(name, dim)
    assert type(e.value) is PlayerError and str(e.value) == message
