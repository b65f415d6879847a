"""korvex.players: the player protocol, seeding, refusals and greedy's strength."""

import multiprocessing

import pytest
from korvex import _engine
from korvex.engine import Game
from korvex.players import GreedyPlayer, RandomPlayer, baseline

PLAYERS = [RandomPlayer, GreedyPlayer]


def play(seats, dim=7):
    """One whole game; seats[p] plays for player p."""
    game = Game(dim)
    while not game.is_terminal():
        (tile,) = seats[game.current_player].choose([game])
        game.apply(tile)
    return game


def positions(dim=7, count=6):
    """Games at several stages, none of them over."""
    game, out = Game(dim), []
    while not game.is_terminal() and len(out) < count:
        out.append(game.copy())
        for _ in range(5):
            if not game.is_terminal():
                game.apply(game.legal_tiles()[len(game.history) % len(game.legal_tiles())])
    return out


@pytest.mark.parametrize("kind", PLAYERS)
def test_choose_gives_one_legal_tile_per_game_and_changes_none(kind):
    player = kind(seed=5)
    assert player.name == kind.name and baseline(kind.name).name == kind.name
    games = positions()
    before = [g.history for g in games]
    tiles = player.choose(games)
    assert [type(t) for t in tiles] == [int] * len(games)
    assert all(t in g.legal_tiles() for t, g in zip(tiles, games, strict=True))
    assert [g.history for g in games] == before
    assert player.choose([]) == [] and player.choose(tuple(games[:1]))[0] in games[0].legal_tiles()


@pytest.mark.parametrize("kind", PLAYERS)
def test_a_seed_repeats_the_games_and_different_seeds_do_not(kind):
    histories = [play([kind(seed=s)] * 4, dim=10).history for s in (1, 1, 2)]
    assert histories[0] == histories[1] != histories[2]


def test_baseline_names():
    assert isinstance(baseline("random"), RandomPlayer)
    assert isinstance(baseline("greedy", seed=3), GreedyPlayer)
    assert baseline("runs/r1/network.pt") is None and baseline("Greedy") is None


@pytest.mark.parametrize(
    "call,kind,message",
    [
        (lambda p: p.choose([play([p] * 4)]), ValueError, "games[0] is over"),
        (lambda p: p.choose([Game(7), 3]), TypeError, "games[1] must be a Game, got int"),
        (lambda p: p.choose(5), TypeError, "games must be a sequence of Game objects, got int"),
        (lambda p: type(p)(seed="1"), TypeError, "seed must be an integer or None, got str"),
        (lambda p: type(p)(seed=True), TypeError, "seed must be an integer or None, got bool"),
        (
            lambda p: _engine.Player("best", 1),
            ValueError,
            "kind must be 'random', 'greedy', 'mobility' or 'uct', got 'best'",
        ),
        (
            lambda p: _engine.Player("random", -1),
            ValueError,
            "seed must be between 0 and 2**64 - 1, got -1",
        ),
        (lambda p: _engine.Player("random", 1.0), TypeError, "seed must be an integer, got float"),
    ],
)
@pytest.mark.parametrize("player", [RandomPlayer(1), GreedyPlayer(1)], ids=["random", "greedy"])
def test_bad_input_is_refused(player, call, kind, message):
    with pytest.raises(kind) as e:
        call(player)
    assert type(e.value) is kind and str(e.value) == message


def test_any_integer_seeds_a_player():
    assert RandomPlayer(seed=-1).choose([Game(7)]) == RandomPlayer(seed=2**64 - 1).choose([Game(7)])
    assert GreedyPlayer(seed=2**200).choose([Game(7)])[0] in Game(7).legal_tiles()


def _child_history(player, queue):
    queue.put(play([player] * 4, dim=10).history)


@pytest.mark.parametrize("seed,same", [(None, False), (7, True)])
def test_forked_children_reseed_only_an_unseeded_player(seed, same):
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    player = RandomPlayer(seed)
    children = [context.Process(target=_child_history, args=(player, queue)) for _ in range(2)]
    for child in children:
        child.start()
    histories = [queue.get(timeout=30) for _ in children]
    for child in children:
        child.join(timeout=30)
        assert child.exitcode == 0
    assert (histories[0] == histories[1]) is same


def test_greedy_beats_three_random_players_on_the_full_board():
    # Fixed seeds: a deterministic sample of 40 games, greedy in each seat 10
    # times; a broken rule (smallest pieces, inverted score) falls far below.
    greedy, rnd = GreedyPlayer(seed=11), RandomPlayer(seed=12)
    share = 0.0
    for g in range(40):
        seats = [rnd] * 4
        seats[g % 4] = greedy
        share += play(seats, dim=20).payoff()[g % 4]
    assert share / 40 >= 0.65
