"""The server of ``korvex play`` without a browser: its API, its refusals and its players."""

import asyncio
import json
import threading
import urllib.error
import urllib.request

import pytest
from korvex.game import Game
from korvex.game.players import RandomPlayer, UctPlayer
from korvex.matches.records import read_matches
from korvex.play.server import PlayServer
from korvex.play.session import Session, places
from korvex.play.store import GameStore

DIM = 7
TOKEN = "secret-token"


class Waiting:
    """A player that answers only once released: a player still thinking."""

    name = "waiting"

    def __init__(self) -> None:
        self.release = threading.Event()
        self.asked = threading.Event()

    def choose(self, games):
        self.asked.set()
        self.release.wait(10)
        return [games[0].legal_tiles()[0]]


class Failing:
    name = "broken"

    def choose(self, games):
        raise RuntimeError("no network")


class Thinking:
    """A player that tells what it thinks: every legal tile equally, and even values."""

    name = "thinker"

    def estimates(self, game):
        tiles = game.legal_tiles()
        return {"kind": "search", "policy": {t: 1 / len(tiles) for t in tiles}, "value": [0.25] * 4}

    def choose(self, games):
        return [games[0].legal_tiles()[-1]]


class Running:
    """A PlayServer on its own thread and event loop, and plain HTTP requests to it."""

    def __init__(self, session: Session, store: GameStore | None = None) -> None:
        self.session = session
        self.log: list[str] = []
        self.server = PlayServer(session, TOKEN, log=self.log.append, store=store)
        started = threading.Event()

        def ready(host, port):
            self.base = f"http://{host}:{port}"
            started.set()

        def serve():
            self.loop = asyncio.new_event_loop()
            self.loop.run_until_complete(self.server.run("127.0.0.1", 0, ready))
            self.loop.close()

        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()
        assert started.wait(10)

    def request(self, method, path, body=None, token=TOKEN, raw=None):
        data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        headers = {} if token is None else {"X-Korvex-Token": token}
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=20) as response:
                status, text = response.status, response.read()
                kind = response.headers.get_content_type()
        except urllib.error.HTTPError as e:
            status, text, kind = e.code, e.read(), e.headers.get_content_type()
        return status, json.loads(text) if kind == "application/json" else text.decode()

    def state(self):
        status, state = self.request("GET", "/api/state")
        assert status == 200
        return state

    def wait_for(self, done, what):
        for _ in range(500):
            state = self.state()
            if done(state):
                return state
            threading.Event().wait(0.01)
        raise AssertionError(f"timed out waiting for {what}: {state}")

    def close(self):
        if self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.server.stop)
        self.thread.join(10)
        assert not self.thread.is_alive()


@pytest.fixture
def serve():
    running = []

    def start(players, seat=0, run_dir=None, dim=DIM, tiles=()):
        store = None if run_dir is None else GameStore(run_dir, run_dir)
        running.append(Running(Session(dim, seat, players, tiles=tiles), store))
        return running[-1]

    yield start
    for r in running:
        r.close()


def lay_a_piece(server):
    """The person lays one whole piece, always its lowest legal tile."""
    state = server.state()
    assert state["your_turn"]
    while True:
        status, state = server.request("POST", "/api/move", {"tile": state["legal"][0]})
        assert status == 200, state
        if not state["turn_tiles"]:
            return state


def _unchanged(before, after):
    drop = ("thinking",)
    return {k: v for k, v in before.items() if k not in drop} == {
        k: v for k, v in after.items() if k not in drop
    }


