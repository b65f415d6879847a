"""What ``korvex play`` keeps on disk: a saved game read back, and every file that is not
one refused with one line naming it."""

import json
import os

import pytest
from korvex.game import Game
from korvex.game.players import RandomPlayer
from korvex.play.store import FILE, GameStore, Saved, StoreError


def _finished(dim=5):
    game, player = Game(dim), RandomPlayer(4)
    while not game.is_terminal():
        game.apply(player.choose([game])[0])
    return [t for _, t in game.history]


GOOD = {
    "format": "korvex-play/1",
    "dim": 7,
    "seat": 1,
    "players": ["random", None, "uct:4", "random"],
    "temperature": 0.0,
    "tiles": [0],
}


def test_a_save_is_read_back_as_written_and_forgotten(tmp_path):
    store = GameStore(tmp_path, None)
    assert store.load() is None
    store.save(Saved(7, 1, tuple(GOOD["players"]), 0.5, (0, 1)))
    assert store.load() == Saved(7, 1, tuple(GOOD["players"]), 0.5, (0, 1))
    assert store.load().person_moves() == 0
    store.forget()
    store.forget()  # nothing there: nothing to do
    assert store.load() is None
    assert os.listdir(tmp_path) == []


# (what, the file's bytes, what the one line says after the file's name)
BAD = [
    ("not JSON", b'{"format": ', "unreadable saved game"),
    ("nested too deeply", b"[" * 100_000, "unreadable saved game"),
    ("another format", json.dumps({**GOOD, "format": "korvex-match/1"}), "not a korvex saved game"),
    ("a list", b"[]", "not a korvex saved game"),
    ("a board too small", json.dumps({**GOOD, "dim": 4}), "not a saved korvex game (dim)"),
    ("a seat as text", json.dumps({**GOOD, "seat": "1"}), "not a saved korvex game (seat)"),
    (
        "the person in two seats",
        json.dumps({**GOOD, "players": [None, None, "random", "random"]}),
        "not a saved korvex game (players)",
    ),
    (
        "three players",
        json.dumps({**GOOD, "players": ["random", None, "random"]}),
        "not a saved korvex game (players)",
    ),
    (
        "an infinite temperature",
        json.dumps({**GOOD, "temperature": 1e400}).replace("Infinity", "1e400"),
        "not a saved korvex game (temperature)",
    ),
    ("a tile as text", json.dumps({**GOOD, "tiles": ["0"]}), "not a saved korvex game (tiles)"),
    (
        "a tile off the board",
        json.dumps({**GOOD, "tiles": [49]}),
        "not a saved korvex game (its moves do not replay: a tile off the board)",
    ),
    (
        "an illegal tile",
        json.dumps({**GOOD, "tiles": [24]}),
        "not a saved korvex game (its moves do not replay:",
    ),
]


@pytest.mark.parametrize("what,content,message", BAD, ids=[b[0] for b in BAD])
def test_a_file_that_is_no_saved_game_is_refused_with_one_line(tmp_path, what, content, message):
    path = tmp_path / FILE
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(StoreError) as e:
        GameStore(tmp_path, None).load()
    assert str(e.value).startswith(f"{path}: {message}") and "\n" not in str(e.value)


def test_a_finished_game_left_saved_is_nothing_to_resume(tmp_path):
    # The server stopped between recording the game and removing its save.
    (tmp_path / FILE).write_text(json.dumps({**GOOD, "dim": 5, "tiles": _finished()}))
    assert GameStore(tmp_path, None).load() is None


def test_the_user_folder_is_private_and_the_play_lock_leaves_the_folder_lock_free(tmp_path):
    from korvex.runtime.folders import locked

    with GameStore(tmp_path / "mine", None).held():
        assert (tmp_path / "mine").stat().st_mode & 0o777 == 0o700
        assert (tmp_path / "mine" / ".play.lock").read_text() == f"play {os.getpid()}\n"
        with locked(tmp_path / "mine", "loop"):  # a loop or an eval writing there goes on
            assert (tmp_path / "mine" / ".lock").read_text() == f"loop {os.getpid()}\n"
