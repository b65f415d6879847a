"""Fair matches with fake games and players: seating, scoring, reports, sampling, records."""

import json
import os
import re

import numpy as np
import pytest
from korvex.matches import records as matches
from korvex.matches.arena import MatchPlayError, MatchPool, Table, Ticket, WorkerPlan, build_table
from korvex.matches.evaluate import EvalReport, OpponentResult, outcome, seat_plan, wilson_interval
from korvex.matches.network_player import NetworkPlayer, PlayerError, SearchPlayer, choose_tiles
from match_fakes import Answering, FakeGame, Scripted


@pytest.mark.parametrize(
    ("scores", "seat", "expected"),
    [
        ([10, 3, 4, 9], 0, ("win", 1.0, 1)),
        ([10, 3, 4, 9], 3, ("loss", 0.0, -1)),
        ([-5, -7, -9, -6], 0, ("win", 1.0, 1)),  # negative scores: the highest still wins
        ([8, 8, 1, 2], 1, ("shared", 0.5, 0)),
        ([8, 8, 8, 2], 2, ("shared", 1 / 3, 0)),
        ([4, 4, 4, 4], 3, ("shared", 0.25, 0)),
        ([8, 8, 1, 2], 2, ("loss", 0.0, -7)),
    ],
)
def test_outcome_of_a_seat(scores, seat, expected):
    assert outcome(scores, seat) == expected


def test_wilson_intervals_hold_their_estimate():
    assert wilson_interval(0.25, 200) == pytest.approx((0.1951, 0.3143), abs=1e-4)
    for n in range(1, 300):
        for mean in (0.0, 1.0, 1 / 3, 0.5):
            low, high = wilson_interval(mean, n)
            assert 0.0 <= low <= mean <= high <= 1.0
    assert wilson_interval(0.0, 6)[0] == 0.0 and wilson_interval(1.0, 6)[1] == 1.0


def test_seat_rotation_and_fixed_matches_keep_distinct_seatings():
    plan = seat_plan("m", "o", 6, fixed=False)
    assert [seat for seat, _ in plan] == [0, 1, 2, 3, 0, 1]
    assert all(seats[seat] == "m" and seats.count("o") == 3 for seat, seats in plan)
    assert [s for s, _ in seat_plan("m", "o", 40, fixed=True)] == [0, 1, 2, 3]
    assert seat_plan("m", "o", 3, fixed=True) == seat_plan("m", "o", 3, fixed=False)
    assert seat_plan("m", "m", 40, fixed=True) == [(0, ("m",) * 4)]  # a network against itself


def play(players, plan, opponent="o", table=None, **game):
    """Plays the plan on one table; returns the finished (ticket, game) pairs."""
    if table is None:
        table = Table({p.name: p for p in players}, 5, lambda dim: FakeGame(dim, **game))
    for i, (seat, seats) in enumerate(plan):
        table.add(Ticket(i, seats, opponent, seat))
    finished = []
    while len(table):
        finished += table.step()
    return finished


def test_a_table_plays_all_games_asking_each_player_once_a_step():
    high, low = Scripted("m", highest=True), Scripted("o", highest=False)
    finished = play([high, low], seat_plan("m", "o", 6, fixed=False))
    assert sorted(t.index for t, _ in finished) == list(range(6))
    # Every step asks each player for all the games where it is to move: with the
    # rotation, one call per step holds the games that seat the model there.
    assert high.calls == [2, 2, 1, 1] * 2 and low.calls == [4, 4, 5, 5] * 2
    for ticket, game in finished:
        movers = [ticket.seats[p] for p, _ in game.history]
        assert movers == ["m" if p == ticket.seat else "o" for p in [0, 1, 2, 3] * 2]


def test_results_and_the_json_document():
    high, low = Scripted("m", highest=True), Scripted("o", highest=False)
    result = OpponentResult("o")
    for ticket, game in play([high, low], seat_plan("m", "o", 6, fixed=False)):
        result.add(ticket.seat, game.scores(), game.history)
    assert (result.games, result.wins, result.shared, result.losses) == (6, 6, 0, 0)
    assert result.seat_games == [2, 2, 1, 1]
    assert result.histories and len(result.histories) == 4  # one per seating: all fixed play
    report = EvalReport("m", 5, 1.0, [result, OpponentResult("idle")])
    document = json.loads(report.to_json())
    assert list(document) == ["model", "dim", "results"]
    first, idle = document["results"]
    assert list(first) == [
        "opponent", "games", "wins", "shared", "losses", "win_rate", "ci95",
        "distinct_games", "mean_margin", "seconds_per_decision",
    ]  # fmt: skip
    assert first["win_rate"] == 1.0 and first["distinct_games"] == 4
    assert first["ci95"] == pytest.approx(list(wilson_interval(1.0, 6)))
    assert first["mean_margin"] > 0
    assert idle == {
        "opponent": "idle", "games": 0, "wins": 0, "shared": 0, "losses": 0,
        "win_rate": None, "ci95": None, "distinct_games": 0, "mean_margin": None,
        "seconds_per_decision": {},
    }  # fmt: skip
    assert report.lines()[2] == "vs idle: no game finished"