# (what, method, path, body or raw bytes, token, status, message); the person is seat 0 and
# has laid one tile at the corner, so that tile 0 is taken and tile 24 is not legal.
BAD = [
    (
        "no token",
        "GET",
        "/api/state",
        None,
        None,
        401,
        "no token: open the address that korvex play printed",
    ),
    (
        "no token on a move",
        "POST",
        "/api/move",
        {"tile": 1},
        None,
        401,
        "no token: open the address that korvex play printed",
    ),
    (
        "wrong token",
        "POST",
        "/api/move",
        {"tile": 1},
        "secret-tokem",
        403,
        "wrong token: open the address that korvex play printed",
    ),
    (
        "wrong token for the page",
        "GET",
        "/",
        None,
        "x",
        403,
        "wrong token: open the address that korvex play printed",
    ),
    (
        "tile off the board",
        "POST",
        "/api/move",
        {"tile": 49},
        TOKEN,
        400,
        "tile 49 is off the board: tiles are 0 to 48 on a 7x7 board",
    ),
    (
        "negative tile",
        "POST",
        "/api/move",
        {"tile": -1},
        TOKEN,
        400,
        "tile -1 is off the board: tiles are 0 to 48 on a 7x7 board",
    ),
    (
        "huge tile",
        "POST",
        "/api/move",
        {"tile": 2**80},
        TOKEN,
        400,
        f"tile {2**80} is off the board: tiles are 0 to 48 on a 7x7 board",
    ),
    (
        "tile as text",
        "POST",
        "/api/move",
        {"tile": "1"},
        TOKEN,
        400,
        "tile must be an integer, got str",
    ),
    (
        "tile as a bool",
        "POST",
        "/api/move",
        {"tile": True},
        TOKEN,
        400,
        "tile must be an integer, got bool",
    ),
    (
        "tile as a float",
        "POST",
        "/api/move",
        {"tile": 1.0},
        TOKEN,
        400,
        "tile must be an integer, got float",
    ),
    (
        "illegal tile",
        "POST",
        "/api/move",
        {"tile": 24},
        TOKEN,
        409,
        "tile 24 (row 3, column 3) is not legal now",
    ),
    (
        "a taken tile",
        "POST",
        "/api/move",
        {"tile": 0},
        TOKEN,
        409,
        "tile 0 (row 0, column 0) is not legal now",
    ),
    (
        "malformed JSON",
        "POST",
        "/api/move",
        b'{"tile": ',
        TOKEN,
        400,
        'the body is not JSON: send {"tile": 0}',
    ),
    (
        "not UTF-8",
        "POST",
        "/api/move",
        b"\xff\xfe",
        TOKEN,
        400,
        'the body is not JSON: send {"tile": 0}',
    ),
    (
        "a JSON list",
        "POST",
        "/api/move",
        [1],
        TOKEN,
        400,
        'the body must be a JSON object: send {"tile": 0}',
    ),
    ("no tile", "POST", "/api/move", {}, TOKEN, 400, "missing field 'tile': send {\"tile\": 0}"),
    (
        "a file named",
        "POST",
        "/api/move",
        {"tile": 1, "path": "/etc/passwd"},
        TOKEN,
        400,
        "unknown field 'path': send {\"tile\": 0}",
    ),
    (
        "a field on undo",
        "POST",
        "/api/undo",
        {"all": True},
        TOKEN,
        400,
        "unknown field 'all': send {}",
    ),
    (
        "a body too large",
        "POST",
        "/api/move",
        b" " * 5000,
        TOKEN,
        413,
        "the request body is larger than 4096 bytes",
    ),
    (
        "a page id too long",
        "GET",
        "/api/state?page=" + "p" * 65,
        None,
        TOKEN,
        400,
        "a page id is at most 64 characters",
    ),
    (
        "since not a number",
        "GET",
        "/api/state?since=x",
        None,
        TOKEN,
        400,
        "since must be a version number, got 'x'",
    ),
    ("unknown path", "GET", "/etc/passwd", None, TOKEN, 404, "nothing is served at /etc/passwd"),
    ("a static file", "GET", "/page.html", None, TOKEN, 404, "nothing is served at /page.html"),
    (
        "GET a move",
        "GET",
        "/api/move",
        None,
        TOKEN,
        405,
        "GET is not allowed at /api/move; use POST",
    ),
]


def test_bad_requests_are_refused_with_their_status_and_message_and_change_nothing(serve):
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])
    status, before = server.request("POST", "/api/move", {"tile": 0})
    assert status == 200 and before["turn_tiles"] == [0]
    for what, method, path, body, token, status, message in BAD:
        raw = body if isinstance(body, bytes) else None
        got = server.request(method, path, None if raw else body, token=token, raw=raw)
        assert got == (status, {"error": message}), what
        assert server.state() == before, what


