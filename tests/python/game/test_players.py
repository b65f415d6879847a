"""korvex.game.players: the player protocol, seeding, refusals and greedy's strength."""

import multiprocessing

import pytest
from korvex import _engine
from korvex.game import Game
from korvex.game.players import (
    GreedyPlayer,
    MobilityPlayer,
    RandomPlayer,
    SearchStopped,
    Stop,
    UctPlayer,
    baseline,
    visit_shares,
)

PLAYERS = [RandomPlayer, GreedyPlayer, MobilityPlayer]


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


def test_uct_plays_legal_tiles_and_repeats_itself_with_a_seed():
    player = UctPlayer(30, seed=4)
    assert player.name == "uct:30" and player.simulations == 30
    games = positions()
    tiles = player.choose(games)
    assert all(t in g.legal_tiles() for t, g in zip(tiles, games, strict=True))
    assert UctPlayer(30, seed=4).choose(games) == tiles
    histories = [play([UctPlayer(10, seed=s)] * 4).history for s in (1, 1, 2)]
    assert histories[0] == histories[1] != histories[2]


RANGE = "simulations must be from 1 to 1000000"


@pytest.mark.parametrize(
    ("call", "kind", "message"),
    [
        (lambda: UctPlayer(0), ValueError, f"{RANGE}, got 0"),
        (lambda: UctPlayer(10**6 + 1), ValueError, f"{RANGE}, got 1000001"),
        (lambda: UctPlayer(2**70), ValueError, f"{RANGE}, got {2**70}"),
        (lambda: UctPlayer(1.5), TypeError, "a uct player needs simulations, an integer"),
        (lambda: _engine.Player("uct", 1), TypeError, "a uct player needs simulations, an integer"),
        (
            lambda: _engine.Player("greedy", 1, simulations=5),
            TypeError,
            "a greedy player takes no simulations",
        ),
    ],
)
def test_bad_uct_players_are_refused(call, kind, message):
    with pytest.raises(kind) as e:
        call()
    assert type(e.value) is kind and str(e.value) == message


@pytest.mark.parametrize(
    ("player", "dim", "games", "least"),
    [(UctPlayer(60, seed=3), 7, 12, 0.5), (MobilityPlayer(seed=3), 20, 40, 0.5)],
    ids=["uct", "mobility"],
)
def test_uct_and_mobility_beat_three_random_players(player, dim, games, least):
    # Fixed seeds: a deterministic sample, the player in each seat alike; a search
    # that backs up the wrong seat's payoff, or a rule that minimises its placements,
    # falls far below.
    rnd = RandomPlayer(seed=5)
    share = 0.0
    for g in range(games):
        seats = [rnd] * 4
        seats[g % 4] = player
        share += play(seats, dim=dim).payoff()[g % 4]
    assert share / games >= least


def test_baseline_names():
    assert isinstance(baseline("random"), RandomPlayer)
    assert isinstance(baseline("greedy", seed=3), GreedyPlayer)
    assert isinstance(baseline("mobility"), MobilityPlayer) and baseline("uct:5") is None
    assert baseline("runs/r1/network.pt") is None and baseline("Greedy") is None


def only_tile_position(dim=7, seed=2):
    """A game whose player to move has exactly one legal tile."""
    game, player = Game(dim), RandomPlayer(seed)
    while len(game.legal_tiles()) != 1:
        game.apply(player.choose([game])[0])
    return game


@pytest.mark.parametrize("sims", [1, 2, 40])
def test_uct_decide_gives_its_tile_and_the_root_visit_shares_it_chose_from(sims):
    for game in positions():
        tile, estimates = UctPlayer(sims, seed=3).decide(game)
        assert estimates.keys() == {"kind", "policy"} and estimates["kind"] == "search"
        shares = estimates["policy"]
        assert sorted(shares) == game.legal_tiles()
        assert sum(shares.values()) == pytest.approx(1)
        assert shares[tile] == max(shares.values())
        assert {round(s * sims, 9) % 1 for s in shares.values()} == {0}  # whole visits
        # It draws as choose does: the same seed, the same tile.
        assert UctPlayer(sims, seed=3).choose([game]) == [tile]
    assert UctPlayer(sims, seed=3).estimates(game) == estimates