def test_a_table_times_each_players_decisions_but_forced_ones():
    high, low = Scripted("m", highest=True), Scripted("o", highest=False)
    # Nine moves on a 3 x 3 board: the ninth (seat 0's) has one legal tile left.
    table = Table({"m": high, "o": low}, 3, lambda dim: FakeGame(dim, moves=9))
    play([], seat_plan("m", "o", 4, fixed=False), table=table)
    assert sorted(table.seconds) == [0, 1, 2, 3]
    for times in table.seconds.values():
        assert (len(times["m"]), len(times["o"])) == (2, 6)
        assert all(t >= 0 for t in times["m"] + times["o"])
    result = OpponentResult("o")
    result.add_seconds({"m": [3.0, 1.0]})
    result.add_seconds({"m": [2.0], "o": []})
    assert result.to_dict()["seconds_per_decision"] == {
        "m": {"median": 2.0, "mean": 2.0, "decisions": 3},
        "o": {"median": None, "mean": None, "decisions": 0},
    }


def test_shares_count_a_kth_and_fixed_matches_give_no_interval():
    result = OpponentResult("o", deterministic=True)
    for seat, scores in [
        (0, [5, 5, 1, 1]),
        (1, [2, 2, 2, 9]),
        (2, [3, 3, 3, 3]),
        (3, [0, 0, 0, 1]),
    ]:
        result.add(seat, scores, [(seat, seat)])
    assert (result.wins, result.shared, result.losses) == (1, 2, 1)
    assert result.win_rate == pytest.approx((0.5 + 0.25 + 1) / 4)
    assert result.mean_margin == pytest.approx((0 - 7 + 0 + 1) / 4)
    assert result.ci95 is None and result.to_dict()["ci95"] is None
    line = result.line()
    assert line.startswith("vs o: deterministic match, 4 seat arrangement(s) played once each")
    assert "CI" not in line


def test_interrupted_reports_say_what_finished():
    done = OpponentResult("o")
    done.add(0, [3, 1, 1, 1], [(0, 1)])
    report = EvalReport("m", 7, 1.0, [done, OpponentResult("p")], interrupted=True)
    assert report.lines()[0].endswith("(interrupted: results over the games finished)")
    assert report.lines()[2] == "vs p: no game finished"
    empty = EvalReport("m", 7, 1.0, [OpponentResult("o")], interrupted=True)
    assert empty.lines()[1] == "interrupted before any game finished"
    assert "0.000" not in "\n".join(empty.lines())


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        (lambda games: [], "player bad answered 0 tiles for 4 games"),
        (
            lambda games: [99] * len(games),
            "player bad played an illegal tile: Invalid move - Player 0, Tile 99",
        ),
    ],
)
def test_a_player_that_answers_wrongly_ends_the_table(answer, message):
    with pytest.raises(PlayerError) as caught:
        play([Answering("bad", answer)], [(0, ("bad",) * 4)] * 4)
    assert str(caught.value) == message


def test_choose_tiles_greedy_and_sampled():
    rng = np.random.default_rng(7)
    logits = np.array([[9.0, 1.0, 3.0, 3.0, 0.0]], dtype=np.float32)
    legal = [[1, 2, 3, 4]]  # the best logit is on an illegal tile
    assert choose_tiles(logits, legal, 0.0, rng) == [2]  # a tie goes to the lowest tile
    assert choose_tiles(logits, legal, 1e-30, rng) in ([2], [3])  # tiny T: no overflow
    draws = [choose_tiles(logits, legal, 1.0, rng)[0] for _ in range(4000)]
    p = np.exp([1.0, 3.0, 3.0, 0.0]) / np.exp([1.0, 3.0, 3.0, 0.0]).sum()
    counts = np.bincount(draws, minlength=5)[1:] / len(draws)
    assert counts == pytest.approx(p, abs=0.03)
    hot = [choose_tiles(logits, legal, 1e6, rng)[0] for _ in range(2000)]
    assert set(hot) == {1, 2, 3, 4}  # a very high temperature is close to uniform
    for bad in (np.nan, np.inf):
        with pytest.raises(PlayerError, match="non-finite policy logit"):
            choose_tiles(np.array([[0.0, bad]]), [[0, 1]], 1.0, rng)