def test_a_move_out_of_turn_and_while_a_player_thinks_is_refused(serve):
    waiting = Waiting()
    server = serve([None, waiting, RandomPlayer(2), RandomPlayer(3)])
    lay_a_piece(server)
    assert waiting.asked.wait(10)
    state = server.wait_for(lambda s: s["thinking"], "blue to think")
    assert state["thinking"]["seat"] == 1 and state["to_move"] == 1 and not state["legal"]
    assert server.request("POST", "/api/move", {"tile": 1}) == (
        409,
        {"error": "it is blue's turn, not yours"},
    )
    # The page is answered at once while the player thinks.
    status, _ = server.request("GET", "/")
    assert status == 200 and server.state()["version"] == state["version"]
    waiting.release.set()
    server.wait_for(lambda s: s["your_turn"] or s["over"], "the person's turn again")


TURN_RULE = "these squares do not end your turn: a larger piece in hand covers these squares"
SEND = 'send {"tiles": [0, 1]}'
# (what, body or raw bytes, status, message) for red's first turn on a 7x7 board, whose
# pieces must cover tile 0; the straight five [0, 1, 2, 3, 4] is legal there.
BAD_PLACEMENTS = [
    (
        "a tile off the board",
        {"tiles": [0, 1, 2, 3, 49]},
        400,
        "tile 49 is off the board: tiles are 0 to 48 on a 7x7 board",
    ),
    (
        "a negative tile",
        {"tiles": [-7, 0, 1, 2, 3]},
        400,
        "tile -7 is off the board: tiles are 0 to 48 on a 7x7 board",
    ),
    (
        "an illegal tile among legal ones",
        {"tiles": [0, 1, 2, 3, 24]},
        409,
        "tile 24 (row 3, column 3) is not legal now",
    ),
    (
        "another seat's corner",
        {"tiles": [6, 13, 20, 27, 34]},
        409,
        "tile 6 (row 0, column 6) is not legal now",
    ),
    ("a smaller piece where a larger covers it", {"tiles": [0, 1, 2, 3]}, 409, TURN_RULE),
    ("one square at the corner", {"tiles": [0]}, 409, TURN_RULE),
    (
        "squares touching no corner of its own",
        {"tiles": [1, 2]},
        409,
        "these squares are not a legal placement: a piece must touch one of your own corner to "
        "corner, never edge to edge (your first covers your corner)",
    ),
    ("a tile twice", {"tiles": [0, 1, 1, 2, 3]}, 400, "tile 1 is given twice"),
    ("six tiles", {"tiles": [0, 1, 2, 3, 4, 5]}, 400, "tiles must be a list of 1 to 5 tiles"),
    ("no tiles", {"tiles": []}, 400, "tiles must be a list of 1 to 5 tiles"),
    ("tiles not a list", {"tiles": 0}, 400, "tiles must be a list of 1 to 5 tiles"),
    ("a tile as text", {"tiles": [0, "1"]}, 400, "tile must be an integer, got str"),
    ("a tile as a bool", {"tiles": [True]}, 400, "tile must be an integer, got bool"),
    ("a field too many", {"tiles": [0], "seat": 0}, 400, f"unknown field 'seat': {SEND}"),
    ("no tiles field", {"tile": 0}, 400, f"unknown field 'tile': {SEND}"),
    ("an empty body", b"", 400, f"missing field 'tiles': {SEND}"),
    ("malformed JSON", b'{"tiles": [0,', 400, f"the body is not JSON: {SEND}"),
]