def test_an_only_tile_has_the_whole_share_without_a_search():
    game = only_tile_position()
    (only,) = game.legal_tiles()
    assert UctPlayer(50, seed=1).decide(game) == (only, {"kind": "search", "policy": {only: 1.0}})
    assert _engine.Player("uct", 1, simulations=50).search(game) == (only, [(only, 0)])
    assert visit_shares([(4, 1), (9, 3)]) == {4: 0.25, 9: 0.75}


@pytest.mark.parametrize(
    "player,game,kind,message",
    [
        (_engine.Player("greedy", 1), Game(7), TypeError, "a greedy player does not search"),
        (_engine.Player("uct", 1, simulations=5), 3, TypeError, "game must be a Game, got int"),
        (_engine.Player("uct", 1, simulations=5), None, ValueError, "the game is over"),
    ],
    ids=["not uct", "not a game", "over"],
)
def test_a_search_of_what_cannot_be_searched_is_refused(player, game, kind, message):
    if game is None:
        game = play([RandomPlayer(1)] * 4)
    with pytest.raises(kind) as e:
        player.search(game)
    assert type(e.value) is kind and str(e.value) == message


def test_a_stopped_search_ends_at_once_and_a_stop_is_a_stop():
    game = Game(20)
    stop = Stop()
    stop.set()
    # A million simulations would take minutes: a Stop set before ends it before the first.
    tile, visits = _engine.Player("uct", 1, simulations=1_000_000).search(game, stop=stop)
    assert tile in game.legal_tiles() and sum(n for _, n in visits) == 0
    with pytest.raises(SearchStopped, match="^the search was stopped$"):
        UctPlayer(1_000_000, seed=1).decide(game, stop=stop)
    unset = Stop()
    assert not unset.is_set()
    assert UctPlayer(40, seed=3).decide(game, stop=unset) == UctPlayer(40, seed=3).decide(game)
    with pytest.raises(TypeError) as e:
        _engine.Player("uct", 1, simulations=5).search(game, stop=True)
    assert str(e.value) == "stop must be a Stop or None, got bool"


def remade(player, seed):
    """A player of the same kind with another seed."""
    if isinstance(player, UctPlayer):
        return UctPlayer(player.simulations, seed=seed)
    return type(player)(seed=seed)


@pytest.mark.parametrize(
    "call,kind,message",
    [
        (lambda p: p.choose([play([p] * 4)]), ValueError, "games[0] is over"),
        (lambda p: p.choose([Game(7), 3]), TypeError, "games[1] must be a Game, got int"),
        (lambda p: p.choose(5), TypeError, "games must be a sequence of Game objects, got int"),
        (lambda p: remade(p, seed="1"), TypeError, "seed must be an integer or None, got str"),
        (lambda p: remade(p, seed=True), TypeError, "seed must be an integer or None, got bool"),
        (
            lambda p: _engine.Player("best", 1),
            ValueError,
            "kind must be 'random', 'greedy', 'mobility', 'greedy-mobility' or 'uct', got 'best'",
        ),
        (
            lambda p: _engine.Player("random", -1),
            ValueError,
            "seed must be between 0 and 2**64 - 1, got -1",
        ),
        (lambda p: _engine.Player("random", 1.0), TypeError, "seed must be an integer, got float"),
    ],
)
@pytest.mark.parametrize(
    "player",
    [RandomPlayer(1), GreedyPlayer(1), MobilityPlayer(1), UctPlayer(5, 1)],
    ids=["random", "greedy", "mobility", "uct"],
)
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