@pytest.mark.unsanitized  # the forward pass runs in ONNX Runtime's native code
def test_network_player_answers_all_games_with_one_forward_pass():
    from korvex.network import model as net

    network = net.PolicyValueNet(net.NetSettings(dim=5, channels=4, blocks=1)).eval()
    player = NetworkPlayer("tiny.pt", temperature=0.0, net=network)
    assert player.name == "tiny.pt" and player.deterministic
    seen = []
    inner = player._forward
    player._forward = lambda x: seen.append(x.shape) or inner(x)
    games = [FakeGame(5) for _ in range(3)]
    games[1].apply(4)
    tiles = player.choose(games)
    assert seen == [(3, 5, 5, 5)]
    assert all(t in g.legal_tiles() for t, g in zip(tiles, games, strict=True))
    assert tiles[0] == tiles[2] and player.choose(games) == tiles  # T = 0: fixed answers
    assert player.choose([]) == []
    with pytest.raises(PlayerError, match="at least 0"):
        NetworkPlayer("tiny.pt", temperature=-1.0, net=network)


@pytest.mark.unsanitized  # the forward pass runs in ONNX Runtime's native code
def test_a_search_player_decides_with_the_root_visit_shares_and_values():
    from korvex.game import Game
    from korvex.game.players import RandomPlayer
    from korvex.network import model as net

    network = net.PolicyValueNet(net.NetSettings(dim=5, channels=4, blocks=1)).eval()
    player = SearchPlayer("tiny.pt", 6, net=network)
    game, mover = Game(5), RandomPlayer(4)
    seen = 0
    while not game.is_terminal():
        tile, estimates = player.decide(game)
        assert estimates.keys() == {"kind", "policy", "value"} and estimates["kind"] == "search"
        shares, value = estimates["policy"], estimates["value"]
        assert set(shares) <= set(game.legal_tiles())
        assert sum(shares.values()) == pytest.approx(1) and shares[tile] == max(shares.values())
        assert player.choose([game]) == [tile]  # nothing random: the same search
        if len(game.legal_tiles()) == 1:
            assert shares == {tile: 1.0} and value is None  # not searched
        else:
            assert {round(s * 6, 9) % 1 for s in shares.values()} == {0}  # whole visits
            assert len(value) == 4 and sum(value) == pytest.approx(1)
            assert all(0 <= v <= 1 for v in value)
            seen += 1
        game.apply(mover.choose([game])[0])
    assert seen > 5 and player.estimates(Game(5)) == player.decide(Game(5))[1]


@pytest.mark.unsanitized  # the player's forward pass is made in ONNX Runtime's native code
@pytest.mark.parametrize(
    "fpu, error, message",
    [
        (-1.0, ValueError, "fpu_reduction must be a finite number, at least 0, got -1"),
        (float("nan"), ValueError, "fpu_reduction must be a finite number, at least 0, got nan"),
        ("0.1", TypeError, "must be real number, not str"),
    ],
)
def test_a_search_player_refuses_an_unusable_first_play_urgency(fpu, error, message):
    from korvex.game import Game
    from korvex.network import model as net

    network = net.PolicyValueNet(net.NetSettings(dim=5, channels=4, blocks=1)).eval()
    player = SearchPlayer("tiny.pt", 6, net=network, fpu_reduction=fpu)
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        player.choose([Game(5)])


@pytest.mark.unsanitized  # the forward pass runs in ONNX Runtime's native code
def test_a_search_player_searches_fewer_games_at_once_within_its_memory_budget(monkeypatch):
    from korvex.game import Game
    from korvex.game.players import RandomPlayer
    from korvex.matches import player_names
    from korvex.network import model as net

    network = net.PolicyValueNet(net.NetSettings(dim=5, channels=4, blocks=1)).eval()
    games, mover = [], RandomPlayer(3)
    for moves in range(5):
        game = Game(5)
        for _ in range(moves):
            game.apply(mover.choose([game])[0])
        games.append(game)
    one_by_one = [SearchPlayer("tiny.pt", 40, net=network).choose([g])[0] for g in games]
    tree = player_names.move_cost("search", 40, 5)[1]
    monkeypatch.setattr(player_names, "SEARCH_MEMORY_BUDGET", 2 * tree + 1)
    player = SearchPlayer("tiny.pt", 40, net=network)
    searched = []
    run = player._run
    monkeypatch.setattr(player, "_run", lambda some: searched.append(len(some)) or run(some))
    assert player.choose(games) == one_by_one
    assert searched == [2, 2, 1]