def test_bad_placements_are_refused_whole_with_their_message_and_change_nothing(serve):
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])
    before = server.state()
    listed = {tuple(tiles): ends for _, tiles, ends in before["placements"]}
    assert listed[(0, 1, 2, 3, 4)] and listed[(0, 1, 2, 3)] is False and (1, 2) not in listed
    for what, body, status, message in BAD_PLACEMENTS:
        raw = body if isinstance(body, bytes) else None
        got = server.request("POST", "/api/place", None if raw else body, raw=raw)
        assert got == (status, {"error": message}), what
        assert server.state() == before, what
    # A piece begun square by square is finished whole only with the squares laid.
    _, begun = server.request("POST", "/api/move", {"tile": 0})
    assert server.request("POST", "/api/place", {"tiles": [1, 2, 3, 4, 5]}) == (
        409,
        {
            "error": "the piece leaves out tile 0 that you laid this turn: take it back first, "
            "or include it"
        },
    )
    assert server.state() == begun
    status, laid = server.request("POST", "/api/place", {"tiles": [4, 3, 2, 1, 0]})
    assert status == 200 and laid["moves"][:5] == [[0, t] for t in (0, 4, 3, 2, 1)]


def test_a_placement_for_a_seat_not_the_persons_is_refused(serve):
    waiting = Waiting()
    server = serve([None, waiting, RandomPlayer(2), RandomPlayer(3)])
    status, laid = server.request("POST", "/api/place", {"tiles": [0, 1, 2, 3, 4]})
    assert status == 200 and laid["to_move"] == 1 and laid["placements"] == []
    assert waiting.asked.wait(10)
    before = server.state()
    assert server.request("POST", "/api/place", {"tiles": [6, 13, 20, 27, 34]}) == (
        409,
        {"error": "it is blue's turn, not yours"},
    )
    assert _unchanged(before, server.state())
    waiting.release.set()


def test_take_back_undoes_the_persons_whole_move_and_the_moves_after_it(serve):
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)], dim=10)
    start = server.state()
    assert server.request("POST", "/api/undo") == (
        409,
        {"error": "you have laid no piece yet: there is nothing to take back"},
    )
    # Square by square, a piece not yet complete loses its last square.
    _, one = server.request("POST", "/api/move", {"tile": 0})
    _, two = server.request("POST", "/api/move", {"tile": one["legal"][0]})
    _, back = server.request("POST", "/api/undo", {})
    assert back["moves"] == one["moves"] and back["legal"] == one["legal"]
    assert back["placements"] == one["placements"]
    _, back = server.request("POST", "/api/undo")
    assert back["moves"] == [] and back["legal"] == start["legal"]
    # Two whole moves, each answered by the three others: one take-back goes back to the
    # second's start, the next to the first's.
    server.request("POST", "/api/place", {"tiles": [0, 1, 2, 3, 4]})
    first = server.wait_for(lambda s: s["your_turn"], "the person's turn again")
    assert len(first["moves"]) > 5
    ending = max((tiles for _, tiles, ends in first["placements"] if ends), key=len)
    server.request("POST", "/api/place", {"tiles": ending})
    server.wait_for(lambda s: s["your_turn"] or s["over"], "the person's turn again")
    _, back = server.request("POST", "/api/undo")
    assert back["moves"] == first["moves"] and back["your_turn"]
    assert back["pieces_left"] == first["pieces_left"] and back["scores"] == first["scores"]
    _, back = server.request("POST", "/api/undo")
    assert back["moves"] == [] and back["your_turn"] and back["legal"] == start["legal"]


def test_take_back_while_a_player_thinks_drops_its_answer(serve):
    waiting = Waiting()
    server = serve([None, waiting, RandomPlayer(2), RandomPlayer(3)])
    server.request("POST", "/api/place", {"tiles": [0, 1, 2, 3, 4]})
    assert waiting.asked.wait(10)
    status, back = server.request("POST", "/api/undo")
    assert status == 200 and back["moves"] == [] and back["your_turn"] and not back["thinking"]
    waiting.release.set()
    threading.Event().wait(0.3)
    assert server.state()["moves"] == [] and server.state()["version"] == back["version"]


def test_the_person_in_a_later_seat_takes_back_to_its_own_turn(serve):
    server = serve([RandomPlayer(0), RandomPlayer(1), None, RandomPlayer(3)], seat=2, dim=10)
    mine = server.wait_for(lambda s: s["your_turn"], "the person's turn")
    ending = max((tiles for _, tiles, ends in mine["placements"] if ends), key=len)
    server.request("POST", "/api/place", {"tiles": ending})
    server.wait_for(lambda s: s["your_turn"] and len(s["moves"]) > len(mine["moves"]), "a round")
    _, back = server.request("POST", "/api/undo")
    assert back["moves"] == mine["moves"] and back["to_move"] == 2


def test_a_whole_game_through_the_api_is_recorded_for_show_and_ratings(serve, tmp_path):
    server = serve([None, RandomPlayer(1), RandomPlayer(2), Thinking()], run_dir=tmp_path)
    while not (state := server.wait_for(lambda s: s["your_turn"] or s["over"], "a turn"))["over"]:
        server.request("POST", "/api/move", {"tile": state["legal"][-1]})
    state = server.wait_for(lambda s: not s["result"]["recording"], "the record")
    (record,) = list(read_matches(tmp_path / "matches.jsonl"))
    replayed = Game.replay(DIM, [t for _, t in record["history"]])
    assert record["seats"] == ["person", "random", "random", "thinker"]
    assert not (tmp_path / "play.json").exists()  # recorded: nothing in progress is kept
    assert state["result"]["scores"] == record["scores"] == replayed.scores() == state["scores"]
    assert state["result"]["places"] == places(record["scores"])
    assert state["result"]["recorded"] == {"file": str(tmp_path / "matches.jsonl"), "game": 0}
    assert all(state["out"]) and state["legal"] == [] and state["to_move"] is None
    estimate = state["estimates"]["3"]
    assert estimate["kind"] == "search" and estimate["value"] == [0.25] * 4
    assert abs(sum(s for _, s in estimate["policy"]) - 1) < 1e-3
    assert server.request("POST", "/api/move", {"tile": 1}) == (
        409,
        {"error": "the game is over: start a new game"},
    )
    from korvex.matches.ratings import read_matches as rated
    from korvex.viewing.show import find_game, summary_lines

    assert rated(tmp_path / "matches.jsonl")[0].seats == record["seats"]
    assert find_game(tmp_path, 0).scores == tuple(record["scores"])
    head, red, *_, green = summary_lines(find_game(tmp_path, 0))
    assert head.endswith(
        f"{len(record['history'])} moves on a 7x7 board, played by the person as red (seat 0) "
        "against random, thinker"
    )
    assert red.startswith("  player 0 (red, R): the person (korvex play), ")
    assert green.startswith("  player 3 (green, G): thinker, ")
    # A new game starts empty; the next finished one is game 1 of the same file.
    _, fresh = server.request("POST", "/api/new", {})
    assert fresh["moves"] == [] and fresh["number"] == 1 and not fresh["over"]