def test_match_file_appends_whole_lines_and_skips_a_truncated_one(tmp_path):
    record = matches.match_record(0, 5, "mooo", [(0, 1)], [1, 0, 0, 0], [1, 0, 0, 0], 1.0, "o", "m")
    writer = matches.MatchWriter(tmp_path)
    assert [writer.write(record), writer.write(record)] == [0, 1]
    writer.close()
    path = tmp_path / matches.FILE
    with open(path, "ab") as f:
        f.write(b'{"format": "korvex-match/1", "game": 7, "di')  # a writer killed mid-line
    assert [r["game"] for r in matches.read_matches(path)] == [0, 1]
    writer = matches.MatchWriter(tmp_path)  # continues after the ids present, on a new line
    assert writer.write(record) == 2
    writer.close()
    games = list(matches.read_matches(path))
    assert [r["game"] for r in games] == [0, 1, 2]
    assert games[2] == {**record, "game": 2, "seats": ["m", "o", "o", "o"]}


def pool_plan(players, **fields):
    values = dict(
        players=tuple(players), dim=5, temperature=1.0, model="high", parallel=3, threads=1,
        parent=os.getpid(), game="match_fakes:FakeGame", player="match_fakes:make_player",
    )  # fmt: skip
    values.update(fields)
    return WorkerPlan(**values)


def test_a_table_builds_each_player_from_where_its_checkpoint_is():
    # A worker on another machine has the checkpoints under other paths: each player is
    # built from its copy, its simulations kept, and named in the match as it was given.
    names = ("runs/a.pt@8", "runs/a.pt", "runs/b.pt@3", "uct:5", "random")
    table = build_table(pool_plan(names), {"runs/a.pt": "/tmp/x/network-0.pt"})
    built = {name: player.name for name, player in table.players.items()}
    assert built == {
        "runs/a.pt@8": "/tmp/x/network-0.pt@8",
        "runs/a.pt": "/tmp/x/network-0.pt",
        "runs/b.pt@3": "runs/b.pt@3",
        "uct:5": "uct:5",
        "random": "random",
    }


def run_pool(plan, tickets, workers=2):
    pool = MatchPool(plan, workers, log=logged.append)
    got = []
    try:
        pool.play(tickets, lambda ticket, record: got.append((ticket, record)))
    finally:
        pool.close()
    return pool, got


logged = []


def test_worker_processes_play_every_ticket_once_and_replay_a_dead_workers_games(tmp_path):
    die = f"die:{tmp_path / 'marker'}"
    tickets = [Ticket(i, seats, "low", seat) for i, (seat, seats) in enumerate(
        seat_plan("high", "low", 10, fixed=False))]  # fmt: skip
    tickets.append(Ticket(10, ("high", die, die, die), die, 0))
    pool, got = run_pool(pool_plan(["high", "low", die]), tickets)
    assert sorted(t.index for t, _ in got) == list(range(11))
    assert pool.deaths == 1 and len(logged) == 1
    assert re.fullmatch(
        r"match worker \d died \(exit code 3\); its games are played again", logged[0]
    )
    for ticket, record in got:
        assert record["seats"] == list(ticket.seats) and record["opponent"] == ticket.opponent
        assert record["format"] == matches.FORMAT and record["dim"] == 5
        assert record["scores"] == FakeGame.replayed(record["history"]).scores()
        if ticket.index < 10:
            assert outcome(record["scores"], ticket.seat)[0] == "win"


def test_a_match_gives_up_once_its_workers_keep_dying():
    tickets = [Ticket(i, ("high", "crash", "crash", "crash"), "crash", 0) for i in range(2)]
    said = []
    pool = MatchPool(pool_plan(["high", "crash"]), 1, log=said.append)
    try:
        with pytest.raises(MatchPlayError) as caught:
            pool.play(tickets, lambda ticket, record: pytest.fail(f"game {ticket.index} ended"))
    finally:
        pool.close()
    # One worker: the limit is 4 deaths, and each replacement takes the dead one's games.
    assert str(caught.value) == "giving up after 4 match workers died; last: exit code 3"
    assert said == [
        f"match worker {i} died (exit code 3); its games are played again" for i in range(3)
    ]
    assert pool.deaths == 4


def test_a_failing_player_ends_the_match_with_its_cause():
    tickets = [Ticket(i, ("high", "fail", "fail", "fail"), "fail", 0) for i in range(4)]
    with pytest.raises(MatchPlayError) as caught:
        run_pool(pool_plan(["high", "fail"]), tickets)
    assert str(caught.value) == "RuntimeError: the fake player gives up"
    with pytest.raises(MatchPlayError) as caught:
        run_pool(pool_plan(["high"], game="match_fakes:NoSuchGame"), tickets[:1], workers=1)
    assert str(caught.value) == (
        "a match worker could not start: AttributeError: module 'match_fakes' has no "
        "attribute 'NoSuchGame'"
    )