def test_a_uct_seat_shows_the_visit_shares_its_tile_was_chosen_from(serve):
    # Fewer simulations than legal tiles: a second search would most often play a tile the
    # shares shown never visited.
    server = serve([None, UctPlayer(3, seed=5), RandomPlayer(2), RandomPlayer(3)], dim=10)
    seen = set()
    while not (state := server.wait_for(lambda s: s["your_turn"] or s["over"], "a turn"))["over"]:
        estimate = state["estimates"].get("1")
        if estimate is not None and estimate["move"] not in seen:
            seen.add(estimate["move"])
            assert estimate["kind"] == "search" and estimate["value"] is None
            # What blue saw where it began its piece: the legal tiles there, and its tile
            # among the most visited.
            before = Game.replay(10, [t for _, t in state["moves"][: estimate["move"]]])
            shares = dict(estimate["policy"])
            assert sorted(shares) == before.legal_tiles() and before.current_player == 1
            assert state["moves"][estimate["move"]] == [1, estimate["tile"]]
            assert shares[estimate["tile"]] == max(shares.values())
            assert sum(shares.values()) == pytest.approx(1, abs=1e-3)
        server.request("POST", "/api/move", {"tile": state["legal"][len(state["legal"]) // 2]})
    assert len(seen) >= 4


def test_a_failing_player_ends_its_game_but_not_the_server(serve):
    server = serve([None, Failing(), RandomPlayer(2), RandomPlayer(3)])
    lay_a_piece(server)
    state = server.wait_for(lambda s: s["failure"], "the failure")
    assert state["failure"] == "blue (broken) failed: no network"
    assert server.request("POST", "/api/move", {"tile": 1}) == (
        409,
        {"error": "the game cannot go on: blue (broken) failed: no network"},
    )
    status, fresh = server.request("POST", "/api/new", {})
    assert status == 200 and fresh["failure"] is None and fresh["your_turn"]


def test_the_person_in_a_later_seat_waits_for_the_players_before(serve):
    server = serve([RandomPlayer(0), RandomPlayer(1), None, RandomPlayer(3)], seat=2)
    state = server.wait_for(lambda s: s["your_turn"], "the person's turn")
    assert {p for p, _ in state["moves"]} == {0, 1} and state["to_move"] == 2


def test_a_state_request_with_since_waits_for_a_change(serve):
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])
    version = server.state()["version"]
    answers = []
    thread = threading.Thread(
        target=lambda: answers.append(server.request("GET", f"/api/state?since={version}"))
    )
    thread.start()
    thread.join(0.3)
    assert thread.is_alive()  # nothing changed yet
    server.request("POST", "/api/move", {"tile": 0})
    thread.join(10)
    ((status, state),) = answers
    assert status == 200 and state["version"] > version and state["moves"] == [[0, 0]]


def test_closed_pages_leave_the_game_kept_until_idle_and_a_goodbye_is_final(serve, monkeypatch):
    from korvex.play import server as module

    monkeypatch.setattr(module, "IDLE", 0.8)
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])

    def heard(page):
        req = urllib.request.Request(
            server.base + "/api/state", headers={"X-Korvex-Token": TOKEN, "X-Korvex-Page": page}
        )
        with urllib.request.urlopen(req, timeout=10) as response:
            assert response.status == 200
            return json.loads(response.read())

    def goodbye(page):
        assert server.request("POST", f"/api/bye?page={page}", raw=b"")[0] == 200

    heard("a")
    heard("b")
    _, laid = server.request("POST", "/api/move", {"tile": 0})
    goodbye("a")  # another page is still open
    threading.Event().wait(1.5)
    assert server.thread.is_alive()
    goodbye("b")
    threading.Event().wait(0.3)
    assert heard("c")["moves"] == laid["moves"]  # reopened: the game where it was
    threading.Event().wait(1.5)
    assert server.thread.is_alive()
    goodbye("c")
    heard("c")  # a request of the closed page arriving late does not open it again
    server.thread.join(5)
    assert not server.thread.is_alive()
    assert server.server.stop_reason == "no page was open for 0.8 seconds"


def test_recording_a_finished_game_never_holds_the_page_up(serve, tmp_path, monkeypatch):
    # A match file of hundreds of MB takes seconds to open: the page is answered meanwhile.
    writing, release = threading.Event(), threading.Event()
    record = GameStore.record

    def slow(self, record_):
        writing.set()
        assert release.wait(20)
        return record(self, record_)

    monkeypatch.setattr(GameStore, "record", slow)
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)], run_dir=tmp_path)
    while not (state := server.wait_for(lambda s: s["your_turn"] or s["over"], "a turn"))["over"]:
        server.request("POST", "/api/move", {"tile": state["legal"][0]})
    assert writing.wait(10)
    status, state = server.request("GET", "/api/state")
    assert status == 200 and state["result"]["recording"] and state["result"]["recorded"] is None
    status, fresh = server.request("POST", "/api/new", {})  # the writer goes on meanwhile
    assert status == 200 and fresh["number"] == 1 and fresh["result"] is None
    release.set()
    for _ in range(500):
        if (tmp_path / "matches.jsonl").exists():
            break
        threading.Event().wait(0.01)
    (kept,) = list(read_matches(tmp_path / "matches.jsonl"))
    assert [[p, t] for p, t in kept["history"]] == state["moves"]


def test_a_match_file_with_a_line_nested_too_deeply_still_takes_the_game(serve, tmp_path):
    (tmp_path / "matches.jsonl").write_text("[" * 100_000 + "\n")
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)], run_dir=tmp_path)
    while not (state := server.wait_for(lambda s: s["your_turn"] or s["over"], "a turn"))["over"]:
        status, _ = server.request("POST", "/api/move", {"tile": state["legal"][0]})
        assert status == 200
    state = server.wait_for(lambda s: not s["result"]["recording"], "the record")
    assert state["result"]["record_error"] is None
    assert state["result"]["recorded"] == {"file": str(tmp_path / "matches.jsonl"), "game": 0}
    (record,) = list(read_matches(tmp_path / "matches.jsonl"))
    assert [[p, t] for p, t in record["history"]] == state["moves"]


def _network_search(tmp_path, simulations):
    from korvex.matches.network_player import SearchPlayer
    from korvex.network import model

    path = tmp_path / "net.pt"
    model.save_checkpoint(model.default_network(dim=20, channels=4, blocks=1), path)
    return SearchPlayer(str(path), simulations, threads=1)


@pytest.mark.parametrize(
    "slow",
    [
        lambda tmp_path: UctPlayer(1_000_000, seed=1),
        lambda tmp_path: _network_search(tmp_path, 10**6),
    ],
    ids=["uct", "network search"],
)
def test_a_new_game_drops_the_search_in_progress_at_once(serve, tmp_path, slow):
    # A million simulations a move take minutes; the new game's first question is asked
    # as soon as the old search has stopped.
    server = serve([slow(tmp_path), None, RandomPlayer(2), RandomPlayer(3)], seat=1, dim=20)
    server.wait_for(lambda s: s["thinking"] and s["thinking"]["seat"] == 0, "red to think")
    status, fresh = server.request("POST", "/api/new", {})
    assert status == 200 and fresh["number"] == 1 and fresh["moves"] == []
    state = server.wait_for(lambda s: s["thinking"], "red to think in the new game")
    assert state["number"] == 1 and state["moves"] == []
    server.close()
    threading.Event().wait(0.5)
    assert not [t for t in threading.enumerate() if t.name == "korvex-play-player"]


@pytest.mark.parametrize(
    "scores,expected",
    [([-5, -3, -3, -10], [3, 1, 1, 4]), ([0, 0, 0, 0], [1, 1, 1, 1]), ([4, 3, 2, 1], [1, 2, 3, 4])],
)
def test_places_share_ties_and_skip_the_next(scores, expected):
    assert places(scores) == expected


def test_a_new_game_at_a_level_seats_its_players_and_a_bad_level_changes_nothing(
    serve, monkeypatch
):
    from korvex.matches import levels

    monkeypatch.setattr(levels, "LEVELS", (*levels.LEVELS, levels.Level("gone.pt", "?")))
    server = serve([None, RandomPlayer(1), RandomPlayer(2), RandomPlayer(3)])
    server.request("POST", "/api/move", {"tile": 0})
    before = server.state()
    names = ", ".join(v.player for v in levels.LEVELS)
    for body, status, message in [
        ({"level": "random"}, 400, f"no level 'random': the levels are {names}"),
        ({"level": 3}, 400, "level must be a level's name, got int"),
        (
            {"level": "gone.pt"},
            409,
            "level gone.pt: gone.pt: no such checkpoint (players are random, greedy, mobility, "
            "greedy-mobility, uct:N, bundled, a checkpoint PATH or PATH@N)",
        ),
        (
            {"levels": "greedy"},
            400,
            'unknown field \'levels\': send {} or {"level": "greedy"}',
        ),
    ]:
        assert server.request("POST", "/api/new", body) == (status, {"error": message}), body
        assert server.state() == before, body
    status, fresh = server.request("POST", "/api/new", {"level": "greedy"})
    assert status == 200 and fresh["names"] == ["person", "greedy", "greedy", "greedy"]
    assert fresh["moves"] == [] and fresh["number"] == before["number"] + 1
    state = lay_a_piece(server)
    assert server.wait_for(lambda s: s["your_turn"], "greedy's moves")["moves"][5][0] == 1
    assert state["names"] == fresh["names"]
